// Named pipes on Unix stream sockets under the machine root.
//
// A pipe is the socket file pipe/<name> (the name case-folded and escaped as
// MachineFileName escapes it). Its server holds an OFD lock on
// pipe/<name>.lock for as long as the pipe lives, so that creators agree on
// who owns a name without a race, and a pipe whose server died (the kernel
// drops the lock) can be made anew over its stale socket file. The pipe
// directory is sticky and open to all: every account may make pipes, none
// may remove another's.
//
// Windows pipes say "busy" to a client while their one instance is taken;
// a socket would queue the client in its backlog instead. So each server end
// has a keeper thread that accepts every connection at once and answers it:
// a client opens by sending 'O' and is told 'C' (connected: it is now the
// pipe's client and writes its data) or 'B' (busy, and closed); a client
// that waits for the pipe sends 'W', is told the server's default time-out
// (4 bytes, little-endian) and then 'A' as soon as the instance listens
// again. The keeper never blocks on a client: connections whose request has
// not arrived, and waiting clients, sit in its poll set.
//
// The server end's state (listening, connected, disconnected) lives under a
// mutex that the keeper and the calling threads share. The connected
// client's socket is held by a shared pointer, so DisconnectNamedPipe can
// shut it down while another thread reads from it: the reader sees the end
// of data and the descriptor is closed by whoever lets go of it last.
// CancelIoEx sets a flag and an eventfd that the blocking calls wait on
// beside their socket; the call that fails on it clears both.
//
// Socket addresses are bound through /proc/self/fd/<pipe directory>/, so
// their length does not depend on how deep the machine root lies.
#include "internal/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/machine.h"
#include "internal/security.h"
#include "internal/syscall.h"
#include "vlt/error.h"
#include "vlt/pipe.h"
#include "vlt/text.h"

namespace vlt::internal {
namespace {

constexpr char kOpenRequest = 'O';
constexpr char kWaitRequest = 'W';
constexpr char kConnectedReply = 'C';
constexpr char kBusyReply = 'B';
constexpr char kAvailableReply = 'A';

constexpr size_t kMaxFileNameBytes = 80;
// The keeper answers at once; this only bounds a client's wait for a keeper
// that is stuck or a socket that is no pipe.
constexpr int kReplyTimeoutMs = 30000;
// Connections whose request has not come a keeper holds at most (a new one
// closes the oldest), and waiting clients (more are closed: they see the
// pipe as gone).
constexpr size_t kMaxPendingClients = 64;
constexpr size_t kMaxWaitingClients = 1024;
constexpr DWORD kDefaultWaitMs = 50;  // a default time-out of 0 means this

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

template <class T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool HasPipePrefix(std::string_view path) {
  return path.size() >= kPipePrefix.size() &&
         lstrcmpiA(std::string(path.substr(0, kPipePrefix.size())).c_str(), kPipePrefix.data()) ==
             0;
}

// The file name under the pipe directory for the pipe path PATH, or false
// with the last error. The name may have parts ("App\Feed"), and a slash
// between them is a backslash, as Windows reads it. A part that is empty,
// "." or ".." would make Windows name another path, so it is refused. The
// escaping writes every backslash as %5C: the name is one file of the
// directory.
bool PipeFileName(std::string_view path, std::string* file) {
  if (!HasPipePrefix(path)) return Fail(ERROR_INVALID_NAME, false);
  std::string name(path.substr(kPipePrefix.size()));
  std::replace(name.begin(), name.end(), '/', '\\');
  for (size_t start = 0;;) {
    const size_t end = std::min(name.find('\\', start), name.size());
    const std::string_view part = std::string_view(name).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return Fail(ERROR_INVALID_NAME, false);
    if (end == name.size()) break;
    start = end + 1;
  }
  // Windows compares pipe names without regard to case.
  *file = MachineFileName(Utf16ToUtf8(ToUpper(Utf8ToUtf16(name))));
  if (file->size() > kMaxFileNameBytes) return Fail(ERROR_FILENAME_EXCED_RANGE, false);
  return true;
}

std::string PipeDirectory() { return MachineRoot() + "/pipe"; }

// The pipe directory, opened to reach names in it; made when CREATE.
bool OpenPipeDirectory(bool create, UniqueFd* dir) {
  if (create && (!EnsureDirectory(MachineRoot(), 0755) || !EnsureDirectory(PipeDirectory(), 01777)))
    return Fail(ErrorFromErrno(errno), false);
  int fd = open(PipeDirectory().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno), false);
  *dir = UniqueFd(fd);
  return true;
}

sockaddr_un AddressOf(int dir_fd, const std::string& file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir_fd,
                file.c_str());
  return address;
}

int ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - since)
                              .count());
}

// Reads exactly N bytes from FD, waiting at most TIMEOUT_MS (-1: no limit).
// 0 when they came, else the error: ERROR_SEM_TIMEOUT, ERROR_BROKEN_PIPE
// when the peer closed first, or the system's.
DWORD ReadExactly(int fd, char* out, size_t n, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  size_t done = 0;
  while (done < n) {
    int left = timeout_ms < 0 ? -1 : std::max(0, timeout_ms - ElapsedMs(start));
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ErrorFromErrno(errno);
    if (ready == 0) return ERROR_SEM_TIMEOUT;
    ssize_t got = recv(fd, out + done, n - done, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return errno == ECONNRESET ? ERROR_BROKEN_PIPE : ErrorFromErrno(errno);
    if (got == 0) return ERROR_BROKEN_PIPE;
    done += static_cast<size_t>(got);
  }
  return ERROR_SUCCESS;
}

// A short reply from the keeper; it fits any socket buffer, so it is sent
// without waiting and a client gone meanwhile loses nothing.
void SendReply(int fd, const void* data, size_t n) {
  RetryOnInterrupt([&] { return send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

// Connects to the pipe of PATH and sends REQUEST. The socket, or an invalid
// one with the last error.
UniqueFd ConnectToPipe(LPCSTR path, char request) {
  std::string file;
  UniqueFd dir;
  if (!PipeFileName(path, &file) || !OpenPipeDirectory(false, &dir)) return UniqueFd();
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(ErrorFromErrno(errno), UniqueFd());
  sockaddr_un address = AddressOf(dir.get(), file);
  int rc = RetryOnInterrupt(
      [&] { return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address); });
  if (rc != 0) {
    // A socket file nobody listens on is what a dead server leaves behind.
    if (errno == ENOENT || errno == ECONNREFUSED) return Fail(ERROR_FILE_NOT_FOUND, UniqueFd());
    if (errno == EAGAIN) return Fail(ERROR_PIPE_BUSY, UniqueFd());  // backlog full
    return Fail(ErrorFromErrno(errno), UniqueFd());
  }
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (send(fd.get(), &request, 1, MSG_NOSIGNAL) != 1) return Fail(ERROR_FILE_NOT_FOUND, UniqueFd());
  return fd;
}

// ---------------------------------------------------------------------------
// The two ends.

class PipeEnd : public KernelObject {
 public:
  static constexpr ObjectType kType = ObjectType::kPipe;
  PipeEnd() : KernelObject(kType) {}
  virtual BOOL Read(char* buffer, DWORD n, DWORD* done) = 0;
  virtual BOOL Write(const char* buffer, DWORD n, DWORD* done) = 0;
};

class PipeClient final : public PipeEnd {
 public:
  explicit PipeClient(UniqueFd fd) : fd_(std::move(fd)) {}

  BOOL Read(char*, DWORD, DWORD*) override { return Fail(ERROR_ACCESS_DENIED, FALSE); }

  BOOL Write(const char* buffer, DWORD n, DWORD* done) override {
    while (*done < n) {
      ssize_t sent = RetryOnInterrupt(
          [&] { return send(fd_.get(), buffer + *done, n - *done, MSG_NOSIGNAL); });
      // The server closed its end or disconnected this client.
      if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) return Fail(ERROR_NO_DATA, FALSE);
      if (sent < 0) return Fail(ErrorFromErrno(errno), FALSE);
      *done += static_cast<DWORD>(sent);
    }
    return TRUE;
  }

 private:
  UniqueFd fd_;
};

class PipeServer final : public PipeEnd {
 public:
  // Makes the pipe FILE in DIR; null with the last error.
  static PipeServer* Create(UniqueFd dir, const std::string& file, DWORD default_timeout,
                            mode_t mode);
  ~PipeServer() override;

  BOOL Connect();
  BOOL Disconnect();
  void Cancel();
  BOOL Peek(char* buffer, DWORD n, DWORD* read, DWORD* available);
  BOOL Read(char* buffer, DWORD n, DWORD* done) override;
  BOOL Write(const char*, DWORD, DWORD*) override { return Fail(ERROR_ACCESS_DENIED, FALSE); }

 private:
  enum class State { kListening, kConnected, kDisconnected };

  PipeServer(UniqueFd dir, std::string file, UniqueFd lock, UniqueFd listener, UniqueFd wake,
             UniqueFd cancel, DWORD default_timeout)
      : dir_(std::move(dir)),
        file_(std::move(file)),
        lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        cancel_(std::move(cancel)),
        default_timeout_(default_timeout == 0 ? kDefaultWaitMs : default_timeout) {}

  void Keep();
  // Answers the request of a connection; false when it is to be closed.
  bool Answer(int fd, char request, std::vector<int>* waiters);
  void WakeKeeper();
  // Fails the current call for a cancel, clearing it. Called with the lock.
  BOOL TakeCancel();

  const UniqueFd dir_;
  const std::string file_;
  const UniqueFd lock_, listener_, wake_, cancel_;
  const DWORD default_timeout_;

  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kListening;
  std::shared_ptr<UniqueFd> client_;
  bool cancelled_ = false;
  bool stopping_ = false;
  std::thread keeper_;
};

PipeServer* PipeServer::Create(UniqueFd dir, const std::string& file, DWORD default_timeout,
                               mode_t mode) {
  PipeServer* const none = nullptr;
  const std::string lock_file = file + ".lock";
  int lock_fd = openat(dir.get(), lock_file.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (lock_fd >= 0) {
    (void)fchmod(lock_fd, 0666);  // every account's creator may take the name once it is free
  } else if (errno == EEXIST) {
    lock_fd = openat(dir.get(), lock_file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (lock_fd < 0) return Fail(ErrorFromErrno(errno), none);
  UniqueFd lock(lock_fd);
  if (!LockByte(lock.get(), 0, F_WRLCK, false)) {
    if (errno != EAGAIN && errno != EACCES) return Fail(ErrorFromErrno(errno), none);
    // The pipe lives: only its own account may ask for another instance.
    struct stat st;
    bool own = geteuid() == 0 || fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
               st.st_uid == geteuid();
    return Fail(own ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED, none);
  }
  // A socket file left by a server that died.
  if (unlinkat(dir.get(), file.c_str(), 0) != 0 && errno != ENOENT)
    return Fail(ErrorFromErrno(errno), none);

  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return Fail(ErrorFromErrno(errno), none);
  sockaddr_un address = AddressOf(dir.get(), file);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Fail(ErrorFromErrno(errno), none);
  // The mode decides who may connect; nobody can before listen.
  if (fchmodat(dir.get(), file.c_str(), mode, 0) != 0 || listen(listener.get(), SOMAXCONN) != 0) {
    int err = errno;
    unlinkat(dir.get(), file.c_str(), 0);
    return Fail(ErrorFromErrno(err), none);
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd cancel(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0 || cancel.get() < 0) {
    int err = errno;
    unlinkat(dir.get(), file.c_str(), 0);
    return Fail(ErrorFromErrno(err), none);
  }
  auto* server = new PipeServer(std::move(dir), file, std::move(lock), std::move(listener),
                                std::move(wake), std::move(cancel), default_timeout);
  try {
    server->keeper_ = std::thread([server] { server->Keep(); });
  } catch (const std::system_error&) {
    delete server;  // unlinks the socket
    return Fail(ERROR_NOT_ENOUGH_MEMORY, none);
  }
  return server;
}

PipeServer::~PipeServer() {
  if (keeper_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    WakeKeeper();
    keeper_.join();
  }
  // Still under the name's lock, so no new server's socket is removed.
  unlinkat(dir_.get(), file_.c_str(), 0);
  if (client_) shutdown(client_->get(), SHUT_RDWR);
}

void PipeServer::WakeKeeper() {
  uint64_t one = 1;
  RetryOnInterrupt([&] { return write(wake_.get(), &one, sizeof one); });
}

void PipeServer::Keep() {
  std::vector<int> pending;  // connected, request not yet read
  std::vector<int> waiters;  // waiting for the instance to listen
  std::vector<pollfd> fds;
  for (;;) {
    bool listening;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      listening = state_ == State::kListening;
    }
    if (listening) {
      for (int fd : waiters) {
        SendReply(fd, &kAvailableReply, 1);
        close(fd);
      }
      waiters.clear();
    }
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), POLLIN, 0});
    for (int fd : pending) fds.push_back({fd, POLLIN, 0});
    for (int fd : waiters) fds.push_back({fd, POLLIN, 0});  // only to see them go
    if (poll(fds.data(), fds.size(), -1) < 0) continue;     // EINTR

    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t count;
      (void)read(wake_.get(), &count, sizeof count);
    }
    // Waiting clients that went away, then requests, then new connections,
    // so that each list is read against the slots of this poll.
    const size_t first_waiter = 2 + pending.size();
    std::vector<int> kept;
    for (size_t i = 0; i < waiters.size(); ++i) {
      if (fds[first_waiter + i].revents != 0)
        close(waiters[i]);
      else
        kept.push_back(waiters[i]);
    }
    waiters.swap(kept);
    kept.clear();
    for (size_t i = 0; i < pending.size(); ++i) {
      const int fd = pending[i];
      if (fds[2 + i].revents == 0) {
        kept.push_back(fd);
        continue;
      }
      char request = 0;
      ssize_t got = recv(fd, &request, 1, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR))
        kept.push_back(fd);
      else if (got != 1 || !Answer(fd, request, &waiters))
        close(fd);
    }
    pending.swap(kept);
    if ((fds[1].revents & POLLIN) != 0) {
      for (int fd;
           (fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        // A connection that never asks must not keep the others out.
        if (pending.size() >= kMaxPendingClients) {
          close(pending.front());
          pending.erase(pending.begin());
        }
        pending.push_back(fd);
      }
    }
  }
  for (int fd : pending) close(fd);
  for (int fd : waiters) close(fd);
}

bool PipeServer::Answer(int fd, char request, std::vector<int>* waiters) {
  if (request == kOpenRequest) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kListening) {
      SendReply(fd, &kBusyReply, 1);
      return false;
    }
    // The server reads with poll and recv, so the socket stays non-blocking.
    client_ = std::make_shared<UniqueFd>(fd);
    state_ = State::kConnected;
    SendReply(fd, &kConnectedReply, 1);
    changed_.notify_all();
    return true;
  }
  if (request == kWaitRequest && waiters->size() < kMaxWaitingClients) {
    unsigned char timeout[4];
    for (int i = 0; i < 4; ++i)
      timeout[i] = static_cast<unsigned char>(default_timeout_ >> (8 * i));
    SendReply(fd, timeout, sizeof timeout);
    waiters->push_back(fd);  // told at the next round when the instance listens
    return true;
  }
  return false;
}

BOOL PipeServer::TakeCancel() {
  cancelled_ = false;
  uint64_t count;
  (void)read(cancel_.get(), &count, sizeof count);
  return Fail(ERROR_OPERATION_ABORTED, FALSE);
}

BOOL PipeServer::Connect() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A client that is there already is an answer, not a wait to cancel.
  if (state_ == State::kConnected) return Fail(ERROR_PIPE_CONNECTED, FALSE);
  if (cancelled_) return TakeCancel();
  if (state_ == State::kDisconnected) {
    state_ = State::kListening;
    WakeKeeper();  // for the clients that wait for the pipe
  }
  changed_.wait(lock, [this] { return state_ == State::kConnected || cancelled_; });
  if (state_ == State::kConnected) return TRUE;
  return TakeCancel();
}

BOOL PipeServer::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_) {
    shutdown(client_->get(), SHUT_RDWR);  // a reader in another thread sees the end
    client_.reset();
  }
  state_ = State::kDisconnected;
  return TRUE;
}

void PipeServer::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  uint64_t one = 1;
  RetryOnInterrupt([&] { return write(cancel_.get(), &one, sizeof one); });
  changed_.notify_all();
}

BOOL PipeServer::Peek(char* buffer, DWORD n, DWORD* read, DWORD* available) {
  *read = *available = 0;
  std::shared_ptr<UniqueFd> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = client_;
  }
  if (!client) return TRUE;
  int queued = 0;
  if (ioctl(client->get(), FIONREAD, &queued) != 0) return Fail(ErrorFromErrno(errno), FALSE);
  *available = static_cast<DWORD>(std::max(queued, 0));
  if (n > 0 && *available > 0) {
    ssize_t got = recv(client->get(), buffer, n, MSG_PEEK | MSG_DONTWAIT);
    *read = got > 0 ? static_cast<DWORD>(got) : 0;
  }
  return TRUE;
}

BOOL PipeServer::Read(char* buffer, DWORD n, DWORD* done) {
  std::shared_ptr<UniqueFd> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return TakeCancel();
    if (state_ == State::kListening) return Fail(ERROR_PIPE_LISTENING, FALSE);
    if (!client_) return Fail(ERROR_PIPE_NOT_CONNECTED, FALSE);
    client = client_;
  }
  if (n == 0) return TRUE;
  for (;;) {
    pollfd fds[2] = {{client->get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
    if (RetryOnInterrupt([&] { return poll(fds, 2, -1); }) < 0)
      return Fail(ErrorFromErrno(errno), FALSE);
    if (fds[1].revents != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) return TakeCancel();
      continue;
    }
    ssize_t got = recv(client->get(), buffer, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return Fail(ERROR_BROKEN_PIPE, FALSE);
    if (got < 0) return Fail(ErrorFromErrno(errno), FALSE);
    *done = static_cast<DWORD>(got);
    return TRUE;
  }
}

PipeServer* ServerOf(HANDLE h) {
  auto* end = LookupHandleAs<PipeEnd>(h);
  auto* server = dynamic_cast<PipeServer*>(end);
  if (server == nullptr) SetLastErrorInvalidHandle();
  return server;
}

HANDLE CreateNamedPipeUtf8(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                           DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (lpName == nullptr || dwOpenMode != PIPE_ACCESS_INBOUND ||
      dwPipeMode != (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT) || nMaxInstances != 1)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  mode_t ignored;
  if (!ModeForSecurity(lpSecurityAttributes, &ignored)) return INVALID_HANDLE_VALUE;
  const bool everyone =
      GrantsEveryAccount(lpSecurityAttributes, GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
  std::string file;
  UniqueFd dir;
  if (!PipeFileName(lpName, &file) || !OpenPipeDirectory(true, &dir)) return INVALID_HANDLE_VALUE;
  PipeServer* server =
      PipeServer::Create(std::move(dir), file, nDefaultTimeOut, everyone ? 0666 : 0600);
  if (server == nullptr) return INVALID_HANDLE_VALUE;
  HANDLE h = InsertHandle(server);
  if (h == nullptr) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL WaitNamedPipeUtf8(LPCSTR lpNamedPipeName, DWORD nTimeOut) {
  if (lpNamedPipeName == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  UniqueFd fd = ConnectToPipe(lpNamedPipeName, kWaitRequest);
  if (fd.get() < 0) return FALSE;
  unsigned char timeout[4];
  DWORD error =
      ReadExactly(fd.get(), reinterpret_cast<char*>(timeout), sizeof timeout, kReplyTimeoutMs);
  if (error != ERROR_SUCCESS) return Fail(ERROR_FILE_NOT_FOUND, FALSE);
  DWORD wait = nTimeOut;
  if (wait == NMPWAIT_USE_DEFAULT_WAIT)
    wait = DWORD{timeout[0]} | DWORD{timeout[1]} << 8 | DWORD{timeout[2]} << 16 |
           DWORD{timeout[3]} << 24;
  const int timeout_ms =
      wait == NMPWAIT_WAIT_FOREVER ? -1 : static_cast<int>(std::min<DWORD>(wait, INT32_MAX));
  char reply = 0;
  error = ReadExactly(fd.get(), &reply, 1, timeout_ms);
  if (error == ERROR_SEM_TIMEOUT) return Fail(ERROR_SEM_TIMEOUT, FALSE);
  if (error != ERROR_SUCCESS || reply != kAvailableReply) return Fail(ERROR_FILE_NOT_FOUND, FALSE);
  return TRUE;
}

}  // namespace

bool IsPipePath(LPCSTR path) { return path != nullptr && HasPipePrefix(path); }

bool IsPipePath(LPCWSTR path) {
  if (path == nullptr) return false;
  std::u16string_view view(path, std::min<size_t>(StrLen(path), kPipePrefix.size()));
  return HasPipePrefix(Utf16ToUtf8(view));
}

HANDLE OpenPipe(LPCSTR path, DWORD dwDesiredAccess, DWORD dwCreationDisposition,
                LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (dwCreationDisposition != OPEN_EXISTING || dwDesiredAccess == 0 ||
      (dwDesiredAccess & ~(GENERIC_READ | GENERIC_WRITE)) != 0)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  mode_t ignored;
  if (!ModeForSecurity(lpSecurityAttributes, &ignored)) return INVALID_HANDLE_VALUE;
  if (dwDesiredAccess != GENERIC_WRITE) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  UniqueFd fd = ConnectToPipe(path, kOpenRequest);
  if (fd.get() < 0) return INVALID_HANDLE_VALUE;
  char reply = 0;
  DWORD error = ReadExactly(fd.get(), &reply, 1, kReplyTimeoutMs);
  if (error == ERROR_SEM_TIMEOUT || (error == ERROR_SUCCESS && reply == kBusyReply))
    return Fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
  if (error != ERROR_SUCCESS || reply != kConnectedReply)
    return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);  // the server went away
  HANDLE h = InsertHandle(new PipeClient(std::move(fd)));
  if (h == nullptr) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool IsPipeHandle(HANDLE h) {
  HandleSlot* slot = HandleSlotOf(h);
  KernelObject* obj = slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
  return obj != nullptr && obj->type() == ObjectType::kPipe;
}

BOOL ReadPipe(HANDLE h, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead != 0))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto* end = LookupHandleAs<PipeEnd>(h);
  if (end == nullptr) return FALSE;
  DWORD done = 0;
  BOOL ok = end->Read(static_cast<char*>(lpBuffer), nNumberOfBytesToRead, &done);
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
  return ok;
}

BOOL WritePipe(HANDLE h, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto* end = LookupHandleAs<PipeEnd>(h);
  if (end == nullptr) return FALSE;
  DWORD done = 0;
  BOOL ok = end->Write(static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite, &done);
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
  return ok;
}

}  // namespace vlt::internal

using vlt::internal::Fail;
using vlt::internal::ServerOf;

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  return vlt::internal::CreateNamedPipeUtf8(lpName, dwOpenMode, dwPipeMode, nMaxInstances,
                                            nDefaultTimeOut, lpSecurityAttributes);
}

HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (lpName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  return vlt::internal::CreateNamedPipeUtf8(vlt::Utf16ToUtf8(lpName).c_str(), dwOpenMode,
                                            dwPipeMode, nMaxInstances, nDefaultTimeOut,
                                            lpSecurityAttributes);
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto* server = ServerOf(hNamedPipe);
  return server != nullptr ? server->Connect() : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe) {
  auto* server = ServerOf(hNamedPipe);
  return server != nullptr ? server->Disconnect() : FALSE;
}

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
  if (lpBuffer == nullptr && nBufferSize != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto* server = ServerOf(hNamedPipe);
  if (server == nullptr) return FALSE;
  DWORD read, available;
  if (!server->Peek(static_cast<char*>(lpBuffer), nBufferSize, &read, &available)) return FALSE;
  if (lpBytesRead != nullptr) *lpBytesRead = read;
  if (lpTotalBytesAvail != nullptr) *lpTotalBytesAvail = available;
  if (lpBytesLeftThisMessage != nullptr) *lpBytesLeftThisMessage = 0;
  return TRUE;
}

BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut) {
  return vlt::internal::WaitNamedPipeUtf8(lpNamedPipeName, nTimeOut);
}

BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
  if (lpNamedPipeName == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return vlt::internal::WaitNamedPipeUtf8(vlt::Utf16ToUtf8(lpNamedPipeName).c_str(), nTimeOut);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto* server = ServerOf(hFile);
  if (server == nullptr) return FALSE;
  server->Cancel();
  return TRUE;
}
