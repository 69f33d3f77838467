// Email Notification against a real SMTP server on loopback: the mails that
// tasks send, the list rules, record text that tries to add headers or
// recipients, the queue and its flush, and a missing component.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Imailer.h"
#include "SmtpTestServer.h"
#include "TaskTest.h"
#include "gtest/gtest.h"
#include "vlt/com.h"
#include "vlt/registry.h"

namespace {

using mailer::testing::FileNames;
using mailer::testing::ReadText;
using mailer::testing::ReceivedMail;
using mailer::testing::ReceivedMails;
using mailer::testing::ReservedPort;
using mailer::testing::SmtpTestServer;
using tq::testing::BoundHandler;
using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::Records;
using tq::testing::RecordTest;
using tq::testing::SecondRecord;
using tq::testing::SetTaskValue;

// Tests the Email Notification task type against loopback SMTP servers. Each test has two
// branches: the parent sets task values, starts servers and reads back mails, error records and
// the component's log, and the writer child initializes the task engine and delivers records
// through a bound handler. SetUp registers the mailer COM server in the parent and starts a
// multithreaded COM apartment in the child. Values and servers must be in place before RunChild,
// and results are read only after it returns.
constexpr WCHAR kEN[] = u"Email Notification";

// Widens each char to one char16_t, so only ASCII text such as port digits converts correctly.
std::u16string Wide(const std::string& strText) {
  return std::u16string(strText.begin(), strText.end());
}

class EmailNotificationTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    // An empty child role marks the parent, which owns the mailer registration; one test later
    // unregisters it on purpose.
    if (ChildRole().empty()) {
      ASSERT_EQ(MailerRegisterServer(), S_OK);
    } else {
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
  }

  // A task that sends to the server on nPort, from torvik@example.org to
  // ops@example.org, all else by default.
  void AddMailTask(LPCWSTR pszTask, int nPort) {
    SetTaskValue(kEN, pszTask, u"Servers", (u"127.0.0.1:" + Wide(std::to_string(nPort))).c_str());
    SetTaskValue(kEN, pszTask, u"FromAddress", u"torvik@example.org");
    SetTaskValue(kEN, pszTask, u"Recipients", u"ops@example.org");
  }

  // In the child: delivers the records to the task.
  static void Deliver(LPCWSTR pszTask, std::vector<std::u16string> astrMessages) {
    // The init string is type, backslash, task, e.g. "Email Notification\Plain", naming the task
    // whose values the parent wrote.
    const std::u16string strInit = std::u16string(kEN) + u"\\" + pszTask;
    BoundHandler handler(strInit.c_str());
    ASSERT_EQ(handler.Initialized(), S_OK);
    Records records(std::move(astrMessages));
    // Deliver returns S_OK even when a mail fails; failures reach the parent only as error
    // records.
    EXPECT_EQ(handler.Deliver(records), S_OK);
  }

  // Maps a path of drive C: to the test root, e.g. "reports/two.csv" becomes Root() +
  // "/drive_c/reports/two.csv".
  std::string DriveC(const std::string& strPath) const { return Root() + "/drive_c/" + strPath; }
};

TEST_F(EmailNotificationTest, OneMailPerRecordWithTheDefaults) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    // The second record holds shell and quoting characters, to show the body keeps them verbatim.
    Deliver(u"Plain", {u"disk full", u"costs $5 ^ \"quoted\" done"});
    return;
  }
  SmtpTestServer server(Root() + "/inbox");
  // Port 0 means the server could not listen.
  ASSERT_NE(server.Port(), 0);
  AddMailTask(u"Plain", server.Port());
  EXPECT_TRUE(ErrorMessages(RunChild()).empty());

  const std::vector<ReceivedMail> aMails = server.Mails();
  ASSERT_EQ(aMails.size(), 2u);
  // Each body is the record text with one newline appended.
  const char* apszBodies[] = {"disk full\n", "costs $5 ^ \"quoted\" done\n"};
  for (size_t i = 0; i < aMails.size(); ++i) {
    SCOPED_TRACE(i);
    const ReceivedMail& m = aMails[i];
    EXPECT_EQ(m.strFrom, "torvik@example.org");
    EXPECT_EQ(m.astrTo, std::vector<std::string>{"ops@example.org"});
    // With no FromName, Subject or Priority set, the name is "Torvik", the subject "Torvik
    // notification" and X-Priority "1".
    EXPECT_EQ(m.Header("From"), "Torvik <torvik@example.org>");
    EXPECT_EQ(m.Header("To"), "ops@example.org");
    EXPECT_EQ(m.Header("Subject"), "Torvik notification");
    EXPECT_EQ(m.Header("X-Priority"), "1");
    EXPECT_EQ(m.strBody, apszBodies[i]);
    EXPECT_TRUE(m.aAttachments.empty());
  }
  // The component's log at its default place on drive C:, a line a session.
  const std::string strLog = ReadText(DriveC("TORVIKEmailNotification.txt"));
  EXPECT_EQ(std::count(strLog.begin(), strLog.end(), '\n'), 2) << strLog;
}

TEST_F(EmailNotificationTest, ServersRecipientsPriorityAndAttachments) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    Deliver(u"Lists", {u"report"});
    return;
  }
  // This server refuses the mail, so the task must go on to the next server in the list.
  SmtpTestServer refusing(Root() + "/refusing", "refuse");
  SmtpTestServer accepting(Root() + "/accepting");
  ASSERT_NE(refusing.Port(), 0);
  ASSERT_NE(accepting.Port(), 0);
  // Before the two servers: ":" is an empty host with port 0, "127.0.0.1:"
  // port 0, "::" three parts (the standard port); the real ones follow.
  SetTaskValue(kEN, u"Lists", u"Servers",
               (u":;127.0.0.1:;::;127.0.0.1:" + Wide(std::to_string(refusing.Port())) +
                u";localhost:" + Wide(std::to_string(accepting.Port())))
                   .c_str());
  SetTaskValue(kEN, u"Lists", u"FromAddress", u"torvik@example.org");
  SetTaskValue(kEN, u"Lists", u"FromName", u"Torvik on $COMPUTERNAME$");
  SetTaskValue(kEN, u"Lists", u"Recipients",
               u"a@example.org;b@example.org:Bee Team;;c@example.org:x:Cee;");
  // "high" leads to no X-Priority header at all, unlike the default "1".
  SetTaskValue(kEN, u"Lists", u"Priority", u"high");
  SetTaskValue(kEN, u"Lists", u"Subject", u"Report: $LMMSG$");
  SetTaskValue(kEN, u"Lists", u"Attachments", u"C:\\one.txt;C:\\reports\\two.csv");
  // The attachment files must exist before the child runs; each is sent under its file name alone.
  std::filesystem::create_directories(DriveC("reports"));
  std::ofstream(DriveC("one.txt")) << "first";
  std::ofstream(DriveC("reports/two.csv")) << "x,y\n";
  EXPECT_TRUE(ErrorMessages(RunChild()).empty());

  EXPECT_TRUE(refusing.Mails().empty());
  const std::vector<ReceivedMail> aMails = accepting.Mails();
  ASSERT_EQ(aMails.size(), 1u);
  const ReceivedMail& m = aMails[0];
  EXPECT_EQ(m.astrTo,
            (std::vector<std::string>{"a@example.org", "b@example.org", "c@example.org"}));
  EXPECT_EQ(m.Header("To"), "a@example.org, Bee Team <b@example.org>, Cee <c@example.org>");
  EXPECT_TRUE(m.Header("From").starts_with("Torvik on ")) << m.Header("From");
  EXPECT_EQ(m.Header("Subject"), "Report: report");
  EXPECT_EQ(m.HeaderCount("X-Priority"), 0u);
  ASSERT_EQ(m.aAttachments.size(), 2u);
  EXPECT_EQ(m.aAttachments[0], (std::pair<std::string, std::string>{"one.txt", "first"}));
  EXPECT_EQ(m.aAttachments[1], (std::pair<std::string, std::string>{"two.csv", "x,y\n"}));
  const std::string strLog = ReadText(DriveC("TORVIKEmailNotification.txt"));
  // The log names each server passed over and the refusing server's reply.
  for (const char* pszLine : {"server \"\" port 0 passed over", "server \"127.0.0.1\" port 0",
                              "server \"\" port 25 passed over", "554 5.7.1 Refused by the test"}) {
    EXPECT_NE(strLog.find(pszLine), std::string::npos) << pszLine << "\n" << strLog;
  }
}

TEST_F(EmailNotificationTest, RecordTextCannotAddHeadersOrRecipients) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    // In the Subject each CR and each LF becomes a space, so "\r\n\r\n" turns into four spaces; in
    // the From name the runs collapse to one space and the name is quoted.
    Deliver(u"Subject", {u"Alert\r\nBcc: evil@example.org\r\n\r\nSt\u00F6rung"});
    // Only this delivery fails, with #1152, so the one mail that arrives is the Subject task's.
    Deliver(u"Recipient", {u"ops@example.org\r\nBcc: evil@example.org"});
    return;
  }
  SmtpTestServer server(Root() + "/inbox");
  ASSERT_NE(server.Port(), 0);
  AddMailTask(u"Subject", server.Port());
  SetTaskValue(kEN, u"Subject", u"Subject", u"$LMMSG$");
  SetTaskValue(kEN, u"Subject", u"FromName", u"$LMMSG$");
  AddMailTask(u"Recipient", server.Port());
  SetTaskValue(kEN, u"Recipient", u"Recipients", u"$LMMSG$");
  EXPECT_EQ(
      ErrorMessages(RunChild()),
      std::vector<std::string>{SecondRecord("#1152: Outbound email message could not be sent.")});

  const std::vector<ReceivedMail> aMails = server.Mails();
  ASSERT_EQ(aMails.size(), 1u);
  const ReceivedMail& m = aMails[0];
  EXPECT_EQ(m.astrTo, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(m.HeaderCount("Bcc"), 0u);
  EXPECT_EQ(m.Header("Subject"), "Alert  Bcc: evil@example.org    St\xC3\xB6rung");
  EXPECT_EQ(m.Header("From"),
            "\"Alert Bcc: evil@example.org St\xC3\xB6rung\" <torvik@example.org>");
  // No ".gmq" file appears, so the refused mail was not queued for retry.
  const std::vector<std::string> astrDriveC = FileNames(DriveC(""));
  EXPECT_TRUE(std::none_of(astrDriveC.begin(), astrDriveC.end(),
                           [](const std::string& strName) { return strName.ends_with(".gmq"); }));
}

TEST_F(EmailNotificationTest, UnsentMailIsQueuedAndFlushedOnce) {
  if (ChildRole() == kWriter) {
    // Nothing listens on the port until the server comes back on it.
    ReservedPort port;
    // The reserved port stays closed until the server below is started on it.
    ASSERT_NE(port.Port(), 0);
    AddMailTask(u"Down", port.Port());
    ASSERT_TRUE(InitTaskEngine());
    FlushEmailQueue();  // nothing queued yet
    Deliver(u"Down", {u"while down"});
    FlushEmailQueue();  // still down: the mail stays
    SmtpTestServer back(Root() + "/inbox", "accept", port);
    ASSERT_EQ(back.Port(), port.Port());
    // The first flush after the server is back sends the queued mail and removes it; the second
    // finds nothing, so the mail arrives once.
    FlushEmailQueue();
    FlushEmailQueue();
    return;
  }
  // The queue directory is the type's; a task's own is never used.
  SetTaskValue(kEN, nullptr, u"QueueDir", u"C:\\queue");
  SetTaskValue(kEN, u"Down", u"QueueDir", u"C:\\elsewhere");
  const std::vector<Record> records = RunChild();
  EXPECT_EQ(ErrorMessages(records),
            std::vector<std::string>{SecondRecord(
                "#1151: Outbound email message could not be sent and was queued for later "
                "retry.")});
  for (const Record& r : records) {
    if (r.msg.starts_with("#1151")) {
      // The queued-for-retry record carries message type 0x10.
      EXPECT_EQ(r.ulMsgType, 0x10u);
    }
  }

  EXPECT_FALSE(std::filesystem::exists(DriveC("elsewhere")));
  // The flush emptied the type's queue directory.
  EXPECT_TRUE(FileNames(DriveC("queue")).empty());
  const std::vector<ReceivedMail> aMails = ReceivedMails(Root() + "/inbox");
  ASSERT_EQ(aMails.size(), 1u);
  EXPECT_EQ(aMails[0].strBody, "while down\n");
  const std::string strLog = ReadText(DriveC("TORVIKEmailNotification.txt"));
  // The log keeps both outcomes: the flush while down and the later send.
  EXPECT_NE(strLog.find("it stays queued"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("sent and removed"), std::string::npos) << strLog;
}

TEST_F(EmailNotificationTest, AMissingComponentIsReportedForEveryMailAndFlush) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    Deliver(u"NoComponent", {u"one", u"two"});
    FlushEmailQueue();
    return;
  }
  // Unregistering makes every attempt to reach the component fail; the port 1 below is never
  // contacted.
  ASSERT_EQ(MailerUnregisterServer(), S_OK);
  AddMailTask(u"NoComponent", 1);
  const std::string strError = SecondRecord("#1150: Could not connect to required COM component.");
  const std::vector<Record> records = RunChild();
  // Three errors: one for each of the two records and one for the flush.
  EXPECT_EQ(ErrorMessages(records), (std::vector<std::string>{strError, strError, strError}));
  for (const Record& r : records) {
    if (r.msg.starts_with("#1150")) {
      EXPECT_EQ(r.ulMsgType, 0x20u);
    }
  }
}

TEST_F(EmailNotificationTest, AParameterThatCannotBeExpandedSendsNothing) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    Deliver(u"NoServers", {u"lost"});
    return;
  }
  SetTaskValue(kEN, u"NoServers", u"FromAddress", u"torvik@example.org");
  SetTaskValue(kEN, u"NoServers", u"Recipients", u"ops@example.org");
  EXPECT_EQ(ErrorMessages(RunChild()),
            std::vector<std::string>{SecondRecord("#210: Token not defined: <Servers>")});
  // With Servers undefined the task stops at expansion, so nothing is sent and the component's log
  // is never written.
  EXPECT_FALSE(std::filesystem::exists(DriveC("TORVIKEmailNotification.txt")));
}

}  // namespace
