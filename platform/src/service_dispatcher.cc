// The dispatcher, in the service's own process.
//
// StartServiceCtrlDispatcher decides how the process was started: by the
// host of StartService (VLT_SERVICE_NAME and VLT_SERVICE_HOST name the
// service and a host that is our parent), by systemd (NOTIFY_SOCKET), or by
// neither (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT). It takes the instance
// lock, binds the control socket services/NAME/control, runs ServiceMain on
// a thread of its own, and serves on the calling thread one poll set: the
// listening socket, the clients' connections, and an eventfd that
// SetServiceStatus, RegisterServiceCtrlHandler, ServiceMain's return and the
// SIGTERM handler write to. A control is one small request per connection,
// read without blocking (a client that sends nothing holds one slot until
// its deadline, never the loop); the handler runs on the dispatcher's thread
// and the status after it is the reply. STOP is accepted from root and from
// the service's own account only (SO_PEERCRED), INTERROGATE from anyone.
//
// SIGTERM is the STOP control: it is held back until the service has a
// handler and accepts STOP, so a stop that comes during the start is not
// lost. A process started by the host also gets SIGTERM when the host dies
// (its parent-death signal), so a service is never left running
// unsupervised.
//
// Under systemd the state changes also go to NOTIFY_SOCKET as sd_notify(3)
// datagrams. The few lines of that protocol are written here rather than
// taken from libsystemd so that the variable can be removed from the
// environment at once: commands that the service starts must not speak to
// systemd in its name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/error.h"
#include "internal/machine.h"
#include "internal/service.h"
#include "internal/syscall.h"
#include "vlt/service.h"
#include "vlt/text.h"

namespace {

using vlt::internal::ServiceRuntime;
using vlt::internal::ServiceStatusRecord;

constexpr size_t kMaxClients = 32;
constexpr std::chrono::seconds kClientTimeout{10};
constexpr std::chrono::seconds kServiceMainGrace{30};

// sd_notify(3) datagrams to the socket systemd named.
class NotifySocket {
 public:
  // Takes NOTIFY_SOCKET out of the environment; false when it is not set or
  // names no usable socket.
  bool Open() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr) return false;
    std::string name = path;
    unsetenv("NOTIFY_SOCKET");
    if (name.size() < 2 || name.size() >= sizeof addr_.sun_path ||
        (name[0] != '/' && name[0] != '@'))
      return false;
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, name.data(), name.size());
    if (name[0] == '@') addr_.sun_path[0] = '\0';  // the abstract namespace
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                     (name[0] == '/' ? 1 : 0));
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd_ >= 0;
  }
  bool open() const { return fd_ >= 0; }
  void Send(const std::string& message) const {
    if (fd_ < 0) return;
    ssize_t ignored = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr_), length_);
    (void)ignored;
  }

 private:
  int fd_ = -1;
  sockaddr_un addr_ = {};
  socklen_t length_ = 0;
};

// What systemd is told of a state.
std::string NotifyMessage(const SERVICE_STATUS& status) {
  switch (status.dwCurrentState) {
    case SERVICE_START_PENDING:
      return "STATUS=Start pending";
    case SERVICE_RUNNING:
      return "READY=1\nSTATUS=Running";
    case SERVICE_STOP_PENDING:
      return "STOPPING=1\nSTATUS=Stop pending";
    case SERVICE_STOPPED:
      return "STATUS=Stopped, exit code " + std::to_string(status.dwWin32ExitCode);
    case SERVICE_PAUSED:
      return "STATUS=Paused";
    default:
      return "STATUS=Pending";
  }
}

struct Dispatcher {
  std::mutex mutex;
  std::condition_variable changed;
  bool active = false;
  std::u16string name;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  bool stop_requested = false;  // a SIGTERM not delivered yet
  bool main_returned = false;
  int wake_fd = -1;
  std::optional<ServiceRuntime> runtime;  // when the process is this machine's service
  int lock_fd = -1;
  std::int32_t host_pid = 0;
  NotifySocket notify;
  // ServiceMain's arguments, alive as long as the process.
  std::vector<std::u16string> wide_args;
  std::vector<std::string> narrow_args;
};

Dispatcher& D() {
  static Dispatcher* dispatcher = new Dispatcher;  // ServiceMain may outlive every static
  return *dispatcher;
}

// The status handle: one per process.
char g_status_handle_token;
SERVICE_STATUS_HANDLE StatusHandle() {
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_status_handle_token);
}

std::atomic<int> g_signal_wake_fd{-1};
volatile sig_atomic_t g_sigterm = 0;

void Wake(int fd) {
  std::uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

void OnSigterm(int) {
  int saved = errno;
  g_sigterm = 1;
  int fd = g_signal_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) Wake(fd);
  errno = saved;
}

// Whether the process was started by the host of StartService; takes the
// host's settings out of the environment either way, so that the service's
// own children never take them for theirs.
bool StartedByHost(Dispatcher& d, std::vector<std::string>* args) {
  const char* name = std::getenv(vlt::internal::kServiceNameVar);
  const char* host = std::getenv(vlt::internal::kServiceHostVar);
  const char* encoded = std::getenv(vlt::internal::kServiceArgsVar);
  bool ours = name != nullptr && host != nullptr && std::atoi(host) == getppid();
  std::optional<std::vector<std::string>> decoded;
  if (ours) {
    d.name = vlt::Utf8ToUtf16(name);
    d.host_pid = std::atoi(host);
    decoded = vlt::internal::DecodeArguments(encoded != nullptr ? encoded : "");
    if (decoded) *args = *decoded;
  }
  unsetenv(vlt::internal::kServiceNameVar);
  unsetenv(vlt::internal::kServiceHostVar);
  unsetenv(vlt::internal::kServiceArgsVar);
  return ours;
}

// Takes the instance under systemd: only for a registered service that no
// other process runs at the time.
bool TakeInstance(Dispatcher& d) {
  if (!vlt::internal::ServiceRegistered(d.name)) return false;
  ServiceRuntime runtime(d.name);
  if (!runtime.Prepare(geteuid(), getegid())) return false;
  int fd = runtime.OpenLock();
  if (fd < 0) return false;
  bool taken = false;
  if (vlt::internal::LockByte(fd, vlt::internal::kStartLockByte, F_WRLCK, true)) {
    taken = !vlt::internal::ByteLocked(fd, vlt::internal::kInstanceLockByte) &&
            vlt::internal::LockByte(fd, vlt::internal::kInstanceLockByte, F_RDLCK, false);
    vlt::internal::LockByte(fd, vlt::internal::kStartLockByte, F_UNLCK, false);
  }
  if (!taken) {
    close(fd);
    return false;
  }
  d.lock_fd = fd;
  d.runtime.emplace(std::move(runtime));
  return true;
}

// Stores and announces the status; the caller holds the mutex.
void Publish(Dispatcher& d) {
  if (d.runtime) {
    SERVICE_STATUS s = d.status;
    std::int32_t host = d.host_pid;
    d.runtime->Update(d.lock_fd, [&](ServiceStatusRecord& r) {
      r.status = {s.dwServiceType,
                  s.dwCurrentState,
                  s.dwControlsAccepted,
                  s.dwWin32ExitCode,
                  s.dwServiceSpecificExitCode,
                  s.dwCheckPoint,
                  s.dwWaitHint,
                  static_cast<DWORD>(getpid()),
                  0};
      r.host_pid = host;
      return true;
    });
  }
  d.notify.Send(NotifyMessage(d.status));
}

// The listening control socket, or -1 with the last error set.
int BindControlSocket(const ServiceRuntime& runtime) {
  int dir = open(runtime.dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    vlt::internal::SetLastErrorFromErrno(errno);
    return -1;
  }
  // What a killed instance left; this process holds the instance now.
  unlinkat(dir, "control", 0);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control", dir);
  // Every account may connect (to interrogate); who may stop is checked per
  // request.
  bool ok = sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            fchmodat(dir, "control", 0666, 0) == 0 && listen(sock, 16) == 0;
  int err = errno;
  close(dir);
  if (!ok) {
    if (sock >= 0) close(sock);
    vlt::internal::SetLastErrorFromErrno(err);
    return -1;
  }
  return sock;
}

// Runs one control for a sender of account PEER; the reply's result.
DWORD RunControl(Dispatcher& d, DWORD control, uid_t peer) {
  std::unique_lock lock(d.mutex);
  LPHANDLER_FUNCTION handler = d.handler;
  DWORD state = d.status.dwCurrentState;
  if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      if (handler == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      break;
    case SERVICE_CONTROL_STOP:
      if (peer != 0 && peer != geteuid()) return ERROR_ACCESS_DENIED;
      if (handler == nullptr || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      if ((d.status.dwControlsAccepted & SERVICE_ACCEPT_STOP) == 0)
        return ERROR_INVALID_SERVICE_CONTROL;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  lock.unlock();
  handler(control);
  return ERROR_SUCCESS;
}

// Delivers a held-back SIGTERM once the service can take it.
void DeliverStopRequest(Dispatcher& d) {
  std::unique_lock lock(d.mutex);
  if (!d.stop_requested || d.handler == nullptr ||
      (d.status.dwCurrentState != SERVICE_RUNNING && d.status.dwCurrentState != SERVICE_PAUSED) ||
      (d.status.dwControlsAccepted & SERVICE_ACCEPT_STOP) == 0)
    return;
  d.stop_requested = false;
  LPHANDLER_FUNCTION handler = d.handler;
  lock.unlock();
  handler(SERVICE_CONTROL_STOP);
}

struct Client {
  int fd;
  std::chrono::steady_clock::time_point deadline;
  size_t got = 0;
  vlt::internal::ControlRequest request = {};
};

// Reads what has come of a client's request; true when the client is done
// (answered or dropped).
bool ServeClient(Dispatcher& d, Client& c) {
  const ssize_t n = vlt::internal::RetryOnInterrupt([&] {
    return recv(c.fd, reinterpret_cast<char*>(&c.request) + c.got, sizeof c.request - c.got, 0);
  });
  if (n < 0 && errno == EAGAIN) return false;
  if (n <= 0) return true;
  c.got += static_cast<size_t>(n);
  if (c.got < sizeof c.request) return false;
  vlt::internal::ControlReply reply = {vlt::internal::kControlMagic, ERROR_INVALID_DATA, {}};
  ucred peer = {};
  socklen_t length = sizeof peer;
  if (c.request.magic == vlt::internal::kControlMagic &&
      getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
    reply.result = RunControl(d, c.request.control, peer.uid);
  {
    std::lock_guard lock(d.mutex);
    reply.status = d.status;
  }
  ssize_t ignored = send(c.fd, &reply, sizeof reply, MSG_NOSIGNAL);
  (void)ignored;
  return true;
}

// Serves controls until the service has stopped and ServiceMain returned
// (or the grace time after the stop has passed).
void Serve(Dispatcher& d, int listener) {
  std::vector<Client> clients;
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  for (;;) {
    {
      std::lock_guard lock(d.mutex);
      if (g_sigterm) {
        g_sigterm = 0;
        d.stop_requested = true;
      }
      if (d.main_returned && d.status.dwCurrentState != SERVICE_STOPPED) {
        // ServiceMain gave up without a word: the service has ended.
        d.status = {d.status.dwServiceType, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
        Publish(d);
      }
      if (d.status.dwCurrentState == SERVICE_STOPPED && !stopped_at)
        stopped_at = std::chrono::steady_clock::now();
      if (stopped_at &&
          (d.main_returned || std::chrono::steady_clock::now() - *stopped_at >= kServiceMainGrace))
        break;
    }
    DeliverStopRequest(d);

    std::vector<pollfd> fds = {{d.wake_fd, POLLIN, 0}};
    if (listener >= 0 && !stopped_at) fds.push_back({listener, POLLIN, 0});
    size_t first_client = fds.size();
    auto now = std::chrono::steady_clock::now();
    auto next = stopped_at ? *stopped_at + kServiceMainGrace : now + std::chrono::hours(1);
    for (const Client& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      now = std::chrono::steady_clock::now();
      std::erase_if(clients, [&](const Client& c) {
        if (c.deadline > now) return false;
        close(c.fd);
        return true;
      });
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      ssize_t ignored = read(d.wake_fd, &count, sizeof count);
      (void)ignored;
    }
    for (size_t i = first_client; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Client& c = clients[i - first_client];
      if (ServeClient(d, c)) {
        close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    if (listener >= 0 && first_client > 1 && (fds[1].revents & POLLIN)) {
      int fd;
      while ((fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
        if (clients.size() >= kMaxClients) {
          close(fd);
          continue;
        }
        clients.push_back({fd, std::chrono::steady_clock::now() + kClientTimeout});
      }
    }
  }
  for (const Client& c : clients) close(c.fd);
}

// The dispatcher of either width: RUN_MAIN starts ServiceMain with the
// arguments (the service's name first) on a thread of its own.
template <class StartMain>
BOOL Dispatch(std::u16string_view table_name, StartMain start_main) {
  Dispatcher& d = D();
  {
    std::lock_guard lock(d.mutex);
    if (d.active) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
  }
  std::vector<std::string> args;
  if (StartedByHost(d, &args)) {
    // A service must not outlive its host, which alone records its end.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    d.runtime.emplace(d.name);
    d.lock_fd = d.runtime->OpenLock();
    if (d.lock_fd < 0 ||
        !vlt::internal::LockByte(d.lock_fd, vlt::internal::kInstanceLockByte, F_RDLCK, false)) {
      d.runtime.reset();
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    if (getppid() != d.host_pid) d.stop_requested = true;  // the host is gone already
  } else if (d.notify.Open()) {
    d.name = table_name;
    TakeInstance(d);
  } else {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  args.insert(args.begin(), vlt::Utf16ToUtf8(d.name));

  d.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int listener = d.runtime ? BindControlSocket(*d.runtime) : -1;
  if (d.wake_fd < 0 || (d.runtime && listener < 0)) {
    DWORD error = d.wake_fd < 0 ? vlt::internal::ErrorFromErrno(errno) : GetLastError();
    SetLastError(error);
    return FALSE;
  }
  g_signal_wake_fd.store(d.wake_fd);
  struct sigaction action = {}, previous = {};
  action.sa_handler = OnSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, &previous);
  {
    std::lock_guard lock(d.mutex);
    d.active = true;
    Publish(d);
  }
  bool started = true;
  try {
    std::thread([&d, start_main, args] {
      start_main(d, args);
      std::lock_guard lock(d.mutex);
      d.main_returned = true;
      Wake(d.wake_fd);
    }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  if (started) Serve(d, listener);
  sigaction(SIGTERM, &previous, nullptr);
  if (listener >= 0) {
    close(listener);
    unlink(d.runtime->ControlPath().c_str());
  }
  std::lock_guard lock(d.mutex);
  d.active = false;
  if (!started) {
    SetLastError(ERROR_SERVICE_NO_THREAD);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  if (lpServiceStartTable == nullptr || lpServiceStartTable[0].lpServiceName == nullptr ||
      lpServiceStartTable[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LPSERVICE_MAIN_FUNCTIONW main = lpServiceStartTable[0].lpServiceProc;
  return Dispatch(lpServiceStartTable[0].lpServiceName,
                  [main](Dispatcher& d, const std::vector<std::string>& args) {
                    std::vector<LPWSTR> argv;
                    d.wide_args.clear();
                    for (const std::string& arg : args)
                      d.wide_args.push_back(vlt::Utf8ToUtf16(arg));
                    for (std::u16string& arg : d.wide_args) argv.push_back(arg.data());
                    argv.push_back(nullptr);
                    main(static_cast<DWORD>(args.size()), argv.data());
                  });
}

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
  if (lpServiceStartTable == nullptr || lpServiceStartTable[0].lpServiceName == nullptr ||
      lpServiceStartTable[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LPSERVICE_MAIN_FUNCTIONA main = lpServiceStartTable[0].lpServiceProc;
  return Dispatch(vlt::Utf8ToUtf16(lpServiceStartTable[0].lpServiceName),
                  [main](Dispatcher& d, const std::vector<std::string>& args) {
                    std::vector<LPSTR> argv;
                    d.narrow_args = args;
                    for (std::string& arg : d.narrow_args) argv.push_back(arg.data());
                    argv.push_back(nullptr);
                    main(static_cast<DWORD>(args.size()), argv.data());
                  });
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                  LPHANDLER_FUNCTION lpHandlerProc) {
  Dispatcher& d = D();
  std::lock_guard lock(d.mutex);
  if (!d.active) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (lpHandlerProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  d.handler = lpHandlerProc;
  Wake(d.wake_fd);
  return StatusHandle();
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName,
                                                  LPHANDLER_FUNCTION lpHandlerProc) {
  return RegisterServiceCtrlHandlerW(nullptr, lpHandlerProc);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  Dispatcher& d = D();
  if (hServiceStatus != StatusHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpServiceStatus == nullptr || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
      lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::lock_guard lock(d.mutex);
  d.status = *lpServiceStatus;
  Publish(d);
  Wake(d.wake_fd);
  return TRUE;
}
