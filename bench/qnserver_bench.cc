// The message server end to end, every process real: `qnserver --foreground`
// on a machine root of the program's own delivers to routes whose handler
// objects it creates through their ProgIDs and COM: a handler object that
// lives in this program, published with CoRegisterClassObject, whose
// OnReceive only counts and times what it gets, and Skerra in the running
// service TQ, installed and started on the same root.
//
// EightWriters: 8 writer processes (this program with --writer N) log N
//   records each back to back; the time from their start until the handler
//   of this program has taken every record. Goal: at least 400,000
//   records/s with nothing dropped ("dropped": records the writers could
//   not store, and the server's routes' drops, both 0).
// EightWritersIntoMessageCounting: the same writers into a route to Skerra
//   whose Message Counting definition counts each writer's records (its
//   EventId the process id) up to a ceiling of N; the time from their start
//   until the 8 ceiling records the service generates have come back
//   through the buffer and a second route to the handler of this program.
//   Goal: at least 400,000 records/s with nothing dropped.
// Latency: a record every 100 microseconds (10,000/s) from a thread of this
//   program, each carrying its CLOCK_MONOTONIC time; the handler takes the
//   time again in OnReceive. Goal: median at most 200 microseconds, 99th
//   percentile at most 1 ms ("median_us", "p99_us").
// Idle: the time the server's threads ran on a CPU (/proc/PID/task/*/
//   schedstat) over 3 seconds without records, from a second after it has
//   delivered one.
//   Goal: none ("cpu_ms").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MessageHandler.h"
#include "TQService.h"
#include "libstate.h"
#include "machine_root_test.h"
#include "observers.h"
#include "qnbench.h"
#include "reports.h"
#include "routes.h"
#include "vlt/atlbase.h"
#include "vlt/eventlogfile.h"
#include "vlt/registry.h"
#include "vlt/text.h"

extern char** environ;

// {6F2B1D4E-93A7-4C58-B0E1-2D7A9C3F5B61}
DEFINE_GUID(CLSID_BenchHandler, 0x6F2B1D4E, 0x93A7, 0x4C58, 0xB0, 0xE1, 0x2D, 0x7A, 0x9C, 0x3F,
            0x5B, 0x61);

namespace {

using tq::testing::WriteMachineKey;

constexpr WCHAR kProgId[] = u"QNServerBench.Handler";
constexpr DWORD kBufferSize = 64000000;
constexpr int kWriters = 8;
constexpr int kRecordsPerWriter = 250000;
constexpr auto kLatencyPace = std::chrono::microseconds(100);
constexpr int kLatencyRecords = 20000;
constexpr auto kIdleTime = std::chrono::seconds(3);
constexpr auto kSettleTime = std::chrono::seconds(1);
constexpr auto kDeadline = std::chrono::seconds(120);
// How often a wait looks whether records were dropped: nothing signals it.
constexpr auto kDropCheck = std::chrono::milliseconds(100);
// The Message Counting definition of EightWritersIntoMessageCounting.
constexpr WCHAR kCounterName[] = u"Writers";

long long MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// What the handler objects have taken: a count, and for records that carry
// their time ("t=NS"), the delay until OnReceive. Both change under the
// mutex, and every change is signalled.
struct Taken {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<long long> count{0};
  std::vector<long long> delaysNs;

  void Reset() {
    std::lock_guard lock(mutex);
    count = 0;
    delaysNs.clear();
  }
  // Waits until TARGET records have been taken, or that many less the ones
  // LOST() says were dropped on the way; false after the deadline.
  bool WaitFor(
      long long target, long long (*lost)() = [] { return 0LL; }) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::unique_lock lock(mutex);
    for (long long cLost = 0; count + cLost < target; cLost = lost()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      changed.wait_for(lock, kDropCheck, [&] { return count + cLost >= target; });
    }
    return true;
  }
};
Taken g_taken;

class CBenchHandler : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CBenchHandler, &CLSID_BenchHandler>,
                      public IQNToMH {
 public:
  DECLARE_REGISTRY_RESOURCEID(0)
  BEGIN_COM_MAP(CBenchHandler)
  COM_INTERFACE_ENTRY(IQNToMH)
  END_COM_MAP()

  STDMETHODIMP OnInitialize(LPCWSTR, LPCWSTR) override { return S_OK; }
  STDMETHODIMP OnReceive(USHORT* pusNumLogMessages, const tagQN_LOG_MESSAGE* plms) override {
    const long long now = MonotonicNs();
    std::vector<long long> delays;
    for (USHORT i = 0; i < *pusNumLogMessages; ++i) {
      LPCWSTR psz = plms[i].pszMsg;
      if (psz == nullptr || psz[0] != u't' || psz[1] != u'=') continue;
      long long sent = 0;
      for (psz += 2; *psz >= u'0' && *psz <= u'9'; ++psz) sent = sent * 10 + (*psz - u'0');
      delays.push_back(now - sent);
    }
    {
      std::lock_guard lock(g_taken.mutex);
      g_taken.delaysNs.insert(g_taken.delaysNs.end(), delays.begin(), delays.end());
      g_taken.count += *pusNumLogMessages;
    }
    g_taken.changed.notify_all();
    return S_OK;
  }
};

BEGIN_OBJECT_MAP(g_objectMap)
OBJECT_ENTRY(CLSID_BenchHandler, CBenchHandler)
END_OBJECT_MAP()

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::u16string RouteKey(LPCWSTR pszName) { return std::u16string(kRoutesKey) + u"\\" + pszName; }

// The records the writers dropped for lack of room, and those the server's
// routes dropped for a full queue as its reports in the event log count
// them, since the machine root was made.
long long DroppedByWriters() {
  return std::atomic_ref<DWORD>(g_qnState.pHeader->dwNoRoomCount).load();
}
long long DroppedByServer() {
  std::ifstream in(vlt::EventLogFile(geteuid()));
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const std::string id = std::to_string(static_cast<DWORD>(QNServerEvent::kRecordsDropped));
  constexpr std::string_view kDropped = "\" dropped ";
  size_t damaged = 0;
  long long dropped = 0;
  for (std::string_view datagram : vlt::SplitEventLogFile(bytes, &damaged)) {
    const std::optional<vlt::EventLogEntry> entry = vlt::ParseEventLogEntry(datagram);
    if (!entry || entry->app != "Quillon" || !entry->params.contains("id") ||
        entry->params.at("id") != id)
      continue;
    const size_t at = entry->msg.find(kDropped);
    if (at != std::string::npos) dropped += std::atoll(entry->msg.c_str() + at + kDropped.size());
  }
  return dropped;
}
long long Dropped() { return DroppedByWriters() + DroppedByServer(); }
long long g_droppedBefore = 0;

// Starts CWRITERS writer processes, each logging kRecordsPerWriter records
// back to back, and waits until the handler of this program has taken
// CTARGET records, or that many less the records dropped meanwhile; false
// after the deadline.
bool RunWriters(int cWriters, long long cTarget) {
  g_taken.Reset();
  g_droppedBefore = Dropped();
  std::vector<pid_t> writers;
  for (int i = 0; i < cWriters; ++i)
    writers.push_back(Spawn({std::filesystem::read_symlink("/proc/self/exe").string(), "--writer",
                             std::to_string(kRecordsPerWriter)}));
  const bool bAll = g_taken.WaitFor(cTarget, [] { return Dropped() - g_droppedBefore; });
  for (pid_t pid : writers) waitpid(pid, nullptr, 0);
  return bAll;
}

// Every record to the handler of this program; the warm-up record binds its
// object.
void WriteBenchRoute() {
  WriteMachineKey(RouteKey(u"Bench"), {{u"Handler", kProgId}, {u"Init string", u"bench"}});
}
bool WarmBenchRoute() { return g_taken.WaitFor(1); }

// The records of this program's component to Skerra's counting definition;
// the ceiling records Skerra generates come back through the buffer to the
// handler of this program.
void WriteCountingRoutes() {
  const std::u16string strInit = std::u16string(u"Message Counting\\") + kCounterName + u":INC";
  WriteMachineKey(RouteKey(u"Skerra"), {{u"Handler", u"Skerra"},
                                        {u"Init string", strInit.c_str()},
                                        {u"Components", g_cpBench.szName}});
  WriteMachineKey(
      RouteKey(u"Ceilings"),
      {{u"Handler", kProgId}, {u"Init string", u"ceilings"}, {u"Processes", u"Skerra"}});
}
// One writer to its counter's ceiling: both routes bind their objects.
bool WarmCountingRoutes() { return RunWriters(1, 1) && g_taken.count == 1; }

// Whether the stream of observer FD shows TEXT before the deadline.
bool Shows(int fd, std::string_view text) {
  const timeval timeout{std::chrono::seconds(kDeadline).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string stream;
  char chunk[4096];
  while (stream.find(text) == std::string::npos) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    stream.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// qnserver --foreground with the routes that ROUTES writes in place of any
// written before. It is ready once an observer has seen it read a warm-up
// record (a first read reserves room for the whole buffer, which a writer
// at full speed would fill meanwhile) and WARM has seen the first
// deliveries.
class Server {
 public:
  explicit Server(void (*routes)() = WriteBenchRoute, bool (*warm)() = WarmBenchRoute) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kRoutesKey);
    routes();
    m_pid = Spawn({vlt::testing::ProgramPath("qnserver"), "--foreground"});
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int fd = -1;
    while (m_pid > 0 && (fd = QNConnectObserver(QNOutputFormat::kText)) < 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0) return;
    g_taken.Reset();
    QNLogW(&g_cpBench, &g_cxBench, u"bench.cc", 1, 4, u"warm-up");
    const bool bRead = Shows(fd, "warm-up");
    close(fd);
    m_bReady = bRead && warm();
  }
  ~Server() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  bool ready() const { return m_bReady; }
  pid_t pid() const { return m_pid; }

  // The time the process's threads have run on a CPU, in nanoseconds.
  long long CpuNs() const {
    long long ns = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/task")) {
      std::ifstream in(task.path() / "schedstat");
      long long onCpu = 0;
      if (in >> onCpu) ns += onCpu;
    }
    return ns;
  }

 private:
  pid_t m_pid = -1;
  bool m_bReady = false;
};

// The service TQ installed on the machine root and started, with the event
// definitions written before; stopped and removed when the object goes.
class RunningTQ {
 public:
  RunningTQ() : m_bRunning(tq::testing::RunTQ({"-Service"}) == 0 && tq::testing::StartTQ()) {}
  ~RunningTQ() {
    tq::testing::StopTQ();
    tq::testing::RunTQ({"-UnregServer"});
  }
  RunningTQ(const RunningTQ&) = delete;
  RunningTQ& operator=(const RunningTQ&) = delete;

  bool running() const { return m_bRunning; }

 private:
  bool m_bRunning;
};

void BM_EightWriters(benchmark::State& state) {
  Server server;
  if (!server.ready()) return state.SkipWithError("qnserver did not start");
  const long long droppedAtStart = Dropped();
  long long total = 0;
  for (auto _ : state) {
    if (!RunWriters(kWriters, static_cast<long long>(kWriters) * kRecordsPerWriter))
      return state.SkipWithError("records were lost on the way to the handler");
    total += g_taken.count.load();
  }
  // Records per second that reached the handler; the rest were dropped.
  state.SetItemsProcessed(total);
  state.counters["dropped"] = static_cast<double>(Dropped() - droppedAtStart);
}
BENCHMARK(BM_EightWriters)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EightWritersIntoMessageCounting(benchmark::State& state) {
  WriteMachineKey(std::u16string(tq::testing::kEventsKey) + u"\\Message Counting\\" + kCounterName,
                  {{u"EventId", u"$LMPID$"},
                   {u"Ceiling", vlt::Utf8ToUtf16(std::to_string(kRecordsPerWriter)).c_str()}});
  const RunningTQ tq;
  if (!tq.running()) return state.SkipWithError("TQ did not start");
  Server server(WriteCountingRoutes, WarmCountingRoutes);
  if (!server.ready()) return state.SkipWithError("qnserver did not start or reach Skerra");
  const long long droppedAtStart = Dropped();
  for (auto _ : state) {
    // A counter that lost a record never reaches its ceiling.
    if (!RunWriters(kWriters, kWriters) || g_taken.count != kWriters)
      return state.SkipWithError(("a counter did not reach its ceiling, " +
                                  std::to_string(Dropped() - g_droppedBefore) + " records dropped")
                                     .c_str());
  }
  // Records per second counted by the service.
  state.SetItemsProcessed(state.iterations() * kWriters * kRecordsPerWriter);
  state.counters["dropped"] = static_cast<double>(Dropped() - droppedAtStart);
}
BENCHMARK(BM_EightWritersIntoMessageCounting)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Latency(benchmark::State& state) {
  Server server;
  if (!server.ready()) return state.SkipWithError("qnserver did not start");
  std::vector<long long> delays;
  for (auto _ : state) {
    g_taken.Reset();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kLatencyRecords; ++i) {
      next += kLatencyPace;
      while (std::chrono::steady_clock::now() < next) {
      }
      QNLogW(&g_cpBench, &g_cxBench, u"bench.cc", 1, 4, u"t=%lld", MonotonicNs());
    }
    if (!g_taken.WaitFor(kLatencyRecords)) return state.SkipWithError("records missing");
    std::lock_guard lock(g_taken.mutex);
    delays = g_taken.delaysNs;
  }
  std::sort(delays.begin(), delays.end());
  if (delays.empty()) return state.SkipWithError("no delays");
  state.counters["median_us"] = static_cast<double>(delays[delays.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(delays[delays.size() * 99 / 100]) / 1000.0;
}
BENCHMARK(BM_Latency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Idle(benchmark::State& state) {
  Server server;
  if (!server.ready()) return state.SkipWithError("qnserver did not start");
  // The warm-up record's delivery and the reader's short look for more
  // behind it are over by then.
  std::this_thread::sleep_for(kSettleTime);
  double cpuMs = 0;
  for (auto _ : state) {
    const long long before = server.CpuNs();
    std::this_thread::sleep_for(kIdleTime);
    cpuMs = static_cast<double>(server.CpuNs() - before) / 1e6;
  }
  state.counters["cpu_ms"] = cpuMs;
}
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int RunWriter(int cRecords) {
  for (int i = 0; i < cRecords; ++i) QNBenchLogOne(i);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--writer") return RunWriter(std::atoi(argv[2]));
  QNBenchMachineRoot root(kBufferSize);
  if (!root.ok()) return 1;
  // The server's drop reports are read from the event-log file of the
  // machine root, where entries go when nothing receives at the socket.
  setenv("VLT_EVENTLOG_SOCKET", (std::string(std::getenv("VLT_ROOT")) + "/no-system-log").c_str(),
         1);
  if (!QNInitialize()) return 1;
  // The programs this one starts are built beside it.
  setenv("VLT_BIN_DIR",
         (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../bin").c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CComModule module;
  module.Init(g_objectMap, nullptr);
  WCHAR szClsid[39];
  StringFromGUID2(CLSID_BenchHandler, szClsid, 39);
  WriteMachineKey(std::u16string(u"SOFTWARE\\Classes\\") + kProgId + u"\\CLSID",
                  {{nullptr, szClsid}});
  if (FAILED(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE))) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  module.RevokeClassObjects();
  module.Term();
  CoUninitialize();
  return 0;
}
