/*
 * Writes a log line: the level check, a local timestamp with its zone offset, the text with
 * control characters escaped, and then a single O_APPEND write loop that gives up silently if the
 * file cannot be opened.
 */
#include "MailLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace mailer {

void MailLog::Write(long nLevel, std::string_view text) const {
  if (Level() < nLevel) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S%z ", &tm);
  std::string line = stamp;
  for (char c : text) {
    // The c >= 0 test lets bytes above 0x7F pass unchanged where char is signed.
    if ((c >= 0 && c < 0x20) || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      line += escaped;
    } else {
      line += c;
    }
  }
  line += '\n';
  const int fd = open(m_strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;  // a log that cannot be written never stops a mail
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    // EINTR is retried; after a short write the loop writes the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace mailer
