// A service for the tests of the console's restart, run by the service
// control manager: it runs until it is stopped. With --never-stop it answers
// the stop with STOP_PENDING and then never stops.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "vlt/service.h"

namespace {

SERVICE_STATUS_HANDLE g_hStatus;
bool g_bNeverStop = false;
std::mutex g_mutex;
std::condition_variable g_cvStop;
bool g_bStop = false;

void Report(DWORD dwState) {
  SERVICE_STATUS ss = {};
  ss.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ss.dwCurrentState = dwState;
  ss.dwControlsAccepted = dwState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(g_hStatus, &ss);
}

void Handler(DWORD dwControl) {
  if (dwControl != SERVICE_CONTROL_STOP) return;
  Report(SERVICE_STOP_PENDING);
  if (g_bNeverStop) return;
  std::lock_guard lock(g_mutex);
  g_bStop = true;
  g_cvStop.notify_one();
}

void ServiceMain(DWORD, LPWSTR*) {
  g_hStatus = RegisterServiceCtrlHandlerW(u"", Handler);
  Report(SERVICE_RUNNING);
  std::unique_lock lock(g_mutex);
  g_cvStop.wait(lock, [] { return g_bStop; });
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  g_bNeverStop = argc > 1 && std::strcmp(argv[1], "--never-stop") == 0;
  WCHAR szName[] = u"Torvik And Skerra";
  const SERVICE_TABLE_ENTRYW aEntries[] = {{szName, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(aEntries) ? 0 : 1;
}
