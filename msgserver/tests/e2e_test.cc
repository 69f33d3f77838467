// The whole road with the real service: records logged by this process pass
// through a real qnserver to Skerra and Torvik in the running service TQ,
// configured through the registry as an administrator does, and what Skerra
// generates comes back through the buffer to a second route.
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TQService.h"
#include "buffer_fixture.h"
#include "eventlog_capture.h"
#include "machine_root_test.h"
#include "quillon.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ProgramPath;
using vlt::testing::WaitUntil;

// The server's event ID for its start (informational, 1000).
const std::string kServerStarted = std::to_string(0x400003E8);

QN_COMPONENT g_component = {u"E2E", u"key", TRUE, 0};
QN_CONTEXT g_context = {u"Nightly", TRUE, 0};

void Log(const std::string& strMsg) {
  QNLogW(&g_component, &g_context, u"e2e.cc", 1, 0x4, u"%s", vlt::Utf8ToUtf16(strMsg).c_str());
}

// The .reg section of route NAME with one filter line.
std::string Route(const std::string& strName, const std::string& strHandler, std::string strInit,
                  const std::string& strFilter) {
  for (size_t at = strInit.find('\\'); at != std::string::npos; at = strInit.find('\\', at + 2))
    strInit.insert(at, 1, '\\');
  return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\\Message server\\Routes\\" + strName +
         "]\n\"Handler\"=\"" + strHandler + "\"\n\"Init string\"=\"" + strInit + "\"\n" +
         strFilter + "\n\n";
}

class EndToEndTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(qntest::ConfigureBufferDirectory(Root()));
    // Before the service: it and the server inherit where entries go.
    m_events.emplace(Root() + "/eventlog.sock");
    m_collector = std::thread([this] { Collect(); });
  }

  void TearDown() override {
    // The server first, so that no activation of its starts the service
    // again once it is stopped.
    if (m_server.pid() > 0) {
      kill(m_server.pid(), SIGTERM);
      EXPECT_EQ(m_server.WaitExitCode(), 0);
    }
    EXPECT_TRUE(tq::testing::StopTQ());
    m_bCollecting = false;
    m_collector.join();
    MachineRootTest::TearDown();
  }

  // Imports KEYS, a .reg file's body, with vltreg.
  void Import(const std::string& strKeys) {
    const std::string path = Root() + "/e2e.reg";
    std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n" << strKeys;
    ASSERT_EQ(vlt::testing::RunProgram({ProgramPath("vltreg"), "import", path}).exit_code, 0);
  }

  // Installs and starts TQ, then the server, which reads the routes.
  void StartAll() {
    ASSERT_EQ(tq::testing::RunTQ({"-Service"}), 0);
    ASSERT_TRUE(tq::testing::StartTQ());
    m_server = vlt::testing::StartProgram({ProgramPath("qnserver"), "--foreground"});
    ASSERT_TRUE(WaitForEntry([](const vlt::testing::EventLogEntry& entry) {
      return entry.app == "Quillon" && entry.params.at("id") == kServerStarted;
    })) << Entries();
  }

  // Reads every event-log entry as it comes, so that no writer of one ever
  // waits for the test.
  void Collect() {
    while (m_bCollecting) {
      std::optional<vlt::testing::EventLogEntry> entry = m_events->Next(200);
      if (!entry) continue;
      std::lock_guard lock(m_mutex);
      m_entries.push_back(*entry);
      if (entry->app == "Torvik") m_torvik.push_back(entry->msg);
      m_changed.notify_all();
    }
  }

  bool WaitForEntry(const std::function<bool(const vlt::testing::EventLogEntry&)>& match) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const vlt::testing::EventLogEntry& entry : m_entries)
        if (entry.params.contains("id") && match(entry)) return true;
      return false;
    });
  }

  // The texts of the entries of Torvik's Event Logging tasks so far.
  std::vector<std::string> TorvikEntries() {
    std::lock_guard lock(m_mutex);
    return m_torvik;
  }

  // Every entry so far, one a line, for a failure's message.
  std::string Entries() {
    std::lock_guard lock(m_mutex);
    std::string text;
    for (const vlt::testing::EventLogEntry& entry : m_entries)
      text += entry.app + ": " + entry.msg + "\n";
    return text;
  }

  std::optional<vlt::testing::EventLogCapture> m_events;
  std::atomic<bool> m_bCollecting{true};
  std::thread m_collector;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<vlt::testing::EventLogEntry> m_entries;
  std::vector<std::string> m_torvik;
  vlt::testing::ChildProcess m_server;
};

// Three records reach the counter's ceiling; the record the counter
// generates comes back through the buffer and takes the second route, whose
// Command Execution task writes its message to a file. The first route's
// filter keeps the generated record from feeding the counter.
TEST_F(EndToEndTest, TheCountersGeneratedRecordReachesASecondRoute) {
  const std::string out = Root() + "/ceilings.txt";
  Import(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Veltrane\Skerra\Events\Message Counting\Count]
"EventId"="$LMCX$"
"Ceiling"="3"

[HKEY_LOCAL_MACHINE\SOFTWARE\Veltrane\Torvik\Tasks\Command Execution\Note]
"CmdLine"="echo $LMMSG$ >> )" +
         out + R"("

)" + Route("Count", "Skerra", "Message Counting\\Count:INC", R"("Components"="E2E")") +
         Route("Ceilings", "Torvik", "Command Execution\\Note", R"("Processes"="Skerra")"));
  StartAll();
  for (int i = 0; i < 3; ++i) Log("disk full " + std::to_string(i));
  auto written = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(WaitUntil([&] { return written().ends_with("\n"); })) << Entries();
  EXPECT_EQ(written(), "Counter <Count> reached ceiling <3>.\n");
}

// TQ stopped while records flow into an Event Logging task, then started
// again by the server's next activation: the server releases the object
// whose call answered S_FALSE and binds a new one. Asserted: every record
// logged gives exactly one entry, in order per source thread: those the
// stopping service had taken (the count it returned) are not given again,
// and those it had not taken go to the new object.
TEST_F(EndToEndTest, ServiceRestartedWhileRecordsFlow) {
  constexpr size_t kThreads = 2;
  constexpr size_t kWindow = 200;  // records logged and not yet seen, per thread
  Import(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Veltrane\Torvik\Tasks\Event Logging\Note]
"Type"="I"

)" + Route("Flow", "Torvik", "Event Logging\\Note", R"("Components"="E2E")"));
  StartAll();

  // Each writer stays at most kWindow records ahead of what the task has
  // written, so records go on flowing before, while and after the service
  // is down, and nothing overruns the route's queue.
  auto count = [&] { return TorvikEntries().size(); };
  std::atomic<bool> bEnough{false};
  std::array<size_t, kThreads> logged = {};
  std::vector<std::thread> writers;
  for (size_t t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (size_t i = 0; !bEnough; ++i) {
        {
          std::unique_lock lock(m_mutex);
          m_changed.wait(lock, [&] {
            size_t n = 0;
            for (const std::string& entry : m_torvik) n += std::stoul(entry) == t ? 1 : 0;
            return bEnough || i - n < kWindow;
          });
        }
        Log(std::to_string(t) + ":" + std::to_string(i));
        logged[t] = i + 1;
      }
    });
  auto stopWriters = [&] {
    {
      std::lock_guard lock(m_mutex);
      bEnough = true;
    }
    m_changed.notify_all();
    for (std::thread& writer : writers) writer.join();
  };

  const bool bFlowing = WaitUntil([&] { return count() >= 500; });
  const DWORD dwFirst = tq::testing::TQStatus().dwProcessId;
  const bool bStopped = tq::testing::StopTQ();
  // The route's next attempt creates a new object, and its activation
  // starts the service again.
  const bool bRestarted = WaitUntil([&] {
    const SERVICE_STATUS_PROCESS status = tq::testing::TQStatus();
    return status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != dwFirst;
  });
  const size_t atRestart = count();
  const bool bFlowingAgain = bRestarted && WaitUntil([&] { return count() >= atRestart + 500; });
  stopWriters();
  ASSERT_TRUE(bFlowing) << Entries();
  ASSERT_TRUE(bStopped);
  ASSERT_TRUE(bRestarted) << Entries();
  ASSERT_TRUE(bFlowingAgain) << Entries();

  size_t total = 0;
  for (size_t n : logged) total += n;
  ASSERT_TRUE(WaitUntil([&] { return count() >= total; })) << count() << " of " << total;
  const std::vector<std::string> entries = TorvikEntries();
  EXPECT_EQ(entries.size(), total);
  std::array<size_t, kThreads> next = {};
  for (const std::string& entry : entries) {
    const size_t t = std::stoul(entry);
    ASSERT_EQ(entry, std::to_string(t) + ":" + std::to_string(next[t])) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, logged);
}

}  // namespace
