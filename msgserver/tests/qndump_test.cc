// qndump as a program: a known buffer in both formats, the file that the
// last writer left, following records of other processes, bad input in the
// live buffer, and its messages and exit codes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "buffer_fixture.h"
#include "gtest/gtest.h"
#include "machine_root_test.h"
#include "qnipc.h"
#include "quillon.h"
#include "vlt/error.h"
#include "vlt/sync.h"

extern char** environ;

namespace {

using vlt::testing::ProgramPath;
using vlt::testing::ProgramResult;
using vlt::testing::RunProgram;

// 2024-02-29T12:34:56.1234567Z
constexpr ULONGLONG kLeapDay = 133536836961234567ULL;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// qndump with standard error joined to standard output.
ProgramResult RunQndump(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                      ProgramPath("qndump")};
  command.insert(command.end(), args.begin(), args.end());
  return RunProgram(command);
}

// QNArgs with the given arguments and only the machine root as environment,
// to which the platform adds COMSPEC and COMPUTERNAME as Windows does, so it
// writes 5 + the number of arguments records.
int RunQNArgs(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> command = {"/usr/bin/env", "-i", "VLT_ROOT=" + root,
                                      ProgramPath("QNArgs")};
  command.insert(command.end(), args.begin(), args.end());
  return RunProgram(command).exit_code;
}

// A running qndump whose output is read as it comes.
class Follower {
 public:
  explicit Follower(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ProgramPath("qndump")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start qndump";
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    m_fd = fds[0];
  }
  ~Follower() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) close(m_fd);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Reads until the output so far holds TEXT; false after 30 seconds or at
  // the end of the output.
  bool WaitFor(const std::string& text) {
    return WaitUntil([&](const std::string& out) { return out.find(text) != std::string::npos; });
  }
  bool WaitUntil(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done(m_out)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd = {m_fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(m_fd, buf, sizeof buf);
      if (n <= 0) return false;
      m_out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& Output() const { return m_out; }

  // Sends SIG and returns the exit code (-signal when one ended it).
  int Stop(int nSignal) {
    kill(m_pid, nSignal);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    WaitUntil([](const std::string&) { return false; });  // the rest of the output
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_out;
};

class QndumpTest : public qntest::BufferTest {
 protected:
  QN_IPC_HEADER& LiveHeader() { return const_cast<QN_IPC_HEADER&>(Header()); }
  BYTE* Data() { return reinterpret_cast<BYTE*>(&LiveHeader()) + Header().dwDataOffset; }
};

TEST_F(QndumpTest, KnownBufferInBothFormats) {
  QN_COMPONENT cp = {u"Disk", u"DSK", TRUE, 0};
  QN_CONTEXT cx = {u"Check", TRUE, 0};
  DWORD dwPID = 4242, dwTID = 17;
  QNLogExW(&dwPID, &dwTID, u"/usr/bin/app", u"/usr/lib/libapp.so", u"host1",
           static_cast<DWORD>(kLeapDay), static_cast<DWORD>(kLeapDay >> 32), -60, &cp, &cx,
           u"disk.cc", 12, 0x20, u"%s is %d%% full\n\"%s\"", u"/dev/sda", 100, u"Grüße");
  const ULONGLONG ullLater = kLeapDay + 10000000;
  QNLogExW(&dwPID, &dwTID, u"/usr/bin/app", u"", u"", static_cast<DWORD>(ullLater),
           static_cast<DWORD>(ullLater >> 32), 300, nullptr, nullptr, u"Main", 10, 2, u"argc = %d",
           1);
  const DWORD dwWriteOffset = Header().dwWriteOffset;

  ProgramResult text = RunProgram({ProgramPath("qndump")});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out,
            "-- reset reason 4: the file was new\n"
            "2024-02-29T13:34:56.1234567+01:00 2024-02-29T12:34:56.1234567Z E pid=4242 tid=17 "
            "component=\"Disk\" key=\"DSK\" context=\"Check\" machine=\"host1\" "
            "process=\"/usr/bin/app\" module=\"/usr/lib/libapp.so\" file=\"disk.cc\" line=12 "
            "msg=\"/dev/sda is 100% full\\n\\\"Grüße\\\"\"\n"
            "2024-02-29T07:34:57.1234567-05:00 2024-02-29T12:34:57.1234567Z V pid=4242 tid=17 "
            "component=\"\" key=\"\" context=\"\" machine=\"\" process=\"/usr/bin/app\" "
            "module=\"\" file=\"Main\" line=10 msg=\"argc = 1\"\n");

  ProgramResult json = RunProgram({ProgramPath("qndump"), "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(
      json.out,
      R"({"kind":"reset","reason":4,"text":"the file was new"})"
      "\n"
      R"({"kind":"record","time":"2024-02-29T13:34:56.1234567+01:00",)"
      R"("utc":"2024-02-29T12:34:56.1234567Z","type":"E","msgType":32,"pid":4242,)"
      R"("tid":17,"component":"Disk","key":"DSK","context":"Check","machine":"host1",)"
      R"("process":"/usr/bin/app","module":"/usr/lib/libapp.so","file":"disk.cc",)"
      R"("line":12,"msg":"/dev/sda is 100% full\n\"Grüße\""})"
      "\n"
      R"({"kind":"record","time":"2024-02-29T07:34:57.1234567-05:00",)"
      R"("utc":"2024-02-29T12:34:57.1234567Z","type":"V","msgType":2,"pid":4242,)"
      R"("tid":17,"component":"","key":"","context":"","machine":"","process":"/usr/bin/app",)"
      R"("module":"","file":"Main","line":10,"msg":"argc = 1"})"
      "\n");

  // Without --follow the buffer stays as it was.
  EXPECT_EQ(Header().dwWriteOffset, dwWriteOffset);
}

TEST_F(QndumpTest, FollowPicksUpRecordsOfAnotherProcess) {
  QNLogDefaultW(u"t.cc", 1, 2, u"before");
  Follower follower({"--follow"});
  ASSERT_TRUE(follower.WaitFor("msg=\"before\"\n"));

  EXPECT_EQ(RunQNArgs(Root(), {"a%s", ""}), 0);
  auto records = [](const std::string& out) { return Count(out, "file=\"Main\""); };
  ASSERT_TRUE(follower.WaitUntil([&](const std::string& out) { return records(out) >= 7; }))
      << follower.Output();
  EXPECT_NE(follower.Output().find(" line=13 msg=\"argv[1] = 'a%s'\"\n"), std::string::npos);
  EXPECT_NE(follower.Output().find(" line=13 msg=\"argv[2] = ''\"\n"), std::string::npos);
  // What it printed it took out of the buffer.
  EXPECT_EQ(Header().dwWriteOffset, 0u);

  EXPECT_EQ(follower.Stop(SIGTERM), 0);
  EXPECT_EQ(records(follower.Output()), 7u);
  EXPECT_EQ(Count(follower.Output(), "msg=\"before\""), 1u);
  EXPECT_EQ(follower.Output().back(), '\n');
}

TEST_F(QndumpTest, FollowReportsBadInputAndGoesOn) {
  Follower follower({"--follow"});
  ASSERT_TRUE(follower.WaitFor("-- reset reason 4: the file was new\n"));
  HANDLE hMutex = CreateMutexA(nullptr, FALSE, QN_MUTEX_NAME);  // the library's
  ASSERT_NE(hMutex, nullptr);

  // A record damaged before any reader saw it: the one before it is shown,
  // the problem is reported where it is, what lay behind it is lost.
  ASSERT_EQ(WaitForSingleObject(hMutex, INFINITE), WAIT_OBJECT_0);
  QNLogDefaultW(u"t.cc", 1, 2, u"one");
  const DWORD dwDamaged = Header().dwWriteOffset;
  QNLogDefaultW(u"t.cc", 2, 2, u"two");
  QNLogDefaultW(u"t.cc", 3, 2, u"three");
  Data()[dwDamaged + 4] ^= 0x4;  // wLayout
  ReleaseMutex(hMutex);
  char szProblem[80];
  std::snprintf(szProblem, sizeof szProblem, "-- bad input at offset 0x%X: unknown layout\n",
                static_cast<unsigned>(QN_IPC_HEADER_SIZE + dwDamaged + 4));
  ASSERT_TRUE(follower.WaitFor(szProblem)) << follower.Output();
  QNLogDefaultW(u"t.cc", 4, 2, u"four");
  ASSERT_TRUE(follower.WaitFor("msg=\"four\"\n"));

  // A header left half written (as by a writer killed inside a commit):
  // the record written on it is dropped and counted, and the follower
  // repairs the header, says so, and shows what comes next.
  ASSERT_EQ(WaitForSingleObject(hMutex, INFINITE), WAIT_OBJECT_0);
  LiveHeader().dwDataSizeComplement ^= 1;
  QNLogDefaultW(u"t.cc", 5, 2, u"dropped");
  ReleaseMutex(hMutex);
  ASSERT_TRUE(follower.WaitFor("-- repaired at offset 0x2C: complement rewritten from its value\n"))
      << follower.Output();
  QNLogDefaultW(u"t.cc", 6, 2, u"six");
  ASSERT_TRUE(follower.WaitFor("msg=\"six\"\n")) << follower.Output();
  CloseHandle(hMutex);

  EXPECT_EQ(follower.Stop(SIGINT), 0);
  const std::string& out = follower.Output();
  EXPECT_EQ(Count(out, "msg=\"one\""), 1u);
  EXPECT_EQ(Count(out, "msg=\"two\""), 0u);
  EXPECT_EQ(Count(out, "msg=\"three\""), 0u);
  EXPECT_EQ(Count(out, "msg=\"dropped\""), 0u);
  EXPECT_EQ(Count(out, "-- repaired at"), 1u);
  EXPECT_NE(out.find("-- no-room count 1 (was 0), first "), std::string::npos) << out;
  EXPECT_LT(out.find("-- no-room count 1"), out.find("msg=\"six\""));
}

// Without a writer holding the buffer: the machine is configured with vltreg,
// as an administrator does, and this process logs nothing.
class QndumpNoWriterTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_directory = Root() + "/buffer";
    std::filesystem::create_directories(m_directory);
  }
  void Configure() {
    ASSERT_EQ(RunProgram({ProgramPath("vltreg"), "add", "HKLM\\SOFTWARE\\Veltrane\\Quillon", "/v",
                          "IPC buffer directory", "/d", m_directory, "/f"})
                  .exit_code,
              0);
  }
  std::string m_directory;
};

TEST_F(QndumpNoWriterTest, ShowsWhatTheLastWriterLeft) {
  Configure();
  ProgramResult none = RunQndump({});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out,
            "qndump: no buffer in " + m_directory + ": no program has logged there yet\n");

  EXPECT_EQ(RunQNArgs(Root(), {"x"}), 0);
  ProgramResult result = RunQndump({});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.rfind("-- reset reason 4: the file was new\n", 0), 0u) << result.out;
  EXPECT_EQ(Count(result.out, "file=\"Main\""), 6u) << result.out;
  EXPECT_NE(result.out.find(" line=13 msg=\"argv[1] = 'x'\"\n"), std::string::npos);
}

TEST_F(QndumpNoWriterTest, RefusesALinkOrAFifo) {
  Configure();
  const std::string path = m_directory + "/QNIPC.qnd";
  const std::string victim = Root() + "/victim";
  std::ofstream(victim) << "precious";
  for (bool bFifo : {true, false}) {
    SCOPED_TRACE(bFifo ? "FIFO" : "link");
    std::filesystem::remove(path);
    ASSERT_EQ(bFifo ? mkfifo(path.c_str(), 0600) : symlink(victim.c_str(), path.c_str()), 0);
    ProgramResult result = RunQndump({});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "qndump: cannot read the buffer in " + m_directory +
                              ": Access is denied. (QNIPC.qnd must be a regular file, not a link "
                              "or a special file, that this account may open)\n");
  }
}

TEST_F(QndumpNoWriterTest, FollowWaitsForAWriter) {
  if (vlt::testing::ChildRole() == "writer") {
    HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, "qndump_test_done");
    QNLogDefaultW(u"t.cc", 1, 2, u"late");
    vlt::testing::Signal("logged");
    WaitForSingleObject(hDone, INFINITE);  // holds the buffer till then
    return;
  }
  Configure();
  HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, "qndump_test_done");
  Follower follower({"--follow", "--json"});
  vlt::testing::ChildProcess writer = vlt::testing::StartChild("writer");
  ASSERT_TRUE(writer.WaitFor("logged"));
  EXPECT_TRUE(follower.WaitFor(R"("msg":"late"})"
                               "\n"))
      << follower.Output();
  SetEvent(hDone);
  EXPECT_EQ(writer.WaitExitCode(), 0);
  EXPECT_EQ(follower.Stop(SIGTERM), 0);
  CloseHandle(hDone);
}

TEST_F(QndumpNoWriterTest, UsageAndConfigurationErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int nExitCode;
    const char* pszOutputStart;
  };
  const auto kCases = std::to_array<Case>({
      {"not configured",
       {},
       1,
       "qndump: no buffer is configured: \"IPC buffer directory\" under "
       "HKLM\\SOFTWARE\\Veltrane\\Quillon is not set\n"},
      {"not configured, following", {"--follow"}, 1, "qndump: no buffer is configured"},
      {"unknown option", {"--tail"}, 2, "qndump: unknown argument '--tail'\nUsage: qndump "},
      {"an operand", {"--json", "QNIPC.qnd"}, 2, "qndump: unknown argument 'QNIPC.qnd'\nUsage: "},
      {"help", {"--help"}, 0, "Usage: qndump [--json] [--follow]\n"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramResult result = RunQndump(c.args);
    EXPECT_EQ(result.exit_code, c.nExitCode);
    EXPECT_EQ(result.out.rfind(c.pszOutputStart, 0), 0u) << result.out;
  }
}

}  // namespace
