#include <cerrno>
#include <csetjmp>
#include <csignal>

#include "gtest/gtest.h"
#include "machine_root_test.h"
#include "vlt/testhooks.h"

namespace {

using vlt::internal::InjectedFailure;

TEST(InjectTest, NthCallFails) {
  vlt::test::ClearFailures();
  EXPECT_EQ(InjectedFailure("mmap"), 0);
  vlt::test::FailCall("mmap", 2, ENOMEM);
  EXPECT_EQ(InjectedFailure("open"), 0);
  EXPECT_EQ(InjectedFailure("mmap"), 0);
  EXPECT_EQ(InjectedFailure("mmap"), ENOMEM);
  EXPECT_EQ(InjectedFailure("mmap"), 0);  // once only
}

TEST(InjectTest, ClearForgetsPending) {
  vlt::test::FailCall("open", 1, EACCES);
  vlt::test::ClearFailures();
  EXPECT_EQ(InjectedFailure("open"), 0);
}

TEST(InjectTest, ChildTakesFailuresFromEnvironment) {
  if (vlt::testing::ChildRole() == "child") {
    EXPECT_EQ(InjectedFailure("fstat"), 0);
    EXPECT_EQ(InjectedFailure("fstat"), EIO);
    EXPECT_EQ(InjectedFailure("ftruncate"), ENOSPC);
    return;
  }
  auto child = vlt::testing::StartChild("child", {"VLT_FAIL_CALLS=fstat:2:5,ftruncate:1:28"});
  EXPECT_EQ(child.WaitExitCode(), 0);
}

sigjmp_buf g_jump;
void OnSegv(int) { siglongjmp(g_jump, 1); }

TEST(InjectTest, FaultIsARealAccessViolation) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = OnSegv;
  sigaction(SIGSEGV, &sa, &old);
  vlt::test::FailCall("write", 1, vlt::test::kFault);
  bool faulted = sigsetjmp(g_jump, 1) != 0;
  if (!faulted) InjectedFailure("write");
  sigaction(SIGSEGV, &old, nullptr);
  EXPECT_TRUE(faulted);
}

}  // namespace
