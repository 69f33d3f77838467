// The test class's server run as a service, for the activation tests. Each
// start appends "started" to $VLT_ROOT/com_service.log. With the argument
// "fail" (of its image path) it stops at once with exit code 1 without
// publishing; with "hold" it publishes only once the auto-reset event
// Global\ComTestPublish is set. Otherwise it serves the test class until STOP.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "com_test_object.h"
#include "vlt/service.h"
#include "vlt/sync.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_mutex;
std::condition_variable g_stop;
bool g_stopping = false;
bool g_fail = false;
bool g_hold = false;

void LogStart() {
  const char* root = std::getenv("VLT_ROOT");
  const std::string path = std::string(root != nullptr ? root : ".") + "/com_service.log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char line[] = "started\n";
  ssize_t ignored = write(fd, line, sizeof line - 1);
  (void)ignored;
  close(fd);
}

void Report(DWORD state, DWORD accepted, DWORD exit_code = 0) {
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, state, accepted, exit_code, 0, 0, 0};
  SetServiceStatus(g_handle, &status);
}

void WINAPI Handler(DWORD dwControl) {
  if (dwControl != SERVICE_CONTROL_STOP) return;
  Report(SERVICE_STOP_PENDING, 0);
  std::lock_guard lock(g_mutex);
  g_stopping = true;
  g_stop.notify_all();
}

void WINAPI ServiceMain(DWORD /*dwNumServicesArgs*/, LPWSTR* lpServiceArgVectors) {
  g_handle = RegisterServiceCtrlHandlerW(lpServiceArgVectors[0], Handler);
  if (g_handle == nullptr) return;
  LogStart();
  if (g_fail) {
    Report(SERVICE_STOPPED, 0, 1);
    return;
  }
  Report(SERVICE_START_PENDING, 0);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (g_hold) {
    HANDLE publish = CreateEventW(nullptr, FALSE, FALSE, u"Global\\ComTestPublish");
    WaitForSingleObject(publish, INFINITE);
    CloseHandle(publish);
  }
  DWORD cookie = 0;
  IClassFactory* factory = NewTestObjectFactory(nullptr, nullptr);
  const HRESULT hr = CoRegisterClassObject(CLSID_TestObject, factory, CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();
  if (FAILED(hr)) {
    Report(SERVICE_STOPPED, 0, 2);
    return;
  }
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  {
    std::unique_lock lock(g_mutex);
    g_stop.wait(lock, [] { return g_stopping; });
  }
  CoRevokeClassObject(cookie);
  CoUninitialize();
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    g_fail = g_fail || std::strcmp(argv[i], "fail") == 0;
    g_hold = g_hold || std::strcmp(argv[i], "hold") == 0;
  }
  WCHAR name[] = u"ComTest";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 3;
}
