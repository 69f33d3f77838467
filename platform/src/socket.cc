// Windows sockets of the class library on non-blocking POSIX sockets.
//
// Every socket is non-blocking and belongs to the thread that made it. That
// thread's message loop watches its descriptor (WatchDescriptor) for the
// notifications that may be told now; when one is due, the watch posts
// WM_SOCKET_NOTIFY to the thread's hidden socket window with the socket's
// key and the event, and stops watching for that event until the call that
// re-enables it (Receive, Accept, a Send that would block). So a notification
// is told once, as Windows sockets tell them, the loop never spins on a
// descriptor that stays ready, and the socket's handlers run from
// DispatchMessage, never inside the wait. Messages carry a key that is never
// reused, not the descriptor, so a message of a socket closed meanwhile finds
// no socket and is dropped even when a new socket got the same descriptor.
//
// The end of a connection: a graceful close of the peer is told as FD_CLOSE
// only once no byte is left to read (the watch leaves the peer's hang-up
// alone while a told FD_READ has not been read), a reset or abort at once.
// CSocket's calls wait in poll() on the one descriptor and on the thread's
// queue (WaitForDescriptor), so that a WM_QUIT for the thread ends them.
#include "vlt/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/msgloop.h"
#include "internal/socket.h"
#include "internal/syscall.h"
#include "vlt/error.h"
#include "vlt/msgloop.h"
#include "vlt/testhooks.h"
#include "vlt/text.h"

namespace vlt::internal {
namespace {

constexpr UINT WM_SOCKET_NOTIFY = 0x0373;
constexpr WCHAR kSocketWindowClass[] = u"VltSocketWindow";
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
// What a connected socket may be told from the start.
constexpr long kConnectedEvents = FD_READ | FD_WRITE | FD_OOB | FD_CLOSE;
// A blocking Send whose peer takes nothing for this long gives up, so that
// one peer that stops reading holds its thread (for the service, the ticks
// and every other connection) for a bounded time; long enough for a peer
// that is only slow or briefly busy.
constexpr int kSendTimeoutMs = 30000;

struct ErrnoToWsa {
  int err;
  int wsa;
};
constexpr ErrnoToWsa kWsaErrors[] = {
    {EINTR, WSAEINTR},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EBADF, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EHOSTDOWN, WSAEHOSTUNREACH},
};

// The sockets of this thread by key, and the window their messages go to.
struct ThreadSockets {
  HWND hwnd = nullptr;
  std::unordered_map<UINT_PTR, CAsyncSocket*> sockets;
};
thread_local ThreadSockets t_sockets;

int FailWsa(int wsa) {
  WSASetLastError(wsa);
  return SOCKET_ERROR;
}

int FailErrno(int err) { return FailWsa(WsaErrorFromErrno(err)); }

// The same for the calls that answer BOOL.
BOOL Refuse(int wsa) {
  WSASetLastError(wsa);
  return FALSE;
}

int Fd(const CAsyncSocket& s) { return static_cast<int>(s.m_hSocket); }

LRESULT SocketWindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg != WM_SOCKET_NOTIFY) return DefWindowProcW(hwnd, uMsg, wParam, lParam);
  auto it = t_sockets.sockets.find(wParam);
  if (it == t_sockets.sockets.end()) return 0;  // closed since
  CAsyncSocket* socket = it->second;
  const int nErrorCode = HIWORD(static_cast<DWORD_PTR>(lParam));
  switch (LOWORD(static_cast<DWORD_PTR>(lParam))) {
    case FD_READ:
      socket->OnReceive(nErrorCode);
      break;
    case FD_WRITE:
      socket->OnSend(nErrorCode);
      break;
    case FD_OOB:
      socket->OnOutOfBandData(nErrorCode);
      break;
    case FD_ACCEPT:
      socket->OnAccept(nErrorCode);
      break;
    case FD_CONNECT:
      socket->OnConnect(nErrorCode);
      break;
    case FD_CLOSE:
      socket->OnClose(nErrorCode);
      break;
  }
  return 0;
}

// The calling thread's socket window, made on first use; null with
// WSAENOBUFS when it cannot be.
HWND SocketWindow() {
  if (t_sockets.hwnd != nullptr && IsWindow(t_sockets.hwnd)) return t_sockets.hwnd;
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = SocketWindowProc;
    wc.lpszClassName = kSocketWindowClass;
    RegisterClassW(&wc);
  });
  t_sockets.hwnd = CreateWindowExW(0, kSocketWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, nullptr, nullptr);
  if (t_sockets.hwnd == nullptr) WSASetLastError(WSAENOBUFS);
  return t_sockets.hwnd;
}

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

int BytesWaiting(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// The IPv4 address of a dotted text (as inet_addr reads it); false for any
// other text.
bool DottedAddress(LPCWSTR psz, in_addr* addr) {
  return inet_aton(Utf16ToUtf8(psz).c_str(), addr) != 0;
}

// Waits until FD is ready for EVENTS, at most TIMEOUT_MS (-1: no limit); 0,
// or the Windows sockets code that ends the blocking call: WSAEINTR when the
// thread has been told to quit (as a cancelled blocking call ends; the
// WM_QUIT stays queued for its loop), WSAETIMEDOUT when the time is up.
int WaitFor(int fd, short events, int timeout_ms = -1) {
  switch (WaitForDescriptor(fd, events, timeout_ms)) {
    case DescriptorWait::kReady:
      return 0;
    case DescriptorWait::kQuit:
      return WSAEINTR;
    case DescriptorWait::kTimedOut:
      return WSAETIMEDOUT;
    case DescriptorWait::kFailed:
      break;
  }
  return WsaErrorFromErrno(errno);
}

// How long a blocking Send waits for the peer to take any of its bytes.
int SendTimeoutMs() {
  if (const char* setting = std::getenv("VLT_SOCKET_SEND_TIMEOUT")) {
    const long long ms = std::atoll(setting);
    if (ms >= 1 && ms <= INT_MAX) return static_cast<int>(ms);
  }
  return kSendTimeoutMs;
}

// The peer's address for Connect, checked: a dotted IPv4 address, or the
// first IPv4 address of a host name.
BOOL PeerAddress(const CAsyncSocket& s, LPCWSTR lpszHostAddress, UINT nHostPort,
                 sockaddr_in* address) {
  if (s.m_hSocket == INVALID_SOCKET) return Refuse(WSAENOTSOCK);
  if (lpszHostAddress == nullptr || nHostPort > 0xFFFF) return Refuse(WSAEINVAL);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(nHostPort));
  if (vlt::internal::DottedAddress(lpszHostAddress, &address->sin_addr)) return TRUE;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(vlt::Utf16ToUtf8(lpszHostAddress).c_str(), nullptr, &hints, &found) != 0 ||
      found == nullptr)
    return Refuse(WSAHOST_NOT_FOUND);
  address->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return TRUE;
}

}  // namespace

int WsaErrorFromErrno(int err) {
  for (const ErrnoToWsa& row : kWsaErrors)
    if (row.err == err) return row.wsa;
  return WSAEINVAL;
}

// What the sockets ask of their thread's loop: one per socket, on its thread.
class SocketNotifier {
 public:
  static bool Register(CAsyncSocket& s) {
    static std::atomic<UINT_PTR> next_key{1};
    if (SocketWindow() == nullptr) return false;
    s.m_nKey = next_key.fetch_add(1, std::memory_order_relaxed);
    t_sockets.sockets[s.m_nKey] = &s;
    return true;
  }

  static void Unregister(CAsyncSocket& s) {
    if (s.m_bWatched) UnwatchDescriptor(Fd(s));
    s.m_bWatched = false;
    t_sockets.sockets.erase(s.m_nKey);
  }

  // Allows EVENTS to be told again and watches for what may be told now.
  static void Arm(CAsyncSocket& s, long events) {
    s.m_lArmed |= events;
    Update(s);
  }

  static void Update(CAsyncSocket& s) {
    const long ready = s.m_lArmed & s.m_lEvent;
    uint32_t events = 0;
    if ((ready & (FD_READ | FD_ACCEPT)) != 0) events |= EPOLLIN;
    if ((ready & FD_OOB) != 0) events |= EPOLLPRI;
    if ((ready & FD_WRITE) != 0 || s.m_bConnecting) events |= EPOLLOUT;
    // The peer's hang-up waits while a told FD_READ is unread: FD_CLOSE
    // comes after the data.
    const bool read_told = (s.m_lEvent & FD_READ) != 0 && (s.m_lArmed & FD_READ) == 0;
    if ((ready & FD_CLOSE) != 0 && !read_told) events |= EPOLLRDHUP;
    // A socket that is neither connected nor listening is not watched: the
    // system reports such a socket as hung up.
    const bool live = s.m_bConnecting || (s.m_lArmed & (kConnectedEvents | FD_ACCEPT)) != 0;
    if (!live || events == 0) {
      if (s.m_bWatched) UnwatchDescriptor(Fd(s));
      s.m_bWatched = false;
      return;
    }
    if (s.m_bWatched) {
      ChangeWatchedEvents(Fd(s), events);
      return;
    }
    const UINT_PTR key = s.m_nKey;
    s.m_bWatched = WatchDescriptor(Fd(s), events, [key](uint32_t ready_events) {
      auto it = t_sockets.sockets.find(key);
      if (it != t_sockets.sockets.end()) Ready(*it->second, ready_events);
    });
  }

 private:
  // Posts one notification; the event stays armed when the queue is full,
  // so it is told on a later round.
  static void Tell(CAsyncSocket& s, long event, int error) {
    const auto lParam =
        static_cast<LPARAM>(MAKELONG(static_cast<WORD>(event), static_cast<WORD>(error)));
    if (PostMessageW(t_sockets.hwnd, WM_SOCKET_NOTIFY, s.m_nKey, lParam)) s.m_lArmed &= ~event;
  }

  static void Ready(CAsyncSocket& s, uint32_t events) {
    const int fd = Fd(s);
    if (s.m_bConnecting) {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      const int err = SocketError(fd);
      s.m_bConnecting = false;
      if ((s.m_lEvent & FD_CONNECT) != 0) {
        s.m_lArmed |= FD_CONNECT;
        Tell(s, FD_CONNECT, err == 0 ? 0 : WsaErrorFromErrno(err));
      }
      s.m_lArmed = err == 0 ? s.m_lArmed | kConnectedEvents : 0;
      Update(s);
      return;
    }
    const long ready = s.m_lArmed & s.m_lEvent;
    if ((events & EPOLLERR) != 0) {
      // Reset or aborted: nothing more comes.
      if ((ready & FD_CLOSE) != 0) Tell(s, FD_CLOSE, WsaErrorFromErrno(SocketError(fd)));
      s.m_lArmed = 0;
      Update(s);
      return;
    }
    if ((events & EPOLLIN) != 0 && (ready & FD_ACCEPT) != 0) Tell(s, FD_ACCEPT, 0);
    const bool waiting = (ready & FD_ACCEPT) == 0 && BytesWaiting(fd) > 0;
    if ((events & EPOLLIN) != 0 && waiting && (ready & FD_READ) != 0) Tell(s, FD_READ, 0);
    if ((events & EPOLLPRI) != 0 && (ready & FD_OOB) != 0) Tell(s, FD_OOB, 0);
    if ((events & EPOLLOUT) != 0 && (ready & FD_WRITE) != 0) Tell(s, FD_WRITE, 0);
    const bool hung_up = (events & (EPOLLRDHUP | EPOLLHUP)) != 0 ||
                         ((events & EPOLLIN) != 0 && (ready & FD_ACCEPT) == 0 && !waiting);
    if (hung_up && (!waiting || (s.m_lEvent & FD_READ) == 0)) {
      if ((ready & FD_CLOSE) != 0) Tell(s, FD_CLOSE, 0);
      s.m_lArmed = 0;  // the end: nothing more is told
    }
    Update(s);
  }
};

}  // namespace vlt::internal

using vlt::internal::FailErrno;
using vlt::internal::FailWsa;
using vlt::internal::Fd;
using vlt::internal::InjectableCall;
using vlt::internal::InjectedFailure;
using vlt::internal::PeerAddress;
using vlt::internal::Refuse;
using vlt::internal::SocketNotifier;
using vlt::internal::WsaErrorFromErrno;

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

BOOL AfxSocketInit(WSADATA* lpwsaData) {
  if (InjectedFailure(InjectableCall::kSocketInit) != 0) {
    WSASetLastError(WSASYSNOTREADY);
    return FALSE;
  }
  if (lpwsaData != nullptr) {
    *lpwsaData = WSADATA{};
    lpwsaData->wVersion = lpwsaData->wHighVersion = 0x0101;  // 1.1
    std::strcpy(lpwsaData->szDescription, "Windows Sockets on POSIX sockets");
    std::strcpy(lpwsaData->szSystemStatus, "Running");
  }
  return TRUE;
}

CAsyncSocket::CAsyncSocket() = default;

CAsyncSocket::~CAsyncSocket() { CAsyncSocket::Close(); }

BOOL CAsyncSocket::Create(UINT nSocketPort, int nSocketType, long lEvent,
                          LPCWSTR lpszSocketAddress) {
  if (m_hSocket != INVALID_SOCKET) return Refuse(WSAEISCONN);
  if (nSocketType != SOCK_STREAM) return Refuse(WSAEAFNOSUPPORT);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (lpszSocketAddress != nullptr && *lpszSocketAddress != u'\0' &&
      !vlt::internal::DottedAddress(lpszSocketAddress, &address.sin_addr))
    return Refuse(WSAEINVAL);
  if (nSocketPort > 0xFFFF) return Refuse(WSAEINVAL);
  address.sin_port = htons(static_cast<uint16_t>(nSocketPort));
  if (int err = InjectedFailure(InjectableCall::kSocket)) return Refuse(WsaErrorFromErrno(err));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Refuse(WsaErrorFromErrno(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    close(fd);
    return Refuse(WsaErrorFromErrno(err));
  }
  m_hSocket = static_cast<SOCKET>(fd);
  m_lEvent = lEvent & vlt::internal::kAllEvents;
  m_lArmed = 0;
  if (!SocketNotifier::Register(*this)) {
    const int wsa = WSAGetLastError();
    Close();
    return Refuse(wsa);
  }
  return TRUE;
}

BOOL CAsyncSocket::AsyncSelect(long lEvent) {
  if (m_hSocket == INVALID_SOCKET) return Refuse(WSAENOTSOCK);
  m_lEvent = lEvent & vlt::internal::kAllEvents;
  SocketNotifier::Update(*this);
  return TRUE;
}

BOOL CAsyncSocket::Listen(int nConnectionBacklog) {
  if (m_hSocket == INVALID_SOCKET) return Refuse(WSAENOTSOCK);
  if (listen(Fd(*this), nConnectionBacklog) != 0) return Refuse(WsaErrorFromErrno(errno));
  SocketNotifier::Arm(*this, FD_ACCEPT);
  return TRUE;
}

BOOL CAsyncSocket::Accept(CAsyncSocket& rConnectedSocket) {
  if (m_hSocket == INVALID_SOCKET) return Refuse(WSAENOTSOCK);
  if (rConnectedSocket.m_hSocket != INVALID_SOCKET) return Refuse(WSAEINVAL);
  const int injected = InjectedFailure(InjectableCall::kAccept);
  const int fd =
      injected != 0 ? -1 : accept4(Fd(*this), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const int err = injected != 0 ? injected : errno;
  SocketNotifier::Arm(*this, FD_ACCEPT);
  if (fd < 0) return Refuse(WsaErrorFromErrno(err));
  rConnectedSocket.m_hSocket = static_cast<SOCKET>(fd);
  rConnectedSocket.m_lEvent = m_lEvent;  // an accepted socket selects what its listener does
  if (!SocketNotifier::Register(rConnectedSocket)) {
    const int wsa = WSAGetLastError();
    rConnectedSocket.Close();
    return Refuse(wsa);
  }
  SocketNotifier::Arm(rConnectedSocket, vlt::internal::kConnectedEvents);
  return TRUE;
}

BOOL CAsyncSocket::Connect(LPCWSTR lpszHostAddress, UINT nHostPort) {
  sockaddr_in address;
  if (!PeerAddress(*this, lpszHostAddress, nHostPort, &address)) return FALSE;
  if (connect(Fd(*this), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SocketNotifier::Arm(*this, vlt::internal::kConnectedEvents);
    return TRUE;
  }
  const int err = errno;
  if (err == EINPROGRESS) {
    m_bConnecting = true;
    SocketNotifier::Update(*this);
  }
  return Refuse(WsaErrorFromErrno(err));
}

int CAsyncSocket::Receive(void* lpBuf, int nBufLen, int nFlags) {
  if (m_hSocket == INVALID_SOCKET) return FailWsa(WSAENOTSOCK);
  if (lpBuf == nullptr || nBufLen < 0) return FailWsa(WSAEFAULT);
  const ssize_t got =
      recv(Fd(*this), lpBuf, static_cast<size_t>(nBufLen), MSG_DONTWAIT | (nFlags & MSG_OOB));
  const int err = errno;
  SocketNotifier::Arm(*this, FD_READ | FD_OOB);
  if (got < 0) return FailErrno(err);
  return static_cast<int>(got);
}

int CAsyncSocket::Send(const void* lpBuf, int nBufLen, int nFlags) {
  if (m_hSocket == INVALID_SOCKET) return FailWsa(WSAENOTSOCK);
  if (lpBuf == nullptr || nBufLen < 0) return FailWsa(WSAEFAULT);
  if (int err = InjectedFailure(InjectableCall::kSend)) return FailErrno(err);
  const ssize_t sent = send(Fd(*this), lpBuf, static_cast<size_t>(nBufLen),
                            MSG_DONTWAIT | MSG_NOSIGNAL | (nFlags & MSG_OOB));
  if (sent >= 0) return static_cast<int>(sent);
  const int err = errno;
  if (err == EAGAIN) SocketNotifier::Arm(*this, FD_WRITE);
  return FailErrno(err);
}

void CAsyncSocket::Close() {
  if (m_hSocket == INVALID_SOCKET) return;
  SocketNotifier::Unregister(*this);
  close(Fd(*this));
  m_hSocket = INVALID_SOCKET;
  m_lEvent = m_lArmed = 0;
  m_bConnecting = false;
}

BOOL CAsyncSocket::GetSockName(std::u16string& rSocketAddress, UINT& rSocketPort) {
  if (m_hSocket == INVALID_SOCKET) return Refuse(WSAENOTSOCK);
  sockaddr_in address{};
  socklen_t len = sizeof address;
  if (getsockname(Fd(*this), reinterpret_cast<sockaddr*>(&address), &len) != 0)
    return Refuse(WsaErrorFromErrno(errno));
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  rSocketAddress = vlt::Utf8ToUtf16(text);
  rSocketPort = ntohs(address.sin_port);
  return TRUE;
}

// ---------------------------------------------------------------------------
// The blocking socket

BOOL CSocket::Accept(CAsyncSocket& rConnectedSocket) {
  for (;;) {
    if (CAsyncSocket::Accept(rConnectedSocket)) return TRUE;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return FALSE;
    if (int wsa = vlt::internal::WaitFor(Fd(*this), POLLIN)) return Refuse(wsa);
  }
}

BOOL CSocket::Connect(LPCWSTR lpszHostAddress, UINT nHostPort) {
  sockaddr_in address;
  if (!PeerAddress(*this, lpszHostAddress, nHostPort, &address)) return FALSE;
  if (connect(Fd(*this), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return Refuse(WsaErrorFromErrno(errno));
    if (int wsa = vlt::internal::WaitFor(Fd(*this), POLLOUT)) return Refuse(wsa);
    if (int err = vlt::internal::SocketError(Fd(*this))) return Refuse(WsaErrorFromErrno(err));
  }
  SocketNotifier::Arm(*this, vlt::internal::kConnectedEvents);
  return TRUE;
}

int CSocket::Receive(void* lpBuf, int nBufLen, int nFlags) {
  for (;;) {
    const int got = CAsyncSocket::Receive(lpBuf, nBufLen, nFlags);
    if (got != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK) return got;
    if (int wsa = vlt::internal::WaitFor(Fd(*this), POLLIN)) return FailWsa(wsa);
  }
}

int CSocket::Send(const void* lpBuf, int nBufLen, int nFlags) {
  const auto* bytes = static_cast<const char*>(lpBuf);
  const int timeout_ms = vlt::internal::SendTimeoutMs();
  // The bound runs from the last bytes the socket took.
  auto progress = std::chrono::steady_clock::now();
  for (int done = 0; done < nBufLen;) {
    const int sent = CAsyncSocket::Send(bytes + done, nBufLen - done, nFlags);
    if (sent != SOCKET_ERROR) {
      done += sent;
      progress = std::chrono::steady_clock::now();
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return SOCKET_ERROR;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - progress);
    const int left = std::max(0, timeout_ms - static_cast<int>(waited.count()));
    if (int wsa = vlt::internal::WaitFor(Fd(*this), POLLOUT, left)) return FailWsa(wsa);
  }
  return nBufLen;
}
