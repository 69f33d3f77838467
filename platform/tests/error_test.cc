#include "internal/error.h"

#include <cerrno>
#include <thread>

#include "gtest/gtest.h"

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

}  // namespace
