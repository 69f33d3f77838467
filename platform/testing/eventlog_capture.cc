/*
 * Receives event-log entries over a Unix datagram socket. The constructor binds the socket and
 * publishes its path in VLT_EVENTLOG_SOCKET. Next waits for one datagram and parses it. Close, or
 * the destructor, releases the descriptor.
 */
#include "eventlog_capture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vlt::testing {
namespace {

// Larger than any datagram the platform sends.
constexpr size_t kReceiveBuffer = 70000;

}  // namespace

EventLogCapture::EventLogCapture(const std::string& socket_path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    ADD_FAILURE() << "cannot bind " << socket_path << ": " << std::strerror(errno);
  setenv("VLT_EVENTLOG_SOCKET", socket_path.c_str(), 1);
}

EventLogCapture::~EventLogCapture() {
  unsetenv("VLT_EVENTLOG_SOCKET");
  Close();
}

std::optional<EventLogEntry> EventLogCapture::Next(int timeout_ms) {
  pollfd pfd{fd_, POLLIN, 0};
  // A socket that could not be made, a timeout (poll returns 0) and a poll error all give nullopt
  // without reading.
  if (fd_ < 0 || poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
  std::string buffer(kReceiveBuffer, '\0');
  // One recv takes exactly one datagram, so each call sees one entry; the resize then trims the
  // buffer to the bytes received.
  const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return ParseEventLogEntry(buffer);
}

void EventLogCapture::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting to -1 makes a second Close, and the destructor after Close, do nothing.
  fd_ = -1;
}

}  // namespace vlt::testing
