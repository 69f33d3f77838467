// Files and file mappings on POSIX descriptors and mmap.
//
// A file handle is a FileObject: one descriptor (O_CLOEXEC, so no child ever
// inherits it) and the access it was opened with, which the calls check
// themselves, since the descriptor's own mode would give EBADF where Windows
// gives ERROR_ACCESS_DENIED. A mapping handle holds a reference to its file
// object, so closing the file handle first leaves the mapping usable, as on
// Windows; its size is fixed when it is made. A view is a MAP_SHARED mmap of
// the file: the pages are the system's cache of the file, so all processes
// see each other's writes at once. Views are kept in one process-wide table
// so that UnmapViewOfFile and FlushViewOfFile can refuse addresses that are
// not views, as Windows does, instead of unmapping whatever lies there.
//
// OPEN_ALWAYS and CREATE_ALWAYS must say whether the file was there. Asking
// first and opening afterwards would race with another process, so the open
// is tried without O_CREAT and then with O_CREAT | O_EXCL, round again if
// someone created the file in between: whichever open succeeds tells.
#include "internal/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/drivepath.h"
#include "internal/error.h"
#include "internal/handle.h"
#include "internal/pipe.h"
#include "internal/security.h"
#include "internal/syscall.h"
#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/testhooks.h"
#include "vlt/text.h"

namespace vlt::internal {
namespace {

constexpr DWORD kSupportedAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kSupportedShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kSupportedFlags =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_OPEN_REPARSE_POINT;

class FileObject : public KernelObject {
 public:
  static constexpr ObjectType kType = ObjectType::kFile;
  FileObject(int fd, DWORD access) : KernelObject(kType), fd_(fd), access_(access) {}
  ~FileObject() override { close(fd_); }

  int fd() const { return fd_; }
  bool CanRead() const { return (access_ & GENERIC_READ) != 0; }
  bool CanWrite() const { return (access_ & GENERIC_WRITE) != 0; }

  // Each returns 0 or the errno of the failure.

  // Reads SIZE bytes into OUT, fewer only where the file ends. *DONE counts
  // the bytes read, also when a read fails part way.
  int Read(char* out, DWORD size, DWORD* done) const {
    *done = 0;
    while (*done < size) {
      const ssize_t n = RetryOnInterrupt([&] { return read(fd_, out + *done, size - *done); });
      if (n < 0) return errno;
      if (n == 0) break;  // end of file
      *done += static_cast<DWORD>(n);
    }
    return 0;
  }

  // Writes SIZE bytes of IN. *DONE counts the bytes written, also when a
  // write fails part way.
  int Write(const char* in, DWORD size, DWORD* done) const {
    *done = 0;
    while (*done < size) {
      const ssize_t n = RetryOnInterrupt([&] { return write(fd_, in + *done, size - *done); });
      if (n < 0) return errno;
      *done += static_cast<DWORD>(n);
    }
    return 0;
  }

  int Position(off_t* position) const {
    *position = lseek(fd_, 0, SEEK_CUR);
    return *position < 0 ? errno : 0;
  }

  int Size(off_t* size) const {
    struct stat st;
    if (fstat(fd_, &st) != 0) return errno;
    *size = st.st_size;
    return 0;
  }

  int SeekTo(off_t position) const { return lseek(fd_, position, SEEK_SET) < 0 ? errno : 0; }

  // Cuts or grows the file to SIZE. Growing allocates the new blocks first:
  // a sparse file would take the full file system's failure to the first
  // write into a mapped view, as SIGBUS.
  int Truncate(off_t size) const {
    off_t current;
    if (int err = Size(&current)) return err;
    if (size > current) {
      int err;
      do {
        err = posix_fallocate(fd_, current, size - current);  // the error, not -1 and errno
      } while (err == EINTR);
      if (err != 0) return err;
    }
    return RetryOnInterrupt([&] { return ftruncate(fd_, size); }) != 0 ? errno : 0;
  }

  int Sync() const { return fsync(fd_) != 0 ? errno : 0; }

 private:
  const int fd_;
  const DWORD access_;
};

class MappingObject : public KernelObject {
 public:
  static constexpr ObjectType kType = ObjectType::kMapping;
  MappingObject(FileObject* file, size_t size, bool writable)
      : KernelObject(kType), file_(file), size_(size), writable_(writable) {
    file_->AddRef();
  }
  ~MappingObject() override { file_->Release(); }

  int fd() const { return file_->fd(); }
  size_t size() const { return size_; }
  bool writable() const { return writable_; }

 private:
  FileObject* const file_;
  const size_t size_;
  const bool writable_;
};

// The views of this process: base address to length.
std::mutex& ViewLock() {
  static std::mutex m;
  return m;
}

std::map<UINT_PTR, size_t>& Views() {
  static std::map<UINT_PTR, size_t> views;
  return views;
}

template <class T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

template <class T>
T FailErrno(int err, T result) {
  SetLastErrorFromErrno(err);
  return result;
}

// ENOENT means a missing file, or a missing directory on its way.
DWORD MissingFileError(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                            : ERROR_PATH_NOT_FOUND;
}

DWORD ErrorForPath(int err, const std::string& path) {
  return err == ENOENT ? MissingFileError(path) : ErrorFromErrno(err);
}

int OpenNoInterrupt(const std::string& path, int flags, mode_t mode = 0) {
  return RetryOnInterrupt([&] { return open(path.c_str(), flags, mode); });
}

// Opens PATH by DISPOSITION. Returns the descriptor (and whether this open
// created the file) or -1 with errno.
int OpenByDisposition(const std::string& path, int flags, DWORD disposition, mode_t mode,
                      bool* created) {
  *created = false;
  switch (disposition) {
    case CREATE_NEW: {
      int fd = OpenNoInterrupt(path, flags | O_CREAT | O_EXCL, mode);
      *created = fd >= 0;
      return fd;
    }
    case OPEN_EXISTING:
      return OpenNoInterrupt(path, flags);
    case TRUNCATE_EXISTING:
      return OpenNoInterrupt(path, flags | O_TRUNC);
    default:  // OPEN_ALWAYS, CREATE_ALWAYS
      break;
  }
  const int existing_flags = flags | (disposition == CREATE_ALWAYS ? O_TRUNC : 0);
  for (;;) {
    int fd = OpenNoInterrupt(path, existing_flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = OpenNoInterrupt(path, flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    // A dangling symbolic link is there for O_EXCL and not for a plain open;
    // creating its target is what Windows would do.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      fd = OpenNoInterrupt(path, flags | O_CREAT, mode);
      *created = fd >= 0;
      return fd;
    }
    // Someone else created it since the first open: open it as existing.
  }
}

HANDLE CreateFileNative(const std::string& path, DWORD dwDesiredAccess, DWORD dwShareMode,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                        DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (dwDesiredAccess == 0 || (dwDesiredAccess & ~kSupportedAccess) != 0 ||
      (dwShareMode & ~kSupportedShare) != 0 || dwCreationDisposition < CREATE_NEW ||
      dwCreationDisposition > TRUNCATE_EXISTING ||
      (dwCreationDisposition == TRUNCATE_EXISTING && (dwDesiredAccess & GENERIC_WRITE) == 0) ||
      (dwFlagsAndAttributes & ~kSupportedFlags) != 0 || hTemplateFile != nullptr)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  mode_t mode;
  if (!ModeForSecurity(lpSecurityAttributes, &mode)) return INVALID_HANDLE_VALUE;
  if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  if (int err = InjectedFailure(InjectableCall::kOpen)) return FailErrno(err, INVALID_HANDLE_VALUE);

  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; it
  // does nothing to a regular file, the only kind that stays open.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (dwDesiredAccess == kSupportedAccess)
    flags |= O_RDWR;
  else
    flags |= (dwDesiredAccess & GENERIC_WRITE) != 0 ? O_WRONLY : O_RDONLY;
  const bool no_follow = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  if (no_follow) flags |= O_NOFOLLOW;
  bool created;
  int fd = OpenByDisposition(path, flags, dwCreationDisposition, mode, &created);
  if (fd < 0 && no_follow && errno == ELOOP) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // A FIFO opened for writing while nobody reads it, or a socket or device
  // file, refuses the open itself: as above, it is not a file.
  if (fd < 0 && errno == ENXIO) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  if (fd < 0) return Fail(ErrorForPath(errno, path), INVALID_HANDLE_VALUE);

  // A directory, FIFO or device opens on POSIX; on Windows it is not a file.
  struct stat st;
  const DWORD error = fstat(fd, &st) != 0    ? ErrorFromErrno(errno)
                      : !S_ISREG(st.st_mode) ? ERROR_ACCESS_DENIED
                                             : ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) {
    close(fd);
    return Fail(error, INVALID_HANDLE_VALUE);
  }
  // A descriptor opens the file to every account and the umask must not
  // narrow it; default security leaves the creator's umask in force, as a
  // file with default security is not everybody's on Windows either. A file
  // system without modes refuses and keeps its own.
  if (created && HasSecurityDescriptor(lpSecurityAttributes)) (void)fchmod(fd, mode);
  if ((dwFlagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) != 0)
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

  HANDLE h = InsertHandle(new FileObject(fd, dwDesiredAccess));
  if (h == nullptr) return INVALID_HANDLE_VALUE;
  const bool reports_existing =
      dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS;
  SetLastError(reports_existing && !created ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// The checks that ReadFile and WriteFile share. Null with the last error
// set; else the file, with *DONE (when given) set to 0.
FileObject* FileForTransfer(HANDLE hFile, LPCVOID buffer, DWORD bytes, LPDWORD done,
                            LPOVERLAPPED overlapped, bool writing) {
  FileObject* const none = nullptr;
  if (done != nullptr) *done = 0;
  if (overlapped != nullptr || (buffer == nullptr && bytes != 0))
    return Fail(ERROR_INVALID_PARAMETER, none);
  auto* file = LookupHandleAs<FileObject>(hFile);
  if (file == nullptr) return none;
  if (!(writing ? file->CanWrite() : file->CanRead())) return Fail(ERROR_ACCESS_DENIED, none);
  if (int err = InjectedFailure(writing ? InjectableCall::kWrite : InjectableCall::kRead))
    return FailErrno(err, none);
  return file;
}

BOOL DeleteFileNative(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Fail(ErrorForPath(errno, path), FALSE);
  return TRUE;
}

// The Windows contract for a path returned in a caller's buffer.
template <class Char>
DWORD CopyToBuffer(const std::basic_string<Char>& text, DWORD nBufferLength, Char* lpBuffer) {
  if (lpBuffer == nullptr && nBufferLength != 0) return Fail(ERROR_INVALID_PARAMETER, DWORD{0});
  if (text.size() + 1 > nBufferLength) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), lpBuffer);
  lpBuffer[text.size()] = Char{};
  return static_cast<DWORD>(text.size());
}

std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

bool CurrentDirectory(std::string* out) {
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  *out = cwd;
  std::free(cwd);
  return true;
}

HANDLE CreateMappingOf(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                       DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow) {
  if ((flProtect != PAGE_READWRITE && flProtect != PAGE_READONLY) || dwMaximumSizeHigh != 0 ||
      dwMaximumSizeLow != 0 || hFile == INVALID_HANDLE_VALUE)
    return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  mode_t mode;
  if (!ModeForSecurity(lpFileMappingAttributes, &mode)) return nullptr;
  auto* file = LookupHandleAs<FileObject>(hFile);
  if (file == nullptr) return nullptr;
  const bool writable = flProtect == PAGE_READWRITE;
  if (!file->CanRead() || (writable && !file->CanWrite()))
    return Fail(ERROR_ACCESS_DENIED, HANDLE{nullptr});
  if (int err = InjectedFailure(InjectableCall::kFstat)) return FailErrno(err, HANDLE{nullptr});
  off_t size;
  if (int err = file->Size(&size)) return FailErrno(err, HANDLE{nullptr});
  if (size == 0) return Fail(ERROR_FILE_INVALID, HANDLE{nullptr});
  HANDLE h = InsertHandle(new MappingObject(file, static_cast<size_t>(size), writable));
  if (h != nullptr) SetLastError(ERROR_SUCCESS);
  return h;
}

}  // namespace

std::string NativePath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return MapDriveC(std::move(out));
}

bool NativePath(LPCWSTR path, std::string* out) {
  const int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, nullptr, 0, nullptr, nullptr);
  if (bytes == 0) return false;
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, utf8.data(), bytes, nullptr,
                      nullptr);
  utf8.pop_back();  // the terminator
  *out = NativePath(utf8);
  return true;
}

}  // namespace vlt::internal

using vlt::internal::Fail;
using vlt::internal::FailErrno;
using vlt::internal::FileObject;
using vlt::internal::InjectableCall;
using vlt::internal::InjectedFailure;
using vlt::internal::LookupHandleAs;
using vlt::internal::MappingObject;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (vlt::internal::IsPipePath(lpFileName))
    return vlt::internal::OpenPipe(lpFileName, dwDesiredAccess, dwCreationDisposition,
                                   lpSecurityAttributes);
  return vlt::internal::CreateFileNative(vlt::internal::NativePath(lpFileName), dwDesiredAccess,
                                         dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                                         dwFlagsAndAttributes, hTemplateFile);
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (vlt::internal::IsPipePath(lpFileName))
    return vlt::internal::OpenPipe(vlt::Utf16ToUtf8(lpFileName).c_str(), dwDesiredAccess,
                                   dwCreationDisposition, lpSecurityAttributes);
  std::string path;
  if (!vlt::internal::NativePath(lpFileName, &path)) return INVALID_HANDLE_VALUE;
  return vlt::internal::CreateFileNative(path, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                                         dwCreationDisposition, dwFlagsAndAttributes,
                                         hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  if (vlt::internal::IsPipeHandle(hFile))
    return vlt::internal::ReadPipe(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                                   lpOverlapped);
  FileObject* file = vlt::internal::FileForTransfer(hFile, lpBuffer, nNumberOfBytesToRead,
                                                    lpNumberOfBytesRead, lpOverlapped, false);
  if (file == nullptr) return FALSE;
  DWORD done;
  const int err = file->Read(static_cast<char*>(lpBuffer), nNumberOfBytesToRead, &done);
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
  return err != 0 ? FailErrno(err, FALSE) : TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (vlt::internal::IsPipeHandle(hFile))
    return vlt::internal::WritePipe(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                                    lpOverlapped);
  FileObject* file = vlt::internal::FileForTransfer(hFile, lpBuffer, nNumberOfBytesToWrite,
                                                    lpNumberOfBytesWritten, lpOverlapped, true);
  if (file == nullptr) return FALSE;
  DWORD done;
  const int err = file->Write(static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite, &done);
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
  return err != 0 ? FailErrno(err, FALSE) : TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto* file = LookupHandleAs<FileObject>(hFile);
  if (file == nullptr) return FALSE;
  if (!file->CanWrite()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (int err = file->Sync()) return FailErrno(err, FALSE);
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto* file = LookupHandleAs<FileObject>(hFile);
  if (file == nullptr) return INVALID_FILE_SIZE;
  if (int err = InjectedFailure(InjectableCall::kFstat)) return FailErrno(err, INVALID_FILE_SIZE);
  off_t bytes;
  if (int err = file->Size(&bytes)) return FailErrno(err, INVALID_FILE_SIZE);
  const auto size = static_cast<ULONGLONG>(bytes);
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
  auto* file = LookupHandleAs<FileObject>(hFile);
  if (file == nullptr) return INVALID_SET_FILE_POINTER;
  const LONGLONG distance =
      lpDistanceToMoveHigh == nullptr
          ? LONGLONG{lDistanceToMove}
          : static_cast<LONGLONG>(
                (static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                static_cast<DWORD>(lDistanceToMove));
  off_t origin = 0;
  int err = 0;
  switch (dwMoveMethod) {
    case FILE_BEGIN:
      break;
    case FILE_CURRENT:
      err = file->Position(&origin);
      break;
    case FILE_END:
      err = file->Size(&origin);
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  if (err != 0) return FailErrno(err, INVALID_SET_FILE_POINTER);
  LONGLONG position;
  if (__builtin_add_overflow(LONGLONG{origin}, distance, &position))
    return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  if (position < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  if (lpDistanceToMoveHigh == nullptr && position > LONGLONG{0xFFFFFFFF})
    return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  if (int e = file->SeekTo(position)) return FailErrno(e, INVALID_SET_FILE_POINTER);
  if (lpDistanceToMoveHigh != nullptr) *lpDistanceToMoveHigh = static_cast<LONG>(position >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto* file = LookupHandleAs<FileObject>(hFile);
  if (file == nullptr) return FALSE;
  if (!file->CanWrite()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  off_t position;
  if (int err = file->Position(&position)) return FailErrno(err, FALSE);
  if (int err = InjectedFailure(InjectableCall::kFtruncate)) return FailErrno(err, FALSE);
  if (int err = file->Truncate(position)) return FailErrno(err, FALSE);
  return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return vlt::internal::DeleteFileNative(vlt::internal::NativePath(lpFileName));
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::string path;
  if (!vlt::internal::NativePath(lpFileName, &path)) return FALSE;
  return vlt::internal::DeleteFileNative(path);
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
  return vlt::internal::CopyToBuffer(vlt::internal::TempPath(), nBufferLength, lpBuffer);
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  return vlt::internal::CopyToBuffer(vlt::Utf8ToUtf16(vlt::internal::TempPath()), nBufferLength,
                                     lpBuffer);
}

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  std::string dir;
  if (!vlt::internal::CurrentDirectory(&dir)) return 0;
  return vlt::internal::CopyToBuffer(dir, nBufferLength, lpBuffer);
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::string dir;
  if (!vlt::internal::CurrentDirectory(&dir)) return 0;
  return vlt::internal::CopyToBuffer(vlt::Utf8ToUtf16(dir), nBufferLength, lpBuffer);
}

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                          DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                          LPCSTR lpName) {
  return vlt::internal::CreateMappingOf(hFile, lpFileMappingAttributes, flProtect,
                                        dwMaximumSizeHigh, dwMaximumSizeLow);
}

HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                          DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                          LPCWSTR lpName) {
  return vlt::internal::CreateMappingOf(hFile, lpFileMappingAttributes, flProtect,
                                        dwMaximumSizeHigh, dwMaximumSizeLow);
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  bool write;
  if (dwDesiredAccess == FILE_MAP_ALL_ACCESS)
    write = true;
  else if (dwDesiredAccess != 0 && (dwDesiredAccess & ~(FILE_MAP_READ | FILE_MAP_WRITE)) == 0)
    write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
  else
    return Fail(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
  if (dwFileOffsetHigh != 0 || dwFileOffsetLow != 0)
    return Fail(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
  auto* mapping = LookupHandleAs<MappingObject>(hFileMappingObject);
  if (mapping == nullptr) return nullptr;
  if (write && !mapping->writable()) return Fail(ERROR_ACCESS_DENIED, LPVOID{nullptr});
  if (dwNumberOfBytesToMap > mapping->size()) return Fail(ERROR_ACCESS_DENIED, LPVOID{nullptr});
  const size_t length = dwNumberOfBytesToMap == 0 ? mapping->size() : dwNumberOfBytesToMap;
  if (int err = InjectedFailure(InjectableCall::kMmap)) return FailErrno(err, LPVOID{nullptr});
  void* base = mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                    mapping->fd(), 0);
  if (base == MAP_FAILED) return FailErrno(errno, LPVOID{nullptr});
  std::lock_guard<std::mutex> lock(vlt::internal::ViewLock());
  vlt::internal::Views()[reinterpret_cast<UINT_PTR>(base)] = length;
  return base;
}

BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush) {
  const auto address = reinterpret_cast<UINT_PTR>(lpBaseAddress);
  std::lock_guard<std::mutex> lock(vlt::internal::ViewLock());
  auto& views = vlt::internal::Views();
  auto it = views.upper_bound(address);
  if (it == views.begin()) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  --it;
  const UINT_PTR view_end = it->first + it->second;
  if (address >= view_end) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  const UINT_PTR end = dwNumberOfBytesToFlush == 0 || dwNumberOfBytesToFlush > view_end - address
                           ? view_end
                           : address + dwNumberOfBytesToFlush;
  const auto page = static_cast<UINT_PTR>(sysconf(_SC_PAGESIZE));
  const UINT_PTR start = address - (address - it->first) % page;
  if (int err = InjectedFailure(InjectableCall::kMsync)) return FailErrno(err, FALSE);
  if (msync(reinterpret_cast<void*>(start), end - start, MS_ASYNC) != 0)
    return FailErrno(errno, FALSE);
  return TRUE;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
  std::lock_guard<std::mutex> lock(vlt::internal::ViewLock());
  auto& views = vlt::internal::Views();
  auto it = views.find(reinterpret_cast<UINT_PTR>(lpBaseAddress));
  if (it == views.end()) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  if (int err = InjectedFailure(InjectableCall::kMunmap)) return FailErrno(err, FALSE);
  if (munmap(const_cast<void*>(lpBaseAddress), it->second) != 0) return FailErrno(errno, FALSE);
  views.erase(it);
  return TRUE;
}
