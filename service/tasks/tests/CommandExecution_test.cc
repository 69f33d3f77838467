// Command Execution with real processes: the interpreter of COMSPEC and a
// program named directly, a program that cannot start, a command that runs
// on, and record values that must arrive as one argument each, whatever they
// hold, while nothing else runs.
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TaskTest.h"
#include "gtest/gtest.h"
#include "vlt/text.h"

namespace {

using tq::testing::AddTask;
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
using vlt::testing::ProgramPath;

constexpr WCHAR kCE[] = u"Command Execution";

std::u16string U16(const std::string& str) { return vlt::Utf8ToUtf16(str); }

bool Exists(const std::string& strPath) {
  struct stat st;
  return stat(strPath.c_str(), &st) == 0;
}

// Waits for a file that a started command writes whole; false after the
// deadline.
bool WaitForFile(const std::string& strPath) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Exists(strPath)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What argfile writes for these arguments.
std::string Arguments(const std::vector<std::string>& astrArgs) {
  std::string strOut;
  for (const std::string& strArg : astrArgs) strOut += strArg + '\0';
  return strOut;
}

// Delivers one record with each message to the task of the same index.
void DeliverToTasks(const std::vector<std::u16string>& astrTasks,
                    const std::vector<std::u16string>& astrMessages) {
  ASSERT_TRUE(InitTaskEngine());
  for (size_t i = 0; i < astrTasks.size(); ++i) {
    BoundHandler handler((std::u16string(kCE) + u"\\" + astrTasks[i]).c_str());
    ASSERT_EQ(handler.Initialized(), S_OK);
    Records records({astrMessages[i]});
    EXPECT_EQ(handler.Deliver(records), S_OK);
  }
}

class CommandTest : public RecordTest {
 protected:
  std::string Path(const std::string& strName) const { return Root() + "/" + strName; }
  std::u16string Argfile() const { return U16(ProgramPath("argfile")); }
};

TEST_F(CommandTest, TheInterpreterAProgramAndOneThatCannotStart) {
  const std::vector<std::u16string> astrTasks = {u"Plain", u"Empty", u"Direct", u"Nothing",
                                                 u"Missing"};
  if (ChildRole() == kWriter) {
    DeliverToTasks(astrTasks, std::vector<std::u16string>(astrTasks.size(), u"record"));
    return;
  }
  SetTaskValue(kCE, u"Plain", u"CmdLine",
               (Argfile() + U16(" " + Path("plain") + " hello 'two words'")).c_str());
  SetTaskValue(kCE, u"Empty", u"Id", u"keeps the defaults");
  SetTaskValue(kCE, u"Direct", u"ExecCmd", Argfile().c_str());
  SetTaskValue(kCE, u"Direct", u"CmdLine", U16(Path("direct") + " a ^\"b c^\"").c_str());
  // No arguments but the output: the line ends in the blank.
  SetTaskValue(kCE, u"Nothing", u"ExecCmd", (Argfile() + U16(" " + Path("nothing"))).c_str());
  SetTaskValue(kCE, u"Missing", u"ExecCmd", U16(Path("no/such/program")).c_str());
  SetTaskValue(kCE, u"Missing", u"CmdLine", u"arg");
  SetDebugSwitch();
  std::vector<Record> records = RunChild();

  ASSERT_TRUE(WaitForFile(Path("plain")));
  EXPECT_EQ(ReadFile(Path("plain")), Arguments({"hello", "two words"}));
  ASSERT_TRUE(WaitForFile(Path("direct")));
  EXPECT_EQ(ReadFile(Path("direct")), Arguments({"a", "b c"}));
  ASSERT_TRUE(WaitForFile(Path("nothing")));
  EXPECT_EQ(ReadFile(Path("nothing")), "");

  const std::string strError =
      "#1000: Process creation failed: <" + Path("no/such/program") + " arg>";
  std::vector<std::string> astrErrors;
  for (const std::string& strMessage : ErrorMessages(records))
    if (strMessage.starts_with("#1000")) astrErrors.push_back(strMessage);
  EXPECT_EQ(astrErrors, (std::vector<std::string>{strError, SecondRecord(strError)}));
  // The log shows the interpreter's quoted path followed by " /C".
  const std::string strComspec = std::getenv("COMSPEC");
  bool bLogged = false;
  for (const Record& r : records)
    bLogged |= r.msg == "Executing: exec command=<\"" + strComspec + "\" /C> command line=<>.";
  EXPECT_TRUE(bLogged);
}

TEST_F(CommandTest, ACommandThatRunsOnDoesNotHoldTheNextRecord) {
  if (ChildRole() == kWriter) {
    DeliverToTasks({u"Slow", u"After"}, {u"first", u"second"});
    return;
  }
  const std::string strPid = Path("slow.pid");
  SetTaskValue(kCE, u"Slow", u"CmdLine",
               U16("echo ^$^$ > " + strPid + ".partial && mv " + strPid + ".partial " + strPid +
                   " && exec sleep 300")
                   .c_str());
  SetTaskValue(kCE, u"After", u"CmdLine", (Argfile() + U16(" " + Path("after") + " done")).c_str());
  EXPECT_TRUE(ErrorMessages(RunChild()).empty());
  ASSERT_TRUE(WaitForFile(Path("after")));
  ASSERT_TRUE(WaitForFile(strPid));
  const pid_t pid = std::atoi(ReadFile(strPid).c_str());
  ASSERT_GT(pid, 0);
  // Still running after the next record was handled; ended here.
  EXPECT_EQ(kill(pid, 0), 0);
  kill(pid, SIGKILL);
}

// A record value; the reference that takes it into the command line; what
// the command must receive.
struct HostileCase {
  std::u16string strMessage;
  const char16_t* pszReference;
  std::u16string strArgument;
};

std::u16string BinaryMix() {
  std::u16string str;
  for (char16_t ch = 1; ch < 0x100; ++ch) str += ch;
  return str + u"\u4E2D\u00E9\U0001F600";
}

// How a task takes a reference into its command line: through the shell,
// its command ending after all the others, or to argfile directly, the
// reference after PREFIX in one argument.
struct ValueKind {
  std::string strName;
  std::u16string strExecCmd;  // empty: the default
  bool bShell;
  std::u16string strCommand;  // the shell's command before argfile
  std::u16string strPrefix;   // glued before the reference
  std::u16string strComspec;  // empty: not set in the task's key
};

TEST_F(CommandTest, RecordValuesArriveAsOneArgumentEach) {
  const std::u16string strMarker = U16(Path("marker"));
  const auto kCases = std::to_array<HostileCase>({
      {u"it's \"quoted\"", u"$LMMSG:@$", u"it's \"quoted\""},
      {u"$(touch " + strMarker + u")", u"$LMMSG:@$", u"$(touch " + strMarker + u")"},
      {u"`touch " + strMarker + u"`", u"$LMMSG:@$", u"`touch " + strMarker + u"`"},
      {u"a; touch " + strMarker, u"$LMMSG$", u"a; touch " + strMarker},
      {u"a && touch " + strMarker, u"$LMMSG$", u"a && touch " + strMarker},
      {u"a | touch " + strMarker, u"$LMMSG:@$", u"a | touch " + strMarker},
      {u"> " + strMarker, u"$LMMSG:@$", u"> " + strMarker},
      {u"%PATH% $PATH ${HOME}", u"$LMMSG:@$", u"%PATH% $PATH ${HOME}"},
      {u"^ caret ^^ \\", u"$LMMSG:@$", u"^ caret ^^ \\"},
      {u"one\ntouch " + strMarker + u"\n", u"$LMMSG:@$", u"one\ntouch " + strMarker + u"\n"},
      {u"' ; touch " + strMarker + u" ; '", u"$LMMSG:@$", u"' ; touch " + strMarker + u" ; '"},
      {u"\\\" ; touch " + strMarker + u" #\\", u"$LMMSG:@$",
       u"\\\" ; touch " + strMarker + u" #\\"},
      {BinaryMix(), u"$LMMSG:@$", BinaryMix()},
      {u"", u"$LMMSG:@$", u""},
      // The list of pairs drops its own escapes (/) and quotes ('): a
      // marker in the current directory.
      {u"LMVARS{Extra=; touch marker}", u"$Extra$", u"; touch marker"},
  });
  const std::u16string strVltcmd = U16(ProgramPath("vltcmd"));
  const std::u16string strLink = U16(Path("interp"));
  const std::vector<ValueKind> aKinds = {
      {"s", u"", true, u"", u"", u""},
      // After constructs that the shell closes.
      {"c", u"", true, u"test -n ^\"^$(echo `echo ^${HOME:-x}`)^\" && ", u"", u""},
      // The interpreter through a link of another name, and under its own
      // path while COMSPEC names something else.
      {"l", strLink + u" /C", true, u"", u"", u""},
      {"k", strVltcmd + u" /C", true, u"", u"", u"C:\\WINDOWS\\system32\\cmd.exe"},
      {"d", Argfile(), false, u"", u"", u""},
      {"g", Argfile(), false, u"", u"--msg=", u""},
  };
  std::vector<std::u16string> astrTasks, astrMessages;
  for (size_t i = 0; i < kCases.size(); ++i) {
    for (const ValueKind& kind : aKinds) {
      astrTasks.push_back(U16(kind.strName + std::to_string(i)));
      astrMessages.push_back(kCases[i].strMessage);
    }
  }
  if (ChildRole() == kWriter) {
    DeliverToTasks(astrTasks, astrMessages);
    return;
  }
  std::filesystem::create_symlink(ProgramPath("vltcmd"), Path("interp"));
  for (size_t i = 0; i < kCases.size(); ++i) {
    for (const ValueKind& kind : aKinds) {
      const std::string strTask = kind.strName + std::to_string(i);
      const std::u16string strTask16 = U16(strTask);
      const std::u16string strArgument = kind.strPrefix + kCases[i].pszReference;
      if (!kind.strExecCmd.empty())
        SetTaskValue(kCE, strTask16.c_str(), u"ExecCmd", kind.strExecCmd.c_str());
      if (!kind.strComspec.empty())
        SetTaskValue(kCE, strTask16.c_str(), u"COMSPEC", kind.strComspec.c_str());
      std::u16string strCmdLine;
      if (kind.bShell)
        strCmdLine = kind.strCommand + Argfile() + U16(" " + Path(strTask) + " ") + strArgument +
                     u"; wait; " + Argfile() + U16(" " + Path(strTask + ".done"));
      else
        strCmdLine = U16(Path(strTask) + " ") + strArgument;
      SetTaskValue(kCE, strTask16.c_str(), u"CmdLine", strCmdLine.c_str());
    }
  }
  EXPECT_TRUE(ErrorMessages(RunChild()).empty());
  for (size_t i = 0; i < kCases.size(); ++i) {
    for (const ValueKind& kind : aKinds) {
      SCOPED_TRACE(kind.strName + ": " + Utf8(kCases[i].strMessage));
      const std::string strTask = kind.strName + std::to_string(i);
      const std::string strExpected = Arguments({Utf8(kind.strPrefix + kCases[i].strArgument)});
      ASSERT_TRUE(WaitForFile(Path(kind.bShell ? strTask + ".done" : strTask)));
      EXPECT_EQ(ReadFile(Path(strTask)), strExpected);
    }
  }
  EXPECT_FALSE(Exists(Path("marker")));
  EXPECT_FALSE(Exists("marker"));
}

// Inside the configuration's own quotes: the value joins the quoted word.
TEST_F(CommandTest, ValuesInsideConfiguredQuotes) {
  const std::u16string strValue = u"$(touch " + U16(Path("marker")) + u") 'x' \"y\"";
  const std::vector<std::u16string> astrTasks = {u"Double", u"Single", u"Program"};
  if (ChildRole() == kWriter) {
    DeliverToTasks(astrTasks, std::vector<std::u16string>(astrTasks.size(), strValue));
    return;
  }
  SetTaskValue(kCE, u"Double", u"CmdLine",
               (Argfile() + U16(" " + Path("double") + " ^\"pre $LMMSG:@$ post^\"")).c_str());
  SetTaskValue(kCE, u"Single", u"CmdLine",
               (Argfile() + U16(" " + Path("single") + " 'pre $LMMSG:@$ post'")).c_str());
  SetTaskValue(kCE, u"Program", u"ExecCmd", Argfile().c_str());
  SetTaskValue(kCE, u"Program", u"CmdLine", U16(Path("program") + " ^\"$LMMSG:@$^\" end").c_str());
  EXPECT_TRUE(ErrorMessages(RunChild()).empty());
  const std::string strValue8 = Utf8(strValue);
  for (const char* pszName : {"double", "single"}) {
    ASSERT_TRUE(WaitForFile(Path(pszName)));
    EXPECT_EQ(ReadFile(Path(pszName)), Arguments({"pre " + strValue8 + " post"})) << pszName;
  }
  ASSERT_TRUE(WaitForFile(Path("program")));
  EXPECT_EQ(ReadFile(Path("program")), Arguments({strValue8, "end"}));
  EXPECT_FALSE(Exists(Path("marker")));
}

// Where a value would name the program, or cannot be kept one argument,
// nothing runs (a record's program would fail with 1000 instead).
TEST_F(CommandTest, RefusedLines) {
  const std::vector<std::u16string> astrTasks = {u"Comspec", u"Exec", u"Glued", u"Subst"};
  if (ChildRole() == kWriter) {
    DeliverToTasks(astrTasks,
                   {u"LMVARS{COMSPEC=noprogram}", u"LMVARS{ExecCmd=noprogram}", u"v", u"v"});
    return;
  }
  AddTask(kCE, u"Comspec");
  AddTask(kCE, u"Exec");
  SetTaskValue(kCE, u"Glued", u"ExecCmd", Argfile().c_str());
  // Right after a quoted section: the run-time would read "" as a quote.
  SetTaskValue(kCE, u"Glued", u"CmdLine", U16(Path("glued") + " ^\"x^\"$LMMSG:@$").c_str());
  SetTaskValue(kCE, u"Subst", u"CmdLine",
               (Argfile() + U16(" " + Path("subst") + " ^$(echo $LMMSG:@$)")).c_str());
  std::vector<std::string> astrCodes;
  for (const std::string& strMessage : ErrorMessages(RunChild()))
    astrCodes.push_back(strMessage.substr(0, 6));
  EXPECT_EQ(astrCodes, (std::vector<std::string>{"#1001:", "#1001:", "#1002:", "#1002:"}));
  EXPECT_FALSE(Exists(Path("glued")));
  EXPECT_FALSE(Exists(Path("subst")));
}

}  // namespace
