// Diagnostics of the service: ReportError's two records, the debug switch,
// the service's logging components and the type codes.
#include "Globals.h"

#include <array>
#include <string>
#include <vector>

#include "RecordTest.h"
#include "gtest/gtest.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::RecordTest;
using tq::testing::Utf8;

// Type names match without regard to case, and the codes are not always initials: Message Timing
// gives SW and Message Counting gives CTR.
TEST(TypeCodeTest, CodesOfTheTypeNames) {
  struct Case {
    LPCWSTR pszType;
    LPCWSTR pszCode;
  };
  constexpr auto kCases = std::to_array<Case>({
      {u"Command Execution", u"CE"},
      {u"SQL Execution", u"SE"},
      {u"Event Logging", u"EL"},
      {u"Email Notification", u"EN"},
      {u"Message Timing", u"SW"},
      {u"message counting", u"CTR"},
      {u"File Interception", u"FI"},
      {u"SOCKET INTERCEPTION", u"SI"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(Utf8(c.pszType));
    EXPECT_EQ(std::u16string(TypeCode(c.pszType)), c.pszCode);
  }
  // A name outside the table gives null, not a code.
  EXPECT_EQ(TypeCode(u"Process Termination"), nullptr);
}

TEST(ComponentNameTest, Forms) {
  // The service kind has a fixed name. Task engine names add the type code and then the object
  // name when one is given, and a handler's name is placed in angle brackets.
  EXPECT_EQ(ComponentName(KIND_SERVICE, nullptr, nullptr), u"VLT.TZ");
  EXPECT_EQ(ComponentName(KIND_TASK_ENGINE, u"Command Execution", nullptr), u"VLT.TORVIK.CE");
  EXPECT_EQ(ComponentName(KIND_TASK_ENGINE, u"Command Execution", u"Backup"),
            u"VLT.TORVIK.CE.Backup");
  EXPECT_EQ(ComponentName(KIND_EVENT_TRACKER, u"Message Counting", u"Disk"), u"VLT.SK.CTR.Disk");
  EXPECT_EQ(HandlerComponentName(KIND_EVENT_TRACKER, u"Handler1"), u"VLT.SK.<Handler1>");
}

// ReportError with code 210 from one current object.
struct ReportCase {
  int nKind;
  LPCWSTR pszType;
  LPCWSTR pszName;
  const char* pszComponent;
  const char* pszProcess;
};
// The process text depends only on the kind, and the component is built as ComponentName builds
// it.
constexpr auto kReportCases = std::to_array<ReportCase>({
    {KIND_SERVICE, nullptr, nullptr, "VLT.TZ", "Torvik / Skerra"},
    {KIND_TASK_ENGINE, u"Command Execution", nullptr, "VLT.TORVIK.CE", "Torvik"},
    {KIND_TASK_ENGINE, u"Command Execution", u"Backup", "VLT.TORVIK.CE.Backup", "Torvik"},
    {KIND_EVENT_TRACKER, u"Message Timing", u"Job", "VLT.SK.SW.Job", "Skerra"},
});
// The argument holds a percent sign, and the expected text keeps it as written, so the formatted
// message is not passed through formatting a second time.
constexpr char kReportText[] = "#210: Token not defined: <50%x>";
// The caller's line appears only in the first record; the second record carries the error code 210
// in its line field.
constexpr ULONG kReportLine = 42;

void ReportEachCase() {
  for (const ReportCase& c : kReportCases) {
    // The object context is current only for this iteration, so each ReportError reports against
    // its own case's object.
    CObjectContext object(c.nKind, c.pszType, c.pszName);
    ReportError(u"Caller", kReportLine, 0x40, 210, u"Token not defined: <%s>", u"50%x");
  }
}

// The second record of a case: always written, its origin naming the object.
void ExpectSecondRecord(const Record& r, const ReportCase& c) {
  SCOPED_TRACE(c.pszComponent);
  // The second record appends two spaces and the appendix sentence to the first record's text.
  EXPECT_EQ(r.msg, std::string(kReportText) + "  See error appendix in online help.");
  EXPECT_EQ(r.component, c.pszComponent);
  EXPECT_EQ(r.key, "");
  const std::string strName = c.pszName != nullptr ? Utf8(c.pszName) : "";
  // Context and file both hold the object's name, and are empty when the object has none.
  EXPECT_EQ(r.context, strName);
  EXPECT_EQ(r.file, strName);
  EXPECT_EQ(r.process, c.pszProcess);
  EXPECT_EQ(r.module, c.pszType != nullptr ? Utf8(c.pszType) : "");
  EXPECT_EQ(r.machine, "");
  EXPECT_EQ(r.ulLine, 210u);
  EXPECT_EQ(r.ulMsgType, 0x40u);
  EXPECT_EQ(r.dwPID, 0u);
  EXPECT_EQ(r.dwTID, 0u);
}

class ReportErrorTest : public RecordTest {};

// Without the switch, both the trace and each first record are dropped, leaving exactly one record
// per case in table order.
TEST_F(ReportErrorTest, WithoutTheDebugSwitchOnlyTheSecondRecord) {
  if (ChildRole() == kWriter) {
    EXPECT_FALSE(IsDebugEnabled());
    QNLogDefaultW(u"Caller", 1, 0x2, u"a trace");
    ReportEachCase();
    return;
  }
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), kReportCases.size());
  for (size_t i = 0; i < records.size(); ++i) ExpectSecondRecord(records[i], kReportCases[i]);
}

TEST_F(ReportErrorTest, WithTheDebugSwitchBothRecords) {
  if (ChildRole() == kWriter) {
    EXPECT_TRUE(IsDebugEnabled());
    // The scope gives the first records their "O.r" context; the second records do not carry it.
    CContextScope scope(u"O", nullptr, u"r");
    ReportEachCase();
    return;
  }
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 2 * kReportCases.size());
  for (size_t i = 0; i < kReportCases.size(); ++i) {
    // The first through the defaults: the process's component, the scope.
    const Record& first = records[2 * i];
    EXPECT_EQ(first.msg, kReportText);
    EXPECT_EQ(first.component, "VLT.TZ");
    EXPECT_EQ(first.key, "TZMK");
    EXPECT_EQ(first.context, "O.r");
    EXPECT_EQ(first.file, "Caller");
    EXPECT_EQ(first.ulLine, kReportLine);
    EXPECT_EQ(first.ulMsgType, 0x40u);
    // The first record carries the writer's real process ID, while the second carries 0.
    EXPECT_NE(first.dwPID, 0u);
    ExpectSecondRecord(records[2 * i + 1], kReportCases[i]);
  }
}

class DebugSwitchTest : public RecordTest {};

// The writer deletes the key, which the parent's SetDebugSwitch created, after the first query.
// IsDebugEnabled still answers true, and the trace is still written.
TEST_F(DebugSwitchTest, AskedOncePerProcess) {
  if (ChildRole() == kWriter) {
    EXPECT_TRUE(IsDebugEnabled());
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kDebugSwitchKey), LONG(ERROR_SUCCESS));
    EXPECT_TRUE(IsDebugEnabled());
    QNLogDefaultW(u"Caller", 1, 0x2, u"written");
    return;
  }
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].component, "VLT.TZ");
  EXPECT_EQ(records[0].key, "TZMK");
}

TEST_F(DebugSwitchTest, ServiceComponentsFollowIt) {
  if (ChildRole() == kWriter) {
    CServiceComponent task(ComponentName(KIND_TASK_ENGINE, u"Command Execution", u"Backup").c_str(),
                           QN_DEFAULT_THREAD);
    QNLogDefaultW(u"Caller", 1, 0x2, u"task");
    // The second component takes over as the thread's default while the first is still in scope,
    // so the two traces carry different components.
    CServiceComponent handler(HandlerComponentName(KIND_EVENT_TRACKER, u"H1").c_str(),
                              QN_DEFAULT_THREAD);
    QNLogDefaultW(u"Caller", 2, 0x2, u"handler");
    return;
  }
  // Without the switch, creating components writes nothing.
  EXPECT_TRUE(RunChild().empty());
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].component, "VLT.TORVIK.CE.Backup");
  EXPECT_EQ(records[1].component, "VLT.SK.<H1>");
  for (const Record& r : records) EXPECT_EQ(r.key, "TZMK");
}

}  // namespace

// ---------------------------------------------------------------------------
// The global object and its lists; the message record

namespace {

// Counts its live instances through pnAlive, so the test can see which deletions took place; the
// overrides do nothing else.
struct CountedTask : CTask {
  explicit CountedTask(int* pnAlive) : CTask(u"Backup", u"T_CE", nullptr), pnAlive(pnAlive) {
    ++*pnAlive;
  }
  ~CountedTask() override { --*pnAlive; }
  LPCWSTR TypeName() const override { return u"Command Execution"; }
  std::u16string FullName() const override { return u"Command Execution\\Backup"; }
  BOOL Load() override { return TRUE; }
  void Execute(const tagQN_LOG_MESSAGE&) override {}
  int* pnAlive;
};

struct CountedEventDef : CEventDef {
  explicit CountedEventDef(int* pnAlive)
      : CEventDef(u"Disk", u"ED_CTR", nullptr), pnAlive(pnAlive) {
    ++*pnAlive;
  }
  ~CountedEventDef() override { --*pnAlive; }
  LPCWSTR TypeName() const override { return u"Message Counting"; }
  std::u16string FullName() const override { return u"Message Counting\\Disk"; }
  BOOL Load() override { return TRUE; }
  int* pnAlive;
};

// DeleteAll deletes each non-null element once and empties its own list only, and calling it on an
// empty list does nothing; CGlobals' destructor deletes the rest.
TEST(GlobalsTest, ListsDeleteTheirElementsOnce) {
  int nAlive = 0;
  {
    CGlobals globals;
    globals.m_aptrTasks.DeleteAll();  // empty: nothing happens
    globals.m_aptrTasks.push_back(new CountedTask(&nAlive));
    // A null entry among the owned pointers; the counts below show that only the two tasks were
    // destroyed.
    globals.m_aptrTasks.push_back(nullptr);
    globals.m_aptrTasks.push_back(new CountedTask(&nAlive));
    globals.m_aptrEventDefs.push_back(new CountedEventDef(&nAlive));
    EXPECT_EQ(nAlive, 3);
    globals.m_aptrTasks.DeleteAll();
    // The remaining 1 is the event definition, which sits in the other list.
    EXPECT_EQ(nAlive, 1);
    EXPECT_TRUE(globals.m_aptrTasks.empty());
    globals.m_aptrTasks.DeleteAll();
    // The destructor deletes what the run function left.
  }
  // CGlobals' destructor deleted the event definition that DeleteAll left in place.
  EXPECT_EQ(nAlive, 0);
}

// The state of the process's globals before any test changes it. The type tables are indexed
// arrays: Email Notification is at index 3 of the task types, and Message Counting is at index 1
// of the event types.
TEST(GlobalsTest, TheServiceGlobals) {
  EXPECT_EQ(g_globals.m_vsRoot.GetName(), u"TRK");
  EXPECT_FALSE(g_globals.m_bStop);
  EXPECT_TRUE(g_globals.m_aptrTasks.empty());
  EXPECT_EQ(std::u16string(g_globals.m_apszTaskTypes[3]), u"Email Notification");
  EXPECT_EQ(std::u16string(g_globals.m_apszEventTypes[1]), u"Message Counting");
}

// The offsets must rise in the order declared, with dwlTime first and the two field sizes fixed.
// The interface ID is compared with a fixed value, and the two class IDs must differ.
TEST(MessageHandlerTest, RecordFieldsInTheirOrder) {
  using M = tagQN_LOG_MESSAGE;
  EXPECT_EQ(offsetof(M, dwlTime), 0u);
  const size_t aOffsets[] = {
      offsetof(M, dwlTime),    offsetof(M, sGMTOffset), offsetof(M, ulMsgType),
      offsetof(M, dwPID),      offsetof(M, dwTID),      offsetof(M, pszComponent),
      offsetof(M, pszContext), offsetof(M, pszMachine), offsetof(M, pszProcess),
      offsetof(M, pszModule),  offsetof(M, pszFile),    offsetof(M, ulLine),
      offsetof(M, pszMsg)};
  for (size_t i = 1; i < std::size(aOffsets); ++i) EXPECT_LT(aOffsets[i - 1], aOffsets[i]);
  EXPECT_EQ(sizeof(M::sGMTOffset), 2u);
  EXPECT_EQ(sizeof(M::ulLine), 4u);
  EXPECT_TRUE(IsEqualGUID(
      IID_IQNToMH,
      GUID{0xC93B5E02, 0x1A7F, 0x4D6B, {0x8E, 0x40, 0x2F, 0x5A, 0x9D, 0x13, 0xB6, 0xC8}}));
  EXPECT_FALSE(IsEqualGUID(CLSID_Torvik, CLSID_Tracker));
}

}  // namespace
