// Message Timing: stopwatches started and stopped by records, the timeout
// and expiration records read back from the buffer, time deltas and the
// span's text.
#include "EventSW.h"

#include <array>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TrackerTest.h"
#include "gtest/gtest.h"
#include "vlt/text.h"
#include "vlt/time.h"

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
using tq::testing::Utf8;
using tq::testing::WriteEventKey;

constexpr ULONGLONG kSecond = vlt::kFileTimeUnitsPerSecond;
// RecordBatch's time: 18 August 2025 14:13:20 UTC, 15:13:20 at the source.
constexpr ULONGLONG kT0 = 134000000000000000ULL;
constexpr ULONG kTypeE = 0x20;

CTimingEventDef* FindDefinition(LPCWSTR pszName) {
  for (CEventDef* pEventDef : g_globals.m_aptrEventDefs)
    if (pEventDef->m_strName == pszName) return dynamic_cast<CTimingEventDef*>(pEventDef);
  return nullptr;
}

// One record of context pszContext (the event id) at ftTime, handed to the
// definition as a handler of the qualifier hands it.
void Deliver(CEventDef* pEventDef, LPCWSTR pszQualifier, const std::u16string& strContext,
             ULONGLONG ftTime, const std::u16string& strMessage = u"job") {
  RecordBatch batch;
  batch.Add(strContext, strMessage);
  tagQN_LOG_MESSAGE lm = batch.Data()[0];
  lm.dwlTime = ftTime;
  CTracker::GuardedProcessEvent(pEventDef, lm, pszQualifier);
}

// A definition fed records one at a time: "+a@5" a START of event id a at
// kT0 plus 5 seconds, "-a@5.1" a STOP; the record's message is the whole
// item. Afterwards exactly the ids of pszOpen have a stopwatch.
struct TimingCase {
  LPCWSTR pszName;
  const char* pszRecords;
  const char* pszOpen;
  std::vector<std::string> messages;  // generated, in order
};

const std::vector<TimingCase> kTimingCases = {
    {u"InTime", "+a@0 -a@5", "", {}},
    {u"Late",
     "+a@0 -a@5.1",
     "",
     {"Timer <Late> timed out. Time span: 8/18/2025 3:13:20 PM -> 8/18/2025 3:13:25 PM = "
      "00:00:05."}},
    // The second START replaces the stopwatch: the deadline counts from it.
    {u"Restart", "+a@0 +a@4 -a@8", "", {}},
    // A late START is the timeout's second record and starts a new stopwatch.
    {u"LateRestart", "+a@0 +a@6 -a@7 +b@0", "b", {"+a@0 / +a@6 / 00:00:06. / a"}},
    {u"Timespan", "+a@0 -a@9", "", {}},
    // Expiration 1 ends 4 seconds after the START, before the deadline.
    {u"ShortExpiration", "+a@0", "", {}},
    // Expiration 2 ends with the deadline: accepted.
    {u"EqualExpiration",
     "+a@0 -a@6",
     "",
     {"Timer <EqualExpiration> timed out. Time span: "
      "8/18/2025 3:13:20 PM -> 8/18/2025 3:13:26 PM = "
      "00:00:06."}},
    {u"Days", "+a@0 -a@93600", "", {"1 02:00:00 +a@0"}},
    // Ids are compared exactly; a STOP of an id without a stopwatch is only traced.
    {u"Case", "+x@0 -X@9 -y@9", "x", {}},
    // Pairs of the START record can set its timeout.
    {u"Pairs", "+a@0;LMVARS{Timeout=1} -a@2", "", {"00:00:02."}},
};

class TimingTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    if (!ChildRole().empty()) return;
    WriteEventKey(u"Message Timing", {{u"EventId", u"$LMCX$"}, {u"Timeout", u"5"}});
    for (LPCWSTR pszName : {u"InTime", u"Late", u"Restart", u"Case"})
      WriteEventKey(std::u16string(u"Message Timing\\") + pszName);
    WriteEventKey(u"Message Timing\\LateRestart",
                  {{u"LMMSG#", u"$LMMSG$ / $LMMSG2$ / $TimeSpan$ / $EventId$"}});
    WriteEventKey(u"Message Timing\\Timespan", {{u"Timespan", u"set"}});
    WriteEventKey(u"Message Timing\\ShortExpiration", {{u"Expiration", u"1"}});
    WriteEventKey(u"Message Timing\\EqualExpiration", {{u"Expiration", u"2"}});
    WriteEventKey(u"Message Timing\\Days", {{u"Timeout", u"1:0:0:0"},
                                            {u"TimespanFmt", u"%D %H:%M:%S"},
                                            {u"LMMSG#Timeout", u"$Timespan$ $LMMSG$"}});
    WriteEventKey(u"Message Timing\\Pairs",
                  {{u"Timeout", u"10"}, {u"LMMSG#Timeout", u"$Timespan$"}});
  }
};

void FeedCase(const TimingCase& c) {
  CTimingEventDef* pEventDef = FindDefinition(c.pszName);
  ASSERT_NE(pEventDef, nullptr);
  std::istringstream records(c.pszRecords);
  for (std::string strRecord; records >> strRecord;) {
    const size_t nAt = strRecord.find('@');
    const size_t nEnd = strRecord.find(';');
    const double dSeconds = std::stod(strRecord.substr(nAt + 1, nEnd - nAt - 1));
    Deliver(pEventDef, strRecord[0] == '+' ? u"start" : u"STOP",
            vlt::Utf8ToUtf16(strRecord.substr(1, nAt - 1)),
            kT0 + static_cast<ULONGLONG>(dSeconds * kSecond), vlt::Utf8ToUtf16(strRecord));
  }
  std::istringstream open(c.pszOpen);
  size_t nOpen = 0;
  for (std::string strId; open >> strId; ++nOpen) {
    SCOPED_TRACE(strId);
    EXPECT_NE(pEventDef->m_mapEvents.Lookup(vlt::Utf8ToUtf16(strId).c_str()), nullptr);
  }
  EXPECT_EQ(pEventDef->m_mapEvents.GetCount(), nOpen);
}

TEST_F(TimingTest, StartsAndStops) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    for (const TimingCase& c : kTimingCases) {
      SCOPED_TRACE(c.pszRecords);
      FeedCase(c);
    }
    return;
  }
  std::vector<Record> records = RunChild(kWriter, {"COMPUTERNAME=WATCHHOST"});
  size_t i = 0;
  for (const TimingCase& c : kTimingCases) {
    for (const std::string& strMessage : c.messages) {
      SCOPED_TRACE(strMessage);
      ASSERT_LT(i, records.size());
      EXPECT_EQ(records[i].msg, strMessage);
      EXPECT_EQ(records[i].ulMsgType, kTypeE);
      EXPECT_EQ(records[i].context, Utf8(c.pszName));
      EXPECT_EQ(records[i].machine, "WATCHHOST");
      ++i;
    }
  }
  EXPECT_EQ(i, records.size()) << (i < records.size() ? records[i].msg : "");
}

// Through the handler objects: a START object and a STOP object, whose
// batch waits 3 seconds before its first record.
TEST_F(TimingTest, BoundHandlersShareTheStopwatches) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    TrackerRef start;
    TrackerRef stop;
    ASSERT_EQ(start->OnInitialize(u"Begin", u"Message Timing\\Late:START"), S_OK);
    ASSERT_EQ(stop->OnInitialize(u"End", u"Message Timing:Late:stop"), S_OK);
    RecordBatch starts;
    starts.Add(u"a", u"begin");
    starts.Add(u"b", u"begin");
    ASSERT_EQ(start.Deliver(starts), S_OK);
    EXPECT_EQ(FindDefinition(u"Late")->m_mapEvents.GetCount(), 2u);
    RecordBatch stops;
    stops.Add(u"a", u"end");  // the same time: in time
    ASSERT_EQ(stop.Deliver(stops), S_OK);
    EXPECT_EQ(FindDefinition(u"Late")->m_mapEvents.Lookup(u"a"), nullptr);
    EXPECT_NE(FindDefinition(u"Late")->m_mapEvents.Lookup(u"b"), nullptr);
    return;
  }
  EXPECT_TRUE(RunChild(kWriter, {"COMPUTERNAME=WATCHHOST"}).empty());
}

// The expiry check, as the run loop calls it at each tick.
TEST_F(TimingTest, AStopwatchWithoutStopExpiresAtTheCheck) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    CTimingEventDef* pEventDef = FindDefinition(u"Late");
    ASSERT_NE(pEventDef, nullptr);
    const ULONGLONG ftNow = vlt::Now();
    // Timeout 5: expired 8 seconds after its START.
    Deliver(pEventDef, u"START", u"old", ftNow - 9 * kSecond);
    Deliver(pEventDef, u"START", u"new", ftNow + 3600 * kSecond);
    g_globals.m_bStop = TRUE;
    CheckTimingEvents();  // checks nothing while the service stops
    EXPECT_EQ(pEventDef->m_mapEvents.GetCount(), 2u);
    g_globals.m_bStop = FALSE;
    CheckTimingEvents();
    EXPECT_EQ(pEventDef->m_mapEvents.Lookup(u"old"), nullptr);
    EXPECT_NE(pEventDef->m_mapEvents.Lookup(u"new"), nullptr);
    // Its late STOP finds nothing: no timeout record.
    Deliver(pEventDef, u"STOP", u"old", ftNow);
    return;
  }
  std::vector<Record> records = RunChild(kWriter, {"COMPUTERNAME=WATCHHOST"});
  ASSERT_EQ(Messages(records), std::vector<std::string>{"Timer <Late> expired."});
  EXPECT_EQ(records[0].ulMsgType, kTypeE);
  EXPECT_EQ(records[0].context, "Late");
}

// START and STOP objects of one definition on threads of their own: every
// STOP that meets its stopwatch is late and generates a timeout record; one
// that comes first leaves the START's stopwatch open, which the expiry
// check then ends. So each id gives exactly one record.
TEST_F(TimingTest, StartsAndStopsOnConcurrentThreads) {
  constexpr int kIds = 400;
  constexpr int kThreadsEach = 2;
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    CTimingEventDef* pEventDef = FindDefinition(u"Pairs");  // Timeout 10
    ASSERT_NE(pEventDef, nullptr);
    std::atomic<bool> bGo = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreadsEach; ++t) {
      threads.emplace_back([&, t] {
        while (!bGo) std::this_thread::yield();
        const bool bStart = t % 2 == 0;
        for (int i = t / 2; i < kIds; i += kThreadsEach)
          Deliver(pEventDef, bStart ? u"START" : u"STOP", vlt::Utf8ToUtf16(std::to_string(i)),
                  kT0 + (bStart ? 0 : 20 * kSecond));
      });
    }
    bGo = true;
    for (std::thread& thread : threads) thread.join();
    CheckTimingEvents();  // long past their expiration
    EXPECT_EQ(pEventDef->m_mapEvents.GetCount(), 0u);
    return;
  }
  std::vector<Record> records = RunChild(kWriter, {"COMPUTERNAME=WATCHHOST"});
  ASSERT_EQ(records.size(), static_cast<size_t>(kIds));
  for (const Record& record : records)
    ASSERT_TRUE(record.msg == "00:00:20." || record.msg == "Timer <Pairs> expired.") << record.msg;
}

TEST_F(TimingTest, TimeDeltas) {
  struct Case {
    LPCWSTR pszTemplate;
    ULONGLONG ullFrom;
    ULONGLONG ullDelta;  // 0 when refused
    const char* pszError;
  };
  constexpr ULONGLONG kLast = ~0ULL;
  // Parts with more digits than a double can hold.
  const std::u16string strHugeSeconds(400, u'9');
  const std::u16string strHugeMinutes = strHugeSeconds + u":5";
  const std::string strHugeSecondsError =
      "#2000: Time delta specification out of range: <" + Utf8(strHugeSeconds) + ">";
  const std::string strHugeMinutesError =
      "#2000: Time delta specification out of range: <" + Utf8(strHugeMinutes) + ">";
  // A fraction too small for a double, which is 0 as atof reads it.
  const std::u16string strTinySeconds = u"5:0." + std::u16string(400, u'0') + u"1";
  const auto kCases = std::to_array<Case>({
      {u"90", 0, 90 * kSecond, nullptr},
      {u"1:30", 0, 90 * kSecond, nullptr},
      {u"1:0:0:0.5", 0, 86400 * kSecond + kSecond / 2, nullptr},
      {u".5", 0, kSecond / 2, nullptr},
      {u"0.25", 0, 2500000, nullptr},
      {u"1::", 0, 3600 * kSecond, nullptr},
      {u"1::2", 0, 3602 * kSecond, nullptr},
      {u"2:1:0:0:5", 0, 86405 * kSecond, nullptr},  // the part before the days counts for nothing
      {u"1.5:0", 0, 60 * kSecond, nullptr},
      {u"5.5.5", 0, 55 * kSecond / 10, nullptr},
      {u"$Secs$0", 0, 30 * kSecond, nullptr},
      // Summed from the days down, so the fraction is rounded once.
      {u"17:23:29:75.1715087", 0, 15534151715086, nullptr},
      {u"", 0, 0, "#2000: Improperly formatted time delta specification: <>"},
      {u"a", 0, 0, "#2000: Improperly formatted time delta specification: <a>"},
      {u"-5", 0, 0, "#2000: Improperly formatted time delta specification: <-5>"},
      {u"5 ", 0, 0, "#2000: Improperly formatted time delta specification: <5 >"},
      {u"$Nowhere$", 0, 0, "#210: Token not defined: <Nowhere>"},
      {u"2000000000000", 0, 0, "#2000: Time delta specification out of range: <2000000000000>"},
      {u"9999999999:0:0:0", 0, 0,
       "#2000: Time delta specification out of range: <9999999999:0:0:0>"},
      {strHugeSeconds.c_str(), 0, 0, strHugeSecondsError.c_str()},
      {strHugeMinutes.c_str(), 0, 0, strHugeMinutesError.c_str()},
      {strTinySeconds.c_str(), 0, 5 * 60 * kSecond, nullptr},
      // The deadline and the expiration must stay within the 64-bit times.
      {u"1", kLast - 4 * kSecond, kSecond, nullptr},
      {u"1", kLast - 3 * kSecond, 0, "#2000: Time delta specification out of range: <1>"},
  });
  if (ChildRole() == kWriter) {
    CVariableSet vs(u"E_SW", nullptr);
    vs.AddToken(u"Secs", u"3", TRUE);
    for (const Case& c : kCases) {
      SCOPED_TRACE(Utf8(c.pszTemplate));
      ULONGLONG ullDelta = 0;
      EXPECT_EQ(ParseTimeDelta(ullDelta, c.pszTemplate, vs, c.ullFrom), c.pszError == nullptr);
      EXPECT_EQ(ullDelta, c.ullDelta);
    }
    return;
  }
  std::vector<std::string> expected;
  for (const Case& c : kCases)
    if (c.pszError != nullptr) expected.push_back(SecondRecord(c.pszError));
  EXPECT_EQ(ErrorMessages(RunChild()), expected);
}

using UntimedTest = TrackerTest;

// A START whose deltas cannot be read starts nothing, and says why; a late
// record whose pairs spoil its time gives no span.
TEST_F(UntimedTest, WhatCannotBeTimedIsReported) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    for (LPCWSTR pszName : {u"NoTimeout", u"Letters", u"Pairs"}) {
      SCOPED_TRACE(Utf8(pszName));
      CTimingEventDef* pEventDef = FindDefinition(pszName);
      ASSERT_NE(pEventDef, nullptr);
      Deliver(pEventDef, u"START", u"a", kT0);
      if (pEventDef->m_mapEvents.GetCount() != 0)
        Deliver(pEventDef, u"STOP", u"a", kT0 + 20 * kSecond, u"LMVARS{LMFT2=0102}");
      EXPECT_EQ(pEventDef->m_mapEvents.GetCount(), 0u);
    }
    return;
  }
  WriteEventKey(u"Message Timing", {{u"EventId", u"$LMCX$"}});
  WriteEventKey(u"Message Timing\\NoTimeout");
  WriteEventKey(u"Message Timing\\Letters", {{u"Timeout", u"ten"}});
  WriteEventKey(u"Message Timing\\Pairs", {{u"Timeout", u"10"}});
  EXPECT_EQ(ErrorMessages(RunChild(kWriter, {"COMPUTERNAME=WATCHHOST"})),
            (std::vector<std::string>{
                SecondRecord("#210: Token not defined: <Timeout>"),
                SecondRecord("#2000: Improperly formatted time delta specification: <ten>"),
                SecondRecord("#2001: Improperly formatted record time: <LMFT2>=<0102>")}));
}

TEST(TimespanTest, Formats) {
  struct Case {
    LPCWSTR pszFormat;
    LONGLONG llSeconds;
    LPCWSTR pszText;
  };
  const std::u16string strLong(200, u'x');
  const auto kCases = std::to_array<Case>({
      {u"%H:%M:%S.%s", 5, u"00:00:05."},
      {u"%H:%M:%S", 90061, u"01:01:01"},  // hours wrap at a day
      {u"%D %H:%M:%S", 93600, u"1 02:00:00"},
      {u"%D%D", 3 * 86400 - 1, u"22"},
      {u"%%D=%D", 86400, u"%D=1"},
      {u"%Y-%m-%d %j %OH", 0, u"1899-12-30 364 00"},
      // Conversions that the C standard does not define give nothing.
      {u"[%k%q%P%Oq%Eq]", 5, u"[]"},
      {u"100%", 5, u"100"},
      {strLong.c_str(), 5, nullptr},
      {u"%H", -1, u""},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(Utf8(c.pszFormat));
    EXPECT_EQ(FormatTimespan(c.pszFormat, c.llSeconds),
              c.pszText != nullptr ? std::u16string(c.pszText) : strLong.substr(0, 128));
  }
}

}  // namespace
