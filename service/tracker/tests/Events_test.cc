// Start-up of the event tracker: the root and type defaults, the registry's
// values over them, the order of the definitions and what a failure leaves;
// the source file that a record's reports name.
#include "Events.h"

#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "EventCTR.h"
#include "EventSW.h"
#include "FileEvent.h"
#include "Tracker.h"
#include "TrackerTest.h"
#include "gtest/gtest.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::RecordBatch;
using tq::testing::RegValue;
using tq::testing::SecondRecord;
using tq::testing::TokenValue;
using tq::testing::TrackerRef;
using tq::testing::TrackerTest;
using tq::testing::WriteEventKey;

// Checks what InitEventTracker builds in g_globals from the keys written by WriteEventKey, read
// back through FullNames, TokenValue and the definitions' own fields. FullNames lists full names
// in the order of g_globals.m_aptrEventDefs, so every comparison with it checks order too, and
// several tests index that array directly after asserting the list. Tests that expect error or
// trace records split by ChildRole: the parent writes the keys, and sets the debug switch where
// traces are wanted, then calls RunChild. The child, in the kWriter role, runs the same body and
// starts the tracker. The parent then compares the child's records through ErrorMessages and
// SecondRecord.
std::vector<std::u16string> FullNames() {
  std::vector<std::u16string> astr;
  for (CEventDef* pEventDef : g_globals.m_aptrEventDefs) astr.push_back(pEventDef->FullName());
  return astr;
}

using LoadingTest = TrackerTest;

// With no keys, no definition loads, yet the root and each type's set still carry default tokens.
// LMMK# is expected as empty text and LMMT# as <undefined>, so the two outcomes are told apart.
TEST_F(LoadingTest, WithoutConfigurationOnlyTheDefaults) {
  ASSERT_TRUE(InitEventTracker());
  EXPECT_TRUE(g_globals.m_aptrEventDefs.empty());
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMPROC#"), u"Skerra");
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMPID#"), u"0x00000000");
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMMK#"), u"");
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMMT#"), u"<undefined>");
  EXPECT_EQ(TokenValue(EDB_CTR, u"EventType"), u"Message Counting");
  EXPECT_EQ(TokenValue(EDB_CTR, u"LMMT#Ceiling"), u"W");
  EXPECT_EQ(TokenValue(EDB_CTR, u"LMCX#"), u"$EventName$");
  EXPECT_EQ(TokenValue(EDB_SW, u"EventType"), u"Message Timing");
  EXPECT_EQ(TokenValue(EDB_SW, u"timespanfmt"), u"%H:%M:%S.%s");
  EXPECT_EQ(TokenValue(EDB_FI, u"LMMSG#"), u"$Text:@$");
  EXPECT_EQ(TokenValue(EDB_SI, u"ForwardToPort"), u"$ListenOnPort$");
}

// Values flow type key, then definition. Net has no Floor, so it takes -5 from the Message
// Counting key, while Disk's own -2 wins over it.
TEST_F(LoadingTest, RegistryValuesOverTheDefaults) {
  // A type key without definitions still gives its values to the type.
  WriteEventKey(u"Message Timing", {{u"LMMT#Timeout", u"W"}});
  WriteEventKey(u"Message Counting",
                {{u"LMMT#Ceiling", u"E"}, {u"Floor", u"-5"}, {u"EventType", u"Counting"}});
  WriteEventKey(u"Message Counting\\Disk", {{u"Floor", u"-2"}, {u"EventName", u"Volume"}});
  WriteEventKey(u"Message Counting\\Net", {{u"Ceiling", u"4"}});
  ASSERT_TRUE(InitEventTracker());
  EXPECT_EQ(TokenValue(EDB_SW, u"LMMT#Timeout"), u"W");
  ASSERT_EQ(FullNames(),
            (std::vector<std::u16string>{u"Message Counting\\Disk", u"Message Counting\\Net"}));
  // The static_casts hold only because the assertion above proved both entries are Message
  // Counting definitions.
  auto* pDisk = static_cast<CCountingEventDef*>(g_globals.m_aptrEventDefs[0]);
  auto* pNet = static_cast<CCountingEventDef*>(g_globals.m_aptrEventDefs[1]);
  EXPECT_EQ(pDisk->m_nFloor, -2);
  // Neither Disk nor its type key sets Ceiling, so the field keeps 0x7FFFFFFF, the largest 32-bit
  // int.
  EXPECT_EQ(pDisk->m_nCeiling, 0x7FFFFFFF);
  EXPECT_EQ(pNet->m_nFloor, -5);
  EXPECT_EQ(pNet->m_nCeiling, 4);
  // The key's value replaces the token; the name stays the subkey's.
  EXPECT_EQ(TokenValue(pDisk->m_vars, u"EventName"), u"Volume");
  EXPECT_EQ(pDisk->m_strName, u"Disk");
  EXPECT_EQ(TokenValue(pNet->m_vars, u"EventName"), u"Net");
  // The type key's EventType replaces the token's default text, but FullNames above still lists
  // Net under Message Counting.
  EXPECT_EQ(TokenValue(pNet->m_vars, u"EventType"), u"Counting");
  EXPECT_EQ(TokenValue(pNet->m_vars, u"LMMT#Ceiling"), u"E");
}

// Keys are written Gamma, alpha, Beta, and the expected order is alphabetical regardless of case,
// not the order of writing.
TEST_F(LoadingTest, DefinitionsInTheRegistrysOrder) {
  for (LPCWSTR pszName : {u"Gamma", u"alpha", u"Beta"})
    WriteEventKey(std::u16string(u"Message Counting\\") + pszName, {{u"Ceiling", u"1"}});
  ASSERT_TRUE(InitEventTracker());
  EXPECT_EQ(FullNames(),
            (std::vector<std::u16string>{u"Message Counting\\alpha", u"Message Counting\\Beta",
                                         u"Message Counting\\Gamma"}));
}

// Definitions are listed by type first, whatever order their keys were
// made in; a name may serve every type, and each full name binds its own.
TEST_F(LoadingTest, OneNameInEveryTypeInTypeOrder) {
  WriteEventKey(
      u"Socket Interception\\Disk",
      {{u"ListenOnPort", u"0"}, {u"ForwardToIP", u"127.0.0.1"}, {u"ForwardToPort", u"9"}});
  WriteEventKey(u"File Interception\\Disk", {{u"Pipename", u"Disk"}});
  for (LPCWSTR pszName : {u"Disk", u"Alpha"})
    WriteEventKey(std::u16string(u"Message Counting\\") + pszName,
                  {{u"EventId", u"$LMCX$"}, {u"Ceiling", u"5"}});
  for (LPCWSTR pszName : {u"Zeta", u"Disk"})
    WriteEventKey(std::u16string(u"Message Timing\\") + pszName,
                  {{u"EventId", u"$LMCX$"}, {u"Timeout", u"5"}});
  ASSERT_TRUE(InitEventTracker());
  // Expected type order is Timing, Counting, File Interception, Socket Interception, whatever
  // order the keys were made in.
  ASSERT_EQ(FullNames(), (std::vector<std::u16string>{
                             u"Message Timing\\Disk", u"Message Timing\\Zeta",
                             u"Message Counting\\Alpha", u"Message Counting\\Disk",
                             u"File Interception\\Disk", u"Socket Interception\\Disk"}));

  TrackerRef counting;
  TrackerRef timing;
  // The second argument names a full name and, after the colon, the qualifier the handler passes
  // on.
  ASSERT_EQ(counting->OnInitialize(u"Up", u"Message Counting\\Disk:INC"), S_OK);
  ASSERT_EQ(timing->OnInitialize(u"Go", u"Message Timing\\Disk:START"), S_OK);
  RecordBatch batch;
  batch.Add(u"a", u"disk");
  EXPECT_EQ(counting.Deliver(batch), S_OK);
  RecordBatch other;
  other.Add(u"b", u"disk");
  EXPECT_EQ(timing.Deliver(other), S_OK);
  // Indices 0 and 3 follow from the list asserted above. Record a reached only the counting Disk
  // and b only the timing Disk.
  auto* pTiming = static_cast<CTimingEventDef*>(g_globals.m_aptrEventDefs[0]);
  auto* pCounting = static_cast<CCountingEventDef*>(g_globals.m_aptrEventDefs[3]);
  EXPECT_NE(pCounting->m_mapEvents.Lookup(u"a"), nullptr);
  EXPECT_EQ(pCounting->m_mapEvents.Lookup(u"b"), nullptr);
  EXPECT_NE(pTiming->m_mapEvents.Lookup(u"b"), nullptr);
  EXPECT_EQ(pTiming->m_mapEvents.Lookup(u"a"), nullptr);
}

// An environment variable named like a token takes the place of its default, at the root (LMPROC#)
// and in a type's set (LMMT#Floor). Ceiling, not set in the environment, keeps its default W.
TEST_F(LoadingTest, TheEnvironmentKeepsDefaultsOut) {
  ASSERT_EQ(setenv("LMPROC#", "Watcher", 1), 0);
  ASSERT_EQ(setenv("LMMT#Floor", "S", 1), 0);
  ASSERT_TRUE(InitEventTracker());
  EXPECT_EQ(g_globals.m_vsRoot.GetCount(), 9u);
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMPROC#"), u"Watcher");
  EXPECT_EQ(TokenValue(EDB_CTR, u"LMMT#Floor"), u"S");
  EXPECT_EQ(TokenValue(EDB_CTR, u"LMMT#Ceiling"), u"W");
  // Cleared so that later tests in this process start from the defaults.
  unsetenv("LMPROC#");
  unsetenv("LMMT#Floor");
}

// C misspells Ceiling, so it has neither floor nor ceiling and fails with #2050. A and B, loaded
// before it, stay listed, D and E are never built, and exactly one error record is expected.
TEST_F(LoadingTest, AFailedDefinitionEndsTheStartUp) {
  if (ChildRole() == kWriter) {
    EXPECT_FALSE(InitEventTracker());
    EXPECT_EQ(FullNames(),
              (std::vector<std::u16string>{u"Message Counting\\A", u"Message Counting\\B"}));
    return;
  }
  for (LPCWSTR pszName : {u"A", u"B", u"D", u"E"})
    WriteEventKey(std::u16string(u"Message Counting\\") + pszName, {{u"Ceiling", u"1"}});
  WriteEventKey(u"Message Counting\\C", {{u"Celing", u"1"}});
  // Would fail too, but is never built.
  WriteEventKey(u"File Interception\\Pipe");
  EXPECT_EQ(ErrorMessages(RunChild()),
            std::vector<std::string>{SecondRecord("#2050: Floor and ceiling both undefined.")});
}

// A start-up that ends at the Message Counting type key or at its second
// definition B: A stands before B, C after it; Message Timing's Job and
// File Interception's Pipe would load.
struct StartUpFailure {
  const char* pszName;
  bool bTypeKey;  // the type key fails, else B
  // Written onto the Message Counting type key when bTypeKey is set, else onto B, whose Floor of
  // -1 is already there.
  std::vector<RegValue> values;
  const char* pszError;
};

// Longer than the 260 characters of an enumerated name, and than the 2047
// a value is read with.
const std::u16string kLongName(300, u'n');
// 2100 characters, past the 2047 a value is read with, so reading it fails rather than truncating.
const std::u16string kLongText(2100, u't');

// Each case expects exactly one error record. The first four fail while reading the registry, the
// rest while expanding B's tokens.
const std::vector<StartUpFailure> kStartUpFailures = {
    {"TypeValueName",
     true,
     {{kLongName.c_str(), u"1"}},
     "#104: Error enumerating values under registry key: "
     "<HKLM\\SOFTWARE\\Veltrane\\Skerra\\Events\\Message Counting>"},
    {"TypeValue",
     true,
     {{u"Limit", kLongText.c_str()}},
     "#101: Error getting registry value <Limit> under registry key "
     "<HKLM\\SOFTWARE\\Veltrane\\Skerra\\Events\\Message Counting>."},
    {"DefinitionValueName",
     false,
     {{kLongName.c_str(), u"1"}},
     "#104: Error enumerating values under registry key: "
     "<HKLM\\SOFTWARE\\Veltrane\\Skerra\\Events\\Message Counting\\B>"},
    {"DefinitionValue",
     false,
     {{u"Ceiling", kLongText.c_str()}},
     "#101: Error getting registry value <Ceiling> under registry key "
     "<HKLM\\SOFTWARE\\Veltrane\\Skerra\\Events\\Message Counting\\B>."},
    {"UndefinedCeiling", false, {{u"Ceiling", u"$Nowhere$"}}, "#210: Token not defined: <Nowhere>"},
    {"UndefinedFloor",
     false,
     {{u"Ceiling", u"5"}, {u"Floor", u"-$Gone$"}},
     "#210: Token not defined: <Gone>"},
    // The ceiling is expanded first: the floor is not looked at.
    {"BothUndefined",
     false,
     {{u"Ceiling", u"$First$"}, {u"Floor", u"$Second$"}},
     "#210: Token not defined: <First>"},
    {"UnclosedCeiling",
     false,
     {{u"Ceiling", u"1$Limit"}},
     "#203: Unexpectedly reached end of string."},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const StartUpFailure& c, std::ostream* os) { *os << c.pszName; }

class StartUpFailureTest : public TrackerTest,
                           public ::testing::WithParamInterface<StartUpFailure> {};

// Message Timing loads before Message Counting, so a failure at B leaves Job and A. A failure at
// the type key leaves nothing, because definitions are built only after every type.
TEST_P(StartUpFailureTest, EndsTheStartUp) {
  const StartUpFailure& c = GetParam();
  if (ChildRole() == kWriter) {
    EXPECT_FALSE(InitEventTracker());
    if (c.bTypeKey) {
      // Definitions come only after every type.
      EXPECT_TRUE(FullNames().empty());
      // File Interception's type key comes after Message Counting, so it was never read and its
      // EventType is still undefined.
      EXPECT_EQ(TokenValue(EDB_FI, u"EventType"), u"<undefined>");
    } else {
      EXPECT_EQ(FullNames(),
                (std::vector<std::u16string>{u"Message Timing\\Job", u"Message Counting\\A"}));
    }
    return;
  }
  WriteEventKey(u"Message Timing\\Job", {{u"EventId", u"$LMCX$"}, {u"Timeout", u"5"}});
  WriteEventKey(u"Message Counting\\A", {{u"Ceiling", u"1"}});
  WriteEventKey(u"Message Counting\\B", {{u"Floor", u"-1"}});
  WriteEventKey(u"Message Counting\\C", {{u"Ceiling", u"1"}});
  WriteEventKey(u"File Interception\\Pipe", {{u"Pipename", u"Pipe"}});
  for (const RegValue& value : c.values)
    WriteEventKey(c.bTypeKey ? u"Message Counting" : u"Message Counting\\B", {value});
  EXPECT_EQ(ErrorMessages(RunChild()), std::vector<std::string>{SecondRecord(c.pszError)});
}

// Names each instantiation after pszName, as in EndsTheStartUp/TypeValue.
INSTANTIATE_TEST_SUITE_P(Configurations, StartUpFailureTest, ::testing::ValuesIn(kStartUpFailures),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The reports of a record's processing name the file of the definition's
// type, the shared steps (its trace, the lookup of EventId) included.
using ProcessingTest = TrackerTest;

// Each type gets a Disk definition that opens and closes id a, and a Broken one whose EventId
// token is undefined. Only messages listed in a case are kept, and each is prefixed with the
// record's file, so the shared steps must report EventCTR or EventSW.
TEST_F(ProcessingTest, ARecordsReportsNameItsTypesFile) {
  struct Case {
    LPCWSTR pszType;
    LPCWSTR pszOpen;  // the qualifiers that open and close id a
    LPCWSTR pszClose;
    const char* pszFile;
    std::vector<std::string> traces;
  };
  const std::vector<Case> kCases = {
      {u"Message Counting",
       u"INC",
       u"DEC",
       "EventCTR",
       {"Processing event: <Message Counting\\Disk>", "Tokenizing log message.",
        "Creating event: <a>", "Incrementing event: <a>",
        "Processing event: <Message Counting\\Disk>", "Tokenizing log message.",
        "Decrementing event: <a>", "Closing event: <a>",
        "Processing event: <Message Counting\\Broken>", "Tokenizing log message.",
        "#210: Token not defined: <Nowhere>"}},
      {u"Message Timing",
       u"START",
       u"STOP",
       "EventSW",
       {"Processing event: <Message Timing\\Disk>", "Tokenizing log message.",
        "Creating event: <a>", "Processing event: <Message Timing\\Disk>",
        "Tokenizing log message.", "Closing event: <a>",
        "Processing event: <Message Timing\\Broken>", "Tokenizing log message.",
        "#210: Token not defined: <Nowhere>"}},
  };
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    // Handed over as a handler hands them (a STOP handler would wait first).
    const std::vector<std::u16string> astrFullNames = FullNames();
    // Finds the definition by full name and calls GuardedProcessEvent with the batch's first
    // record directly, so no handler object and no STOP wait are involved.
    auto process = [&](const std::u16string& strFullName, LPCWSTR pszQualifier) {
      const auto it = std::ranges::find(astrFullNames, strFullName);
      ASSERT_NE(it, astrFullNames.end());
      RecordBatch batch;
      batch.Add(u"a", u"disk");
      CTracker::GuardedProcessEvent(g_globals.m_aptrEventDefs[it - astrFullNames.begin()],
                                    batch.Data()[0], pszQualifier);
    };
    for (const Case& c : kCases) {
      const std::u16string strType(c.pszType);
      process(strType + u"\\Disk", c.pszOpen);
      process(strType + u"\\Disk", c.pszClose);
      process(strType + u"\\Broken", c.pszOpen);
    }
    return;
  }
  for (const Case& c : kCases) {
    const std::u16string strType(c.pszType);
    // Both Ceiling and Timeout are written so that one set of values serves either type.
    WriteEventKey(strType + u"\\Disk",
                  {{u"EventId", u"$LMCX$"}, {u"Ceiling", u"5"}, {u"Timeout", u"5"}});
    WriteEventKey(strType + u"\\Broken",
                  {{u"EventId", u"$Nowhere$"}, {u"Ceiling", u"5"}, {u"Timeout", u"5"}});
  }
  // Must precede RunChild so that the child emits the trace records filtered below.
  SetDebugSwitch();
  std::set<std::string> traces;
  std::vector<std::string> astrExpected;
  for (const Case& c : kCases) {
    for (const std::string& strTrace : c.traces) {
      traces.insert(strTrace);
      astrExpected.push_back(c.pszFile + (": " + strTrace));
    }
  }
  std::vector<std::string> astrFound;
  // Records not in the set are dropped. The rest must match astrExpected in order, counting before
  // timing.
  for (const Record& r : RunChild())
    if (traces.contains(r.msg)) astrFound.push_back(r.file + ": " + r.msg);
  EXPECT_EQ(astrFound, astrExpected);
}

// A definition of a type that takes no records says so when handed one.
TEST_F(LoadingTest, ADefinitionThatTakesNoRecordsSaysSo) {
  if (ChildRole() == kWriter) {
    // Built directly, without InitEventTracker. Its ProcessEvent yields the #1 error naming File
    // Interception\Pipe, and that error is the only record expected.
    CFileEventDef pipe(u"Pipe");
    RecordBatch batch;
    batch.Add(u"Volume", u"full");
    pipe.ProcessEvent(batch.Data()[0], u"INC");
    return;
  }
  EXPECT_EQ(ErrorMessages(RunChild()),
            std::vector<std::string>{
                SecondRecord("#1: Virtual method called for event: <File Interception\\Pipe>.")});
}

}  // namespace
