#include "observers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vlt/machine.h"

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

constexpr size_t kMaxHello = 16;
// The server's answers to a hello: served, or refused for having as many
// observers as it takes.
constexpr char kServed[] = "ok";
constexpr char kBusy[] = "busy\n";
// How long an observer waits for that answer.
constexpr int kServedTimeoutSeconds = 30;

// Connects to the server's socket: the socket, or -1 with *PNERROR (ENOENT
// when no server listens, also for a socket file that a dead server left).
int ConnectToServer(int* pnError) {
  sockaddr_un addr;
  if (!FillAddress(QNObserverSocketPath(false), &addr)) {
    *pnError = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *pnError = errno;
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *pnError = errno == ECONNREFUSED ? ENOENT : errno;
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the server's one-line answer, without its newline; false with
// *PNERROR when none came whole.
bool ReadAnswer(int fd, std::string* pAnswer, int* pnError) {
  char ch;
  while (pAnswer->size() <= kMaxHello) {
    const ssize_t got = recv(fd, &ch, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *pnError = got == 0                                  ? ECONNRESET
                 : errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT
                                                           : errno;
      return false;
    }
    if (ch == '\n') return true;
    *pAnswer += ch;
  }
  *pnError = EPROTO;
  return false;
}

}  // namespace

std::string QNServerDirectory(bool bMakeDirectory) {
  const std::string directory = vlt::MachineRoot() + "/quillon";
  if (bMakeDirectory) mkdir(directory.c_str(), 0755);  // or made by an earlier server
  return directory;
}

std::string QNObserverSocketPath(bool bMakeDirectory) {
  return QNServerDirectory(bMakeDirectory) + "/observers";
}

std::string QNReaderLockPath() { return QNServerDirectory(false) + "/reader.lock"; }

int QNOpenReaderLock(bool bMake) {
  if (!bMake) return open(QNReaderLockPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  QNServerDirectory(true);
  const int fd =
      open(QNReaderLockPath().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // A shared lock needs only reading; a umask must not keep other accounts'
  // viewers out.
  if (fd >= 0) fchmod(fd, 0644);  // fails harmlessly on another account's file
  return fd;
}

int QNConnectObserver(QNOutputFormat format, int* pnError) {
  int nIgnored;
  if (pnError == nullptr) pnError = &nIgnored;
  const int fd = ConnectToServer(pnError);
  if (fd < 0) return -1;
  const char* hello = format == QNOutputFormat::kJson ? "json\n" : "text\n";
  const timeval timeout = {kServedTimeoutSeconds, 0};
  // A server that is busy may have answered and closed before the hello
  // went: its answer is read all the same.
  const bool bSent =
      send(fd, hello, std::strlen(hello), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(hello));
  const int nSendError = errno;
  std::string answer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    *pnError = errno;
  } else if (ReadAnswer(fd, &answer, pnError)) {
    if (answer == kServed && bSent) {
      // The stream is read without a limit: the server may be idle for long.
      const timeval none = {0, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      return fd;
    }
    *pnError = answer + "\n" == kBusy ? EBUSY : EPROTO;
  } else if (!bSent) {
    *pnError = nSendError;
  }
  close(fd);
  return -1;
}

bool QNServerOffersStream() {
  int nError = 0;
  const int fd = ConnectToServer(&nError);
  if (fd < 0) return nError != ENOENT;
  close(fd);
  return true;
}

QNObservers::~QNObservers() { Stop(); }

int QNObservers::Start() {
  const std::string path = QNObserverSocketPath(true);
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return ENAMETOOLONG;
  m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_listen < 0 || m_wake < 0) return errno;
  unlink(path.c_str());  // left by a server that died; only one server runs (its instance lock)
  if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(m_listen, 16) != 0)
    return errno;
  m_thread = std::thread([this] { Serve(); });
  return 0;
}

void QNObservers::Stop() {
  if (m_thread.joinable()) {
    {
      std::lock_guard lock(m_mutex);
      m_bStopping = true;
    }
    Wake();
    m_thread.join();
  }
  if (m_listen >= 0) {
    unlink(QNObserverSocketPath(false).c_str());
    close(m_listen);
  }
  if (m_wake >= 0) close(m_wake);
  m_listen = m_wake = -1;
  for (auto& observer : m_observers) close(observer->fd);
  m_observers.clear();
}

void QNObservers::Wake() {
  const uint64_t one = 1;
  ssize_t ignored = write(m_wake, &one, sizeof one);
  (void)ignored;
}

void QNObservers::Publish(const QNRecordBatch& batch) {
  // A large read takes long to print: that is done outside the lock, so
  // that the serving thread meanwhile sends and answers new observers.
  std::vector<std::shared_ptr<Observer>> served;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& observer : m_observers)
      if (observer->printer) served.push_back(observer);
  }
  if (served.empty()) return;
  std::vector<std::string> lines;
  lines.reserve(served.size());
  for (const auto& observer : served) lines.push_back(observer->printer->Print(batch));
  bool bBacklog = false;
  {
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < served.size(); ++i) {
      Observer& observer = *served[i];
      if (observer.fd < 0) continue;  // gone meanwhile
      observer.pending += lines[i];
      if (!Send(observer) || observer.Backlog() > kMaxBacklog) {
        shutdown(observer.fd, SHUT_RDWR);  // the serving thread closes it
        observer.pending.clear();
        observer.sent = 0;
        observer.printer.reset();
      }
      bBacklog = bBacklog || observer.Backlog() != 0;
    }
  }
  if (bBacklog) Wake();
}

bool QNObservers::Send(Observer& observer) {
  bool bAlive = true;
  while (observer.Backlog() != 0) {
    const ssize_t sent = send(observer.fd, observer.pending.data() + observer.sent,
                              observer.Backlog(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      bAlive = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      break;
    }
    observer.sent += static_cast<size_t>(sent);
  }
  // What went is dropped in large steps: moving a backlog of megabytes
  // down after every send would copy it over and over.
  if (observer.sent == observer.pending.size() || observer.sent > observer.pending.size() / 2) {
    observer.pending.erase(0, observer.sent);
    observer.sent = 0;
  }
  return bAlive;
}

void QNObservers::Accept() {
  for (;;) {
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    std::lock_guard lock(m_mutex);
    if (m_observers.size() >= kMaxObservers) {
      ssize_t ignored = send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      close(fd);
      continue;
    }
    m_observers.push_back(std::make_shared<Observer>(
        Observer{fd, {}, std::chrono::steady_clock::now() + kHelloTimeout, nullptr, {}}));
  }
}

int QNObservers::CloseSilentObservers() {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::milliseconds next(-1);
  std::erase_if(m_observers, [&](const std::shared_ptr<Observer>& observer) {
    if (observer->printer) return false;
    if (observer->helloDeadline <= now) {
      close(observer->fd);
      observer->fd = -1;
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(observer->helloDeadline - now);
    if (next.count() < 0 || left < next) next = left;
    return false;
  });
  return static_cast<int>(next.count());
}

bool QNObservers::Receive(Observer& observer) {
  char buffer[64];
  const ssize_t got = recv(observer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got == 0) return false;
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (observer.printer) return true;  // nothing more is asked of an observer
  observer.hello.append(buffer, static_cast<size_t>(got));
  const size_t end = observer.hello.find('\n');
  if (end == std::string::npos) return observer.hello.size() <= kMaxHello;
  const std::string format = observer.hello.substr(0, end);
  if (format != "text" && format != "json") return false;
  // Every read published from now on reaches the observer (Publish takes
  // the same lock), and the answer goes ahead of its lines.
  observer.printer = std::make_unique<QNStreamPrinter>(format == "json" ? QNOutputFormat::kJson
                                                                        : QNOutputFormat::kText);
  observer.pending = std::string(kServed) + "\n";
  return Send(observer);
}

void QNObservers::Serve() {
  std::vector<pollfd> fds;
  std::vector<Observer*> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back({m_listen, POLLIN, 0});
    fds.push_back({m_wake, POLLIN, 0});
    int nTimeoutMs;
    {
      std::lock_guard lock(m_mutex);
      if (m_bStopping) return;
      nTimeoutMs = CloseSilentObservers();
      for (auto& observer : m_observers) {
        fds.push_back({observer->fd,
                       static_cast<short>(POLLIN | (observer->Backlog() == 0 ? 0 : POLLOUT)), 0});
        polled.push_back(observer.get());
      }
    }
    if (poll(fds.data(), fds.size(), nTimeoutMs) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) {
      uint64_t count;
      ssize_t ignored = read(m_wake, &count, sizeof count);
      (void)ignored;
    }
    if (fds[0].revents != 0) Accept();
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < polled.size(); ++i) {
      Observer& observer = *polled[i];
      const short revents = fds[i + 2].revents;
      bool bAlive = true;
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) bAlive = Receive(observer);
      if (bAlive && (revents & POLLOUT) != 0) bAlive = Send(observer);
      if (!bAlive) {
        close(observer.fd);
        observer.fd = -1;
        std::erase_if(m_observers, [&](const auto& o) { return o.get() == &observer; });
      }
    }
  }
}
