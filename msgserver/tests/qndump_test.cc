// qndump as a program: a known buffer in both formats, the file that the
// last writer left, following records of other processes, bad input in the
// live buffer, and its messages and exit codes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buffer_fixture.h"
#include "eventlog_capture.h"
#include "follower.h"
#include "gtest/gtest.h"
#include "machine_root_test.h"
#include "qnipc.h"
#include "qnreader.h"
#include "quillon.h"
#include "vlt/error.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace {

using qntest::Follower;
using qntest::Messages;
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
  // the problem is reported where it is with what it took with it: the
  // damaged record and the one behind it.
  ASSERT_EQ(WaitForSingleObject(hMutex, INFINITE), WAIT_OBJECT_0);
  QNLogDefaultW(u"t.cc", 1, 2, u"one");
  const DWORD dwDamaged = Header().dwWriteOffset;
  QNLogDefaultW(u"t.cc", 2, 2, u"two");
  QNLogDefaultW(u"t.cc", 3, 2, u"three");
  const DWORD dwEnd = Header().dwWriteOffset;
  Data()[dwDamaged + 4] ^= 0x4;  // wLayout
  ReleaseMutex(hMutex);
  ASSERT_TRUE(follower.WaitFor(
      "-- " + qntest::DamagedLayoutProblem(Header().dwDataOffset, dwDamaged, dwEnd, 2) + "\n"))
      << follower.Output();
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

// A flood from one writer, which qndump --follow reads in large batches and
// prints on several threads while it reads the next: every record is
// printed once and in order, or is still in the buffer, or was counted as
// dropped, also when the stop comes in the middle of the flood.
TEST_F(QndumpTest, AFloodIsPrintedOnceInOrderAndAStopLosesNothing) {
  Follower follower({"--follow"});
  ASSERT_TRUE(follower.WaitFor("-- reset reason 4: the file was new\n"));
  std::atomic<bool> bStop{false};
  int cLogged = 0;
  std::thread flood([&] {
    for (; !bStop.load(); ++cLogged) QNLogDefaultW(u"t.cc", 1, 2, u"n %d", cLogged);
  });
  size_t cLines = 0, at = 0;
  const bool bFlowed = follower.WaitUntil([&](const std::string& out) {
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) ++cLines;
    return cLines >= 20000;
  });
  EXPECT_EQ(follower.Stop(SIGTERM), 0);
  bStop = true;
  flood.join();
  ASSERT_TRUE(bFlowed) << cLines << " lines";

  auto numbers = [](const std::vector<std::string>& messages) {
    std::vector<int> an;
    for (const std::string& message : messages) an.push_back(std::stoi(message.substr(2)));
    return an;
  };
  const std::vector<int> printed = numbers(Messages(follower.Output(), "n "));
  std::vector<std::string> leftMessages;
  for (const qntest::Record& record : Drain()) leftMessages.push_back(record.msg);
  const std::vector<int> left = numbers(leftMessages);
  const bool bRising = std::adjacent_find(printed.begin(), printed.end(),
                                          std::greater_equal<int>()) == printed.end();
  EXPECT_TRUE(bRising) << "a record printed twice or out of order";
  if (!printed.empty() && !left.empty()) {
    EXPECT_LT(printed.back(), left.front());
  }
  EXPECT_EQ(printed.size() + left.size() + Header().dwNoRoomCount, static_cast<size_t>(cLogged));
  EXPECT_EQ(follower.Output().back(), '\n');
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
    std::filesystem::remove(path);
    ASSERT_EQ(bFifo ? mkfifo(path.c_str(), 0600) : symlink(victim.c_str(), path.c_str()), 0);
    // Following, it says so at once too instead of waiting for a writer,
    // which would refuse the file as well.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--follow"}}) {
      SCOPED_TRACE(std::string(bFifo ? "FIFO" : "link") + (args.empty() ? "" : " --follow"));
      ProgramResult result = RunQndump(args);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "qndump: cannot open the buffer in " + m_directory +
                                ": Access is denied. (QNIPC.qnd must be a regular file, not a "
                                "link or a special file, that this account may open)\n");
    }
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

// Beside a running message server: the server is the buffer's only reader,
// and qndump --follow shows the stream from the server's observer socket.
class QndumpBesideServerTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(qntest::ConfigureBufferDirectory(Root()));
    // Room for the largest burst of these tests even if nothing drained it.
    HKEY hKey;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Quillon", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    const std::u16string strSize = u"100000000";
    ASSERT_EQ(RegSetValueExW(hKey, u"IPC buffer size", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(strSize.c_str()),
                             static_cast<DWORD>((strSize.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(hKey);
    m_events.emplace(Root() + "/eventlog.sock");
    m_server = vlt::testing::StartProgram({ProgramPath("qnserver"), "--foreground"});
    // Its observer socket is offered once it reports that it started.
    for (;;) {
      std::optional<vlt::testing::EventLogEntry> entry = m_events->Next(60000);
      ASSERT_TRUE(entry) << "the server did not start";
      if (entry->params["id"] == std::to_string(0x400003E8)) break;  // started
    }
  }

  void TearDown() override {
    if (m_server.pid() > 0) StopServer();
    MachineRootTest::TearDown();
  }

  void StopServer() {
    kill(m_server.pid(), SIGTERM);
    EXPECT_EQ(m_server.WaitExitCode(), 0);
    m_server = vlt::testing::ChildProcess();
  }

  // A follower is served from the server's first read after its hello: a
  // record is logged again until every follower shows one.
  static bool Served(const std::vector<Follower*>& followers) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      QNLogDefaultW(u"t.cc", 1, 2, u"probe");
      bool bAll = true;
      for (Follower* follower : followers)
        bAll = follower->WaitFor("probe", std::chrono::milliseconds(100)) && bAll;
      if (bAll) return true;
    }
    return false;
  }

  // Waits until the server has published everything logged so far to its
  // observers. It publishes a read before it reads again, so once the
  // buffer is found empty after a second mark, the read that took the first
  // mark has been published.
  static bool Published() {
    QNBufferReader reader;
    if (reader.Open(nullptr) != ERROR_SUCCESS) return false;
    QNRecordBatch batch;
    for (int iMark = 0; iMark < 2; ++iMark) {
      QNLogDefaultW(u"t.cc", 9, 2, u"mark");
      if (!vlt::testing::WaitUntil(
              [&] { return reader.Read(batch, FALSE) && batch.records.empty(); }))
        return false;
    }
    return true;
  }

  std::optional<vlt::testing::EventLogCapture> m_events;
  vlt::testing::ChildProcess m_server;
};

TEST_F(QndumpBesideServerTest, FollowShowsTheStreamTheServerReadsUntilItStops) {
  constexpr int kRecords = 500;
  Follower text({"--follow"});
  Follower json({"--follow", "--json"});
  ASSERT_TRUE(Served({&text, &json})) << text.Output() << json.Output();
  std::vector<std::string> expected;
  for (int i = 0; i < kRecords; ++i) {
    expected.push_back("n" + std::to_string(i));
    QNLogDefaultW(u"t.cc", 2, 2, u"%s", vlt::Utf8ToUtf16(expected.back()).c_str());
  }
  // Both see every record once, in order: neither takes records from the
  // server or from the other.
  ASSERT_TRUE(text.WaitFor("msg=\"" + expected.back() + "\"\n")) << text.Output();
  ASSERT_TRUE(json.WaitFor("\"msg\":\"" + expected.back() + "\"}\n")) << json.Output();
  EXPECT_EQ(Messages(text.Output(), "n"), expected);
  EXPECT_EQ(Messages(json.Output(), "n"), expected);

  // The server's stop ends the stream, and qndump says why.
  StopServer();
  for (Follower* follower : {&text, &json}) {
    EXPECT_EQ(follower->WaitExit(), 0);
    EXPECT_EQ(follower->Errors(),
              "qndump: following the stream of the running message server\n"
              "qndump: the message server stopped\n");
    EXPECT_EQ(follower->Output().back(), '\n');
  }
}

TEST_F(QndumpBesideServerTest, AFollowerFallingBehindIsDisconnectedAndSaysSo) {
  Follower follower({"--follow"});
  ASSERT_TRUE(Served({&follower}));
  // Its output is no longer read: it stops reading the socket, and the
  // server's backlog for it passes 16 MB.
  const std::u16string strLong(1000, u'x');
  for (int i = 0; i < 30000; ++i) QNLogDefaultW(u"t.cc", 3, 2, u"%s", strLong.c_str());
  // Were its output read while the server still published, it could catch
  // up between the server's reads.
  ASSERT_TRUE(Published());
  EXPECT_EQ(follower.WaitExit(), 1);
  EXPECT_EQ(follower.Errors(),
            "qndump: following the stream of the running message server\n"
            "qndump: the message server disconnected this viewer: it fell more than 16 MB "
            "behind the stream; lines were lost\n");
  EXPECT_EQ(follower.Output().back(), '\n');  // whole lines only
}

// A connection to the server's observer socket, as any program may make.
class ObserverConnection {
 public:
  explicit ObserverConnection(const std::string& root) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string path = root + "/quillon/observers";
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
  }
  ~ObserverConnection() { close(m_fd); }
  ObserverConnection(const ObserverConnection&) = delete;
  ObserverConnection& operator=(const ObserverConnection&) = delete;

  // Whether all of TEXT went: a server that turns the connection away may
  // have closed it before.
  bool Send(const std::string& text) const {
    return send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What the server sends until the first newline or until it closes the
  // connection; "timed out" when neither comes within a minute.
  std::string Answer() const {
    std::string answer;
    while (answer.empty() || answer.back() != '\n') {
      pollfd pfd = {m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 60000) != 1) return "timed out";
      char ch;
      if (read(m_fd, &ch, 1) != 1) break;
      answer += ch;
    }
    return answer;
  }

 private:
  int m_fd = -1;
};

// Every account may connect to the observer socket, so what connections
// hold of the server is bounded.
TEST_F(QndumpBesideServerTest, ObserverConnectionsAreBounded) {
  struct Case {
    const char* name;
    std::string sent;
  };
  // Connections that do not ask for the stream are closed.
  for (const Case& c : std::to_array<Case>({{"silent", ""},
                                            {"unknown format", "xml\n"},
                                            {"no end of line", std::string(40, 'a')}})) {
    SCOPED_TRACE(c.name);
    ObserverConnection connection(Root());
    EXPECT_TRUE(connection.Send(c.sent));
    EXPECT_EQ(connection.Answer(), "");
  }

  // As many observers as the server takes are served; one more is told it
  // is busy, and so is qndump, which then leaves the buffer alone.
  constexpr int kMaxObservers = 64;
  std::vector<std::unique_ptr<ObserverConnection>> observers;
  for (int i = 0; i < kMaxObservers; ++i) {
    observers.push_back(std::make_unique<ObserverConnection>(Root()));
    EXPECT_TRUE(observers.back()->Send("text\n"));
    ASSERT_EQ(observers.back()->Answer(), "ok\n");
  }
  ObserverConnection refused(Root());
  refused.Send("text\n");  // the answer may come first, the connection closed
  EXPECT_EQ(refused.Answer(), "busy\n");
  QNLogDefaultW(u"t.cc", 5, 2, u"kept");
  Follower follower({"--follow"});
  EXPECT_EQ(follower.WaitExit(), 1);
  EXPECT_EQ(follower.Errors(),
            "qndump: the message server serves as many viewers as it takes (64); try again "
            "later\n");
  EXPECT_EQ(follower.Output(), "");

  // A place comes free once the server has seen an observer go.
  observers.pop_back();
  EXPECT_TRUE(vlt::testing::WaitUntil([&] {
    ObserverConnection again(Root());
    again.Send("text\n");
    return again.Answer() == "ok\n";
  }));
}

TEST_F(QndumpBesideServerTest, AfterTheServerWasKilledFollowReadsTheBufferItself) {
  m_server.Kill();  // its socket file stays, with nobody behind it
  m_server.Wait();
  m_server = vlt::testing::ChildProcess();
  QNLogDefaultW(u"t.cc", 4, 2, u"left");
  Follower follower({"--follow"});
  ASSERT_TRUE(follower.WaitFor("msg=\"left\"\n")) << follower.Output();
  EXPECT_EQ(follower.Stop(SIGTERM), 0);
  EXPECT_EQ(follower.Errors(), "");
  EXPECT_TRUE(qntest::DrainBuffer().empty());  // it emptied the buffer as it read
}

}  // namespace
