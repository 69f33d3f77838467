#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/process.h"
#include "vlt/sync.h"

namespace {

class VltcmdTest : public vlt::testing::MachineRootTest {
 protected:
  // Runs "vltcmd" REST through CreateProcess and returns its exit code.
  DWORD Run(const std::string& rest) {
    std::string line = "\"" + vlt::testing::ProgramPath("vltcmd") + "\"" + rest;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE,
                        nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << line << ": error " << GetLastError();
      return 0xFFFFFFFF;
    }
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }
  // What a command line of INTERPRETER wrote on standard output and error,
  // and its exit code.
  struct Outcome {
    DWORD exit_code = 0xFFFFFFFF;
    std::string output;
  };
  Outcome RunCaptured(const std::string& interpreter, const std::string& rest,
                      LPVOID env = nullptr) {
    std::string line = "\"" + interpreter + "\"" + rest, path = Root() + "/output";
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3), saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started =
        CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, env, nullptr, &si, &pi);
    DWORD error = GetLastError();
    Outcome outcome;
    if (started) {
      WaitForSingleObject(pi.hProcess, INFINITE);
      GetExitCodeProcess(pi.hProcess, &outcome.exit_code);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    EXPECT_TRUE(started) << line << ": error " << error;
    outcome.output = Read(path);
    return outcome;
  }
  // A copy of vltcmd: another file, which CreateProcess starts as it starts
  // any program, and which then execs the shell itself.
  std::string InterpreterCopy() {
    std::string copy = Root() + "/vltcmd";
    std::filesystem::copy_file(vlt::testing::ProgramPath("vltcmd"), copy);
    return copy;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(VltcmdTest, RunsTheRestThroughTheShellWithPipesAndRedirection) {
  std::string in = Root() + "/in", out = Root() + "/out";
  std::ofstream(in) << "b\na\nc\n";
  EXPECT_EQ(Run(" /C sort -r < " + vlt::QuoteShellValue(in) + " | tr a-z A-Z > " +
                vlt::QuoteShellValue(out) + " && echo done >> " + vlt::QuoteShellValue(out)),
            0u);
  EXPECT_EQ(Read(out), "C\nB\nA\ndone\n");
}

TEST_F(VltcmdTest, EndsWithTheCommandsExitStatus) {
  EXPECT_EQ(Run(" /C exit 7"), 7u);
  EXPECT_EQ(Run(" /c   false"), 1u);
  EXPECT_EQ(Run(" /C kill -9 $$"), 128u + 9);
}

TEST_F(VltcmdTest, TakesTheCommandRaw) {
  // Quotes and backslashes reach the shell as written, not as the C
  // run-time would split them.
  std::string out = Root() + "/out";
  EXPECT_EQ(Run(" /C printf '%s|' \"a  b\" 'c\\\"d' > " + vlt::QuoteShellValue(out)), 0u);
  EXPECT_EQ(Read(out), "a  b|c\\\"d|");
}

TEST_F(VltcmdTest, SlashCWithNothingEndsAtOnce) {
  EXPECT_EQ(Run(" /C"), 0u);
  EXPECT_EQ(Run(" /C   "), 0u);
}

TEST_F(VltcmdTest, WithoutSlashCItFails) {
  EXPECT_EQ(Run(""), 1u);
  EXPECT_EQ(Run(" /K echo"), 1u);
  EXPECT_EQ(Run(" /Cecho"), 1u);
}

// CreateProcess starts the shell itself for the platform's vltcmd; a copy
// of vltcmd runs and execs it. Both must come to the same.
TEST_F(VltcmdTest, ShellStartedInItsPlaceGivesWhatTheInterpreterGives) {
  const std::string own = vlt::testing::ProgramPath("vltcmd"), copy = InterpreterCopy();
  const auto commands = std::to_array<std::string>({
      " /C exit 7",
      " /c   false",
      "\t/C\tkill -9 $$",
      " /C printf '%s|' \"a  b\" 'c\\\"d' \\\\x; echo",
      " /C echo \"$0\" $#; cat /proc/$$/cmdline | tr '\\0' '|'",
      " /C no-such-command-here",
      " /C cat < /no/such/file",
      " /C echo 'unterminated",
      " /C echo a; echo b && false || echo c >&2",
      " /C echo one two | tr o O",
      " /C echo %PATH% ^ `echo hi` $(echo there) \"$HOME\" '$HOME' \\$HOME",
      " /C echo first\necho second",
      " /C printf '%s' '\xc3\xa9\xe2\x9c\x93'",
      " /C env | sort",
      " /C",
      " /C   ",
      "",
      " /K echo",
      " /Cecho",
  });
  for (const std::string& rest : commands) {
    SCOPED_TRACE(rest);
    Outcome direct = RunCaptured(own, rest), interpreted = RunCaptured(copy, rest);
    EXPECT_EQ(direct.exit_code, interpreted.exit_code);
    EXPECT_EQ(direct.output, interpreted.output);
  }
}

TEST_F(VltcmdTest, ShellStartedInItsPlaceHasTheInterpretersEnvironment) {
  // Given without COMSPEC and COMPUTERNAME, which the interpreter's start-up
  // adds (COMSPEC naming the vltcmd beside it), and with a stale carried
  // command line, which it drops.
  const std::string own = std::filesystem::canonical(vlt::testing::ProgramPath("vltcmd"));
  const std::string copy = std::filesystem::canonical(InterpreterCopy());
  char block[] = "A=1\0VLT_COMMAND_LINE=stale\0PATH=/usr/bin:/bin\0B=\0";
  Outcome direct = RunCaptured(own, " /C env", block);
  Outcome interpreted = RunCaptured(copy, " /C env", block);
  EXPECT_EQ(direct.exit_code, 0u);
  EXPECT_EQ(interpreted.exit_code, 0u);
  std::string expected = interpreted.output, copy_comspec = "COMSPEC=" + copy + "\n";
  size_t at = expected.find(copy_comspec);
  ASSERT_NE(at, std::string::npos) << expected;
  expected.replace(at, copy_comspec.size(), "COMSPEC=" + own + "\n");
  EXPECT_EQ(direct.output, expected);
  EXPECT_EQ(direct.output.find("VLT_COMMAND_LINE"), std::string::npos);
  EXPECT_NE(direct.output.find("\nCOMPUTERNAME="), std::string::npos);
}

TEST_F(VltcmdTest, ShellIsStartedInThePlaceOfThePlatformsInterpreter) {
  // CreateProcess returns once the child runs its program: for vltcmd's own
  // file, under any name, that is already the shell.
  const std::string link = Root() + "/cmd";
  std::filesystem::create_symlink(vlt::testing::ProgramPath("vltcmd"), link);
  const std::string shell = std::filesystem::canonical(vlt::kShellProgram);
  for (const std::string& interpreter : {vlt::testing::ProgramPath("vltcmd"), link}) {
    SCOPED_TRACE(interpreter);
    std::string line = "\"" + interpreter + "\" /C kill -STOP $$";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi))
        << GetLastError();
    char exe[PATH_MAX] = {};
    std::string proc = "/proc/" + std::to_string(pi.dwProcessId) + "/exe";
    ssize_t n = readlink(proc.c_str(), exe, sizeof exe - 1);
    kill(static_cast<pid_t>(pi.dwProcessId), SIGKILL);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(exe, static_cast<size_t>(n)), shell);
  }
}

// The interpreter is known by its file, found as CreateProcess finds it,
// whatever names it; a copy is another program.
TEST_F(VltcmdTest, TheInterpreterIsKnownByItsFileUnderAnyName) {
  const std::string own = vlt::testing::ProgramPath("vltcmd"), copy = InterpreterCopy();
  std::filesystem::create_symlink(own, Root() + "/shell");
  std::filesystem::create_directory(Root() + "/dir");
  ASSERT_EQ(chdir((Root() + "/dir").c_str()), 0);
  ASSERT_EQ(setenv("PATH", Root().c_str(), 1), 0);
  const auto cases = std::to_array<std::pair<std::string, bool>>({
      {own, true},
      {Root() + "/shell", true},
      {"../shell", true},
      {"shell", true},  // on PATH
      {copy, false},
      {"vltcmd", false},  // the copy, on PATH
      {Root() + "/missing", false},
      {"", false},
      {vlt::kShellProgram, false},
  });
  for (const auto& [program, expected] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(vlt::IsCommandInterpreter(program), expected);
  }
}

}  // namespace
