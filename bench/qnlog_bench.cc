// QNLogW end to end through the real mapped buffer: readiness test, entry
// guard, machine-wide mutex, filter swaps, record, new-records event. One
// thread, 8 threads of one process, 8 processes. Goals: one thread with an
// installed program's paths at most 150 ns per record (median); 8 processes
// together at least 1.2 M records per second. Each runs twice: "drafted" is
// QNLogW as it is, "in_place" the writer writing the whole record under the
// mutex, as before records were drafted outside it.
//
// The program makes its own machine root and configures the buffer there.
// Whoever finds the buffer more than half full empties it under the mutex,
// as a reader would, so that every call writes a record.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libstate.h"
#include "qnbench.h"
#include "qnipc.h"
#include "recordstate.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "writer.h"

extern char** environ;

namespace {

constexpr DWORD kBufferSize = 16 * 1024 * 1024;
constexpr int kProcesses = 8;
constexpr int kRecordsPerProcess = 200000;
constexpr char kChildVar[] = "QN_BENCH_CHILD";
constexpr char kInPlaceVar[] = "QN_BENCH_IN_PLACE";
constexpr char kGoEvent[] = "qnbench_go";

// QNLogW's record written in place by the writer under the mutex, as QNLogW
// wrote it before records were drafted outside the mutex: the figure to
// compare with, measured in the same run.
void LogInPlace(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
                ULONG ulMsgType, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  QNEntryGuard guard;
  if (guard.HoldsMutex()) QNWriteMessageW(pcp, pcx, pszFile, ulLine, ulMsgType, pszFormat, args);
  va_end(args);
}

void LogOne(bool bInPlace, int i) {
  if (bInPlace)
    LogInPlace(&g_cpBench, &g_cxBench, u"bench.cc", 42, 4, u"job %d state %s", i, u"running");
  else
    QNBenchLogOne(i);
}

void BM_QNLogW(benchmark::State& state, bool bInPlace) {
  int i = 0;
  for (auto _ : state) {
    if ((i & 63) == 0) QNBenchEmptyWhenHalfFull();
    LogOne(bInPlace, i++);
  }
  if (g_qnState.pHeader->dwNoRoomCount != 0) state.SkipWithError("records dropped");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_QNLogW, drafted, false)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_QNLogW, in_place, true)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_QNLogW, drafted, false)
    ->Threads(8)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_QNLogW, in_place, true)
    ->Threads(8)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One thread, with the record paths of an installed program instead of this
// program's (qnbench.h); this program's come back afterwards.
void BM_QNLogW_InstalledPaths(benchmark::State& state, bool bInPlace) {
  const std::u16string process(g_qnProcess.szProcessPath, g_qnProcess.cchProcessPath);
  const std::u16string module(g_qnProcess.szModulePath, g_qnProcess.cchModulePath);
  QNBenchUsePaths(kInstalledPath, kInstalledPath);
  BM_QNLogW(state, bInPlace);
  QNBenchUsePaths(process, module);
}
BENCHMARK_CAPTURE(BM_QNLogW_InstalledPaths, drafted, false)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_QNLogW_InstalledPaths, in_place, true)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// A writer process: attaches, says it is ready, waits for the start, logs.
int RunChild(int nIndex, int cRecords, bool bInPlace) {
  if (!QNInitialize()) return 1;
  HANDLE hReady =
      CreateEventA(nullptr, FALSE, FALSE, ("qnbench_ready_" + std::to_string(nIndex)).c_str());
  HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, kGoEvent);
  SetEvent(hReady);
  WaitForSingleObject(hGo, INFINITE);
  for (int i = 0; i < cRecords; ++i) {
    if ((i & 63) == 0) QNBenchEmptyWhenHalfFull();
    LogOne(bInPlace, i);
  }
  return g_qnState.pHeader->dwNoRoomCount == 0 ? 0 : 2;
}

void BM_QNLogW_Processes(benchmark::State& state, bool bInPlace) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, kGoEvent);
    std::vector<HANDLE> ready;
    std::vector<pid_t> children;
    for (int n = 0; n < kProcesses; ++n) {
      ready.push_back(
          CreateEventA(nullptr, FALSE, FALSE, ("qnbench_ready_" + std::to_string(n)).c_str()));
      setenv(kChildVar, std::to_string(n).c_str(), 1);
      setenv(kInPlaceVar, bInPlace ? "1" : "0", 1);
      char* argv[] = {self.data(), nullptr};
      pid_t pid = -1;
      posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
      unsetenv(kChildVar);
      unsetenv(kInPlaceVar);
      children.push_back(pid);
    }
    for (HANDLE h : ready) WaitForSingleObject(h, INFINITE);
    auto start = std::chrono::steady_clock::now();
    SetEvent(hGo);
    bool bFailed = false;
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      bFailed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (HANDLE h : ready) CloseHandle(h);
    CloseHandle(hGo);
    if (bFailed) state.SkipWithError("a writer process failed");
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * kRecordsPerProcess);
}
BENCHMARK_CAPTURE(BM_QNLogW_Processes, drafted, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QNLogW_Processes, in_place, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = std::getenv(kChildVar))
    return RunChild(std::atoi(child), kRecordsPerProcess,
                    std::string_view(std::getenv(kInPlaceVar)) == "1");

  QNBenchMachineRoot root(kBufferSize);
  if (!root.ok() || !QNInitialize()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
