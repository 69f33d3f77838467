// vltsvchost: the supervising parent of one running service.
//
//   vltsvchost NAME IMAGE-PATH ACCOUNT [ARGUMENT...]
//
// Started only by StartService, with descriptor 3 the service's lock file
// (holding the instance lock for the starter, which this process keeps while
// it lives) and descriptor 4 a pipe on which the starter waits for a
// HostReady message. The host leaves its first process at once, so that it
// is nobody's child, takes the service's account, starts the image and waits
// for it; when the image ends without having reported SERVICE_STOPPED it
// records STOPPED with its exit code (as GetExitCodeProcess gives it). Then it removes the control
// socket the process may have left, completes a deletion that waited for the stop, and ends, which
// releases the instance lock.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/error.h"
#include "internal/machine.h"
#include "internal/service.h"
#include "vlt/process.h"
#include "vlt/sync.h"
#include "vlt/text.h"

extern char** environ;

namespace {

using vlt::internal::ServiceRuntime;
using vlt::internal::ServiceStatusRecord;

constexpr int kLockFd = 3;
constexpr int kReadyFd = 4;
constexpr char kStandardPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

void Report(std::uint32_t error, std::uint32_t pid) {
  vlt::internal::HostReady message = {error, pid};
  ssize_t ignored = write(kReadyFd, &message, sizeof message);
  (void)ignored;
  close(kReadyFd);
}

bool TakeAccount(const vlt::internal::ServiceAccount& account) {
  if (geteuid() == account.uid) return true;
  if (initgroups(account.name.c_str(), account.gid) != 0 || setgid(account.gid) != 0 ||
      setuid(account.uid) != 0) {
    vlt::internal::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// The service's environment: the platform's settings (all this process
// has), a standard PATH, the account's identity, and what the dispatcher
// needs.
std::vector<std::string> ServiceEnvironment(const vlt::internal::ServiceAccount& account,
                                            const std::string& name,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "VLT_", 4) == 0) env.emplace_back(*e);
  env.push_back(std::string("PATH=") + kStandardPath);
  env.push_back("HOME=" + account.home);
  env.push_back("USER=" + account.name);
  env.push_back("LOGNAME=" + account.name);
  env.push_back(std::string(vlt::internal::kServiceNameVar) + "=" + name);
  env.push_back(std::string(vlt::internal::kServiceHostVar) + "=" + std::to_string(getpid()));
  env.push_back(std::string(vlt::internal::kServiceArgsVar) + "=" +
                vlt::internal::EncodeArguments(args));
  return env;
}

// Starts the image, a Windows command line, detached with ENV (NAME=value
// strings); its process handle, or null with the last error set.
HANDLE LaunchImage(const std::string& image, const std::vector<std::string>& env, DWORD* pid) {
  std::string block;
  for (const std::string& entry : env) block += entry + '\0';
  block += '\0';
  std::u16string line = vlt::Utf8ToUtf16(image);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, block.data(),
                      u"/", &startup, &info))
    return nullptr;
  CloseHandle(info.hThread);
  *pid = info.dwProcessId;
  return info.hProcess;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || fcntl(kLockFd, F_GETFD) < 0 || fcntl(kReadyFd, F_GETFD) < 0) return 2;
  fcntl(kLockFd, F_SETFD, FD_CLOEXEC);
  fcntl(kReadyFd, F_SETFD, FD_CLOEXEC);
  pid_t child = fork();
  if (child < 0) {
    Report(vlt::internal::ErrorFromErrno(errno), 0);
    return 1;
  }
  if (child > 0) _exit(0);
  // Signals meant for whoever started us, or sent to every process at
  // shutdown, must not end the service's record keeper before the service.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) signal(sig, SIG_IGN);

  const std::string name = argv[1];
  const std::string image = argv[2];
  const std::u16string service = vlt::Utf8ToUtf16(name);
  const std::vector<std::string> args(argv + 4, argv + argc);
  ServiceRuntime runtime(service);
  vlt::internal::ServiceAccount account;
  if (!vlt::internal::LookupServiceAccount(vlt::Utf8ToUtf16(argv[3]), &account) ||
      !TakeAccount(account)) {
    Report(GetLastError(), 0);
    return 1;
  }
  const std::int32_t host = getpid();
  runtime.Update(kLockFd, [&](ServiceStatusRecord& r) {
    r.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0, 0, 0};
    r.host_pid = host;
    return true;
  });
  DWORD pid = 0;
  HANDLE process = LaunchImage(image, ServiceEnvironment(account, name, args), &pid);
  if (process == nullptr) {
    DWORD error = GetLastError();
    runtime.Update(kLockFd, [&](ServiceStatusRecord& r) {
      r.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, error, 0, 0, 0, 0, 0};
      r.host_pid = 0;
      return true;
    });
    Report(error, 0);
    return 1;
  }
  runtime.Update(kLockFd, [&](ServiceStatusRecord& r) {
    // The service may have reported already; then it has given its pid.
    if (r.status.dwProcessId != 0) return false;
    r.status.dwProcessId = pid;
    return true;
  });
  Report(ERROR_SUCCESS, pid);

  DWORD exit_code = ERROR_PROCESS_ABORTED;
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &exit_code))
    exit_code = ERROR_PROCESS_ABORTED;
  CloseHandle(process);
  runtime.Update(kLockFd, [&](ServiceStatusRecord& r) {
    if (r.status.dwCurrentState != SERVICE_STOPPED) {
      r.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, exit_code, 0, 0, 0, 0, 0};
    }
    // The host's pid stays until it has ended, so a starter can wait for it.
    r.status.dwProcessId = 0;
    return true;
  });
  unlink(runtime.ControlPath().c_str());
  // No process of the instance is left: a deletion that waited may end it.
  close(kLockFd);
  vlt::internal::CompleteServiceDeletion(service);
  return 0;
}
