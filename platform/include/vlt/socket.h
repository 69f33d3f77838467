// Windows sockets as the class library offers them: AfxSocketInit, the
// asynchronous socket CAsyncSocket, whose notifications come as messages of
// the thread that made it, and the blocking socket CSocket. IPv4 TCP only.
//
// Notifications: a socket is served by the thread that created it (Create,
// or Accept for an accepted one), and must be used on that thread only. When
// something a socket selected happens, a message goes to a hidden window of
// that thread; the thread's message loop (GetMessage and DispatchMessage,
// vlt/msgloop.h) hands it to the socket's OnAccept, OnReceive, OnSend,
// OnClose, OnConnect or OnOutOfBandData with the error code (0 for none).
// Messages of a socket that has been closed or destroyed meanwhile are
// dropped. As with Windows sockets, each kind is told once and then again
// only after the call that re-enables it:
//   FD_ACCEPT  a connection waits; again after Accept.
//   FD_READ    data waits; again after Receive, while data is left.
//   FD_OOB     urgent data waits; again after Receive.
//   FD_WRITE   once the socket is connected or accepted; again once a Send
//              that failed with WSAEWOULDBLOCK can go on.
//   FD_CONNECT an asynchronous Connect has ended (its error in the code).
//   FD_CLOSE   the peer has closed (0) or the connection was reset or aborted
//              (WSAECONNRESET, WSAECONNABORTED); told once, and only after
//              every byte that came before a graceful close has been told
//              by FD_READ and read, so nothing that was sent is lost.
//
// Errors are the Windows sockets codes (WSAE...), the thread's last error:
// GetLastError, WSAGetLastError and CAsyncSocket::GetLastError read it.
//
// Differences from Windows: a listening socket's address may be bound again
// at once after it closes, while connections of it linger (SO_REUSEADDR, as
// Windows lets a server restart); a port that another socket listens on
// stays refused (WSAEADDRINUSE).
//
// Failure injection (vlt/testhooks.h): "socket_init" makes AfxSocketInit
// fail, "socket" the making of a socket in Create, "accept" an Accept (the
// connection stays queued and FD_ACCEPT is told again), "send" one send of
// Send (of CSocket::Send, whatever it had sent before stays sent).
#pragma once

#include <sys/socket.h>  // SOCK_STREAM and MSG_OOB, of the same values as on Windows

#include <string>

#include "vlt/types.h"

namespace vlt::internal {
class SocketNotifier;
}

using SOCKET = UINT_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSANO_DATA = 11004;

int WSAGetLastError();
void WSASetLastError(int iError);

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};

// Starts the sockets layer for the process (version 1.1); TRUE once it is
// ready. lpwsaData, when given, receives the versions. Idempotent.
BOOL AfxSocketInit(WSADATA* lpwsaData = nullptr);

class CAsyncSocket {
 public:
  CAsyncSocket();
  // Closes the socket when it is open.
  virtual ~CAsyncSocket();
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // A stream socket bound to lpszSocketAddress (a dotted IPv4 address; null
  // or empty: any) and nSocketPort (0: any free port), selecting the
  // notifications of lEvent. FALSE with WSAEINVAL for an address that is not
  // dotted IPv4 (no name is looked up), WSAEADDRINUSE for a port in use,
  // WSAEAFNOSUPPORT for another socket type, WSAEISCONN when the object has
  // a socket already.
  BOOL Create(UINT nSocketPort = 0, int nSocketType = SOCK_STREAM,
              long lEvent = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
              LPCWSTR lpszSocketAddress = nullptr);
  // Changes the notifications selected.
  BOOL AsyncSelect(long lEvent = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE);
  BOOL Listen(int nConnectionBacklog = 5);
  // Takes a waiting connection into rConnectedSocket, which must have no
  // socket yet; it is served by the calling thread with this socket's
  // notifications. FALSE with WSAEWOULDBLOCK when none waits (CSocket waits).
  virtual BOOL Accept(CAsyncSocket& rConnectedSocket);
  // Connects to lpszHostAddress (a dotted IPv4 address or a host name, whose
  // first IPv4 address is used: WSAHOST_NOT_FOUND when it has none) and
  // nHostPort. Here: FALSE with WSAEWOULDBLOCK, the end told by FD_CONNECT
  // (CSocket waits for it).
  virtual BOOL Connect(LPCWSTR lpszHostAddress, UINT nHostPort);
  // At most nBufLen bytes: their count, 0 when the peer has closed, or
  // SOCKET_ERROR (WSAEWOULDBLOCK when nothing waits; CSocket waits).
  virtual int Receive(void* lpBuf, int nBufLen, int nFlags = 0);
  // What could be sent at once: its count, or SOCKET_ERROR (WSAEWOULDBLOCK
  // when nothing could; FD_WRITE tells when to try again). CSocket sends all.
  virtual int Send(const void* lpBuf, int nBufLen, int nFlags = 0);
  // Closes the socket; its notifications not yet dispatched are dropped.
  virtual void Close();

  // The address and port the socket is bound to.
  BOOL GetSockName(std::u16string& rSocketAddress, UINT& rSocketPort);

  static int GetLastError() { return WSAGetLastError(); }

  virtual void OnReceive(int nErrorCode) {}
  virtual void OnSend(int nErrorCode) {}
  virtual void OnOutOfBandData(int nErrorCode) {}
  virtual void OnAccept(int nErrorCode) {}
  virtual void OnConnect(int nErrorCode) {}
  virtual void OnClose(int nErrorCode) {}

  SOCKET m_hSocket = INVALID_SOCKET;

 private:
  friend class vlt::internal::SocketNotifier;
  long m_lEvent = 0;           // the notifications selected
  long m_lArmed = 0;           // those that may be told now
  UINT_PTR m_nKey = 0;         // what its notifications carry, never reused
  bool m_bConnecting = false;  // an asynchronous Connect under way
  bool m_bWatched = false;     // its descriptor is in the thread's loop
};

// The blocking socket: Accept, Connect, Receive and Send wait until they
// can end (the thread's message loop waits with them); the notifications
// are those of CAsyncSocket. A wait is cancelled, as CancelBlockingCall
// cancels it, when a WM_QUIT waits in the thread's queue (posted by another
// thread or by PostQuitMessage): the call fails with WSAEINTR and the
// WM_QUIT stays queued for the loop. The socket is then fit only to be
// closed.
class CSocket : public CAsyncSocket {
 public:
  BOOL Accept(CAsyncSocket& rConnectedSocket) override;
  // Waits until the connection is made or refused (WSAECONNREFUSED,
  // WSAETIMEDOUT, WSAENETUNREACH, ...).
  BOOL Connect(LPCWSTR lpszHostAddress, UINT nHostPort) override;
  int Receive(void* lpBuf, int nBufLen, int nFlags = 0) override;
  // Sends all nBufLen bytes: nBufLen, or SOCKET_ERROR when the connection
  // failed on the way (what went before the failure is not sent again).
  // A peer that takes none of the bytes for 30 seconds fails it with
  // WSAETIMEDOUT (test setting: VLT_SOCKET_SEND_TIMEOUT=N milliseconds).
  int Send(const void* lpBuf, int nBufLen, int nFlags = 0) override;
};
