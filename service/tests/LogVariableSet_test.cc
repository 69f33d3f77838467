// Record tokens: the field tokens and their text forms, suffixes, the LMVARS
// lists, the time tokens in two time zones, and the numeric text helpers.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "RecordTest.h"
#include "TECommon.h"
#include "gtest/gtest.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::RecordTest;
using tq::testing::SecondRecord;
using tq::testing::TokenValue;
using tq::testing::Utf8;

using TokenList = std::vector<std::pair<std::u16string, std::u16string>>;

// The day of the week is left at 0 because SystemTimeToFileTime ignores it. Milliseconds are 500,
// so each time has a fraction that the text forms drop, and 14:03:09.500 prints as 14:03:09.
ULONGLONG FileTimeOf(WORD wYear, WORD wMonth, WORD wDay, WORD wHour, WORD wMinute, WORD wSecond) {
  const SYSTEMTIME st = {wYear, wMonth, 0, wDay, wHour, wMinute, wSecond, 500};
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return vlt::ToU64(ft);
}

// 5 November 2001, 14:03:09.500 UTC.
const ULONGLONG kNov5 = FileTimeOf(2001, 11, 5, 14, 3, 9);

// A delivered record with every field set; the strings belong to it.
class TestRecord {
 public:
  // lm points into this object's own strings, which is why copying is deleted. An offset of -60
  // minutes puts the source an hour behind UTC (13:03:09). ulLine is above 2^31 and dwTID has its
  // top bit set, so the text forms must treat both as unsigned.
  explicit TestRecord(std::u16string strMsg = u"Disk full") : m_strMsg(std::move(strMsg)) {
    lm.dwlTime = kNov5;
    lm.sGMTOffset = -60;
    lm.ulMsgType = 0x10;
    lm.dwPID = 1234;
    lm.dwTID = 0xABCDEF01;
    lm.pszComponent = m_strComponent.data();
    lm.pszContext = m_strContext.data();
    lm.pszMachine = m_strMachine.data();
    lm.pszProcess = m_strProcess.data();
    lm.pszModule = m_strModule.data();
    lm.pszFile = m_strFile.data();
    lm.ulLine = 4000000000u;
    lm.pszMsg = m_strMsg.data();
  }
  TestRecord(const TestRecord&) = delete;
  TestRecord& operator=(const TestRecord&) = delete;

  // lm is declared before the strings, but the constructor body takes their data pointers only
  // after every member has been initialized.
  tagQN_LOG_MESSAGE lm = {};

 private:
  std::u16string m_strComponent = u"VLT.APP";
  std::u16string m_strContext = u"Main.run";
  std::u16string m_strMachine = u"HOST1";
  std::u16string m_strProcess = u"/usr/bin/app";
  std::u16string m_strModule = u"/usr/lib/libapp.so";
  std::u16string m_strFile = u"app.cc";
  std::u16string m_strMsg;
};

// The 16 tokens that every tokenizing adds, time tokens included; expected counts are this number
// plus the LMVARS pairs.
constexpr LPCWSTR kFieldTokens[] = {
    u"LMMT",   u"LMFT",  u"LMOffset", u"LMPID",  u"LMTID", u"LMCP",  u"LMCX",  u"LMMACH",
    u"LMPROC", u"LMMOD", u"LMFile",   u"LMLine", u"LMMSG", u"LMSRC", u"LMLCL", u"LMGMT"};
constexpr size_t kNumFieldTokens = std::size(kFieldTokens);

// TimeFmt in the parent set controls the time texts. Names are looked up without regard to case
// (lmfile), and LMVARS names are stored in upper case (Drive becomes DRIVE). LMFT is the hex of
// the time's 8 bytes as stored, and LMPID is 1234 as eight hex digits.
TEST(TokenizeLogMessageTest, FieldTokens) {
  CVariableSet task(u"T_CE", nullptr);
  task.AddToken(u"TimeFmt", u"%Y-%m-%d %H:%M:%S", TRUE);
  CLogVariableSet vs(u"LM", &task);
  TestRecord record(u"Disk full LMVARS{Drive=C:|Free=0}");
  ASSERT_TRUE(vs.TokenizeLogMessage(u"Test", 1, record.lm, nullptr));

  const TokenList kExpected = {
      {u"LMMT", u"W"},
      {u"LMFT", BytesToHex(reinterpret_cast<const BYTE*>(&record.lm.dwlTime), 8)},
      {u"LMOffset", u"-60"},
      {u"LMPID", u"0x000004D2"},
      {u"LMTID", u"0xABCDEF01"},
      {u"LMCP", u"VLT.APP"},
      {u"LMCX", u"Main.run"},
      {u"LMMACH", u"HOST1"},
      {u"LMPROC", u"/usr/bin/app"},
      {u"LMMOD", u"/usr/lib/libapp.so"},
      {u"lmfile", u"app.cc"},
      {u"LMLine", u"4000000000"},
      {u"LMMSG", u"Disk full LMVARS{Drive=C:|Free=0}"},
      {u"LMSRC", u"2001-11-05 13:03:09"},  // an hour before UTC at the source
      {u"LMGMT", u"2001-11-05 14:03:09"},
      {u"DRIVE", u"C:"},
      {u"FREE", u"0"},
  };
  for (const auto& [strName, strValue] : kExpected) {
    SCOPED_TRACE(Utf8(strName));
    EXPECT_EQ(TokenValue(vs, strName.c_str()), strValue);
  }
  // 16 field tokens plus the two pairs from the message.
  EXPECT_EQ(vs.GetCount(), kNumFieldTokens + 2);
}

// Null string pointers in a zeroed record give empty texts, not a failure. Both 0x1 and 0x10000
// map to U.
TEST(TokenizeLogMessageTest, NullStringsAndTypeLetters) {
  struct Case {
    ULONG ulMsgType;
    const char16_t* pszLetter;
  };
  constexpr auto kCases =
      std::to_array<Case>({{0x1, u"U"}, {0x10000, u"U"}, {0x0, u"X"}, {0x40, u"B"}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ulMsgType);
    tagQN_LOG_MESSAGE lm = {};
    lm.dwlTime = kNov5;
    lm.ulMsgType = c.ulMsgType;
    CLogVariableSet vs(u"LM", nullptr);
    EXPECT_TRUE(vs.TokenizeLogMessage(u"Test", 1, lm, nullptr));
    EXPECT_EQ(TokenValue(vs, u"LMMT"), c.pszLetter);
    EXPECT_EQ(TokenValue(vs, u"LMMSG"), u"");
    EXPECT_EQ(TokenValue(vs, u"LMPID"), u"0x00000000");
  }
}

// The suffix is added to every field token's name, so the base names stay undefined, while the
// LMVARS pair keeps its plain name; the count is 16 + 1.
TEST(TokenizeLogMessageTest, ASuffixNamesTheRecordTokensOnly) {
  CLogVariableSet vs(u"E_SW", nullptr);
  TestRecord record(u"LMVARS{Job=42}");
  ASSERT_TRUE(vs.TokenizeLogMessage(u"Test", 1, record.lm, u"1"));
  for (LPCWSTR pszBase : kFieldTokens) {
    SCOPED_TRACE(Utf8(pszBase));
    EXPECT_NE(TokenValue(vs, (std::u16string(pszBase) + u"1").c_str()), u"<undefined>");
    EXPECT_EQ(TokenValue(vs, pszBase), u"<undefined>");
  }
  EXPECT_EQ(TokenValue(vs, u"JOB"), u"42");
  EXPECT_EQ(vs.GetCount(), kNumFieldTokens + 1);
}

// LMVARS lists in messages.
struct VarsCase {
  const char16_t* pszMessage;
  BOOL bResult;
  TokenList added;
  const char* pszError;
};

// Empty pairs between bars are skipped. A slash escapes, so "//" gives "/" and "/t" is rejected;
// '~' escapes and backquotes quote, protecting '|' and '}'. Only an upper-case LMVARS followed by
// an unquoted brace opens a list, and only the first list is read. A bad pair fails after the
// pairs before it were added, as with A=1.
const auto kVarsCases = std::to_array<VarsCase>({
    {u"no list here", TRUE, {}, nullptr},
    {u"Disk full LMVARS{Drive=C:|Free=0}", TRUE, {{u"DRIVE", u"C:"}, {u"FREE", u"0"}}, nullptr},
    {u"LMVARS{a=1||b=2|}", TRUE, {{u"A", u"1"}, {u"B", u"2"}}, nullptr},
    {u"LMVARS{a=1|b}",
     FALSE,
     {{u"A", u"1"}},
     "#204: Token name=value pair must contain '=' symbol: <b>"},
    {u"LMVARS{dir=c://temp}", TRUE, {{u"DIR", u"c:/temp"}}, nullptr},
    {u"LMVARS{dir=c:/temp}", FALSE, {}, "#201: Invalid escape char at temp."},
    {u"LMVARS{msg='a|b'}", TRUE, {{u"MSG", u"a|b"}}, nullptr},
    {u"lmvars{a=1}", TRUE, {}, nullptr},
    {u"LMVARS but no brace", FALSE, {}, "#203: Unexpectedly reached end of string."},
    {u"LMVARS{", FALSE, {}, "#203: Unexpectedly reached end of string."},
    {u"LMVARS{a=1", FALSE, {}, "#203: Unexpectedly reached end of string."},
    {u"LMVARS `{` {k=v}", TRUE, {{u"K", u"v"}}, nullptr},
    {u"LMVARS{k=~}v|q=`}`}", TRUE, {{u"K", u"}v"}, {u"Q", u"}"}}, nullptr},
    {u"LMVARS{k=v} LMVARS{j=w}", TRUE, {{u"K", u"v"}}, nullptr},
    {u"LMVARS{k=~v}", FALSE, {}, "#201: Invalid escape char at v}."},
});

class LmvarsTest : public RecordTest {};

TEST_F(LmvarsTest, ListsAndTheirErrors) {
  if (ChildRole() == kWriter) {
    for (const VarsCase& c : kVarsCases) {
      SCOPED_TRACE(Utf8(c.pszMessage));
      CLogVariableSet vs(u"LM", nullptr);
      TestRecord record(c.pszMessage);
      EXPECT_EQ(vs.TokenizeLogMessage(u"Test", 1, record.lm, nullptr), c.bResult);
      // The field and time tokens come first, also when the list fails.
      EXPECT_EQ(vs.GetCount(), kNumFieldTokens + c.added.size());
      for (const auto& [strName, strValue] : c.added)
        EXPECT_EQ(TokenValue(vs, strName.c_str()), strValue);
    }
    return;
  }
  // Exactly the failing cases' reports, in table order; the successful cases report nothing.
  std::vector<std::string> astrExpected;
  for (const VarsCase& c : kVarsCases)
    if (c.pszError != nullptr) astrExpected.push_back(SecondRecord(c.pszError));
  EXPECT_EQ(ErrorMessages(RunChild()), astrExpected);
}

// The ENSURE trace is written only with the debug switch. Its context names the set as LTS<LM> and
// the method as almvs.
TEST_F(LmvarsTest, ANullList) {
  if (ChildRole() == kWriter) {
    CLogVariableSet vs(u"LM", nullptr);
    EXPECT_FALSE(vs.AddTokenList(u"Test", 1, nullptr));
    return;
  }
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "ENSURE(pszTokens) == FALSE.");
  EXPECT_EQ(records[0].context, "LTS<LM>.almvs");
}

// Time tokens; the local text in the two zones the test runs in.
struct TimeCase {
  const char16_t* pszTimeFmt;  // null: no TimeFmt
  ULONGLONG dwlTime;
  SHORT sGMTOffset;
  BOOL bResult;
  const char16_t* pszSource;
  const char16_t* pszUtcLocal;    // TZ=UTC0
  const char16_t* pszTokyoLocal;  // TZ=JST-9
  const char16_t* pszGmt;
  const char* pszError;
};

// 5 November 2001, 00:00:00.500 UTC.
const ULONGLONG kMidnight = FileTimeOf(2001, 11, 5, 0, 0, 0);
// SystemTimeToFileTime accepts this year, but the text forms fail: the default format gives #220
// with an empty format, and "%Y" also fails. An empty TimeFmt still succeeds, because nothing has
// to be formatted.
const ULONGLONG kYear30000 = FileTimeOf(30000, 1, 1, 0, 0, 0);
// A time beyond what the conversion accepts: it fails with #1 before any format is used.
constexpr ULONGLONG kTooLate = 0x8000000000000000ULL;

// The source time is GMT plus the offset: midnight with offset 30 gives 12:30 AM, and kNov5 with
// -60 gives 13:03:09. The Tokyo local time is GMT + 9 h (23:03:09). TimeFmt is expanded first, so
// "$Fmt$ %a" becomes "%Y %a" and then "2001 Mon", while an undefined token in it fails with #210.
const auto kTimeCases = std::to_array<TimeCase>({
    {nullptr, kNov5, 0, TRUE, u"11/5/2001 2:03:09 PM", u"11/5/2001 2:03:09 PM",
     u"11/5/2001 11:03:09 PM", u"11/5/2001 2:03:09 PM", nullptr},
    {nullptr, kMidnight, 30, TRUE, u"11/5/2001 12:30:00 AM", u"11/5/2001 12:00:00 AM",
     u"11/5/2001 9:00:00 AM", u"11/5/2001 12:00:00 AM", nullptr},
    {u"%Y-%m-%d %H:%M:%S", kNov5, -60, TRUE, u"2001-11-05 13:03:09", u"2001-11-05 14:03:09",
     u"2001-11-05 23:03:09", u"2001-11-05 14:03:09", nullptr},
    {u"$Fmt$ %a", kNov5, 0, TRUE, u"2001 Mon", u"2001 Mon", u"2001 Mon", u"2001 Mon", nullptr},
    {u"", kNov5, 0, TRUE, u"", u"", u"", u"", nullptr},
    {nullptr, kYear30000, 0, FALSE, nullptr, nullptr, nullptr, nullptr,
     "#220: Invalid time format string: <>"},
    {u"%Y", kYear30000, 0, FALSE, nullptr, nullptr, nullptr, nullptr,
     "#220: Invalid time format string: <%Y>"},
    {u"", kYear30000, 0, TRUE, u"", u"", u"", u"", nullptr},
    {nullptr, kTooLate, 0, FALSE, nullptr, nullptr, nullptr, nullptr,
     "#1: Internal time conversion failed."},
    {u"$Nothing$", kNov5, 0, FALSE, nullptr, nullptr, nullptr, nullptr,
     "#210: Token not defined: <Nothing>"},
});

class TimeTokensTest : public RecordTest {
 protected:
  void RunCases(bool bTokyo) {
    for (const TimeCase& c : kTimeCases) {
      SCOPED_TRACE(c.pszTimeFmt != nullptr ? Utf8(c.pszTimeFmt) : "no TimeFmt");
      CVariableSet task(u"T_CE", nullptr);
      task.AddToken(u"Fmt", u"%Y", TRUE);
      if (c.pszTimeFmt != nullptr) task.AddToken(u"TimeFmt", c.pszTimeFmt, TRUE);
      CLogVariableSet vs(u"LM", &task);
      // The nesting bound of TimeFmt's expansion counts the set's entries.
      vs.AddToken(u"LMMT2", u"X", TRUE);
      tagQN_LOG_MESSAGE lm = {};
      lm.dwlTime = c.dwlTime;
      lm.sGMTOffset = c.sGMTOffset;
      EXPECT_EQ(vs.AddTimeTokens(u"Test", 1, lm, u"2"), c.bResult);
      if (!c.bResult) {
        // Only the LMMT2 added beforehand remains, so a failure leaves none of the three time
        // tokens behind.
        EXPECT_EQ(vs.GetCount(), 1u);
        continue;
      }
      EXPECT_EQ(TokenValue(vs, u"LMSRC2"), c.pszSource);
      EXPECT_EQ(TokenValue(vs, u"LMLCL2"), bTokyo ? c.pszTokyoLocal : c.pszUtcLocal);
      EXPECT_EQ(TokenValue(vs, u"LMGMT2"), c.pszGmt);
    }
  }
};

TEST_F(TimeTokensTest, InTwoTimeZones) {
  // The parent runs the child twice under these two roles, each with its own TZ in the
  // environment.
  if (ChildRole() == "utc" || ChildRole() == "tokyo") {
    RunCases(ChildRole() == "tokyo");
    return;
  }
  std::vector<std::string> astrExpected;
  for (const TimeCase& c : kTimeCases)
    if (c.pszError != nullptr) astrExpected.push_back(SecondRecord(c.pszError));
  // The reports are the same in both zones; only the local texts depend on TZ.
  EXPECT_EQ(ErrorMessages(RunChild("utc", {"TZ=UTC0"})), astrExpected);
  EXPECT_EQ(ErrorMessages(RunChild("tokyo", {"TZ=JST-9"})), astrExpected);
}

// A set that makes its record tokens only as lookups ask for them expands
// every template as the set with all of them does, with the same reports:
// each case runs on both, first all on the whole record, then on demand.
struct OnDemandCase {
  const char16_t* pszTemplate;
  const char16_t* pszMessage;  // null: "Disk full"
  const char16_t* pszContext;  // null: "Main.run"
  ULONGLONG dwlTime;           // 0: kNov5
  const char16_t* pszTimeFmt;  // null: no TimeFmt
  BOOL bResult;                // of the tokenizing and the expansion
  const char16_t* pszExpanded;
  const char* pszError;
};

// Plain LMMSG treats the message as a template ("^$" becomes "$", and $LMCX$ is expanded), while
// ":@" gives the raw text. The definition's Where expands record tokens. $D2$ stays within the
// nesting bound, and $D1$, one level deeper, fails with #211. No suffix was given, so LMCX1 is
// undefined. A record's LMVARS pair is found before the definition's token of the same name.
const auto kOnDemandCases = std::to_array<OnDemandCase>({
    {u"$LMCX$", nullptr, nullptr, 0, nullptr, TRUE, u"Main.run", nullptr},
    {u"$lmcx$.$LmMsG:@$", nullptr, nullptr, 0, nullptr, TRUE, u"Main.run.Disk full", nullptr},
    {u"$LMMT$ $LMOffset$ $LMPID$ $LMTID$ $LMLine$", nullptr, nullptr, 0, nullptr, TRUE,
     u"W -60 0x000004D2 0xABCDEF01 4000000000", nullptr},
    {u"$LMCP$|$LMMACH$|$LMPROC$|$LMMOD$|$LMFile$", nullptr, nullptr, 0, nullptr, TRUE,
     u"VLT.APP|HOST1|/usr/bin/app|/usr/lib/libapp.so|app.cc", nullptr},
    {u"$LMSRC$|$LMGMT$", nullptr, nullptr, 0, nullptr, TRUE,
     u"11/5/2001 1:03:09 PM|11/5/2001 2:03:09 PM", nullptr},
    // Values are templates: a record's text, and a definition's that names
    // record tokens, are expanded on the record's set.
    {u"$LMMSG$", u"cost ^$5 at $LMCX$", nullptr, 0, nullptr, TRUE, u"cost $5 at Main.run", nullptr},
    {u"$LMMSG:@$", u"cost ^$5 at $LMCX$", nullptr, 0, nullptr, TRUE, u"cost ^$5 at $LMCX$",
     nullptr},
    {u"$LMCX$", nullptr, u"a$LMPROC$b", 0, nullptr, TRUE, u"a/usr/bin/appb", nullptr},
    {u"$LMCX$", nullptr, u"a^b", 0, nullptr, FALSE, u"", "#201: Invalid escape char at b."},
    {u"<$Where$>", nullptr, nullptr, 0, nullptr, TRUE, u"</usr/lib/libapp.so:4000000000>", nullptr},
    // The nesting bound counts the record's tokens, made or not.
    {u"$D2$", nullptr, nullptr, 0, nullptr, TRUE, u"x", nullptr},
    {u"$D1$", nullptr, nullptr, 0, nullptr, FALSE, u"", "#211: Tokens recursively defined."},
    {u"$LMCX1$", nullptr, nullptr, 0, nullptr, FALSE, u"", "#210: Token not defined: <LMCX1>"},
    {u"$LMCX$", nullptr, u"", 0, nullptr, TRUE, u"", nullptr},
    // Pairs of the record and TimeFmt take the whole record.
    {u"$Where$", u"LMVARS{Where=$LMCX$}", nullptr, 0, nullptr, TRUE, u"Main.run", nullptr},
    {u"$LMCX$", u"LMVARS{Where", nullptr, 0, nullptr, FALSE, u"",
     "#203: Unexpectedly reached end of string."},
    {u"$LMGMT$", nullptr, nullptr, 0, u"%Y-%m-%d", TRUE, u"2001-11-05", nullptr},
    {u"$LMCX$", nullptr, nullptr, 0, u"%Y", TRUE, u"Main.run", nullptr},
    // The record's time is checked before anything is expanded.
    {u"$LMCX$", nullptr, nullptr, kYear30000, nullptr, FALSE, u"",
     "#220: Invalid time format string: <>"},
    {u"$LMCX$", nullptr, nullptr, kTooLate, nullptr, FALSE, u"",
     "#1: Internal time conversion failed."},
});

class TokenizeOnDemandTest : public RecordTest {
 protected:
  static void RunCases(bool bOnDemand) {
    for (const OnDemandCase& c : kOnDemandCases) {
      SCOPED_TRACE(Utf8(c.pszTemplate) + (bOnDemand ? " on demand" : " whole"));
      CVariableSet definition(u"ED_CTR", nullptr);
      definition.AddToken(u"Where", u"$LMMOD$:$LMLine$", TRUE);
      // D1 ... D17: 17 nested values, D17's at the depth of 18.
      for (int i = 1; i < 17; ++i)
        definition.AddToken(FormatString(u"D%d", i).c_str(), FormatString(u"$D%d$", i + 1).c_str(),
                            TRUE);
      definition.AddToken(u"D17", u"x", TRUE);
      if (c.pszTimeFmt != nullptr) definition.AddToken(u"TimeFmt", c.pszTimeFmt, TRUE);
      TestRecord record(c.pszMessage != nullptr ? c.pszMessage : u"Disk full");
      // strContext outlives the expansion, so the pointer put into the record stays valid while vs
      // reads it.
      std::u16string strContext(c.pszContext != nullptr ? c.pszContext : u"");
      if (c.pszContext != nullptr) record.lm.pszContext = strContext.data();
      if (c.dwlTime != 0) record.lm.dwlTime = c.dwlTime;

      CLogVariableSet vs(u"LM", &definition);
      std::u16string strExpanded;
      // && stops after a failed tokenizing, so the expansion never runs and strExpanded stays
      // empty, as the failing cases expect.
      const BOOL bResult = (bOnDemand ? vs.TokenizeOnDemand(u"Test", 1, record.lm)
                                      : vs.TokenizeLogMessage(u"Test", 1, record.lm, nullptr)) &&
                           vs.ExpandTokens(u"Test", 2, strExpanded, c.pszTemplate);
      EXPECT_EQ(bResult, c.bResult);
      EXPECT_EQ(strExpanded, c.pszExpanded);
    }
  }
};

TEST_F(TokenizeOnDemandTest, ExpandsAsTheWholeRecordDoes) {
  if (ChildRole() == kWriter) {
    RunCases(false);
    RunCases(true);
    return;
  }
  std::vector<std::string> astrExpected;
  for (const OnDemandCase& c : kOnDemandCases)
    if (c.pszError != nullptr) astrExpected.push_back(SecondRecord(c.pszError));
  // The child runs every case whole and then on demand, so each report must appear twice in the
  // same order; this is how the test shows that both ways report alike.
  std::vector<std::string> astrTwice = astrExpected;
  astrTwice.insert(astrTwice.end(), astrExpected.begin(), astrExpected.end());
  EXPECT_EQ(ErrorMessages(RunChild()), astrTwice);
}

// With the debug switch on, the traces name every token of the record, so
// the whole record is tokenized.
TEST_F(TokenizeOnDemandTest, WrittenTracesTakeTheWholeRecord) {
  if (ChildRole() == kWriter) {
    CLogVariableSet vs(u"LM", nullptr);
    TestRecord record;
    EXPECT_TRUE(vs.TokenizeOnDemand(u"Test", 1, record.lm));
    return;
  }
  SetDebugSwitch();
  size_t nAdded = 0;
  bool bTokenizing = false;
  // The record is "Disk full", which has no LMVARS list, so every "Adding token: <LM" trace comes
  // from a field token.
  for (const Record& r : RunChild()) {
    // The bool adds 0 or 1.
    nAdded += r.msg.starts_with("Adding token: <LM");
    bTokenizing |= r.msg == "Tokenizing log message.";
  }
  EXPECT_TRUE(bTokenizing);
  EXPECT_EQ(nAdded, kNumFieldTokens);
}

// Leading whitespace is skipped, one sign is allowed, and reading stops at the first non-digit.
// Text without digits, or a sign followed by a space, gives 0, and values outside LONG saturate at
// its bounds in both directions.
TEST(NumberTextTest, DecimalsReadAsAtoiReadsThem) {
  const auto kCases = std::to_array<std::pair<const char16_t*, LONG>>({
      {u"42", 42},
      {u" \t\n-17x", -17},
      {u"+8", 8},
      {u"12abc", 12},
      {u"none", 0},
      {u"", 0},
      {u"- 5", 0},
      {u"2147483647", 2147483647},
      {u"2147483648", 2147483647},
      {u"-2147483648", -2147483647 - 1},
      {u"-99999999999999999999", -2147483647 - 1},
  });
  for (const auto& [pszText, nValue] : kCases) {
    SCOPED_TRACE(Utf8(pszText));
    EXPECT_EQ(ReadDecimal(pszText), nValue);
  }
}

TEST(NumberTextTest, Forms) {
  // 12 characters hold "-2147483648" (11) with its terminator, and "0x" with eight hex digits.
  WCHAR sz[12];
  EXPECT_EQ(std::u16string(IntToText(-60, sz)), u"-60");
  EXPECT_EQ(std::u16string(IntToText(-2147483647 - 1)), u"-2147483648");
  EXPECT_EQ(std::u16string(IntToText(0)), u"0");
  EXPECT_EQ(std::u16string(DwordToHexText(1234, sz)), u"0x000004D2");
  EXPECT_EQ(std::u16string(DwordToHexText(0xFFFFFFFF)), u"0xFFFFFFFF");

  // Both share the thread's ring of ten.
  LPWSTR pszFirst = IntToText(7);
  for (int i = 0; i < 9; ++i) DwordToHexText(0);
  EXPECT_EQ(std::u16string(pszFirst), u"7");
  IntToText(8);
  EXPECT_EQ(std::u16string(pszFirst), u"8");

  BYTE ab[] = {1, 2, 3, 4, 5};
  // The bytes are reversed in place and the argument is returned; lengths 1 and 0 leave them as
  // they are.
  EXPECT_EQ(ReverseBytes(ab, 5), ab);
  EXPECT_EQ(std::vector<BYTE>(ab, ab + 5), (std::vector<BYTE>{5, 4, 3, 2, 1}));
  ReverseBytes(ab, 1);
  ReverseBytes(ab, 0);
  EXPECT_EQ(ab[0], 5);

  using namespace std::chrono;
  // Subtracting 60 minutes from midnight on 1 January 2001 crosses back into the previous day and
  // year: 31 December 2000, 23:00.
  EXPECT_EQ(AddSpan(sys_days(2001y / 1 / 1), -minutes(60)), sys_days(2000y / 12 / 31) + 23h);
}

}  // namespace
