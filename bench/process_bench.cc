// The cost of starting a process: CreateProcess of a trivial program beside
// a plain posix_spawn of it, and a command through `vltcmd /C` (COMSPEC)
// beside /bin/sh -c started directly. Every variant waits for the child's
// end, as the baselines must to reap it; one more closes the handles at once
// and leaves the reaping to the platform, as Command Execution does, beside
// a posix_spawn whose children are waited for only after the last start.
//
// Besides the times of the benchmark process, each reports child_cpu: the
// CPU time of the started processes per start, from their exec to their
// exit, which a loaded machine distorts far less than the wall clock.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "vlt/process.h"
#include "vlt/sync.h"

extern char** environ;

namespace {

constexpr char kTrivialProgram[] = "/bin/true";

// The CPU time of this process's reaped children so far, in seconds.
double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reports the children's CPU time per iteration from its construction on.
class ChildCpu {
 public:
  explicit ChildCpu(benchmark::State& state) : state_(state), start_(ChildCpuSeconds()) {}
  ~ChildCpu() {
    state_.counters["child_cpu"] =
        benchmark::Counter(ChildCpuSeconds() - start_, benchmark::Counter::kAvgIterations);
  }
  ChildCpu(const ChildCpu&) = delete;
  ChildCpu& operator=(const ChildCpu&) = delete;

 private:
  benchmark::State& state_;
  const double start_;
};

// posix_spawn of ARGV, each child waited for at once, or with bWait false
// only after the last start, as the children of handles closed at once run
// while the next ones start.
void PosixSpawn(benchmark::State& state, const char* const* argv, bool bWait = true) {
  ChildCpu child_cpu(state);
  std::vector<pid_t> running;
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
      return state.SkipWithError("posix_spawn failed");
    if (bWait)
      waitpid(pid, nullptr, 0);
    else
      running.push_back(pid);
  }
  for (pid_t pid : running) waitpid(pid, nullptr, 0);
}

// Waits until each of PIDS, children whose handles were closed at once, has
// been reaped (by the platform or here), so that child_cpu counts them all
// and none is left to the next benchmark. A pid already reaped, or taken by
// a process that is not our child, gives an error at once.
void WaitUntilReaped(const std::vector<pid_t>& pids) {
  constexpr auto kPidfd = static_cast<idtype_t>(3);  // P_PIDFD
  for (pid_t pid : pids) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    siginfo_t info;
    while (waitid(kPidfd, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    close(pidfd);
  }
}

void CreateProcessOf(benchmark::State& state, const std::string& line, bool wait) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  ChildCpu child_cpu(state);
  std::vector<pid_t> closed_at_once;
  for (auto _ : state) {
    std::string writable = line;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(nullptr, writable.data(), nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &si, &pi))
      return state.SkipWithError("CreateProcessA failed");
    if (wait)
      WaitForSingleObject(pi.hProcess, INFINITE);
    else
      closed_at_once.push_back(static_cast<pid_t>(pi.dwProcessId));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  WaitUntilReaped(closed_at_once);
}

void BM_PosixSpawnTrivial(benchmark::State& state) {
  const char* argv[] = {kTrivialProgram, nullptr};
  PosixSpawn(state, argv);
}
BENCHMARK(BM_PosixSpawnTrivial)->UseRealTime();

void BM_PosixSpawnTrivialWaitedAtTheEnd(benchmark::State& state) {
  const char* argv[] = {kTrivialProgram, nullptr};
  PosixSpawn(state, argv, false);
}
BENCHMARK(BM_PosixSpawnTrivialWaitedAtTheEnd)->UseRealTime();

void BM_CreateProcessTrivial(benchmark::State& state) {
  CreateProcessOf(state, kTrivialProgram, true);
}
BENCHMARK(BM_CreateProcessTrivial)->UseRealTime();

void BM_CreateProcessTrivialClosedAtOnce(benchmark::State& state) {
  CreateProcessOf(state, kTrivialProgram, false);
}
BENCHMARK(BM_CreateProcessTrivialClosedAtOnce)->UseRealTime();

void BM_ShellDirect(benchmark::State& state) {
  const char* argv[] = {"/bin/sh", "-c", "true", nullptr};
  PosixSpawn(state, argv);
}
BENCHMARK(BM_ShellDirect)->UseRealTime();

void BM_CreateProcessThroughVltcmd(benchmark::State& state) {
  CreateProcessOf(state, "\"" + std::string(std::getenv("COMSPEC")) + "\" /C true", true);
}
BENCHMARK(BM_CreateProcessThroughVltcmd)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
