#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
