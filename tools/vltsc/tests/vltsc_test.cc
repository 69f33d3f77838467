// vltsc run as an administrator runs it: the real program against a real
// service, its output and exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "machine_root_test.h"
#include "vlt/service.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ProgramPath;

// Each test installs a real demand-start service named VltTest, which needs full access to the
// service manager.
class VltscTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    // The path is quoted so that spaces in it cannot split the image path.
    std::u16string image = vlt::Utf8ToUtf16("\"" + ProgramPath("vlt_test_service") + "\"");
    // The literal adds a final null after "Other\0", which ends the dependency list that qc prints
    // as RPCSS and Other.
    service_ = CreateServiceW(scm_, u"VltTest", u"The test service", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              image.c_str(), nullptr, nullptr, u"RPCSS\0Other\0", nullptr, nullptr);
    ASSERT_NE(service_, nullptr) << GetLastError();
  }

  void TearDown() override {
    SERVICE_STATUS status;
    // Stopping is attempted whether or not the service runs. It waits only when the STOP control
    // was accepted, so the service process has ended before the handles close.
    if (ControlService(service_, SERVICE_CONTROL_STOP, &status)) WaitForState(SERVICE_STOPPED);
    CloseServiceHandle(service_);
    CloseServiceHandle(scm_);
    MachineRootTest::TearDown();
  }

  // Runs vltsc with no input and no extra environment.
  static vlt::testing::ProgramResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath("vltsc"));
    return vlt::testing::RunProgram(args);
  }

  // Polls every 5 ms for up to 60 seconds. It returns true only when the wanted state was seen,
  // and false on timeout or when a status query fails.
  bool WaitForState(DWORD state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    SERVICE_STATUS status;
    while (QueryServiceStatus(service_, &status) && status.dwCurrentState != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status.dwCurrentState == state;
  }

  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(VltscTest, QueryAndConfiguration) {
  // The lowercase name still finds the service, and the output repeats it as typed.
  vlt::testing::ProgramResult r = Run({"query", "vlttest"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\n"
            "SERVICE_NAME: vlttest\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        STATE              : 1  STOPPED\n"
            "        WIN32_EXIT_CODE    : 0  (0x0)\n"
            "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
            "        CHECKPOINT         : 0x0\n"
            "        WAIT_HINT          : 0x0\n"
            "\n");
  r = Run({"qc", "VltTest"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "[SC] QueryServiceConfig SUCCESS\n"
            "\n"
            "SERVICE_NAME: VltTest\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        START_TYPE         : 3   DEMAND_START\n"
            "        ERROR_CONTROL      : 1   NORMAL\n"
            "        BINARY_PATH_NAME   : \"" +
                ProgramPath("vlt_test_service") +
                "\"\n"
                "        LOAD_ORDER_GROUP   : \n"
                "        TAG                : 0\n"
                "        DISPLAY_NAME       : The test service\n"
                "        DEPENDENCIES       : RPCSS\n"
                "                           : Other\n"
                "        SERVICE_START_NAME : LocalSystem\n");
}

TEST_F(VltscTest, StartStopDelete) {
  // The service may still be pending, so only the first lines are compared. The PID line has to
  // show a nonzero process id.
  vlt::testing::ProgramResult r = Run({"start", "VltTest", "one"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(
      r.out.starts_with("\nSERVICE_NAME: VltTest\n"
                        "        TYPE               : 10  WIN32_OWN_PROCESS\n"
                        "        STATE              : "))
      << r.out;
  EXPECT_NE(r.out.find("        PID                : "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PID                : 0\n"), std::string::npos) << r.out;

  r = Run({"start", "VltTest"});
  // 1056 & 0xFF is 32.
  EXPECT_EQ(r.exit_code, ERROR_SERVICE_ALREADY_RUNNING & 0xFF);
  EXPECT_EQ(r.out,
            "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n\n");

  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  r = Run({"queryex", "VltTest"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(
      r.out.find("        STATE              : 4  RUNNING\n"
                 "                                (STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n"),
      std::string::npos)
      << r.out;

  r = Run({"stop", "VltTest"});
  EXPECT_EQ(r.exit_code, 0);
  // The reply is the latest status: the handler's STOP_PENDING, or STOPPED
  // when ServiceMain has already reported it.
  EXPECT_TRUE(r.out.find("        STATE              : 3  STOP_PENDING\n") != std::string::npos ||
              r.out.find("        STATE              : 1  STOPPED\n") != std::string::npos)
      << r.out;
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  r = Run({"stop", "VltTest"});
  EXPECT_EQ(r.exit_code, ERROR_SERVICE_NOT_ACTIVE & 0xFF);
  EXPECT_EQ(r.out, "[SC] ControlService FAILED 1062:\n\nThe service has not been started.\n\n");

  // Delete runs on the stopped service, so it is removed at once.
  r = Run({"delete", "VltTest"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[SC] DeleteService SUCCESS\n");
  r = Run({"query", "VltTest"});
  // Once deleted, OpenService fails, and the exit status is 1060 & 0xFF.
  EXPECT_EQ(r.exit_code, ERROR_SERVICE_DOES_NOT_EXIST & 0xFF);
  EXPECT_EQ(r.out,
            "[SC] OpenService FAILED 1060:\n\n"
            "The specified service does not exist as an installed service.\n\n");
}

// Usage goes to standard error, so the captured output stays empty. The exit status is 87,
// ERROR_INVALID_PARAMETER.
TEST_F(VltscTest, BadCommandLines) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"query"}, {"frobnicate", "VltTest"}, {"stop", "VltTest", "extra"}}) {
    vlt::testing::ProgramResult r = Run(args);
    EXPECT_EQ(r.exit_code, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
