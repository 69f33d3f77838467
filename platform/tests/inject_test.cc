/*
 * Tests the failure-injection hooks. vlt::test::FailCall arms a failure for the Nth check of a
 * named call, InjectedFailure returns the errno to fake at that check (0 otherwise), and
 * ClearFailures drops whatever is still armed. A child process takes its failures from
 * VLT_FAIL_CALLS, and a name or setting the platform refuses ends the process. The kFault value
 * makes the check cause a real SIGSEGV.
 */
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <string>

#include "gtest/gtest.h"
#include "machine_root_test.h"
#include "vlt/testhooks.h"

namespace {

using vlt::internal::InjectableCall;
using vlt::internal::InjectedFailure;

TEST(InjectTest, NthCallFails) {
  // Clearing first keeps failures armed by earlier tests from shifting the counts.
  vlt::test::ClearFailures();
  EXPECT_EQ(InjectedFailure(InjectableCall::kMmap), 0);
  vlt::test::FailCall("mmap", 2, ENOMEM);
  // Counts are kept per call: a check of kOpen does not use up mmap's count, so the second mmap
  // check fails.
  EXPECT_EQ(InjectedFailure(InjectableCall::kOpen), 0);
  EXPECT_EQ(InjectedFailure(InjectableCall::kMmap), 0);
  EXPECT_EQ(InjectedFailure(InjectableCall::kMmap), ENOMEM);
  EXPECT_EQ(InjectedFailure(InjectableCall::kMmap), 0);  // once only
}

TEST(InjectTest, ClearForgetsPending) {
  vlt::test::FailCall("open", 1, EACCES);
  vlt::test::ClearFailures();
  EXPECT_EQ(InjectedFailure(InjectableCall::kOpen), 0);
}

TEST(InjectTest, ChildTakesFailuresFromEnvironment) {
  if (vlt::testing::ChildRole() == "child") {
    EXPECT_EQ(InjectedFailure(InjectableCall::kFstat), 0);
    EXPECT_EQ(InjectedFailure(InjectableCall::kFstat), EIO);
    EXPECT_EQ(InjectedFailure(InjectableCall::kFtruncate), ENOSPC);
    return;
  }
  // Each entry is name:check number:errno, which the child sees as the second fstat check failing
  // with EIO and the first ftruncate check failing with ENOSPC.
  auto child = vlt::testing::StartChild("child", {"VLT_FAIL_CALLS=fstat:2:5,ftruncate:1:28"});
  EXPECT_EQ(child.WaitExitCode(), 0);
}

// A name the platform does not check would inject a failure that never
// comes: the process ends saying so, wherever the name was given.
TEST(InjectTest, UnknownNameEndsTheProcess) {
  if (vlt::testing::ChildRole() == "child") {
    // The environment setting is read on the first check, so this is where the child aborts.
    InjectedFailure(InjectableCall::kOpen);  // reads the setting
    return;
  }
  EXPECT_DEATH(vlt::test::FailCall("sendto", 1, EIO), "no such call \"sendto\"");
  // Both settings are refused; a child that aborts is reported as -SIGABRT.
  for (const char* setting : {"fcntl:1:5", "open:1:5,mmap"}) {
    SCOPED_TRACE(setting);
    auto child = vlt::testing::StartChild("child", {std::string("VLT_FAIL_CALLS=") + setting});
    EXPECT_EQ(child.WaitExitCode(), -SIGABRT);
  }
}

sigjmp_buf g_jump;
// Jumps back out of the fault, to where sigsetjmp was called in the test.
void OnSegv(int) { siglongjmp(g_jump, 1); }

TEST(InjectTest, FaultIsARealAccessViolation) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = OnSegv;
  sigaction(SIGSEGV, &sa, &old);
  vlt::test::FailCall("write", 1, vlt::test::kFault);
  // A savemask of 1 restores the signal mask on the jump, so SIGSEGV is not left blocked after
  // leaving the handler.
  bool faulted = sigsetjmp(g_jump, 1) != 0;
  if (!faulted) InjectedFailure(InjectableCall::kWrite);
  // The previous handler is restored before the result is checked, so a failed expectation does
  // not leave the test's handler installed.
  sigaction(SIGSEGV, &old, nullptr);
  EXPECT_TRUE(faulted);
}

}  // namespace
