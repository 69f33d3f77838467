// Thread priorities: each level set and read back on a thread of its own,
// which no other thread feels; what may not be raised and what is refused.
#include "vlt/thread.h"

#include <unistd.h>

#include <array>
#include <thread>

#include "gtest/gtest.h"
#include "vlt/error.h"

namespace {

constexpr auto kLevels = std::to_array<int>({
    THREAD_PRIORITY_IDLE,
    THREAD_PRIORITY_LOWEST,
    THREAD_PRIORITY_BELOW_NORMAL,
    THREAD_PRIORITY_NORMAL,
    THREAD_PRIORITY_ABOVE_NORMAL,
    THREAD_PRIORITY_HIGHEST,
    THREAD_PRIORITY_TIME_CRITICAL,
});

TEST(ThreadPriorityTest, EachLevelIsTheThreadsOwn) {
  const bool bMayRaise = geteuid() == 0;
  for (int nLevel : kLevels) {
    SCOPED_TRACE(nLevel);
    std::thread([&] {
      const bool bRaises = nLevel > THREAD_PRIORITY_NORMAL;
      if (bRaises && !bMayRaise) {
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), nLevel));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        return;
      }
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), nLevel));
      EXPECT_EQ(GetThreadPriority(GetCurrentThread()), nLevel);
      // A thread it starts inherits it; the others keep theirs.
      int nChild = THREAD_PRIORITY_ERROR_RETURN;
      std::thread([&] { nChild = GetThreadPriority(GetCurrentThread()); }).join();
      EXPECT_EQ(nChild, nLevel);
    }).join();
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  }
}

TEST(ThreadPriorityTest, WhatIsRefused) {
  EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SetThreadPriority(GetCurrentProcess(), THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
