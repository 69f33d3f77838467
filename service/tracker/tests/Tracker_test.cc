// The handler object: binding by init string, the batch loop with the stop
// flag and the STOP wait, the exception guard, and two objects sharing one
// definition's counters.
#include "Tracker.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EventCTR.h"
#include "Events.h"
#include "TrackerTest.h"
#include "gtest/gtest.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::RecordBatch;
using tq::testing::SecondRecord;
using tq::testing::TrackerRef;
using tq::testing::TrackerTest;
using tq::testing::Utf8;
using tq::testing::WriteEventKey;

// ---------------------------------------------------------------------------
// Binding

struct InitCase {
  LPCWSTR pszInitString;
  // What OnInitialize must return.
  HRESULT hr;
  const char* pszError;  // the numbered error's text; null when bound
};
// The table shows the rules. Type, definition name and qualifier are split at backslashes and
// colons alike, and there must be exactly three parts. Names and qualifiers match without regard
// to case. A known type with a missing or wrong qualifier gives #910 or #920 even when its
// definition does not exist, as Message Timing\Job:INC shows. #901 quotes only the type and name,
// and a null string is reported like an empty one.
constexpr auto kInitCases = std::to_array<InitCase>({
    {u"Message Counting\\Disk:INC", S_OK, nullptr},
    {u"message counting\\disk:inc", S_OK, nullptr},
    {u"Message Counting:Disk\\Dec", S_OK, nullptr},
    {u"Message Counting\\Disk", E_FAIL,
     "#920: Initialization string <Message Counting\\Disk> must have 'INC' or 'DEC' qualifier."},
    {u"Message Counting\\Disk:INC:X", E_FAIL,
     "#920: Initialization string <Message Counting\\Disk:INC:X> must have 'INC' or 'DEC' "
     "qualifier."},
    {u"Message Counting\\Disk:", E_FAIL,
     "#920: Initialization string <Message Counting\\Disk:> must have 'INC' or 'DEC' qualifier."},
    {u"Message Counting\\Disk:START", E_FAIL,
     "#920: Initialization string <Message Counting\\Disk:START> must have 'INC' or 'DEC' "
     "qualifier."},
    // A name with a colon makes four parts.
    {u"Message Counting\\Odd:Name:INC", E_FAIL,
     "#920: Initialization string <Message Counting\\Odd:Name:INC> must have 'INC' or 'DEC' "
     "qualifier."},
    {u"Message Timing\\Job", E_FAIL,
     "#910: Initialization string <Message Timing\\Job> must have 'START' or 'STOP' qualifier."},
    {u"Message Timing\\Job:INC", E_FAIL,
     "#910: Initialization string <Message Timing\\Job:INC> must have 'START' or 'STOP' "
     "qualifier."},
    {u"Message Timing\\Job:start", E_FAIL, "#901: Event not found: <Message Timing\\Job>"},
    {u"MESSAGE COUNTING\\Nope:INC", E_FAIL, "#901: Event not found: <MESSAGE COUNTING\\Nope>"},
    {u"File Interception\\Pipe:INC", E_FAIL, "#900: Invalid event type: <File Interception>"},
    {u"Socket Interception:Relay:DEC", E_FAIL, "#900: Invalid event type: <Socket Interception>"},
    {u"Process Termination\\Disk:INC", E_FAIL, "#900: Invalid event type: <Process Termination>"},
    {u"", E_FAIL, "#900: Invalid event type: <>"},
    {nullptr, E_FAIL, "#900: Invalid event type: <>"},
});

class BindingTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    // Disk is written so the valid strings bind. Odd:Name exists too, so its case fails on the
    // count of parts, not on a missing definition.
    WriteEventKey(u"Message Counting\\Disk", {{u"Ceiling", u"2"}, {u"EventId", u"$LMCX$"}});
    WriteEventKey(u"Message Counting\\Odd:Name", {{u"Ceiling", u"2"}, {u"EventId", u"$LMCX$"}});
  }
};

// Each case gets a fresh handler object, so no binding carries over to the next.
TEST_F(BindingTest, InitStrings) {
  // In the writer role the bindings run here and log their errors. Otherwise the test runs that
  // child and expects its error messages, in table order, to be exactly the failing cases' texts,
  // each through SecondRecord.
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    for (const InitCase& c : kInitCases) {
      SCOPED_TRACE(c.pszInitString != nullptr ? Utf8(c.pszInitString) : "null");
      TrackerRef handler;
      EXPECT_EQ(handler->OnInitialize(u"H1", c.pszInitString), c.hr);
    }
    return;
  }
  std::vector<std::string> astrExpected;
  for (const InitCase& c : kInitCases)
    if (c.pszError != nullptr) astrExpected.push_back(SecondRecord(c.pszError));
  EXPECT_EQ(ErrorMessages(RunChild()), astrExpected);
}

// The definition's counter of an id, or null.
CCountingEvent* Counter(LPCWSTR pszEventId) {
  // Takes the first listed definition as a counting definition without checking its type.
  auto* pEventDef = static_cast<CCountingEventDef*>(g_globals.m_aptrEventDefs.at(0));
  return pEventDef->m_mapEvents.Lookup(pszEventId);
}

TEST_F(BindingTest, AFailedRebindKeepsTheDefinitionAndTakesAValidQualifier) {
  ASSERT_TRUE(InitEventTracker());
  TrackerRef handler;
  RecordBatch batch;
  batch.Add(u"Volume", u"full");
  ASSERT_EQ(handler->OnInitialize(u"H1", u"Message Counting\\Disk:INC"), S_OK);
  ASSERT_EQ(handler.Deliver(batch), S_OK);
  // Not found: the qualifier is taken, the definition kept.
  EXPECT_EQ(handler->OnInitialize(u"H1", u"Message Counting\\Nope:DEC"), E_FAIL);
  ASSERT_EQ(handler.Deliver(batch), S_OK);
  ASSERT_EQ(handler.Deliver(batch), S_OK);
  ASSERT_NE(Counter(u"Volume"), nullptr);
  // One from the INC delivery, minus two from the deliveries under DEC: 1 - 2 = -1.
  EXPECT_EQ(Counter(u"Volume")->m_nCount, -1);
  // An invalid qualifier changes nothing.
  EXPECT_EQ(handler->OnInitialize(u"H1", u"Message Counting\\Disk:UP"), E_FAIL);
  ASSERT_EQ(handler.Deliver(batch), S_OK);
  // Still DEC after the rejected UP: -1 - 1 = -2.
  EXPECT_EQ(Counter(u"Volume")->m_nCount, -2);
}

TEST(TrackerObjectTest, InterfacesAndReferences) {
  auto* p = new CComObject<CTracker>;
  void* pv = nullptr;
  // Each successful QueryInterface adds a reference to an object that starts with none, so the two
  // queries leave 2 and the Releases count down to 1 and 0.
  ASSERT_EQ(p->QueryInterface(IID_IQNToMH, &pv), S_OK);
  EXPECT_EQ(pv, static_cast<IQNToMH*>(p));
  ASSERT_EQ(p->QueryInterface(IID_IUnknown, &pv), S_OK);
  EXPECT_EQ(pv, static_cast<IUnknown*>(p));
  // A failed query sets the out pointer to null and adds no reference.
  EXPECT_EQ(p->QueryInterface(CLSID_Tracker, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(p->Release(), 1u);
  EXPECT_EQ(p->Release(), 0u);  // deleted: the asan build checks it
}

// ---------------------------------------------------------------------------
// The batch loop

// A definition of the handler's tests: each record calls the probe with its
// position among the records the definition received.
class CProbeEventDef : public CEventDef {
 public:
  // Reads no registry configuration, and its type name is whatever the test passes, so the same
  // class serves as a counting or a timing definition.
  CProbeEventDef(LPCWSTR pszTypeName, LPCWSTR pszName, std::function<void(int)> probe)
      : CEventDef(pszName, u"ED_PROBE", nullptr), m_pszTypeName(pszTypeName), m_probe(probe) {}
  LPCWSTR TypeName() const override { return m_pszTypeName; }
  std::u16string FullName() const override {
    // For the probe BindProbe lists this gives Message Counting\Probe.
    return std::u16string(m_pszTypeName) + u"\\" + m_strName;
  }
  BOOL Load() override { return TRUE; }
  // The post-increment happens before the call, so the probe sees 0 for the first record, and the
  // count already includes a record whose probe then faults.
  void ProcessEvent(const tagQN_LOG_MESSAGE&, LPCWSTR) override { m_probe(m_nReceived++); }

  // Public so tests can check how many records reached the definition.
  int m_nReceived = 0;

 private:
  LPCWSTR m_pszTypeName;
  std::function<void(int)> m_probe;
};

// An access violation. (Not through a null pointer: the undefined
// behaviour sanitizer would report that before the processor faults.)
[[gnu::noinline]] void WriteProtectedPage() {
  *static_cast<volatile int*>(tq::testing::ProtectedPage()) = 1;
}

class BatchTest : public TrackerTest {
 protected:
  // Lists a probe definition "Message Counting\Probe" and binds the handler
  // to it with INC.
  CProbeEventDef* BindProbe(
      TrackerRef& handler, std::function<void(int)> probe = [](int) {}) {
    // The global list takes ownership; TrackerTest::TearDown deletes it with the rest.
    auto* pEventDef = new CProbeEventDef(u"Message Counting", u"Probe", std::move(probe));
    g_globals.m_aptrEventDefs.push_back(pEventDef);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return from the enclosing function
    // and so need one returning void.
    EXPECT_EQ(handler->OnInitialize(u"H1", u"Message Counting\\Probe:INC"), S_OK);
    return pEventDef;
  }
  static RecordBatch Five() {
    RecordBatch batch;
    for (int i = 0; i < 5; ++i) batch.Add(u"Volume", u"full");
    return batch;
  }
};

TEST_F(BatchTest, UnboundObjectRefusesAtOnce) {
  TrackerRef handler;
  // Preset to 7 so the test shows the count is written back as 0, not left untouched.
  USHORT nHandled = 7;
  EXPECT_EQ(handler.Deliver(Five(), &nHandled), E_FAIL);
  EXPECT_EQ(nHandled, 0);
  // A failed binding leaves it unbound.
  EXPECT_EQ(handler->OnInitialize(u"H1", u"Message Counting\\Nope:INC"), E_FAIL);
  EXPECT_EQ(handler.Deliver(Five(), &nHandled), E_FAIL);
  EXPECT_EQ(nHandled, 0);
}

TEST_F(BatchTest, EveryRecordInOrder) {
  TrackerRef handler;
  CProbeEventDef* pEventDef = BindProbe(handler);
  USHORT nHandled = 0;
  EXPECT_EQ(handler.Deliver(Five(), &nHandled), S_OK);
  EXPECT_EQ(nHandled, 5);
  EXPECT_EQ(pEventDef->m_nReceived, 5);
  // An empty batch is no error: S_OK with 0 handled.
  EXPECT_EQ(handler.Deliver(RecordBatch(), &nHandled), S_OK);
  EXPECT_EQ(nHandled, 0);
}

TEST_F(BatchTest, StopFlagAlreadySet) {
  TrackerRef handler;
  CProbeEventDef* pEventDef = BindProbe(handler);
  // Set before delivery, so the check before the first record ends the batch: S_FALSE, nothing
  // handled, the probe never called.
  g_globals.m_bStop = TRUE;
  USHORT nHandled = 7;
  EXPECT_EQ(handler.Deliver(Five(), &nHandled), S_FALSE);
  EXPECT_EQ(nHandled, 0);
  EXPECT_EQ(pEventDef->m_nReceived, 0);
}

TEST_F(BatchTest, StopDuringTheSecondRecord) {
  TrackerRef handler;
  // The stop is raised while the record at index 1 is processed. That record still counts as
  // handled, and the loop ends before the third, giving 2.
  CProbeEventDef* pEventDef = BindProbe(handler, [](int i) {
    if (i == 1) g_globals.m_bStop = TRUE;
  });
  USHORT nHandled = 0;
  EXPECT_EQ(handler.Deliver(Five(), &nHandled), S_FALSE);
  EXPECT_EQ(nHandled, 2);
  EXPECT_EQ(pEventDef->m_nReceived, 2);
}

TEST_F(BatchTest, StopDuringTheLastRecord) {
  TrackerRef handler;
  // Raised in the last record: all 5 count as handled, yet the result is still S_FALSE.
  BindProbe(handler, [](int i) {
    if (i == 4) g_globals.m_bStop = TRUE;
  });
  USHORT nHandled = 0;
  EXPECT_EQ(handler.Deliver(Five(), &nHandled), S_FALSE);
  EXPECT_EQ(nHandled, 5);
}

TEST_F(BatchTest, AnExceptionAbandonsOnlyItsRecord) {
  if (ChildRole() == kWriter) {
    TrackerRef handler;
    // The probe faults on the third record (index 2); the handler catches it and goes on, so the
    // batch ends S_OK with every record handled.
    CProbeEventDef* pEventDef = BindProbe(handler, [](int i) {
      if (i == 2) WriteProtectedPage();
    });
    USHORT nHandled = 0;
    EXPECT_EQ(handler.Deliver(Five(), &nHandled), S_OK);
    EXPECT_EQ(nHandled, 5);
    // 5, not 2: the count was raised before the probe ran and faulted.
    EXPECT_EQ(pEventDef->m_nReceived, 5);
    return;
  }
  // The child's log holds exactly this one error.
  EXPECT_EQ(ErrorMessages(RunChild()),
            std::vector<std::string>{SecondRecord(
                "#1: An exception of type 0xC0000005 has occurred in the Torvik and Skerra NT "
                "service.")});
}

// The waits are the behaviour: a lower bound holds however busy the machine.
constexpr auto kStopWait = std::chrono::milliseconds(3000);

TEST_F(BatchTest, StopObjectWaitsBeforeEveryBatch) {
  std::chrono::steady_clock::time_point firstRecord;
  // The probe, capturing by reference, stamps the time of the first record it sees.
  auto* pEventDef = new CProbeEventDef(u"Message Timing", u"Job", [&](int i) {
    if (i == 0) firstRecord = std::chrono::steady_clock::now();
  });
  g_globals.m_aptrEventDefs.push_back(pEventDef);
  TrackerRef handler;
  // The qualifier matches in lower case as well.
  ASSERT_EQ(handler->OnInitialize(u"H1", u"Message Timing\\Job:stop"), S_OK);
  auto start = std::chrono::steady_clock::now();
  USHORT nHandled = 7;
  // Even an empty batch waits the full kStopWait, then returns S_OK with 0 handled.
  EXPECT_EQ(handler.Deliver(RecordBatch(), &nHandled), S_OK);
  EXPECT_EQ(nHandled, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kStopWait);
  // The next batch waits again, before its first record.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(handler.Deliver(Five(), &nHandled), S_OK);
  EXPECT_EQ(nHandled, 5);
  EXPECT_EQ(pEventDef->m_nReceived, 5);
  // Measured to the first record rather than to the end, so the wait must come before any record
  // is processed.
  EXPECT_GE(firstRecord - start, kStopWait);
}

TEST_F(BatchTest, StopObjectWaitsEvenWhenTheServiceIsStopping) {
  auto* pEventDef = new CProbeEventDef(u"Message Timing", u"Job", [](int) {});
  g_globals.m_aptrEventDefs.push_back(pEventDef);
  TrackerRef handler;
  ASSERT_EQ(handler->OnInitialize(u"H1", u"Message Timing\\Job:STOP"), S_OK);
  // Set after binding: the wait still happens, and only then does the flag end the batch with
  // nothing handled.
  g_globals.m_bStop = TRUE;
  const auto start = std::chrono::steady_clock::now();
  USHORT nHandled = 7;
  EXPECT_EQ(handler.Deliver(Five(), &nHandled), S_FALSE);
  EXPECT_EQ(nHandled, 0);
  EXPECT_EQ(pEventDef->m_nReceived, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kStopWait);
}

// ---------------------------------------------------------------------------
// Two objects of one definition

TEST_F(TrackerTest, IncAndDecObjectsShareTheCountersAcrossThreads) {
  // Disk is the only key written under the event root here.
  WriteEventKey(u"Message Counting\\Disk", {{u"Ceiling", u"1000000"}, {u"EventId", u"$LMCX$"}});
  ASSERT_TRUE(InitEventTracker());
  TrackerRef inc;
  TrackerRef dec;
  // Two objects bound to the same definition with opposite qualifiers, so both update the same
  // counters.
  ASSERT_EQ(inc->OnInitialize(u"Up", u"Message Counting\\Disk:INC"), S_OK);
  ASSERT_EQ(dec->OnInitialize(u"Down", u"Message Counting\\Disk:DEC"), S_OK);
  constexpr std::array<LPCWSTR, 4> kIds = {u"a", u"b", u"c", u"d"};
  RecordBatch batch;
  // 1000 records cycling through four ids: 250 per id in each batch.
  for (int i = 0; i < 1000; ++i) batch.Add(kIds[i % kIds.size()], u"tick");
  constexpr int kIncBatches = 60;
  constexpr int kDecBatches = 20;
  // Both threads spin until bGo is set, so their deliveries start together and overlap.
  std::atomic<bool> bGo{false};
  auto feed = [&](TrackerRef& handler, int nBatches) {
    while (!bGo) std::this_thread::yield();
    for (int i = 0; i < nBatches; ++i) EXPECT_EQ(handler.Deliver(batch), S_OK);
  };
  std::thread up(feed, std::ref(inc), kIncBatches);
  std::thread down(feed, std::ref(dec), kDecBatches);
  bGo = true;
  up.join();
  down.join();
  for (LPCWSTR pszId : kIds) {
    SCOPED_TRACE(Utf8(pszId));
    ASSERT_NE(Counter(pszId), nullptr);
    // Worked: 60 × 250 = 15000 increments and 20 × 250 = 5000 decrements per id leave 10000, and
    // any update lost between the threads makes it differ.
    EXPECT_EQ(Counter(pszId)->m_nCount, (kIncBatches - kDecBatches) * 1000 / 4);
  }
}

}  // namespace
