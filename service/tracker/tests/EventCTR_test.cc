// Message Counting: ceilings and floors reached by INC and DEC handlers, the
// counters left behind, and the records generated, read back from the buffer.
#include "EventCTR.h"

#include <array>
#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TrackerTest.h"
#include "gtest/gtest.h"
#include "vlt/text.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Messages;
using tq::testing::Record;
using tq::testing::RecordBatch;
using tq::testing::SecondRecord;
using tq::testing::TrackerRef;
using tq::testing::TrackerTest;
using tq::testing::WriteEventKey;

// Records are matched by these numeric types, so any case that reaches a floor without its own
// LMMT#Floor expects kFloorType.
constexpr ULONG kCeilingType = 0x20;  // E, from the type key
constexpr ULONG kFloorType = 0x4;     // I, the built-in default

// One generated record, in the order the parent reads it back.
struct Expected {
  const char* pszMessage;
  ULONG ulMsgType;
};

// A definition fed records one at a time: "+a" an INC record of event id a,
// "-a" a DEC one. Afterwards the counters have the counts given ("a=2";
// "a=" for a counter that is gone).
struct CountCase {
  LPCWSTR pszName;
  const char* pszRecords;
  // Space-separated id=count pairs checked against the definition's map after feeding.
  const char* pszCounts;
  std::vector<Expected> records;
};

// The parent checks the records of all cases as one sequence in this order, so a stray record
// shifts every later comparison. Two: 1, 2 (ceiling), 1, 0 (counter removed). FloorOnly: -1, -2,
// -3 (floor), -2. Own: 1 (ceiling), 0, -1 (floor). Case: x 1, X 1, x 2 (ceiling).
const std::vector<CountCase> kCountCases = {
    {u"Two", "+a +a -a -a", "a=", {{"Counter <Two> reached ceiling <2>.", kCeilingType}}},
    // After its ceiling a counter fires again only when an INC reaches it again.
    {u"Again",
     "+a +a +a -a +a -a -a +a",
     "a=2",
     {{"Counter <Again> reached ceiling <2>.", kCeilingType},
      {"Counter <Again> reached ceiling <2>.", kCeilingType}}},
    {u"FloorOnly",
     "-a -a -a +a",
     "a=-2",
     {{"Counter <FloorOnly> reached floor <-3>.", kFloorType}}},
    // A ceiling without digits is 0: reached by an INC back to 0, which
    // also removes the counter.
    {u"Zero", "-a +a", "a=", {{"Counter <Zero> reached ceiling <none>.", kCeilingType}}},
    {u"Typed", "+a +a +a", "a=3", {{"Counter <Typed> reached ceiling <3>.", kCeilingType}}},
    // Its own LMMSG# serves both limits; Count and EventId are there.
    {u"Own",
     "+a -a -a",
     "a=-1",
     {{"Count 1 of a, 100%", kCeilingType}, {"Count -1 of a, 100%", kFloorType}}},
    // Ids are compared exactly.
    {u"Case", "+x +X +x", "x=2 X=1", {{"Counter <Case> reached ceiling <2>.", kCeilingType}}},
};

class CountingTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    // A child takes the keys its parent wrote, so only the parent writes them.
    if (!ChildRole().empty()) return;
    // The type key gives every definition its EventId from the record's context, the Limit token
    // that Typed uses, and E as the ceiling record's type.
    WriteEventKey(u"Message Counting",
                  {{u"EventId", u"$LMCX$"}, {u"Limit", u"3"}, {u"LMMT#Ceiling", u"E"}});
    WriteEventKey(u"Message Counting\\Two", {{u"Ceiling", u"2"}});
    WriteEventKey(u"Message Counting\\Again", {{u"Ceiling", u"2"}});
    WriteEventKey(u"Message Counting\\FloorOnly", {{u"Floor", u"-3"}});
    WriteEventKey(u"Message Counting\\Zero", {{u"Ceiling", u"none"}});
    WriteEventKey(u"Message Counting\\Typed", {{u"Ceiling", u"$Limit$"}});
    WriteEventKey(
        u"Message Counting\\Own",
        {{u"Ceiling", u"1"}, {u"Floor", u"-1"}, {u"LMMSG#", u"Count $Count$ of $EventId$, 100%"}});
    WriteEventKey(u"Message Counting\\Case", {{u"Ceiling", u"2"}, {u"EventId", u"$LMCX$"}});
  }
};

// The cast takes the first definition of that name to be a counting one, as every key these tests
// write is under Message Counting.
CCountingEventDef* FindDefinition(LPCWSTR pszName) {
  for (CEventDef* pEventDef : g_globals.m_aptrEventDefs)
    if (pEventDef->m_strName == pszName) return static_cast<CCountingEventDef*>(pEventDef);
  return nullptr;
}

void FeedCase(const CountCase& c) {
  const std::u16string strName(c.pszName);
  TrackerRef inc;
  TrackerRef dec;
  // The two handlers bind through both delimiters and through lower- and upper-case qualifiers, so
  // every case also checks these spellings.
  ASSERT_EQ(inc->OnInitialize(u"Up", (u"Message Counting\\" + strName + u":inc").c_str()), S_OK);
  ASSERT_EQ(dec->OnInitialize(u"Down", (u"Message Counting:" + strName + u":DEC").c_str()), S_OK);
  std::istringstream records(c.pszRecords);
  // Each word is a batch of one record: the sign picks the handler, and the rest becomes the
  // record's context, which is the event id through $LMCX$.
  for (std::string strRecord; records >> strRecord;) {
    RecordBatch batch;
    batch.Add(vlt::Utf8ToUtf16(strRecord.substr(1)), u"disk");
    EXPECT_EQ((strRecord[0] == '+' ? inc : dec).Deliver(batch), S_OK);
  }
  CCountingEventDef* pEventDef = FindDefinition(c.pszName);
  ASSERT_NE(pEventDef, nullptr);
  std::istringstream counts(c.pszCounts);
  for (std::string strCount; counts >> strCount;) {
    SCOPED_TRACE(strCount);
    const size_t nEquals = strCount.find('=');
    CCountingEvent* pEvent =
        pEventDef->m_mapEvents.Lookup(vlt::Utf8ToUtf16(strCount.substr(0, nEquals)).c_str());
    // Nothing after the equals sign means the counter must be gone from m_mapEvents.
    if (nEquals + 1 == strCount.size()) {
      EXPECT_EQ(pEvent, nullptr);
      continue;
    }
    ASSERT_NE(pEvent, nullptr);
    EXPECT_EQ(pEvent->m_nCount, std::stoi(strCount.substr(nEquals + 1)));
  }
}

TEST_F(CountingTest, CeilingsAndFloors) {
  // The test runs twice: the writer child feeds every case and returns, and the parent checks the
  // records the child generated.
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    for (const CountCase& c : kCountCases) {
      SCOPED_TRACE(c.pszRecords);
      FeedCase(c);
    }
    return;
  }
  std::vector<Record> records = RunChild(kWriter, {"COMPUTERNAME=WATCHHOST"});
  size_t i = 0;
  for (const CountCase& c : kCountCases) {
    for (const Expected& e : c.records) {
      SCOPED_TRACE(e.pszMessage);
      ASSERT_LT(i, records.size());
      EXPECT_EQ(records[i].msg, e.pszMessage);
      EXPECT_EQ(records[i].ulMsgType, e.ulMsgType);
      // The context is the definition's name through LMCX#'s root default $EventName$.
      EXPECT_EQ(records[i].context, vlt::Utf16ToUtf8(c.pszName));
      ++i;
    }
  }
  // No record beyond the expected ones may have been generated.
  EXPECT_EQ(i, records.size());
}

TEST_F(CountingTest, StartReadsTheLimits) {
  struct Case {
    LPCWSTR pszCeiling;  // null: not defined
    LPCWSTR pszFloor;
    LONG nCeiling;
    LONG nFloor;
  };
  // Reading skips leading blanks, takes a sign and stops at the first non-digit ("  +7 apples" is
  // 7); no digits give 0; "$Limit$0" expands to "30"; out-of-range values clamp; an undefined
  // ceiling is INT_MAX and an undefined floor INT_MIN.
  constexpr auto kCases = std::to_array<Case>({
      {u"10", nullptr, 10, INT_MIN},
      {nullptr, u"-10", INT_MAX, -10},
      {u"  +7 apples", u"\t-0", 7, 0},
      {u"", u"x1", 0, 0},
      {u"$Limit$0", u"-$Limit$", 30, -3},
      {u"99999999999", u"-99999999999", INT_MAX, INT_MIN},
      {u"-2147483648", u"2147483647", INT_MIN, INT_MAX},
  });
  // InitEventTracker loads the type key, from which the expanded "$Limit$" templates take 3.
  ASSERT_TRUE(InitEventTracker());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszCeiling != nullptr ? vlt::Utf16ToUtf8(c.pszCeiling) : "none");
    CCountingEventDef def(u"Limits");
    if (c.pszCeiling != nullptr) def.m_vars.AddToken(u"Ceiling", c.pszCeiling, TRUE);
    if (c.pszFloor != nullptr) def.m_vars.AddToken(u"Floor", c.pszFloor, TRUE);
    // Start succeeds for every case, unreadable text included.
    ASSERT_TRUE(def.Start());
    EXPECT_EQ(def.m_nCeiling, c.nCeiling);
    EXPECT_EQ(def.m_nFloor, c.nFloor);
  }
}

using UncountableTest = TrackerTest;

// The event id cannot be expanded, so error 210 is reported and no counter appears, not even one
// under the empty id.
TEST_F(UncountableTest, ARecordThatCannotBeCountedChangesNothing) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    TrackerRef handler;
    ASSERT_EQ(handler->OnInitialize(u"Up", u"Message Counting\\Broken:INC"), S_OK);
    RecordBatch batch;
    batch.Add(u"Volume", u"full");
    EXPECT_EQ(handler.Deliver(batch), S_OK);
    EXPECT_EQ(FindDefinition(u"Broken")->m_mapEvents.Lookup(u""), nullptr);
    return;
  }
  WriteEventKey(u"Message Counting\\Broken", {{u"Ceiling", u"1"}, {u"EventId", u"$Nowhere$"}});
  EXPECT_EQ(ErrorMessages(RunChild()),
            std::vector<std::string>{SecondRecord("#210: Token not defined: <Nowhere>")});
}

// A record whose file text cannot be read faults inside the ceiling's
// record, with the map's lock held and the counter already counted.
TEST_F(UncountableTest, AFaultInACountReleasesTheMapsLock) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    TrackerRef inc;
    TrackerRef dec;
    ASSERT_EQ(inc->OnInitialize(u"Up", u"Message Counting\\Disk:INC"), S_OK);
    ASSERT_EQ(dec->OnInitialize(u"Down", u"Message Counting\\Disk:DEC"), S_OK);
    RecordBatch batch;
    batch.Add(u"a", u"disk");
    tagQN_LOG_MESSAGE lm = batch.Data()[0];
    // pszFile points at a page that cannot be read, so the ceiling's record faults.
    lm.pszFile = static_cast<LPWSTR>(tq::testing::ProtectedPage());
    USHORT nHandled = 1;
    // The guard absorbs the fault: the call returns S_OK with the record counted as handled.
    EXPECT_EQ(inc->OnReceive(&nHandled, &lm), S_OK);
    EXPECT_EQ(nHandled, 1);
    CCountingEventDef* pEventDef = FindDefinition(u"Disk");
    ASSERT_NE(pEventDef->m_mapEvents.Lookup(u"a"), nullptr);
    EXPECT_EQ(pEventDef->m_mapEvents.Lookup(u"a")->m_nCount, 1);
    // The lock is re-entrant: only another thread finds it left held.
    std::thread other([&] {
      RecordBatch back;
      back.Add(u"a", u"disk");
      // This DEC takes a back to 0 and removes it; a lock left held would block this thread, and
      // join would never return.
      EXPECT_EQ(dec.Deliver(back), S_OK);
      RecordBatch next;
      next.Add(u"b", u"disk");
      // b reaches ceiling 1 and gives the only counter record the parent expects, after the
      // exception report.
      EXPECT_EQ(inc.Deliver(next), S_OK);
    });
    other.join();
    EXPECT_EQ(pEventDef->m_mapEvents.Lookup(u"a"), nullptr);
    return;
  }
  WriteEventKey(u"Message Counting\\Disk", {{u"Ceiling", u"1"}, {u"EventId", u"$LMCX$"}});
  EXPECT_EQ(Messages(RunChild()),
            (std::vector<std::string>{
                SecondRecord("#1: An exception of type 0xC0000005 has occurred in the Torvik and "
                             "Skerra NT service."),
                "Counter <Disk> reached ceiling <1>."}));
}

TEST(CountWrapTest, PastTheLargestCountComesTheSmallest) {
  CCountingEventDef def(u"Wrap");
  def.m_vars.AddToken(u"Ceiling", u"1", TRUE);
  ASSERT_TRUE(def.Start());
  CCountingEvent* pEvent = def.GetOrCreateEvent(u"a");
  pEvent->m_nCount = INT_MAX;
  RecordBatch batch;
  batch.Add(u"a", u"tick");
  // With no type key loaded here, EventId is added by hand; ProcessEvent needs it, and Start does
  // not.
  def.m_vars.AddToken(u"EventId", u"$LMCX$", TRUE);
  def.ProcessEvent(batch.Data()[0], u"INC");
  // An INC on INT_MAX leaves INT_MIN: the count wraps around instead of stopping at the largest
  // value.
  EXPECT_EQ(def.m_mapEvents.Lookup(u"a")->m_nCount, INT_MIN);
}

}  // namespace
