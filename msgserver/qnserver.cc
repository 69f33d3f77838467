// qnserver: the Quillon message server. Drains the shared buffer and
// delivers its records to the handler objects of the routes configured in
// the registry (routes.h), offering the stream to `qndump --follow`.
//
//   qnserver               run as the service "QNServer" (by the service
//                          control manager or by systemd)
//   qnserver --foreground  run in a terminal until SIGINT or SIGTERM
//   qnserver --install     register the service (demand start, LocalSystem)
//                          and make the reader lock
//   qnserver --remove      delete the service
//
// What happens is reported to the event log under the source "Quillon".
// Exit codes: 0 done, 1 failure (on standard error), 2 wrong usage.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "observers.h"
#include "server.h"
#include "stop_signals.h"
#include "vlt/module.h"
#include "vlt/service.h"
#include "vlt/text.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

constexpr WCHAR kServiceName[] = u"QNServer";
constexpr WCHAR kDisplayName[] = u"Quillon message server";

constexpr char kUsage[] =
    "Usage: qnserver [--foreground | --install | --remove]\n"
    "The Quillon message server: delivers the records of the shared buffer to the\n"
    "handlers of the routes under HKLM\\SOFTWARE\\Veltrane\\Quillon\\Message server\\Routes.\n"
    "  (none)        run as the service QNServer\n"
    "  --foreground  run in this terminal until SIGINT or SIGTERM\n"
    "  --install     register the service QNServer and make the reader lock\n"
    "  --remove      delete the service QNServer\n";

SERVICE_STATUS_HANDLE g_hStatus = nullptr;
std::mutex g_mutex;
std::condition_variable g_stop;
bool g_bStopping = false;

void RequestStop() {
  std::lock_guard lock(g_mutex);
  g_bStopping = true;
  g_stop.notify_all();
}

void WaitForStop() {
  std::unique_lock lock(g_mutex);
  g_stop.wait(lock, [] { return g_bStopping; });
}

void Report(DWORD dwState, DWORD dwAccepted, DWORD dwExitCode = NO_ERROR, DWORD dwWaitHint = 0) {
  SERVICE_STATUS status = {
      SERVICE_WIN32_OWN_PROCESS, dwState, dwAccepted, dwExitCode, 0, 0, dwWaitHint};
  SetServiceStatus(g_hStatus, &status);
}

void WINAPI Handler(DWORD dwControl) {
  if (dwControl != SERVICE_CONTROL_STOP) return;
  Report(
      SERVICE_STOP_PENDING, 0, NO_ERROR,
      static_cast<DWORD>(std::chrono::milliseconds(QNMessageServer::kStopTimeout).count()) + 5000);
  RequestStop();
}

// Runs the server until a stop is asked for; a Win32 code.
DWORD Serve(void (*pfnRunning)()) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  QNMessageServer server;
  const DWORD dwError = server.Start();
  if (dwError == ERROR_SUCCESS) {
    pfnRunning();
    WaitForStop();
    server.Stop();
  }
  CoUninitialize();
  return dwError;
}

void WINAPI ServiceMain(DWORD /*dwArgc*/, LPWSTR* /*lpszArgv*/) {
  g_hStatus = RegisterServiceCtrlHandlerW(kServiceName, Handler);
  if (g_hStatus == nullptr) return;
  Report(SERVICE_START_PENDING, 0, NO_ERROR, 10000);
  const DWORD dwError = Serve([] { Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP); });
  Report(SERVICE_STOPPED, 0, dwError);
}

int RunInForeground() {
  QNCallOnStopSignal(RequestStop);
  const DWORD dwError = Serve([] { std::fprintf(stderr, "qnserver: running\n"); });
  if (dwError == ERROR_SERVICE_ALREADY_RUNNING) {
    std::fprintf(stderr, "qnserver: another message server runs on this machine root\n");
    return kFailed;
  }
  if (dwError != ERROR_SUCCESS) {
    std::fprintf(stderr, "qnserver: cannot start (error %u)\n", static_cast<unsigned>(dwError));
    return kFailed;
  }
  return kDone;
}

int Fail(const char* pszWhat) {
  std::fprintf(stderr, "qnserver: %s failed (error %u)\n", pszWhat,
               static_cast<unsigned>(GetLastError()));
  return kFailed;
}

int Install() {
  WCHAR szPath[MAX_PATH];
  if (GetModuleFileNameW(nullptr, szPath, MAX_PATH) == 0) return Fail("GetModuleFileName");
  const std::u16string strImage = u"\"" + std::u16string(szPath) + u"\"";
  SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (hManager == nullptr) return Fail("OpenSCManager");
  SC_HANDLE hService =
      CreateServiceW(hManager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                     strImage.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  const int nResult = hService != nullptr ? kDone : Fail("CreateService");
  if (hService != nullptr) CloseServiceHandle(hService);
  CloseServiceHandle(hManager);
  // A qndump --follow that finds the lock hands the buffer over to the
  // server's first read; without it the two may read beside each other
  // until the viewer's next look.
  if (nResult == kDone) {
    const int lock = QNOpenReaderLock(true);
    if (lock >= 0)
      close(lock);
    else
      std::fprintf(
          stderr,
          "qnserver: the reader lock %s cannot be made (%s); the server makes it when it starts\n",
          QNReaderLockPath().c_str(), std::strerror(errno));
  }
  return nResult;
}

int Remove() {
  SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (hManager == nullptr) return Fail("OpenSCManager");
  SC_HANDLE hService = OpenServiceW(hManager, kServiceName, SERVICE_ALL_ACCESS);
  const int nResult =
      hService != nullptr && DeleteService(hService) ? kDone : Fail("DeleteService");
  if (hService != nullptr) CloseServiceHandle(hService);
  CloseServiceHandle(hManager);
  return nResult;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  if (argc == 2) {
    if (std::strcmp(argv[1], "--foreground") == 0) return RunInForeground();
    if (std::strcmp(argv[1], "--install") == 0) return Install();
    if (std::strcmp(argv[1], "--remove") == 0) return Remove();
    if (std::strcmp(argv[1], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return kDone;
    }
    std::fprintf(stderr, "qnserver: unknown argument '%s'\n%s", argv[1], kUsage);
    return kUsageError;
  }
  WCHAR szName[] = u"QNServer";
  SERVICE_TABLE_ENTRYW table[] = {{szName, ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return kDone;
  if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fprintf(stderr, "qnserver: not started as a service; use --foreground in a terminal\n%s",
                 kUsage);
    return kUsageError;
  }
  return Fail("StartServiceCtrlDispatcher");
}
