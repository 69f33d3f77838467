// The quoting of record values in command lines: where the shell and the C
// run-time accept a value and what the line becomes, and where a value is
// refused.
#include "CommandLine.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vlt/process.h"
#include "vlt/text.h"

namespace {

using Span = CTokenSpans::Span;

// Each @@ of PATTERN stands for VALUE, whose span it marks.
struct Line {
  std::u16string strText;
  std::vector<Span> aSpans;
};

Line Expand(std::u16string_view pattern, std::u16string_view value) {
  Line line;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == u"@@") {
      line.aSpans.push_back({line.strText.size(), value.size()});
      line.strText += value;
      ++i;
    } else {
      line.strText += pattern[i];
    }
  }
  return line;
}

struct QuotingCase {
  const char16_t* pszPattern;
  const char16_t* pszOut;  // null: refused as kUnquotable
};

// The shell: the program has COMSPEC's file name. The value as one word:
// 'it'\''s $(x)'.
constexpr char16_t kShellValue[] = u"it's $(x)";
const QuotingCase kShellCases[] = {
    // After constructs that close, the value is quoted as anywhere else.
    {u"logger -t $(hostname) @@", u"logger -t $(hostname) 'it'\\''s $(x)'"},
    {u"cd ${HOME} && prog @@", u"cd ${HOME} && prog 'it'\\''s $(x)'"},
    {u"echo \"$(date \"+%Y\") @@\"", u"echo \"$(date \"+%Y\") \"'it'\\''s $(x)'\"\""},
    {u"echo `hostname` @@", u"echo `hostname` 'it'\\''s $(x)'"},
    {u"echo $((1+(2*3))) $( (cd /; ls) ) @@", u"echo $((1+(2*3))) $( (cd /; ls) ) 'it'\\''s $(x)'"},
    {u"echo $(echo ')' \"(\") ${X:-\"a}b\"} @@",
     u"echo $(echo ')' \"(\") ${X:-\"a}b\"} 'it'\\''s $(x)'"},
    {u"echo `echo $(date)` ${#X} $$ '@@' x", u"echo `echo $(date)` ${#X} $$ '''it'\\''s $(x)''' x"},
    {u"echo \"${X}\" a\\ @@ # done", u"echo \"${X}\" a\\ 'it'\\''s $(x)' # done"},
    // Inside a construct, or after what the scan does not follow.
    {u"echo $(echo @@)", nullptr},
    {u"echo \"$(echo @@)\"", nullptr},
    {u"echo ${X:-@@}", nullptr},
    {u"echo `echo @@`", nullptr},
    {u"echo $(echo) $(echo @@", nullptr},
    {u"cat <<EOF\n@@\nEOF", nullptr},
    {u"echo x # @@", nullptr},
    {u"echo $(case a in a) echo;; esac) @@", nullptr},
    {u"echo \"$(case a in a) echo ;; esac)\"@@", nullptr},
    {u"echo \"${X:-'a'}\" @@", nullptr},
    {u"echo ${X:-{a}} @@", nullptr},
    {u"echo `echo \\$HOME` @@", nullptr},
    {u"echo `echo \"`\"` @@", nullptr},
    {u"echo $'a\\'' @@", nullptr},
    {u"echo \\@@", nullptr},
    {u"echo $@@", nullptr},
    {u"echo \"$@@\"", nullptr},
};

TEST(CommandLineTest, ShellValuesAreQuotedOutsideEveryConstruct) {
  for (const QuotingCase& c : kShellCases) {
    const std::u16string strPattern = std::u16string(u"\"/usr/bin/vltcmd\" /C ") + c.pszPattern;
    SCOPED_TRACE(vlt::Utf16ToUtf8(strPattern));
    const Line line = Expand(strPattern, kShellValue);
    std::u16string strOut = u"untouched";
    const CommandQuoting result =
        QuoteRecordValues(line.strText, line.aSpans, u"C:\\bin\\vltcmd", strOut);
    if (c.pszOut == nullptr) {
      EXPECT_EQ(result, CommandQuoting::kUnquotable);
      EXPECT_EQ(strOut, u"untouched");
    } else {
      EXPECT_EQ(result, CommandQuoting::kQuoted);
      EXPECT_EQ(vlt::Utf16ToUtf8(strOut),
                vlt::Utf16ToUtf8(u"\"/usr/bin/vltcmd\" /C " + std::u16string(c.pszOut)));
    }
  }
}

// A program started directly. The value holds a blank, an escaped-looking
// quote and a trailing backslash: a \"b\ .
constexpr char16_t kProgramValue[] = u"a \\\"b\\";
struct ProgramCase {
  const char16_t* pszPattern;
  const char16_t* pszOut;  // null: refused as kUnquotable
  std::vector<std::string> astrArgs;
};
const std::string kValue8 = "a \\\"b\\";
const ProgramCase kProgramCases[] = {
    {u"prog @@ x", u"prog \"a \\\\\\\"b\\\\\" x", {kValue8, "x"}},
    {u"prog \"@@\" x", u"prog \"a \\\\\\\"b\\\\\" x", {kValue8, "x"}},
    // Inside an argument, outside the configuration's quotes or in them.
    {u"prog --msg=@@", u"prog --msg=\"a \\\\\\\"b\\\\\"", {"--msg=" + kValue8}},
    {u"prog --msg=\"@@\"", u"prog --msg=\"a \\\\\\\"b\\\\\"", {"--msg=" + kValue8}},
    {u"prog \"pre @@ post\"", u"prog \"pre a \\\\\\\"b\\ post\"", {"pre " + kValue8 + " post"}},
    {u"prog \"x\"\"@@\"", u"prog \"x\"\"a \\\\\\\"b\\\\\"", {"x\"" + kValue8}},
    {u"prog -a @@ -b=@@",
     u"prog -a \"a \\\\\\\"b\\\\\" -b=\"a \\\\\\\"b\\\\\"",
     {"-a", kValue8, "-b=" + kValue8}},
    // Configured backslashes before the value stay what they were.
    {u"prog C:\\dir\\@@", u"prog C:\\dir\\\\\"a \\\\\\\"b\\\\\"", {"C:\\dir\\" + kValue8}},
    {u"prog \"C:\\dir\\@@\"", u"prog \"C:\\dir\\a \\\\\\\"b\\\\\"", {"C:\\dir\\" + kValue8}},
    // The value's last backslashes must not join configured ones before a quote.
    {u"prog \"@@\\\" end\"", u"prog \"a \\\\\\\"b\\\\\\\" end\"", {kValue8 + "\" end"}},
    // The run-time would read the "" between two quoted sections as a quote.
    {u"prog @@@@", nullptr, {}},
    {u"prog \"x\"@@", nullptr, {}},
    {u"prog @@\"x\"", nullptr, {}},
};

TEST(CommandLineTest, ProgramValuesStayInTheirArguments) {
  for (const ProgramCase& c : kProgramCases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.pszPattern));
    const Line line = Expand(c.pszPattern, kProgramValue);
    std::u16string strOut = u"untouched";
    const CommandQuoting result = QuoteRecordValues(line.strText, line.aSpans, u"vltcmd", strOut);
    if (c.pszOut == nullptr) {
      EXPECT_EQ(result, CommandQuoting::kUnquotable);
      EXPECT_EQ(strOut, u"untouched");
      continue;
    }
    EXPECT_EQ(result, CommandQuoting::kQuoted);
    EXPECT_EQ(vlt::Utf16ToUtf8(strOut), vlt::Utf16ToUtf8(c.pszOut));
    std::vector<std::string> astrExpected = {"prog"};
    astrExpected.insert(astrExpected.end(), c.astrArgs.begin(), c.astrArgs.end());
    EXPECT_EQ(vlt::SplitCommandLine(vlt::Utf16ToUtf8(strOut)), astrExpected);
  }
}

TEST(CommandLineTest, AValueInTheProgramIsRefusedForBoth) {
  for (const char16_t* pszPattern : {u"@@ x", u"prog@@ x", u"\"pro@@g\" x", u"  @@"}) {
    for (const char16_t* pszComspec : {u"prog", u"vltcmd"}) {
      SCOPED_TRACE(vlt::Utf16ToUtf8(pszPattern));
      const Line line = Expand(pszPattern, u"v");
      std::u16string strOut;
      EXPECT_EQ(QuoteRecordValues(line.strText, line.aSpans, pszComspec, strOut),
                CommandQuoting::kRecordProgram);
    }
  }
}

}  // namespace
