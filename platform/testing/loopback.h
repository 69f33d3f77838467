// TCP on the loopback address for tests and benchmarks: sockets on ports the
// system picks, clients, and an echo server on threads of its own. Nothing
// here fails a test by itself: a socket that could not be had has no
// descriptor (-1), for the caller to check.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vlt::testing {

// 127.0.0.1 at PORT.
sockaddr_in LoopbackAddress(unsigned port);

// The local port of the socket FD (0 when it has none).
unsigned PortOf(int fd);

// A socket descriptor of its own, closed with it.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int fd = -1) : fd_(fd) {}
  ~LoopbackSocket() { Close(); }
  LoopbackSocket(LoopbackSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  unsigned Port() const { return PortOf(fd_); }
  void Close();

 private:
  int fd_;
};

// A socket bound to a free loopback port, listening when LISTENING (a port
// that is only bound refuses connections).
LoopbackSocket BindLoopback(bool listening);

// A client connected to the loopback PORT, with TCP_NODELAY, so that a small
// request leaves at once; no descriptor when the connection was refused.
LoopbackSocket ConnectToLoopback(unsigned port);

// Echoes every chunk of every connection on a thread per connection, or,
// with closeAfterFirstChunk, closes each connection once its first chunk
// came. Counts the connections that have ended. The destructor stops it and
// waits for its threads, so it must outlive nothing that still talks to it.
class LoopbackEchoServer {
 public:
  explicit LoopbackEchoServer(bool closeAfterFirstChunk = false);
  ~LoopbackEchoServer();
  LoopbackEchoServer(const LoopbackEchoServer&) = delete;
  LoopbackEchoServer& operator=(const LoopbackEchoServer&) = delete;

  // 0 when it could not listen.
  unsigned Port() const { return listening_.Port(); }
  int Ended() const { return ended_.load(); }

 private:
  void Serve();

  LoopbackSocket listening_;
  const bool closeAfterFirstChunk_;
  std::atomic<int> ended_{0};
  std::vector<std::thread> connections_;  // the accepting thread's
  std::thread thread_;
};

}  // namespace vlt::testing
