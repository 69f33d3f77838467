// qndump's lines for the batch a reader that fell behind takes at once: the
// records of a full 16 MB buffer (those the other benchmarks log), printed
// as text (/0) and as JSON (/1) by one thread into a buffer it keeps, as
// each of qndump --follow's printing threads does. Goal: a few threads
// print as fast as a writer logs (qndump_bench's KeepUp).
#include <benchmark/benchmark.h>

#include <string>

#include "libstate.h"
#include "printer.h"
#include "qnbench.h"
#include "qnreader.h"

namespace {

constexpr DWORD kBufferSize = 16000000;

QNRecordBatch g_batch;

void BM_Print(benchmark::State& state) {
  const auto format = state.range(0) == 0 ? QNOutputFormat::kText : QNOutputFormat::kJson;
  QNRecordPrinter printer(format);
  std::string lines;
  for (auto _ : state) {
    lines.clear();
    printer.Print(g_batch, 0, g_batch.records.size(), lines);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_batch.records.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_Print)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QNBenchMachineRoot root(kBufferSize);
  if (!root.ok() || !QNInitialize()) return 1;
  QNBenchFillBuffer();
  QNBufferReader reader;
  if (reader.Open(nullptr) != ERROR_SUCCESS || !reader.Read(g_batch, FALSE)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
