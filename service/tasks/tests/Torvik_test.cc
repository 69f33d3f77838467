// The task handler: binding by init string with its errors, the records
// handed to the task, the stop flag, and the exception guard.
#include <sys/mman.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TaskTest.h"
#include "gtest/gtest.h"

namespace {

using tq::testing::BoundHandler;
using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::Records;
using tq::testing::RecordTest;
using tq::testing::SecondRecord;

// An access violation in a frame of its own.
[[gnu::noinline]] void WriteProtectedPage() {
  // The page is mapped once per process, on the first call, with read access only and is never
  // unmapped, so the write on the next line is an access violation inside this function's own
  // frame.
  static void* const pPage = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(pPage) = 1;
}

// A task whose action is the test's: it sees the record's message.
class TestTask : public CTaskImpl {
 public:
  TestTask(const CTaskType& type, LPCWSTR pszName) : CTaskImpl(type, pszName) {}
  // The message is read and stored before the test's action runs, so a record whose action faults
  // or throws is still listed in astrSeen.
  void DoTask(CLogVariableSet& vsRecord) override {
    const std::u16string strMessage = vsRecord.GetToken(u"Test", 1, MT_ERROR, u"LMMSG");
    astrSeen.push_back(strMessage);
    if (action) action(strMessage);
  }
  // Messages in the order DoTask saw them, one per call; tests compare the whole list and clear it
  // between batches.
  std::vector<std::u16string> astrSeen;
  // Optional hook run after the message is stored; while it is empty, DoTask only records. The
  // tests use it to set the stop flag or to fault and throw for chosen messages.
  std::function<void(const std::u16string&)> action;
};

// The global task list with a Command Execution task Backup and an Event
// Logging task Pager, emptied again at the end.
class TaskList {
 public:
  // The default member initializers below have already created both tasks when this body runs;
  // Backup goes in first, and handlers bound by init string find the tasks in this global list.
  TaskList() {
    g_globals.m_aptrTasks.push_back(pBackup);
    g_globals.m_aptrTasks.push_back(pPager);
  }
  // DeleteAll deletes the two tasks, which the global list owns once they are pushed. Clearing
  // m_bStop keeps a flag set by one test from stopping the batches of the next test in the same
  // process.
  ~TaskList() {
    g_globals.m_aptrTasks.DeleteAll();
    g_globals.m_bStop = FALSE;
  }
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  TestTask* pBackup = new TestTask(kCommandTaskType, u"Backup");
  TestTask* pPager = new TestTask(kEventLogTaskType, u"Pager");
};

// One init string, the result OnInitialize should give for it, and the texts that the #800 and
// #801 reports should show between angle brackets.
struct InitCase {
  const char16_t* pszInitString;
  HRESULT hr;
  const char* pszError800;  // null: none
  // Null also means no #801 report; only the two cases that bind have neither report.
  const char* pszError801;
};

// Type and task names match without regard to case, as the first two cases show. Each failing case
// names the whole init string in #801. #800 is added, naming the text before the first backslash
// or the whole string, when the string is not a known type, one backslash and a name. For example,
// "Command Execution\Backup\x" gives #800 <Command Execution> and #801 with the full string, while
// a known type with an unknown task gives only #801.
constexpr auto kInitCases = std::to_array<InitCase>({
    {u"command execution\\BACKUP", S_OK, nullptr, nullptr},
    {u"EVENT LOGGING\\pager", S_OK, nullptr, nullptr},
    {u"Command Execution\\Missing", E_FAIL, nullptr, "Command Execution\\Missing"},
    {u"Bogus\\Backup", E_FAIL, "Bogus", "Bogus\\Backup"},
    {u"Command Execution", E_FAIL, "Command Execution", "Command Execution"},
    {u"Command Execution\\Backup\\x", E_FAIL, "Command Execution", "Command Execution\\Backup\\x"},
    {u"\\Backup", E_FAIL, "", "\\Backup"},
    {u"", E_FAIL, "", ""},
});

class TorvikTest : public RecordTest {};

TEST_F(TorvikTest, InitStrings) {
  if (ChildRole() == kWriter) {
    TaskList tasks;
    for (const InitCase& c : kInitCases) {
      SCOPED_TRACE(tq::testing::Utf8(c.pszInitString));
      // Each case builds and releases its own handler, so a failed binding cannot carry over into
      // the next case.
      BoundHandler handler(c.pszInitString);
      EXPECT_EQ(handler.Initialized(), c.hr);
    }
    return;
  }
  // Reports are expected in table order, with #800 before #801 inside a case; the successful cases
  // add nothing.
  std::vector<std::string> astrExpected;
  for (const InitCase& c : kInitCases) {
    if (c.pszError800 != nullptr)
      astrExpected.push_back(
          SecondRecord(std::string("#800: Invalid task type: <") + c.pszError800 + ">"));
    if (c.pszError801 != nullptr)
      astrExpected.push_back(
          SecondRecord(std::string("#801: Task not found: <") + c.pszError801 + ">"));
  }
  std::vector<Record> records = RunChild();
  EXPECT_EQ(ErrorMessages(records), astrExpected);
  // Only records starting with '#' are reports. Each one must carry message type 0x20, the
  // handler's component and, as its context, the name "Test" that BoundHandler passes by default.
  for (const Record& r : records) {
    if (!r.msg.starts_with("#")) continue;
    EXPECT_EQ(r.ulMsgType, 0x20u);
    EXPECT_EQ(r.component, "VLT.TORVIK");
    EXPECT_EQ(r.context, "Test");
  }
}

TEST_F(TorvikTest, AFailedRebindKeepsTheTaskBoundBefore) {
  if (ChildRole() == kWriter) {
    TaskList tasks;
    BoundHandler handler(u"Command Execution\\Backup");
    ASSERT_EQ(handler.Initialized(), S_OK);
    // The rebind fails while the handler is already bound, and the next delivery shows whether the
    // earlier binding survived.
    EXPECT_EQ(handler->OnInitialize(u"Other", u"Command Execution\\Missing"), E_FAIL);
    Records records({u"one"});
    EXPECT_EQ(handler.Deliver(records), S_OK);
    // Backup, not some other task, received the record, so the failed OnInitialize left the old
    // binding in place.
    EXPECT_EQ(tasks.pBackup->astrSeen, std::vector<std::u16string>{u"one"});
    // A successful rebind moves the handler to the other task.
    EXPECT_EQ(handler->OnInitialize(u"Other", u"Event Logging\\Pager"), S_OK);
    EXPECT_EQ(handler.Deliver(records), S_OK);
    EXPECT_EQ(tasks.pPager->astrSeen, std::vector<std::u16string>{u"one"});
    return;
  }
  // The type is known, so only #801 is expected, as for the Missing case in kInitCases.
  std::vector<Record> records = RunChild();
  // The failed call's report names the new handler name.
  ASSERT_EQ(ErrorMessages(records).size(), 1u);
  for (const Record& r : records) {
    if (r.msg.starts_with("#801")) {
      EXPECT_EQ(r.context, "Other");
    }
  }
}

// This test runs in the test process itself, with no task list; one AddRef is taken so that the
// Release at the end must return 0.
TEST(TorvikReceiveTest, WithoutABoundTaskNothingIsHandled) {
  CTorvik* pHandler = new CComObject<CTorvik>;
  pHandler->AddRef();
  Records records({u"a", u"b"});
  // The count is in and out: on entry it gives the number of records, and on return it holds how
  // many were handled.
  USHORT usCount = records.Count();
  EXPECT_EQ(pHandler->OnReceive(&usCount, records.Data()), E_FAIL);
  EXPECT_EQ(usCount, 0);
  // A failed OnInitialize leaves the handler unbound, so the second OnReceive fails in the same
  // way as the first.
  EXPECT_EQ(pHandler->OnInitialize(u"Test", u"Command Execution\\Missing"), E_FAIL);
  usCount = records.Count();
  EXPECT_EQ(pHandler->OnReceive(&usCount, records.Data()), E_FAIL);
  EXPECT_EQ(usCount, 0);
  EXPECT_EQ(pHandler->Release(), 0u);
}

// The object starts without references. Each successful QueryInterface adds one, so the two
// Releases at the end return 1 and then 0.
TEST(TorvikReceiveTest, InterfacesAndReferences) {
  CTorvik* pHandler = new CComObject<CTorvik>;
  IUnknown* pUnknown = nullptr;
  ASSERT_EQ(pHandler->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnknown)), S_OK);
  IQNToMH* pHandlerInterface = nullptr;
  ASSERT_EQ(pUnknown->QueryInterface(IID_IQNToMH, reinterpret_cast<void**>(&pHandlerInterface)),
            S_OK);
  // Both interface pointers must come from the same object.
  EXPECT_EQ(static_cast<IUnknown*>(pHandlerInterface), pUnknown);
  // pOther starts out pointing at itself, so the test can see that the failed QueryInterface
  // overwrites it with null.
  void* pOther = &pOther;
  EXPECT_EQ(pUnknown->QueryInterface(CLSID_Torvik, &pOther), E_NOINTERFACE);
  EXPECT_EQ(pOther, nullptr);
  EXPECT_EQ(pHandlerInterface->Release(), 1u);
  EXPECT_EQ(pUnknown->Release(), 0u);
}

TEST(TorvikReceiveTest, TheStopFlagEndsTheBatch) {
  TaskList tasks;
  BoundHandler handler(u"Command Execution\\Backup");
  ASSERT_EQ(handler.Initialized(), S_OK);

  Records none({});
  // 99 is a sentinel that shows an empty batch writes 0 rather than leaving the count unchanged.
  USHORT usHandled = 99;
  EXPECT_EQ(handler.Deliver(none, &usHandled), S_OK);
  EXPECT_EQ(usHandled, 0);

  Records five({u"1", u"2", u"3", u"4", u"5"});
  // With the flag set before delivery, no record is started and the result is S_FALSE. The empty
  // batch after it also gives S_FALSE, so the flag is reported even when there is nothing to skip.
  g_globals.m_bStop = TRUE;
  EXPECT_EQ(handler.Deliver(five, &usHandled), S_FALSE);
  EXPECT_EQ(usHandled, 0);
  EXPECT_EQ(handler.Deliver(none, &usHandled), S_FALSE);
  EXPECT_TRUE(tasks.pBackup->astrSeen.empty());

  // Set while the third record runs: the third finishes, no fourth starts.
  g_globals.m_bStop = FALSE;
  // The flag is checked between records: "3" finishes and counts as handled, and "4" is never
  // started.
  tasks.pBackup->action = [](const std::u16string& strMessage) {
    if (strMessage == u"3") g_globals.m_bStop = TRUE;
  };
  EXPECT_EQ(handler.Deliver(five, &usHandled), S_FALSE);
  EXPECT_EQ(usHandled, 3);
  EXPECT_EQ(tasks.pBackup->astrSeen, (std::vector<std::u16string>{u"1", u"2", u"3"}));

  // Set during the last record: every record handled, and still S_FALSE.
  g_globals.m_bStop = FALSE;
  // The previous batch left 1, 2 and 3 in the list.
  tasks.pBackup->astrSeen.clear();
  tasks.pBackup->action = [](const std::u16string& strMessage) {
    if (strMessage == u"5") g_globals.m_bStop = TRUE;
  };
  EXPECT_EQ(handler.Deliver(five, &usHandled), S_FALSE);
  // Every record was handled, so only the S_FALSE result tells the caller that the stop was seen.
  EXPECT_EQ(usHandled, 5);
}

// A fault and a C++ exception in DoTask end only their own record. The batch goes on, every record
// counts as handled, OnReceive still returns S_OK, and each failure writes one #1 report.
TEST_F(TorvikTest, AnExceptionEndsOnlyItsRecord) {
  if (ChildRole() == kWriter) {
    TaskList tasks;
    tasks.pBackup->action = [](const std::u16string& strMessage) {
      if (strMessage == u"fault") WriteProtectedPage();
      if (strMessage == u"throw") throw std::runtime_error("thrown");
    };
    BoundHandler handler(u"Command Execution\\Backup");
    Records records({u"1", u"fault", u"3", u"throw", u"5"});
    USHORT usHandled = 0;
    EXPECT_EQ(handler.Deliver(records, &usHandled), S_OK);
    EXPECT_EQ(usHandled, 5);
    // "fault" and "throw" appear because DoTask stores the message before running the action.
    EXPECT_EQ(tasks.pBackup->astrSeen,
              (std::vector<std::u16string>{u"1", u"fault", u"3", u"throw", u"5"}));
    return;
  }
  std::vector<Record> records = RunChild();
  // There is one report per failed record, in delivery order, and the exception type in the text
  // differs between the fault and the throw.
  EXPECT_EQ(ErrorMessages(records),
            (std::vector<std::string>{
                SecondRecord("#1: An exception of type 0xC0000005 has occurred in the Torvik and "
                             "Skerra NT service."),
                SecondRecord("#1: An exception of type 0xE06D7363 has occurred in the Torvik and "
                             "Skerra NT service.")}));
  for (const Record& r : records) {
    if (r.msg.starts_with("#1:")) {
      // The component names the task's type code and its name, in the form ComponentName gives for
      // a task engine object.
      EXPECT_EQ(r.component, "VLT.TORVIK.CE.Backup");
    }
  }
}

}  // namespace
