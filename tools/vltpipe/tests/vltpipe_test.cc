/*
 * Runs vltpipe against the server end of a pipe named Feed, made fresh for each test with one
 * instance only. ReadClient connects that instance, reads until the client closes its end, then
 * disconnects it so the next client can connect. Feed starts vltpipe through a shell with printf
 * as its input, so tests run it on a thread while the main thread serves the pipe.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/pipe.h"

namespace {

using vlt::testing::ProgramPath;
using vlt::testing::RunProgram;

class VltpipeTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // With a maximum of one instance, a second client finds the pipe busy. The last numbers are
    // the input buffer size (1000) and the default time-out (5000 ms), which vltpipe waits for
    // with NMPWAIT_USE_DEFAULT_WAIT.
    server_ =
        CreateNamedPipeA("\\\\.\\pipe\\Feed", PIPE_ACCESS_INBOUND, 0, 1, 0, 1000, 5000, nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    CloseHandle(server_);
    MachineRootTest::TearDown();
  }

  // Reads one client's data to its end.
  std::string ReadClient() {
    BOOL connected = ConnectNamedPipe(server_, nullptr);
    // ERROR_PIPE_CONNECTED means the client connected before this call, which also counts as
    // connected.
    EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
    std::string all;
    char buffer[1000];
    DWORD got;
    while (ReadFile(server_, buffer, sizeof buffer, &got, nullptr)) all.append(buffer, got);
    // ReadFile fails with ERROR_BROKEN_PIPE once the client has closed its end, which is how the
    // end of one client's data is recognized.
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    DisconnectNamedPipe(server_);
    return all;
  }

  // Runs "printf TEXT | vltpipe NAME" and returns its exit code.
  static int Feed(const std::string& text, const std::string& name) {
    // TEXT sits in single quotes, so printf itself turns \r\n into CR LF; $0 is the vltpipe path
    // and $1 is NAME.
    return RunProgram({"/bin/sh", "-c", "printf '" + text + "' | \"$0\" \"$1\"",
                       ProgramPath("vltpipe"), name})
        .exit_code;
  }

  HANDLE server_ = INVALID_HANDLE_VALUE;
};

TEST_F(VltpipeTest, WritesStandardInputToThePipeByNameOrWholePath) {
  int code = -1;
  // The lowercase name "feed" is expected to reach the pipe Feed.
  std::thread feed([&] { code = Feed("one\\r\\ntwo", "feed"); });
  EXPECT_EQ(ReadClient(), "one\r\ntwo");
  feed.join();
  EXPECT_EQ(code, 0);
  // The whole path with PIPE in capitals is recognized by the case-insensitive prefix comparison,
  // so it is not prefixed a second time.
  feed = std::thread([&] { code = Feed("three", "\\\\.\\PIPE\\Feed"); });
  EXPECT_EQ(ReadClient(), "three");
  feed.join();
  EXPECT_EQ(code, 0);
}

TEST_F(VltpipeTest, WaitsWhileAnotherClientHasThePipe) {
  // This client holds the only instance, so vltpipe finds the pipe busy and waits; it gets in only
  // after the first ReadClient has disconnected and the second one connects.
  HANDLE first =
      CreateFileA("\\\\.\\pipe\\Feed", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  int code = -1;
  std::thread feed([&] { code = Feed("second", "Feed"); });
  DWORD written;
  ASSERT_TRUE(WriteFile(first, "first", 5, &written, nullptr));
  CloseHandle(first);
  EXPECT_EQ(ReadClient(), "first");
  EXPECT_EQ(ReadClient(), "second");
  feed.join();
  EXPECT_EQ(code, 0);
}

TEST_F(VltpipeTest, ANameWithoutAPipeFails) {
  vlt::testing::ProgramResult result = RunProgram({ProgramPath("vltpipe"), "Nothing"});
  EXPECT_EQ(result.exit_code, 1);
  // With no argument, vltpipe prints the usage on standard error and exits with 2.
  EXPECT_EQ(RunProgram({ProgramPath("vltpipe")}).exit_code, 2);
  // "../escape" gets the pipe prefix like any other name and is expected to fail the same way a
  // missing pipe does.
  EXPECT_EQ(RunProgram({ProgramPath("vltpipe"), "../escape"}).exit_code, 1);
}

}  // namespace
