// Binds a handler object with an arbitrary init string. It must bind exactly
// when the string has three parts (split at every "\" and ":"), names Message
// Timing or Message Counting in any case with a qualifier of that type, and
// names a listed definition; a bound Message Counting object then counts a
// record, an unbound one refuses it.
//
// Input: UTF-16LE units, the init string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "EventCTR.h"
#include "EventSW.h"
#include "Events.h"
#include "Tracker.h"
#include "fuzz_support.h"
#include "vlt/text.h"

namespace {

std::vector<std::u16string> Parts(const std::u16string& strText) {
  std::vector<std::u16string> astr(1);
  for (char16_t ch : strText) {
    if (ch == u'\\' || ch == u':')
      astr.emplace_back();
    else
      astr.back() += ch;
  }
  return astr;
}

bool Equal(const std::u16string& a, LPCWSTR b) { return lstrcmpiW(a.c_str(), b) == 0; }

bool Binds(const std::u16string& strInit) {
  const std::vector<std::u16string> astr = Parts(strInit);
  if (astr.size() != 3) return false;
  if (Equal(astr[0], u"Message Counting"))
    return (Equal(astr[2], u"INC") || Equal(astr[2], u"DEC")) && Equal(astr[1], u"Disk");
  if (Equal(astr[0], u"Message Timing"))
    return (Equal(astr[2], u"START") || Equal(astr[2], u"STOP")) && Equal(astr[1], u"Job");
  return false;
}

// The listed definitions: Message Counting "Disk" and Message Timing "Job".
void ListDefinitions() {
  static const bool bListed = [] {
    auto* pDisk = new CCountingEventDef(u"Disk");
    pDisk->m_vars.AddToken(u"Ceiling", u"1000000000", TRUE);
    pDisk->m_vars.AddToken(u"EventId", u"$LMCX$", TRUE);
    if (!pDisk->Start()) Fail("the counting definition did not start");
    g_globals.m_aptrEventDefs.push_back(pDisk);
    g_globals.m_aptrEventDefs.push_back(new CTimingEventDef(u"Job"));
    return true;
  }();
  (void)bListed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ListDefinitions();
  const std::u16string strInit = Utf16Input(data, size);
  auto* pHandler = new CComObject<CTracker>;
  pHandler->AddRef();
  const HRESULT hr = pHandler->OnInitialize(u"Fuzz", strInit.c_str());
  if ((hr == S_OK) != Binds(strInit)) Fail("bound where it must not, or not where it must");
  const std::vector<std::u16string> astr = Parts(strInit);
  if (hr != S_OK || Equal(astr[0], u"Message Counting")) {
    std::u16string strContext = u"Volume";
    std::u16string strEmpty;
    tagQN_LOG_MESSAGE lm = {};
    lm.pszContext = strContext.data();
    lm.pszMsg = strEmpty.data();
    USHORT nCount = 1;
    const HRESULT hrReceive = pHandler->OnReceive(&nCount, &lm);
    if (hr == S_OK ? hrReceive != S_OK || nCount != 1 : hrReceive != E_FAIL || nCount != 0)
      Fail("the record was not handled as the binding says");
  }
  pHandler->Release();
  return 0;
}
