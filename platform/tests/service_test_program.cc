// A service for the service tests. It writes what happens to it, one line
// each, to $VLT_ROOT/service.log: "main ARGS...", "control N", "stopped".
// It accepts STOP; on STOP it reports STOP_PENDING from the handler and
// STOPPED from ServiceMain, with the exit code given by an argument
// "exit=N" (of StartService or of the image path). With the StartService
// argument "hold" its handler keeps INTERROGATE until the event
// Global\VltTestRelease is set. Started as a plain program it prints
// "plain N" with the dispatcher's error and ends with 3.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "vlt/service.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_mutex;
std::condition_variable g_stop;
bool g_stopping = false;
DWORD g_exit_code = 0;
HANDLE g_release = nullptr;  // with "hold"

void Log(const std::string& line) {
  const char* root = std::getenv("VLT_ROOT");
  std::string path = std::string(root != nullptr ? root : ".") + "/service.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

void Report(DWORD state, DWORD accepted, DWORD exit_code = 0) {
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, state, accepted, exit_code, 0, 0, 0};
  SetServiceStatus(g_handle, &status);
}

void TakeExitCode(const std::string& arg) {
  if (arg.starts_with("exit=")) g_exit_code = static_cast<DWORD>(std::atoi(arg.c_str() + 5));
}

void WINAPI Handler(DWORD dwControl) {
  Log("control " + std::to_string(dwControl));
  if (dwControl == SERVICE_CONTROL_INTERROGATE && g_release != nullptr)
    WaitForSingleObject(g_release, INFINITE);
  if (dwControl != SERVICE_CONTROL_STOP) return;
  Report(SERVICE_STOP_PENDING, 0);
  std::lock_guard lock(g_mutex);
  g_stopping = true;
  g_stop.notify_all();
}

void WINAPI ServiceMain(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors) {
  std::string line = "main";
  for (DWORD i = 0; i < dwNumServicesArgs; ++i) {
    std::string arg = vlt::Utf16ToUtf8(lpServiceArgVectors[i]);
    TakeExitCode(arg);
    if (arg == "hold") g_release = CreateEventW(nullptr, TRUE, FALSE, u"Global\\VltTestRelease");
    line += " " + arg;
  }
  g_handle = RegisterServiceCtrlHandlerW(lpServiceArgVectors[0], Handler);
  if (g_handle == nullptr) {
    Log("no handler " + std::to_string(GetLastError()));
    return;
  }
  Log(line);
  Report(SERVICE_START_PENDING, 0);
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  std::unique_lock lock(g_mutex);
  g_stop.wait(lock, [] { return g_stopping; });
  Log("stopped");
  Report(SERVICE_STOPPED, 0, g_exit_code);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) TakeExitCode(argv[i]);
  WCHAR name[] = u"VltTest";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::printf("plain %u\n", static_cast<unsigned>(GetLastError()));
    return 3;
  }
  return 0;
}
