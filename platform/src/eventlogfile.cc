// The event-log file's framing and the entry grammar; pure functions of
// their input, safe for any bytes.
#include "vlt/eventlogfile.h"

#include "vlt/machine.h"

namespace vlt {
namespace {

// More digits than any datagram's length needs (at most 65536 bytes).
constexpr size_t kMaxLengthDigits = 6;

// The datagram of the frame at the start of REST, and in *SIZE the frame's
// size with its line feed; nullopt when no whole frame begins there.
std::optional<std::string_view> FrameAt(std::string_view rest, size_t* size) {
  size_t length = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits <= kMaxLengthDigits && rest[digits] >= '0' &&
         rest[digits] <= '9') {
    length = length * 10 + static_cast<size_t>(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > kMaxLengthDigits || length == 0) return std::nullopt;
  if (digits >= rest.size() || rest[digits] != ' ') return std::nullopt;
  const size_t start = digits + 1;
  if (rest.size() - start <= length || rest[start + length] != '\n') return std::nullopt;
  *size = start + length + 1;
  return rest.substr(start, length);
}

std::string NextField(std::string_view& rest) {
  const size_t blank = rest.find(' ');
  std::string field(rest.substr(0, blank));
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  return field;
}

}  // namespace

std::string EventLogDirectory() { return MachineRoot() + "/eventlog"; }

std::string EventLogFile(uid_t uid) {
  return EventLogDirectory() + "/" + std::to_string(uid) + ".log";
}

std::string EventLogFrame(std::string_view datagram) {
  std::string frame = std::to_string(datagram.size());
  frame += ' ';
  frame += datagram;
  frame += '\n';
  return frame;
}

std::vector<std::string_view> SplitEventLogFile(std::string_view bytes, size_t* damaged) {
  std::vector<std::string_view> datagrams;
  *damaged = 0;
  bool in_damage = false;  // skipping the rest of a damaged frame
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t size = 0;
    std::optional<std::string_view> datagram = FrameAt(bytes.substr(pos), &size);
    if (datagram) {
      datagrams.push_back(*datagram);
      in_damage = false;
      pos += size;
      continue;
    }
    // A lone line feed is what a writer puts after a torn frame.
    if (bytes[pos] != '\n' && !in_damage) {
      ++*damaged;
      in_damage = true;
    }
    const size_t line_feed = bytes.find('\n', pos);
    pos = line_feed == std::string_view::npos ? bytes.size() : line_feed + 1;
  }
  return datagrams;
}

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

}  // namespace vlt
