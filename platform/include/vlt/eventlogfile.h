// The event-log file: where the platform keeps NT event-log entries when no
// system log socket takes them (no /dev/log, as in a container, or a socket
// with no daemon behind it), so that they are never lost without a word.
//
// MachineRoot()/eventlog/UID.log holds the entries reported by the account
// UID: each the datagram it would have sent (see vlt/eventlog.h), framed as
// syslog over a stream frames it (RFC 6587 octet counting), and ended by a
// line feed:
//
//   LENGTH SP DATAGRAM LF
//
// The directory is mode 1777, so that every account makes its own file and
// none removes another's; a file is mode 0644, owned by its account (a file
// found owned by another is not written), and each entry is appended by one
// write. An entry torn by a full disk spoils only itself: the next one
// begins on a line of its own. Nothing ever shortens the files; the tool
// vlteventlog prints them.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt {

// MachineRoot() + "/eventlog".
std::string EventLogDirectory();

// The file of the account UID in EventLogDirectory().
std::string EventLogFile(uid_t uid);

// LENGTH SP DATAGRAM LF, as kept in the file.
std::string EventLogFrame(std::string_view datagram);

// The datagrams of a file's BYTES in their order. A frame that is not whole
// or not well formed is skipped up to the next line (*DAMAGED counts them).
std::vector<std::string_view> SplitEventLogFile(std::string_view bytes, size_t* damaged);

// One entry taken apart by the grammar of vlt/eventlog.h: the header fields
// as they stand, the structured data's values unescaped.
struct EventLogEntry {
  std::string datagram;  // the whole datagram
  std::string pri, version, timestamp, host, app, procid, msgid, sd_id;
  std::map<std::string, std::string> params;
  std::string msg;  // empty when the entry has no text
};

// Nullopt when DATAGRAM does not follow the grammar.
std::optional<EventLogEntry> ParseEventLogEntry(std::string_view datagram);

}  // namespace vlt
