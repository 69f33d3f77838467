// The queue of unsent mail: one file per mail in the queue directory, named
// "GM<time>-<random>.gmq" so that names sort by the time of queueing and
// nothing else in the directory is taken for a mail.
//
// A file holds the envelope and then the message exactly as it was offered:
//
//   Geocel mail queue 1
//   Queued: <seconds since 1970>
//   Server: <host>:<port>          (one line each, in order)
//   From: <address>
//   To: <address>                  (one line each)
//   Log: <level> <POSIX path>      (when the mail had a log)
//   <empty line>
//   <message>
//
// Lines end with CRLF. A file is written under a temporary name
// (".GM...gmq.tmp"), synced and renamed into place, so that a crash leaves
// either a whole mail or none; a file is read only when it parses whole.
#pragma once

#include <string>
#include <vector>

#include "MailLog.h"
#include "SmtpSession.h"

namespace mailer {

struct QueuedMail {
  std::vector<SmtpServer> aServers;
  std::string strFrom;
  std::vector<std::string> astrRecipients;
  long nLogLevel = 0;
  std::string strLogPath;
  long long nQueuedAt = 0;  // seconds since 1970
  std::string strMessage;
};

// The file's content, and its parse (false when the text is not a whole
// queued mail with usable servers and addresses, each field of one value
// once).
std::string SerializeQueuedMail(const QueuedMail& mail);
bool ParseQueuedMail(const std::string& strText, QueuedMail* pMail);

// Writes MAIL into DIRECTORY (created when missing); the file's name, or
// empty with errno set.
std::string QueueMail(const std::string& strDirectory, const QueuedMail& mail,
                      const std::string& strUniqueId);

// True when DIRECTORY holds a queued mail.
bool HasQueuedMail(const std::string& strDirectory);

// Tries every mail of DIRECTORY again, oldest first, and removes each one
// that was sent. LOG, when it has a path, takes the place of the log each
// mail was queued with. A mail that another flush holds is left to it; a file
// that is not a queued mail is renamed to "<name>.bad" and kept. Returns the
// number of mails sent.
long FlushMailQueue(const std::string& strDirectory, const MailLog& log);

}  // namespace mailer
