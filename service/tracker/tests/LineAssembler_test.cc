// The lines of a pipe's client, cut from reads as the pipe delivers them:
// every way a read can split a line end or a character.
#include "LineAssembler.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "vlt/text.h"

namespace {

using namespace std::literals;

struct AssemblyCase {
  const char* pszName;
  std::vector<std::string_view> reads;
  std::vector<std::string> lines;  // UTF-8, the last one from the client's end
};

const std::vector<AssemblyCase> kCases = {
    {"lines in one read", {"a\r\nb\r\n"}, {"a", "b"}},
    {"a CR LF split between reads", {"a\r", "\nb\r", "\n"}, {"a", "b"}},
    {"a CR LF split after a character", {"\xC3\xA9\r", "\n"}, {"\xC3\xA9"}},
    {"a last line without CR LF", {"a\r\ntail"}, {"a", "tail"}},
    {"empty lines", {"\r\n\r\n", "\r", "\n"}, {"", "", ""}},
    {"a lone CR or LF ends no line", {"a\rb\nc\n\r"}, {"a\rb\nc\n\r"}},
    {"a two-byte character split", {"x\xC3", "\xA9y\r\n"}, {"x\xC3\xA9y"}},
    {"a three-byte character split after one byte", {"\xE2", "\x82\xAC\r\n"}, {"\xE2\x82\xAC"}},
    {"a three-byte character split after two bytes", {"\xE2\x82", "\xAC\r\n"}, {"\xE2\x82\xAC"}},
    {"a three-byte character over three reads", {"\xE2", "\x82", "\xAC"}, {"\xE2\x82\xAC"}},
    {"a four-byte character split in each place",
     {"\xF0", "\x9F\x98", "\x80", "\xF0\x9F", "\x98\x80", "\xF0\x9F\x98", "\x80\r\n"},
     {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
    {"a character split by the read that holds a CR LF",
     {"one\r\ntwo\xE2\x82", "\xAC\r\nthree"},
     {"one", "two\xE2\x82\xAC", "three"}},
    {"a zero byte drops the rest of its read only", {"kept\0dropped\r\n"sv, "\r\n"}, {"kept"}},
    {"a character cut by a zero byte is not completed",
     {"a\xC3\0\xA9"sv, "\r\n"},
     {"a\xEF\xBF\xBD"}},
    {"a character the client left unfinished", {"end\xE2\x82"}, {"end\xEF\xBF\xBD"}},
    {"nothing at all", {}, {}},
};

TEST(LineAssemblerTest, ReadsAreCutIntoLines) {
  for (const AssemblyCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    std::vector<std::string> lines;
    CLineAssembler assembler(
        [&](const std::u16string& strLine) { lines.push_back(vlt::Utf16ToUtf8(strLine)); });
    for (std::string_view read : c.reads) assembler.Add(read.data(), read.size());
    assembler.Finish();
    EXPECT_EQ(lines, c.lines);
  }
}

// A line is handed on as soon as the read that ends it is in, not at the end.
TEST(LineAssemblerTest, ALineIsHandedOnWithTheReadThatEndsIt) {
  std::vector<std::string> lines;
  CLineAssembler assembler(
      [&](const std::u16string& strLine) { lines.push_back(vlt::Utf16ToUtf8(strLine)); });
  assembler.Add("first\r", 6);
  EXPECT_TRUE(lines.empty());
  assembler.Add("\nsec", 4);
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  assembler.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "sec"}));
}

}  // namespace
