// The cost of starting a process: CreateProcess of a trivial program beside
// a plain posix_spawn of it, and a command through `vltcmd /C` (COMSPEC)
// beside /bin/sh -c started directly. Every variant waits for the child's
// end, as the baselines must to reap it; one more closes the handles at once
// and leaves the reaping to the platform, as Command Execution does.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "vlt/process.h"
#include "vlt/sync.h"

extern char** environ;

namespace {

constexpr char kTrivialProgram[] = "/bin/true";

void PosixSpawnAndWait(benchmark::State& state, const char* const* argv) {
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
      return state.SkipWithError("posix_spawn failed");
    int status;
    waitpid(pid, &status, 0);
  }
}

void CreateProcessOf(benchmark::State& state, const std::string& line, bool wait) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  for (auto _ : state) {
    std::string writable = line;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(nullptr, writable.data(), nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &si, &pi))
      return state.SkipWithError("CreateProcessA failed");
    if (wait) WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

void BM_PosixSpawnTrivial(benchmark::State& state) {
  const char* argv[] = {kTrivialProgram, nullptr};
  PosixSpawnAndWait(state, argv);
}
BENCHMARK(BM_PosixSpawnTrivial)->UseRealTime();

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
  PosixSpawnAndWait(state, argv);
}
BENCHMARK(BM_ShellDirect)->UseRealTime();

void BM_CreateProcessThroughVltcmd(benchmark::State& state) {
  CreateProcessOf(state, "\"" + std::string(std::getenv("COMSPEC")) + "\" /C true", true);
}
BENCHMARK(BM_CreateProcessThroughVltcmd)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
