// The mail component through its IDispatch interface, as the task calls it,
// against a real SMTP server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Imailer.h"
#include "ImailerDriver.h"
#include "SmtpTestServer.h"
#include "machine_root_test.h"
#include "vlt/text.h"

namespace {

using mailer::testing::FileNames;
using mailer::testing::ReadText;
using mailer::testing::ReceivedMail;
using mailer::testing::ReservedPort;
using mailer::testing::SmtpTestServer;

// Paths under C: resolve to Root()/drive_c, as Log() and QueueDir() show. Each test initializes
// COM multithreaded and registers the component, and TearDown undoes this in reverse order.
class MailerTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(MailerRegisterServer(), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    MachineRootTest::TearDown();
  }

  // A component set up for one mail from torvik@example.org to
  // ops@example.org, logging at level 1 into C:\mail.log and queueing in
  // C:\queue.
  void Prepare(Imailer& mail, int nPort) {
    // The dispatch must be created before any setter is called.
    ASSERT_EQ(mail.CreateDispatch(kMailerProgID), S_OK);
    mail.SetLogLevel(1);
    mail.SetLogFile(u"C:\\mail.log");
    mail.SetQueueDirectory(u"C:\\queue");
    mail.AddServer(u"127.0.0.1", nPort);
    mail.SetFromName(u"Torvik");
    mail.SetFromAddress(u"torvik@example.org");
    mail.AddRecipient(u"ops@example.org", u"ops@example.org");
    mail.SetSubject(u"Torvik notification");
    mail.SetBody(u"disk full");
  }

  std::string Log() const { return ReadText(Root() + "/drive_c/mail.log"); }
  std::string QueueDir() const { return Root() + "/drive_c/queue"; }
  std::string Inbox(const char* pszName) const { return Root() + "/" + pszName; }
};

// Checks that the ProgID resolves to CLSID_Mailer and that each name maps to its fixed DISPID.
// After unregistering, the ProgID lookup must fail with CO_E_CLASSSTRING.
TEST_F(MailerTest, NamesAndDispatchIdsAreThoseOfImailer) {
  IDispatch* pDispatch = nullptr;
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(kMailerProgID, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Mailer);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&pDispatch)),
            S_OK);
  struct Case {
    const char16_t* pszName;
    DISPID dispid;
  };
  constexpr auto kCases = std::to_array<Case>({
      {u"Body", 0x01},
      {u"AddRecipient", 0x02},
      {u"Send", 0x08},
      {u"FromAddress", 0x0C},
      {u"FromName", 0x0D},
      {u"Subject", 0x0E},
      {u"AddServer", 0x12},
      {u"Priority", 0x13},
      {u"AddAttachment", 0x17},
      {u"LogLevel", 0x18},
      {u"LogFile", 0x19},
      {u"QueueDirectory", 0x1E},
      {u"Queued", 0x28},
      {u"FlushQueue", 0x29},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.pszName));
    // GetIDsOfNames takes a non-const name array; it is only read here.
    LPOLESTR apszNames[] = {const_cast<LPOLESTR>(c.pszName)};
    DISPID dispid = 0;
    EXPECT_EQ(pDispatch->GetIDsOfNames(IID_NULL, apszNames, 1, 0, &dispid), S_OK);
    EXPECT_EQ(dispid, c.dispid);
  }
  // The instance is released before the server is unregistered.
  pDispatch->Release();

  ASSERT_EQ(MailerUnregisterServer(), S_OK);
  Imailer mail;
  EXPECT_EQ(mail.CreateDispatch(kMailerProgID), CO_E_CLASSSTRING);
}

TEST_F(MailerTest, AMailWithEveryPart) {
  SmtpTestServer server(Inbox("inbox"));
  ASSERT_NE(server.Port(), 0);
  std::filesystem::create_directories(Root() + "/drive_c/reports");
  std::ofstream(Root() + "/drive_c/reports/disk.csv", std::ios::binary) << "a,b\r\n1,2\r\n";
  std::ofstream(Root() + "/drive_c/reports/r\xC3\xA4t.bin", std::ios::binary)
      << std::string("\0\x01\xFF", 3);

  Imailer mail;
  Prepare(mail, server.Port());
  EXPECT_EQ(mail.AddRecipient(u"dba@example.org", u"Database Team"), 1);
  // An empty recipient returns 0 and is not added, so the envelope still lists just two
  // recipients.
  EXPECT_EQ(mail.AddRecipient(u"", u""), 0);
  mail.SetPriority(1);
  mail.SetSubject(u"Disk full on db1");
  mail.SetBody(u"Free: 0 bytes\nCheck $LMMSG$ now.");
  EXPECT_EQ(mail.AddAttachment(u"C:\\reports\\disk.csv"), 1);
  EXPECT_EQ(mail.AddAttachment(u"C:\\reports\\r\u00E4t.bin"), 1);
  ASSERT_EQ(mail.Send(), 1);

  const std::vector<ReceivedMail> aMails = server.Mails();
  ASSERT_EQ(aMails.size(), 1u);
  const ReceivedMail& m = aMails[0];
  EXPECT_EQ(m.strFrom, "torvik@example.org");
  EXPECT_EQ(m.astrTo, (std::vector<std::string>{"ops@example.org", "dba@example.org"}));
  EXPECT_EQ(m.Header("From"), "Torvik <torvik@example.org>");
  EXPECT_EQ(m.Header("To"), "ops@example.org, Database Team <dba@example.org>");
  EXPECT_EQ(m.Header("Subject"), "Disk full on db1");
  EXPECT_EQ(m.Header("X-Priority"), "1");
  EXPECT_EQ(m.HeaderCount("Date"), 1u);
  EXPECT_TRUE(m.Header("Message-ID").ends_with("@example.org>"));
  // The body arrives with a trailing newline added. "$LMMSG$" passes through untouched.
  EXPECT_EQ(m.strBody, "Free: 0 bytes\nCheck $LMMSG$ now.\n");
  ASSERT_EQ(m.aAttachments.size(), 2u);
  // Attachments keep their names, a non-ASCII one included, and their bytes, even NUL and 0xFF.
  EXPECT_EQ(m.aAttachments[0], (std::pair<std::string, std::string>{"disk.csv", "a,b\r\n1,2\r\n"}));
  EXPECT_EQ(m.aAttachments[1],
            (std::pair<std::string, std::string>{"r\xC3\xA4t.bin", std::string("\0\x01\xFF", 3)}));

  // One line for the session, with the server's last reply; never the body.
  const std::string strLog = Log();
  // "000001" is the test server's number for its first mail. At level 1 the whole log is this one
  // line, and the body never appears in it.
  EXPECT_NE(strLog.find("smtp 127.0.0.1:" + std::to_string(server.Port()) +
                        " sent; last reply: 250 OK kept as 000001"),
            std::string::npos)
      << strLog;
  EXPECT_EQ(std::count(strLog.begin(), strLog.end(), '\n'), 1);
  EXPECT_EQ(strLog.find("Free"), std::string::npos);
}

TEST_F(MailerTest, LevelTwoLogsTheDialogueButNeverTheMessage) {
  SmtpTestServer server(Inbox("inbox"));
  ASSERT_NE(server.Port(), 0);
  // Two mails go to one server. At level 0 nothing is logged, so the first mail's "000001" must be
  // absent. At level 2 the commands and the second mail's reply appear, but neither body nor
  // subject does.
  for (LONG nLevel : {0, 2}) {
    SCOPED_TRACE(nLevel);
    Imailer mail;
    Prepare(mail, server.Port());
    mail.SetLogLevel(nLevel);
    mail.SetSubject(u"secret subject");
    ASSERT_EQ(mail.Send(), 1);
  }
  const std::string strLog = Log();
  EXPECT_NE(strLog.find("> RCPT TO:<ops@example.org>"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("< 250 OK kept as 000002"), std::string::npos) << strLog;
  EXPECT_EQ(strLog.find("000001"), std::string::npos) << strLog;
  EXPECT_EQ(strLog.find("disk full"), std::string::npos) << strLog;
  EXPECT_EQ(strLog.find("secret"), std::string::npos) << strLog;
}

// The first server answers 554, "bad/host" fails the host check and is logged as passed over
// without a session, and "localhost" takes the mail.
TEST_F(MailerTest, TheFirstServerThatTakesTheMailWins) {
  SmtpTestServer refusing(Inbox("refusing"), "refuse");
  SmtpTestServer accepting(Inbox("accepting"));
  ASSERT_NE(refusing.Port(), 0);
  ASSERT_NE(accepting.Port(), 0);
  Imailer mail;
  Prepare(mail, refusing.Port());
  mail.AddServer(u"bad/host", 25);
  mail.AddServer(u"localhost", accepting.Port());
  EXPECT_EQ(mail.Send(), 1);
  EXPECT_TRUE(refusing.Mails().empty());
  EXPECT_EQ(accepting.Mails().size(), 1u);
  const std::string strLog = Log();
  EXPECT_NE(strLog.find("failed"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("554 5.7.1 Refused by the test"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("\"bad/host\" port 25 passed over"), std::string::npos) << strLog;

  // Refused by every server: not worth queueing.
  Imailer refused;
  Prepare(refused, refusing.Port());
  EXPECT_EQ(refused.Send(), 0);
  EXPECT_EQ(refused.GetQueued(), 0);
  EXPECT_TRUE(FileNames(QueueDir()).empty());
}

// The server offers STARTTLS with a certificate that fails verification. The handshake fails, so
// the message never goes out in clear.
TEST_F(MailerTest, AServerThatOffersStartTlsGetsNothingInClear) {
  // Its certificate is its own: the session ends at the handshake.
  SmtpTestServer server(Inbox("tls"), "accept", 0, true);
  ASSERT_NE(server.Port(), 0);
  Imailer mail;
  Prepare(mail, server.Port());
  EXPECT_EQ(mail.Send(), 0);
  EXPECT_TRUE(server.Mails().empty());
  EXPECT_NE(Log().find("certificate"), std::string::npos) << Log();
}

TEST_F(MailerTest, RecordTextCannotAddAHeaderOrARecipient) {
  SmtpTestServer server(Inbox("inbox"));
  ASSERT_NE(server.Port(), 0);
  Imailer mail;
  Prepare(mail, server.Port());
  mail.SetSubject(u"Alert\r\nBcc: evil@example.org\r\n\r\nSt\u00F6rung \u2713");
  mail.SetFromName(u"Torvik\r\nBcc: evil@example.org");
  mail.AddRecipient(u"dba@example.org", u"\"Evil\" <evil@example.org>, x");
  ASSERT_EQ(mail.Send(), 1);
  const std::vector<ReceivedMail> aMails = server.Mails();
  ASSERT_EQ(aMails.size(), 1u);
  const ReceivedMail& m = aMails[0];
  EXPECT_EQ(m.astrTo, (std::vector<std::string>{"ops@example.org", "dba@example.org"}));
  std::vector<std::string> astrNames;
  for (const auto& header : m.aHeaders) astrNames.push_back(header.first);
  EXPECT_EQ(astrNames,
            (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                      "Content-Type", "Content-Transfer-Encoding"}));
  // The first CRLF becomes two spaces and the double CRLF becomes four, so no Bcc line exists. The
  // exact header-name list above shows the same thing.
  EXPECT_EQ(m.Header("Subject"), "Alert  Bcc: evil@example.org    St\xC3\xB6rung \xE2\x9C\x93");
  EXPECT_EQ(m.strBody, "disk full\n");
  // A display name with quotes and a comma is quoted and its quotes escaped, so it stays one
  // mailbox.
  EXPECT_EQ(m.Header("To"),
            "ops@example.org, \"\\\"Evil\\\" <evil@example.org>, x\" <dba@example.org>");

  // An address that is not one stops the mail; nothing is queued.
  for (const char16_t* pszAddress :
       {u"ops@example.org\r\nBcc: evil@example.org", u"ops@example.org>, <evil@example.org",
        u"b\u00E4r@example.org"}) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(pszAddress));
    Imailer hostile;
    Prepare(hostile, server.Port());
    hostile.AddRecipient(pszAddress, u"x");
    EXPECT_EQ(hostile.Send(), 0);
    EXPECT_EQ(hostile.GetQueued(), 0);
  }
  Imailer badSender;
  Prepare(badSender, server.Port());
  badSender.SetFromAddress(u"torvik@example.org\nRCPT TO:<evil@example.org>");
  EXPECT_EQ(badSender.Send(), 0);
  // Only the first part's mail arrived; no rejected address reached the server.
  EXPECT_EQ(server.Mails().size(), 1u);
  EXPECT_TRUE(FileNames(QueueDir()).empty());
  const std::string strLog = Log();
  // The log shows CR and LF as \x0D\x0A, so hostile text cannot forge log lines.
  EXPECT_NE(strLog.find("mail not sent: the recipient \"ops@example.org\\x0D\\x0ABcc: "
                        "evil@example.org\" is not an address"),
            std::string::npos)
      << strLog;
  EXPECT_NE(strLog.find("mail not sent: the sender"), std::string::npos) << strLog;
}

// Nothing answers on the reserved port, so the send fails as unreachable and the mail is queued.
// ReleaseDispatch comes before the directory is inspected.
TEST_F(MailerTest, UnsentMailIsQueuedAndTheFlushSendsItOnce) {
  // Nothing listens on the port until the server comes back on it.
  ReservedPort port;
  ASSERT_NE(port.Port(), 0);
  Imailer mail;
  Prepare(mail, port.Port());
  EXPECT_EQ(mail.Send(), 0);
  EXPECT_EQ(mail.GetQueued(), 1);
  mail.ReleaseDispatch();
  ASSERT_EQ(FileNames(QueueDir()).size(), 1u);
  EXPECT_NE(Log().find("mail queued for a later attempt"), std::string::npos) << Log();

  // Leftovers that are not mails stay out of the flush.
  std::ofstream(QueueDir() + "/.GM0000000000000000-x.gmq.tmp") << "half a mail";
  std::ofstream(QueueDir() + "/GM0000000000000000-y.gmq") << "Geocel mail queue 1\r\nFrom: x";

  // The server still down: the mail stays, and the log says so.
  Imailer flush;
  ASSERT_EQ(flush.CreateDispatch(kMailerProgID), S_OK);
  flush.SetQueueDirectory(u"C:\\queue");
  EXPECT_EQ(flush.FlushQueue(), 0);
  EXPECT_NE(Log().find("could not be sent again; it stays queued"), std::string::npos) << Log();

  // The server binds the reserved port, so the queued address now answers.
  SmtpTestServer back(Inbox("back"), "accept", port);
  ASSERT_EQ(back.Port(), port.Port());
  EXPECT_EQ(flush.FlushQueue(), 1);
  // The first flush sends the mail and removes its file, so the second one has nothing left to
  // send.
  EXPECT_EQ(flush.FlushQueue(), 0);
  const std::vector<ReceivedMail> aMails = back.Mails();
  ASSERT_EQ(aMails.size(), 1u);
  EXPECT_EQ(aMails[0].Header("Subject"), "Torvik notification");
  EXPECT_EQ(aMails[0].strBody, "disk full\n");
  EXPECT_EQ(FileNames(QueueDir()), (std::vector<std::string>{".GM0000000000000000-x.gmq.tmp",
                                                             "GM0000000000000000-y.gmq.bad"}));
  EXPECT_NE(Log().find("sent and removed"), std::string::npos) << Log();
}

// The same binary runs again as a child in the "queuer" role. It queues 20000-character mails
// without end, signals after the eleventh, and is killed at some unknown point. Every .gmq left
// behind must then flush as a whole mail, and only dot-prefixed .tmp files may remain.
TEST_F(MailerTest, AWriterKilledWhileQueueingLeavesWholeMailsOnly) {
  const std::string strPortFile = Root() + "/port";
  if (vlt::testing::ChildRole() == "queuer") {
    const int nPort = std::stoi(ReadText(strPortFile));
    for (int i = 0;; ++i) {
      Imailer mail;
      Prepare(mail, nPort);
      mail.SetBody(u"mail " + vlt::Utf8ToUtf16(std::to_string(i)) + u"\n" +
                   std::u16string(20000, u'x'));
      ASSERT_EQ(mail.Send(), 0);
      ASSERT_EQ(mail.GetQueued(), 1);
      // i == 10 means eleven mails are already queued, which is what the ASSERT_GE below relies
      // on.
      if (i == 10) vlt::testing::Signal("queueing");
    }
  }
  ReservedPort port;
  ASSERT_NE(port.Port(), 0);
  std::ofstream(strPortFile) << port.Port();
  vlt::testing::ChildProcess queuer = vlt::testing::StartChild("queuer");
  ASSERT_TRUE(queuer.WaitFor("queueing"));
  queuer.Kill();
  queuer.Wait();

  size_t cQueued = 0;
  // Only finished .gmq names count; a .tmp file cut off by the kill does not.
  for (const std::string& strName : FileNames(QueueDir())) cQueued += strName.ends_with(".gmq");
  ASSERT_GE(cQueued, 11u);
  SmtpTestServer back(Inbox("back"), "accept", port);
  ASSERT_EQ(back.Port(), port.Port());
  Imailer flush;
  ASSERT_EQ(flush.CreateDispatch(kMailerProgID), S_OK);
  flush.SetQueueDirectory(u"C:\\queue");
  EXPECT_EQ(flush.FlushQueue(), static_cast<LONG>(cQueued));
  for (const std::string& strName : FileNames(QueueDir()))
    EXPECT_TRUE(strName.starts_with(".") && strName.ends_with(".tmp")) << strName;
  const std::vector<ReceivedMail> aMails = back.Mails();
  ASSERT_EQ(aMails.size(), cQueued);
  for (const ReceivedMail& m : aMails) {
    EXPECT_TRUE(m.strBody.starts_with("mail ")) << m.strBody.substr(0, 12);
    EXPECT_TRUE(m.strBody.ends_with("\n" + std::string(20000, 'x') + "\n"));
  }
}

// The server asks the client to try later. Without a queue directory the mail is lost and the log
// says why. With one, the mail is queued. An unreadable attachment stops the mail before any
// queueing.
TEST_F(MailerTest, NoQueueDirectoryOrAServerThatAsksToWait) {
  SmtpTestServer waiting(Inbox("waiting"), "tempfail");
  ASSERT_NE(waiting.Port(), 0);
  Imailer mail;
  Prepare(mail, waiting.Port());
  mail.SetQueueDirectory(u"");
  EXPECT_EQ(mail.Send(), 0);
  EXPECT_EQ(mail.GetQueued(), 0);
  EXPECT_NE(Log().find("no queue directory"), std::string::npos) << Log();

  Imailer queued;
  Prepare(queued, waiting.Port());
  EXPECT_EQ(queued.Send(), 0);
  EXPECT_EQ(queued.GetQueued(), 1);
  EXPECT_EQ(FileNames(QueueDir()).size(), 1u);

  Imailer missing;
  Prepare(missing, waiting.Port());
  missing.AddAttachment(u"C:\\nothing.txt");
  EXPECT_EQ(missing.Send(), 0);
  EXPECT_EQ(missing.GetQueued(), 0);
  EXPECT_NE(Log().find("the attachment \"C:\\nothing.txt\" cannot be read"), std::string::npos)
      << Log();
}

}  // namespace
