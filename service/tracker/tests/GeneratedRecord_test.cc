// Generated records: the numeric texts, the checks of the templates in
// their order, and every field of a posted record read back from the buffer.
#include <array>
#include <string>
#include <vector>

#include "EventCTR.h"
#include "Events.h"
#include "TrackerTest.h"
#include "gtest/gtest.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::kWriter;
using tq::testing::Messages;
using tq::testing::Record;
using tq::testing::RecordBatch;
using tq::testing::SecondRecord;
using tq::testing::TrackerRef;
using tq::testing::TrackerTest;
using tq::testing::Utf8;
using tq::testing::WriteEventKey;

// Environment handed to the writer child; the counter test expects this value in the record's
// machine field.
const std::vector<std::string> kComputerName = {"COMPUTERNAME=WATCHHOST"};

// Table of how ReadRecordNumber reads numbers: a 0x prefix means hex, a leading 0 means octal, and
// parsing stops at the first unusable character ("12x" gives 12, "09" gives 0). 4294967297 is 2^32
// + 1, so it wraps to 1. A sign, surrounding spaces, an uppercase 0X, an empty text or a non-digit
// start are all rejected.
TEST(RecordNumberTest, ReadAsPercentIReads) {
  struct Case {
    LPCWSTR pszText;
    BOOL bValid;
    DWORD dwValue;
  };
  constexpr auto kCases = std::to_array<Case>({
      {u"1234", TRUE, 1234},    {u"0x4D2", TRUE, 1234},
      {u"0x4d2", TRUE, 1234},   {u"02322", TRUE, 1234},
      {u"12x", TRUE, 12},       {u"0", TRUE, 0},
      {u"0x", TRUE, 0},         {u"09", TRUE, 0},
      {u"0x00000000", TRUE, 0}, {u"0xFFFFFFFF", TRUE, 0xFFFFFFFF},
      {u"4294967297", TRUE, 1},  // modulo 2^32
      {u"-1", FALSE, 0},        {u" 1", FALSE, 0},
      {u"1 ", FALSE, 0},        {u"0X4D2", FALSE, 0},
      {u"", FALSE, 0},          {u"x12", FALSE, 0},
      {u"abc", FALSE, 0},       {u"+1", FALSE, 0},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(Utf8(c.pszText));
    // The preset is compared only for valid texts; what a failed read leaves here is not checked.
    DWORD dwValue = 7;
    EXPECT_EQ(ReadRecordNumber(c.pszText, &dwValue), c.bValid);
    if (c.bValid) {
      EXPECT_EQ(dwValue, c.dwValue);
    }
  }
}

// One set given to GenerateLogMessage: the type's LMMT# and LMMSG# and a
// template the case replaces; the result is a record or an error.
struct TemplateCase {
  LPCWSTR pszName;
  LPCWSTR pszValue;
  const char* pszResult;  // the posted message, or the numbered error's text
  ULONG ulMsgType = 0;    // of the posted record
  // Expected PID of the posted record, read through ReadRecordNumber, so "02322" (octal) and
  // "0x4D2" both give 1234.
  DWORD dwPID = 0;
};
// Passes the checks, but the library writes no record of this type.
constexpr ULONG kTypeN = 0x1;
// The order is the order of GenerateEachCase's calls and of the records read back. For LMMT#,
// "Warning" and "wrong" both give 0x10 and "e" gives 0x20, while X, P, Q and the empty text fail
// in either case. "$Blank$1" expands to " 1", which fails the PID check just as " 1" does in the
// number table.
constexpr auto kTemplateCases = std::to_array<TemplateCase>({
    {u"LMMT#", u"Warning", "type Warning", 0x10, 0},
    {u"LMMT#", u"wrong", "type wrong", 0x10, 0},
    {u"LMMT#", u"e", "type e", 0x20, 0},
    {u"LMMT#", u"N", "type N", kTypeN, 0},
    {u"LMMT#", u"X", "#951: Variable set <E_CTR> contains invalid message type <X>"},
    {u"LMMT#", u"x", "#951: Variable set <E_CTR> contains invalid message type <x>"},
    {u"LMMT#", u"P", "#951: Variable set <E_CTR> contains invalid message type <P>"},
    {u"LMMT#", u"p", "#951: Variable set <E_CTR> contains invalid message type <p>"},
    {u"LMMT#", u"Q", "#951: Variable set <E_CTR> contains invalid message type <Q>"},
    {u"LMMT#", u"", "#951: Variable set <E_CTR> contains invalid message type <>"},
    {u"LMPID#", u"0x4D2", "pid 0x4D2", 0x10, 1234},
    {u"LMPID#", u"02322", "pid 02322", 0x10, 1234},
    {u"LMPID#", u"-1", "#952: Variable set <E_CTR> contains invalid PID <-1>"},
    {u"LMPID#", u"$Blank$1", "#952: Variable set <E_CTR> contains invalid PID < 1>"},
    {u"LMTID#", u"0X1", "#953: Variable set <E_CTR> contains invalid TID <0X1>"},
    {u"LMLine#", u"", "#954: Variable set <E_CTR> contains invalid line number <>"},
    {u"LMMSG#", u"$Missing$", "#210: Token not defined: <Missing>"},
    {u"LMMSG#", u"unclosed $Count", "#203: Unexpectedly reached end of string."},
    // Looked up first: found before the missing message.
    {u"LMSRC#", u"now",
     "#950: Variable set <E_CTR> contains definition of <LMSRC#>.  Timestamps of generated log "
     "messages cannot be overridden."},
});

class GeneratedRecordTest : public TrackerTest {
 protected:
  // The chain of a Message Counting definition "Disk" under the started
  // tracker; each case's set has the definition's set as its parent.
  static void GenerateEachCase() {
    // GenerateLogMessage runs only under a started tracker.
    ASSERT_TRUE(InitEventTracker());
    // The definition's set supplies EventName, which becomes the record's context, and Blank,
    // which the "$Blank$1" case expands.
    CVariableSet vsDefinition(u"ED_CTR", &EDB_CTR);
    vsDefinition.AddToken(u"EventName", u"Disk", TRUE);
    vsDefinition.AddToken(u"Blank", u" ", TRUE);
    for (const TemplateCase& c : kTemplateCases) {
      // A fresh set per case, so no case's tokens reach the next one.
      CVariableSet vs(u"E_CTR", &vsDefinition);
      // A valid type and message come first; the case's own token, added last, replaces one of
      // them or adds a template of its own.
      vs.AddToken(u"LMMT#", u"W", TRUE);
      // A posted case's message is its result; with the forbidden template
      // the message could not be expanded.
      const std::string strResult(c.pszResult);
      vs.AddToken(u"LMMSG#", vlt::Utf8ToUtf16(strResult).c_str(), TRUE);
      // Makes the message unexpandable, so the #950 record shows that LMSRC# is checked before
      // expansion.
      if (std::u16string_view(c.pszName) == u"LMSRC#") vs.AddToken(u"LMMSG#", u"$Missing$", TRUE);
      vs.AddToken(c.pszName, c.pszValue, TRUE);
      GenerateLogMessage(vs);
    }
  }
};

TEST_F(GeneratedRecordTest, TemplatesCheckedInOrder) {
  // The writer child only generates; the parent process reads the buffer back.
  if (ChildRole() == kWriter) return GenerateEachCase();
  std::vector<Record> records = RunChild(kWriter, kComputerName);
  size_t i = 0;
  for (const TemplateCase& c : kTemplateCases) {
    // Type N passes the checks but writes nothing, so no record is consumed for it.
    if (c.ulMsgType == kTypeN) continue;
    SCOPED_TRACE(c.pszResult);
    ASSERT_LT(i, records.size());
    const Record& r = records[i++];
    const std::string strResult(c.pszResult);
    // An error case yields only its numbered error, wrapped as SecondRecord formats it; its
    // message text is never posted.
    if (strResult.starts_with("#")) {
      EXPECT_EQ(r.msg, SecondRecord(strResult));
      continue;
    }
    EXPECT_EQ(r.msg, strResult);
    EXPECT_EQ(r.ulMsgType, c.ulMsgType);
    EXPECT_EQ(r.dwPID, c.dwPID);
  }
  // No records beyond those the table expects.
  EXPECT_EQ(i, records.size());
}

// LMGMT# comes only from the child's environment, yet it is refused like a template, and the
// message "fine" is not posted.
TEST_F(GeneratedRecordTest, AForbiddenTemplateInTheEnvironment) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    CVariableSet vs(u"E_CTR", &EDB_CTR);
    vs.AddToken(u"EventName", u"Disk", TRUE);
    vs.AddToken(u"LMMT#", u"W", TRUE);
    vs.AddToken(u"LMMSG#", u"fine", TRUE);
    GenerateLogMessage(vs);
    return;
  }
  EXPECT_EQ(Messages(RunChild(kWriter, {"COMPUTERNAME=WATCHHOST", "LMGMT#=12:00"})),
            std::vector<std::string>{
                SecondRecord("#950: Variable set <E_CTR> contains definition of <LMGMT#>.  "
                             "Timestamps of generated log messages cannot be overridden.")});
}

TEST_F(GeneratedRecordTest, EveryFieldOfACounterRecord) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    TrackerRef handler;
    // The definition's tokens are written under Message Counting\Disk before the child starts; the
    // handler is bound to it with INC.
    ASSERT_EQ(handler->OnInitialize(u"H1", u"Message Counting\\Disk:INC"), S_OK);
    RecordBatch batch;
    batch.Add(u"Volume C", u"95% full");
    EXPECT_EQ(handler.Deliver(batch), S_OK);
    return;
  }
  // With Ceiling 1, the single delivered record makes one posting. EventId takes $LMCX$, which
  // becomes "Volume C" in the message below.
  WriteEventKey(u"Message Counting\\Disk",
                {{u"Ceiling", u"1"},
                 {u"EventId", u"$LMCX$"},
                 {u"LMMSG#", u"%s and 100% of <$EventId$>: $LMMSG$ ($Count$)"}});
  // The time and offset are the posting's, not those of the record counted
  // (2025, 60 minutes): the clock around the child, and UTC's offset.
  const ULONGLONG ftBefore = vlt::Now();
  // TZ=UTC0 is what makes the expected GMT offset 0.
  std::vector<Record> records = RunChild(kWriter, {"COMPUTERNAME=WATCHHOST", "TZ=UTC0"});
  const ULONGLONG ftAfter = vlt::Now();
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_GE(r.dwlTime, ftBefore);
  EXPECT_LE(r.dwlTime, ftAfter);
  EXPECT_EQ(r.sGMTOffset, 0);
  // The percent signs pass through as literal text; only the $...$ tokens are replaced: 95% full
  // from $LMMSG$ and 1 from $Count$.
  EXPECT_EQ(r.msg, "%s and 100% of <Volume C>: 95% full (1)");
  // No LMMT# is given, and the record has type 0x10, the type that W maps to in the template
  // table.
  EXPECT_EQ(r.ulMsgType, 0x10u);
  EXPECT_EQ(r.process, "Skerra");
  EXPECT_EQ(r.component, "Message Counting");
  EXPECT_EQ(r.module, "Message Counting");
  // The unset origin fields come out empty or zero.
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(r.context, "Disk");
  EXPECT_EQ(r.file, "Disk");
  EXPECT_EQ(r.machine, "WATCHHOST");
  EXPECT_EQ(r.dwPID, 0u);
  EXPECT_EQ(r.dwTID, 0u);
  EXPECT_EQ(r.ulLine, 0u);
}

TEST_F(GeneratedRecordTest, EmptyOriginTextsStayEmpty) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    CVariableSet vs(u"E_CTR", &EDB_CTR);
    vs.AddToken(u"EventName", u"Disk", TRUE);
    // Origin tokens set to empty texts; the record keeps them empty.
    for (LPCWSTR pszName : {u"LMPROC#", u"LMMOD#", u"LMMACH#", u"LMFile#"})
      vs.AddToken(pszName, u"", TRUE);
    vs.AddToken(u"LMMT#", u"I", TRUE);
    vs.AddToken(u"LMMSG#", u"plain", TRUE);
    GenerateLogMessage(vs);
    return;
  }
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "plain");
  EXPECT_EQ(records[0].process, "");
  EXPECT_EQ(records[0].module, "");
  EXPECT_EQ(records[0].machine, "");
  EXPECT_EQ(records[0].file, "");
  // Context still comes from EventName, which is not among the emptied tokens.
  EXPECT_EQ(records[0].context, "Disk");
}

}  // namespace
