// Tokenizes records with arbitrary messages. The message comes back whole as
// LMMSG; a message without LMVARS adds the record tokens alone; and
// name=value pairs written into an LMVARS list with the list's escapes come
// back as they were; the message expanded as a template on a set that makes
// the record tokens on demand gives what the set with all of them gives.
//
// Input: UTF-16LE units; up to the first U+0001 the message; after it
// values, separated by U+0002, for a list of its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TECommon.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kRecordTokens = 16;

// Escapes of an item (/ before / | '), then of the list's stretch (~ before
// ~ ` }).
std::u16string ListEscaped(const std::u16string& strValue) {
  std::u16string strItem;
  for (char16_t ch : strValue) {
    if (ch == u'/' || ch == u'|' || ch == u'\'') strItem += u'/';
    strItem += ch;
  }
  std::u16string out;
  for (char16_t ch : strItem) {
    if (ch == u'~' || ch == u'`' || ch == u'}') out += u'~';
    out += ch;
  }
  return out;
}

// V followed by two letters: at most 26 * 26 names.
constexpr size_t kMaxNames = 26 * 26;
std::u16string ListName(size_t i) {
  return {u'V', static_cast<char16_t>(u'A' + i % 26), static_cast<char16_t>(u'A' + i / 26)};
}

tagQN_LOG_MESSAGE Record(std::u16string& strMsg) {
  tagQN_LOG_MESSAGE lm = {};
  lm.dwlTime = 126500000000000000ULL;  // 2001
  lm.ulMsgType = 0x20;
  lm.pszMsg = strMsg.data();
  return lm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string strInput = Utf16Input(data, size);
  const size_t nSplit = strInput.find(u'\x01');
  std::u16string strMsg = strInput.substr(0, nSplit);

  {
    CLogVariableSet vs(u"LM", nullptr);
    const tagQN_LOG_MESSAGE lm = Record(strMsg);
    const BOOL bOk = vs.TokenizeLogMessage(u"Fuzz", 1, lm, nullptr);
    LPCWSTR pszMsg = vs.GetToken(u"Fuzz", 1, MT_OPTIONAL, u"LMMSG");
    if (pszMsg == nullptr || strMsg != pszMsg) Fail("LMMSG is not the message");
    if (strMsg.find(u"LMVARS") == std::u16string::npos && (!bOk || vs.GetCount() != kRecordTokens))
      Fail("a message without a list added more than the record tokens");
  }

  // The message as a template expands on a set that makes the record's
  // tokens on demand as on one that holds them all, under a parent whose
  // value names record tokens.
  if (std::count(strMsg.begin(), strMsg.end(), u'$') <= 64) {
    CVariableSet definition(u"ED_CTR", nullptr);
    definition.AddToken(u"Where", u"$LMCX$:$LMMSG:@$", TRUE);
    std::u16string strContext = u"Main.run";
    tagQN_LOG_MESSAGE lm = Record(strMsg);
    lm.pszContext = strContext.data();
    std::u16string astrOut[2];
    BOOL abOk[2];
    for (int i = 0; i < 2; ++i) {
      CLogVariableSet vs(u"LM", &definition);
      abOk[i] = (i == 0 ? vs.TokenizeLogMessage(u"Fuzz", 1, lm, nullptr)
                        : vs.TokenizeOnDemand(u"Fuzz", 1, lm)) &&
                vs.ExpandTokens(u"Fuzz", 2, astrOut[i], strMsg.c_str());
    }
    if (abOk[0] != abOk[1] || astrOut[0] != astrOut[1])
      Fail("the tokens made on demand expand otherwise than the whole record's");
  }

  if (nSplit == std::u16string::npos) return 0;
  std::vector<std::u16string> astrValues;
  size_t nStart = nSplit + 1;
  for (;;) {
    const size_t nEnd = strInput.find(u'\x02', nStart);
    astrValues.push_back(
        strInput.substr(nStart, nEnd == std::u16string::npos ? nEnd : nEnd - nStart));
    if (nEnd == std::u16string::npos) break;
    nStart = nEnd + 1;
  }
  if (astrValues.size() > kMaxNames) return 0;
  std::u16string strListMsg = u"Event LMVARS{";
  for (size_t i = 0; i < astrValues.size(); ++i) {
    if (i > 0) strListMsg += u'|';
    strListMsg += ListName(i) + u"=" + ListEscaped(astrValues[i]);
  }
  strListMsg += u"} tail";
  CLogVariableSet vs(u"LM", nullptr);
  const tagQN_LOG_MESSAGE lm = Record(strListMsg);
  if (!vs.TokenizeLogMessage(u"Fuzz", 1, lm, nullptr)) Fail("an escaped list does not parse");
  for (size_t i = 0; i < astrValues.size(); ++i) {
    LPCWSTR pszValue = vs.GetToken(u"Fuzz", 1, MT_OPTIONAL, ListName(i).c_str());
    if (pszValue == nullptr || astrValues[i] != pszValue) Fail("a listed value came back changed");
  }
  return 0;
}
