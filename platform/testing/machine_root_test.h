// Test support shared by every component's tests.
//
// MachineRootTest gives each test its own machine root: VLT_ROOT points at a
// fresh temporary directory for the test's lifetime and is removed afterwards,
// so tests never share registry, kernel objects or pipes.
//
// A test that needs other processes runs its own binary again as the child:
//
//   TEST_F(MutexTest, AbandonedByKilledOwner) {
//     if (ChildRole() == "owner") { ...take the mutex, Signal("ready"), hang...; return; }
//     ChildProcess owner = StartChild("owner");
//     owner.WaitFor("ready");
//     owner.Kill();
//     ...
//   }
//
// The child runs the same test body with the same machine root (it inherits
// VLT_ROOT) and finds its role in ChildRole(). It exits with the test result
// (0 when its part passed), or wherever it calls _exit.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::testing {

// The role this process was started with, empty in the parent test.
std::string_view ChildRole();

// Sends a line to the parent (see ChildProcess::WaitFor). Only in a child.
void Signal(std::string_view line);

// Path of a program built beside the tests (bin/NAME under the build tree).
std::string ProgramPath(std::string_view name);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child that is still running

  pid_t pid() const { return pid_; }

  // Waits until the child has sent this line with Signal(). False when the
  // child ended or the timeout passed first.
  bool WaitFor(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits for the child to end; returns the wait status (as waitpid gives it).
  int Wait();
  // Exit code when it exited normally, -signal when a signal ended it.
  int WaitExitCode();
  void Kill(int sig = 9);

 private:
  friend ChildProcess StartChild(std::string_view, const std::vector<std::string>&);
  friend ChildProcess StartProgram(const std::vector<std::string>&,
                                   const std::vector<std::string>&);
  friend struct ProgramResult RunProgram(const std::vector<std::string>&,
                                         const std::vector<std::string>&);
  pid_t pid_ = -1;
  int signal_fd_ = -1;  // read end of the child's Signal() pipe
  std::string pending_;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts this test binary again, running only the current test, as ROLE.
// ENV holds extra NAME=value settings for the child.
ChildProcess StartChild(std::string_view role, const std::vector<std::string>& env = {});

// Starts another program (ARGV[0] is its path) with extra ENV settings; its
// standard output and error go where the test's go.
ChildProcess StartProgram(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {});

// Runs a program to its end and returns its exit code and standard output.
struct ProgramResult {
  int exit_code = -1;
  std::string out;
};
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// Waits until thread TID of process PID sleeps in a futex wait (a mutex, an
// event, several at once, a condition variable), so that a test knows the other side has gone
// to sleep and not merely announced that it will. Fails the test when that
// does not happen within 20 seconds. TID of a thread of this process comes
// from gettid() in that thread; the main thread of a child is its pid.
void WaitUntilAsleep(pid_t pid, pid_t tid);

// Polls CONDITION every few milliseconds until it holds; false once TIMEOUT
// has passed. For conditions that nothing signals (a file written, a
// service's state).
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The machine root of this test.
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  bool owns_root_ = false;
};

}  // namespace vlt::testing
