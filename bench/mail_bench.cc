// Email Notification end to end, against a real SMTP server on loopback
// (aiosmtpd, taking every mail and keeping none).
//
// BM_MailPerRecord: records delivered one at a time to a task's handler
// object; each record makes one component object and one SMTP session.
// BM_FlushQueued1000: 1,000 mails queued while their server was down, then
// FlushEmailQueue with the server back; the queueing is not timed.
// Goals: 200 mails per second; the flush of 1,000 queued mails within 10
// seconds.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Imailer.h"
#include "SmtpTestServer.h"
#include "TaskTest.h"
#include "tqbench.h"
#include "vlt/com.h"

namespace {

TQ_BENCH_MACHINE();

constexpr int kQueued = 1000;

using mailer::testing::FileNames;
using mailer::testing::SmtpTestServer;
using tq::testing::BoundHandler;
using tq::testing::Records;

std::string Root() { return g_benchMachine.root.Path(); }

void SetValue(LPCWSTR pszTask, LPCWSTR pszName, const std::u16string& strValue) {
  std::u16string strKey = TaskTypeKey(u"Email Notification");
  if (pszTask != nullptr) strKey += std::u16string(u"\\") + pszTask;
  SetRegString(HKEY_LOCAL_MACHINE, strKey.c_str(), pszName, strValue.c_str(), TRUE);
}

std::u16string ServerValue(int nPort) {
  return vlt::Utf8ToUtf16("127.0.0.1:" + std::to_string(nPort));
}

// A port on which nothing listens, for now.
int UnusedPort() {
  SmtpTestServer server(Root() + "/unused");
  return server.Port();
}

// The server of the task "Up", and the port of the task "Down", where a
// server listens only while a flush is timed.
struct BenchServers {
  SmtpTestServer up{Root() + "/inbox-up", "discard"};
  int nDownPort = UnusedPort();
};

BenchServers& Servers() {
  static BenchServers servers;
  return servers;
}

// The task engine with the two tasks, once per process.
bool StartEngine() {
  static const bool bStarted = [] {
    BenchServers& servers = Servers();
    if (servers.up.Port() == 0 || servers.nDownPort == 0) return false;
    for (LPCWSTR pszTask : {u"Up", u"Down"}) {
      SetValue(pszTask, u"Servers",
               ServerValue(pszTask[0] == u'U' ? servers.up.Port() : servers.nDownPort));
      SetValue(pszTask, u"FromAddress", u"torvik@example.org");
      SetValue(pszTask, u"Recipients", u"ops@example.org:Operations");
    }
    SetValue(nullptr, u"QueueDir", u"C:\\queue");
    return CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK &&
           MailerRegisterServer() == S_OK && QNInitialize() && InitTaskEngine();
  }();
  return bStarted;
}

void BM_MailPerRecord(benchmark::State& state) {
  if (!StartEngine()) return state.SkipWithError("no task engine");
  BoundHandler handler(u"Email Notification\\Up");
  Records records({u"Disk C: is 95% full, 1204 MB left on the volume"});
  for (auto _ : state) {
    if (handler.Deliver(records) != S_OK) return state.SkipWithError("a record was not taken");
  }
  state.counters["mails_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MailPerRecord)->UseRealTime();

void BM_FlushQueued1000(benchmark::State& state) {
  if (!StartEngine()) return state.SkipWithError("no task engine");
  const int nDownPort = Servers().nDownPort;
  BoundHandler handler(u"Email Notification\\Down");
  Records records({u"Disk C: is 95% full, 1204 MB left on the volume"});
  const std::string strQueue = Root() + "/drive_c/queue";
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kQueued; ++i) handler.Deliver(records);
    if (FileNames(strQueue).size() != kQueued) return state.SkipWithError("not all were queued");
    SmtpTestServer back(Root() + "/inbox-back", "discard", nDownPort);
    if (back.Port() != nDownPort) return state.SkipWithError("the server did not come back");
    state.ResumeTiming();
    FlushEmailQueue();
    state.PauseTiming();
    if (!FileNames(strQueue).empty()) return state.SkipWithError("mail was left in the queue");
    back.Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FlushQueued1000)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
