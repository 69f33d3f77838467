// vlteventlog: prints the event-log entries that the platform kept in the
// machine root because no system log took them (see vlt/eventlogfile.h),
// every account's, oldest first, one line each:
//
//   TIMESTAMP TYPE SOURCE[PID] ACCOUNT event ID category CATEGORY: TEXT
//
// The account is the owner of the file an entry was kept in, which the
// entry cannot claim otherwise. Control characters of the text are shown
// as \xNN, so that an entry cannot move the cursor or hide another. Exit
// code 0 when every file was read whole, 1 otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vlt/eventlogfile.h"
#include "vlt/text.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
// Beyond any file the platform writes in years; a larger one is not read into memory.
constexpr off_t kMaxFileSize = off_t{1} << 30;

constexpr char kUsage[] =
    "Usage: vlteventlog\n"
    "\n"
    "Prints the event-log entries kept in the machine root (VLT_ROOT) because no\n"
    "system log socket took them, oldest first.\n";

struct Line {
  std::string timestamp;
  std::string text;
};

void PrintError(const std::string& text) { std::fprintf(stderr, "ERROR: %s\n", text.c_str()); }

std::string AccountName(uid_t uid) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

std::string TypeName(const std::string& type) {
  struct Row {
    const char* number;
    const char* name;
  };
  static constexpr Row kTypes[] = {{"0", "Success"},      {"1", "Error"},
                                   {"2", "Warning"},      {"4", "Information"},
                                   {"8", "AuditSuccess"}, {"16", "AuditFailure"}};
  for (const Row& row : kTypes)
    if (type == row.number) return row.name;
  return "Type" + type;
}

// TEXT as valid UTF-8 with every control character (C0, DEL, C1) written
// as \xNN.
std::string Printable(std::string_view text) {
  const std::string valid = vlt::Utf16ToUtf8(vlt::Utf8ToUtf16(text));
  std::string out;
  for (size_t i = 0; i < valid.size(); ++i) {
    unsigned code = static_cast<unsigned char>(valid[i]);
    // C1 controls are U+0080 to U+009F, in UTF-8 0xC2 0x80 to 0xC2 0x9F.
    const bool c1 =
        code == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0;
    if (c1) code = static_cast<unsigned char>(valid[++i]);
    if (code < 0x20 || code == 0x7F || c1) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", code);
      out += escape;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string Format(const vlt::EventLogEntry& e, const std::string& account) {
  auto param = [&](const char* name) {
    auto it = e.params.find(name);
    return it == e.params.end() ? std::string("-") : it->second;
  };
  std::string text = e.msg;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  std::string line = Printable(e.timestamp) + ' ' + Printable(TypeName(param("type"))) + ' ' +
                     Printable(e.app) + '[' + Printable(e.procid) + "] " + Printable(account) +
                     " event " + Printable(param("id")) + " category " +
                     Printable(param("category")) + ':';
  if (!text.empty()) line += ' ' + Printable(text);
  if (e.params.count("data") != 0) line += " [data " + Printable(param("data")) + ']';
  return line;
}

// Whether NAME is a file name the platform gives: decimal digits and ".log".
bool IsEventLogFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".log";
  if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) return false;
  name.remove_suffix(kSuffix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The bytes of PATH and its owner; false, said on standard error, when it
// cannot be read.
bool ReadWhole(const std::string& path, std::string* bytes, uid_t* owner) {
  const Descriptor file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st;
  if (file.fd < 0 || fstat(file.fd, &st) != 0) {
    PrintError("Cannot read " + path + ": " + std::strerror(errno) + ".");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    PrintError(path + " is not a regular file.");
    return false;
  }
  if (st.st_size > kMaxFileSize) {
    PrintError(path + " is too large to print (" + std::to_string(st.st_size) + " bytes).");
    return false;
  }
  *owner = st.st_uid;
  bytes->assign(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < bytes->size()) {
    const ssize_t n =
        pread(file.fd, bytes->data() + have, bytes->size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PrintError("Cannot read " + path + ": " + std::strerror(errno) + ".");
      return false;
    }
    if (n == 0) break;  // shortened while being read: what was there
    have += static_cast<size_t>(n);
  }
  bytes->resize(have);
  return true;
}

// Adds the entries of PATH to LINES; false, said on standard error, when
// the file could not be read whole.
bool ReadEntries(const std::string& path, std::vector<Line>* lines) {
  std::string bytes;
  uid_t owner;
  if (!ReadWhole(path, &bytes, &owner)) return false;
  const std::string account = AccountName(owner);
  size_t damaged = 0;
  for (std::string_view datagram : vlt::SplitEventLogFile(bytes, &damaged)) {
    std::optional<vlt::EventLogEntry> e = vlt::ParseEventLogEntry(datagram);
    if (!e) {
      ++damaged;
      continue;
    }
    lines->push_back({e->timestamp, Format(*e, account)});
  }
  if (damaged > 0) {
    PrintError(path + ": " + std::to_string(damaged) + " damaged " +
               (damaged == 1 ? "entry" : "entries") + " skipped.");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string_view arg = argv[1];
    const bool asks_usage = arg == "/?" || arg == "-?" || arg == "--help";
    std::fputs(kUsage, asks_usage ? stdout : stderr);
    return argc == 2 && asks_usage ? kDone : kFailed;
  }
  const std::string directory = vlt::EventLogDirectory();
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return kDone;  // nothing was ever kept
    PrintError("Cannot read " + directory + ": " + std::strerror(errno) + ".");
    return kFailed;
  }
  std::vector<std::string> files;
  while (const dirent* d = readdir(dir))
    if (IsEventLogFileName(d->d_name)) files.push_back(directory + "/" + d->d_name);
  closedir(dir);
  std::sort(files.begin(), files.end());

  bool whole = true;
  std::vector<Line> lines;
  for (const std::string& file : files) whole = ReadEntries(file, &lines) && whole;
  // Timestamps are UTC of one fixed width, so their text sorts by time.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.timestamp < b.timestamp; });
  for (const Line& line : lines) std::printf("%s\n", line.text.c_str());
  return whole ? kDone : kFailed;
}
