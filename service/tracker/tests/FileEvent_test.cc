// File Interception: clients writing to a definition's pipe, the records of
// their lines read back from the buffer, the pipe's errors, and the stop.
#include "FileEvent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "TrackerTest.h"
#include "gtest/gtest.h"
#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/pipe.h"
#include "vlt/text.h"

namespace {

using namespace std::literals;
using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::SecondRecord;
using tq::testing::TrackerTest;
using tq::testing::WriteEventKey;

constexpr char kFeed[] = "\\\\.\\pipe\\Feed";

// A line's record: the connection (the definition puts it in the PID), the
// line number and the message.
struct Line {
  DWORD dwConnection;
  ULONG ulLine;
  std::string text;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& line) {
  return os << line.dwConnection << "." << line.ulLine << " <" << line.text << ">";
}

std::vector<Line> Lines(const std::vector<Record>& records) {
  std::vector<Line> lines;
  for (const Record& r : records)
    if (r.context == "Feed") lines.push_back({r.dwPID, r.ulLine, r.msg});
  return lines;
}

// Opens the client end once the pipe's thread has made the pipe, waiting
// while another client has it.
HANDLE OpenWhenServed(LPCSTR pszName = kFeed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    HANDLE h = CreateFileA(pszName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() == ERROR_PIPE_BUSY)
      WaitNamedPipeA(pszName, NMPWAIT_WAIT_FOREVER);
    else if (GetLastError() == ERROR_FILE_NOT_FOUND)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // not made yet
    else
      break;
  }
  ADD_FAILURE() << "no pipe " << pszName << ": error " << GetLastError();
  return INVALID_HANDLE_VALUE;
}

bool Write(HANDLE h, std::string_view text) {
  DWORD written = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

class FileInterceptionTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    if (!ChildRole().empty()) return;
    WriteEventKey(u"File Interception\\Feed",
                  {{u"Pipename", u"Feed"}, {u"LMPID#", u"$Connection$"}});
  }
};

TEST_F(FileInterceptionTest, EveryLineOfEveryClientIsARecord) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    HANDLE first = OpenWhenServed();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    for (std::string_view piece :
         {"a\r", "\nb $LMMSG$ ^$ \"q\"\r\n\r\n", "\xC3", "\xA9", "\r\n", "tail without a line end"})
      EXPECT_TRUE(Write(first, piece));
    CloseHandle(first);
    HANDLE second = OpenWhenServed();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(second, std::string(2500, 'x')));
    EXPECT_TRUE(Write(second, "\r\nkept\0dropped\r\n"sv));
    CloseHandle(second);
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  std::vector<Record> records = RunChild();
  EXPECT_EQ(Lines(records), (std::vector<Line>{{1, 1, "a"},
                                               {1, 2, "b $LMMSG$ ^$ \"q\""},
                                               {1, 3, ""},
                                               {1, 4, "\xC3\xA9"},
                                               {1, 5, "tail without a line end"},
                                               {2, 1, std::string(2500, 'x')},
                                               {2, 2, "kept"}}));
  for (const Record& r : records) {
    if (r.context != "Feed") continue;
    EXPECT_EQ(r.ulMsgType, 0x2u);  // V
    EXPECT_EQ(r.component, "File Interception");
    EXPECT_EQ(r.process, "Skerra");
  }
}

}  // namespace

TEST_F(FileInterceptionTest, ASecondClientWaitsUntilTheFirstHasDisconnected) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    HANDLE first = OpenWhenServed();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(first, "one\r\n"));
    EXPECT_EQ(CreateFileA(kFeed, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    std::thread second([] {
      HANDLE h = OpenWhenServed();
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(Write(h, "two\r\n"));
      CloseHandle(h);
    });
    EXPECT_TRUE(Write(first, "more\r\n"));
    CloseHandle(first);
    second.join();
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  EXPECT_EQ(Lines(RunChild()), (std::vector<Line>{{1, 1, "one"}, {1, 2, "more"}, {2, 1, "two"}}));
}

// The pipe lets every account write and no other account make it.
TEST_F(FileInterceptionTest, AnotherAccountWritesButCannotTakeThePipe) {
  constexpr uid_t kNobody = 65534;
  if (ChildRole() == "nobody") {
    ASSERT_EQ(setgid(kNobody), 0);
    ASSERT_EQ(setuid(kNobody), 0);
    HANDLE client = OpenWhenServed();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(client, "from another account\r\n"));
    EXPECT_EQ(CreateNamedPipeA(kFeed, PIPE_ACCESS_INBOUND, 0, 1, 0, 1000, 5000, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(client);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    EXPECT_EQ(vlt::testing::StartChild("nobody").WaitExitCode(), 0);
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(chmod(Root().c_str(), 0755), 0);  // the other account must reach the pipes
  EXPECT_EQ(Lines(RunChild()), (std::vector<Line>{{1, 1, "from another account"}}));
}

TEST_F(FileInterceptionTest, APipeThatCannotBeServedEndsItsThreadAndNothingElse) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    // The definitions that keep a pipe are served still.
    HANDLE client = OpenWhenServed();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(client, "still served\r\n"));
    CloseHandle(client);
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  WriteEventKey(u"File Interception\\Escape", {{u"Pipename", u"..\\..\\registry.db"}});
  WriteEventKey(u"File Interception\\Unnamed");
  std::vector<Record> records = RunChild();
  EXPECT_EQ(Lines(records), (std::vector<Line>{{1, 1, "still served"}}));
  std::vector<std::string> errors = ErrorMessages(records);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                SecondRecord("#2100: Could not create pipe: <\\\\.\\Pipe\\..\\..\\registry.db>"),
                SecondRecord("#210: Token not defined: <Pipename>"),
            }));
  struct stat st;
  EXPECT_EQ(stat((Root() + "/registry.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A pipe whose name is taken (here by the test itself, before the service
// starts) cannot be made: each definition of that name reports it, and the
// service starts all the same.
TEST_F(FileInterceptionTest, APipeNameInUse) {
  if (ChildRole() == kWriter) {
    HANDLE taken = CreateNamedPipeA(kFeed, PIPE_ACCESS_INBOUND, 0, 1, 0, 1000, 5000, nullptr);
    ASSERT_NE(taken, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(InitEventTracker());
    g_globals.m_aptrEventDefs.DeleteAll();  // waits for both threads, which have reported by then
    CloseHandle(taken);
    return;
  }
  WriteEventKey(u"File Interception\\Twin", {{u"Pipename", u"FEED"}});
  std::vector<std::string> errors = ErrorMessages(RunChild());
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        SecondRecord("#2100: Could not create pipe: <\\\\.\\Pipe\\FEED>"),
                        SecondRecord("#2100: Could not create pipe: <\\\\.\\Pipe\\Feed>"),
                    }));
}

TEST_F(FileInterceptionTest, AStopWithAClientConnectedEndsTheThreadAndKeepsWhatCame) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    HANDLE client = OpenWhenServed();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(client, "whole\r\npart"));
    g_globals.m_aptrEventDefs.DeleteAll();
    EXPECT_FALSE(Write(client, "too late\r\n"));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(client);
    return;
  }
  EXPECT_EQ(Lines(RunChild()), (std::vector<Line>{{1, 1, "whole"}, {1, 2, "part"}}));
}

// The line N of a client that writes without end: its number, then filler
// to 4000 bytes with the CR LF, so that what a full pipe holds makes few
// records.
std::string NumberedLine(int n) {
  std::string line = std::to_string(n) + ":";
  line.resize(3998, 'x');
  return line + "\r\n";
}

// What that client writes again and again: its lines 1 to 16, 64000 bytes.
constexpr int kLinesPerWrite = 16;

// A client that keeps the pipe full cannot hold the stop: what had come
// when the stop came is taken, and the thread ends.
TEST_F(FileInterceptionTest, AClientThatNeverStopsWritingCannotHoldTheStop) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    HANDLE client = OpenWhenServed();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    std::string strBlock;
    for (int n = 1; n <= kLinesPerWrite; ++n) strBlock += NumberedLine(n);
    // Writes back to back: the pipe is refilled as soon as it is read from.
    std::binary_semaphore writing(0);
    std::thread writer([&] {
      for (bool bFirst = true; Write(client, strBlock); bFirst = false)
        if (bFirst) writing.release();
      EXPECT_EQ(GetLastError(), ERROR_NO_DATA);  // the service disconnected it
    });
    writing.acquire();
    g_globals.m_aptrEventDefs.DeleteAll();
    writer.join();
    CloseHandle(client);
    return;
  }
  // Whole lines in order, the last one perhaps cut where the stop found it
  // (a full buffer drops what follows, so the numbers may skip).
  const std::vector<Line> lines = Lines(RunChild());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].ulLine, 1u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].dwConnection, 1u);
    if (i > 0) {
      EXPECT_GT(lines[i].ulLine, lines[i - 1].ulLine);
    }
    const std::string strWhole =
        NumberedLine(static_cast<int>((lines[i].ulLine - 1) % kLinesPerWrite) + 1);
    if (i + 1 < lines.size()) {
      EXPECT_EQ(lines[i].text, strWhole.substr(0, strWhole.size() - 2));
    } else {
      EXPECT_TRUE(strWhole.starts_with(lines[i].text));
    }
  }
}
