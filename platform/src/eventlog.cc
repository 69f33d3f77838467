// NT event log as RFC 5424 syslog datagrams.
//
// An event source is an unconnected datagram socket plus the address of the
// log socket, kept in a small table of live sources: a handle is a number
// the process never hands out twice, so a handle kept after its source was
// deregistered never reaches a source registered later, and the table's
// shared reference keeps a source alive while a report on another thread
// still sends through it. Each report builds its whole datagram and sends it with
// one sendto, so entries from many threads and processes never interleave;
// the send waits at most a second for a receiver whose queue is full, so a
// stuck log daemon cannot stop the caller. Where no system log is behind
// the socket's path, an entry goes to the event-log file of
// vlt/eventlogfile.h.
#include "vlt/eventlog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"
#include "internal/machine.h"
#include "internal/syscall.h"
#include "vlt/eventlogfile.h"
#include "vlt/text.h"

namespace {

constexpr char kDefaultSocket[] = "/dev/log";
constexpr char kSocketVariable[] = "VLT_EVENTLOG_SOCKET";
constexpr size_t kMaxDatagram = 65536;
constexpr size_t kMaxAppName = 48;
constexpr size_t kMaxHostName = 255;
constexpr int kFacilityUser = 1;
constexpr char kStructuredDataId[] = "event@32473";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr timeval kSendTimeout = {1, 0};
constexpr mode_t kEventLogDirectoryMode = 01777;
constexpr mode_t kEventLogFileMode = 0644;

struct SeverityRow {
  WORD wType;
  int severity;
};

constexpr SeverityRow kSeverities[] = {
    {EVENTLOG_SUCCESS, 6},          {EVENTLOG_ERROR_TYPE, 3},    {EVENTLOG_WARNING_TYPE, 4},
    {EVENTLOG_INFORMATION_TYPE, 6}, {EVENTLOG_AUDIT_SUCCESS, 5}, {EVENTLOG_AUDIT_FAILURE, 4},
};

int SeverityOf(WORD wType) {
  for (const SeverityRow& row : kSeverities)
    if (row.wType == wType) return row.severity;
  return -1;
}

// Syslog header fields allow printable ASCII only (PRINTUSASCII).
std::string HeaderField(std::u16string_view text, size_t max_length) {
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < max_length; ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) ++i;  // one mark for a pair
    out += c >= 33 && c <= 126 ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string HostName() {
  char name[kMaxHostName + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "-";
  return HeaderField(vlt::Utf8ToUtf16(name), kMaxHostName);
}

// Says once per process, on standard error, where entries went instead of the
// system log at SOCKET_PATH, or that they could not be kept.
void TellWhereEntriesGo(const char* socket_path, const std::string& file, const char* failure) {
  static std::atomic<bool> told_kept{false};
  static std::atomic<bool> told_failed{false};
  std::atomic<bool>& told = failure == nullptr ? told_kept : told_failed;
  if (told.exchange(true)) return;
  std::string line = program_invocation_short_name;
  line += ": no system log at ";
  line += socket_path;
  if (failure == nullptr) {
    line += "; event-log entries are kept in " + file + " (vlteventlog prints them)\n";
  } else {
    line += ", and event-log entries cannot be kept in " + file + ": " + failure + "\n";
  }
  [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
}

// Appends DATAGRAM to the calling account's event-log file, with one write so
// that entries of many processes never interleave. FALSE with the last
// error when it is not kept.
BOOL KeepInFile(const char* socket_path, const std::string& datagram) {
  const uid_t account = geteuid();
  const std::string file = vlt::EventLogFile(account);
  auto fail = [&](DWORD error, const char* why) {
    TellWhereEntriesGo(socket_path, file, why);
    SetLastError(error);
    return FALSE;
  };
  if (!vlt::internal::EnsureDirectory(vlt::EventLogDirectory(), kEventLogDirectoryMode))
    return fail(vlt::internal::ErrorFromErrno(errno), std::strerror(errno));
  // Never through a link or into a special file; the directory is open to
  // every account.
  const int fd =
      open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
           kEventLogFileMode);
  if (fd < 0) return fail(vlt::internal::ErrorFromErrno(errno), std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != account || st.st_nlink != 1) {
    close(fd);
    return fail(ERROR_ACCESS_DENIED, "not a file of this account alone");
  }
  if ((st.st_mode & 07777) != kEventLogFileMode) fchmod(fd, kEventLogFileMode);
  std::string frame = vlt::EventLogFrame(datagram);
  // After a frame torn by a full disk, the next one begins on a line of its own.
  char last = '\n';
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    frame.insert(frame.begin(), '\n');
  const ssize_t written =
      vlt::internal::RetryOnInterrupt([&] { return write(fd, frame.data(), frame.size()); });
  const int write_errno = errno;
  close(fd);
  if (written < 0)
    return fail(vlt::internal::ErrorFromErrno(write_errno), std::strerror(write_errno));
  if (static_cast<size_t>(written) != frame.size())
    return fail(ERROR_DISK_FULL, std::strerror(ENOSPC));
  TellWhereEntriesGo(socket_path, file, nullptr);
  return TRUE;
}

class EventSource {
 public:
  EventSource(int fd, const sockaddr_un& address, std::string app_name)
      : fd_(fd), address_(address), app_name_(std::move(app_name)), host_name_(HostName()) {}
  ~EventSource() { close(fd_); }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  const std::string& app_name() const { return app_name_; }
  const std::string& host_name() const { return host_name_; }

  // FALSE with the last error when the datagram did not go out. With no
  // system log behind the socket's path the entry goes to the event-log
  // file instead.
  BOOL Send(const std::string& datagram) const {
    const ssize_t sent = vlt::internal::RetryOnInterrupt([&] {
      return sendto(fd_, datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    });
    if (sent >= 0) return TRUE;
    if (errno == ENOENT || errno == ECONNREFUSED) return KeepInFile(address_.sun_path, datagram);
    vlt::internal::SetLastErrorFromErrno(errno);
    return FALSE;
  }

 private:
  const int fd_;
  const sockaddr_un address_;
  const std::string app_name_;
  const std::string host_name_;
};

// A handle value is (serial << 8) | kHandleTag: never 0, never reused, and
// never a kernel handle (those are multiples of 4).
constexpr UINT_PTR kHandleTag = 0xE5;

std::mutex g_sources_lock;
std::map<HANDLE, std::shared_ptr<EventSource>> g_sources;
UINT_PTR g_last_serial = 0;  // guarded by g_sources_lock

std::shared_ptr<EventSource> FindSource(HANDLE hEventLog) {
  std::lock_guard<std::mutex> lock(g_sources_lock);
  auto it = g_sources.find(hEventLog);
  if (it == g_sources.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

HANDLE OpenSource(const WCHAR* lpUNCServerName, std::u16string_view source) {
  if (lpUNCServerName != nullptr && *lpUNCServerName != u'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (source.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const char* path = std::getenv(kSocketVariable);
  if (path == nullptr || *path == '\0') path = kDefaultSocket;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (std::string_view(path).size() >= sizeof address.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    vlt::internal::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  auto entry = std::make_shared<EventSource>(fd, address, HeaderField(source, kMaxAppName));
  std::lock_guard<std::mutex> lock(g_sources_lock);
  HANDLE handle = reinterpret_cast<HANDLE>((++g_last_serial << 8) | kHandleTag);
  g_sources.emplace(handle, std::move(entry));
  return handle;
}

std::string Timestamp() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(now.tv_nsec / 1000));
  return text;
}

// A PARAM-VALUE: the three characters RFC 5424 reserves get a backslash.
void AppendParamValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
}

void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendParamValue(out, value);
  out += '"';
}

std::string Hex(const BYTE* data, DWORD size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (DWORD i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

std::string Datagram(const EventSource& source, WORD wType, int severity, WORD wCategory,
                     DWORD dwEventID, const std::vector<std::string>& strings, const BYTE* data,
                     DWORD dwDataSize) {
  std::string out = "<" + std::to_string(kFacilityUser * 8 + severity) + ">1 ";
  out += Timestamp() + ' ' + source.host_name() + ' ' + source.app_name() + ' ' +
         std::to_string(getpid()) + " - [" + kStructuredDataId;
  AppendParam(out, "type", std::to_string(wType));
  AppendParam(out, "id", std::to_string(dwEventID));
  AppendParam(out, "category", std::to_string(wCategory));
  std::string message;
  for (size_t i = 0; i < strings.size(); ++i) {
    AppendParam(out, "string" + std::to_string(i + 1), strings[i]);
    if (i > 0) message += ' ';
    message += strings[i];
  }
  if (dwDataSize > 0) AppendParam(out, "data", Hex(data, dwDataSize));
  out += ']';
  if (!strings.empty()) {
    out += ' ';
    for (char c : message) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        out += kByteOrderMark;
        break;
      }
    }
    out += message;
  }
  return out;
}

std::string ToUtf8(LPCWSTR text) { return vlt::Utf16ToUtf8(text); }

// Through UTF-16, so that invalid ANSI text becomes replacement characters.
std::string ToUtf8(LPCSTR text) { return vlt::Utf16ToUtf8(vlt::Utf8ToUtf16(text)); }

// The core of both ReportEvent forms.
template <class Char>
BOOL Report(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, WORD wNumStrings,
            DWORD dwDataSize, const Char* const* lpStrings, LPVOID lpRawData) {
  std::vector<std::string> strings;
  if (wNumStrings > 0 && lpStrings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (WORD i = 0; i < wNumStrings; ++i) {
    if (lpStrings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    strings.push_back(ToUtf8(lpStrings[i]));
  }
  std::shared_ptr<EventSource> source = FindSource(hEventLog);
  if (source == nullptr) return FALSE;
  const int severity = SeverityOf(wType);
  if (severity < 0 || (dwDataSize > 0 && lpRawData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string datagram = Datagram(*source, wType, severity, wCategory, dwEventID, strings,
                                  static_cast<const BYTE*>(lpRawData), dwDataSize);
  if (datagram.size() > kMaxDatagram) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return source->Send(datagram);
}

}  // namespace

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  if (lpSourceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string server = lpUNCServerName != nullptr ? vlt::Utf8ToUtf16(lpUNCServerName) : u"";
  return OpenSource(server.c_str(), vlt::Utf8ToUtf16(lpSourceName));
}

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  if (lpSourceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenSource(lpUNCServerName, lpSourceName);
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  std::shared_ptr<EventSource> source;
  {
    std::lock_guard<std::mutex> lock(g_sources_lock);
    auto it = g_sources.find(hEventLog);
    if (it != g_sources.end()) {
      source = std::move(it->second);
      g_sources.erase(it);
    }
  }
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData) {
  return Report(hEventLog, wType, wCategory, dwEventID, wNumStrings, dwDataSize, lpStrings,
                lpRawData);
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
  return Report(hEventLog, wType, wCategory, dwEventID, wNumStrings, dwDataSize, lpStrings,
                lpRawData);
}
