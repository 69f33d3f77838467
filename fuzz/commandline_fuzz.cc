// Quotes arbitrary record values into arbitrary configured command lines for
// a program started directly. Whenever the line is accepted, the C
// run-time's splitting of it must give the configured arguments with each
// value whole inside the argument where it stands, as if it were a plain
// word there.
//
// Input: UTF-16LE units split at U+0001 into configured text and values in
// turn (text, value, text, value, ...); the line is "prog " followed by
// them. U+0002 stands for a value in the comparison line and is dropped from
// the configured text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "fuzz_support.h"
#include "vlt/process.h"
#include "vlt/text.h"

namespace {

std::u16string Placeholder(size_t i) {
  return u"\x02" + vlt::Utf8ToUtf16(std::to_string(i)) + u"\x02";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string strInput = Utf16Input(data, size);
  const std::vector<std::u16string> astrParts = SplitParts(strInput);

  std::u16string strLine = u"prog ", strPlaceholders = u"prog ";
  std::vector<CTokenSpans::Span> aSpans;
  std::vector<std::string> astrValues;
  for (size_t i = 0; i < astrParts.size(); ++i) {
    if (i % 2 == 0) {
      std::u16string strText;
      for (char16_t ch : astrParts[i])
        if (ch != u'\x02') strText += ch;
      strLine += strText;
      strPlaceholders += strText;
    } else {
      aSpans.push_back({strLine.size(), astrParts[i].size()});
      strLine += astrParts[i];
      strPlaceholders += Placeholder(astrValues.size());
      astrValues.push_back(vlt::Utf16ToUtf8(astrParts[i]));
    }
  }

  std::u16string strOut;
  const CommandQuoting result = QuoteRecordValues(strLine, aSpans, u"vltcmd", strOut);
  if (result == CommandQuoting::kRecordProgram) Fail("a value after the program named it");
  if (result != CommandQuoting::kQuoted) return 0;

  // Each placeholder in the arguments of the comparison line becomes its
  // value, in one pass, so that a value's own text is never replaced.
  std::vector<std::string> astrExpected = vlt::SplitCommandLine(vlt::Utf16ToUtf8(strPlaceholders));
  std::vector<int> anSeen(astrValues.size(), 0);
  for (std::string& strArg : astrExpected) {
    std::string strReplaced;
    for (size_t i = 0; i < strArg.size(); ++i) {
      const size_t iEnd = strArg[i] == '\x02' ? strArg.find('\x02', i + 1) : std::string::npos;
      if (iEnd == std::string::npos) {
        strReplaced += strArg[i];
        continue;
      }
      const size_t iValue = std::stoul(strArg.substr(i + 1, iEnd - i - 1));
      strReplaced += astrValues[iValue];
      ++anSeen[iValue];
      i = iEnd;
    }
    strArg = std::move(strReplaced);
  }
  for (int nSeen : anSeen)
    if (nSeen != 1) Fail("a value accepted where it is split or lost");
  if (vlt::SplitCommandLine(vlt::Utf16ToUtf8(strOut)) != astrExpected)
    Fail("a value did not come back as one argument");
  return 0;
}
