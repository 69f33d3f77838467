#include "internal/error.h"

#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/syscall.h"

namespace {

TEST(ErrorTest, ErrnoMapping) {
  const struct {
    int err;
    DWORD code;
  } kCases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_FILE_EXISTS},
      {ENOSPC, ERROR_DISK_FULL},
      {EAGAIN, ERROR_BUSY},
      {ETIMEDOUT, ERROR_TIMEOUT},
      {EHWPOISON, ERROR_GEN_FAILURE},  // not in the table
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(vlt::internal::ErrorFromErrno(c.err), c.code);
  }
}

TEST(ErrorTest, EveryMappedCodeHasItsSystemText) {
  for (int err = 0; err < 200; ++err) {
    SCOPED_TRACE(err);
    EXPECT_NE(vlt::internal::SystemMessageText(vlt::internal::ErrorFromErrno(err)), nullptr);
  }
}

TEST(ErrorTest, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread([] {
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    vlt::internal::SetLastErrorFromErrno(ENOENT);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }).join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ErrorTest, MessageTexts) {
  EXPECT_STREQ(vlt::internal::SystemMessageText(ERROR_ACCESS_DENIED), "Access is denied.");
  EXPECT_STREQ(vlt::internal::SystemMessageText(ERROR_MORE_DATA), "More data is available.");
  EXPECT_EQ(vlt::internal::SystemMessageText(0xDEAD), nullptr);
}

// A call is made again only while it fails with EINTR; any other result,
// a failure with another errno too, is the result.
TEST(ErrorTest, RetryOnInterruptRetriesOnlyInterruptedCalls) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> results;  // of each call: value, errno
    int expected;
    size_t calls;
  };
  const auto kCases = std::to_array<Case>({
      {"first succeeds", {{7, 0}}, 7, 1},
      {"interrupted twice", {{-1, EINTR}, {-1, EINTR}, {0, 0}}, 0, 3},
      {"other failure", {{-1, EAGAIN}, {5, 0}}, -1, 1},
      {"interrupted then failed", {{-1, EINTR}, {-1, EIO}, {5, 0}}, -1, 2},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    size_t calls = 0;
    const int result = vlt::internal::RetryOnInterrupt([&] {
      const auto [value, err] = c.results[calls++];
      errno = err;
      return value;
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
