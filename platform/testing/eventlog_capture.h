// Captures the NT event-log entries that the process under test writes: a
// datagram socket bound at a path of the test's machine root, named to the
// platform by VLT_EVENTLOG_SOCKET, read back entry by entry and taken apart
// by the grammar of vlt/eventlog.h.
#pragma once

#include <optional>
#include <string>

#include "vlt/eventlogfile.h"

namespace vlt::testing {

// The entry and its grammar are the platform's (vlt/eventlogfile.h).
using vlt::EventLogEntry;
using vlt::ParseEventLogEntry;

class EventLogCapture {
 public:
  // Binds SOCKET_PATH and sets VLT_EVENTLOG_SOCKET to it (inherited by
  // children started afterwards); the destructor unsets it.
  explicit EventLogCapture(const std::string& socket_path);
  ~EventLogCapture();
  EventLogCapture(const EventLogCapture&) = delete;
  EventLogCapture& operator=(const EventLogCapture&) = delete;

  // The next entry; nullopt when none comes within TIMEOUT_MS or the
  // datagram is not an entry.
  std::optional<EventLogEntry> Next(int timeout_ms = 5000);

  // Stops receiving. The socket file stays, with nobody behind it.
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace vlt::testing
