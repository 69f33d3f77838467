/*
 * Implements the test helpers. They write registry keys under the event root, build record batches
 * whose text pointers stay valid, and deliver a batch to a handler's OnReceive. There is also one
 * shared no-access page, and a fixture teardown that empties the definition list and clears the
 * stop flag before the base teardown runs.
 */
#include "TrackerTest.h"

#include <sys/mman.h>

#include "Events.h"
#include "gtest/gtest.h"

namespace tq::testing {

void WriteEventKey(std::u16string_view subKey, std::initializer_list<RegValue> values) {
  WriteMachineKey(std::u16string(kEventRootKey) + u"\\" + std::u16string(subKey), values);
}

void RecordBatch::Add(std::u16string_view context, std::u16string_view msg) {
  // Each text is stored in the deque before its pointer is taken; a deque keeps its elements in
  // place as it grows at the end, so pointers held by records added earlier stay valid.
  auto text = [this](std::u16string_view s) { return m_texts.emplace_back(s).data(); };
  tagQN_LOG_MESSAGE lm = {};
  lm.dwlTime = 134000000000000000ULL;  // in 2025
  lm.sGMTOffset = 60;
  lm.ulMsgType = 0x10;
  lm.dwPID = 4312;
  lm.dwTID = 5120;
  lm.pszComponent = text(u"VLT.APP.Storage");
  lm.pszContext = text(context);
  lm.pszMachine = text(u"FILESERVER01");
  lm.pszProcess = text(u"C:\\Program Files\\Storage\\monitor.exe");
  lm.pszModule = text(u"C:\\Program Files\\Storage\\diskcheck.dll");
  lm.pszFile = text(u"diskcheck.cpp");
  lm.ulLine = 211;
  lm.pszMsg = text(msg);
  m_records.push_back(lm);
}

HRESULT TrackerRef::Deliver(const RecordBatch& batch, USHORT* pnHandled) {
  // OnReceive takes the count by pointer and writes back how many records it handled, so a local
  // copy is passed and relayed.
  USHORT nCount = batch.Size();
  const HRESULT hr = m_p->OnReceive(&nCount, batch.Data());
  if (pnHandled != nullptr) *pnHandled = nCount;
  return hr;
}

void* ProtectedPage() {
  // A function-local static, so the mapping is made once and every call returns the same address.
  static void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page;
}

void TrackerTest::TearDown() {
  g_globals.m_aptrEventDefs.DeleteAll();
  g_globals.m_bStop = FALSE;
  RecordTest::TearDown();
}

}  // namespace tq::testing
