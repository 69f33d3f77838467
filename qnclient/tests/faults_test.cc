// Fault reports: the NT events as the event log receives them, the Windows
// 9x text as it lands in "QN9x.log", and the error texts.
#include "faults.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buffer_fixture.h"
#include "eventlog_capture.h"
#include "gtest/gtest.h"
#include "libstate.h"
#include "machine_root_test.h"
#include "paths.h"
#include "vlt/error.h"
#include "vlt/eventlog.h"
#include "vlt/module.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace {

using vlt::testing::ChildProcess;
using vlt::testing::ChildRole;
using vlt::testing::Signal;
using vlt::testing::StartChild;

// Placeholders in the expected strings.
constexpr const char* kProcess = "<process>";
// Expand replaces both placeholders with the test program's path.
constexpr const char* kModule = "<module>";

// GetModuleFileNameA with a null module gives the path of the running program.
std::string ProgramPath() {
  char sz[MAX_PATH];
  GetModuleFileNameA(nullptr, sz, MAX_PATH);
  return sz;
}

// Turns a case's expected strings into the strings the event must carry; any other entry passes
// through unchanged.
std::vector<std::string> Expand(const std::vector<const char*>& expected) {
  std::vector<std::string> out;
  for (const char* psz : expected) {
    std::string s = psz;
    // The library is linked into the test program: process and module are one file.
    if (s == kProcess || s == kModule) s = ProgramPath();
    out.push_back(s);
  }
  return out;
}

// Writes a string value under QN_REG_KEY in HKEY_LOCAL_MACHINE and fails the test on any status
// other than ERROR_SUCCESS.
void SetConfig(LPCSTR pszValueName, const std::string& value) {
  ASSERT_EQ(QNRegWriteStringA(HKEY_LOCAL_MACHINE, QN_REG_KEY, pszValueName, value.c_str(), TRUE),
            ERROR_SUCCESS);
}

// An event as the library reports it, from the entry the log received.
struct Event {
  std::string source;
  WORD wType;
  DWORD dwEventId;
  WORD wCategory;
  std::vector<std::string> strings;
};

// Returns nullopt when the capture has no entry; type, id and category are parsed with stoul, and
// string1, string2 and so on are gathered until the first index that is missing.
std::optional<Event> NextEvent(vlt::testing::EventLogCapture& capture) {
  std::optional<vlt::testing::EventLogEntry> entry = capture.Next();
  if (!entry) return std::nullopt;
  auto number = [&](const char* name) { return std::stoul(entry->params[name]); };
  Event event{entry->app,
              static_cast<WORD>(number("type")),
              static_cast<DWORD>(number("id")),
              static_cast<WORD>(number("category")),
              {}};
  for (int i = 1; entry->params.count("string" + std::to_string(i)); ++i)
    event.strings.push_back(entry->params["string" + std::to_string(i)]);
  return event;
}

// Reads the whole file as bytes, so the \r\n line ends of the Win9x text stay intact.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------
// Windows NT: one event of the source "Quillon" per report.

class NtReportTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The capture receives, through this socket under the test root, what the library sends to the
    // event log.
    capture_.emplace(Root() + "/eventlog.sock");
    // Not configured: the attach only detects the platform and turns the
    // library off, which reports nothing.
    ASSERT_FALSE(QNInitialize());
  }
  void TearDown() override {
    // Next(0) does not wait: any entry still queued means a case produced one event too many.
    EXPECT_FALSE(capture_->Next(0)) << "an event more than expected";
    capture_.reset();
    MachineRootTest::TearDown();
  }

  std::optional<vlt::testing::EventLogCapture> capture_;
};

// dwEventId, dwWinError and dwDetail go to QNReportError; dwLoggedId, wType, wCategory and strings
// are what the logged event must show.
struct NtCase {
  DWORD dwEventId;
  DWORD dwWinError;
  DWORD dwDetail;
  DWORD dwLoggedId;
  WORD wType;
  WORD wCategory;
  std::vector<const char*> strings;
};

TEST_F(NtReportTest, EveryEventCarriesItsStrings) {
  constexpr WORD E = EVENTLOG_ERROR_TYPE;
  constexpr WORD W = EVENTLOG_WARNING_TYPE;
  const char* denied = "Access is denied. ";
  const char* unknown = "Unknown Windows error.";
  // Strings follow each row's order: process and module paths first, then named settings, then an
  // error text where the row has one; error 5 gives "Access is denied. " with its trailing space,
  // and 0xC00001F6 shows dwDetail in uppercase hex, e.g. 0xe06d7363 as "0xE06D7363".
  const auto kCases = std::to_array<NtCase>({
      {0xC0000065, 5, 0, 0xC0000065, E, 1, {kProcess, kModule, denied}},
      {0xC0000066, 5, 0, 0xC0000066, E, 1, {kProcess, kModule, denied}},
      {0xC0000067, 0, 0, 0xC0000067, E, 1, {kProcess, kModule}},
      {0xC0000068, 0, 0, 0xC0000068, E, 1, {kProcess, kModule}},
      {0xC0000069, 5, 0, 0xC0000069, E, 1, {kProcess, kModule, denied}},
      {0xC000006A, 5, 0, 0xC000006A, E, 1, {kProcess, kModule, denied}},
      {0xC000006B,
       2,
       0,
       0xC000006B,
       E,
       1,
       {kProcess, kModule, "IPC buffer directory", "The system cannot find the file specified. "}},
      {0xC000006C, 0, 0, 0xC000006C, E, 1, {kProcess, kModule, "IPC buffer directory"}},
      {0xC000006D, 5, 0, 0xC000006D, E, 1, {kProcess, kModule, denied}},
      {0xC000006E,
       5,
       0,
       0xC000006E,
       E,
       1,
       {kProcess, kModule, "IPC buffer directory", "IPC buffer size", denied}},
      {0xC000006F, 5, 0, 0xC000006F, E, 1, {kProcess, kModule, denied}},
      {0xC0000070, 5, 0, 0xC0000070, E, 1, {kProcess, kModule, denied}},
      {0xC0000073, 0, 0, 0xC0000073, E, 1, {kProcess, kModule}},
      {0xC0000074,
       0xFFFFFFFF,
       0,
       0xC0000074,
       E,
       1,
       {kProcess, kModule, "This operating system is not supported."}},
      {0xC0000074, 5, 0, 0xC0000074, E, 1, {kProcess, kModule, denied}},
      {0xC00001F6, 0, 0xC0000005, 0xC00001F6, E, 5, {kProcess, kModule, "0xC0000005"}},
      {0xC00001F6, 0, 0xe06d7363, 0xC00001F6, E, 5, {kProcess, kModule, "0xE06D7363"}},
      {0xC00002BD, 5, 0, 0xC00002BD, E, 7, {kProcess, kModule, denied}},
      {0xC00002BE, 5, 0, 0xC00002BE, E, 7, {kProcess, kModule}},
      {0xC00002BF, 5, 0, 0xC00002BF, E, 7, {kProcess, kModule, denied}},
      {0xC00002C1, 5, 0, 0xC00002C1, E, 7, {kProcess, kModule, denied}},
      {0xC00002C2, 5, 0, 0xC00002C2, E, 7, {kProcess, kModule, denied}},
      {0x80000096, 0, 0, 0x80000096, W, 1, {"IPC buffer size", "1000000"}},
      {0x80000097, 5, 0, 0x80000097, W, 1, {"Next IPC buffer directory", denied}},
      {0x80000098, 5, 0, 0x80000098, W, 1, {"Next IPC buffer directory", denied}},
      {0x80000099, 5, 0, 0x80000099, W, 1, {"Next IPC buffer directory", denied}},
      {0x800002EE, 0, 0, 0x800002EE, W, 7, {kProcess, kModule}},
      // An id of no row is reported as the attach's exception.
      {0xC0000999, 5, 0, 0xC0000068, E, 1, {kProcess, kModule}},
      {0x00000001, 0, 0, 0xC0000068, E, 1, {kProcess, kModule}},
      // Errors without a text of their own.
      {0xC0000066, 0, 0, 0xC0000066, E, 1, {kProcess, kModule, unknown}},
      {0xC0000066, 183, 0, 0xC0000066, E, 1, {kProcess, kModule, unknown}},
      {0xC0000066, 0x12345, 0, 0xC0000066, E, 1, {kProcess, kModule, unknown}},
  });
  for (const NtCase& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << "event 0x" << c.dwEventId << " error 0x" << c.dwWinError);
    QNReportError(c.dwEventId, c.dwWinError, c.dwDetail);
    std::optional<Event> event = NextEvent(*capture_);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->source, "Quillon");
    EXPECT_EQ(event->dwEventId, c.dwLoggedId);
    EXPECT_EQ(event->wType, c.wType);
    EXPECT_EQ(event->wCategory, c.wCategory);
    // Expand fills in the program path for the placeholders before the two vectors are compared.
    EXPECT_EQ(event->strings, Expand(c.strings));
  }
}

TEST_F(NtReportTest, SeverityGivesTheEventType) {
  struct Case {
    DWORD dwEventId;
    WORD wType;
  };
  // The top two bits of the id choose the type: 0xC... gives error, 0x8... warning, and 0x4... and
  // 0x0... information.
  constexpr auto kCases = std::to_array<Case>({
      {0xC0000101, EVENTLOG_ERROR_TYPE},
      {0x80000101, EVENTLOG_WARNING_TYPE},
      {0x40000101, EVENTLOG_INFORMATION_TYPE},
      {0x00000101, EVENTLOG_INFORMATION_TYPE},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dwEventId);
    LPCWSTR apsz[] = {u"one"};
    // Category 2 and the single string pass straight through to the event.
    QNReportEventNT(c.dwEventId, 2, 1, apsz);
    std::optional<Event> event = NextEvent(*capture_);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->wType, c.wType);
    EXPECT_EQ(event->dwEventId, c.dwEventId);
    EXPECT_EQ(event->wCategory, 2);
    EXPECT_EQ(event->strings, std::vector<std::string>{"one"});
  }
}

// ---------------------------------------------------------------------------
// Windows 9x: the report appended to "QN9x.log". Each case runs a child that
// believes it runs on Windows 98 and reports the events QN_TEST_REPORTS
// names ("id:error,id:error").

class Win9xReportTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // A child started with role "report" runs its reports from SetUp and exits, so it never
    // reaches a test body; the parent runs the body.
    if (ChildRole() == "report") RunReports();
  }

  static void RunReports() {
    ASSERT_FALSE(QNInitialize());  // not configured: only the platform detected
    ASSERT_FALSE(g_qnState.bIsNT);
    std::stringstream reports(std::getenv("QN_TEST_REPORTS"));
    std::string report;
    while (std::getline(reports, report, ',')) {
      char* pszEnd;
      // Base 0 accepts the 0x prefix; pszEnd stops at the colon, so pszEnd + 1 is where the error
      // number starts.
      const DWORD dwId = std::strtoul(report.c_str(), &pszEnd, 0);
      const DWORD dwError = std::strtoul(pszEnd + 1, nullptr, 0);
      QNReportError(dwId, dwError, 0);
    }
    // _exit skips stdio flushing and gtest teardown, so buffers are flushed first, and the exit
    // code carries whether any assertion failed.
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }

  // Runs the reports in a Windows 98 child and waits for it.
  void Report(const std::string& reports, std::vector<std::string> env = {}) {
    // WIN98 makes the child see itself on Windows 9x, and the reports reach it through the
    // environment.
    env.push_back("VLT_WINDOWS_VERSION=WIN98");
    env.push_back("QN_TEST_REPORTS=" + reports);
    ChildProcess child = StartChild("report", env);
    ASSERT_EQ(child.WaitExitCode(), 0);
  }

  std::filesystem::path LogDir() const { return std::filesystem::path(Root()) / "logs"; }

  // Creates the logs directory and points the event log directory value at it.
  void UseLogDir() {
    std::filesystem::create_directories(LogDir());
    SetConfig(QN_REG_EVENT_LOG_DIRECTORY, LogDir().string());
  }
};

// The header line of a report, its time matched loosely and checked apart.
std::string Header(const std::string& severity_and_number, const std::string& category) {
  // Pattern for one report header: a leading CRLF, severity and number, category, two spaces, then
  // a date M/D/YYYY and a time H:MM:SS matched by shape only, ending in a period and CRLF.
  return "\r\n" + severity_and_number + ", category " + category + ":  " +
         R"(\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d\d:\d\d\.)" + "\r\n";
}

std::string Parameters(const std::vector<std::string>& strings) {
  // Without message texts a report lists its strings, each followed by CRLF and an eight-space
  // indent.
  std::string body = "Parameters:\r\n        ";
  for (const std::string& s : strings) body += s + "\r\n        ";
  return body;
}

std::string Escaped(const std::string& text) {
  // Backslash-escapes every regex special character ($& stands for the matched character) so
  // literal report text can be joined into a pattern.
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

TEST_F(Win9xReportTest, TextWithoutMessageModule) {
  UseLogDir();
  // Each header's number is the id's low 16 bits in decimal: 0x66 is 102, 0x96 is 150 and 0x1F6 is
  // 502; detail 0 for 0xC00001F6 shows as "0x0".
  Report("0xC0000066:5,0x80000096:0,0xC00001F6:0");
  const std::string expected =
      Header("Error #102", "1") +
      Escaped(Parameters({ProgramPath(), ProgramPath(), "Access is denied. "})) +
      Header("Warning #150", "1") + Escaped(Parameters({"IPC buffer size", "1000000"})) +
      Header("Error #502", "5") + Escaped(Parameters({ProgramPath(), ProgramPath(), "0x0"}));
  const std::string text = ReadFile(LogDir() / "QN9x.log");
  // regex_match needs the whole file to match, so the file must hold exactly these three reports,
  // in order.
  EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

TEST_F(Win9xReportTest, HeaderCarriesTheLocalTime) {
  UseLogDir();
  SYSTEMTIME before;
  GetLocalTime(&before);
  Report("0xC0000073:0");
  SYSTEMTIME after;
  GetLocalTime(&after);
  const std::string text = ReadFile(LogDir() / "QN9x.log");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex(R"(:  (\d+)/(\d+)/(\d+) (\d+):(\d+):(\d+)\.\r\n)")))
      << text;
  // Only hours and minutes are compared; the seconds are checked for width alone.
  auto minutes = [](const SYSTEMTIME& st) { return st.wHour * 60 + st.wMinute; };
  const int month = std::stoi(m[1]), day = std::stoi(m[2]), year = std::stoi(m[3]);
  const int written = std::stoi(m[4]) * 60 + std::stoi(m[5]);
  EXPECT_EQ(year, after.wYear);
  EXPECT_EQ(month, after.wMonth);
  EXPECT_EQ(day, after.wDay);
  // If the day changed between the two readings, before's minutes move back a day: before at 23:59
  // (1439) and a written 00:00 (0) give 0 >= 1439 - 1440.
  EXPECT_GE(written, minutes(before) - (after.wDay != before.wDay ? 24 * 60 : 0));
  EXPECT_LE(written, minutes(after));
  EXPECT_EQ(m[5].length(), 2u);  // minutes and seconds have two digits
  EXPECT_EQ(m[6].length(), 2u);
}

TEST_F(Win9xReportTest, TextsFromTheMessageModule) {
  UseLogDir();
  const std::filesystem::path module = std::filesystem::path(Root()) / "QNMsgs.mc";
  // Message file: id 1 supplies the text of category 1, and ids 0x66 and 0x73 the texts of
  // 0xC0000066 and 0xC0000073; %3 takes the third string, and %9 lies beyond the strings given.
  std::ofstream(module) << "MessageId=1\n"
                           "Language=English\n"
                           "Attach\n"
                           ".\n"
                           "MessageId=0x66\n"
                           "Severity=Error\n"
                           "Language=English\n"
                           "The library mutex cannot be created, so this process writes no log "
                           "records at all: %3\n"
                           ".\n"
                           "MessageId=0x73\n"
                           "Severity=Error\n"
                           "Language=English\n"
                           "Directory value too long<%3%9>\n"
                           ".\n";
  SetConfig(QN_REG_MESSAGE_SERVER_PATH, module.string());
  // The module has no text for 0x80000096: its strings are listed instead.
  // 0xC0000073 has two strings: inserts beyond them come out empty.
  Report("0xC0000066:5,0x80000096:0,0xC0000073:0");
  // The category shows as "Attach " with a trailing space, the long text is broken onto a second
  // line, and each text ends with a space before its CRLF.
  const std::string expected =
      Header("Error #102", "Attach ") +
      Escaped(
          "The library mutex cannot be created, so this process writes no log records at\r\n"
          "all: Access is denied.  \r\n") +
      Header("Warning #150", "Attach ") + Escaped(Parameters({"IPC buffer size", "1000000"})) +
      Header("Error #115", "Attach ") + Escaped("Directory value too long<> \r\n");
  const std::string text = ReadFile(LogDir() / "QN9x.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

TEST_F(Win9xReportTest, WhereTheFileGoes) {
  struct Case {
    const char* name;
    const char* value;  // "Event log directory" under the root; null: none
    const char* file;   // where the report lands, under the root
  };
  // The value set by the second case stays for the third and nothing deletes it, so the case
  // without a value must run first.
  constexpr auto kCases = std::to_array<Case>({
      {"no value: the temporary directory", nullptr, "tmp/QN9x.log"},
      {"a backslash is added", "logs", "logs/QN9x.log"},
      {"a final backslash is kept", "logs\\", "logs/QN9x.log"},
  });
  std::filesystem::create_directories(LogDir());
  std::filesystem::create_directories(std::filesystem::path(Root()) / "tmp");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.value != nullptr) SetConfig(QN_REG_EVENT_LOG_DIRECTORY, Root() + "/" + c.value);
    // TMPDIR in the child's environment puts the temporary directory at a known place under the
    // root.
    Report("0xC0000073:0", {"TMPDIR=" + Root() + "/tmp"});
    const std::filesystem::path file = std::filesystem::path(Root()) / c.file;
    EXPECT_NE(ReadFile(file).find("Error #115, category 1:"), std::string::npos);
    // Removing the file means each case finds only its own report.
    std::filesystem::remove(file);
  }
}

TEST_F(Win9xReportTest, MessageModulePathOf259Characters) {
  UseLogDir();
  // The longest path the value may hold: 259 characters and the terminator.
  std::filesystem::path dir = std::filesystem::path(Root()) / "m";
  // cchRest is 10, and the directory name is padded with 'x' so that the full path is exactly 259
  // characters: padding = 259 - 10 - length of dir.
  const size_t cchRest = std::string("/QNMsgs.mc").size();
  ASSERT_LT(dir.string().size() + cchRest, 259u);
  dir += std::string(259 - cchRest - dir.string().size(), 'x');
  std::filesystem::create_directories(dir);
  const std::filesystem::path module = dir / "QNMsgs.mc";
  ASSERT_EQ(module.string().size(), 259u);
  std::ofstream(module) << "MessageId=0x73\n"
                           "Severity=Error\n"
                           "Language=English\n"
                           "Directory value too long\n"
                           ".\n";
  SetConfig(QN_REG_MESSAGE_SERVER_PATH, module.string());
  Report("0xC0000073:0");
  EXPECT_NE(ReadFile(LogDir() / "QN9x.log").find("Directory value too long"), std::string::npos);
}

TEST_F(Win9xReportTest, UnwritableFileGoesToTheDebugOutput) {
  // The directory is never created, so the report file cannot be written.
  SetConfig(QN_REG_EVENT_LOG_DIRECTORY, Root() + "/missing");
  const std::string debug = Root() + "/debug.txt";
  Report("0xC0000066:5", {"VLT_DEBUG_OUTPUT=" + debug});
  // The id is printed as a signed 32-bit number: 0xC0000066 becomes -1073741722.
  EXPECT_EQ(ReadFile(debug), "Unable to log error -1073741722, windows error 3.\n");
}

// The report file may be in the shared temporary directory: one planted
// there as a link or a special file is refused, its target left alone, and
// the report goes to the debug output instead.
TEST_F(Win9xReportTest, LinksAndSpecialFilesAreRefused) {
  UseLogDir();
  const std::string path = (LogDir() / "QN9x.log").string();
  for (size_t i = 0; i < qntest::kPlantedFiles.size(); ++i) {
    const qntest::PlantedFile& c = qntest::kPlantedFiles[i];
    SCOPED_TRACE(c.name);
    const std::string victim = Root() + "/victim" + std::to_string(i);
    std::ofstream(victim) << "precious";
    // plant puts the case's kind of file at the report path, with the victim as the file it points
    // to.
    c.plant(path, victim);
    const std::string debug = Root() + "/debug" + std::to_string(i) + ".txt";
    Report("0xC0000066:5", {"VLT_DEBUG_OUTPUT=" + debug});
    EXPECT_EQ(ReadFile(debug), "Unable to log error -1073741722, windows error 5.\n");
    EXPECT_EQ(ReadFile(victim), "precious");
    // No file named victim.absent may appear beside the victim either.
    EXPECT_FALSE(std::filesystem::exists(victim + ".absent"));
    std::filesystem::remove(path);
  }
}

TEST_F(Win9xReportTest, WritersWaitForEachOther) {
  if (ChildRole() == "holder") {
    // Creating the named mutex with initial ownership holds it; the holder never releases it and
    // ends only when killed.
    HANDLE hMutex = CreateMutexA(nullptr, TRUE, "QN9x_MTX");
    ASSERT_NE(hMutex, nullptr);
    Signal("holding");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until killed
  }
  UseLogDir();
  // A writer that holds the mutex keeps the report waiting; one that dies
  // holding it leaves it abandoned, which counts as acquired.
  ChildProcess holder = StartChild("holder");
  ASSERT_TRUE(holder.WaitFor("holding"));
  ChildProcess reporter =
      StartChild("report", {"VLT_WINDOWS_VERSION=WIN98", "QN_TEST_REPORTS=0xC0000073:0"});
  // Waits until the reporter is asleep, blocked on the held mutex; until then no report file may
  // exist.
  vlt::testing::WaitUntilAsleep(reporter.pid(), reporter.pid());  // on the mutex
  EXPECT_FALSE(std::filesystem::exists(LogDir() / "QN9x.log"));
  // Killing the holder abandons the mutex; the reporter then gets it, writes its report and exits
  // 0.
  holder.Kill();
  holder.Wait();
  EXPECT_EQ(reporter.WaitExitCode(), 0);
  EXPECT_NE(ReadFile(LogDir() / "QN9x.log").find("Error #115"), std::string::npos);
}

TEST_F(Win9xReportTest, EventLogDirectory) {
  struct Case {
    const char* name;
    const char* value;  // null: none
    const char* tmpdir;
    DWORD cbBuffer;
    const char* expected;
  };
  // The value comes back as stored, and the temporary directory gets a trailing slash; a buffer of
  // 10 cannot hold "/tmp/xxxxxxxxx/" plus its terminator (16), so the result is empty.
  constexpr auto kCases = std::to_array<Case>({
      {"the value", "/var/log/quillon", "/tmp/x", 251, "/var/log/quillon"},
      {"the temporary directory", nullptr, "/tmp/x", 251, "/tmp/x/"},
      {"a temporary directory without room", nullptr, "/tmp/xxxxxxxxx", 10, ""},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // With no value for the case the stored one is deleted, so a value from an earlier case cannot
    // carry over.
    if (c.value != nullptr)
      SetConfig(QN_REG_EVENT_LOG_DIRECTORY, c.value);
    else
      QNRegDeleteValueA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_EVENT_LOG_DIRECTORY);
    setenv("TMPDIR", c.tmpdir, 1);
    char sz[251];
    // Filled with 'x' so output that is not written or not terminated cannot pass EXPECT_STREQ.
    std::memset(sz, 'x', sizeof sz);
    QNGetEventLogDirA(sz, c.cbBuffer);
    EXPECT_STREQ(sz, c.expected);
  }
  // Restores the environment for later tests.
  unsetenv("TMPDIR");
}

// ---------------------------------------------------------------------------
// Error texts

TEST(WinErrorTextTest, SystemTextOrDefault) {
  struct Case {
    DWORD dwError;
    const char* pszDefault;
    DWORD cchBuffer;
    const char* expected;
  };
  // A system text ends with a space; errors with no text (0, 183, 0x12345) give the default, and a
  // null default gives an empty string.
  constexpr auto kCases = std::to_array<Case>({
      {5, "fallback", MAX_PATH, "Access is denied. "},
      {2, "fallback", MAX_PATH, "The system cannot find the file specified. "},
      {0, "fallback", MAX_PATH, "fallback"},
      {183, "fallback", MAX_PATH, "fallback"},
      {0x12345, "fallback", MAX_PATH, "fallback"},
      {0x12345, nullptr, MAX_PATH, ""},
      // Too little room for the system's text: the default, cut to the room.
      {5, "fallback", 6, "fallb"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.dwError << " in " << c.cchBuffer);
    char szA[MAX_PATH];
    // Prefilled with 'x' so the check sees only what the call wrote and terminated.
    std::memset(szA, 'x', sizeof szA);
    QNGetWinErrorTextA(c.dwError, szA, c.cchBuffer, c.pszDefault);
    EXPECT_STREQ(szA, c.expected);

    WCHAR szW[MAX_PATH];
    std::fill(std::begin(szW), std::end(szW), u'x');
    // The W form gets the same default in UTF-16, or null where the case has none, and must give
    // the same text.
    const std::u16string defaultW = vlt::Utf8ToUtf16(c.pszDefault ? c.pszDefault : "");
    QNGetWinErrorTextW(c.dwError, szW, c.cchBuffer, c.pszDefault ? defaultW.c_str() : nullptr);
    EXPECT_EQ(vlt::Utf16ToUtf8(szW), c.expected);
  }
}

}  // namespace
