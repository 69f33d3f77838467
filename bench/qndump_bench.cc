// A writer's cost per record (QNLogW through the real mapped buffer) with
// `qndump --follow` running beside it (/1) and without it (/0). Goal: with
// it, at most 1.5 times the cost without it (Paced).
//
// Full: records back to back, so the reader reads one batch after another.
// Paced: a record every 10 microseconds (the writer waits untimed in
// between), where a reader that slept on the new-records event after each
// batch would make nearly every record pay a wake-up; only the QNLogW call
// is timed. Here the reader reads every record, so the writer also pays for
// taking back the cache lines that the reader's core has read (some tens of
// nanoseconds a line); any reader on another core costs that.
//
// KeepUp: records back to back that only the reader takes out; the goal is
// that it keeps up, nothing dropped.
//
// The program makes its own machine root with a buffer of 16 MB. In Full and
// Paced the writer empties the buffer when it finds it more than half full,
// as in qnlog_bench, so that no record is dropped when the reader falls
// behind.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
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
#include "vlt/registry.h"
#include "vlt/sync.h"

extern char** environ;

namespace {

constexpr auto kPace = std::chrono::microseconds(10);
constexpr DWORD kBufferSize = 16000000;

// qndump --follow, its output thrown away.
class FollowingReader {
 public:
  ~FollowingReader() { Stop(); }

  bool Start() {
    if (m_pid > 0) return true;
    std::string path =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../bin/qndump").string();
    char* argv[] = {path.data(), const_cast<char*>("--follow"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      m_pid = -1;
      return false;
    }
    // Reading once it has emptied the buffer of a record of ours.
    QNBenchLogOne(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QNBenchWriteOffset() != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        Stop();
        return false;
      }
      Sleep(1);
    }
    return true;
  }

  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

FollowingReader g_reader;

bool ReaderAsAsked(benchmark::State& state) {
  if (state.range(0) == 0) {
    g_reader.Stop();
    return true;
  }
  if (g_reader.Start()) return true;
  state.SkipWithError("qndump --follow did not start reading");
  return false;
}

// The records that found no room since a run began with DWFROM: the header
// keeps the count of every run before, KeepUp's drops among them.
DWORD DroppedSince(DWORD dwFrom) { return g_qnState.pHeader->dwNoRoomCount - dwFrom; }

void CheckNothingDropped(benchmark::State& state, DWORD dwFrom) {
  if (DroppedSince(dwFrom) != 0) state.SkipWithError("records dropped");
  state.SetItemsProcessed(state.iterations());
}

void BM_Full(benchmark::State& state) {
  if (!ReaderAsAsked(state)) return;
  const DWORD dwFrom = g_qnState.pHeader->dwNoRoomCount;
  int i = 0;
  for (auto _ : state) {
    if ((i & 63) == 0) QNBenchEmptyWhenHalfFull();
    QNBenchLogOne(i++);
  }
  CheckNothingDropped(state, dwFrom);
}
BENCHMARK(BM_Full)->Arg(0)->Arg(1)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_Paced(benchmark::State& state) {
  if (!ReaderAsAsked(state)) return;
  const DWORD dwFrom = g_qnState.pHeader->dwNoRoomCount;
  int i = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if ((i & 63) == 0) QNBenchEmptyWhenHalfFull();
    next += kPace;
    while (std::chrono::steady_clock::now() < next) {
    }
    auto start = std::chrono::steady_clock::now();
    QNBenchLogOne(i++);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  CheckNothingDropped(state, dwFrom);
}
BENCHMARK(BM_Paced)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(100000)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// KeepUp: records back to back that only qndump --follow takes out of the
// buffer, nobody else emptying it. Goal: nothing dropped; "dropped" is the
// share of the records that found no room.
void BM_KeepUp(benchmark::State& state) {
  if (!ReaderAsAsked(state)) return;
  const DWORD dwFrom = g_qnState.pHeader->dwNoRoomCount;
  int i = 0;
  for (auto _ : state) QNBenchLogOne(i++);
  state.counters["dropped"] = static_cast<double>(DroppedSince(dwFrom)) / static_cast<double>(i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepUp)->Arg(1)->Iterations(1000000)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QNBenchMachineRoot root(kBufferSize);
  if (!root.ok() || !QNInitialize()) return 1;  // the first user: the reader only ever joins
  // The runs with and without the reader take turns, so that a change in
  // the machine's load falls on both alike (flags given later win).
  std::vector<char*> args(argv, argv + argc);
  char szInterleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, szInterleave);
  int cArgs = static_cast<int>(args.size());
  benchmark::Initialize(&cArgs, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_reader.Stop();
  return 0;
}
