// One Message Counting definition fed through its handler objects, as the
// message server feeds them: batches of 1,000 typical records, each batch
// delivered to the INC object and then to the DEC object (so every record
// is counted twice). The counter is per context ($LMCX$); the logging
// library is attached and the debug switch is off, as in production.
//
// BM_CountFewIds: 50 contexts, so each batch opens its counters and the DEC
// batch closes them again. BM_CountManyOpenIds: 500,000 counters held open
// (count 1 between batches), each batch on 1,000 of them in a shuffled
// order; it reports the heap bytes each open counter takes.
// Goals: 450,000 records per second, and with 500,000 open counters
// 380,000 records per second and at most 1 KB per counter.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "EventCTR.h"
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

// The tracker started with the two definitions, once per process.
bool StartTracker() {
  static const bool bStarted = [] {
    const RegValue values[] = {{u"Ceiling", u"100000"}, {u"EventId", u"$LMCX$"}};
    for (LPCWSTR pszName : {u"Few", u"Many"}) {
      const std::u16string strKey =
          std::u16string(kEventRootKey) + u"\\Message Counting\\" + pszName;
      HKEY hKey;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, &hKey, nullptr) != ERROR_SUCCESS)
        return false;
      for (const RegValue& value : values)
        RegSetValueExW(
            hKey, value.pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.pszValue),
            static_cast<DWORD>((std::u16string_view(value.pszValue).size() + 1) * sizeof(WCHAR)));
      RegCloseKey(hKey);
    }
    return QNInitialize() && !IsDebugEnabled() && InitEventTracker();
  }();
  return bStarted;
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
  std::vector<std::u16string> astrIds(kManyIds);
  for (int i = 0; i < kManyIds; ++i)
    astrIds[i] = u"Session<" + vlt::Utf8ToUtf16(std::to_string(1000000 + i)) + u">.request";
  std::shuffle(astrIds.begin(), astrIds.end(), std::mt19937(42));
  std::vector<tagQN_LOG_MESSAGE> records(kBatch, TypicalRecord());
  auto aim = [&](int nFirst) {
    for (int i = 0; i < kBatch; ++i)
      records[i].pszContext = astrIds[(nFirst + i) % kManyIds].data();
  };

  // Open every counter once (count 1) and weigh what they take; later runs
  // of the benchmark find them open.
  static const double dBytesPerCounter = [&] {
    const size_t cbBefore = mallinfo2().uordblks;
    for (int nFirst = 0; nFirst < kManyIds; nFirst += kBatch) {
      aim(nFirst);
      if (!Handlers::Deliver(handlers.inc, records)) return -1.0;
    }
    const size_t cbAfter = mallinfo2().uordblks;
    return static_cast<double>(cbAfter - cbBefore) / kManyIds;
  }();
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

}  // namespace

BENCHMARK_MAIN();
