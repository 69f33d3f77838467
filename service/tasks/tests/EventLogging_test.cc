// Event Logging: the entries that tasks write, captured on a socket of the
// test, the errors of a bad type and a failed send, and the registration of
// the event source.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TaskTest.h"
#include "eventlog_capture.h"
#include "gtest/gtest.h"
#include "vlt/eventlogfile.h"
#include "vlt/registry.h"

namespace {

using tq::testing::BoundHandler;
using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::Records;
using tq::testing::RecordTest;
using tq::testing::SecondRecord;
using tq::testing::SetTaskValue;
using tq::testing::Utf8;
using vlt::testing::EventLogCapture;
using vlt::testing::EventLogEntry;

constexpr WCHAR kEL[] = u"Event Logging";
constexpr WCHAR kSourceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Torvik";

// One task per case, named by its index; each gets the record "msg <index>"
// unless the case gives a message.
struct EntryCase {
  const char16_t* pszType;
  const char16_t* pszCategory;  // null: the default
  const char16_t* pszId;
  const char16_t* pszMessage;  // null: the default, the record's message
  const char* pszEventType;    // the entry's type value
  const char* pszEventCategory;
  const char* pszEventId;
  const char16_t* pszRecord;  // null: "msg <index>"
};

constexpr auto kEntryCases = std::to_array<EntryCase>({
    {u"w", nullptr, nullptr, nullptr, "2", "0", "0", nullptr},
    {u"S", nullptr, nullptr, nullptr, "0", "0", "0", nullptr},
    {u"i", u"3", u"1000", nullptr, "4", "3", "1000", nullptr},
    {u"E", u"65537", u" -1", nullptr, "1", "1", "4294967295", nullptr},
    {u"as", u"12abc", u"none", nullptr, "8", "12", "0", nullptr},
    // Beyond the 32-bit range: the nearest limit.
    {u"AF", u"+7", u"4294967297", u"[$LMMSG$]", "16", "7", "2147483647", nullptr},
    {u"I", nullptr, nullptr, nullptr, "4", "0", "0", u"costs $5 ^ \"quoted\" ] \\ done"},
});

std::u16string CaseName(size_t i) { return u"T" + std::u16string(1, u'0' + i); }

class EventLoggingTest : public RecordTest {};

TEST_F(EventLoggingTest, OneEntryPerRecordWithTheTypeCategoryAndId) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    for (size_t i = 0; i < kEntryCases.size(); ++i) {
      const std::u16string strInit = std::u16string(kEL) + u"\\" + CaseName(i);
      BoundHandler handler(strInit.c_str());
      ASSERT_EQ(handler.Initialized(), S_OK);
      const char16_t* pszRecord = kEntryCases[i].pszRecord;
      Records records({pszRecord != nullptr ? pszRecord : u"msg " + CaseName(i)});
      EXPECT_EQ(handler.Deliver(records), S_OK);
    }
    return;
  }
  for (size_t i = 0; i < kEntryCases.size(); ++i) {
    const EntryCase& c = kEntryCases[i];
    const std::u16string strTask = CaseName(i);
    SetTaskValue(kEL, strTask.c_str(), u"Type", c.pszType);
    if (c.pszCategory != nullptr) SetTaskValue(kEL, strTask.c_str(), u"Category", c.pszCategory);
    if (c.pszId != nullptr) SetTaskValue(kEL, strTask.c_str(), u"Id", c.pszId);
    if (c.pszMessage != nullptr) SetTaskValue(kEL, strTask.c_str(), u"Message", c.pszMessage);
  }
  EventLogCapture capture(Root() + "/eventlog.sock");
  EXPECT_TRUE(ErrorMessages(RunChild()).empty());
  for (size_t i = 0; i < kEntryCases.size(); ++i) {
    const EntryCase& c = kEntryCases[i];
    SCOPED_TRACE(Utf8(c.pszType));
    std::optional<EventLogEntry> entry = capture.Next();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->app, "Torvik");
    EXPECT_EQ(entry->params["type"], c.pszEventType);
    EXPECT_EQ(entry->params["category"], c.pszEventCategory);
    EXPECT_EQ(entry->params["id"], c.pszEventId);
    const std::string strRecord =
        c.pszRecord != nullptr ? Utf8(c.pszRecord) : "msg " + Utf8(CaseName(i));
    EXPECT_EQ(entry->params["string1"],
              c.pszMessage != nullptr ? "[" + strRecord + "]" : strRecord);
  }
}

TEST_F(EventLoggingTest, BadTypesAndAFailedSendWriteNoEntry) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    Records records({u"lost"});
    for (LPCWSTR pszTask : {u"Word", u"NoType", u"Unreachable"}) {
      const std::u16string strInit = std::u16string(kEL) + u"\\" + pszTask;
      BoundHandler handler(strInit.c_str());
      ASSERT_EQ(handler.Initialized(), S_OK);
      EXPECT_EQ(handler.Deliver(records), S_OK);
    }
    return;
  }
  SetTaskValue(kEL, u"Word", u"Type", u"Error");
  SetTaskValue(kEL, u"NoType", u"Id", u"5");
  SetTaskValue(kEL, u"Unreachable", u"Type", u"W");
  SetTaskValue(kEL, u"Unreachable", u"Id", u"9");
  // Nobody receives at the socket, and the file that would keep the entry
  // instead cannot be made.
  EventLogCapture capture(Root() + "/eventlog.sock");
  capture.Close();
  ASSERT_TRUE(std::filesystem::create_directories(vlt::EventLogFile(geteuid())));
  std::vector<Record> records = RunChild();
  EXPECT_EQ(ErrorMessages(records),
            (std::vector<std::string>{
                SecondRecord("#1100: Invalid event log type: <Error>"),
                SecondRecord("#210: Token not defined: <Type>"),
                SecondRecord("#1101: Logging of event failed: type=<W> category=<0> id=<9> "
                             "msg=<lost>.")}));
  for (const Record& r : records) {
    if (r.msg.starts_with("#1100")) {
      EXPECT_EQ(r.ulMsgType, 0x40u);
    }
    if (r.msg.starts_with("#1101")) {
      EXPECT_EQ(r.ulMsgType, 0x20u);
    }
  }
}

TEST_F(EventLoggingTest, EveryStartRegistersTheSource) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventLogType());
    return;
  }
  for (int iStart = 0; iStart < 2; ++iStart) {
    SCOPED_TRACE(iStart);
    RunChild();
    DWORD dwValue = 99;
    EXPECT_EQ(GetRegDword(&dwValue, HKEY_LOCAL_MACHINE, kSourceKey, u"CategoryCount"),
              ERROR_SUCCESS);
    EXPECT_EQ(dwValue, 0u);
    EXPECT_EQ(GetRegDword(&dwValue, HKEY_LOCAL_MACHINE, kSourceKey, u"TypesSupported"),
              ERROR_SUCCESS);
    EXPECT_EQ(dwValue, 31u);
    for (LPCWSTR pszName : {u"CategoryMessageFile", u"EventMessageFile"}) {
      std::u16string strPath;
      EXPECT_EQ(GetRegString(strPath, HKEY_LOCAL_MACHINE, kSourceKey, pszName), ERROR_SUCCESS);
      EXPECT_TRUE(strPath.ends_with(u"/tasks_test")) << Utf8(strPath);
    }
    // Deleted while the service is stopped: the next start writes it again.
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey), ERROR_SUCCESS);
  }
}

// The registry can be read but not written: the machine root is read-only
// to an account that is not root, so the database gets no journal. Each
// registration value is reported, and the start goes on.
TEST_F(EventLoggingTest, ARegistrationThatCannotBeWrittenDoesNotStopTheStart) {
  if (ChildRole() == kWriter) {
    if (geteuid() == 0) {
      ASSERT_EQ(setgid(65534), 0);
      ASSERT_EQ(setuid(65534), 0);
    }
    EXPECT_TRUE(InitTaskEngine());
    EXPECT_EQ(g_globals.m_aptrTasks.size(), 1u);
    return;
  }
  SetTaskValue(kEL, u"Kept", u"Type", u"W");
  ASSERT_EQ(chmod(Root().c_str(), 0555), 0);
  std::vector<std::string> astrErrors = ErrorMessages(RunChild());
  chmod(Root().c_str(), 0700);
  std::vector<std::string> astrExpected;
  for (const char* pszName :
       {"CategoryCount", "CategoryMessageFile", "EventMessageFile", "TypesSupported"})
    astrExpected.push_back(SecondRecord(
        std::string("#102: Error setting registry value <") + pszName +
        "> under registry key "
        "<HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Torvik>."));
  EXPECT_EQ(astrErrors, astrExpected);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kSourceKey));
}

}  // namespace
