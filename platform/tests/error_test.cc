#include <cerrno>
#include <thread>

#include "gtest/gtest.h"
#include "internal/error.h"

namespace {

struct ErrnoCase {
  int err;
  DWORD code;
};

// Every row of the mapping, and what an unknown errno becomes.
constexpr ErrnoCase kErrnoCases[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_GEN_FAILURE},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_BUSY},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_DISK_FULL},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_INVALID_PARAMETER},
    {EROFS, ERROR_WRITE_PROTECT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_INVALID_NAME},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {EOVERFLOW, ERROR_INVALID_PARAMETER},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {EDQUOT, ERROR_DISK_FULL},
    {EHWPOISON, ERROR_GEN_FAILURE},
};

TEST(ErrorTest, ErrnoMapping) {
  for (const ErrnoCase& c : kErrnoCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(vlt::internal::ErrorFromErrno(c.err), c.code);
    // Every code the mapping produces has the system's text.
    EXPECT_NE(vlt::internal::SystemMessageText(c.code), nullptr);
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
