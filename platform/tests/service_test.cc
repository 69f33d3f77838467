/*
 * Checks the service control manager emulation end to end: creating services and what reaches the
 * registry, name and display-name clashes, refused arguments and rights, the start, query and stop
 * cycle, control timeouts, quoted image paths, killed and deleted services, dependencies, running
 * under systemd, and control by another account. The fixture opens a manager handle in SetUp.
 * Install records each name in installed_ before creating it, so TearDown can stop, and if needed
 * kill, whatever a test left running. Status, WaitForState, Run and Stop poll
 * QueryServiceStatusEx, and Log reads the service.log whose lines the tests compare. Tests that
 * need another account rerun this binary as a child in the role "nobody" and branch on ChildRole
 * first.
 */
#include "vlt/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/service.h"
#include "machine_root_test.h"
#include "notify_socket.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ChildRole;
using vlt::testing::ProgramPath;
using vlt::testing::StartChild;
using vlt::testing::WaitUntil;

// Default service name for Install and most tests; it also appears in the expected log lines
// ("main VltTest"), so changing it changes those strings.
constexpr WCHAR kName[] = u"VltTest";

class ServiceTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Full access is needed because tests create services through this handle; the ASSERT ends the
    // test before any test body runs with a null manager.
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << GetLastError();
  }

  void TearDown() override {
    // Nothing a test started may outlive it.
    for (const std::u16string& name : installed_) {
      // Opening fails for names whose creation was refused, because Install records a name even
      // then, so the stop is only tried for services that exist.
      SC_HANDLE h = OpenServiceW(scm_, name.c_str(), SERVICE_ALL_ACCESS);
      if (h != nullptr) {
        SERVICE_STATUS status;
        // The result is ignored: a service that has already stopped refuses the stop, and the wait
        // below covers both cases.
        ControlService(h, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(h);
      }
      // The runtime is asked directly rather than through the handle, so a service that can no
      // longer be opened, such as one already deleted, is still waited for.
      vlt::internal::ServiceRuntime runtime(name);
      // If the service does not stop within WaitUntil's limit, its recorded process is killed. A
      // process id of 0 means none is known, and kill(0, ...) would signal this whole process
      // group, hence the check.
      if (!WaitUntil([&] { return !runtime.Running(); })) {
        SERVICE_STATUS_PROCESS s = runtime.Current();
        if (s.dwProcessId != 0) kill(static_cast<pid_t>(s.dwProcessId), SIGKILL);
        WaitUntil([&] { return !runtime.Running(); });
      }
    }
    // Closed only after the loop, which still opens services through it.
    CloseServiceHandle(scm_);
    // The base teardown runs last, once no service process is left using the machine root.
    MachineRootTest::TearDown();
  }

  // Builds a Windows-style command line: the quoted path of the test service, then the arguments
  // after a blank. For example, "exit=7" gives "\"<path>/vlt_test_service\" exit=7", so a path
  // with blanks stays one program.
  static std::u16string Image(const std::string& args = "") {
    std::string image = "\"" + ProgramPath("vlt_test_service") + "\"";
    if (!args.empty()) image += " " + args;
    return vlt::Utf8ToUtf16(image);
  }

  // May return null; callers check it. The name is recorded first so TearDown covers it whatever
  // the outcome. dependencies is a list of names, each ending in a null, closed by an extra null.
  SC_HANDLE Install(const WCHAR* name = kName, const std::u16string& image = Image(),
                    const WCHAR* dependencies = nullptr, DWORD start = SERVICE_DEMAND_START) {
    installed_.emplace_back(name);
    return CreateServiceW(scm_, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, dependencies,
                          nullptr, nullptr);
  }

  // The buffer is exactly one SERVICE_STATUS_PROCESS, so needed is not used. On failure the EXPECT
  // records it and the zeroed status comes back; state 0 matches no service state, so a waiting
  // caller keeps polling.
  static SERVICE_STATUS_PROCESS Status(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                     sizeof status, &needed))
        << GetLastError();
    return status;
  }

  static bool WaitForState(SC_HANDLE h, DWORD state) {
    return WaitUntil([&] { return Status(h).dwCurrentState == state; });
  }

  // Starts the service and waits until it runs.
  static bool Run(SC_HANDLE h) {
    // A successful StartServiceW only means the start has begun (the state may still be pending),
    // so Run then waits for RUNNING.
    if (!StartServiceW(h, 0, nullptr)) {
      ADD_FAILURE() << "StartService: " << GetLastError();
      return false;
    }
    return WaitForState(h, SERVICE_RUNNING);
  }

  // Stops the service and waits until it has stopped.
  static bool Stop(SC_HANDLE h) {
    SERVICE_STATUS status;
    // The reply to a stop may still be STOP_PENDING, so Stop then waits for STOPPED.
    if (!ControlService(h, SERVICE_CONTROL_STOP, &status)) {
      ADD_FAILURE() << "ControlService: " << GetLastError();
      return false;
    }
    return WaitForState(h, SERVICE_STOPPED);
  }

  std::string Log() const {
    // When the file is missing or empty, the stream yields nothing and Log returns an empty
    // string.
    std::ifstream in(Root() + "/service.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Owned by the fixture: opened in SetUp, closed in TearDown.
  SC_HANDLE scm_ = nullptr;
  // May hold names that were never created and may hold the same name twice; TearDown copes with
  // both.
  std::vector<std::u16string> installed_;
};

HKEY OpenServiceKey(const WCHAR* name) {
  HKEY key = nullptr;
  std::u16string path = std::u16string(vlt::internal::kServicesKey) + u"\\" + name;
  // The result code is not checked; callers treat a null key as "no such key", which the deletion
  // tests rely on.
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  return key;
}

DWORD RegDword(HKEY key, const WCHAR* value) {
  // 0xFFFFFFFF stays in data when the read fails, so a failed read matches none of the small
  // expected values.
  DWORD data = 0xFFFFFFFF, size = sizeof data, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size),
            ERROR_SUCCESS)
      << vlt::Utf16ToUtf8(value);
  EXPECT_EQ(type, REG_DWORD);
  return data;
}

// Returns the raw data, terminating nulls included. size is in bytes, so a REG_MULTI_SZ "RPCSS" of
// 14 bytes gives the 7 units "RPCSS\0\0". At most 512 units are read.
std::u16string RegText(HKEY key, const WCHAR* value, DWORD expected_type) {
  WCHAR data[512] = {};
  DWORD size = sizeof data, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
            ERROR_SUCCESS)
      << vlt::Utf16ToUtf8(value);
  EXPECT_EQ(type, expected_type) << vlt::Utf16ToUtf8(value);
  return std::u16string(data, size / sizeof(WCHAR));
}

TEST_F(ServiceTest, CreateKeepsTheValuesWindowsKeeps) {
  const std::u16string image = u"\"C:\\Program Files\\TQ\\TQ.exe\" -Service";
  // Recorded by hand because this test calls CreateServiceW directly, with a display name, a
  // dependency and automatic start.
  installed_.emplace_back(u"Torvik And Skerra");
  SC_HANDLE h = CreateServiceW(scm_, u"Torvik And Skerra", u"Torvik And Skerra", SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                               image.c_str(), nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
  ASSERT_NE(h, nullptr) << GetLastError();
  CloseServiceHandle(h);

  // Opened with the name in lower case: the key lookup ignores case.
  HKEY key = OpenServiceKey(u"torvik and skerra");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(RegDword(key, u"Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(RegDword(key, u"Start"), SERVICE_AUTO_START);
  EXPECT_EQ(RegDword(key, u"ErrorControl"), SERVICE_ERROR_NORMAL);
  // ImagePath is stored expandable, together with its terminating null, which RegText keeps.
  EXPECT_EQ(RegText(key, u"ImagePath", REG_EXPAND_SZ), image + u'\0');
  // 17 characters plus the terminating null make the 18 units compared.
  EXPECT_EQ(RegText(key, u"DisplayName", REG_SZ), std::u16string(u"Torvik And Skerra\0", 18));
  EXPECT_EQ(RegText(key, u"DependOnService", REG_MULTI_SZ), std::u16string(u"RPCSS\0\0", 7));
  // No account was given, so LocalSystem is stored.
  EXPECT_EQ(RegText(key, u"ObjectName", REG_SZ), std::u16string(u"LocalSystem\0", 12));
  RegCloseKey(key);

  // Names compare without regard to case; the configuration reads back in
  // both widths.
  h = OpenServiceW(scm_, u"TORVIK AND SKERRA", SERVICE_QUERY_CONFIG);
  ASSERT_NE(h, nullptr) << GetLastError();
  DWORD needed = 0;
  // A null buffer of size 0 fails with ERROR_INSUFFICIENT_BUFFER and reports the size needed.
  EXPECT_FALSE(QueryServiceConfigW(h, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  // One byte less than needed also fails, so needed is the exact minimum.
  EXPECT_FALSE(QueryServiceConfigW(h, config, needed - 1, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(QueryServiceConfigW(h, config, needed, &needed)) << GetLastError();
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), image);
  // A load order group that was never given reads back as an empty string, not a null pointer.
  EXPECT_EQ(std::u16string(config->lpLoadOrderGroup), u"");
  // Read with an explicit length of 7 so that both terminators of the list are compared.
  EXPECT_EQ(std::u16string(config->lpDependencies, 7), std::u16string(u"RPCSS\0\0", 7));
  EXPECT_EQ(std::u16string(config->lpServiceStartName), u"LocalSystem");
  EXPECT_EQ(std::u16string(config->lpDisplayName), u"Torvik And Skerra");

  std::vector<BYTE> narrow(4096);
  auto* config_a = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(narrow.data());
  // The narrow call gets a generous fixed buffer; its strings come back converted to single-byte
  // text.
  ASSERT_TRUE(QueryServiceConfigA(h, config_a, static_cast<DWORD>(narrow.size()), &needed));
  EXPECT_STREQ(config_a->lpBinaryPathName, "\"C:\\Program Files\\TQ\\TQ.exe\" -Service");
  EXPECT_STREQ(config_a->lpDependencies, "RPCSS");
  // "RPCSS" takes indices 0 to 4, its null is at 5, and the null at 6 closes the list.
  EXPECT_EQ(config_a->lpDependencies[6], '\0');
  CloseServiceHandle(h);

  // The narrow create with the name in lower case meets the existing service: names clash without
  // regard to case in either width.
  EXPECT_EQ(CreateServiceA(scm_, "torvik and skerra", nullptr, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           "x", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
}

// A display name may be no other service's name or display name; the name
// itself is the display name when none is given.
TEST_F(ServiceTest, DisplayNamesAreUnique) {
  const std::u16string image = Image();
  // Records every name, refused or not, so TearDown tries each one.
  auto create = [&](const WCHAR* name, const WCHAR* display) {
    installed_.emplace_back(name);
    return CreateServiceW(scm_, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                          nullptr, nullptr, nullptr, nullptr);
  };
  SC_HANDLE first = create(u"First", u"Shared Display");
  ASSERT_NE(first, nullptr) << GetLastError();
  CloseServiceHandle(first);

  struct Case {
    const char* what;
    const WCHAR* name;
    const WCHAR* display;
    DWORD error;
  };
  // Every clash is found without regard to case. A name equal to another service's name gives
  // ERROR_SERVICE_EXISTS; a name or display name equal to a display name or name elsewhere gives
  // ERROR_DUPLICATE_SERVICE_NAME.
  const auto cases = std::to_array<Case>({
      {"another's display name", u"Second", u"shared display", ERROR_DUPLICATE_SERVICE_NAME},
      {"another's name", u"Third", u"FIRST", ERROR_DUPLICATE_SERVICE_NAME},
      {"the name as display name", u"Shared Display", nullptr, ERROR_DUPLICATE_SERVICE_NAME},
      {"the name another's display name", u"Shared Display", u"Own Display",
       ERROR_DUPLICATE_SERVICE_NAME},
      {"the name taken", u"first", u"Other Display", ERROR_SERVICE_EXISTS},
      {"free", u"Fourth", u"Fourth Display", ERROR_SUCCESS},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SC_HANDLE h = create(c.name, c.display);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_NE(h, nullptr) << GetLastError();
      CloseServiceHandle(h);
      continue;
    }
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The refused "Second" left nothing behind under its name.
  EXPECT_EQ(OpenServiceW(scm_, u"Second", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// A key below Services without a Type value (a Debug switch key made before
// the service, the event log's key) is no service, and installing over it
// keeps what it holds.
TEST_F(ServiceTest, KeyWithoutTypeIsNoService) {
  HKEY debug;
  // Creating the Debug subkey also creates the service's own key, with no Type value in it.
  std::u16string path = std::u16string(vlt::internal::kServicesKey) + u"\\" + kName + u"\\Debug";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &debug, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(debug);
  // The bare key is not taken for a service.
  EXPECT_EQ(OpenServiceW(scm_, kName, SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE h = Install();
  ASSERT_NE(h, nullptr) << GetLastError();
  // The subkey made before the install is still there after it.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &debug), ERROR_SUCCESS);
  RegCloseKey(debug);
  // Deleting the service takes the key with all below it.
  EXPECT_TRUE(DeleteService(h));
  // The service was never started, so deletion removes its key at once, unlike the running case
  // below, which has to wait.
  EXPECT_EQ(OpenServiceKey(kName), nullptr);
  CloseServiceHandle(h);
}

TEST_F(ServiceTest, RefusesBadArguments) {
  struct Case {
    const char* what;
    const WCHAR* name;
    DWORD type;
    DWORD start;
    const WCHAR* image;
    const WCHAR* account;
    DWORD error;
  };
  // 257 characters is refused as too long.
  const std::u16string long_name(257, u'x');
  const auto cases = std::to_array<Case>({
      {"empty name", u"", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"x", nullptr,
       ERROR_INVALID_NAME},
      {"name too long", long_name.c_str(), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"x",
       nullptr, ERROR_INVALID_NAME},
      {"slash in name", u"a/b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"x", nullptr,
       ERROR_INVALID_NAME},
      {"backslash in name", u"a\\b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"x", nullptr,
       ERROR_INVALID_NAME},
      {"driver", u"drv", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, u"x", nullptr,
       ERROR_INVALID_PARAMETER},
      {"shared process", u"shr", SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START, u"x", nullptr,
       ERROR_INVALID_PARAMETER},
      {"boot start", u"boot", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, u"x", nullptr,
       ERROR_INVALID_PARAMETER},
      {"no image", u"noimage", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"", nullptr,
       ERROR_INVALID_PARAMETER},
      {"unknown account", u"acct", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"x",
       u".\\no-such-account-here", ERROR_INVALID_SERVICE_ACCOUNT},
      {"domain account", u"dom", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"x",
       u"DOMAIN\\user", ERROR_INVALID_SERVICE_ACCOUNT},
  });
  // Each case must fail with no handle and leave exactly its error; every case uses a different
  // name, so no case clashes with another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CreateServiceW(scm_, c.name, nullptr, SERVICE_ALL_ACCESS, c.type, c.start,
                             SERVICE_ERROR_NORMAL, c.image, nullptr, nullptr, nullptr, c.account,
                             nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(OpenServiceW(scm_, u"missing", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // Only the local manager can be opened; a remote machine name is refused.
  EXPECT_EQ(OpenSCManagerW(u"\\\\elsewhere.example", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // A pointer that was never returned as a handle is refused with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(&installed_)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A handle checks the rights it was opened with.
  SC_HANDLE h = Install();
  ASSERT_NE(h, nullptr);
  CloseServiceHandle(h);
  // Reopened with query rights only, so start and delete are refused even to the caller that
  // created the service with full access.
  h = OpenServiceW(scm_, kName, SERVICE_QUERY_STATUS);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(h);
}

TEST_F(ServiceTest, StartQueryStop) {
  SC_HANDLE h = Install();
  ASSERT_NE(h, nullptr) << GetLastError();
  // A freshly installed service is stopped, with exit code 0.
  SERVICE_STATUS_PROCESS before = Status(h);
  EXPECT_EQ(before.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(before.dwWin32ExitCode, 0u);
  SERVICE_STATUS status;
  // Stopping a service that is not running is refused.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // The expected log line shows the service receiving its own name followed by these two start
  // arguments.
  LPCWSTR args[] = {u"first", u"two words"};
  ASSERT_TRUE(StartServiceW(h, 2, args)) << GetLastError();
  // Right after a successful start the state is already past STOPPED, so a second start is refused
  // as already running.
  EXPECT_NE(Status(h).dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(WaitForState(h, SERVICE_RUNNING));
  SERVICE_STATUS_PROCESS running = Status(h);
  EXPECT_NE(running.dwProcessId, 0u);
  // The test service accepts only the stop control.
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP);
  // Signal 0 delivers nothing; it only checks that the process exists.
  EXPECT_EQ(kill(static_cast<pid_t>(running.dwProcessId), 0), 0);

  // INTERROGATE (4) and STOP (1) are the "control 4" and "control 1" lines of the log.
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // The reply is the latest status: the handler's STOP_PENDING, or STOPPED
  // when ServiceMain has already reported it (as on Windows).
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
              status.dwCurrentState == SERVICE_STOPPED)
      << status.dwCurrentState;
  ASSERT_TRUE(WaitForState(h, SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS stopped = Status(h);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  // The process id goes back to 0 once the service has stopped.
  EXPECT_EQ(stopped.dwProcessId, 0u);
  EXPECT_EQ(Log(), "main VltTest first two words\ncontrol 4\ncontrol 1\nstopped\n");
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // A new start works as soon as the status says STOPPED.
  ASSERT_TRUE(Run(h));
  ASSERT_TRUE(Stop(h));
  CloseServiceHandle(h);
}

// A handler that does not return in time fails the control with the
// status the service last reported; the service takes controls again once
// the handler has returned. The test setting cuts the 30 seconds to 30 ms.
TEST_F(ServiceTest, HandlerThatDoesNotReturnTimesOut) {
  // Manual reset (TRUE), so once set the event stays signalled. With the "hold" argument the
  // service's handler is held until the SetEvent below.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"Global\\VltTestRelease");
  ASSERT_NE(release, nullptr) << GetLastError();
  SC_HANDLE h = Install();
  ASSERT_NE(h, nullptr) << GetLastError();
  LPCWSTR args[] = {u"hold"};
  ASSERT_TRUE(StartServiceW(h, 1, args)) << GetLastError();
  ASSERT_TRUE(WaitForState(h, SERVICE_RUNNING));

  // Set only around this one control, so the later Stop runs with the normal timeout.
  ASSERT_EQ(setenv("VLT_SERVICE_CONTROL_TIMEOUT_SCALE", "1000", 1), 0);
  SERVICE_STATUS status = {};
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  unsetenv("VLT_SERVICE_CONTROL_TIMEOUT_SCALE");
  // Even on timeout the reply carries the last status the service reported.
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP);

  ASSERT_TRUE(SetEvent(release));
  ASSERT_TRUE(Stop(h));
  // The interrogate that timed out was still delivered ("control 4") before the stop.
  EXPECT_EQ(Log(), "main VltTest hold\ncontrol 4\ncontrol 1\nstopped\n");
  CloseHandle(release);
  CloseServiceHandle(h);
}

// The image path is a Windows command line: a quoted path with blanks is
// one program, what follows its arguments.
TEST_F(ServiceTest, QuotedImagePathAndTheExitCodeOfTheStop) {
  const std::string dir = Root() + "/Program Files";
  // Both the directory and the link name contain a blank, so the image path works only if its
  // quotes keep the program as one word; exit=7 becomes the service's exit code at stop.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(symlink(ProgramPath("vlt_test_service").c_str(), (dir + "/test service").c_str()), 0);
  SC_HANDLE h = Install(kName, vlt::Utf8ToUtf16("\"" + dir + "/test service\" exit=7"));
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(Run(h));
  ASSERT_TRUE(Stop(h));
  EXPECT_EQ(Status(h).dwWin32ExitCode, 7u);
  CloseServiceHandle(h);
}

TEST_F(ServiceTest, KilledServiceIsStoppedWithItsStatusAndStartsAgain) {
  SC_HANDLE h = Install();
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(Run(h));
  pid_t pid = static_cast<pid_t>(Status(h).dwProcessId);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitForState(h, SERVICE_STOPPED));
  // A service ended by a signal gets 128 plus the signal number, as a shell reports it: 128 + 9 =
  // 137 for SIGKILL.
  EXPECT_EQ(Status(h).dwWin32ExitCode, 128u + SIGKILL);
  SERVICE_STATUS status;
  // Once it is stopped, even interrogate is refused as not active.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(Run(h));
  // The restart runs in a new process.
  EXPECT_NE(static_cast<pid_t>(Status(h).dwProcessId), pid);
  ASSERT_TRUE(Stop(h));
  EXPECT_EQ(Status(h).dwWin32ExitCode, 0u);
  CloseServiceHandle(h);
}

TEST_F(ServiceTest, DeletedWhileRunningGoesWhenItStops) {
  SC_HANDLE h = Install();
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(Run(h));
  ASSERT_TRUE(DeleteService(h)) << GetLastError();
  HKEY key = OpenServiceKey(kName);
  ASSERT_NE(key, nullptr);
  // Deleting a running service only sets DeleteFlag to 1; its key stays until it stops.
  EXPECT_EQ(RegDword(key, u"DeleteFlag"), 1u);
  RegCloseKey(key);
  // While it is marked, a second delete and a new install of the same name are both refused.
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(Install(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // The key goes only once the stop has finished, which comes after ControlService returns, so the
  // test polls for it.
  ASSERT_TRUE(WaitUntil([] {
    HKEY k = OpenServiceKey(kName);
    if (k != nullptr) RegCloseKey(k);
    return k == nullptr;
  }));
  // The still-open handle keeps working, but starting is refused.
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  CloseServiceHandle(h);
  EXPECT_EQ(OpenServiceW(scm_, kName, SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The name is free again.
  h = Install();
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Status(h).dwWin32ExitCode, 0u);
  CloseServiceHandle(h);
}

TEST_F(ServiceTest, StartFailures) {
  SC_HANDLE h = Install(kName, u"\"/no/such/program\" -Service");
  ASSERT_NE(h, nullptr) << GetLastError();
  // A missing program fails the start itself with ERROR_FILE_NOT_FOUND, and the state never leaves
  // STOPPED.
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
  CloseServiceHandle(h);

  // A disabled start type makes the service refuse to start.
  h = Install(u"Disabled", Image(), nullptr, SERVICE_DISABLED);
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
  CloseServiceHandle(h);
}

// A dependency that is no service here (RPCSS) counts as running; one that
// is a service here is started first.
TEST_F(ServiceTest, DependenciesStartFirst) {
  SC_HANDLE dependency = Install(u"Dependency");
  ASSERT_NE(dependency, nullptr) << GetLastError();
  SC_HANDLE h = Install(u"Dependent", Image(), u"RPCSS\0Dependency\0");
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  // Just after the dependent's start returns, the dependency is already past STOPPED: starting the
  // dependent started it.
  EXPECT_NE(Status(dependency).dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(WaitForState(h, SERVICE_RUNNING));
  ASSERT_TRUE(WaitForState(dependency, SERVICE_RUNNING));
  CloseServiceHandle(h);
  CloseServiceHandle(dependency);
}

TEST_F(ServiceTest, PlainProgramIsNoService) {
  // Run directly, outside the manager and with no NOTIFY_SOCKET, the program prints "plain" with
  // an error code and exits with 3.
  vlt::testing::ProgramResult result = vlt::testing::RunProgram({ProgramPath("vlt_test_service")});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "plain 1063\n");
}

// The test is systemd: it binds NOTIFY_SOCKET, reads what the service says
// and stops it with SIGTERM.
TEST_F(ServiceTest, RunsUnderSystemd) {
  // Setting() yields the NOTIFY_SOCKET entry passed to the program's environment.
  vlt::testing::NotifySocket notify(Root() + "/notify");
  vlt::testing::ChildProcess service =
      vlt::testing::StartProgram({ProgramPath("vlt_test_service")}, {notify.Setting()});
  // READY=1 arrives with STATUS=Running, after an earlier "Start pending" status.
  std::string started = notify.ReadUntil("READY=1");
  EXPECT_NE(started.find("READY=1\nSTATUS=Running"), std::string::npos) << started;
  EXPECT_NE(started.find("STATUS=Start pending"), std::string::npos) << started;
  // SIGTERM reaches the service as a stop, the only control in this log.
  service.Kill(SIGTERM);
  std::string stopping = notify.ReadUntil("STATUS=Stopped");
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
  EXPECT_NE(stopping.find("STATUS=Stopped, exit code 0"), std::string::npos) << stopping;
  EXPECT_EQ(service.WaitExitCode(), 0);
  EXPECT_EQ(Log(), "main VltTest\ncontrol 1\nstopped\n");
}

// Under systemd a registered service is seen and controlled as one started
// by StartService.
TEST_F(ServiceTest, SystemdServiceIsSeenByTheManager) {
  SC_HANDLE h = Install();
  ASSERT_NE(h, nullptr) << GetLastError();
  // The abstract socket name (leading @) includes this process's id, so parallel runs do not share
  // it; the registered service started this way is found as running with this child's pid.
  vlt::testing::ChildProcess service =
      vlt::testing::StartProgram({ProgramPath("vlt_test_service")},
                                 {"NOTIFY_SOCKET=@vlt-test-notify-" + std::to_string(getpid())});
  ASSERT_TRUE(WaitForState(h, SERVICE_RUNNING));
  EXPECT_EQ(static_cast<pid_t>(Status(h).dwProcessId), service.pid());
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  SERVICE_STATUS status;
  // A stop sent through the manager ends the process with exit code 0 and leaves the state
  // STOPPED.
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(service.WaitExitCode(), 0);
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
  CloseServiceHandle(h);
}

// Only root and the service's own account may stop it; every account may
// ask for its status. The child drops to nobody.
TEST_F(ServiceTest, ControlRefusedToAnotherAccount) {
  if (ChildRole() == "nobody") {
    ASSERT_EQ(setgid(65534), 0);
    ASSERT_EQ(setuid(65534), 0);
    // Without root, full access to the manager is refused, but connecting is allowed.
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(scm, nullptr) << GetLastError();
    // The stop right is refused when the service is opened.
    EXPECT_EQ(OpenServiceW(scm, kName, SERVICE_STOP), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SC_HANDLE h = OpenServiceW(scm, kName, SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
    ASSERT_NE(h, nullptr) << GetLastError();
    SERVICE_STATUS status;
    EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    // Straight to the socket, past the handle's rights: the service itself
    // refuses.
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = vlt::internal::ServiceRuntime(kName).ControlPath();
    // The address was zeroed and the path must be shorter than sun_path, so its terminating null
    // stays in place.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    vlt::internal::ControlRequest request = {vlt::internal::kControlMagic, SERVICE_CONTROL_STOP};
    ASSERT_EQ(send(sock, &request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
    vlt::internal::ControlReply reply = {};
    ASSERT_EQ(recv(sock, &reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply.result, ERROR_ACCESS_DENIED);
    EXPECT_EQ(reply.status.dwCurrentState, SERVICE_RUNNING);
    close(sock);
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
    return;
  }
  // Switching the child to another account needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  SC_HANDLE h = Install();
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(Run(h));
  // The child, as nobody, must be able to reach the machine root to find the service's control
  // socket.
  ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
  EXPECT_EQ(StartChild("nobody").WaitExitCode(), 0);
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_RUNNING);
  // No stop reached the service, so its log has no "control 1" line.
  EXPECT_EQ(Log().find("control 1"), std::string::npos);
  ASSERT_TRUE(Stop(h));
  CloseServiceHandle(h);
}

// A service of a local account started by root runs as that account and
// takes the controls of root and of its own account. The child, as nobody,
// stops it and starts it again.
TEST_F(ServiceTest, RunsAsItsLocalAccount) {
  const passwd* account = getpwnam("nobody");
  ASSERT_NE(account, nullptr);
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  if (ChildRole() == "nobody") {
    ASSERT_EQ(setgid(gid), 0);
    ASSERT_EQ(setuid(uid), 0);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(scm, nullptr) << GetLastError();
    SC_HANDLE h = OpenServiceW(scm, kName, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(h, nullptr) << GetLastError();
    // The service runs as nobody, so this account may stop it and start it again.
    EXPECT_TRUE(Stop(h));
    EXPECT_TRUE(Run(h));
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a service as another account";
  // What the account must reach: the machine root, the image (the build
  // tree may lie where nobody can reach it) and the log.
  ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
  const std::string image = Root() + "/vlt_test_service";
  // Copied to where nobody can execute it.
  std::filesystem::copy_file(ProgramPath("vlt_test_service"), image);
  ASSERT_EQ(chmod(image.c_str(), 0755), 0);
  const int log = open((Root() + "/service.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(log, 0);
  // fchmod because the process umask may have removed bits from the mode given to open; the
  // service, running as nobody, must be able to write the log.
  ASSERT_EQ(fchmod(log, 0666), 0);
  close(log);

  installed_.emplace_back(kName);
  // ".\\nobody" names the local account the service must run as.
  SC_HANDLE h = CreateServiceW(scm_, kName, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               vlt::Utf8ToUtf16("\"" + image + "\"").c_str(), nullptr, nullptr,
                               nullptr, u".\\nobody", nullptr);
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(Run(h));
  SERVICE_STATUS_PROCESS running = Status(h);
  struct stat process;
  // The owner of /proc/<pid> is the process's user, which shows that the service runs as nobody.
  ASSERT_EQ(stat(("/proc/" + std::to_string(running.dwProcessId)).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, uid);
  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  EXPECT_EQ(StartChild("nobody").WaitExitCode(), 0);
  // The child's last step was a start, so the service is running again under a new process.
  ASSERT_TRUE(WaitForState(h, SERVICE_RUNNING));
  ASSERT_TRUE(Stop(h));
  EXPECT_EQ(Status(h).dwWin32ExitCode, 0u);
  // Two runs: the first saw this test's interrogate and stop, the second only the final stop.
  EXPECT_EQ(Log(),
            "main VltTest\ncontrol 4\ncontrol 1\nstopped\n"
            "main VltTest\ncontrol 1\nstopped\n");
  CloseServiceHandle(h);
}

}  // namespace
