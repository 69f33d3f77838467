// SMTP sessions through libcurl: one server, one envelope, one message.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "MailLog.h"

namespace mailer {

struct SmtpServer {
  std::string strHost;
  long nPort = 25;
};

// True for a host that can stand in an smtp:// address as it is: a host name
// of letter, digit and hyphen labels or an IPv4 address, and a port from 1 to
// 65535. Anything else (a slash, an "@", a space, a line end) could change
// where or how libcurl connects.
bool IsUsableServer(const SmtpServer& server);

struct SmtpResult {
  bool bSent = false;
  // The server refused for good (a 5xx reply): trying again will not help.
  bool bRefused = false;
  // Nothing answered (no connection, no name): later mails of one flush
  // need not wait for it again.
  bool bUnreachable = false;
  std::string strError;      // libcurl's account of a failure
  std::string strLastReply;  // the server's last reply line, if any
};

// A client for several sessions in a row; an open connection to a server is
// used again for the next mail to it. Not for use by several threads at once.
class SmtpClient {
 public:
  // LOG (may be null) receives the dialogue (commands and replies, never the
  // message) when its level is 2 or more.
  explicit SmtpClient(const MailLog* pLog);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  void SetLog(const MailLog* pLog) { m_pLog = pLog; }

  // One session with SERVER (which must be usable): STARTTLS when the server
  // offers it, the certificate checked; then MAIL FROM, every RCPT TO (any
  // refused recipient fails the session) and the message.
  SmtpResult Send(const SmtpServer& server, const std::string& strFrom,
                  const std::vector<std::string>& astrRecipients, const std::string& strMessage);

 private:
  static size_t ReadMessage(char* buffer, size_t size, size_t count, void* pvClient);
  static int Trace(CURL* handle, curl_infotype type, char* data, size_t size, void* pvClient);

  CURL* m_hCurl;
  const MailLog* m_pLog;
  const std::string* m_pstrMessage = nullptr;
  size_t m_cbSent = 0;
  std::string m_strLastReply;
  // The reply to QUIT says nothing about the mail and is not kept.
  bool m_bQuitting = false;
};

// What came of offering one mail to its servers.
struct Delivery {
  bool bSent = false;
  // Some server failed for a reason that may pass (no connection, a 4xx
  // reply): the mail is worth keeping for another attempt.
  bool bRetry = false;
};

// Offers the mail to SERVERS in order until one takes it, with one line in
// LOG per session: the server, the result and the server's last reply.
// Servers named in *pUnreachable (when given) are passed over as failed, and
// each one that does not answer is added to it.
Delivery Deliver(SmtpClient& client, const std::vector<SmtpServer>& aServers,
                 const std::string& strFrom, const std::vector<std::string>& astrRecipients,
                 const std::string& strMessage, const MailLog& log,
                 std::vector<std::string>* pUnreachable = nullptr);

}  // namespace mailer
