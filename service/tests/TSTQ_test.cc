// TSTQ text utilities: the tokenizer with its numbered errors, the table
// lookups, message-type letters and hexadecimal text.
#include "TSTQ.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "RecordTest.h"
#include "gtest/gtest.h"
#include "vlt/error.h"
#include "vlt/text.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::RecordTest;
using tq::testing::Utf8;

// Delimiter |, escape ^, quote ' unless the case says otherwise.
struct StrtokCase {
  const char16_t* pszText;
  BOOL bAllowEnd;
  // Unused trailing slots are null.
  std::array<const char16_t*, 4> apszTokens;  // up to the first null
  BOOL bLastResult;
  const char* pszError;  // the numbered error's message, or null
  // The default is one quote character; cases 13 and 14 allow both ' and ".
  const char16_t* pszQuotes = u"'";
};

// With end not allowed, the last token needs a closing delimiter: "a|b|c" yields a and b, then c
// fails with #203. With end allowed, a trailing delimiter yields one more empty token: "a|" gives
// a and "". Inside quotes, an escape before | is rejected (#201), while one before ' is accepted.
// A region opened by one quote character can be closed by the other.
constexpr auto kStrtokCases = std::to_array<StrtokCase>({
    {u"a|b|c", TRUE, {u"a", u"b", u"c"}, TRUE, nullptr},
    {u"a|b|c", FALSE, {u"a", u"b"}, FALSE, "#203: Unexpectedly reached end of string."},
    {u"a|", TRUE, {u"a", u""}, TRUE, nullptr},
    {u"a|", FALSE, {u"a"}, TRUE, nullptr},
    {u"x^|y|z", TRUE, {u"x|y", u"z"}, TRUE, nullptr},
    {u"'x|y'|z", TRUE, {u"x|y", u"z"}, TRUE, nullptr},
    {u"'x^'y'|", FALSE, {u"x'y"}, TRUE, nullptr},
    {u"'x^|y'|", TRUE, {}, FALSE, "#201: Invalid escape char at |y'|."},
    {u"x^", TRUE, {}, FALSE, "#200: Orphaned escape character at end of string."},
    {u"'xy", TRUE, {}, FALSE, "#202: Reached end of string in quoted region."},
    {u"^^", TRUE, {u"^"}, TRUE, nullptr},
    {u"a^b", TRUE, {}, FALSE, "#201: Invalid escape char at b."},
    {u"'a|b\"|c", TRUE, {u"a|b", u"c"}, TRUE, nullptr, u"'\""},
    {u"\"a|b'|c", TRUE, {u"a|b", u"c"}, TRUE, nullptr, u"'\""},
    {u"", TRUE, {u""}, TRUE, nullptr},
    {u"", FALSE, {}, FALSE, "#203: Unexpectedly reached end of string."},
});

std::string Describe(const StrtokCase& c) {
  return Utf8(c.pszText) + (c.bAllowEnd ? " (end allowed)" : " (end not allowed)");
}

// Splits the case's text token by token as the parsers do; checks the
// tokens, the last result and where the next position is left.
void RunStrtokCase(const StrtokCase& c) {
  SCOPED_TRACE(Describe(c));
  std::u16string strText = c.pszText;
  // pchNext is preset to this sentinel's address, so the test can tell whether TSstrtok wrote the
  // next position.
  WCHAR chUntouched = 0;
  std::vector<std::u16string> astrTokens;
  LPWSTR pch = strText.data();
  BOOL bResult;
  for (;;) {
    LPWSTR pchNext = &chUntouched;
    // TSstrtok takes a writable pointer and the token is read back from pch, so the case text is
    // first copied into strText.
    bResult = TSstrtok(pch, &pchNext, u"|", u"^", c.pszQuotes, c.bAllowEnd);
    if (!bResult) {
      // Only running out of text moves the position; other errors leave it.
      const bool bEnded = c.pszError != nullptr && std::strstr(c.pszError, "#203") != nullptr;
      // Only the #203 end-of-text failure sets the next position to null.
      EXPECT_EQ(pchNext, bEnded ? nullptr : &chUntouched);
      break;
    }
    astrTokens.emplace_back(pch);
    // A null next position after success means the text is used up.
    if (pchNext == nullptr) break;
    pch = pchNext;
  }
  std::vector<std::u16string> astrExpected;
  for (const char16_t* psz : c.apszTokens)
    if (psz != nullptr) astrExpected.emplace_back(psz);
  EXPECT_EQ(astrTokens, astrExpected);
  EXPECT_EQ(bResult, c.bLastResult);
}

// ENSURE uses this name as the record's file, as EnsureTest checks.
constexpr WCHAR THIS_FILE[] = u"Checks";

class TSstrtokTest : public RecordTest {};

TEST_F(TSstrtokTest, CasesAndTheirErrors) {
  if (ChildRole() == kWriter) {
    for (const StrtokCase& c : kStrtokCases) RunStrtokCase(c);
    return;
  }
  // Without the debug switch only the second record of each error is written.
  std::vector<std::string> astrErrors;
  for (const Record& r : RunChild()) astrErrors.push_back(r.msg);
  std::vector<std::string> astrExpected;
  for (const StrtokCase& c : kStrtokCases)
    if (c.pszError != nullptr)
      astrExpected.push_back(std::string(c.pszError) + "  See error appendix in online help.");
  EXPECT_EQ(astrErrors, astrExpected);
}

TEST_F(TSstrtokTest, TracesAndTheNullStartWithTheDebugSwitch) {
  if (ChildRole() == kWriter) {
    WCHAR szText[] = u"a|b";
    LPWSTR pchNext = nullptr;
    // Splitting "a|b" writes two traces: the input on entry and the token on return.
    EXPECT_TRUE(TSstrtok(szText, &pchNext, u"|", nullptr, nullptr, TRUE));
    // A null start fails the ENSURE on pchBegin.
    EXPECT_FALSE(TSstrtok(nullptr, &pchNext, u"|", nullptr, nullptr, TRUE));
    return;
  }
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].msg, "TSstrtok>> (a|b)");
  EXPECT_EQ(records[1].msg, "TSstrtok<< (a)");
  EXPECT_EQ(records[2].msg, "ENSURE(pchBegin) == FALSE.");
  for (const Record& r : records) {
    EXPECT_EQ(r.file, "TSTQ");
    EXPECT_EQ(r.context, "#st");
    EXPECT_EQ(r.component, "VLT.TZ");
  }
  // 0x2 is the type that MsgTypeFromLetter gives for V; 0x20 is the one it gives for E.
  EXPECT_EQ(records[0].ulMsgType, 0x2u);
  EXPECT_EQ(records[2].ulMsgType, 0x20u);
}

TEST(TSstrtokArrayTest, AppendsAndLeavesTheTextAlone) {
  const std::u16string strText = u"x^|y|'z|w'";
  std::vector<std::u16string> astr = {u"kept"};
  // Tokens are appended after existing entries, and the constant text is not changed.
  EXPECT_TRUE(TSstrtokArray(astr, strText.c_str(), u"|", u"^", u"'", TRUE));
  EXPECT_EQ(astr, (std::vector<std::u16string>{u"kept", u"x|y", u"z|w"}));
  EXPECT_EQ(strText, u"x^|y|'z|w'");

  // Tokens before a failure stay.
  EXPECT_FALSE(TSstrtokArray(astr, u"p|q", u"|", u"^", u"'", FALSE));
  EXPECT_EQ(astr.back(), u"p");
}

TEST(FindStringIndexTest, IgnoresCaseAndStopsAtANullEntry) {
  const LPCWSTR apsz[] = {u"Command Execution", u"SQL Execution", nullptr, u"Hidden"};
  // Matching ignores case. The null entry stops the search before Hidden, and a count of 0
  // searches nothing.
  EXPECT_EQ(FindStringIndex(u"sql execution", apsz, 4), 1);
  EXPECT_EQ(FindStringIndex(u"Hidden", apsz, 4), -1);
  EXPECT_EQ(FindStringIndex(u"Command Execution", apsz, 0), -1);
  // The V form takes a null-terminated argument list and returns the first match's index.
  EXPECT_EQ(FindStringIndexV(u"START", u"Start", u"Stop", nullptr), 0);
  EXPECT_EQ(FindStringIndexV(u"dec", u"INC", u"DEC", nullptr), 1);
  EXPECT_EQ(FindStringIndexV(u"other", u"INC", u"DEC", nullptr), -1);
}

TEST(FormatStringTest, TakesUtf16Strings) {
  EXPECT_EQ(FormatString(u"%s.%s.%s", u"VLT.TORVIK", u"CE", u"Backup"), u"VLT.TORVIK.CE.Backup");
  // A % inside an argument is copied as is and is not treated as a format.
  EXPECT_EQ(FormatString(u"#%d: %s", 210, u"50%x"), u"#210: 50%x");
}

TEST(MsgTypeLetterTest, BothDirections) {
  struct Case {
    WCHAR ch;
    ULONG ulMsgType;
  };
  constexpr auto kLetters = std::to_array<Case>({
      {u'X', 0x0},
      {u'n', 0x1},
      {u'V', 0x2},
      {u'i', 0x4},
      {u'S', 0x8},
      {u'w', 0x10},
      {u'W', 0x10},
      {u'E', 0x20},
      {u'b', 0x40},
      {u'R', 0x80},
      {u'C', 0x4000},
      {u'p', 0x8000},
      {u'U', 0x10000},
  });
  for (const Case& c : kLetters) {
    SCOPED_TRACE(Utf8(std::u16string(1, c.ch)));
    // ul is preset so that each success must overwrite it.
    ULONG ul = 0xDEAD;
    EXPECT_TRUE(MsgTypeFromLetter(&ul, c.ch));
    EXPECT_EQ(ul, c.ulMsgType);
  }
  ULONG ul = 0x20;
  EXPECT_FALSE(MsgTypeFromLetter(&ul, u'Z'));
  EXPECT_EQ(ul, 0x20u);

  EXPECT_EQ(MsgTypeToLetter(0), u'X');
  EXPECT_EQ(MsgTypeToLetter(0x10), u'W');
  EXPECT_EQ(MsgTypeToLetter(0x8000), u'P');
  // MsgTypeToLetter writes U for any type without a letter, including 0x1 even though n reads as
  // 0x1; its letters are upper case, so 0x8000 gives P.
  for (ULONG ulNoLetter : {0x1u, 0x3u, 0x10000u, 0x20000u})
    EXPECT_EQ(MsgTypeToLetter(ulNoLetter), u'U');
}

TEST(HexTest, BytesToHex) {
  const BYTE ab[] = {0x01, 0xAB};
  // Each byte becomes two uppercase digits.
  EXPECT_EQ(std::u16string(BytesToHex(ab, 2)), u"01AB");
  EXPECT_EQ(std::u16string(BytesToHex(ab, 0)), u"");
  WCHAR sz[5];
  // Given a buffer, the call fills it and returns it; five characters hold four digits and the
  // terminator.
  EXPECT_EQ(BytesToHex(ab, 2, sz), sz);
  EXPECT_EQ(std::u16string(sz), u"01AB");

  // Without a buffer at most 8 bytes; each call has a buffer of the ring.
  const BYTE abLong[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Only the first 8 of the 10 bytes are converted. The first buffer survives the next nine calls
  // and is reused by the tenth, so the ring holds ten buffers.
  LPWSTR pszFirst = BytesToHex(abLong, 10);
  EXPECT_EQ(std::u16string(pszFirst), u"0102030405060708");
  for (int i = 0; i < 9; ++i) BytesToHex(ab, 1);
  EXPECT_EQ(std::u16string(pszFirst), u"0102030405060708");
  BytesToHex(ab, 1);
  EXPECT_EQ(std::u16string(pszFirst), u"01");
}

TEST(HexTest, HexToBytes) {
  BYTE ab[4] = {};
  // Lowercase digits are accepted, and the buffer passed in is returned.
  EXPECT_EQ(HexToBytes(u"01ab", ab), ab);
  EXPECT_EQ(ab[0], 0x01);
  EXPECT_EQ(ab[1], 0xAB);
  // With 2 as the third argument, only one byte is written; ab[1] keeps 0xAB.
  EXPECT_EQ(HexToBytes(u"FF00FF", ab, 2)[0], 0xFF);
  EXPECT_EQ(ab[1], 0xAB);

  // Without a buffer at most 16 digits fit.
  const BYTE* pb = HexToBytes(u"0102030405060708090A0B");
  EXPECT_EQ(std::memcmp(pb, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
}

class HexRecordTest : public RecordTest {};

TEST_F(HexRecordTest, OddLengthAndNonDigitsAreReported) {
  if (ChildRole() == kWriter) {
    BYTE ab[2] = {};
    // The odd length is reported, yet the first full pair is still converted.
    HexToBytes(u"abc", ab);
    EXPECT_EQ(ab[0], 0xAB);
    HexToBytes(u"0g", ab);
    return;
  }
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].msg, "ENSURE(iStrlen%2==0) == FALSE.");
  EXPECT_EQ(records[1].msg, "ENSURE(_istxdigit(pszText[0]) && _istxdigit(pszText[1])) == FALSE.");
}

TEST_F(HexRecordTest, LogLastErrorWritesTheSystemText) {
  if (ChildRole() == kWriter) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    LogLastError();
    return;
  }
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 1u);
  // The record is the system's text for the last error, line break included, and its file is TSTQ.
  EXPECT_EQ(records[0].msg, "The system cannot find the file specified.\r\n = GetLastError().");
  EXPECT_EQ(records[0].file, "TSTQ");
  EXPECT_EQ(records[0].ulMsgType, 0x20u);
}

class EnsureTest : public RecordTest {};

TEST_F(EnsureTest, TheCheckAsWrittenWithAndWithoutTheLastError) {
  if (ChildRole() == kWriter) {
    const int nEntries = 3;
    // ENSURE returns the condition and writes a record holding the expression as written, only
    // when it is false.
    EXPECT_TRUE(ENSURE(nEntries > 2));
    EXPECT_FALSE(ENSURE(nEntries > 3));
    SetLastError(ERROR_ACCESS_DENIED);
    // The record adds the last error's number (5 here), and the last error itself is left
    // unchanged.
    EXPECT_FALSE(ENSURE_LASTERROR(nEntries == 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    return;
  }
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].msg, "ENSURE(nEntries > 3) == FALSE.");
  EXPECT_EQ(records[1].msg, "ENSURE(nEntries == 0) == FALSE, last error 5.");
  for (const Record& r : records) {
    EXPECT_EQ(r.file, "Checks");
    EXPECT_EQ(r.ulMsgType, 0x20u);
    EXPECT_EQ(r.component, "VLT.TZ");
  }
  // Each record's line field follows the check's place in the source, so the earlier check has the
  // smaller line.
  EXPECT_LT(records[0].ulLine, records[1].ulLine);
}

}  // namespace
