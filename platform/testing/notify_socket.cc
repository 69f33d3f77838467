/*
 * Creates a Unix datagram socket bound at a path, removes that path when destroyed, and collects
 * what a service sends there. ReadUntil gathers datagrams until one contains the wanted text or
 * the timeout passes.
 */
#include "notify_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vlt::testing {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0) << std::strerror(errno);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path_.size(), sizeof addr.sun_path) << path_;
  // A path too long for sun_path fails the expectation above. The min still keeps the copy in
  // bounds and leaves the last byte zero from the cleared address as the terminator.
  std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.size(), sizeof addr.sun_path - 1));
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::string NotifySocket::ReadUntil(const std::string& wanted, std::chrono::seconds timeout) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd_, POLLIN, 0};
    // Waits at most one second, so the deadline is checked at least once a second. A timeout or
    // poll error just loops.
    if (poll(&pfd, 1, 1000) <= 0) continue;
    char buf[512];
    // recv on a datagram socket returns one message per call, cut at 512 bytes.
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) continue;
    const std::string message(buf, static_cast<size_t>(n));
    seen += message + "|";
    if (message.find(wanted) != std::string::npos) break;
  }
  return seen;
}

}  // namespace vlt::testing
