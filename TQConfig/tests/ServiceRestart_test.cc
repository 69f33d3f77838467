// The restart against a real service of the platform's service control
// manager, registered under the console's service name in the test's
// machine root: running, stopped, not installed, not startable, and one that
// never stops.
#include "ServiceRestart.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "buffer_fixture.h"
#include "vlt/service.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace {

using qntest::Record;

// This is the name in the test service's dispatch table, and it is the name the restart opens, as
// the ENSURE text checked below shows.
constexpr WCHAR kServiceName[] = u"Torvik And Skerra";

// Answers every box with OK and keeps its text.
class RecordingPrompts : public CPrompts {
 public:
  std::vector<std::string> shown;
  QMessageBox::StandardButton MessageBox(QWidget*, const QString& strText, const QString&,
                                         QMessageBox::StandardButtons, QMessageBox::Icon) override {
    shown.push_back(strText.toStdString());
    return QMessageBox::Ok;
  }
};

class ServiceRestartTest : public qntest::BufferTest {
 protected:
  // The restart needs a QApplication for its message boxes and wait cursor. The offscreen platform
  // is used unless one is already set, so the tests run without a display. argc and argv are
  // static because QApplication keeps references to them for its whole life.
  static void SetUpTestSuite() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "TQConsole_restart_test";
    static char* argv[] = {arg0, nullptr};
    s_pApp = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() { delete s_pApp; }

  // Full access to the service control manager is needed because the tests create services and
  // TearDown deletes them.
  void SetUp() override {
    BufferTest::SetUp();
    m_hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_hSCM, nullptr) << GetLastError();
  }

  // A service left installed is stopped and deleted here so the next test can register the same
  // name again. FailuresAreTold cleans up each case itself and sets m_hService to null, so this
  // block is skipped for it.
  void TearDown() override {
    if (m_hService != nullptr) {
      EndService();
      DeleteService(m_hService);
      CloseServiceHandle(m_hService);
    }
    if (m_hSCM != nullptr) CloseServiceHandle(m_hSCM);
    BufferTest::TearDown();
  }

  void Install(const std::string& strCommandLine) {
    const std::u16string strImage = vlt::Utf8ToUtf16(strCommandLine);
    m_hService =
        CreateServiceW(m_hSCM, kServiceName, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, strImage.c_str(), nullptr,
                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(m_hService, nullptr) << GetLastError();
  }
  // The program path is quoted so that spaces in it survive. A switch such as "--never-stop" is
  // appended after it.
  void InstallTestService(const char* pszSwitch = "") {
    Install("\"" + vlt::testing::ProgramPath("tqconsole_testservice") + "\" " + pszSwitch);
  }

  // If the query fails, the zeroed struct has state 0, which matches no real state, so
  // WaitForState then runs until its deadline.
  SERVICE_STATUS_PROCESS Status() {
    SERVICE_STATUS_PROCESS ssp = {};
    DWORD cbNeeded = 0;
    EXPECT_TRUE(QueryServiceStatusEx(m_hService, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<BYTE*>(&ssp), sizeof ssp, &cbNeeded));
    return ssp;
  }
  // Waits, with a deadline for a busy machine, until the service is in STATE.
  bool WaitForState(DWORD dwState) {
    // The service's state is polled every 20 ms for at most 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Status().dwCurrentState != dwState) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Sleep(20);
    }
    return true;
  }
  // StartServiceW can return before the service has reported RUNNING, so Start waits for that
  // state.
  void Start() {
    ASSERT_TRUE(StartServiceW(m_hService, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  }
  // Stops a running service; ends the process of one left stopping.
  void EndService() {
    SERVICE_STATUS ss;
    if (Status().dwCurrentState == SERVICE_RUNNING)
      ControlService(m_hService, SERVICE_CONTROL_STOP, &ss);
    const SERVICE_STATUS_PROCESS ssp = Status();
    // Only the never-stopping service is killed, and only while it stays STOP_PENDING. The check
    // for a process id of 0 matters because kill with pid 0 would signal the test's whole process
    // group.
    if (m_bNeverStops && ssp.dwCurrentState == SERVICE_STOP_PENDING && ssp.dwProcessId != 0)
      kill(static_cast<pid_t>(ssp.dwProcessId), SIGKILL);
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
  }

  static inline QApplication* s_pApp = nullptr;
  SC_HANDLE m_hSCM = nullptr;
  SC_HANDLE m_hService = nullptr;
  bool m_bNeverStops = false;  // the service installed is one that never stops
  RecordingPrompts m_prompts;
};

// A new process id shows the service was really stopped and started again, not left running. A
// null override cursor shows the restart removed any wait cursor it set.
TEST_F(ServiceRestartTest, ARunningServiceIsStoppedAndStartedAgain) {
  InstallTestService();
  Start();
  const DWORD dwFirstPid = Status().dwProcessId;
  CScmServiceRestart().Restart(nullptr, m_prompts);
  EXPECT_TRUE(m_prompts.shown.empty());
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  EXPECT_NE(Status().dwProcessId, dwFirstPid);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(Drain().empty());
}

// The stop's ERROR_SERVICE_NOT_ACTIVE counts as stopped.
TEST_F(ServiceRestartTest, AStoppedServiceIsStarted) {
  InstallTestService();
  CScmServiceRestart().Restart(nullptr, m_prompts);
  EXPECT_TRUE(m_prompts.shown.empty());
  EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
  EXPECT_TRUE(Drain().empty());
}

// Each case gives the restart's poll wait and the one message box text expected. Only the
// not-installed case also leaves error records.
TEST_F(ServiceRestartTest, FailuresAreTold) {
  struct Case {
    const char* name;
    const char* pszImage;  // null: not installed
    bool bNeverStops;      // started before the restart
    DWORD dwPollWaitMs;
    std::string strShown;
  };
  const std::string strTestService =
      "\"" + vlt::testing::ProgramPath("tqconsole_testservice") + "\"";
  const std::string strNeverStops = strTestService + " --never-stop";
  const auto kCases = std::to_array<Case>({
      {"not installed", nullptr, false, 3000, "Could not stop service."},
      {"not startable", "\"/nonexistent/tq\"", false, 3000, "Could not start service."},
      // The console gives up polling and its start fails on the running process.
      {"never stops", strNeverStops.c_str(), true, 10, "Could not start service."},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The not-installed case is first, so m_hService is still null when it runs. Every later case
    // resets it to null at the end of its iteration.
    if (c.pszImage != nullptr) Install(c.pszImage);
    m_bNeverStops = c.bNeverStops;
    // The never-stopping service must be running so that the stop leaves it STOP_PENDING.
    if (c.bNeverStops) Start();
    m_prompts.shown.clear();
    CScmServiceRestart(c.dwPollWaitMs).Restart(nullptr, m_prompts);
    EXPECT_EQ(m_prompts.shown, std::vector<std::string>{c.strShown});
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    std::vector<Record> records = Drain();
    // A failed OpenService gives two records: the ENSURE expression, then its GetLastError line.
    // Both carry the caller's file and a type checked as it stands.
    if (c.pszImage == nullptr) {
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].msg,
                "ENSURE(hscTQ = OpenService(hscSCM, L\"Torvik And Skerra\", SERVICE_QUERY_STATUS "
                "| SERVICE_STOP | SERVICE_START)) == FALSE.");
      EXPECT_TRUE(records[1].msg.ends_with(" = GetLastError().")) << records[1].msg;
      EXPECT_EQ(records[0].file, "Dlg");
      EXPECT_EQ(records[0].ulMsgType, 0x20u);
    } else {
      EXPECT_TRUE(records.empty());
    }
    // Each case removes its service because the next case installs one under the same name.
    if (m_hService != nullptr) {
      EndService();
      ASSERT_TRUE(DeleteService(m_hService));
      CloseServiceHandle(m_hService);
      m_hService = nullptr;
    }
  }
}

}  // namespace
