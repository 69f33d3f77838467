// The mail component's log file: one line per SMTP session and per queue
// event, with the time; at level 2 and above also the SMTP dialogue. A line
// never holds the mail's body, and no text in it can start another line.
#pragma once

#include <string>
#include <string_view>

namespace mailer {

class MailLog {
 public:
  // PATH: the POSIX path of the file (empty: no log). Level 0 logs nothing.
  MailLog(std::string strPath, long nLevel) : m_strPath(std::move(strPath)), m_nLevel(nLevel) {}

  long Level() const { return m_strPath.empty() ? 0 : m_nLevel; }
  const std::string& Path() const { return m_strPath; }

  // Appends "<local time> <text>" when the level is at least nLevel. Control
  // characters of TEXT are written as \xNN. Each line is one append, so
  // lines of several writers (threads, processes) do not mix.
  void Write(long nLevel, std::string_view text) const;

 private:
  std::string m_strPath;
  long m_nLevel;
};

}  // namespace mailer
