/*
 * Gives tests TCP sockets on 127.0.0.1. LoopbackSocket owns one descriptor and is moved, not
 * copied. The bind and connect helpers close it on any failure so callers see -1.
 * LoopbackEchoServer runs an accept loop on its own thread and starts one thread per accepted
 * connection.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vlt::testing {

sockaddr_in LoopbackAddress(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // htonl and htons put address and port in network byte order; port 0 later lets the system pick
  // a free port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

unsigned PortOf(int fd) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  // A closed socket or a failed getsockname gives 0, the same value as "no port".
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return 0;
  return ntohs(address.sin_port);
}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    // Releases this object's own descriptor before taking the other's; other is left at -1, so its
    // destructor does nothing.
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void LoopbackSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

LoopbackSocket BindLoopback(bool listening) {
  LoopbackSocket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = LoopbackAddress(0);
  if (s.fd() < 0 ||
      bind(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(s.fd(), 16) != 0))
    s.Close();
  return s;
}

LoopbackSocket ConnectToLoopback(unsigned port) {
  LoopbackSocket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = LoopbackAddress(port);
  if (s.fd() < 0 ||
      connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    s.Close();
    return s;
  }
  const int on = 1;
  // Set only after a successful connect; a failure here is ignored and leaves the connection
  // usable.
  setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

// thread_ is declared last, so Serve starts only after listening_, the flag and ended_ are
// initialised.
LoopbackEchoServer::LoopbackEchoServer(bool closeAfterFirstChunk)
    : listening_(BindLoopback(true)),
      closeAfterFirstChunk_(closeAfterFirstChunk),
      thread_([this] { Serve(); }) {}

LoopbackEchoServer::~LoopbackEchoServer() {
  // Ends the accept; the connections end with their clients.
  shutdown(listening_.fd(), SHUT_RDWR);
  // Joins the accepting thread first: only it appends to connections_, so the vector is stable
  // afterwards.
  thread_.join();
  for (std::thread& t : connections_) t.join();
}

void LoopbackEchoServer::Serve() {
  // Without a listening socket no connection thread is ever started.
  if (listening_.fd() < 0) return;
  for (int fd; (fd = accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    connections_.emplace_back([this, fd] {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char buffer[65536];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        // In this mode the first chunk is read but never echoed, and the connection is closed at
        // once.
        if (closeAfterFirstChunk_) break;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which
        // would end the whole test process.
        send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      close(fd);
      // Counted after close, so Ended() covers only connections whose descriptor is already gone.
      ++ended_;
    });
  }
}

}  // namespace vlt::testing
