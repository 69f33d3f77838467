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

std::string NextField(std::string_view& rest) {
  const size_t blank = rest.find(' ');
  std::string field(rest.substr(0, blank));
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  return field;
}

}  // namespace

std::optional<EventLogEntry> ParseEventLogEntry(std::string_view text) {
  EventLogEntry e;
  e.datagram = text;
  if (text.empty() || text[0] != '<') return std::nullopt;
  const size_t close = text.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  e.pri = text.substr(1, close - 1);
  text.remove_prefix(close + 1);
  for (std::string* field : {&e.version, &e.timestamp, &e.host, &e.app, &e.procid, &e.msgid})
    *field = NextField(text);
  if (text.empty() || text[0] != '[') return std::nullopt;
  text.remove_prefix(1);
  const size_t end_id = text.find_first_of(" ]");
  if (end_id == std::string_view::npos) return std::nullopt;
  e.sd_id = text.substr(0, end_id);
  text.remove_prefix(end_id);
  while (!text.empty() && text[0] == ' ') {
    const size_t eq = text.find("=\"");
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(text.substr(1, eq - 1));
    text.remove_prefix(eq + 2);
    std::string value;
    while (!text.empty() && text[0] != '"') {
      if (text[0] == '\\' && text.size() > 1) text.remove_prefix(1);
      value += text[0];
      text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    text.remove_prefix(1);
    e.params[name] = value;
  }
  if (text.empty() || text[0] != ']') return std::nullopt;
  text.remove_prefix(1);
  if (!text.empty()) {
    if (text[0] != ' ') return std::nullopt;
    e.msg = text.substr(1);
  }
  return e;
}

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
  if (fd_ < 0 || poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
  std::string buffer(kReceiveBuffer, '\0');
  const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return ParseEventLogEntry(buffer);
}

void EventLogCapture::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace vlt::testing
