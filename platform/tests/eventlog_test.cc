#include "vlt/eventlog.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "eventlog_capture.h"
#include "gtest/gtest.h"
#include "machine_root_test.h"
#include "vlt/error.h"

namespace {

using vlt::testing::EventLogEntry;

// Captures the entries of each test on a socket under its machine root.
class EventLogTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    path_ = Root() + "/log.sock";
    capture_ = std::make_unique<vlt::testing::EventLogCapture>(path_);
  }

  void TearDown() override {
    capture_.reset();
    MachineRootTest::TearDown();
  }

  std::string path_;
  std::unique_ptr<vlt::testing::EventLogCapture> capture_;
};

TEST_F(EventLogTest, EntryCarriesEveryField) {
  HANDLE h = RegisterEventSourceW(nullptr, u"Torvik");
  ASSERT_NE(h, nullptr);
  LPCWSTR strings[] = {u"first", u"a \"quoted\" ]bracket\\ and \\\\"};
  BYTE data[] = {0x0A, 0x1B, 0xFF};
  const time_t before = time(nullptr);
  ASSERT_TRUE(
      ReportEventW(h, EVENTLOG_WARNING_TYPE, 3, 1000, nullptr, 2, sizeof data, strings, data));
  EXPECT_TRUE(DeregisterEventSource(h));

  std::optional<EventLogEntry> e = capture_->Next();
  ASSERT_TRUE(e);
  // The escapes as they stand in the datagram.
  EXPECT_NE(e->datagram.find(R"(string2="a \"quoted\" \]bracket\\ and \\\\")"), std::string::npos)
      << e->datagram;
  EXPECT_EQ(e->pri, "12");  // user (1) * 8 + warning (4)
  EXPECT_EQ(e->version, "1");
  // UTC with microseconds, taken while the call ran.
  tm stamp = {};
  const char* rest = strptime(e->timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &stamp);
  ASSERT_NE(rest, nullptr) << e->timestamp;
  EXPECT_EQ(std::string(rest).size(), 8u) << e->timestamp;  // ".uuuuuuZ"
  EXPECT_EQ(rest[7], 'Z');
  EXPECT_LE(std::abs(timegm(&stamp) - before), 2);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(e->host, host);
  EXPECT_EQ(e->app, "Torvik");
  EXPECT_EQ(e->procid, std::to_string(getpid()));
  EXPECT_EQ(e->msgid, "-");
  EXPECT_EQ(e->sd_id, "event@32473");
  const std::map<std::string, std::string> expected = {
      {"type", "2"},
      {"id", "1000"},
      {"category", "3"},
      {"string1", "first"},
      {"string2", "a \"quoted\" ]bracket\\ and \\\\"},
      {"data", "0A1BFF"},
  };
  EXPECT_EQ(e->params, expected);
  EXPECT_EQ(e->msg, "first a \"quoted\" ]bracket\\ and \\\\");
}

TEST_F(EventLogTest, SeverityOfEachEventType) {
  struct Case {
    WORD wType;
    const char* pri;
  };
  constexpr auto kCases = std::to_array<Case>({
      {EVENTLOG_ERROR_TYPE, "11"},
      {EVENTLOG_WARNING_TYPE, "12"},
      {EVENTLOG_INFORMATION_TYPE, "14"},
      {EVENTLOG_SUCCESS, "14"},
      {EVENTLOG_AUDIT_SUCCESS, "13"},
      {EVENTLOG_AUDIT_FAILURE, "12"},
  });
  HANDLE h = RegisterEventSourceW(nullptr, u"Quillon");
  ASSERT_NE(h, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wType);
    ASSERT_TRUE(ReportEventW(h, c.wType, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    std::optional<EventLogEntry> e = capture_->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pri, c.pri);
    EXPECT_EQ(e->params["type"], std::to_string(c.wType));
  }
  // Not an event type: nothing is sent.
  SetLastError(0);
  EXPECT_FALSE(ReportEventW(h, 3, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(capture_->Next(100));
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, AnsiFormAndTextBeyondAscii) {
  HANDLE h = RegisterEventSourceA(nullptr, "Quillon");
  ASSERT_NE(h, nullptr);
  LPCSTR strings[] = {"Gr\u00FC\u00DFe", "bad \xFF byte"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 5, 0xC00001F6, nullptr, 2, 0, strings, nullptr));
  std::optional<EventLogEntry> e = capture_->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->app, "Quillon");
  EXPECT_EQ(e->params["id"], "3221225974");  // unsigned
  EXPECT_EQ(e->params["string1"], "Gr\u00FC\u00DFe");
  EXPECT_EQ(e->params["string2"], "bad \uFFFD byte");
  EXPECT_EQ(e->msg, "\uFEFFGr\u00FC\u00DFe bad \uFFFD byte");  // byte order mark first
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, SourceNameFollowsAppNameRules) {
  struct Case {
    const char16_t* source;
    const char* app;
  };
  constexpr auto kCases = std::to_array<Case>({
      {u"Torvik And Skerra", "Torvik_And_Skerra"},
      {u"Gr\u00FC\U0001F600n", "Gr__n"},  // one mark for each character
      {u"0123456789012345678901234567890123456789012345678901234567890123456789",
       "012345678901234567890123456789012345678901234567"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.app);
    HANDLE h = RegisterEventSourceW(u"", c.source);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    std::optional<EventLogEntry> e = capture_->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->app, c.app);
    EXPECT_EQ(e->msg, "");
    DeregisterEventSource(h);
  }
}

TEST_F(EventLogTest, LargestEntry) {
  HANDLE h = RegisterEventSourceW(nullptr, u"Torvik");
  ASSERT_NE(h, nullptr);
  // The string goes twice into the datagram: as a parameter and as the text.
  std::u16string fits(32000, u'x');
  LPCWSTR one[] = {fits.c_str()};
  EXPECT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  std::optional<EventLogEntry> e = capture_->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg.size(), fits.size());

  std::u16string too_large(33000, u'x');
  one[0] = too_large.c_str();
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(capture_->Next(100));
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, NothingListens) {
  struct Case {
    const char* what;
    bool remove_socket;  // else the socket stays, with no receiver behind it
    DWORD error;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"socket closed", false, ERROR_CONNECTION_REFUSED},
      {"no socket", true, ERROR_FILE_NOT_FOUND},
  });
  capture_->Close();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.remove_socket) unlink(path_.c_str());
    // Registering does not need the log; writing an entry does.
    HANDLE h = RegisterEventSourceW(nullptr, u"Torvik");
    ASSERT_NE(h, nullptr);
    LPCWSTR strings[] = {u"lost"};
    SetLastError(0);
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_TRUE(DeregisterEventSource(h));
  }
}

TEST_F(EventLogTest, BadArguments) {
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"Torvik"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  HANDLE h = RegisterEventSourceW(nullptr, u"Torvik");
  ASSERT_NE(h, nullptr);
  LPCWSTR with_null[] = {u"one", nullptr};
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, with_null, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(capture_->Next(100));

  // A handle once deregistered is no handle.
  EXPECT_TRUE(DeregisterEventSource(h));
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
