// The record writer alone: QNWriteMessageW (what QNLogW hands its work to)
// of a short formatted message into a buffer image in ordinary memory, with
// no mutex, no guard and no event. The figure to reach: 120 ns per record
// (median).
//
// The cost follows the record paths (qnbench.h): "own_paths" has this
// program's (about 45 characters each in a build tree), "installed_paths"
// those of an installed program.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <vector>

#include "libstate.h"
#include "qnbench.h"
#include "qnipc.h"
#include "recordstate.h"
#include "writer.h"

namespace {

constexpr DWORD kFileSize = QN_IPC_HEADER_SIZE + 1000000;

// A reset header over an image of kFileSize bytes, and the library state
// that the writer reads. The image is made before the timing starts.
std::vector<DWORD> MakeImage() {
  std::vector<DWORD> image(kFileSize / sizeof(DWORD));
  auto* h = reinterpret_cast<QN_IPC_HEADER*>(image.data());
  QNResetHeader(h, kFileSize, QN_RESET_NONE);
  g_qnState.pHeader = h;
  g_qnState.dwViewSize = kFileSize;
  g_qnState.bIsNT.store(TRUE);
  QNInitProcessInfo(TRUE);
  return image;
}

void Write(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
           ULONG ulMsgType, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  QNWriteMessageW(pcp, pcx, pszFile, ulLine, ulMsgType, pszFormat, args);
  va_end(args);
}

// bInstalled: the paths of an installed program instead of this one's.
void BM_WriterAlone(benchmark::State& state, bool bInstalled) {
  std::vector<DWORD> image = MakeImage();
  if (bInstalled) QNBenchUsePaths(kInstalledPath, kInstalledPath);
  QN_IPC_HEADER* h = g_qnState.pHeader;
  QN_COMPONENT cp = {u"Bench", u"", 1, 0};
  QN_CONTEXT cx = {u"", 1, 0};
  int i = 0;
  for (auto _ : state) {
    if (h->dwWriteOffset > h->dwDataSize / 2) {
      QNSetProtected(h->dwWriteOffset, h->dwWriteOffsetComplement, 0);
      QNSetProtected(h->dwChecksum, h->dwChecksumComplement, 0);
    }
    Write(&cp, &cx, u"bench.cc", 42, 4, u"job %d state %s", i++, u"running");
  }
  if (h->dwNoRoomCount != 0 || h->dwExceptionCount != 0) state.SkipWithError("records dropped");
  state.SetItemsProcessed(state.iterations());
  // The size of the latest record at data offset 0 (its cbRecord).
  state.counters["record_bytes"] = image[QN_IPC_HEADER_SIZE / sizeof(DWORD)];
  g_qnState.pHeader = nullptr;
}
BENCHMARK_CAPTURE(BM_WriterAlone, own_paths, false)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_WriterAlone, installed_paths, true)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
