// The message builder and its checks, without a server.
#include "MailMessage.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "MailQueue.h"

namespace {

// Plain local@domain forms are accepted, including ' and +, and an IPv4 literal in brackets. Line
// breaks, display-name forms, quoting, spaces, non-ASCII, bad dots, a hyphen-led domain label and
// an octet over 255 are all refused.
TEST(MailMessageTest, OnlyPlainMailboxesAreAddresses) {
  struct Case {
    const char* pszAddress;
    bool bAddress;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"ops@example.org", true},
      {"first.last+tag@mail.example-site.org", true},
      {"o'brien@localhost", true},
      {"ops@[127.0.0.1]", true},
      {"", false},
      {"ops", false},
      {"@example.org", false},
      {"ops@", false},
      {"ops@example.org\r\nBcc: evil@example.org", false},
      {"ops@example.org\n", false},
      {"ops@example.org>, evil@example.org", false},
      {"Ops <ops@example.org>", false},
      {"two words@example.org", false},
      {".ops@example.org", false},
      {"o..ps@example.org", false},
      {"ops@-example.org", false},
      {"ops@example..org", false},
      {"ops@[127.0.0.256]", false},
      {"\"quoted\"@example.org", false},
      {"b\xC3\xA4r@example.org", false},
  });
  for (const Case& c : kCases) {
    // Names the failing address in the test output.
    SCOPED_TRACE(c.pszAddress);
    EXPECT_EQ(mailer::IsMailboxAddress(c.pszAddress), c.bAddress);
  }
  // The local part may be 64 characters long but not 65.
  EXPECT_TRUE(mailer::IsMailboxAddress(std::string(64, 'a') + "@example.org"));
  EXPECT_FALSE(mailer::IsMailboxAddress(std::string(65, 'a') + "@example.org"));
}

// Each CR or LF becomes one space, so "\r\n" turns into two. Non-ASCII text becomes a UTF-8 B
// encoded word. Text that already looks like an encoded word is itself encoded, so a reader shows
// it as it was written.
TEST(MailMessageTest, HeaderTextNeverEndsItsLine) {
  struct Case {
    const char* pszText;
    const char* pszEncoded;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"Disk full", "Disk full"},
      {"Alert\r\nBcc: evil@example.org", "Alert  Bcc: evil@example.org"},
      {"St\xC3\xB6rung", "=?UTF-8?B?U3TDtnJ1bmc=?="},
      {"=?UTF-8?B?eA==?=", "=?UTF-8?B?PT9VVEYtOD9CP2VBPT0/PQ==?="},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszText);
    EXPECT_EQ(mailer::EncodeHeaderText(c.pszText), c.pszEncoded);
  }
  // Long non-ASCII text: words of at most 75 characters on folded lines,
  // no UTF-8 sequence cut.
  std::string strLong;
  // 40 characters of 3 bytes give 120 bytes. At 45 bytes a word, that splits 45, 45 and 30. Those
  // encode to 60, 60 and 40 base64 characters, making words of 72, 72 and 52 characters with the
  // 12 framing characters.
  for (int i = 0; i < 40; ++i) strLong += "\xE2\x9C\x93";  // U+2713, three bytes
  const std::string strEncoded = mailer::EncodeHeaderText(strLong);
  size_t nWords = 0;
  for (size_t pos = 0; pos < strEncoded.size();) {
    // Words are separated by a fold, CRLF followed by one space.
    size_t end = strEncoded.find("\r\n ", pos);
    if (end == std::string::npos) end = strEncoded.size();
    const std::string strWord = strEncoded.substr(pos, end - pos);
    EXPECT_LE(strWord.size(), 75u);
    EXPECT_TRUE(strWord.starts_with("=?UTF-8?B?") && strWord.ends_with("?="));
    // 45 bytes is 15 whole characters.
    EXPECT_EQ((strWord.size() - 12) % 4, 0u);
    ++nWords;
    // Skips the three characters of the fold.
    pos = end + 3;
  }
  EXPECT_EQ(nWords, 3u);
}

// The second argument is a line length: "foobar" at 4 becomes "Zm9v" and "YmFy", each ending in
// CRLF, the last one included.
TEST(MailMessageTest, Base64) {
  struct Case {
    const char* pszData;
    const char* pszBase64;
  };
  constexpr auto kCases = std::to_array<Case>(
      {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszData);
    EXPECT_EQ(mailer::Base64(c.pszData), c.pszBase64);
  }
  EXPECT_EQ(mailer::Base64("foobar", 4), "Zm9v\r\nYmFy\r\n");
  EXPECT_EQ(mailer::Base64("foob", 4), "Zm9v\r\nYg==\r\n");
}

// A display name equal to its address gives the bare address, and the second recipient goes on a
// folded line. A lone LF and a lone CR each become CRLF. A "." line is left as it is, since
// dot-stuffing is libcurl's job. The Message-ID joins the given id to the sender's domain.
TEST(MailMessageTest, BodyAndHeaders) {
  mailer::MailContent mail;
  mail.strFromName = "Torvik";
  mail.strFromAddress = "torvik@example.org";
  mail.aRecipients = {{"ops@example.org", "Ops Team"}, {"dba@example.org", "dba@example.org"}};
  mail.nPriority = 1;
  mail.strSubject = "Disk full";
  mail.strBody = "line one\nline two\r.\rend";
  const std::string strMessage =
      mailer::BuildMessage(mail, std::chrono::system_clock::now(), "0123abcd");
  EXPECT_TRUE(
      strMessage.starts_with("From: Torvik <torvik@example.org>\r\n"
                             "To: Ops Team <ops@example.org>,\r\n dba@example.org\r\n"
                             "Subject: Disk full\r\nDate: "));
  EXPECT_NE(strMessage.find("\r\nMessage-ID: <0123abcd@example.org>\r\nX-Priority: 1\r\n"
                            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                            "Content-Transfer-Encoding: 7bit\r\n\r\n"
                            "line one\r\nline two\r\n.\r\nend\r\n"),
            std::string::npos);
  EXPECT_TRUE(strMessage.ends_with("end\r\n"));

  // Priority 0 leaves X-Priority out. A non-ASCII body switches the transfer encoding to base64,
  // and its trailing CRLF is encoded along with it.
  mail.nPriority = 0;
  mail.strBody =
      "M\xC3\xBC"
      "ller";
  const std::string strEncoded =
      mailer::BuildMessage(mail, std::chrono::system_clock::now(), "0123abcd");
  EXPECT_EQ(strEncoded.find("X-Priority"), std::string::npos);
  EXPECT_NE(strEncoded.find("Content-Transfer-Encoding: base64\r\n\r\nTcO8bGxlcg0K\r\n"),
            std::string::npos);
}

// First a full round trip. Then every prefix that stops short of the blank line after the envelope
// must fail, so a truncated queue file is never taken for a mail. Last, inserted envelope lines
// must fail: a smuggled newline, bad server strings, ports 0 and 99999, an unknown Bcc, a second
// From and malformed Log lines.
TEST(MailQueueTest, QueueFilesParseOnlyWhole) {
  mailer::QueuedMail mail;
  mail.aServers = {{"mail.example.org", 587}, {"127.0.0.1", 25}};
  mail.strFrom = "torvik@example.org";
  mail.astrRecipients = {"ops@example.org"};
  mail.nLogLevel = 1;
  mail.strLogPath = "/var/log/mail.txt";
  mail.nQueuedAt = 1700000000;
  mail.strMessage = "Subject: x\r\n\r\nbody\r\n";
  const std::string strText = mailer::SerializeQueuedMail(mail);
  mailer::QueuedMail parsed;
  ASSERT_TRUE(mailer::ParseQueuedMail(strText, &parsed));
  EXPECT_EQ(parsed.aServers.size(), 2u);
  EXPECT_EQ(parsed.aServers[0].strHost, "mail.example.org");
  EXPECT_EQ(parsed.aServers[0].nPort, 587);
  EXPECT_EQ(parsed.strFrom, mail.strFrom);
  EXPECT_EQ(parsed.astrRecipients, mail.astrRecipients);
  EXPECT_EQ(parsed.strLogPath, mail.strLogPath);
  EXPECT_EQ(parsed.nQueuedAt, mail.nQueuedAt);
  EXPECT_EQ(parsed.strMessage, mail.strMessage);

  // Every cut before the message, and crafted envelopes, are refused.
  const size_t cbEnvelope = strText.find("\r\n\r\n") + 4;
  for (size_t cb = 0; cb < cbEnvelope; ++cb) {
    SCOPED_TRACE(cb);
    EXPECT_FALSE(mailer::ParseQueuedMail(strText.substr(0, cb), &parsed));
  }
  for (const char* pszLine : {"To: evil@example.org\nBcc: x@example.org", "Server: host/path:25",
                              "Server: host:0", "Server: host:99999", "Bcc: x@example.org",
                              "From: other@example.org", "Log: 1 ", "Log: 2 /tmp/x\ny"}) {
    SCOPED_TRACE(pszLine);
    std::string strCrafted = strText;
    // Inserting before the first "From: " puts the crafted line inside the envelope, not in the
    // message.
    strCrafted.insert(strCrafted.find("From: "), std::string(pszLine) + "\r\n");
    EXPECT_FALSE(mailer::ParseQueuedMail(strCrafted, &parsed));
  }
}

}  // namespace
