// Queue files are claimed with flock for the time of their attempt, so that
// two flushes (of two processes, say) never send one mail twice: the second
// finds the lock taken, or, after the first has removed the file, a file
// with no name left (st_nlink 0).
#include "MailQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "MailMessage.h"

namespace mailer {

namespace {

// The first line of every queue file: ParseQueuedMail refuses any text whose first CRLF-ended line
// is not exactly this.
constexpr std::string_view kMagic = "Geocel mail queue 1";
constexpr std::string_view kPrefix = "GM";
constexpr std::string_view kSuffix = ".gmq";
// A file being written is named "." plus its queue name plus this suffix until it is renamed, so
// neither ListQueue nor HasQueuedMail takes it for a mail.
constexpr std::string_view kTempSuffix = ".tmp";
// A temporary file this old was left by a writer that died.
constexpr auto kStaleTemp = std::chrono::minutes(10);

// At least one character must sit between prefix and suffix: "GM.gmq" has 6 characters, not more
// than 2 + 4, and is refused.
bool IsQueueFileName(std::string_view name) {
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

// For ".GMx.gmq.tmp" (12 characters) the name checked is the 12 - 1 - 4 = 7 characters from index
// 1, "GMx.gmq".
bool IsTempFileName(std::string_view name) {
  return name.starts_with(".") && name.ends_with(kTempSuffix) &&
         IsQueueFileName(name.substr(1, name.size() - 1 - kTempSuffix.size()));
}

// Writes until every byte is out, starting the call again when a signal interrupts it; a write of
// zero bytes also ends in false, so the loop cannot spin.
bool WriteAll(int fd, const std::string& strData) {
  for (size_t done = 0; done < strData.size();) {
    const ssize_t n = write(fd, strData.data() + done, strData.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends in 64 KiB reads until end of file; on a read error the bytes already read stay appended
// and false is returned.
bool ReadAll(int fd, std::string* pstrData) {
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    pstrData->append(buffer, static_cast<size_t>(n));
  }
}

// The whole text must be a decimal number: "12x" and "" fail because END must reach the text's
// end, and a value beyond long long fails through EC.
bool ReadNumber(std::string_view text, long long* pn) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *pn);
  return ec == std::errc() && end == text.data() + text.size();
}

// An fsync of the directory makes a rename inside it durable; the result says whether it
// succeeded.
bool SyncDirectory(const std::string& strDirectory) {
  const int fd = open(strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool bSynced = fsync(fd) == 0;
  close(fd);
  return bSynced;
}

// The names of the directory's queue files, oldest first; stale temporary
// files are removed on the way.
std::vector<std::string> ListQueue(const std::string& strDirectory) {
  std::vector<std::string> astrNames;
  DIR* dir = opendir(strDirectory.c_str());
  if (dir == nullptr) return astrNames;
  // Only temporary files last modified before this are removed, so a file another writer is still
  // filling is left alone.
  const auto staleBefore = std::chrono::system_clock::now() - kStaleTemp;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (IsQueueFileName(name)) {
      astrNames.emplace_back(name);
    } else if (IsTempFileName(name)) {
      const std::string strPath = strDirectory + "/" + std::string(name);
      struct stat st;
      if (stat(strPath.c_str(), &st) == 0 &&
          std::chrono::system_clock::from_time_t(st.st_mtime) < staleBefore)
        unlink(strPath.c_str());
    }
  }
  closedir(dir);
  // Names are "GM" plus 16 zero-padded hexadecimal digits of the queueing time, so byte order is
  // queueing order.
  std::sort(astrNames.begin(), astrNames.end());
  return astrNames;
}

// Only kSent is counted by FlushMailQueue.
enum class FlushResult { kSent, kKept, kSkipped };

// Opens, locks, reads, parses and delivers one file; the lock is released only by the close at the
// end, so it covers the whole attempt.
FlushResult FlushOne(SmtpClient& client, const std::string& strDirectory,
                     const std::string& strName, const MailLog& flushLog,
                     std::vector<std::string>* pUnreachable) {
  const std::string strPath = strDirectory + "/" + strName;
  // O_NOFOLLOW refuses a symbolic link in place of a queue file.
  const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FlushResult::kSkipped;  // sent by another flush meanwhile
  struct stat st;
  std::string strText;
  // LOCK_NB skips a file another flush holds instead of waiting; st_nlink 0 means that flush sent
  // and unlinked it between this open and this lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0 ||
      !S_ISREG(st.st_mode) || !ReadAll(fd, &strText)) {
    close(fd);
    return FlushResult::kSkipped;
  }
  QueuedMail mail;
  if (!ParseQueuedMail(strText, &mail)) {
    // Once renamed, the name no longer ends in ".gmq", so later flushes do not try it again.
    rename(strPath.c_str(), (strPath + ".bad").c_str());
    flushLog.Write(1, "queue: " + strPath + " is not a queued mail; kept as " + strName + ".bad");
    close(fd);
    return FlushResult::kSkipped;
  }
  const MailLog mailLog(mail.strLogPath, mail.nLogLevel);
  // The mail's own log is built from the Log line of its file; a flush log with a path is used
  // instead.
  const MailLog& log = flushLog.Path().empty() ? mailLog : flushLog;
  // The client keeps only a pointer to LOG, which dies at return, so it is reset to nullptr before
  // then.
  client.SetLog(&log);
  const Delivery delivery = Deliver(client, mail.aServers, mail.strFrom, mail.astrRecipients,
                                    mail.strMessage, log, pUnreachable);
  FlushResult result = FlushResult::kKept;
  if (delivery.bSent) {
    // Unlinked while still locked: a flush that opened the file earlier then sees st_nlink 0 and
    // skips it.
    unlink(strPath.c_str());
    log.Write(1, "queue: " + strName + " sent and removed");
    result = FlushResult::kSent;
  } else {
    const auto queued = std::chrono::system_clock::from_time_t(mail.nQueuedAt);
    // Truncated to whole hours: a mail queued 90 minutes ago is logged as queued 1 hour ago.
    const auto hours =
        std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now() - queued);
    log.Write(1, "queue: " + strName + " could not be sent again; it stays queued (queued " +
                     std::to_string(hours.count()) + " hours ago)");
  }
  client.SetLog(nullptr);
  close(fd);
  return result;
}

}  // namespace

// The Log line is written only for a non-empty path without CR or LF, since a line end there would
// split the line; such a mail parses as one without a log. The message follows the blank line
// unchanged.
std::string SerializeQueuedMail(const QueuedMail& mail) {
  std::string out = std::string(kMagic) + "\r\n";
  out += "Queued: " + std::to_string(mail.nQueuedAt) + "\r\n";
  for (const SmtpServer& server : mail.aServers)
    out += "Server: " + server.strHost + ":" + std::to_string(server.nPort) + "\r\n";
  out += "From: " + mail.strFrom + "\r\n";
  for (const std::string& strRecipient : mail.astrRecipients) out += "To: " + strRecipient + "\r\n";
  const bool bLogPathFits = mail.strLogPath.find_first_of("\r\n") == std::string::npos;
  if (!mail.strLogPath.empty() && bLogPathFits)
    out += "Log: " + std::to_string(mail.nLogLevel) + " " + mail.strLogPath + "\r\n";
  return out + "\r\n" + mail.strMessage;
}

// *pMail is written only when the whole text parses; a failure part-way leaves it as it was.
bool ParseQueuedMail(const std::string& strText, QueuedMail* pMail) {
  QueuedMail mail;
  size_t pos = 0;
  bool bMagic = false, bQueued = false, bFrom = false, bLog = false;
  while (true) {
    const size_t end = strText.find("\r\n", pos);
    // Text without the blank line that ends the envelope is not a queued mail.
    if (end == std::string::npos) return false;
    const std::string_view line(strText.data() + pos, end - pos);
    pos = end + 2;
    // A bare CR or LF would end the line for another reader.
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    if (!bMagic) {
      if (line != kMagic) return false;
      bMagic = true;
      continue;
    }
    if (line.empty()) break;
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return false;
    // The line is split at its first ": ", so a value may itself hold ": ".
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    long long n = 0;
    if (name == "Queued") {
      if (bQueued || !ReadNumber(value, &mail.nQueuedAt)) return false;
      bQueued = true;
    } else if (name == "Server") {
      // The port follows the last colon: "relay:587" gives host "relay" and port 587.
      const size_t sep = value.rfind(':');
      if (sep == std::string_view::npos || !ReadNumber(value.substr(sep + 1), &n)) return false;
      SmtpServer server{std::string(value.substr(0, sep)), static_cast<long>(n)};
      // A port outside 1 to 65535 or a server IsUsableServer refuses makes the whole file
      // unreadable.
      if (n < 1 || n > 65535 || !IsUsableServer(server)) return false;
      mail.aServers.push_back(std::move(server));
    } else if (name == "From") {
      if (bFrom || !IsMailboxAddress(value)) return false;
      mail.strFrom = value;
      bFrom = true;
    } else if (name == "To") {
      if (!IsMailboxAddress(value)) return false;
      mail.astrRecipients.emplace_back(value);
    } else if (name == "Log") {
      // The level ends at the first space and the path is the rest: "3 /var/log/m.log" gives level
      // 3 and the path "/var/log/m.log". A path may hold spaces.
      const size_t space = value.find(' ');
      if (bLog || space == std::string_view::npos || space + 1 == value.size() ||
          !ReadNumber(value.substr(0, space), &n))
        return false;
      mail.nLogLevel = static_cast<long>(n);
      mail.strLogPath = value.substr(space + 1);
      bLog = true;
    } else {
      return false;
    }
  }
  // Queued, From, at least one Server and at least one To are required; Log is optional.
  if (!bQueued || !bFrom || mail.aServers.empty() || mail.astrRecipients.empty()) return false;
  mail.strMessage = strText.substr(pos);
  *pMail = std::move(mail);
  return true;
}

std::string QueueMail(const std::string& strDirectory, const QueuedMail& mail,
                      const std::string& strUniqueId) {
  std::error_code ec;
  // A failure here is not reported on its own: the open below then fails and sets errno.
  std::filesystem::create_directories(strDirectory, ec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char szTime[24];
  // Nanoseconds since the epoch in 16 padded digits keep every name the same length, so names sort
  // by time.
  std::snprintf(szTime, sizeof szTime, "%016llx",
                static_cast<unsigned long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  const std::string strName =
      std::string(kPrefix) + szTime + "-" + strUniqueId + std::string(kSuffix);
  const std::string strPath = strDirectory + "/" + strName;
  const std::string strTemp = strDirectory + "/." + strName + std::string(kTempSuffix);
  // Queued mail holds what the mail says: for the service's account alone.
  const int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  // Synced before the rename, so the final name never shows data that a crash could leave half
  // written.
  const bool bWritten = WriteAll(fd, SerializeQueuedMail(mail)) && fsync(fd) == 0;
  // Saved before close, which may change errno.
  const int err = errno;
  close(fd);
  if (!bWritten || rename(strTemp.c_str(), strPath.c_str()) != 0) {
    // The errno reported comes from rename when writing succeeded, else from the write or fsync.
    const int errRename = bWritten ? errno : err;
    unlink(strTemp.c_str());
    errno = errRename;
    return {};
  }
  SyncDirectory(strDirectory);
  return strName;
}

bool HasQueuedMail(const std::string& strDirectory) {
  DIR* dir = opendir(strDirectory.c_str());
  if (dir == nullptr) return false;
  bool bFound = false;
  while (const dirent* entry = readdir(dir))
    if ((bFound = IsQueueFileName(entry->d_name))) break;
  closedir(dir);
  return bFound;
}

long FlushMailQueue(const std::string& strDirectory, const MailLog& log) {
  // One client serves every file; FlushOne sets its log for each mail and clears it afterwards.
  SmtpClient client(nullptr);
  std::vector<std::string> astrUnreachable;
  long nSent = 0;
  for (const std::string& strName : ListQueue(strDirectory))
    if (FlushOne(client, strDirectory, strName, log, &astrUnreachable) == FlushResult::kSent)
      ++nSent;
  return nSent;
}

}  // namespace mailer
