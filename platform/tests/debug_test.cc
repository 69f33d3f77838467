/*
 * Tests OutputDebugStringA and OutputDebugStringW. With VLT_DEBUG_OUTPUT set, text is appended to
 * the named file, and wide text is written as UTF-8; without it, text goes to standard error. A
 * third test has child processes write to one file at once and checks that no line is torn. Each
 * test writes to a file under its machine root.
 */
#include "vlt/debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine_root_test.h"
#include "vlt/error.h"

namespace {

using vlt::testing::ChildRole;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DebugOutputTest : public vlt::testing::MachineRootTest {
 protected:
  std::string LogPath() const { return Root() + "/debug.log"; }
};

TEST_F(DebugOutputTest, TheSettingNamesAFileThatIsAppendedTo) {
  { std::ofstream(LogPath()) << "before\n"; }
  setenv("VLT_DEBUG_OUTPUT", LogPath().c_str(), 1);
  SetLastError(ERROR_ACCESS_DENIED);
  OutputDebugStringA("Unable to log error -1073741722, windows error 5.\n");
  OutputDebugStringW(u"Gr\u00FC\u00DFe");
  // Null strings write nothing, and none of these calls changes the last error set before them.
  OutputDebugStringA(nullptr);
  OutputDebugStringW(nullptr);
  unsetenv("VLT_DEBUG_OUTPUT");
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(LogPath()),
            "before\nUnable to log error -1073741722, windows error 5.\nGr\xC3\xBC\xC3\x9F"
            "e");
}

TEST_F(DebugOutputTest, WithoutTheSettingItIsStandardError) {
  int saved = dup(STDERR_FILENO);
  int file = open(LogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  // Standard error points at the file for one write and is then restored from the saved
  // descriptor.
  dup2(file, STDERR_FILENO);
  OutputDebugStringA("to standard error\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  EXPECT_EQ(ReadFile(LogPath()), "to standard error\n");
}

// Lines of processes writing at once come out whole.
TEST_F(DebugOutputTest, ConcurrentWritersDoNotMix) {
  constexpr int kWriters = 4;
  constexpr int kLines = 200;
  if (!ChildRole().empty()) {
    // Role "b" writes "b:" and 120 'b' characters, 122 characters before the newline.
    std::string line = std::string(ChildRole()) + ":" + std::string(120, ChildRole()[0]) + "\n";
    for (int i = 0; i < kLines; ++i) OutputDebugStringA(line.c_str());
    return;
  }
  std::vector<vlt::testing::ChildProcess> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(vlt::testing::StartChild(std::string(1, static_cast<char>('a' + w)),
                                               {"VLT_DEBUG_OUTPUT=" + LogPath()}));
  for (auto& writer : writers) EXPECT_EQ(writer.WaitExitCode(), 0);
  std::istringstream lines(ReadFile(LogPath()));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 122u) << line;
    EXPECT_EQ(line.substr(2), std::string(120, line[0])) << line;
  }
  // Four writers of 200 lines each give 800 whole lines.
  EXPECT_EQ(count, kWriters * kLines);
}

}  // namespace
