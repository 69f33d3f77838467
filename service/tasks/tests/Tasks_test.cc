// Loading the task engine from the registry: the types' defaults, the task
// list's order, the chain of sets, the failures that stop the start, and the
// record set of each run.
#include <string>
#include <utility>
#include <vector>

#include "TaskTest.h"
#include "gtest/gtest.h"

namespace {

using tq::testing::AddTask;
using tq::testing::BoundHandler;
using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Records;
using tq::testing::RecordTest;
using tq::testing::SetTaskValue;
using tq::testing::TokenValue;

constexpr WCHAR kCE[] = u"Command Execution";
constexpr WCHAR kEL[] = u"Event Logging";
constexpr WCHAR kSourceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Torvik";

std::vector<std::u16string> FullNames() {
  std::vector<std::u16string> astrNames;
  for (CTask* pTask : g_globals.m_aptrTasks) astrNames.push_back(pTask->FullName());
  return astrNames;
}

CTask& TaskNamed(LPCWSTR pszName) {
  for (CTask* pTask : g_globals.m_aptrTasks)
    if (pTask->m_strName == pszName) return *pTask;
  throw std::runtime_error("no such task");
}

class TasksTest : public RecordTest {};

TEST_F(TasksTest, WithoutConfigurationTheDefaultsAreInPlace) {
  if (ChildRole() == kWriter) {
    EXPECT_TRUE(InitTaskEngine());
    EXPECT_TRUE(g_globals.m_aptrTasks.empty());
    EXPECT_EQ(TokenValue(TB_CE, u"ExecCmd"), u"^\"$COMSPEC$^\" /C");
    EXPECT_EQ(TokenValue(TB_CE, u"CmdLine"), u"");
    EXPECT_EQ(TB_SE.GetCount(), 0u);
    EXPECT_EQ(TokenValue(TB_EL, u"Category"), u"0");
    EXPECT_EQ(TokenValue(TB_EL, u"Message"), u"$LMMSG:@$");
    EXPECT_EQ(TokenValue(TB_EN, u"LogFile"), u"C:\\TORVIKEmailNotification.txt");
    EXPECT_EQ(TokenValue(TB_EN, u"Subject"), u"Torvik notification");
    EXPECT_EQ(TokenValue(TB_EN, u"Attachments"), u"");
    EXPECT_EQ(TB_EN.GetCount(), 7u);
    EXPECT_EQ(TB_PT.GetCount(), 0u);
    return;
  }
  // A type key without subkeys is no different.
  AddTask(kEL, nullptr);
  EXPECT_TRUE(ErrorMessages(RunChild()).empty());
}

TEST_F(TasksTest, TasksInTypeOrderThenRegistryOrderWithTheirChains) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    EXPECT_EQ(FullNames(),
              (std::vector<std::u16string>{u"Command Execution\\Alpha", u"Command Execution\\zeta",
                                           u"Event Logging\\alpha", u"Event Logging\\Beta",
                                           u"Event Logging\\gamma"}));
    CTask& alpha = TaskNamed(u"alpha");
    CTask& beta = TaskNamed(u"Beta");
    CTask& gamma = TaskNamed(u"gamma");
    EXPECT_EQ(TokenValue(alpha.m_vars, u"TaskName"), u"alpha");
    EXPECT_EQ(TokenValue(beta.m_vars, u"TaskName"), u"Paging");
    // The task's value wins for it; the others see the type key's.
    EXPECT_EQ(TokenValue(alpha.m_vars, u"Type"), u"W");
    EXPECT_EQ(TokenValue(gamma.m_vars, u"Type"), u"E");
    // The type key's value replaces the built-in default; the environment
    // keeps a default of its name out of the base set.
    EXPECT_EQ(TokenValue(TB_EL, u"Id"), u"77");
    EXPECT_EQ(TokenValue(TB_EL, u"Category"), u"from the environment");
    EXPECT_EQ(TokenValue(TB_CE, u"CmdLine"), u"cmd from the environment");
    EXPECT_EQ(alpha.m_vars.GetName(), u"T_EL");
    return;
  }
  AddTask(u"Command Execution", u"zeta");
  AddTask(u"Command Execution", u"Alpha");
  SetTaskValue(kEL, nullptr, u"Type", u"E");
  SetTaskValue(kEL, nullptr, u"Id", u"77");
  SetTaskValue(kEL, u"gamma", u"Message", u"g");
  SetTaskValue(kEL, u"Beta", u"TaskName", u"Paging");
  SetTaskValue(kEL, u"alpha", u"Type", u"W");
  EXPECT_TRUE(ErrorMessages(RunChild(kWriter, {"Category=from the environment",
                                               "CmdLine=cmd from the environment"}))
                  .empty());
}

TEST_F(TasksTest, ATaskThatCannotLoadStopsTheStart) {
  if (ChildRole() == kWriter) {
    EXPECT_FALSE(InitTaskEngine());
    // The first task stays until the run function empties the list.
    EXPECT_EQ(FullNames(), std::vector<std::u16string>{u"Event Logging\\a"});
    return;
  }
  AddTask(kEL, u"a");
  // 2048 characters: one more than a value may hold.
  SetTaskValue(kEL, u"b", u"Message", std::u16string(2048, u'x').c_str());
  SetTaskValue(kEL, u"c", u"Type", u"I");
  std::vector<std::string> astrErrors = ErrorMessages(RunChild());
  ASSERT_EQ(astrErrors.size(), 1u);
  EXPECT_TRUE(astrErrors[0].starts_with("#101: ")) << astrErrors[0];
}

TEST_F(TasksTest, TypeDefaultsThatCannotBeCompletedStopTheStart) {
  if (ChildRole() == kWriter) {
    EXPECT_FALSE(InitTaskEngine());
    // The types before keep their defaults; the routines after never ran,
    // the event source's registration included.
    EXPECT_EQ(TokenValue(TB_CE, u"ExecCmd"), u"^\"$COMSPEC$^\" /C");
    EXPECT_EQ(TB_EL.GetCount(), 0u);
    EXPECT_EQ(TB_EN.GetCount(), 0u);
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kSourceKey));
    EXPECT_TRUE(g_globals.m_aptrTasks.empty());
    return;
  }
  // 2048 characters: one more than a value may hold.
  SetTaskValue(u"SQL Execution", nullptr, u"Connection", std::u16string(2048, u'x').c_str());
  AddTask(kCE, u"Never");
  std::vector<std::string> astrErrors = ErrorMessages(RunChild());
  ASSERT_EQ(astrErrors.size(), 1u);
  EXPECT_TRUE(astrErrors[0].starts_with("#101: ")) << astrErrors[0];
}

// The environment keeps the built-in CmdLine out of the base set, but a
// value in the type key or the task's key is found before it.
TEST_F(TasksTest, CmdLineOfTheKeysWinsOverTheEnvironment) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    for (auto [pszTask, pszExpected] :
         {std::pair{u"Own", u"from the task"}, std::pair{u"Typed", u"from the type"}}) {
      std::u16string strOut;
      ASSERT_TRUE(TaskNamed(pszTask).m_vars.ExpandTokens(u"Test", 1, strOut, u"$CmdLine$"));
      EXPECT_EQ(strOut, pszExpected);
    }
    return;
  }
  SetTaskValue(kCE, nullptr, u"CmdLine", u"from the type");
  SetTaskValue(kCE, u"Own", u"CmdLine", u"from the task");
  AddTask(kCE, u"Typed");
  EXPECT_TRUE(ErrorMessages(RunChild(kWriter, {"CmdLine=from the environment"})).empty());
}

// The record set: its tokens reach the action, and a record that cannot be
// tokenized has no effect on it or on the next.
TEST_F(TasksTest, EachRecordRunsOnARecordSetOfItsOwn) {
  static std::vector<std::u16string> s_astrSeen;
  class RecordingTask : public CTaskImpl {
   public:
    RecordingTask() : CTaskImpl(kEventLogTaskType, u"Rec") {}
    void DoTask(CLogVariableSet& vsRecord) override {
      EXPECT_EQ(vsRecord.GetName(), u"LM");
      std::u16string strOut;
      ASSERT_TRUE(vsRecord.ExpandTokens(u"Test", 1, strOut, u"$TaskName$:$LMMSG:@$:$LMPID$"));
      s_astrSeen.push_back(strOut);
    }
  };
  if (ChildRole() == kWriter) {
    g_globals.m_aptrTasks.push_back(new RecordingTask);
    BoundHandler handler(u"Event Logging\\Rec");
    Records records({u"first", u"LMVARS{no pair}", u"third $x$"});
    USHORT usHandled = 0;
    EXPECT_EQ(handler.Deliver(records, &usHandled), S_OK);
    EXPECT_EQ(usHandled, 3);
    EXPECT_EQ(s_astrSeen,
              (std::vector<std::u16string>{u"Rec:first:0x0000002A", u"Rec:third $x$:0x0000002A"}));
    return;
  }
  std::vector<std::string> astrErrors = ErrorMessages(RunChild());
  ASSERT_EQ(astrErrors.size(), 1u);
  EXPECT_TRUE(astrErrors[0].starts_with("#204: ")) << astrErrors[0];
}

}  // namespace
