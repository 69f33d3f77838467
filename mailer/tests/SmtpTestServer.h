// A real SMTP server on loopback for tests (smtp_server.py on aiosmtpd),
// started by the test, and the mails it received as a receiver reads them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailer::testing {

struct ReceivedMail {
  std::string strFrom;                                            // the envelope's sender
  std::vector<std::string> astrTo;                                // the envelope's recipients
  std::vector<std::pair<std::string, std::string>> aHeaders;      // decoded, in order
  std::string strBody;                                            // the text part, decoded
  std::vector<std::pair<std::string, std::string>> aAttachments;  // file name, data
  std::string strRaw;                                             // the bytes received

  // The first header of that name (compared without regard to case), or
  // "<none>"; how many there are.
  std::string Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

// The content of a file, empty when there is none.
std::string ReadText(const std::string& strPath);
// The names of the files in DIRECTORY (none when it does not exist), sorted.
std::vector<std::string> FileNames(const std::string& strDirectory);

// Every mail that a server kept in DIRECTORY, in order.
std::vector<ReceivedMail> ReceivedMails(const std::string& strDirectory);

// A port on loopback held for a server to come: bound but not listening,
// so that connections to it are refused and no other process can take it.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int Port() const { return m_nPort; }
  int Socket() const { return m_fd; }

 private:
  int m_fd = -1;
  int m_nPort = 0;
};

class SmtpTestServer {
 public:
  // Keeps mails in DIRECTORY (created); MODE "accept", "refuse" (554 to
  // every recipient), "tempfail" (451) or "discard" (takes mail, keeps
  // none); PORT 0 for one the system picks; with bTls it offers STARTTLS
  // with a self-signed certificate.
  explicit SmtpTestServer(std::string strDirectory, std::string_view mode = "accept", int nPort = 0,
                          bool bTls = false);
  // Serves the reserved port; once it has, the port stays listening after
  // Stop, so it is for a server that comes back and stays.
  SmtpTestServer(std::string strDirectory, std::string_view mode, const ReservedPort& port);
  ~SmtpTestServer() { Stop(); }
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  // The port it listens on; 0 when it could not start.
  int Port() const { return m_nPort; }
  // Ends the server; its port refuses connections afterwards.
  void Stop();
  // Every mail received so far, in order.
  std::vector<ReceivedMail> Mails() const { return ReceivedMails(m_strDirectory); }

 private:
  void Start(std::string_view mode, int nPort, bool bTls, int fdSocket);

  std::string m_strDirectory;
  pid_t m_pid = -1;
  int m_fdLife = -1;  // the server's standard input: it ends when this closes
  int m_nPort = 0;
};

}  // namespace mailer::testing
