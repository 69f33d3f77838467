/*
 * Helpers that set up the installed TQ service for tests and drive it through the service control
 * manager. Each call opens its own handles through OpenTQ and closes them before it returns.
 * StartTQ and StopTQ both finish by polling TQStatus through WaitUntil. StopTQ also waits for the
 * service's process itself to end.
 */
#include "TQService.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "machine_root_test.h"
#include "vlt/registry.h"

namespace tq::testing {

namespace {

// Polls CONDITION until it holds or a generous deadline has passed.
bool WaitUntil(const std::function<bool()>& condition) {
  // The condition is checked before the deadline, so a condition that holds at the last poll still
  // returns true.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The service opened with ACCESS; null (and the last error) when it cannot be.
SC_HANDLE OpenTQ(DWORD dwAccess) {
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (hSCM == nullptr) return nullptr;
  SC_HANDLE hService = OpenServiceW(hSCM, kTQServiceName, dwAccess);
  // Only the service handle is returned, so callers have just one handle to close.
  CloseServiceHandle(hSCM);
  return hService;
}

}  // namespace

void WriteMachineKey(std::u16string_view key, std::initializer_list<ConfigValue> values) {
  const std::u16string strKey(key);
  HKEY hKey = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &hKey, nullptr),
            ERROR_SUCCESS);
  for (const ConfigValue& value : values) {
    const std::u16string_view text(value.pszValue);
    EXPECT_EQ(RegSetValueExW(hKey, value.pszName, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.pszValue),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  RegCloseKey(hKey);
}

int RunTQ(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The program path comes first, so {"-Service"} runs `TQ -Service`.
  std::vector<std::string> argv = {vlt::testing::ProgramPath("TQ")};
  argv.insert(argv.end(), args.begin(), args.end());
  return vlt::testing::RunProgram(argv, env).exit_code;
}

SERVICE_STATUS_PROCESS TQStatus() {
  SERVICE_STATUS_PROCESS status = {};
  SC_HANDLE hService = OpenTQ(SERVICE_QUERY_STATUS);
  if (hService == nullptr) return status;
  DWORD cbNeeded = 0;
  // A failed query resets the status to all zero, so callers see state 0 rather than partly filled
  // fields.
  if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &cbNeeded))
    status = {};
  CloseServiceHandle(hService);
  return status;
}

bool WaitForTQState(DWORD state) {
  return WaitUntil([&] { return TQStatus().dwCurrentState == state; });
}

bool StartTQ() {
  SC_HANDLE hService = OpenTQ(SERVICE_START);
  if (hService == nullptr) {
    ADD_FAILURE() << "OpenService: " << GetLastError();
    return false;
  }
  const BOOL bStarted = StartServiceW(hService, 0, nullptr);
  // The error is read before CloseServiceHandle, which could overwrite it.
  const DWORD dwError = GetLastError();
  CloseServiceHandle(hService);
  if (!bStarted) {
    ADD_FAILURE() << "StartService: " << dwError;
    return false;
  }
  return WaitForTQState(SERVICE_RUNNING);
}

bool StopTQ(SERVICE_STATUS* pReply) {
  SC_HANDLE hService = OpenTQ(SERVICE_STOP);
  if (hService == nullptr) return true;  // not installed: nothing runs
  // The process itself is awaited: it reports STOPPED before its last
  // records and its end.
  const DWORD dwProcessId = TQStatus().dwProcessId;
  // The pidfd is opened before STOP is sent, so the process's end can still be awaited afterwards.
  // With no process id the value is -1, and the wait is skipped.
  const int pidfd =
      dwProcessId != 0 ? static_cast<int>(syscall(SYS_pidfd_open, dwProcessId, 0)) : -1;
  SERVICE_STATUS status = {};
  // When the control fails, the reply is all zero.
  if (!ControlService(hService, SERVICE_CONTROL_STOP, &status)) status = {};
  if (pReply != nullptr) *pReply = status;
  CloseServiceHandle(hService);
  bool bEnded = true;
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process exits, so poll returns 1 then, or 0 after 60000
    // ms.
    bEnded = poll(&pfd, 1, 60000) == 1;
    close(pidfd);
  }
  // The manager must also report STOPPED once the process has ended.
  return bEnded && WaitForTQState(SERVICE_STOPPED);
}

}  // namespace tq::testing
