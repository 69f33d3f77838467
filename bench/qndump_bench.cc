// A writer's cost per record (QNLogW through the real mapped buffer) with
// `qndump --follow` running beside it (/1) and without it (/0). Goal: with
// it, at most 1.5 times the cost without it.
//
// Full: records back to back, so the reader reads one batch after another.
// Paced: a record every 10 microseconds (the writer waits untimed in
// between), where a reader that slept on the new-records event after each
// batch would make nearly every record pay a wake-up; only the QNLogW call
// is timed. Here the reader reads every record, so the writer also pays for
// taking back the cache lines that the reader's core has read (some tens of
// nanoseconds a line); any reader on another core costs that.
//
// The program makes its own machine root with the default buffer size. The
// writer empties the buffer when it finds it more than half full, as in
// qnlog_bench, so that no record is dropped when the reader falls behind.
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

#include "qnipc.h"
#include "qnstate.h"
#include "vlt/registry.h"
#include "vlt/sync.h"

extern char** environ;

namespace {

constexpr auto kPace = std::chrono::microseconds(10);

QN_COMPONENT g_cp = {u"Bench", u"", 1, 0};
QN_CONTEXT g_cx = {u"", 1, 0};

DWORD WriteOffset() {
  return std::atomic_ref<DWORD>(g_qnState.pHeader->dwWriteOffset).load(std::memory_order_relaxed);
}

void EmptyWhenHalfFull() {
  QN_IPC_HEADER* h = g_qnState.pHeader;
  if (WriteOffset() <= h->dwDataSize / 2) return;
  WaitForSingleObject(g_qnState.hMutex, INFINITE);
  if (h->dwWriteOffset > h->dwDataSize / 2) {
    QNSetProtected(h->dwWriteOffset, h->dwWriteOffsetComplement, 0);
    QNSetProtected(h->dwChecksum, h->dwChecksumComplement, 0);
  }
  ReleaseMutex(g_qnState.hMutex);
}

void LogOne(int i) { QNLogW(&g_cp, &g_cx, u"bench.cc", 42, 4, u"job %d state %s", i, u"running"); }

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
    LogOne(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (WriteOffset() != 0) {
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

void CheckNothingDropped(benchmark::State& state) {
  if (g_qnState.pHeader->dwNoRoomCount != 0) state.SkipWithError("records dropped");
  state.SetItemsProcessed(state.iterations());
}

void BM_Full(benchmark::State& state) {
  if (!ReaderAsAsked(state)) return;
  int i = 0;
  for (auto _ : state) {
    if ((i & 63) == 0) EmptyWhenHalfFull();
    LogOne(i++);
  }
  CheckNothingDropped(state);
}
BENCHMARK(BM_Full)->Arg(0)->Arg(1)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_Paced(benchmark::State& state) {
  if (!ReaderAsAsked(state)) return;
  int i = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if ((i & 63) == 0) EmptyWhenHalfFull();
    next += kPace;
    while (std::chrono::steady_clock::now() < next) {
    }
    auto start = std::chrono::steady_clock::now();
    LogOne(i++);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  CheckNothingDropped(state);
}
BENCHMARK(BM_Paced)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(100000)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  std::string root = (std::filesystem::temp_directory_path() / "qndumpbench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  setenv("VLT_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/buffer");
  QNRegWriteStringA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_BUFFER_DIRECTORY,
                    (root + "/buffer").c_str(), TRUE);
  int rc = 1;
  if (QNInitialize()) {  // the first user: the reader only ever joins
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
    rc = 0;
  }
  std::filesystem::remove_all(root);
  return rc;
}
