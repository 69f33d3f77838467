// Splits arbitrary text with TSstrtok as the parsers do (delimiter |,
// escape ^, quotes ' and "); whatever splits must split again to the same
// tokens once each token is escaped and the tokens are joined.
//
// Input: one byte of options (bit 0: the end of the text may end the last
// token), then the text as UTF-16LE units.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TSTQ.h"
#include "fuzz_support.h"

namespace {

constexpr WCHAR kDelimiters[] = u"|";
constexpr WCHAR kEscapes[] = u"^";
constexpr WCHAR kQuotes[] = u"'\"";

std::u16string Escaped(const std::u16string& strToken) {
  std::u16string out;
  for (char16_t ch : strToken) {
    if (ch == u'|' || ch == u'^' || ch == u'\'' || ch == u'"') out += u'^';
    out += ch;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BOOL bAllowEnd = (data[0] & 1) != 0;
  const std::u16string strText = Utf16Input(data + 1, size - 1);

  std::vector<std::u16string> astrTokens;
  if (!TSstrtokArray(astrTokens, strText.c_str(), kDelimiters, kEscapes, kQuotes, bAllowEnd))
    return 0;

  std::u16string strJoined;
  for (size_t i = 0; i < astrTokens.size(); ++i) {
    if (i > 0) strJoined += u'|';
    strJoined += Escaped(astrTokens[i]);
  }
  // Without bAllowEnd every token ends in a delimiter.
  if (!bAllowEnd) strJoined += u'|';
  std::vector<std::u16string> astrAgain;
  if (!TSstrtokArray(astrAgain, strJoined.c_str(), kDelimiters, kEscapes, kQuotes, bAllowEnd) ||
      astrAgain != astrTokens)
    Fail("the escaped tokens split differently");
  return 0;
}
