/*
 * Tests the event-log calls: RegisterEventSource gives a handle, ReportEvent turns each event into
 * one syslog datagram, and DeregisterEventSource ends the handle. EventLogTest reads each datagram
 * back through an EventLogCapture on a socket under the machine root and checks its fields,
 * severity, escaping, text encoding, size limit and argument errors. EventLogFileTest points
 * VLT_EVENTLOG_SOCKET at a path with no receiver, so entries fall back to the event-log file,
 * which it reads with SplitEventLogFile and ParseEventLogEntry. It checks the one-time notice on
 * standard error, the file and directory modes, refusal of planted names and recovery after a torn
 * frame.
 */
#include "vlt/eventlog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventlog_capture.h"
#include "gtest/gtest.h"
#include "internal/machine.h"
#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/eventlogfile.h"

namespace {

using vlt::testing::EventLogEntry;

// Reads the whole file as bytes; a missing file gives an empty string, since the failed stream
// yields no characters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Captures the entries of each test on a socket under its machine root.
class EventLogTest : public vlt::testing::MachineRootTest {
 protected:
  // The socket path is built from Root(), so the capture is made only after the base fixture's
  // SetUp.
  void SetUp() override {
    MachineRootTest::SetUp();
    path_ = Root() + "/log.sock";
    capture_ = std::make_unique<vlt::testing::EventLogCapture>(path_);
  }

  void TearDown() override {
    // Teardown runs in reverse order of SetUp: the capture, whose socket lies in the root, is
    // released first.
    capture_.reset();
    MachineRootTest::TearDown();
  }

  std::string path_;
  std::unique_ptr<vlt::testing::EventLogCapture> capture_;
};

TEST_F(EventLogTest, EntryCarriesEveryField) {
  // A null server name means the local machine; the source name becomes the entry's app field.
  HANDLE h = RegisterEventSourceW(nullptr, u"Torvik");
  ASSERT_NE(h, nullptr);
  // The second string holds a quote, a closing bracket and backslashes, the characters that need
  // escaping inside a structured-data value.
  LPCWSTR strings[] = {u"first", u"a \"quoted\" ]bracket\\ and \\\\"};
  BYTE data[] = {0x0A, 0x1B, 0xFF};
  // Whole seconds; the check below allows two seconds between this and the entry's stamp.
  const time_t before = time(nullptr);
  // Warning type, category 3, event id 1000, no user SID, two strings and three bytes of raw data.
  ASSERT_TRUE(
      ReportEventW(h, EVENTLOG_WARNING_TYPE, 3, 1000, nullptr, 2, sizeof data, strings, data));
  EXPECT_TRUE(DeregisterEventSource(h));

  // Next gives the parsed datagram, or nothing when none came.
  std::optional<EventLogEntry> e = capture_->Next();
  ASSERT_TRUE(e);
  // The escapes as they stand in the datagram.
  EXPECT_NE(e->datagram.find(R"(string2="a \"quoted\" \]bracket\\ and \\\\")"), std::string::npos)
      << e->datagram;
  EXPECT_EQ(e->pri, "12");  // user (1) * 8 + warning (4)
  EXPECT_EQ(e->version, "1");
  // UTC with microseconds, taken while the call ran.
  tm stamp = {};
  // strptime stops after the seconds, so rest points at the fraction and the zone letter.
  const char* rest = strptime(e->timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &stamp);
  ASSERT_NE(rest, nullptr) << e->timestamp;
  EXPECT_EQ(std::string(rest).size(), 8u) << e->timestamp;  // ".uuuuuuZ"
  EXPECT_EQ(rest[7], 'Z');
  // timegm reads the stamp as UTC; a local-time reading would be off by the zone offset.
  EXPECT_LE(std::abs(timegm(&stamp) - before), 2);
  char host[256] = {};
  // One byte is held back so the name stays terminated if gethostname cuts it short.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(e->host, host);
  EXPECT_EQ(e->app, "Torvik");
  EXPECT_EQ(e->procid, std::to_string(getpid()));
  EXPECT_EQ(e->msgid, "-");
  EXPECT_EQ(e->sd_id, "event@32473");
  // Parameters come back unescaped; type is the numeric event type (warning is 2) and data the raw
  // bytes as uppercase hex.
  const std::map<std::string, std::string> expected = {
      {"type", "2"},
      {"id", "1000"},
      {"category", "3"},
      {"string1", "first"},
      {"string2", "a \"quoted\" ]bracket\\ and \\\\"},
      {"data", "0A1BFF"},
  };
  EXPECT_EQ(e->params, expected);
  // The message is the strings joined by one space, in order.
  EXPECT_EQ(e->msg, "first a \"quoted\" ]bracket\\ and \\\\");
}

TEST_F(EventLogTest, SeverityOfEachEventType) {
  struct Case {
    WORD wType;
    const char* pri;
  };
  // PRI is the user facility (1) times 8 plus a severity: error 3, warning 4, audit success 5,
  // information and success 6, audit failure 4; error gives 8 + 3 = 11.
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
    // The type parameter keeps the raw WORD, so information and success differ here though their
    // PRI is the same.
    EXPECT_EQ(e->params["type"], std::to_string(c.wType));
  }
  // Not an event type: nothing is sent.
  SetLastError(0);
  // 3 is none of the types listed above, so the call refuses it.
  EXPECT_FALSE(ReportEventW(h, 3, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A short wait: the refused call must have sent no datagram.
  EXPECT_FALSE(capture_->Next(100));
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, AnsiFormAndTextBeyondAscii) {
  HANDLE h = RegisterEventSourceA(nullptr, "Quillon");
  ASSERT_NE(h, nullptr);
  // The first string is valid UTF-8 for two non-ASCII letters; the second holds a byte 0xFF, which
  // is not valid anywhere in UTF-8.
  LPCSTR strings[] = {"Gr\u00FC\u00DFe", "bad \xFF byte"};
  // The event id has its top bit set, so a signed print would come out negative.
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 5, 0xC00001F6, nullptr, 2, 0, strings, nullptr));
  std::optional<EventLogEntry> e = capture_->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->app, "Quillon");
  EXPECT_EQ(e->params["id"], "3221225974");  // unsigned
  EXPECT_EQ(e->params["string1"], "Gr\u00FC\u00DFe");
  // The invalid byte becomes U+FFFD, the replacement character, and the call still succeeds.
  EXPECT_EQ(e->params["string2"], "bad \uFFFD byte");
  // The parameters carry no such mark; only the message text begins with it.
  EXPECT_EQ(e->msg, "\uFEFFGr\u00FC\u00DFe bad \uFFFD byte");  // byte order mark first
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, SourceNameFollowsAppNameRules) {
  struct Case {
    const char16_t* source;
    const char* app;
  };
  // Each character outside the allowed set becomes one underscore, counted per character and not
  // per UTF-16 unit, so the emoji's surrogate pair gives one mark; a long name is cut to its first
  // 48 characters.
  constexpr auto kCases = std::to_array<Case>({
      {u"Torvik And Skerra", "Torvik_And_Skerra"},
      {u"Gr\u00FC\U0001F600n", "Gr__n"},  // one mark for each character
      {u"0123456789012345678901234567890123456789012345678901234567890123456789",
       "012345678901234567890123456789012345678901234567"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.app);
    // An empty server name is taken as the local machine, like null.
    HANDLE h = RegisterEventSourceW(u"", c.source);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    std::optional<EventLogEntry> e = capture_->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->app, c.app);
    // With no strings the message is empty.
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
  // 32000 characters fit and 33000 do not; written twice, the string adds 64000 or 66000 bytes,
  // which puts the limit between them.
  EXPECT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  std::optional<EventLogEntry> e = capture_->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg.size(), fits.size());

  std::u16string too_large(33000, u'x');
  one[0] = too_large.c_str();
  // The oversized entry is refused before anything is sent.
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(capture_->Next(100));
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, BadArguments) {
  SetLastError(0);
  // A null source name is refused.
  EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // So is an empty one.
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A server name beginning with two backslashes names a remote machine, which is not supported.
  EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"Torvik"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  HANDLE h = RegisterEventSourceW(nullptr, u"Torvik");
  ASSERT_NE(h, nullptr);
  LPCWSTR with_null[] = {u"one", nullptr};
  // The count says two strings, but the second pointer is null.
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, with_null, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One string announced with no array at all.
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Four bytes of data announced with a null data pointer.
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(capture_->Next(100));

  // A handle once deregistered is no handle.
  EXPECT_TRUE(DeregisterEventSource(h));
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Reporting through the deregistered handle fails the same way.
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A handle kept after its source went never reaches a source made later,
// however the memory of the old one is reused.
TEST_F(EventLogTest, StaleHandleReachesNoNewSource) {
  HANDLE stale = RegisterEventSourceW(nullptr, u"Torvik");
  ASSERT_NE(stale, nullptr);
  ASSERT_TRUE(DeregisterEventSource(stale));
  // Registering and deregistering again and again gives the allocator many chances to reuse the
  // old source's memory; the stale handle must be refused each time.
  for (int i = 0; i < 100; ++i) {
    HANDLE fresh = RegisterEventSourceW(nullptr, u"Torvik");
    ASSERT_NE(fresh, nullptr);
    // Equal values would let the stale handle reach the new source.
    EXPECT_NE(fresh, stale);
    EXPECT_FALSE(ReportEventW(stale, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(stale));
    EXPECT_TRUE(DeregisterEventSource(fresh));
  }
  EXPECT_FALSE(capture_->Next(100));
}

}  // namespace

namespace {

// Each test reports to a log socket path under its machine root where no
// system log is: the entries go to the event-log file.
// Leaves a socket file at PATH with nobody behind it.
void BindAndClose(const std::string& path) {
  // The socket file stays on disk after close, because bind made it; no process receives on it.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of writing past it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

class EventLogFileTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    socket_ = Root() + "/no-log.sock";
    // Overwrites any value already set, so reports look for the system log at a path with no
    // receiver.
    setenv("VLT_EVENTLOG_SOCKET", socket_.c_str(), 1);
    // The file entries fall back to, taken for this process's effective user id.
    file_ = vlt::EventLogFile(geteuid());
  }

  void TearDown() override {
    unsetenv("VLT_EVENTLOG_SOCKET");
    MachineRootTest::TearDown();
  }

  // The entries in the event-log file, and in *DAMAGED what was skipped.
  std::vector<EventLogEntry> Kept(size_t* damaged = nullptr) const {
    // Splits the file into frames, counting damaged stretches in skipped, then parses each whole
    // frame; a frame that does not parse fails the test and is left out of the result.
    std::string bytes = ReadFile(file_);
    size_t skipped = 0;
    std::vector<EventLogEntry> entries;
    for (std::string_view datagram : vlt::SplitEventLogFile(bytes, &skipped)) {
      std::optional<EventLogEntry> e = vlt::ParseEventLogEntry(datagram);
      EXPECT_TRUE(e) << datagram;
      if (e) entries.push_back(*e);
    }
    // The count is written only when the caller asks for it.
    if (damaged != nullptr) *damaged = skipped;
    return entries;
  }

  std::string socket_;
  std::string file_;
};

TEST_F(EventLogFileTest, EntriesAreKeptAndWhereIsSaidOnce) {
  // The parent starts this same test in a child with the reporter role; only the child reports, so
  // each case's notice comes from a fresh process.
  if (vlt::testing::ChildRole() == "reporter") {
    // What this process says on standard error goes to a file of the parent's.
    const int err = open((Root() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    // dup2 makes descriptor 2 the file; the extra descriptor is then closed.
    dup2(err, STDERR_FILENO);
    close(err);
    HANDLE first = RegisterEventSourceW(nullptr, u"Torvik");
    HANDLE second = RegisterEventSourceA(nullptr, "Quillon");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // A CR LF pair inside a string, to check it survives the file's framing unchanged.
    LPCWSTR lines[] = {u"two\r\nlines", u"Gr\u00FC\u00DFe"};
    BYTE data[] = {0x0A, 0xFF};
    ASSERT_TRUE(
        ReportEventW(first, EVENTLOG_ERROR_TYPE, 3, 1000, nullptr, 2, sizeof data, lines, data));
    LPCSTR plain[] = {"plain"};
    ASSERT_TRUE(ReportEventA(second, EVENTLOG_WARNING_TYPE, 2, 7, nullptr, 1, 0, plain, nullptr));
    ASSERT_TRUE(
        ReportEventW(first, EVENTLOG_INFORMATION_TYPE, 0, 8, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(first);
    DeregisterEventSource(second);
    return;
  }
  struct Case {
    const char* what;
    bool socket_without_receiver;  // else no socket at all
  };
  constexpr auto kCases = std::to_array<Case>({
      {"no socket", false},
      {"socket without receiver", true},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no file, so one run's entries are not mixed with the last.
    unlink(file_.c_str());
    if (c.socket_without_receiver) BindAndClose(socket_);
    // A zero exit code means every assertion in the child held.
    ASSERT_EQ(vlt::testing::StartChild("reporter").WaitExitCode(), 0);
    std::vector<EventLogEntry> kept = Kept();
    // Three reports from two sources, kept in the order made.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].app, "Torvik");
    // 11 is the user facility (8) plus error (3).
    EXPECT_EQ(kept[0].pri, "11");
    const std::map<std::string, std::string> expected = {
        {"type", "1"},
        {"id", "1000"},
        {"category", "3"},
        {"string1", "two\r\nlines"},
        {"string2", "Gr\u00FC\u00DFe"},
        {"data", "0AFF"},
    };
    EXPECT_EQ(kept[0].params, expected);
    EXPECT_EQ(kept[1].app, "Quillon");
    EXPECT_EQ(kept[1].msg, "plain");
    EXPECT_EQ(kept[1].params["type"], "2");
    EXPECT_EQ(kept[2].params["id"], "8");
    EXPECT_EQ(kept[2].msg, "");
    // The notice names the program, the socket and the file, and comes once although three entries
    // were kept.
    EXPECT_EQ(ReadFile(Root() + "/stderr"), "eventlog_test: no system log at " + socket_ +
                                                "; event-log entries are kept in " + file_ +
                                                " (vlteventlog prints them)\n");
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // 0644: other accounts can read the entries but not write them.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(vlt::EventLogDirectory().c_str(), &st), 0);
    // 01777: every account may create files there, and the sticky bit stops each from removing or
    // renaming another's.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    // Removes the socket so the next case starts with none.
    unlink(socket_.c_str());
  }
}

// In a directory every account writes, what stands at the file's name is
// written only when it is a file of this account alone.
TEST_F(EventLogFileTest, RefusesWhatIsNotAFileOfThisAccountAlone) {
  // What a planted name could lead to; each case checks it is left untouched.
  const std::string victim = Root() + "/victim";
  struct Case {
    const char* what;
    void (*plant)(const std::string& file, const std::string& victim);
    DWORD error;
    // True where planting needs root.
    bool needs_root = false;
  };
  const auto kCases = std::to_array<Case>({
      {"link",
       [](const std::string& f, const std::string& v) {
         // A symbolic link is refused without being followed.
         ASSERT_EQ(symlink(v.c_str(), f.c_str()), 0);
       },
       ERROR_INVALID_NAME},
      {"second name of another file",
       [](const std::string& f, const std::string& v) { ASSERT_EQ(link(v.c_str(), f.c_str()), 0); },
       ERROR_ACCESS_DENIED},
      {"pipe",
       [](const std::string& f, const std::string&) { ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); },
       ERROR_ACCESS_DENIED},
      {"file of another account",
       [](const std::string& f, const std::string&) {
         const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         ASSERT_GE(fd, 0);
         // Hands the file to the next user id, which needs root.
         ASSERT_EQ(fchown(fd, geteuid() + 1, getegid()), 0);
         close(fd);
       },
       ERROR_ACCESS_DENIED, true},
  });
  // The cases plant names in the directory, so it must exist first, with the mode the reporting
  // code gives it.
  ASSERT_TRUE(vlt::internal::EnsureDirectory(vlt::EventLogDirectory(), 01777));
  HANDLE h = RegisterEventSourceW(nullptr, u"Torvik");
  ASSERT_NE(h, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    { std::ofstream(victim, std::ios::trunc) << "victim"; }
    // unlink removes the name only, not what a link points at.
    unlink(file_.c_str());
    c.plant(file_, victim);
    // Cleared so the expected error must come from this report.
    SetLastError(0);
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(ReadFile(victim), "victim");
    struct stat st;
    ASSERT_EQ(lstat(file_.c_str(), &st), 0);
    // Where a regular single-link file stands, as in the other-account case, nothing may have been
    // written to it.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      EXPECT_EQ(st.st_size, 0);
    }
  }
  DeregisterEventSource(h);
}

// A frame torn by a full disk spoils only itself.
TEST_F(EventLogFileTest, EntryAfterATornOneIsWhole) {
  ASSERT_TRUE(vlt::internal::EnsureDirectory(vlt::EventLogDirectory(), 01777));
  { std::ofstream(file_, std::ios::binary) << vlt::EventLogFrame("<11>1 whole").substr(0, 7); }
  HANDLE h = RegisterEventSourceW(nullptr, u"Torvik");
  ASSERT_NE(h, nullptr);
  LPCWSTR strings[] = {u"after"};
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  DeregisterEventSource(h);
  size_t damaged = 0;
  std::vector<EventLogEntry> kept = Kept(&damaged);
  // The torn start counts as one damaged stretch, and the new entry after it still splits out
  // whole.
  EXPECT_EQ(damaged, 1u);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].msg, "after");
}

TEST(EventLogFileFormat, SplitTakesWholeFramesAndSkipsTheRest) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> datagrams;
    size_t damaged;
  };
  // A frame is the datagram's decimal length, a space, the datagram and a line feed: "<11>1 a" (7
  // bytes) becomes "7 <11>1 a\n".
  const std::string a = vlt::EventLogFrame("<11>1 a");
  const std::string b = vlt::EventLogFrame("<11>1 b\nc");  // a line feed inside
  // After damage, splitting resumes after the next line feed: "torn then line feed" recovers b,
  // but in "no line feed after" the next line feed ends a, so a is lost too. Lone line feeds
  // between frames are not damage; "torn twice apart" has two damaged stretches around one whole
  // frame.
  const auto kCases = std::to_array<Case>({
      {"empty", "", {}, 0},
      {"two frames", a + b, {"<11>1 a", "<11>1 b\nc"}, 0},
      {"torn then line feed", a.substr(0, 5) + "\n" + b, {"<11>1 b\nc"}, 1},
      {"torn at the end", a + b.substr(0, 9), {"<11>1 a"}, 1},
      {"length beyond the file", "99 <11>1 a\n", {}, 1},
      {"length too short", "3 <11>1 a\n" + a, {"<11>1 a"}, 1},
      {"no length", " <11>1 a\n" + a, {"<11>1 a"}, 1},
      {"zero length", "0 \n" + a, {"<11>1 a"}, 1},
      {"too many digits", "0000007 <11>1 a\n" + a, {"<11>1 a"}, 1},
      {"lone line feeds", "\n\n" + a + "\n", {"<11>1 a"}, 0},
      {"no line feed after", "7 <11>1 ax" + a, {}, 1},
      {"torn twice apart", "x\n" + a + "y\n", {"<11>1 a"}, 2},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Starts at 99 so a split that leaves the count unset fails.
    size_t damaged = 99;
    std::vector<std::string_view> got = vlt::SplitEventLogFile(c.bytes, &damaged);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.datagrams);
    EXPECT_EQ(damaged, c.damaged);
  }
}

}  // namespace
