/*
 * Tests the platform's process creation: command-line splitting, program search, start failures,
 * exit codes and waits, environment, working directory, descriptors and detached sessions, plus
 * the quoting helpers. Most tests start process_test_child, which writes what it saw as
 * NUL-separated fields to the file named by VLT_TEST_REPORT; ReadReport parses that file into a
 * Report. Run starts a line through Start and waits for its exit code. HeldChildTest adds a FIFO
 * that keeps the child alive until Release. Settings reach the child through environment variables
 * set in this process before each start.
 */
#include "vlt/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace {

using vlt::testing::MachineRootTest;
using vlt::testing::ProgramPath;

// What process_test_child reported (see its header).
struct Report {
  // The arguments as the child's run-time split them, starting with the program name.
  std::vector<std::string> argv;
  // The command line the child was given, in its 8-bit form and in its UTF-16 form stored as
  // UTF-8, plus the child's working directory.
  std::string command_line_a, command_line_w, cwd;
  bool session_leader = false;
  // Where the child's descriptors 0, 1 and 2 lead; for example, /dev/null for a detached process.
  std::array<std::string, 3> std_targets;
  // The child's open descriptors above 2, separated by blanks, so a blank means more than one.
  std::string other_fds;
  // The variables named in VLT_TEST_REPORT_VARS, with nullopt for one the child did not have.
  std::map<std::string, std::optional<std::string>> vars;
};

class ProcessTest : public MachineRootTest {
 protected:
  // Each test gets a fresh root. The report path reaches the child through the inherited
  // VLT_TEST_REPORT, so a test that gives its own environment block must name the path in that
  // block.
  void SetUp() override {
    MachineRootTest::SetUp();
    child_ = ProgramPath("process_test_child");
    report_ = Root() + "/report";
    setenv("VLT_TEST_REPORT", report_.c_str(), 1);
  }

  // Starts LINE with CreateProcessA, waits for it and returns its exit code.
  DWORD Run(const std::string& line, DWORD flags = 0, LPVOID env = nullptr,
            const char* dir = nullptr) {
    PROCESS_INFORMATION pi{};
    // A failed start returns 0xFFFFFFFF, a code no test expects, so the caller's check fails as
    // well.
    if (!Start(line, &pi, flags, env, dir)) return 0xFFFFFFFF;
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_TRUE(CloseHandle(pi.hThread));
    EXPECT_TRUE(CloseHandle(pi.hProcess));
    return code;
  }

  bool Start(const std::string& line, PROCESS_INFORMATION* pi, DWORD flags = 0,
             LPVOID env = nullptr, const char* dir = nullptr) {
    // CreateProcessA may write into its command line, so it gets a copy.
    std::string writable = line;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    bool ok =
        CreateProcessA(nullptr, writable.data(), nullptr, nullptr, FALSE, flags, env, dir, &si, pi);
    EXPECT_TRUE(ok) << line << ": error " << GetLastError();
    return ok;
  }

  Report ReadReport() {
    std::ifstream in(report_, std::ios::binary);
    std::vector<std::string> fields;
    // Fields are split at NUL bytes. The layout is argc, then argc arguments, both command lines,
    // the directory, the session-leader flag, three stream targets, the other descriptors, and
    // finally one field per variable.
    for (std::string f; std::getline(in, f, '\0');) fields.push_back(f);
    Report r;
    // A missing or empty report gives an empty Report, so the checks that follow fail instead of
    // indexing past the end.
    if (fields.empty()) return r;
    size_t argc = std::stoul(fields[0]), at = 1;
    // argc + 9 is the field count without variables: the argc field, argc arguments, and eight
    // fixed fields. For example, argc 2 needs 11 fields.
    if (fields.size() < argc + 9) return r;
    r.argv.assign(fields.begin() + 1, fields.begin() + 1 + static_cast<long>(argc));
    at += argc;
    r.command_line_a = fields[at++];
    r.command_line_w = fields[at++];
    r.cwd = fields[at++];
    // "1" means the child leads its own session.
    r.session_leader = fields[at++] == "1";
    for (std::string& target : r.std_targets) target = fields[at++];
    r.other_fds = fields[at++];
    for (; at < fields.size(); ++at) {
      size_t eq = fields[at].find('=');
      // A field without = is a variable the child did not have.
      if (eq == std::string::npos)
        r.vars[fields[at]] = std::nullopt;
      else
        r.vars[fields[at].substr(0, eq)] = fields[at].substr(eq + 1);
    }
    return r;
  }

  // Wraps the path in double quotes without escaping anything inside, so blanks in it do not split
  // it.
  std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

  std::string child_;
  std::string report_;
};

// Windows command lines and the arguments the C run-time gives for them
// (after the program name); the first rows are those of its documentation.
TEST_F(ProcessTest, ArgumentsAreSplitAsTheCRunTimeSplitsThem) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // Backslashes stay literal unless they come before a quote. Before a quote, 2n backslashes give
  // n and the quote opens or closes a quoted run, while 2n+1 give n and a literal quote; so a\\\"b
  // gives a\"b. Inside quotes, "" is one literal quote and quoting goes on. Outside, "" is an
  // empty run, so a""b gives ab.
  const auto kCases = std::to_array<Case>({
      {R"("a b c" d e)", {"a b c", "d", "e"}},
      {R"("ab\"c" "\\" d)", {"ab\"c", "\\", "d"}},
      {R"(a\\\b d"e f"g h)", {"a\\\\\\b", "de fg", "h"}},
      {R"(a\\\"b c d)", {"a\\\"b", "c", "d"}},
      {R"(a\\\\"b c" d e)", {"a\\\\b c", "d", "e"}},
      {R"(a"b"" c d)", {"ab\" c d"}},
      {R"("" x)", {"", "x"}},
      {"  spaced\t\ttabs  ", {"spaced", "tabs"}},
      {R"("unterminated quote)", {"unterminated quote"}},
      {R"(a""b "a""b")", {"ab", "a\"b"}},
      {R"(trail\ \\)", {"trail\\", "\\\\"}},
      {"", {}},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // Every line starts with the quoted child path, so the expected argv is child_ followed by the
    // row's arguments.
    std::string line = Quoted(child_) + " " + c.line;
    ASSERT_EQ(Run(line), 0u);
    Report r = ReadReport();
    std::vector<std::string> expected{child_};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(r.argv, expected);
    // The line reaches the child unchanged in both forms, and SplitCommandLine here must split it
    // exactly as the child's run-time did.
    EXPECT_EQ(r.command_line_a, line);
    EXPECT_EQ(r.command_line_w, line);
    EXPECT_EQ(vlt::SplitCommandLine(line), expected);
  }
}

TEST_F(ProcessTest, QuotedProgramPathWithBlanksRunsThatProgram) {
  std::string dir = Root() + "/Program Files";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string program = dir + "/the child";
  std::filesystem::copy_file(child_, program);
  // An unquoted path with blanks names the program up to the first blank,
  // and that one must not run instead.
  std::string decoy = Root() + "/Program";
  std::filesystem::copy_file(child_, decoy);

  std::string line = Quoted(program) + " x";
  ASSERT_EQ(Run(line), 0u);
  EXPECT_EQ(ReadReport().argv, (std::vector<std::string>{program, "x"}));
  // The run-time reads quotes anywhere in the program name.
  line = "\"" + dir + "\"/\"the child\" y";
  ASSERT_EQ(Run(line), 0u);
  EXPECT_EQ(ReadReport().argv, (std::vector<std::string>{program, "y"}));

  // Unquoted, the line is split at blanks: the decoy named Program runs, and the rest of the path
  // becomes its arguments.
  ASSERT_EQ(Run(decoy + " Files/the child z"), 0u);
  EXPECT_EQ(ReadReport().argv, (std::vector<std::string>{decoy, "Files/the", "child", "z"}));
}

TEST_F(ProcessTest, ProgramIsFoundOnThePath) {
  std::string dir = Root() + "/bin";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::filesystem::copy_file(child_, dir + "/found-child");
  // The directories are tried in order; the missing first one is skipped, and argv[0] stays the
  // bare name as written.
  setenv("PATH", (Root() + "/nowhere:" + dir + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_EQ(Run("found-child a"), 0u);
  EXPECT_EQ(ReadReport().argv, (std::vector<std::string>{"found-child", "a"}));
}

TEST_F(ProcessTest, ProgramsThatCannotStartFailWithTheirError) {
  std::string text = Root() + "/text";
  std::ofstream(text) << "no program\n";
  std::string garbage = Root() + "/garbage";
  // Executable but holding nothing it can load, so its error is the format, not access; the text
  // file lacks the execute bit.
  std::ofstream(garbage) << "\x7f"
                            "ELF garbage";
  ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
  setenv("PATH", "/usr/bin:/bin", 1);
  struct Case {
    std::string line;
    DWORD error;
  };
  // Empty and blank lines, and an empty quoted name, name no program and count as not found; a
  // directory counts as access denied.
  const auto kCases = std::to_array<Case>({
      {"no-such-program-anywhere a b", ERROR_FILE_NOT_FOUND},
      {Quoted(Root() + "/missing") + " a", ERROR_FILE_NOT_FOUND},
      {"", ERROR_FILE_NOT_FOUND},
      {"   ", ERROR_FILE_NOT_FOUND},
      {"\"\" a", ERROR_FILE_NOT_FOUND},
      {Quoted(text), ERROR_ACCESS_DENIED},
      {Quoted(Root()), ERROR_ACCESS_DENIED},
      {Quoted(garbage), ERROR_BAD_EXE_FORMAT},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &pi));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(ProcessTest, InvalidRequestsAreRefused) {
  std::string line = Quoted(child_);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // With neither an application name nor a command line, there is nothing to start.
  EXPECT_FALSE(
      CreateProcessA(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  constexpr DWORD kCreateSuspended = 0x4;
  // A suspended start and standard handles taken from STARTUPINFO are both refused as parameter
  // errors rather than ignored.
  EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, kCreateSuspended,
                              nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  si.dwFlags = STARTF_USESTDHANDLES;
  EXPECT_FALSE(
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  si.dwFlags = 0;
  std::string file = Root() + "/file";
  std::ofstream(file) << "x";
  // A working directory that is a plain file gives ERROR_DIRECTORY.
  EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              file.c_str(), &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

TEST_F(ProcessTest, ExitCodeAndWaitOnBothHandles) {
  setenv("VLT_TEST_EXIT_CODE", "42", 1);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(Start(Quoted(child_), &pi));
  // The thread id given is the process id, and waiting on either handle ends when the process
  // exits.
  EXPECT_EQ(pi.dwThreadId, pi.dwProcessId);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 42u);
  // The thread handle is not accepted by GetExitCodeProcess.
  EXPECT_FALSE(GetExitCodeProcess(pi.hThread, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // This process is still running, so its code reads STILL_ACTIVE.
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
}

class HeldChildTest : public ProcessTest {
 protected:
  // VLT_TEST_HOLD names a FIFO that the child opens and reads to its end before exiting, so the
  // child lives until Release.
  void SetUp() override {
    ProcessTest::SetUp();
    hold_ = Root() + "/hold";
    ASSERT_EQ(mkfifo(hold_.c_str(), 0600), 0);
    setenv("VLT_TEST_HOLD", hold_.c_str(), 1);
  }
  // Lets the held child end: it reads the FIFO to its end.
  void Release() {
    int fd = open(hold_.c_str(), O_WRONLY);  // waits for the child to open it
    ASSERT_GE(fd, 0);
    // Closing the only writer gives the child end of file, which lets it finish.
    close(fd);
  }
  std::string hold_;
};

TEST_F(HeldChildTest, RunningChildIsStillActiveAndASignalEndsIt) {
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(Start(Quoted(child_), &pi));
  // The held child has not ended: the wait on the process handle times out at once, and the wait
  // on the thread handle after 20 ms.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 20), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // dwProcessId is the system process id, so kill reaches the child.
  ASSERT_EQ(kill(static_cast<pid_t>(pi.dwProcessId), SIGKILL), 0);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // Death by a signal reads as 128 plus the signal number; for example, SIGKILL, which is 9, gives
  // 137.
  EXPECT_EQ(code, 128u + SIGKILL);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(HeldChildTest, ChildWithClosedHandlesIsReapedWhenItEnds) {
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(Start(Quoted(child_), &pi));
  // The pidfd lets the test watch the child after both handles are closed, without a wait of its
  // own that would reap it.
  int watch = static_cast<int>(syscall(SYS_pidfd_open, pi.dwProcessId, 0));
  ASSERT_GE(watch, 0);
  EXPECT_TRUE(CloseHandle(pi.hThread));
  EXPECT_TRUE(CloseHandle(pi.hProcess));
  // Both handles are closed before the child ends, yet the platform must still reap it.
  Release();
  // The platform reaps it: waitid without reaping sees it until then.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool reaped = false;
  // Polls each millisecond for up to 60 s. The waitid call with WNOWAIT sees the exited child
  // without reaping it, and fails with ECHILD only once something else has reaped it.
  while (!reaped && std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    reaped =
        waitid(static_cast<idtype_t>(3), static_cast<id_t>(watch), &info, WEXITED | WNOWAIT) != 0 &&
        errno == ECHILD;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(watch);
  EXPECT_TRUE(reaped);
}

TEST_F(ProcessTest, EnvironmentIsInheritedOrGiven) {
  // The child reports only the variables named here.
  setenv("VLT_TEST_REPORT_VARS", "INHERITED GIVEN COMSPEC COMPUTERNAME VLT_COMMAND_LINE", 1);
  setenv("INHERITED", "yes", 1);
  ASSERT_EQ(Run(Quoted(child_)), 0u);
  Report r = ReadReport();
  EXPECT_EQ(r.vars["INHERITED"], "yes");
  EXPECT_EQ(r.vars["GIVEN"], std::nullopt);
  // A child started through CreateProcess does not see VLT_COMMAND_LINE.
  EXPECT_EQ(r.vars["VLT_COMMAND_LINE"], std::nullopt);
  EXPECT_EQ(r.vars["COMSPEC"], std::getenv("COMSPEC"));

  // A given block, 8-bit and UTF-16; the child adds COMSPEC and
  // COMPUTERNAME as they are missing from it.
  std::string vars = "VLT_TEST_REPORT_VARS=INHERITED GIVEN COMSPEC COMPUTERNAME";
  // The block is a series of NUL-terminated entries followed by one more NUL. It names the report
  // path itself, because nothing is inherited when a block is given.
  std::string block =
      "VLT_TEST_REPORT=" + report_ + '\0' + vars + '\0' + "GIVEN=gr\xc3\xbc\xc3\x9f" + '\0' + '\0';
  // The same block as UTF-16, passed with CREATE_UNICODE_ENVIRONMENT.
  std::u16string wide = vlt::Utf8ToUtf16(block);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string upper(host);
  // COMPUTERNAME is expected to be the host name upper-cased byte by byte.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (bool unicode : {false, true}) {
    SCOPED_TRACE(unicode);
    ASSERT_EQ(Run(Quoted(child_), unicode ? CREATE_UNICODE_ENVIRONMENT : 0,
                  unicode ? static_cast<LPVOID>(wide.data()) : block.data()),
              0u);
    r = ReadReport();
    EXPECT_EQ(r.vars["INHERITED"], std::nullopt);
    EXPECT_EQ(r.vars["GIVEN"], "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(r.vars["COMPUTERNAME"], upper);
    ASSERT_TRUE(r.vars["COMSPEC"].has_value());
    // The COMSPEC added to a given block names an executable file ending in /vltcmd.
    EXPECT_TRUE(r.vars["COMSPEC"]->ends_with("/vltcmd"));
    EXPECT_EQ(access(r.vars["COMSPEC"]->c_str(), X_OK), 0);
  }
}

TEST_F(ProcessTest, CurrentDirectoryIsInheritedOrGiven) {
  // The child inherits this process's working directory unless one is given.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(Run(Quoted(child_)), 0u);
  EXPECT_EQ(ReadReport().cwd, cwd);
  // A directory name with a blank checks that the path is passed whole.
  std::string dir = Root() + "/work dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(Run(Quoted(child_), 0, nullptr, dir.c_str()), 0u);
  EXPECT_EQ(ReadReport().cwd, dir);
}

TEST_F(ProcessTest, NoDescriptorIsInherited) {
  int fd = open(report_.c_str(), O_WRONLY | O_CREAT, 0600);  // not close-on-exec
  ASSERT_GE(fd, 3);
  ASSERT_EQ(Run(Quoted(child_)), 0u);
  close(fd);
  // The report file itself is the child's only descriptor above 2.
  Report r = ReadReport();
  EXPECT_EQ(r.other_fds.find(' '), std::string::npos) << r.other_fds;
}

TEST_F(ProcessTest, DetachedProcessHasItsOwnSessionAndNoStreams) {
  // DETACHED_PROCESS makes the child lead a new session with its three standard streams on
  // /dev/null; without it, the child stays in this session.
  ASSERT_EQ(Run(Quoted(child_), DETACHED_PROCESS | CREATE_DEFAULT_ERROR_MODE), 0u);
  Report r = ReadReport();
  EXPECT_TRUE(r.session_leader);
  for (const std::string& target : r.std_targets) EXPECT_EQ(target, "/dev/null");
  ASSERT_EQ(Run(Quoted(child_), CREATE_DEFAULT_ERROR_MODE), 0u);
  EXPECT_FALSE(ReadReport().session_leader);
}

TEST_F(ProcessTest, CreateProcessWWithApplicationName) {
  std::u16string app = vlt::Utf8ToUtf16(child_);
  // With an application name given, that path is the program, and the line is passed unchanged, so
  // its first word becomes argv[0] rather than the program's path.
  std::u16string line = u"ignored-name \u00e4rg \"two words\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Report r = ReadReport();
  EXPECT_EQ(r.argv, (std::vector<std::string>{"ignored-name", "\xc3\xa4rg", "two words"}));
  // The wide line reaches the child unchanged, compared as UTF-8.
  EXPECT_EQ(r.command_line_w, vlt::Utf16ToUtf8(line));
}

// A program started without CreateProcess shows its arguments joined as a
// Windows command line; a command line left in the environment that does not
// describe them is not taken.
TEST_F(ProcessTest, CommandLineOfAProgramStartedElsewhere) {
  // Arguments that need quoting: a blank, an empty value, inner quotes, a trailing backslash, and
  // a backslash before a quote.
  std::vector<std::string> argv{child_,       "plain",  "two words", "",
                                "say \"hi\"", "tail\\", "q\\\"",     "-Service"};
  // RunProgram starts the child without CreateProcess. The stale VLT_COMMAND_LINE does not
  // describe argv, so the child builds its command line from argv instead.
  auto result = vlt::testing::RunProgram(argv, {"VLT_COMMAND_LINE=stale line"});
  ASSERT_EQ(result.exit_code, 0);
  Report r = ReadReport();
  EXPECT_EQ(r.argv, argv);
  std::string expected = child_ + R"( plain "two words" "" "say \"hi\"" tail\ "q\\\"" -Service)";
  EXPECT_EQ(r.command_line_a, expected);
  EXPECT_EQ(vlt::SplitCommandLine(expected), argv);
}

// Hostile values in both quotings: each arrives as one argument, unchanged,
// and nothing they hold runs.
TEST_F(ProcessTest, QuotedValuesArriveUnchangedAndRunNothing) {
  // The marker exists only if some value ran the touch command it holds, so it must be absent
  // after every run.
  std::string marker = Root() + "/ran";
  std::string touch = "touch " + marker;
  const std::vector<std::string> kValues = {
      "",
      "plain",
      "two words",
      "\"",
      "\"\"",
      "say \"hi\"",
      "'",
      "it's",
      "'\\''",
      "$(" + touch + ")",
      "`" + touch + "`",
      "; " + touch,
      "& " + touch + " &",
      "| " + touch,
      "< /etc/passwd",
      "> " + marker,
      ">> " + marker,
      "%PATH%",
      "^\"^& " + touch,
      "$PATH ${HOME} $((1+1))",
      "line\n" + touch + "\nline",
      "tab\there",
      "back\\slash\\",
      "\\\" " + touch + " \\",
      "\\\\\"",
      "(sub) {brace} [set] *glob? ~ # ! =",
      "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "\" & " + touch + " & \"",
      "' ; " + touch + " ; '",
  };
  std::string comspec = std::getenv("COMSPEC");
  for (const std::string& value : kValues) {
    SCOPED_TRACE(value);
    // QuoteArgument must give one argument under the run-time's split.
    ASSERT_EQ(Run(Quoted(child_) + " " + vlt::QuoteArgument(value)), 0u);
    EXPECT_EQ(ReadReport().argv, (std::vector<std::string>{child_, value}));
    // QuoteShellValue must give one word to the program named by COMSPEC, which runs the child
    // with /C.
    ASSERT_EQ(Run(Quoted(comspec) + " /C " + vlt::QuoteShellValue(child_) + " " +
                  vlt::QuoteShellValue(value)),
              0u);
    EXPECT_EQ(ReadReport().argv, (std::vector<std::string>{child_, value}));
    // The UTF-16 forms quote the same way.
    EXPECT_EQ(vlt::Utf16ToUtf8(vlt::QuoteArgument(vlt::Utf8ToUtf16(value))),
              vlt::QuoteArgument(value));
    EXPECT_EQ(vlt::Utf16ToUtf8(vlt::QuoteShellValue(vlt::Utf8ToUtf16(value))),
              vlt::QuoteShellValue(value));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(QuotingTest, ValueIsTakenUpToItsFirstNul) {
  using namespace std::string_view_literals;
  // The quoting stops at the first NUL, dropping the command after it. An empty result is still
  // quoted, so u"\0x" gives a pair of double quotes.
  EXPECT_EQ(vlt::QuoteArgument("a b\0; rm"sv), "\"a b\"");
  // QuoteShellValue wraps the value in single quotes.
  EXPECT_EQ(vlt::QuoteShellValue("a\0'; rm"sv), "'a'");
  EXPECT_EQ(vlt::QuoteArgument(u"\0x"sv), u"\"\"");
}

TEST(CommandLineTailTest, IsTheLineAfterTheProgramName) {
  // The tail skips the program name, quoted or not, and the blanks or tabs after it; the rest,
  // including inner runs of blanks, is kept as it stands.
  EXPECT_EQ(vlt::CommandLineTail(R"("C:\Program Files\TQ.exe"  /C  x y)"), "/C  x y");
  EXPECT_EQ(vlt::CommandLineTail("  prog\targ"), "arg");
  EXPECT_EQ(vlt::CommandLineTail("prog"), "");
  EXPECT_EQ(vlt::CommandLineTail(""), "");
}

}  // namespace
