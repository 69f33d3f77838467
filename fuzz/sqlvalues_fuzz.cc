// Puts arbitrary record values into arbitrary configured SQL statements and
// connect strings. Whatever a value holds, it must not change the text that
// reaches the database: a statement accepted with the values must be the
// one formed with placeholder values, its bound values the values
// themselves; a connect string accepted with the values must have the
// attributes it has with placeholder values.
//
// Input: UTF-16LE units split at U+0001 into configured text and values in
// turn (text, value, text, value, ...).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SqlText.h"
#include "fuzz_support.h"

namespace {

using Span = CTokenSpans::Span;

struct CFormed {
  std::u16string strText;
  std::vector<Span> aSpans;
  std::vector<std::u16string> astrValues;
};

// The parts joined, each value (odd part) replaced by strPlaceholder unless
// it is null.
CFormed Join(const std::vector<std::u16string>& astrParts, const char16_t* pszPlaceholder) {
  CFormed formed;
  for (size_t i = 0; i < astrParts.size(); ++i) {
    if (i % 2 == 0) {
      formed.strText += astrParts[i];
      continue;
    }
    const std::u16string strValue = pszPlaceholder != nullptr ? pszPlaceholder : astrParts[i];
    formed.aSpans.push_back({formed.strText.size(), strValue.size()});
    formed.strText += strValue;
    formed.astrValues.push_back(strValue);
  }
  return formed;
}

std::vector<std::u16string> AttributeNames(const std::u16string& strConnect) {
  std::vector<std::u16string> astrNames;
  for (const CConnectAttribute& attribute : ParseConnectAttributes(strConnect))
    astrNames.push_back(ConnectAttributeName(strConnect, attribute));
  return astrNames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string strInput = Utf16Input(data, size);
  const std::vector<std::u16string> astrParts = SplitParts(strInput);
  const CFormed withValues = Join(astrParts, nullptr);
  const CFormed withPlaceholders = Join(astrParts, u"v");

  std::u16string strStatement, strPlaceholderStatement;
  std::vector<std::u16string> astrBound, astrPlaceholdersBound;
  if (BindRecordValues(withValues.strText, withValues.aSpans, strStatement, astrBound)) {
    if (!BindRecordValues(withPlaceholders.strText, withPlaceholders.aSpans,
                          strPlaceholderStatement, astrPlaceholdersBound))
      Fail("a value made a statement acceptable");
    if (strStatement != strPlaceholderStatement) Fail("a value changed the statement");
    if (astrBound != withValues.astrValues) Fail("the bound values are not the values");
  }

  if (RecordValuesKeepAttributes(withValues.strText, withValues.aSpans) &&
      AttributeNames(withValues.strText) != AttributeNames(withPlaceholders.strText))
    Fail("a value changed the attributes of a connect string");
  return 0;
}
