// vlteventlog run as an administrator runs it: the real program over the
// files the platform keeps.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "machine_root_test.h"
#include "vlt/eventlog.h"
#include "vlt/eventlogfile.h"

namespace {

// Holds the exit code and everything the program wrote, with both streams merged into one text.
struct Output {
  int code;
  std::string text;  // standard error, then standard output
};

class VlteventlogTest : public vlt::testing::MachineRootTest {
 protected:
  // The shell is the program that runs: "sh" becomes $0, the vlteventlog path and ARGS become
  // "$@", and "2>&1" sends standard error into the stream that RunProgram captures as out.
  static Output Run(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\" 2>&1", "sh",
                                     vlt::testing::ProgramPath("vlteventlog")};
    argv.insert(argv.end(), args.begin(), args.end());
    vlt::testing::ProgramResult r = vlt::testing::RunProgram(argv);
    return {r.exit_code, r.out};
  }

  // Writes BYTES as the file of account UID, owned by it.
  static void Plant(uid_t uid, const std::string& bytes) {
    // An earlier Plant in the same test may already have made the directory, so EEXIST is
    // accepted.
    ASSERT_TRUE(mkdir(vlt::EventLogDirectory().c_str(), 0755) == 0 || errno == EEXIST);
    const std::string path = vlt::EventLogFile(uid);
    std::ofstream(path, std::ios::binary) << bytes;
    // The tool reports the owner of the file as the account, so the file must belong to UID; for
    // an account other than the caller's, this needs root.
    ASSERT_EQ(chown(path.c_str(), uid, getegid()), 0);
  }

  // This is the name the tool prints for files owned by the effective user.
  static std::string AccountName() { return getpwuid(geteuid())->pw_name; }
};

TEST_F(VlteventlogTest, PrintsWhatThePlatformKept) {
  // No system log behind this path.
  setenv("VLT_EVENTLOG_SOCKET", (Root() + "/no-log.sock").c_str(), 1);
  // With the socket pointed at a path that has no listener, the report is kept in the machine
  // root, and Run then prints it from there.
  HANDLE h = RegisterEventSourceW(nullptr, u"Torvik");
  ASSERT_NE(h, nullptr);
  LPCWSTR strings[] = {u"first line\r\n", u"Gr\u00FC\u00DFe"};
  BYTE data[] = {0x0A, 0xFF};
  ASSERT_TRUE(
      ReportEventW(h, EVENTLOG_WARNING_TYPE, 3, 1000, nullptr, 2, sizeof data, strings, data));
  DeregisterEventSource(h);
  unsetenv("VLT_EVENTLOG_SOCKET");

  Output o = Run();
  EXPECT_EQ(o.code, 0) << o.text;
  // After the timestamp, which the line begins with.
  const size_t blank = o.text.find(' ');
  ASSERT_NE(blank, std::string::npos) << o.text;
  // Warning comes from EVENTLOG_WARNING_TYPE, 3 is the category and 1000 the event ID; the two
  // strings are joined by a blank, the CR LF of the first is escaped, and the data bytes 0x0A 0xFF
  // appear as 0AFF.
  EXPECT_EQ(o.text.substr(blank), " Warning Torvik[" + std::to_string(getpid()) + "] " +
                                      AccountName() +
                                      " event 1000 category 3: first line\\x0D\\x0A "
                                      "Gr\u00FC\u00DFe [data 0AFF]\n");
}

// Files of every account, oldest entry first; what a file's owner wrote
// cannot reach the terminal as control characters, and damage is reported.
TEST_F(VlteventlogTest, MergesAccountsAndShowsDamage) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
  // An account number without a passwd entry makes the tool print the number itself, here 54321;
  // the assertion checks that no such entry exists.
  constexpr uid_t kOther = 54321;  // no account of that number
  ASSERT_EQ(getpwuid(kOther), nullptr);
  const std::string mine = vlt::EventLogFrame(
                               "<14>1 2026-01-02T00:00:00.000000Z host Quillon 7 - [event@32473 "
                               "type=\"4\" id=\"5\" category=\"0\"]") +
                           vlt::EventLogFrame(
                               "<11>1 2026-01-04T00:00:00.000000Z host Torvik 8 - [event@32473 "
                               "type=\"1\" id=\"6\" category=\"1\" string1=\"x\"] x");
  // The name and text hold ESC, the C1 control U+009B as 0xC2 0x9B, BEL and the invalid byte 0xFF;
  // the expected output counts the trailing bytes and the "not an entry" frame as two damaged
  // entries.
  const std::string other =
      vlt::EventLogFrame(
          "<11>1 2026-01-03T00:00:00.000000Z host Fake\x1B[2J 9 - [event@32473 "
          "type=\"3\" id=\"7\" category=\"2\"] \xC2\x9B"
          "31m red\x07\xFF") +
      "12 torn" + "\n" + vlt::EventLogFrame("not an entry");
  Plant(geteuid(), mine);
  Plant(kOther, other);
  Output o = Run();
  EXPECT_EQ(o.code, 1);
  const std::string other_file = vlt::EventLogFile(kOther);
  // Lines from both files are merged by timestamp (01-02, 01-03, 01-04). Type 3 is not in the
  // tool's table, so it prints as Type3. The exit code is 1 because of the damaged entries.
  EXPECT_EQ(o.text,
            "ERROR: " + other_file +
                ": 2 damaged entries skipped.\n"
                "2026-01-02T00:00:00.000000Z Information Quillon[7] " +
                AccountName() +
                " event 5 category 0:\n"
                "2026-01-03T00:00:00.000000Z Type3 Fake\\x1B[2J[9] 54321 event 7 category 2: "
                "\\x9B31m red\\x07\uFFFD\n"
                "2026-01-04T00:00:00.000000Z Error Torvik[8] " +
                AccountName() + " event 6 category 1: x\n");
}

TEST_F(VlteventlogTest, UsageAndNothingKept) {
  // With nothing kept, nothing is printed and the exit code is 0.
  Output none = Run();
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.text, "");
  Output usage = Run({"--help"});
  EXPECT_EQ(usage.code, 0);
  EXPECT_TRUE(usage.text.starts_with("Usage: vlteventlog\n")) << usage.text;
  EXPECT_EQ(Run({"/?"}).text, usage.text);
  // An unknown argument prints the usage on standard error with exit code 1, and since Run merges
  // the streams, the text equals the --help output.
  Output wrong = Run({"--all"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.text, usage.text);
}

}  // namespace
