// Process creation, process handles and the reaping of children.
//
// A child is started with posix_spawn, which in this C library is a
// vfork-style clone: its cost does not grow with the parent's memory, and an
// exec failure comes back as the call's error. The argument vector is the
// command line split by the C run-time's rules; the line itself travels to
// the child in kCommandLineVariable (see cmdline.cc). Descriptors 3 and up
// are closed in the child, whatever flags they carry; the signal mask is
// emptied and every disposition reset, as a new Windows process starts with
// none of its parent's.
//
// The platform's own interpreter (vltcmd, the file itself however it is
// named) given a command does nothing but exec /bin/sh -c with it, so the
// shell is started in its place, with the command and environment it would
// have had: one exec per command, as a shell started directly costs.
//
// Each child is one ChildState, shared by its process and thread objects. It
// holds a pidfd: waits poll it and the exit status is collected with waitid
// on it, so nothing here ever reaps a child that is not ours (the test
// harness and other code keep waiting for their own children by pid). When
// the last handle closes before the child has been reaped, its pidfd goes to
// the reaper: one thread per process, started on first need, that sleeps on
// an epoll set of such pidfds and reaps each child as it ends. So a child
// whose handles are closed at once never stays a zombie, and nothing polls.
#include "internal/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/error.h"
#include "internal/file.h"
#include "internal/handle.h"
#include "internal/syscall.h"
#include "vlt/error.h"
#include "vlt/process.h"
#include "vlt/text.h"

extern char** environ;

namespace vlt::internal {
namespace {

constexpr DWORD kSupportedFlags =
    DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT | CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW;
constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";

template <class T>
T Fail(DWORD code, T result) {
  SetLastError(code);
  return result;
}

// waitid on a pidfd (P_PIDFD is newer than this C library's headers).
int WaitIdOnPidfd(int pidfd, siginfo_t* info, int options) {
  constexpr auto kPidfd = static_cast<idtype_t>(3);
  *info = {};
  return RetryOnInterrupt([&] { return waitid(kPidfd, static_cast<id_t>(pidfd), info, options); });
}

DWORD ExitCodeOf(const siginfo_t& info) {
  DWORD status = static_cast<DWORD>(info.si_status);
  return info.si_code == CLD_EXITED ? status : 128 + status;
}

// Reaps children whose handles are all closed, as they end.
class Reaper {
 public:
  // Takes over PIDFD of a child not yet reaped. Only when no reaper can run
  // (no thread or epoll set to be had) does it wait for the child here.
  static void Adopt(int pidfd) {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread runs to the end
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    if (reaper->epoll_fd_ < 0 || epoll_ctl(reaper->epoll_fd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
      siginfo_t info;
      WaitIdOnPidfd(pidfd, &info, WEXITED);
      close(pidfd);
    }
  }

 private:
  Reaper() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd_ < 0) return;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
      close(epoll_fd_);
      epoll_fd_ = -1;
    }
  }

  void Run() {
    epoll_event events[16];
    for (;;) {
      int n = epoll_wait(epoll_fd_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        int pidfd = events[i].data.fd;
        siginfo_t info;
        if (WaitIdOnPidfd(pidfd, &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) continue;
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, pidfd, nullptr);
        close(pidfd);
      }
    }
  }

  int epoll_fd_;
};

// One started child: its pidfd and, once reaped, its exit code.
class ChildState {
 public:
  explicit ChildState(int pidfd) : pidfd_(pidfd) {}
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  ~ChildState() {
    if (TryReap())
      close(pidfd_);
    else
      Reaper::Adopt(pidfd_);
  }

  DWORD Wait(DWORD ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!TryReap()) {
      int timeout = -1;
      if (ms != INFINITE) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      pollfd pfd{pidfd_, POLLIN, 0};
      int rc = poll(&pfd, 1, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        SetLastErrorFromErrno(errno);
        return WAIT_FAILED;
      }
      if (rc == 0) return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0;
  }

  DWORD ExitCode() {
    if (!TryReap()) return STILL_ACTIVE;
    std::lock_guard<std::mutex> lock(mutex_);
    return exit_code_;
  }

 private:
  bool TryReap() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return true;
    siginfo_t info;
    if (WaitIdOnPidfd(pidfd_, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return false;
    exit_code_ = ExitCodeOf(info);
    reaped_ = true;
    return true;
  }

  std::mutex mutex_;
  bool reaped_ = false;
  DWORD exit_code_ = 0;
  const int pidfd_;
};

// The process handle and the first-thread handle of a child: both are
// signalled when it ends.
template <ObjectType kObjectType>
class ChildObject final : public KernelObject {
 public:
  static constexpr ObjectType kType = kObjectType;
  explicit ChildObject(std::shared_ptr<ChildState> child)
      : KernelObject(kType), child_(std::move(child)) {}
  DWORD Wait(DWORD ms) override { return child_->Wait(ms); }
  ChildState& child() { return *child_; }

 private:
  std::shared_ptr<ChildState> child_;
};
using ProcessObject = ChildObject<ObjectType::kProcess>;
using FirstThreadObject = ChildObject<ObjectType::kThread>;

// What CreateProcessA and CreateProcessW ask for, in UTF-8.
struct LaunchRequest {
  std::optional<std::string> application;
  std::optional<std::string> command_line;
  std::optional<std::vector<std::string>> environment;  // none: the caller's
  std::optional<std::string> directory;                 // none: the caller's
  DWORD flags = 0;
};

// The status of PATH when it is a regular file the caller may execute;
// *EXISTS is set when it exists at all.
std::optional<struct stat> ExecutableFile(const std::string& path, bool* exists = nullptr) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  if (exists != nullptr) *exists = true;
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return std::nullopt;
  return st;
}

// The path of the program a command line's first token names, or the error.
DWORD FindProgram(const std::string& name, std::string* path) {
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  if (name.find_first_of("/\\") != std::string::npos) {
    *path = NativePath(name);  // posix_spawn tells what is wrong with it
    return ERROR_SUCCESS;
  }
  bool exists = false;
  std::string candidate = ProgramDirectory() + "/" + name;
  if (ExecutableFile(candidate, &exists)) {
    *path = std::move(candidate);
    return ERROR_SUCCESS;
  }
  const char* search = std::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : kDefaultPath;
  while (!dirs.empty()) {
    std::string_view dir = dirs.substr(0, dirs.find(':'));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    if (dir.empty()) continue;  // the current directory is never searched
    candidate.assign(dir).append("/").append(name);
    if (ExecutableFile(candidate, &exists)) {
      *path = std::move(candidate);
      return ERROR_SUCCESS;
    }
  }
  return exists ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

std::string Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool IsVariable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The given environment or ours, without a command line carried to us.
std::vector<std::string> BaseEnvironment(const LaunchRequest& request) {
  std::vector<std::string> env;
  auto keep = [&env](std::string_view entry) {
    if (!IsVariable(entry, kCommandLineVariable)) env.emplace_back(entry);
  };
  if (request.environment) {
    for (const std::string& entry : *request.environment) keep(entry);
  } else {
    for (char** e = environ; *e != nullptr; ++e) keep(*e);
  }
  return env;
}

// The child's environment, carrying its command line.
std::vector<std::string> ChildEnvironment(const LaunchRequest& request, const std::string& line) {
  std::vector<std::string> env = BaseEnvironment(request);
  env.push_back(std::string(kCommandLineVariable) + "=" + line);
  return env;
}

// The status of PROGRAM when it is the platform's own interpreter: the very
// file, whatever path, link or name leads to it.
std::optional<struct stat> OwnInterpreterFile(const std::string& program) {
  static const std::string own = DefaultInterpreter(ProgramDirectory());
  std::optional<struct stat> target = ExecutableFile(program);
  struct stat interpreter;
  if (!target || stat(own.c_str(), &interpreter) != 0 || target->st_dev != interpreter.st_dev ||
      target->st_ino != interpreter.st_ino)
    return std::nullopt;
  return target;
}

// The command PROGRAM runs for LINE when PROGRAM is the platform's own
// interpreter and LINE gives it one; none otherwise. A set-user or set-group
// bit would give its shell other credentials than the caller's, so such a
// file is started as it is.
std::optional<std::string_view> InterpreterCommandFor(const std::string& program,
                                                      std::string_view line) {
  std::optional<std::string_view> command = vlt::InterpreterCommand(line);
  if (!command || command->empty()) return std::nullopt;
  std::optional<struct stat> target = OwnInterpreterFile(program);
  bool same = target && (target->st_mode & (S_ISUID | S_ISGID)) == 0;
  return same ? command : std::nullopt;
}

// The environment the interpreter at PROGRAM hands its shell: its start-up
// drops the carried command line and adds COMSPEC and COMPUTERNAME when
// missing, for a program in its directory.
std::vector<std::string> InterpreterEnvironment(const LaunchRequest& request,
                                                const std::string& program) {
  std::vector<std::string> env = BaseEnvironment(request);
  auto is_set = [&env](const char* name) {
    return std::any_of(env.begin(), env.end(),
                       [name](const std::string& entry) { return IsVariable(entry, name); });
  };
  auto directory = [&program] {
    char real[PATH_MAX];
    if (realpath(program.c_str(), real) == nullptr) return std::string();
    std::string_view path(real);
    return std::string(path.substr(0, path.rfind('/')));
  };
  for (const EnvironmentVariable& variable : MissingWindowsVariables(is_set, directory))
    env.push_back(std::string(variable.name) + "=" + variable.value);
  return env;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// posix_spawn of PROGRAM; its error number, 0 once the child runs it.
int Spawn(const SpawnSetup& setup, const std::string& program, std::vector<std::string> args,
          std::vector<std::string> env, pid_t* pid) {
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(env);
  return posix_spawn(pid, program.c_str(), &setup.actions, &setup.attr, cargs.data(), cenv.data());
}

BOOL Launch(const LaunchRequest& request, LPPROCESS_INFORMATION info) {
  std::string line;
  std::vector<std::string> args;
  if (request.command_line) {
    line = *request.command_line;
    args = vlt::SplitCommandLine(line);
  } else {
    line = QuoteProgramName(*request.application);
  }
  if (args.empty() && request.application) args.push_back(*request.application);

  std::string program;
  if (request.application) {
    program = NativePath(*request.application);
  } else {
    DWORD error = args.empty() ? ERROR_FILE_NOT_FOUND : FindProgram(args[0], &program);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
  }
  program = Absolute(program);  // a relative name means the caller's directory

  SpawnSetup setup;
  if (request.directory) {
    std::string dir = NativePath(*request.directory);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY, FALSE);
    posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());
  }
  short attr_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if ((request.flags & DETACHED_PROCESS) != 0) {
    attr_flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, attr_flags);

  // The platform's interpreter would only exec its shell: starting the shell
  // here spares an exec and a program start per command. Should the shell
  // not start, the interpreter is started after all and reports it.
  pid_t pid = -1;
  int rc = -1;
  if (std::optional<std::string_view> command = InterpreterCommandFor(program, line))
    rc = Spawn(setup, vlt::kShellProgram, vlt::ShellArguments(*command),
               InterpreterEnvironment(request, program), &pid);
  if (rc != 0) rc = Spawn(setup, program, std::move(args), ChildEnvironment(request, line), &pid);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return FALSE;
  }

  // This C library's pidfd_open has no C linkage in C++; the system call has.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child cannot be waited for or reaped as ours:
    // it must not run on untracked.
    DWORD error = ErrorFromErrno(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Fail(error, FALSE);
  }
  auto child = std::make_shared<ChildState>(pidfd);
  HANDLE process = InsertHandle(new ProcessObject(child));
  HANDLE thread = process != nullptr ? InsertHandle(new FirstThreadObject(child)) : nullptr;
  if (thread == nullptr) {
    if (process != nullptr) CloseHandle(process);
    kill(pid, SIGKILL);  // the child state reaps it
    return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  info->hProcess = process;
  info->hThread = thread;
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

template <class Char>
std::vector<std::string> EnvironmentEntries(const Char* block) {
  std::vector<std::string> env;
  for (const Char* p = block; *p != 0;) {
    std::basic_string_view<Char> entry(p);
    if constexpr (std::is_same_v<Char, WCHAR>)
      env.push_back(vlt::Utf16ToUtf8(entry));
    else
      env.emplace_back(entry);
    p += entry.size() + 1;
  }
  return env;
}

// The entries of an lpEnvironment block, 8-bit or UTF-16 as FLAGS say.
std::vector<std::string> EnvironmentBlock(LPVOID block, DWORD flags) {
  if ((flags & CREATE_UNICODE_ENVIRONMENT) != 0)
    return EnvironmentEntries(static_cast<const WCHAR*>(block));
  return EnvironmentEntries(static_cast<const char*>(block));
}

std::string Utf8(const char* text) { return text; }
std::string Utf8(const WCHAR* text) { return vlt::Utf16ToUtf8(text); }

// Both forms of CreateProcess: checks the arguments, converts the texts.
template <class Char, class StartupInfo>
BOOL CreateProcessT(const Char* application, const Char* command_line, DWORD flags,
                    LPVOID environment, const Char* directory, const StartupInfo* startup_info,
                    LPPROCESS_INFORMATION process_info) {
  if ((application == nullptr && command_line == nullptr) || startup_info == nullptr ||
      process_info == nullptr || (flags & ~kSupportedFlags) != 0 ||
      (startup_info->dwFlags & STARTF_USESTDHANDLES) != 0)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  LaunchRequest request;
  if (application != nullptr) request.application = Utf8(application);
  if (command_line != nullptr) request.command_line = Utf8(command_line);
  if (directory != nullptr) request.directory = Utf8(directory);
  if (environment != nullptr) request.environment = EnvironmentBlock(environment, flags);
  request.flags = flags;
  return Launch(request, process_info);
}

}  // namespace
}  // namespace vlt::internal

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  return vlt::internal::CreateProcessT(lpApplicationName, lpCommandLine, dwCreationFlags,
                                       lpEnvironment, lpCurrentDirectory, lpStartupInfo,
                                       lpProcessInformation);
}

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  return vlt::internal::CreateProcessT(lpApplicationName, lpCommandLine, dwCreationFlags,
                                       lpEnvironment, lpCurrentDirectory, lpStartupInfo,
                                       lpProcessInformation);
}

bool vlt::IsCommandInterpreter(std::string_view program) {
  std::string path;
  if (vlt::internal::FindProgram(std::string(program), &path) != ERROR_SUCCESS) return false;
  return vlt::internal::OwnInterpreterFile(vlt::internal::Absolute(path)).has_value();
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (lpExitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hProcess == GetCurrentProcess()) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto* process = vlt::internal::LookupHandleAs<vlt::internal::ProcessObject>(hProcess);
  if (process == nullptr) return FALSE;
  *lpExitCode = process->child().ExitCode();
  return TRUE;
}
