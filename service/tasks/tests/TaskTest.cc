/*
 * Helpers that write task settings to registry keys under HKEY_LOCAL_MACHINE, build log message
 * records, and hold a handler object that takes them. A task's values sit under the type's key, or
 * on the type's key itself when the task is null.
 */
#include "TaskTest.h"

#include <gtest/gtest.h>

#include "vlt/registry.h"

namespace tq::testing {

namespace {

std::u16string TaskKey(LPCWSTR pszType, LPCWSTR pszTask) {
  std::u16string strKey = TaskTypeKey(pszType);
  if (pszTask != nullptr) strKey += std::u16string(u"\\") + pszTask;
  return strKey;
}

}  // namespace

void SetTaskValue(LPCWSTR pszType, LPCWSTR pszTask, LPCWSTR pszName, LPCWSTR pszValue) {
  ASSERT_EQ(
      SetRegString(HKEY_LOCAL_MACHINE, TaskKey(pszType, pszTask).c_str(), pszName, pszValue, TRUE),
      ERROR_SUCCESS);
}

void AddTask(LPCWSTR pszType, LPCWSTR pszTask) {
  ASSERT_EQ(CreateRegKey(HKEY_LOCAL_MACHINE, TaskKey(pszType, pszTask).c_str()), ERROR_SUCCESS);
}

// m_astrMessages is moved in before the loop, so pszMsg points into strings that do not move
// afterwards. Every other string field points at m_strText.
Records::Records(std::vector<std::u16string> astrMessages)
    : m_astrMessages(std::move(astrMessages)) {
  for (std::u16string& strMessage : m_astrMessages) {
    tagQN_LOG_MESSAGE lm = {};
    lm.dwlTime = 126485345895000000ULL;  // 2001-10-25
    lm.ulMsgType = 0x4;
    lm.dwPID = 42;
    lm.dwTID = 43;
    lm.pszComponent = lm.pszContext = lm.pszMachine = lm.pszProcess = lm.pszModule = lm.pszFile =
        m_strText.data();
    lm.ulLine = 7;
    lm.pszMsg = strMessage.data();
    m_alm.push_back(lm);
  }
}

BoundHandler::BoundHandler(LPCWSTR pszInitString, LPCWSTR pszName)
    : m_pHandler(new CComObject<CTorvik>) {
  m_pHandler->AddRef();
  m_hrInit = m_pHandler->OnInitialize(pszName, pszInitString);
}

HRESULT BoundHandler::Deliver(const Records& records, USHORT* pusHandled) {
  // The count goes in as the number of records and comes back from OnReceive, reported through
  // pusHandled.
  USHORT usCount = records.Count();
  const HRESULT hr = m_pHandler->OnReceive(&usCount, records.Data());
  if (pusHandled != nullptr) *pusHandled = usCount;
  return hr;
}

}  // namespace tq::testing
