// File Interception and Socket Interception with a reader emptying the
// buffer, as the message server does, so that every record costs what it
// costs in production (the debug switch off).
//
// BM_FileInterceptionLines: one client writes lines of 100 bytes (98
// characters and CR LF) into a definition's pipe; an iteration is 10,000
// lines, timed until the reader has taken their 10,000 records out of the
// buffer. Goal: 200,000 lines per second.
// BM_RoundTripDirect and BM_RoundTripRelayed: a 64-byte request and its echo
// from a server on loopback, straight and through a Socket Interception
// relay whose run loop is a thread of its own. Goal: the relay adds at most
// 100 microseconds to the median round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Events.h"
#include "SocketEvent.h"
#include "TrackerTest.h"
#include "qnreader.h"
#include "tqbench.h"
#include "vlt/file.h"
#include "vlt/msgloop.h"
#include "vlt/pipe.h"

namespace {

TQ_BENCH_MACHINE();

constexpr int kLinesPerIteration = 10000;
constexpr int kRequestBytes = 64;

sockaddr_in Loopback(UINT port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

int ConnectTo(UINT port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Empties the buffer on a thread of its own and counts the records.
class Reader {
 public:
  Reader() : m_thread([this] { Run(); }) {}
  ~Reader() {
    m_bStop = true;
    m_thread.join();
  }
  // Waits until the reader has taken at least N records in all.
  void WaitFor(long long n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_taken.wait(lock, [&] { return m_nRecords >= n; });
  }
  long long Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRecords;
  }

 private:
  void Run() {
    QNBufferReader reader;
    while (reader.Open(nullptr) != ERROR_SUCCESS && !m_bStop) QNBufferReader::WaitForWriter(100);
    QNRecordBatch batch;
    while (!m_bStop) {
      if (reader.Read(batch, TRUE) && !batch.records.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nRecords += static_cast<long long>(batch.records.size());
        m_taken.notify_all();
      }
      reader.WaitForRecords(100);
    }
  }

  std::atomic<bool> m_bStop{false};
  std::mutex m_mutex;
  std::condition_variable m_taken;
  long long m_nRecords = 0;
  std::thread m_thread;
};

// The server behind the relay: echoes every chunk of every connection.
class EchoServer {
 public:
  EchoServer() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_fd, 16);
    socklen_t len = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &len);
    m_nPort = ntohs(address.sin_port);
    std::thread([fd = m_fd] {
      for (int client; (client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::thread([client] {
          const int on = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          char buffer[65536];
          for (ssize_t n; (n = recv(client, buffer, sizeof buffer, 0)) > 0;)
            send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
          close(client);
        }).detach();
      }
    }).detach();
  }
  UINT Port() const { return m_nPort; }

 private:
  int m_fd;
  UINT m_nPort = 0;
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

  EchoServer echo;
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
  for (auto _ : state) {
    const long long nTarget = service.reader.Count() + kLinesPerIteration;
    DWORD cbWritten;
    if (!WriteFile(hPipe, lines.data(), static_cast<DWORD>(lines.size()), &cbWritten, nullptr))
      return state.SkipWithError("the pipe broke");
    service.reader.WaitFor(nTarget);
  }
  CloseHandle(hPipe);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLinesPerIteration);
  state.counters["lines_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kLinesPerIteration, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileInterceptionLines)->UseRealTime()->Unit(benchmark::kMillisecond);

void RoundTrips(benchmark::State& state, UINT nPort) {
  const int fd = ConnectTo(nPort);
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
  close(fd);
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
