// Expands arbitrary templates on a set of arbitrary tokens. Whatever expands
// must come back unchanged from its escaped form; every token's raw value
// comes back as stored; and however an expansion ends, the set's nesting
// depth is back at 0 (an expansion at the first level still succeeds).
// Inputs with more than 64 dollar signs are skipped: nested references can
// multiply the work without bound.
//
// Input: UTF-16LE units; up to the first U+0001 the tokens, as name=value
// pairs separated by U+0002; after it the template.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TECommon.h"
#include "fuzz_support.h"
#include "vlt/text.h"

namespace {

std::u16string Escaped(const std::u16string& strText) {
  std::u16string out;
  for (char16_t ch : strText) {
    if (ch == u'^' || ch == u'$' || ch == u'"') out += u'^';
    out += ch;
  }
  return out;
}

bool PlainName(const std::u16string& strName) {
  if (strName.empty()) return false;
  for (char16_t ch : strName)
    if (!((ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9')))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string strInput = Utf16Input(data, size);
  size_t nDollars = 0;
  for (char16_t ch : strInput) nDollars += ch == u'$';
  if (nDollars > 64) return 0;
  const size_t nSplit = strInput.find(u'\x01');
  const std::u16string strTokens = strInput.substr(0, nSplit);
  const std::u16string strTemplate =
      nSplit == std::u16string::npos ? std::u16string() : strInput.substr(nSplit + 1);

  CVariableSet parent(u"T_CE", nullptr);
  CVariableSet vs(u"LM", &parent);
  std::vector<std::pair<std::u16string, std::u16string>> aPairs;
  size_t nStart = 0;
  for (bool bChild = true; nStart <= strTokens.size(); bChild = !bChild) {
    size_t nEnd = strTokens.find(u'\x02', nStart);
    if (nEnd == std::u16string::npos) nEnd = strTokens.size();
    const std::u16string strPair = strTokens.substr(nStart, nEnd - nStart);
    const size_t nEquals = strPair.find(u'=');
    if (nEquals != std::u16string::npos) {
      // Alternate between the set and its parent.
      (bChild ? vs : parent).AddTokenPair(u"Fuzz", 1, strPair.c_str());
      if (bChild) aPairs.emplace_back(strPair.substr(0, nEquals), strPair.substr(nEquals + 1));
    }
    nStart = nEnd + 1;
  }

  std::u16string strOut;
  if (vs.ExpandTokens(u"Fuzz", 1, strOut, strTemplate.c_str())) {
    std::u16string strAgain;
    if (!vs.ExpandTokens(u"Fuzz", 2, strAgain, Escaped(strOut).c_str()) || strAgain != strOut)
      Fail("an escaped expansion does not expand to itself");
  }

  // The last value of each plain name, raw.
  for (size_t i = 0; i < aPairs.size(); ++i) {
    const auto& [strName, strValue] = aPairs[i];
    if (!PlainName(strName)) continue;
    bool bReplacedLater = false;
    for (size_t j = i + 1; j < aPairs.size(); ++j)
      bReplacedLater |= vlt::EqualsIgnoreCase(aPairs[j].first, strName);
    if (bReplacedLater) continue;
    std::u16string strRaw;
    if (!vs.ExpandTokens(u"Fuzz", 3, strRaw, (u"$" + strName + u":@$").c_str()) ||
        strRaw != strValue)
      Fail("a raw reference does not give the stored value");
  }

  std::u16string strLevel;
  if (!vs.ExpandTokens(u"Fuzz", 4, strLevel, u"^$") || strLevel != u"$")
    Fail("the nesting depth was not restored");
  return 0;
}
