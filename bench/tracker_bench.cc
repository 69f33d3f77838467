// The event tracker's definitions fed through their handler objects, as the
// message server feeds them; the logging library is attached and the debug
// switch is off, as in production.
//
// Message Counting: batches of 1,000 typical records, each batch delivered
// to the INC object and then to the DEC object (so every record is counted
// twice); the counter is per context ($LMCX$). BM_CountFewIds: 50 contexts,
// so each batch opens its counters and the DEC batch closes them again.
// BM_CountManyOpenIds: 500,000 counters held open (count 1 between
// batches), each batch on 1,000 of them in a shuffled order; it reports the
// heap bytes each open counter takes. Goals: 450,000 records per second,
// and with 500,000 open counters 380,000 records per second and at most
// 1 KB per counter.
//
// Message Timing: BM_TimeStartStop/N holds N stopwatches open; each batch
// of 1,000 of them, in a shuffled order, is stopped in time and started
// again, record by record through the handler's guard (the STOP object's
// wait before each batch is left out: it is no per-record work). It reports
// the heap bytes each open stopwatch takes. BM_CheckExpired walks 500,000
// open stopwatches, none of them expired, as the run loop's tick does.
// Goals: 400,000 records per second at 10,000 and at 500,000 open
// stopwatches, at most 2 KB per stopwatch, and the walk within 50 ms.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "EventCTR.h"
#include "EventSW.h"
#include "Events.h"
#include "TrackerTest.h"
#include "tqbench.h"

namespace {

TQ_BENCH_MACHINE();

constexpr int kBatch = 1000;
constexpr int kManyIds = 500000;

using tq::testing::RecordBatch;
using tq::testing::RegValue;
using tq::testing::TrackerRef;

constexpr int kFewStopwatches = 10000;

// The definitions of the benchmarks.
struct DefinitionKey {
  LPCWSTR pszSubKey;
  std::vector<RegValue> values;
};
const DefinitionKey kDefinitions[] = {
    {u"Message Counting\\Few", {{u"Ceiling", u"100000"}, {u"EventId", u"$LMCX$"}}},
    {u"Message Counting\\Many", {{u"Ceiling", u"100000"}, {u"EventId", u"$LMCX$"}}},
    {u"Message Timing\\Open10000", {{u"Timeout", u"60"}, {u"EventId", u"$LMCX$"}}},
    {u"Message Timing\\Open500000", {{u"Timeout", u"60"}, {u"EventId", u"$LMCX$"}}},
};

// The tracker started with the definitions, once per process.
bool StartTracker() {
  static const bool bStarted = [] {
    for (const DefinitionKey& definition : kDefinitions) {
      const std::u16string strKey = std::u16string(kEventRootKey) + u"\\" + definition.pszSubKey;
      HKEY hKey;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, &hKey, nullptr) != ERROR_SUCCESS)
        return false;
      for (const RegValue& value : definition.values)
        RegSetValueExW(
            hKey, value.pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.pszValue),
            static_cast<DWORD>((std::u16string_view(value.pszValue).size() + 1) * sizeof(WCHAR)));
      RegCloseKey(hKey);
    }
    return QNInitialize() && !IsDebugEnabled() && InitEventTracker();
  }();
  return bStarted;
}

CEventDef* FindDefinition(const std::u16string& strName) {
  for (CEventDef* pEventDef : g_globals.m_aptrEventDefs)
    if (pEventDef->m_strName == strName) return pEventDef;
  return nullptr;
}

// nIds session contexts in a shuffled order.
std::vector<std::u16string> SessionIds(int nIds) {
  std::vector<std::u16string> astrIds(nIds);
  for (int i = 0; i < nIds; ++i)
    astrIds[i] = u"Session<" + vlt::Utf8ToUtf16(std::to_string(1000000 + i)) + u">.request";
  std::shuffle(astrIds.begin(), astrIds.end(), std::mt19937(42));
  return astrIds;
}

// The heap bytes that step() leaves allocated, per one of nItems.
template <class Step>
double BytesPerItem(int nItems, Step step) {
  const size_t cbBefore = mallinfo2().uordblks;
  if (!step()) return -1.0;
  return static_cast<double>(mallinfo2().uordblks - cbBefore) / nItems;
}

// A typical record; its context is set per batch.
tagQN_LOG_MESSAGE TypicalRecord() {
  static RecordBatch batch = [] {
    RecordBatch b;
    b.Add(u"", u"Disk C: is 95% full, 1204 MB left on the volume");
    return b;
  }();
  return batch.Data()[0];
}

// The INC and DEC objects of a definition.
struct Handlers {
  explicit Handlers(LPCWSTR pszName) {
    const std::u16string strName(pszName);
    bBound =
        inc->OnInitialize(u"Up", (u"Message Counting\\" + strName + u":INC").c_str()) == S_OK &&
        dec->OnInitialize(u"Down", (u"Message Counting\\" + strName + u":DEC").c_str()) == S_OK;
  }
  static bool Deliver(TrackerRef& handler, const std::vector<tagQN_LOG_MESSAGE>& records) {
    USHORT nCount = static_cast<USHORT>(records.size());
    return handler->OnReceive(&nCount, records.data()) == S_OK && nCount == records.size();
  }
  TrackerRef inc;
  TrackerRef dec;
  bool bBound = false;
};

void ReportRate(benchmark::State& state) {
  const auto nRecords = static_cast<int64_t>(state.iterations()) * 2 * kBatch;
  state.SetItemsProcessed(nRecords);
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(nRecords), benchmark::Counter::kIsRate);
}

void BM_CountFewIds(benchmark::State& state) {
  if (!StartTracker()) return state.SkipWithError("the tracker did not start");
  Handlers handlers(u"Few");
  if (!handlers.bBound) return state.SkipWithError("the handlers are not bound");
  std::vector<std::u16string> astrIds;
  for (int i = 0; i < 50; ++i)
    astrIds.push_back(u"Monitor.check\\Disk<" + std::u16string(1, u'A' + i % 26) +
                      std::u16string(i / 26 + 1, u'x') + u">.poll");
  std::vector<tagQN_LOG_MESSAGE> records(kBatch, TypicalRecord());
  for (int i = 0; i < kBatch; ++i) records[i].pszContext = astrIds[i % astrIds.size()].data();

  for (auto _ : state) {
    if (!Handlers::Deliver(handlers.inc, records) || !Handlers::Deliver(handlers.dec, records))
      return state.SkipWithError("a batch was not taken");
  }
  ReportRate(state);
}
BENCHMARK(BM_CountFewIds);

void BM_CountManyOpenIds(benchmark::State& state) {
  if (!StartTracker()) return state.SkipWithError("the tracker did not start");
  Handlers handlers(u"Many");
  if (!handlers.bBound) return state.SkipWithError("the handlers are not bound");
  std::vector<std::u16string> astrIds = SessionIds(kManyIds);
  std::vector<tagQN_LOG_MESSAGE> records(kBatch, TypicalRecord());
  auto aim = [&](int nFirst) {
    for (int i = 0; i < kBatch; ++i)
      records[i].pszContext = astrIds[(nFirst + i) % kManyIds].data();
  };

  // Open every counter once (count 1) and weigh what they take; later runs
  // of the benchmark find them open.
  static const double dBytesPerCounter = BytesPerItem(kManyIds, [&] {
    for (int nFirst = 0; nFirst < kManyIds; nFirst += kBatch) {
      aim(nFirst);
      if (!Handlers::Deliver(handlers.inc, records)) return false;
    }
    return true;
  });
  if (dBytesPerCounter < 0) return state.SkipWithError("the counters were not opened");
  state.counters["bytes_per_counter"] = dBytesPerCounter;

  std::mt19937 random(7);
  std::uniform_int_distribution<int> first(0, kManyIds - 1);
  for (auto _ : state) {
    aim(first(random));  // a thousand pointers: nothing beside the records
    if (!Handlers::Deliver(handlers.inc, records) || !Handlers::Deliver(handlers.dec, records))
      return state.SkipWithError("a batch was not taken");
  }
  ReportRate(state);
}
BENCHMARK(BM_CountManyOpenIds);

// The definition that holds nOpen stopwatches, with their ids; the
// stopwatches are opened at the first call (their records lie a day ahead,
// so none expires) and their heap bytes weighed.
struct OpenStopwatches {
  explicit OpenStopwatches(int nOpen)
      : astrIds(SessionIds(nOpen)),
        pEventDef(FindDefinition(u"Open" + vlt::Utf8ToUtf16(std::to_string(nOpen)))),
        records(kBatch, TypicalRecord()) {
    for (tagQN_LOG_MESSAGE& lm : records)
      lm.dwlTime = vlt::Now() + 86400 * vlt::kFileTimeUnitsPerSecond;
    if (pEventDef == nullptr) return;
    dBytesPerStopwatch = BytesPerItem(nOpen, [&] {
      for (int nFirst = 0; nFirst < nOpen; nFirst += kBatch) {
        Aim(nFirst);
        Deliver(u"START");
      }
      return static_cast<CTimingEventDef*>(pEventDef)->m_mapEvents.GetCount() ==
             static_cast<size_t>(nOpen);
    });
  }
  // The batch on the ids from position nFirst on.
  void Aim(int nFirst) {
    for (int i = 0; i < kBatch; ++i)
      records[i].pszContext = astrIds[(nFirst + i) % astrIds.size()].data();
  }
  void Deliver(LPCWSTR pszQualifier) {
    for (const tagQN_LOG_MESSAGE& lm : records)
      CTracker::GuardedProcessEvent(pEventDef, lm, pszQualifier);
  }

  std::vector<std::u16string> astrIds;
  CEventDef* pEventDef;
  std::vector<tagQN_LOG_MESSAGE> records;
  double dBytesPerStopwatch = -1.0;
};

OpenStopwatches& Stopwatches(int nOpen) {
  if (nOpen == kFewStopwatches) {
    static OpenStopwatches few(kFewStopwatches);
    return few;
  }
  static OpenStopwatches many(kManyIds);
  return many;
}

void BM_TimeStartStop(benchmark::State& state) {
  if (!StartTracker()) return state.SkipWithError("the tracker did not start");
  const int nOpen = static_cast<int>(state.range(0));
  OpenStopwatches& open = Stopwatches(nOpen);
  if (open.dBytesPerStopwatch < 0) return state.SkipWithError("the stopwatches were not opened");
  state.counters["bytes_per_stopwatch"] = open.dBytesPerStopwatch;
  auto& mapEvents = static_cast<CTimingEventDef*>(open.pEventDef)->m_mapEvents;

  std::mt19937 random(7);
  std::uniform_int_distribution<int> first(0, nOpen - 1);
  for (auto _ : state) {
    open.Aim(first(random));
    open.Deliver(u"STOP");
    open.Deliver(u"START");
  }
  if (mapEvents.GetCount() != static_cast<size_t>(nOpen))
    return state.SkipWithError("stopwatches were lost");
  ReportRate(state);
}
BENCHMARK(BM_TimeStartStop)->Arg(kFewStopwatches)->Arg(kManyIds);

void BM_CheckExpired(benchmark::State& state) {
  if (!StartTracker()) return state.SkipWithError("the tracker did not start");
  OpenStopwatches& open = Stopwatches(kManyIds);
  if (open.dBytesPerStopwatch < 0) return state.SkipWithError("the stopwatches were not opened");
  auto* pEventDef = static_cast<CTimingEventDef*>(open.pEventDef);
  for (auto _ : state) pEventDef->CheckExpired();
  if (pEventDef->m_mapEvents.GetCount() != static_cast<size_t>(kManyIds))
    return state.SkipWithError("stopwatches expired");
}
BENCHMARK(BM_CheckExpired)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
