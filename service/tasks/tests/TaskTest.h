// Helpers of the task engine's tests: task configuration in the test's
// registry and delivered records.
#pragma once

#include <string>
#include <vector>

#include "RecordTest.h"
#include "Tasks.h"
#include "qnlogmessage.h"

namespace tq::testing {

// Writes a REG_SZ value into the type key (pszTask null) or a task's key.
void SetTaskValue(LPCWSTR pszType, LPCWSTR pszTask, LPCWSTR pszName, LPCWSTR pszValue);
// Creates a task's key without values.
void AddTask(LPCWSTR pszType, LPCWSTR pszTask);

// Delivered records with the given messages; the strings belong to it.
class Records {
 public:
  explicit Records(std::vector<std::u16string> astrMessages);
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  const tagQN_LOG_MESSAGE* Data() const { return m_alm.data(); }
  USHORT Count() const { return static_cast<USHORT>(m_alm.size()); }

 private:
  std::vector<std::u16string> m_astrMessages;
  std::u16string m_strText = u"text";
  std::vector<tagQN_LOG_MESSAGE> m_alm;
};

// A handler object (one reference) on which OnInitialize was called with
// pszInitString.
class BoundHandler {
 public:
  explicit BoundHandler(LPCWSTR pszInitString, LPCWSTR pszName = u"Test");
  ~BoundHandler() { m_pHandler->Release(); }
  BoundHandler(const BoundHandler&) = delete;
  BoundHandler& operator=(const BoundHandler&) = delete;

  HRESULT Initialized() const { return m_hrInit; }
  // Delivers the records; returns OnReceive's result and the count it left.
  HRESULT Deliver(const Records& records, USHORT* pusHandled = nullptr);
  CTorvik* operator->() { return m_pHandler; }

 private:
  CTorvik* m_pHandler;
  HRESULT m_hrInit;
};

}  // namespace tq::testing
