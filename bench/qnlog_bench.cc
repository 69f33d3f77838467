// QNLogW end to end through the real mapped buffer: readiness test, entry
// guard, machine-wide mutex, filter swaps, record, new-records event. One
// thread, 8 threads of one process, 8 processes. Goals: one thread with an
// installed program's paths at most 150 ns per record (median); 8 processes
// together at least 1.2 M records per second.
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
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "libstate.h"
#include "qnbench.h"
#include "qnipc.h"
#include "recordstate.h"
#include "vlt/registry.h"
#include "vlt/sync.h"

extern char** environ;

namespace {

constexpr DWORD kBufferSize = 16 * 1024 * 1024;
constexpr int kProcesses = 8;
constexpr int kRecordsPerProcess = 200000;
constexpr char kChildVar[] = "QN_BENCH_CHILD";
constexpr char kGoEvent[] = "qnbench_go";

void BM_QNLogW(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    if ((i & 63) == 0) QNBenchEmptyWhenHalfFull();
    QNBenchLogOne(i++);
  }
  if (g_qnState.pHeader->dwNoRoomCount != 0) state.SkipWithError("records dropped");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QNLogW)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_QNLogW)->Threads(8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// One thread, with the record paths of an installed program instead of this
// program's (qnbench.h); this program's come back afterwards.
void BM_QNLogW_InstalledPaths(benchmark::State& state) {
  const std::u16string process(g_qnProcess.szProcessPath, g_qnProcess.cchProcessPath);
  const std::u16string module(g_qnProcess.szModulePath, g_qnProcess.cchModulePath);
  QNBenchUsePaths(kInstalledPath, kInstalledPath);
  BM_QNLogW(state);
  QNBenchUsePaths(process, module);
}
BENCHMARK(BM_QNLogW_InstalledPaths)->Repetitions(9)->ReportAggregatesOnly(true);

// A writer process: attaches, says it is ready, waits for the start, logs.
int RunChild(int nIndex, int cRecords) {
  if (!QNInitialize()) return 1;
  HANDLE hReady =
      CreateEventA(nullptr, FALSE, FALSE, ("qnbench_ready_" + std::to_string(nIndex)).c_str());
  HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, kGoEvent);
  SetEvent(hReady);
  WaitForSingleObject(hGo, INFINITE);
  for (int i = 0; i < cRecords; ++i) {
    if ((i & 63) == 0) QNBenchEmptyWhenHalfFull();
    QNBenchLogOne(i);
  }
  return g_qnState.pHeader->dwNoRoomCount == 0 ? 0 : 2;
}

void BM_QNLogW_Processes(benchmark::State& state) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, kGoEvent);
    std::vector<HANDLE> ready;
    std::vector<pid_t> children;
    for (int n = 0; n < kProcesses; ++n) {
      ready.push_back(
          CreateEventA(nullptr, FALSE, FALSE, ("qnbench_ready_" + std::to_string(n)).c_str()));
      setenv(kChildVar, std::to_string(n).c_str(), 1);
      char* argv[] = {self.data(), nullptr};
      pid_t pid = -1;
      posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
      unsetenv(kChildVar);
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
BENCHMARK(BM_QNLogW_Processes)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = std::getenv(kChildVar))
    return RunChild(std::atoi(child), kRecordsPerProcess);

  QNBenchMachineRoot root(kBufferSize);
  if (!root.ok() || !QNInitialize()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
