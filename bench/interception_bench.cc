// File Interception and Socket Interception with a reader emptying the
// buffer, as the message server does, so that every record costs what it
// costs in production (the debug switch off).
//
// BM_FileInterceptionLines: one client writes lines of 100 bytes (98
// characters and CR LF) into a definition's pipe; an iteration is 10,000
// lines, timed until the reader has taken their 10,000 records out of the
// buffer (or the writer has counted some as dropped for want of room, which
// the counter "dropped" shows). The CPU column is the whole process's, the
// pipe thread's work with the reader's. Goal: 200,000 lines per second.
// BM_RoundTripDirect and BM_RoundTripRelayed: a 64-byte request and its echo
// from a server on loopback, straight and through a Socket Interception
// relay whose run loop is a thread of its own. Goal: the relay adds at most
// 100 microseconds to the median round trip.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Events.h"
#include "SocketEvent.h"
#include "TrackerTest.h"
#include "loopback.h"
#include "qnreader.h"
#include "tqbench.h"
#include "vlt/file.h"
#include "vlt/msgloop.h"
#include "vlt/pipe.h"

namespace {

TQ_BENCH_MACHINE();

constexpr int kLinesPerIteration = 10000;
constexpr int kRequestBytes = 64;

// Empties the buffer on a thread of its own and counts the records it took
// and those the writers dropped for want of room (a reader kept from running
// on a busy machine lets the buffer fill), so that a wait for the records of
// an iteration always ends.
class Reader {
 public:
  Reader() : m_thread([this] { Run(); }) {}
  ~Reader() {
    m_bStop = true;
    m_thread.join();
  }
  // Waits until at least N records in all were taken or dropped.
  void WaitFor(long long n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_taken.wait(lock, [&] { return m_nRecords + m_nDropped >= n; });
  }
  long long Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRecords + m_nDropped;
  }
  long long Dropped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nDropped;
  }

 private:
  void Run() {
    QNBufferReader reader;
    while (reader.Open(nullptr) != ERROR_SUCCESS && !m_bStop) QNBufferReader::WaitForWriter(100);
    QNRecordBatch batch;
    bool bFirst = true;
    DWORD dwNoRoomBefore = 0;
    while (!m_bStop) {
      if (reader.Read(batch, TRUE) && batch.bHeaderValid) {
        // The count of dropped records only grows while the buffer lives.
        if (bFirst) dwNoRoomBefore = batch.header.dwNoRoomCount;
        bFirst = false;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nRecords += static_cast<long long>(batch.records.size());
        m_nDropped = batch.header.dwNoRoomCount - dwNoRoomBefore;
        m_taken.notify_all();
      }
      reader.WaitForRecords(100);
    }
  }

  std::atomic<bool> m_bStop{false};
  std::mutex m_mutex;
  std::condition_variable m_taken;
  long long m_nRecords = 0;
  long long m_nDropped = 0;
  std::thread m_thread;
};

// The service as far as these benchmarks need it: the echo server, the two
// definitions, the tracker started on the run-loop thread, and the reader.
struct Service {
  Service() {
    tq::testing::WriteEventKey(u"File Interception\\Feed", {{u"Pipename", u"BenchFeed"}});
    const std::u16string strPort = vlt::Utf8ToUtf16(std::to_string(echo.Port()));
    tq::testing::WriteEventKey(u"Socket Interception\\Relay",
                               {{u"ListenOnPort", u"0"}, {u"ForwardToPort", strPort.c_str()}});
    runLoop = std::thread([this] {
      const bool bStarted = QNInitialize() && !IsDebugEnabled() && InitEventTracker();
      UINT nPort = 0;
      for (CEventDef* pEventDef : g_globals.m_aptrEventDefs)
        if (auto* pRelay = dynamic_cast<CSocketEventDef*>(pEventDef)) {
          std::u16string strAddress;
          pRelay->GetSockName(strAddress, nPort);
        }
      {
        std::lock_guard<std::mutex> lock(mutex);
        nRelayPort = bStarted ? nPort : 0;
        bReady = true;
      }
      ready.notify_all();
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [this] { return bReady; });
  }

  vlt::testing::LoopbackEchoServer echo;
  Reader reader;
  std::mutex mutex;
  std::condition_variable ready;
  bool bReady = false;
  UINT nRelayPort = 0;
  std::thread runLoop;  // runs until the process ends
};

Service& TheService() {
  static Service* service = new Service;  // lives as long as the process
  return *service;
}

void BM_FileInterceptionLines(benchmark::State& state) {
  Service& service = TheService();
  if (service.nRelayPort == 0) return state.SkipWithError("the tracker did not start");
  HANDLE hPipe = INVALID_HANDLE_VALUE;
  while (hPipe == INVALID_HANDLE_VALUE) {
    hPipe =
        CreateFileA("\\\\.\\pipe\\BenchFeed", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hPipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND &&
        !WaitNamedPipeA("\\\\.\\pipe\\BenchFeed", NMPWAIT_WAIT_FOREVER))
      return state.SkipWithError("no pipe");
  }
  std::string lines;
  for (int i = 0; i < kLinesPerIteration; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(98, 'x');
    lines += line + "\r\n";
  }
  const long long nDroppedBefore = service.reader.Dropped();
  for (auto _ : state) {
    const long long nTarget = service.reader.Count() + kLinesPerIteration;
    DWORD cbWritten;
    if (!WriteFile(hPipe, lines.data(), static_cast<DWORD>(lines.size()), &cbWritten, nullptr))
      return state.SkipWithError("the pipe broke");
    service.reader.WaitFor(nTarget);
  }
  CloseHandle(hPipe);
  // Only the records that reached the buffer count; a run that dropped some
  // says how many.
  const long long nDropped = service.reader.Dropped() - nDroppedBefore;
  const double nStored =
      static_cast<double>(state.iterations()) * kLinesPerIteration - static_cast<double>(nDropped);
  state.SetItemsProcessed(static_cast<int64_t>(nStored));
  state.counters["lines_per_second"] = benchmark::Counter(nStored, benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(nDropped);
}
BENCHMARK(BM_FileInterceptionLines)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void RoundTrips(benchmark::State& state, UINT nPort) {
  const vlt::testing::LoopbackSocket client = vlt::testing::ConnectToLoopback(nPort);
  const int fd = client.fd();
  if (fd < 0) return state.SkipWithError("no connection");
  char request[kRequestBytes];
  std::fill(std::begin(request), std::end(request), 'q');
  char reply[kRequestBytes];
  for (auto _ : state) {
    send(fd, request, sizeof request, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < sizeof reply) {
      const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) return state.SkipWithError("the connection broke");
      got += static_cast<size_t>(n);
    }
  }
}

void BM_RoundTripDirect(benchmark::State& state) { RoundTrips(state, TheService().echo.Port()); }
BENCHMARK(BM_RoundTripDirect)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_RoundTripRelayed(benchmark::State& state) {
  Service& service = TheService();
  if (service.nRelayPort == 0) return state.SkipWithError("the tracker did not start");
  RoundTrips(state, service.nRelayPort);
}
BENCHMARK(BM_RoundTripRelayed)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
