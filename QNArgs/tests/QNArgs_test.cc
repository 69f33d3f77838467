// QNArgs run as a program of its own: its records read back from the buffer,
// one for the count, one per argument, one per environment string, exactly
// as it was started; exit code 0 also when nothing can be written.
#include "QNArgs.h"

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "buffer_fixture.h"
#include "gtest/gtest.h"
#include "machine_root_test.h"

namespace {

using vlt::testing::ProgramPath;
using vlt::testing::RunProgram;

// The records QNArgs writes for ARGV and ENVP.
std::vector<std::string> ExpectedMessages(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& envp) {
  std::vector<std::string> out = {"argc = " + std::to_string(argv.size())};
  for (size_t i = 0; i < argv.size(); ++i)
    out.push_back("argv[" + std::to_string(i) + "] = '" + argv[i] + "'");
  for (size_t i = 0; i < envp.size(); ++i)
    out.push_back("envp[" + std::to_string(i) + "] = '" + envp[i] + "'");
  return out;
}

class QNArgsTest : public qntest::BufferTest {
 protected:
  // Runs QNArgs with exactly ARGS after its path and exactly ENV (the
  // machine root and the two variables of the platform first) and returns its exit code; ARGV and
  // ENVP become what it was given.
  int Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
          std::vector<std::string>* argv, std::vector<std::string>* envp) {
    *argv = {ProgramPath("QNArgs")};
    argv->insert(argv->end(), args.begin(), args.end());
    // The platform adds COMSPEC and COMPUTERNAME to an environment that
    // lacks them, as Windows does; given here, the environment is exactly ENVP.
    *envp = {"VLT_ROOT=" + Root(), std::string("COMSPEC=") + std::getenv("COMSPEC"),
             std::string("COMPUTERNAME=") + std::getenv("COMPUTERNAME")};
    envp->insert(envp->end(), env.begin(), env.end());
    std::vector<std::string> command = {"/usr/bin/env", "-i"};
    command.insert(command.end(), envp->begin(), envp->end());
    command.insert(command.end(), argv->begin(), argv->end());
    vlt::testing::ProgramResult result = RunProgram(command);
    EXPECT_EQ(result.out, "");  // nothing on the console
    return result.exit_code;
  }

  // The records since the last call are exactly QNArgs's for ARGV and ENVP.
  void ExpectRecords(const std::vector<std::string>& argv, const std::vector<std::string>& envp) {
    const std::vector<qntest::Record> records = Drain();
    const std::vector<std::string> expected = ExpectedMessages(argv, envp);
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(expected[i]);
      EXPECT_EQ(records[i].msg, expected[i]);
      EXPECT_EQ(records[i].file, "Main");
      EXPECT_EQ(records[i].ulLine, i == 0 ? 10u : i <= argv.size() ? 13u : 16u);
      EXPECT_EQ(records[i].ulMsgType, 2u);
      EXPECT_EQ(records[i].component, "");
      EXPECT_EQ(records[i].context, "");
      EXPECT_EQ(records[i].key, "");
    }
  }
};

TEST_F(QNArgsTest, RecordsAreWhatItWasStartedWith) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const auto kCases = std::to_array<Case>({
      {"no arguments", {}, {}},
      {"formats in arguments", {"%s", "%d %n %%", "100%"}, {"PERCENT=%s%d%%"}},
      {"empty argument", {"", "after"}, {"EMPTY="}},
      {"non-ASCII letters", {"Grüße", "日本語", "Ωmega"}, {"NAME=Zoë"}},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv, envp;
    EXPECT_EQ(Run(c.args, c.env, &argv, &envp), 0);
    ExpectRecords(argv, envp);
  }
}

TEST_F(QNArgsTest, EmptyEnvironmentWritesNoEnvironmentRecord) {
  char szPath[] = "/usr/bin/prog";
  char* argv[] = {szPath, nullptr};
  char* envp[] = {nullptr};
  EXPECT_EQ(QNArgsMain(1, argv, envp), 0);
  ExpectRecords({szPath}, {});
}

TEST_F(QNArgsTest, FullBufferStillExitsWithZero) {
  // Room for no record at all: every one is dropped and counted.
  auto& header = const_cast<QN_IPC_HEADER&>(Header());
  QNSetProtected(header.dwWriteOffset, header.dwWriteOffsetComplement, header.dwDataSize - 4);
  std::vector<std::string> argv, envp;
  EXPECT_EQ(Run({"a", "b"}, {}, &argv, &envp), 0);
  EXPECT_EQ(Header().dwNoRoomCount, ExpectedMessages(argv, envp).size());
}

class QNArgsUnconfiguredTest : public vlt::testing::MachineRootTest {};

TEST_F(QNArgsUnconfiguredTest, ExitsWithZeroWithoutLogging) {
  vlt::testing::ProgramResult result = RunProgram({ProgramPath("QNArgs"), "a", "%s"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
}

}  // namespace
