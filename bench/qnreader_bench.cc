// The shared reader over a full 16 MB buffer, the batch a reader that fell
// behind takes at once: Read (copy under the mutex, then the checks and the
// decoding of the copy) and, beside it, the decoding alone of a copy made
// beforehand, so that the difference is what the mutex is held for. Goal:
// the reader takes records out faster than eight writers put them in (see
// qnlog_bench's BM_QNLogW_Processes), so that a reader that fell behind
// catches up.
//
// The buffer is filled once with the records the other benchmarks log and
// read without emptying it, so every iteration reads the same records.
#include <benchmark/benchmark.h>

#include <vector>

#include "libstate.h"
#include "qnbench.h"
#include "qnipc.h"
#include "qnreader.h"

namespace {

constexpr DWORD kBufferSize = 16000000;

void Report(benchmark::State& state, const QNRecordBatch& batch, size_t cExpected) {
  if (batch.records.size() != cExpected || !batch.problems.empty())
    state.SkipWithError("the batch is not the buffer's records");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cExpected));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          g_qnState.pHeader->dwWriteOffset);
}

size_t g_cRecords = 0;

void BM_Read(benchmark::State& state) {
  QNBufferReader reader;
  if (reader.Open(nullptr) != ERROR_SUCCESS) {
    state.SkipWithError("the reader did not open the buffer");
    return;
  }
  QNRecordBatch batch;
  for (auto _ : state) reader.Read(batch, FALSE);
  Report(state, batch, g_cRecords);
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DecodeCopy(benchmark::State& state) {
  const auto* pFile = reinterpret_cast<const BYTE*>(g_qnState.pHeader);
  const std::vector<BYTE> copy(pFile, pFile + g_qnState.dwViewSize);
  QNRecordBatch batch;
  for (auto _ : state) batch.DecodeFile(copy.data(), copy.size());
  Report(state, batch, g_cRecords);
}
BENCHMARK(BM_DecodeCopy)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QNBenchMachineRoot root(kBufferSize);
  if (!root.ok() || !QNInitialize()) return 1;
  g_cRecords = QNBenchFillBuffer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
