// systemd's side of the sd_notify protocol for tests: a datagram socket
// bound at a path, to be handed to a service as NOTIFY_SOCKET, and what the
// service says on it.
#pragma once

#include <chrono>
#include <string>

namespace vlt::testing {

class NotifySocket {
 public:
  // Binds PATH (which must fit a Unix socket address); the test fails when
  // it cannot.
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // "NOTIFY_SOCKET=<path>", for the service's environment.
  std::string Setting() const { return "NOTIFY_SOCKET=" + path_; }

  // The datagrams received until one that holds WANTED, each followed by
  // "|"; all received by then when the timeout passes first.
  std::string ReadUntil(const std::string& wanted,
                        std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace vlt::testing
