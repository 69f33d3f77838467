/*
 * Tests the Win32 file calls over POSIX files in a per-test machine root: CreateFile dispositions
 * and argument checks, reads, writes, the file pointer with 64-bit positions, SetEndOfFile, links
 * and special files, access checks, handle lifetime, DeleteFile, UTF-16 names, creation modes,
 * path queries and file mappings. FileTest builds Windows-style paths for the calls and POSIX
 * paths to inspect the results. FileEnvironmentTest restores TMPDIR and the working directory that
 * its tests change. MappingTest opens a buffer file that only its creator sizes; one test reruns
 * itself in a child process to share a view, and the last makes chosen system calls fail once
 * through the test hooks.
 */
#include "vlt/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/testhooks.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ChildRole;
using vlt::testing::MachineRootTest;

// Every handle opened through Open asks for both rights unless a case says otherwise.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
// Both shares, so the same file can be open through two handles at once, as several tests do.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kNotSet = 0xDEADBEEF;  // a last error no call leaves behind

class FileTest : public MachineRootTest {
 protected:
  // A path in this test's root, joined the way the system's code joins them.
  std::string WinPath(const std::string& name) const { return Root() + "\\" + name; }
  // The same name as a POSIX path, for checking results with the standard library.
  std::string PosixPath(const std::string& name) const { return Root() + "/" + name; }

  void Put(const std::string& name, const std::string& content) const {
    // Creates or truncates and writes in binary; the temporary stream closes at the end of the
    // statement, so the bytes are on disk before the next call.
    std::ofstream(PosixPath(name), std::ios::binary) << content;
  }
  std::optional<std::string> Get(const std::string& name) const {
    std::ifstream in(PosixPath(name), std::ios::binary);
    // A missing file gives nullopt, told apart from an empty one.
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  HANDLE Open(const std::string& name, DWORD access = kReadWrite,
              DWORD disposition = OPEN_ALWAYS) const {
    return CreateFileA(WinPath(name).c_str(), access, kShareAll, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  }
};

TEST_F(FileTest, DispositionsAndTheirLastErrors) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;          // the last error afterwards
    const char* content;  // the file afterwards; null: no file
  };
  // Each disposition with and without a file; where an existing file is opened or replaced the
  // call succeeds yet sets ERROR_ALREADY_EXISTS, and TRUNCATE_EXISTING and CREATE_ALWAYS leave it
  // empty.
  constexpr auto kCases = std::to_array<Case>({
      {CREATE_NEW, false, true, 0, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, 0, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, 0, "old"},
      {OPEN_ALWAYS, false, true, 0, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, 0, ""},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    std::filesystem::remove(PosixPath("case.txt"));
    if (c.exists) Put("case.txt", "old");
    // Seeded with kNotSet, so a success expecting 0 must actually write 0.
    SetLastError(kNotSet);
    HANDLE h = Open("case.txt", kReadWrite, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    std::optional<std::string> content = Get("case.txt");
    // A null content means no file may be left, so OPEN_EXISTING and TRUNCATE_EXISTING on a
    // missing name must not create one.
    if (c.content == nullptr) {
      EXPECT_FALSE(content.has_value());
    } else {
      EXPECT_EQ(content, c.content);
    }
  }
}

TEST_F(FileTest, RejectsBadArguments) {
  std::filesystem::create_directory(PosixPath("dir"));
  // nLength 0 where the structure's size is required.
  SECURITY_ATTRIBUTES short_sa{0, nullptr, FALSE};
  // Any template handle is refused, so the address of a local is enough.
  int some_handle_target = 0;
  struct Case {
    const char* what;
    std::string path;
    DWORD access;
    DWORD share;
    DWORD disposition;
    DWORD flags;
    LPSECURITY_ATTRIBUTES sa;
    HANDLE template_file;
    DWORD error;
  };
  const std::string file = WinPath("f.txt");
  // Each case breaks one argument: no access, GENERIC_ALL, share value 8, dispositions 0 and 6
  // outside 1 to 5, truncation without write access, the flag the case calls overlapped, a
  // template, a short structure, a missing directory, a directory and an empty name.
  const auto kCases = std::to_array<Case>({
      {"no access", file, 0, 0, OPEN_ALWAYS, 0, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"GENERIC_ALL", file, GENERIC_ALL, 0, OPEN_ALWAYS, 0, nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"a share bit", file, kReadWrite, 8, OPEN_ALWAYS, 0, nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"disposition 0", file, kReadWrite, 0, 0, 0, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"disposition 6", file, kReadWrite, 0, 6, 0, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"truncate, read only", file, GENERIC_READ, 0, TRUNCATE_EXISTING, 0, nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"overlapped", file, kReadWrite, 0, OPEN_ALWAYS, 0x40000000, nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"a template", file, kReadWrite, 0, OPEN_ALWAYS, 0, nullptr, &some_handle_target,
       ERROR_INVALID_PARAMETER},
      {"short attributes", file, kReadWrite, 0, OPEN_ALWAYS, 0, &short_sa, nullptr,
       ERROR_INVALID_PARAMETER},
      {"missing directory", WinPath("nowhere\\f.txt"), kReadWrite, 0, OPEN_ALWAYS, 0, nullptr,
       nullptr, ERROR_PATH_NOT_FOUND},
      {"missing directory, existing wanted", WinPath("nowhere\\f.txt"), GENERIC_READ, 0,
       OPEN_EXISTING, 0, nullptr, nullptr, ERROR_PATH_NOT_FOUND},
      {"a directory", WinPath("dir"), GENERIC_READ, 0, OPEN_EXISTING, 0, nullptr, nullptr,
       ERROR_ACCESS_DENIED},
      {"a directory for writing", WinPath("dir"), kReadWrite, 0, OPEN_ALWAYS, 0, nullptr, nullptr,
       ERROR_ACCESS_DENIED},
      {"an empty name", "", kReadWrite, 0, OPEN_ALWAYS, 0, nullptr, nullptr, ERROR_PATH_NOT_FOUND},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(CreateFileA(c.path.c_str(), c.access, c.share, c.sa, c.disposition, c.flags,
                          c.template_file),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // None of the refused calls may have created f.txt, though most name it with a creating
  // disposition.
  EXPECT_FALSE(std::filesystem::exists(PosixPath("f.txt")));
}

TEST_F(FileTest, ReadWriteAndMoveThePointer) {
  HANDLE h = Open("data.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // The byte at position p is then the digit p, which the loop below reads back.
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &written, nullptr));
  EXPECT_EQ(written, 10u);
  // Seeded so GetFileSize must write 0 into the high part.
  DWORD high = kNotSet;
  EXPECT_EQ(GetFileSize(h, &high), 10u);
  EXPECT_EQ(high, 0u);

  struct Case {
    LONG distance;
    DWORD method;
    DWORD position;  // INVALID_SET_FILE_POINTER: fails and the pointer stays
    DWORD error;
  };
  // Each case starts where the last left the pointer: 3, 3+2=5, 5-1=4, 10-2=8; -11 from the end
  // and -9 from 8 both give -1 and fail, leaving 8; 20 past the end of 10 gives 30.
  constexpr auto kCases = std::to_array<Case>({
      {3, FILE_BEGIN, 3, 0},
      {2, FILE_CURRENT, 5, 0},
      {-1, FILE_CURRENT, 4, 0},
      {-2, FILE_END, 8, 0},
      {-11, FILE_END, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {-9, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {-1, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {0, 3, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
      {1, FILE_BEGIN, 1, 0},
      {20, FILE_END, 30, 0},  // beyond the end: allowed, nothing to read there
  });
  DWORD expected_position = 8;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.distance << " from " << c.method);
    SetLastError(kNotSet);
    EXPECT_EQ(SetFilePointer(h, c.distance, nullptr, c.method), c.position);
    EXPECT_EQ(GetLastError(), c.error);
    if (c.position != INVALID_SET_FILE_POINTER) expected_position = c.position;
    // A move of 0 from the current position reads the pointer back.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), expected_position);
    char got = 0;
    DWORD read = kNotSet;
    ASSERT_TRUE(ReadFile(h, &got, 1, &read, nullptr));
    // At or past position 10 the read succeeds with 0 bytes, the end-of-file result.
    EXPECT_EQ(read, expected_position < 10 ? 1u : 0u);
    if (read == 1) {
      EXPECT_EQ(got, '0' + static_cast<char>(expected_position));
    }
    // The read moved the pointer one on; moving it back lets the next case start from this case's
    // position.
    SetFilePointer(h, static_cast<LONG>(expected_position), nullptr, FILE_BEGIN);
  }

  // A read asks for more than is left: what is there, then nothing.
  SetFilePointer(h, 6, nullptr, FILE_BEGIN);
  char buf[16] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &read, nullptr));
  EXPECT_EQ(std::string(buf, read), "6789");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &read, nullptr));
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, SizesAndPositionsBeyond32Bits) {
  // Made sparse beside the platform, which would allocate 4 GiB growing it;
  // cutting it back allocates nothing.
  Put("big.bin", "");
  // 2^32 + 32 bytes, made by truncate so the file is sparse.
  ASSERT_EQ(truncate(PosixPath("big.bin").c_str(), (off_t{1} << 32) + 32), 0);
  HANDLE h = Open("big.bin", kReadWrite, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The high part is in and out: given 1 with low 16 it asks for 2^32 + 16, and on success it
  // holds the upper half of the new position.
  LONG high = 1;
  SetLastError(kNotSet);
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);  // 4 GiB + 16
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(high, 1);
  // Cuts the file from 2^32 + 32 to 2^32 + 16, read back as low 16 and high 1.
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD size_high = 0;
  EXPECT_EQ(GetFileSize(h, &size_high), 16u);
  EXPECT_EQ(size_high, 1u);

  // Without the high part the new position must fit in 32 bits.
  SetLastError(kNotSet);
  // The end, 2^32 + 16, does not fit in 32 bits, so without a high part the call refuses.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A negative 64-bit distance back to position 0xFFFFFFFF, whose low part
  // is the failure value: the last error tells success apart.
  high = -1;
  SetLastError(kNotSet);
  // High -1 with low -17 is a 64-bit distance of -17; 2^32 + 16 - 17 = 2^32 - 1, whose low half
  // equals the failure value.
  EXPECT_EQ(SetFilePointer(h, -17, &high, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(high, 0);
  high = -1;  // -4 GiB: before the start
  // High -1 with low 0 is -2^32; from 2^32 - 1 that reaches -1, so the move fails and high is left
  // as given.
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(high, -1);
  high = 0;
  SetLastError(kNotSet);
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), 0xFFFFFFFFu);  // it did not move
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, SetEndOfFileCutsAndGrows) {
  Put("end.bin", "abcdefgh");
  HANDLE h = Open("end.bin", kReadWrite, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SetFilePointer(h, 3, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(Get("end.bin"), "abc");
  SetFilePointer(h, 5, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(h));
  // The grown bytes read as zeros, and growing leaves the pointer where it was set.
  EXPECT_EQ(Get("end.bin"), std::string("abc\0\0", 5));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, GrowingAllocatesTheBlocks) {
  // A full file system then fails the growth itself, not a later write
  // through a mapped view.
  HANDLE h = Open("grown.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr LONG kSize = 1 << 20;
  // Growing to 1 MiB through the pointer and SetEndOfFile.
  SetFilePointer(h, kSize, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(h));
  struct stat st;
  ASSERT_EQ(stat(PosixPath("grown.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  // st_blocks counts 512-byte units, so at least 2048 of them must back 1 MiB; a sparse growth
  // would have fewer.
  EXPECT_GE(st.st_blocks * 512, kSize);
  EXPECT_TRUE(CloseHandle(h));
}

// Only regular files open, and never by waiting; with
// FILE_FLAG_OPEN_REPARSE_POINT never through a link either.
TEST_F(FileTest, LinksAndSpecialFiles) {
  Put("target.bin", "victim");
  // A link to a file with content, so a write through a refused link would show.
  ASSERT_EQ(symlink(PosixPath("target.bin").c_str(), PosixPath("link").c_str()), 0);
  ASSERT_EQ(symlink(PosixPath("absent.bin").c_str(), PosixPath("dangling").c_str()), 0);
  // A FIFO with no process at either end.
  ASSERT_EQ(mkfifo(PosixPath("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    DWORD dwAccess;
    DWORD dwDisposition;
    DWORD dwFlags;
    DWORD dwError;  // ERROR_SUCCESS: it opens
  };
  constexpr DWORD kPlain = FILE_ATTRIBUTE_NORMAL;
  constexpr DWORD kNoFollow = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  // Without the no-follow flag a link to a regular file opens; with it any link, dangling or not,
  // is refused; CREATE_NEW on a dangling link reports the name as taken.
  constexpr auto kCases = std::to_array<Case>({
      {"link", kReadWrite, OPEN_EXISTING, kPlain, ERROR_SUCCESS},
      {"link", kReadWrite, OPEN_ALWAYS, kNoFollow, ERROR_ACCESS_DENIED},
      {"link", GENERIC_READ, OPEN_EXISTING, kNoFollow, ERROR_ACCESS_DENIED},
      {"dangling", kReadWrite, OPEN_ALWAYS, kNoFollow, ERROR_ACCESS_DENIED},
      {"dangling", kReadWrite, CREATE_NEW, kNoFollow, ERROR_FILE_EXISTS},
      {"fifo", GENERIC_READ, OPEN_EXISTING, kPlain, ERROR_ACCESS_DENIED},
      {"fifo", kReadWrite, OPEN_ALWAYS, kNoFollow, ERROR_ACCESS_DENIED},
      {"fifo", GENERIC_WRITE, OPEN_ALWAYS, kNoFollow, ERROR_ACCESS_DENIED},  // nobody reads it
      {"target.bin", kReadWrite, OPEN_EXISTING, kNoFollow, ERROR_SUCCESS},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << " flags " << std::hex << c.dwFlags);
    HANDLE h = CreateFileA(WinPath(c.name).c_str(), c.dwAccess, kShareAll, nullptr, c.dwDisposition,
                           c.dwFlags, nullptr);
    if (c.dwError == ERROR_SUCCESS) {
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.dwError);
    }
  }
  EXPECT_EQ(Get("target.bin"), "victim");
  // CREATE_NEW through the dangling link must not have made its target.
  EXPECT_FALSE(std::filesystem::exists(PosixPath("absent.bin")));
}

TEST_F(FileTest, AccessIsChecked) {
  Put("ro.bin", "abc");
  HANDLE reader = Open("ro.bin", GENERIC_READ, OPEN_EXISTING);
  HANDLE writer = Open("ro.bin", GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char buf[4];
  DWORD n = kNotSet;
  SetLastError(0);
  // A read through a write-only handle fails and sets the count to 0.
  EXPECT_FALSE(ReadFile(writer, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing counts as writing, so a read-only handle may not flush.
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(ReadFile(reader, buf, 3, &n, nullptr));
  EXPECT_TRUE(WriteFile(writer, "xyz!", 4, nullptr, nullptr));  // the count may be left out
  // The write started at 0 and runs past the old end, replacing abc with xyz!.
  EXPECT_EQ(Get("ro.bin"), "xyz!");
  EXPECT_TRUE(CloseHandle(reader));
  EXPECT_TRUE(CloseHandle(writer));
}

// File handles are entries of the handle table; their descriptors are never
// inherited, and CloseHandle closes them.
TEST_F(FileTest, HandlesAreKernelHandles) {
  HANDLE h = Open("handle.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Finds this file's descriptor by reading the /proc/self/fd links; -1 when none points at it.
  auto descriptor_of_file = [&]() -> int {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) == PosixPath("handle.bin"))
        return std::stoi(entry.path().filename().string());
    }
    return -1;
  };
  int fd = descriptor_of_file();
  ASSERT_GE(fd, 0);
  // FD_CLOEXEC set: the descriptor is closed across exec, so a started program does not inherit
  // it.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  SetLastError(0);
  EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0), nullptr);  // not a mapping
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(descriptor_of_file(), -1);
  // The closed handle is no longer valid: GetFileSize gives INVALID_FILE_SIZE with
  // ERROR_INVALID_HANDLE, and a second close fails.
  EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));
}

TEST_F(FileTest, DeleteFile) {
  Put("gone.txt", "x");
  EXPECT_TRUE(DeleteFileA(WinPath("gone.txt").c_str()));
  EXPECT_FALSE(std::filesystem::exists(PosixPath("gone.txt")));
  std::filesystem::create_directory(PosixPath("dir"));
  Put("dir/wide.txt", "x");
  const std::string narrow = WinPath("dir\\wide.txt");
  // Widens each byte to one UTF-16 unit, which keeps the name as long as the root path is ASCII.
  const std::u16string wide(narrow.begin(), narrow.end());
  EXPECT_TRUE(DeleteFileW(wide.c_str()));
  EXPECT_FALSE(std::filesystem::exists(PosixPath("dir/wide.txt")));

  struct Case {
    const char* name;
    DWORD error;
  };
  // A missing file, a missing directory on the way, and a directory, which DeleteFile refuses.
  constexpr auto kCases = std::to_array<Case>({
      {"gone.txt", ERROR_FILE_NOT_FOUND},
      {"nowhere\\gone.txt", ERROR_PATH_NOT_FOUND},
      {"dir", ERROR_ACCESS_DENIED},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(DeleteFileA(WinPath(c.name).c_str()));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(FileTest, WideNamesAreUtf8OnDisk) {
  std::string root = Root();
  std::u16string name(root.begin(), root.end());
  // é takes two bytes in UTF-8 and 文 three, as the name checked on disk below spells out.
  name += u"\\caf\u00e9 \u6587.txt";
  HANDLE h = CreateFileW(name.c_str(), kReadWrite, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(std::filesystem::exists(PosixPath("caf\xc3\xa9 \xe6\x96\x87.txt")));

  std::u16string broken(root.begin(), root.end());
  broken += u"\\x";
  broken += static_cast<char16_t>(0xD800);  // a lone surrogate
  SetLastError(0);
  EXPECT_EQ(CreateFileW(broken.c_str(), kReadWrite, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // The whole call fails before any file is made.
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// A file given a descriptor is created for every account whatever the
// umask; default security follows the umask; an existing file keeps its mode.
TEST_F(FileTest, DescriptorsOpenCreatedFilesToEveryAccount) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // A present but null DACL gives every account access, which here becomes mode 0666.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  Put("private.txt", "x");
  chmod(PosixPath("private.txt").c_str(), 0600);

  // 077 would drop the group and other bits from any mode the calls pass.
  mode_t old_umask = umask(077);
  HANDLE with_default = Open("default.txt", kReadWrite, CREATE_NEW);
  HANDLE with_sa = CreateFileA(WinPath("sa.txt").c_str(), kReadWrite, kShareAll, &sa, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE existing = Open("private.txt", kReadWrite, OPEN_ALWAYS);
  // Restored right after the calls so later code sees the old mask.
  umask(old_umask);
  for (HANDLE h : {with_default, with_sa, existing}) {
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  auto mode_of = [&](const char* name) {
    struct stat st {};
    stat(PosixPath(name).c_str(), &st);
    return st.st_mode & 07777;
  };
  // Default security gives 0666 masked by 077, 0600; the null DACL is not masked; OPEN_ALWAYS
  // leaves the existing 0600 file as it was.
  EXPECT_EQ(mode_of("default.txt"), 0600u);
  EXPECT_EQ(mode_of("sa.txt"), 0666u);
  EXPECT_EQ(mode_of("private.txt"), 0600u);
}

// Restores TMPDIR and the current directory that a test changes.
class FileEnvironmentTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset TMPDIR stays nullopt, so TearDown unsets it again instead of leaving an empty
    // value.
    if (tmpdir != nullptr) saved_tmpdir_ = tmpdir;
    saved_cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    if (saved_tmpdir_)
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    // Moves out of the test's directory before the base fixture's TearDown runs.
    std::filesystem::current_path(saved_cwd_);
    FileTest::TearDown();
  }

 private:
  std::optional<std::string> saved_tmpdir_;
  std::filesystem::path saved_cwd_;
};

TEST_F(FileEnvironmentTest, TempPathEndsWithASeparator) {
  struct Case {
    const char* tmpdir;  // null: unset
    const char* expected;
  };
  // Unset or empty TMPDIR falls back to /tmp/; the trailing separator is added only when missing.
  constexpr auto kCases = std::to_array<Case>({
      {nullptr, "/tmp/"},
      {"", "/tmp/"},
      {"/var/spool/x", "/var/spool/x/"},
      {"/var/spool/x/", "/var/spool/x/"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "unset" : c.tmpdir);
    if (c.tmpdir == nullptr)
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", c.tmpdir, 1);
    char buf[MAX_PATH];
    // The result is the length without the terminator.
    EXPECT_EQ(GetTempPathA(MAX_PATH, buf), std::strlen(c.expected));
    EXPECT_STREQ(buf, c.expected);
  }
}

// The size contract of both calls and both widths, on a text whose UTF-16
// length differs from its UTF-8 length.
TEST_F(FileEnvironmentTest, PathQueriesFollowTheWindowsSizeContract) {
  std::filesystem::create_directory(PosixPath("d\xc3\xa9j\xc3\xa0"));  // "déjà"
  // canonical resolves any links in the root, so the expected strings match the current directory
  // as the system reports it.
  const std::string dir = std::filesystem::canonical(PosixPath("d\xc3\xa9j\xc3\xa0")).string();
  setenv("TMPDIR", dir.c_str(), 1);
  std::filesystem::current_path(dir);
  // The temp path ends with a separator; the current directory does not.
  const std::string temp_a = dir + "/";
  const std::u16string temp_w = vlt::Utf8ToUtf16(temp_a);
  const std::u16string cwd_w = vlt::Utf8ToUtf16(dir);

  struct Query {
    const char* what;
    DWORD (*a)(DWORD, LPSTR);
    DWORD (*w)(DWORD, LPWSTR);
    std::string expected_a;
    std::u16string expected_w;
  };
  const auto kQueries = std::to_array<Query>({
      {"temp", GetTempPathA, GetTempPathW, temp_a, temp_w},
      {"current", GetCurrentDirectoryA, GetCurrentDirectoryW, dir, cwd_w},
  });
  for (const Query& q : kQueries) {
    SCOPED_TRACE(q.what);
    const auto len_a = static_cast<DWORD>(q.expected_a.size());
    const auto len_w = static_cast<DWORD>(q.expected_w.size());
    // é and à take two UTF-8 bytes each but one UTF-16 unit, so the lengths differ by 2 and a
    // mix-up of the widths would show.
    ASSERT_NE(len_a, len_w);
    // A zero-size buffer asks for the size: the length plus one for the terminator.
    EXPECT_EQ(q.a(0, nullptr), len_a + 1);
    EXPECT_EQ(q.w(0, nullptr), len_w + 1);

    // No room for the terminator: the size needed, the buffer untouched.
    std::string a(len_a, '#');
    EXPECT_EQ(q.a(len_a, a.data()), len_a + 1);
    EXPECT_EQ(a, std::string(len_a, '#'));
    std::u16string w(len_w, u'#');
    EXPECT_EQ(q.w(len_w, w.data()), len_w + 1);
    EXPECT_EQ(w, std::u16string(len_w, u'#'));

    // Exactly enough room: the length without the terminator.
    a.assign(len_a + 1, '#');
    EXPECT_EQ(q.a(len_a + 1, a.data()), len_a);
    EXPECT_EQ(a, q.expected_a + '\0');
    w.assign(len_w + 1, u'#');
    EXPECT_EQ(q.w(len_w + 1, w.data()), len_w);
    EXPECT_EQ(w, q.expected_w + u'\0');
  }

  // A relative name is resolved against the current directory.
  HANDLE h = CreateFileA("rel.txt", kReadWrite, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::exists(dir + "/rel.txt"));
}

// The buffer file as the client library opens, sizes and maps it.
class MappingTest : public FileTest {
 protected:
  // 64 KiB, the size the buffer file is grown to.
  static constexpr DWORD kSize = 65536;

  // Opens "QNIPC.qnd", sized to kSize when this call created it.
  HANDLE OpenBuffer() const {
    HANDLE h = Open("QNIPC.qnd");
    // The last error after CreateFile tells a new file from an existing one, so only the creator
    // sizes it and a later opener neither cuts nor grows it.
    if (h != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS) {
      SetFilePointer(h, kSize, nullptr, FILE_BEGIN);
      SetEndOfFile(h);
    }
    return h;
  }
};

TEST_F(MappingTest, ViewIsSharedBetweenProcesses) {
  HANDLE file = OpenBuffer();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Sizes of 0 map the whole file, under a name.
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, "Global\\QN_MAP");
  ASSERT_NE(mapping, nullptr);
  // volatile makes each access go to the shared memory, so the waits see the other process's
  // stores.
  auto* view = static_cast<volatile char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);

  // Polls one byte every millisecond for up to 30 seconds; returns whether it arrived.
  auto wait_for = [&](size_t offset, char value) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (view[offset] != value && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return view[offset] == value;
  };

  // The child runs this same test with the writer role; the parent already made the file, so
  // OpenBuffer in the child leaves its size alone.
  if (ChildRole() == "writer") {
    // The child writes at both ends and waits, still running, for the reply.
    view[0] = 'C';
    view[kSize - 1] = 'c';
    // Tells the parent the bytes are in place.
    vlt::testing::Signal("written");
    // The child stays alive until the parent's byte arrives, so the view is shown shared while
    // both have it mapped.
    EXPECT_TRUE(wait_for(1, 'P'));
    return;
  }
  vlt::testing::ChildProcess child = vlt::testing::StartChild("writer");
  ASSERT_TRUE(child.WaitFor("written"));
  EXPECT_EQ(view[0], 'C');
  EXPECT_EQ(view[kSize - 1], 'c');
  view[1] = 'P';
  // Exit 0 means the child saw the parent's byte and its assertions held.
  EXPECT_EQ(child.WaitExitCode(), 0);

  // Flushed and unmapped before the file is read back through the standard library; both
  // processes' bytes must be in it, at the same size.
  EXPECT_TRUE(FlushViewOfFile(const_cast<char*>(view), 0));
  EXPECT_TRUE(UnmapViewOfFile(const_cast<char*>(view)));
  EXPECT_TRUE(CloseHandle(mapping));
  EXPECT_TRUE(CloseHandle(file));
  std::optional<std::string> content = Get("QNIPC.qnd");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->size(), kSize);
  EXPECT_EQ(content->substr(0, 2), "CP");
  EXPECT_EQ(content->back(), 'c');
}

TEST_F(MappingTest, MappingArgumentsAndViewLifetime) {
  Put("ro.bin", "read only");
  HANDLE reader = Open("ro.bin", GENERIC_READ, OPEN_EXISTING);
  HANDLE writer = Open("ro.bin", GENERIC_WRITE, OPEN_EXISTING);
  HANDLE empty = Open("empty.bin");
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  ASSERT_NE(empty, INVALID_HANDLE_VALUE);
  // nLength 1 instead of the structure's size.
  SECURITY_ATTRIBUTES bad_sa{1, nullptr, FALSE};

  struct MappingCase {
    const char* what;
    HANDLE file;
    DWORD protect;
    DWORD size_low;
    LPSECURITY_ATTRIBUTES sa;
    DWORD error;
  };
  // An empty file has nothing to map when no size is given; a maximum size, execute protection, a
  // missing or closed handle, protection beyond the file's access and a bad structure are each
  // refused.
  const auto kMappingCases = std::to_array<MappingCase>({
      {"an empty file", empty, PAGE_READWRITE, 0, nullptr, ERROR_FILE_INVALID},
      {"a maximum size", reader, PAGE_READONLY, 4, nullptr, ERROR_INVALID_PARAMETER},
      {"PAGE_EXECUTE", reader, 0x10, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"no file", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"a closed handle", reinterpret_cast<HANDLE>(0x7FFC), PAGE_READONLY, 0, nullptr,
       ERROR_INVALID_HANDLE},
      {"read-write of a read-only file", reader, PAGE_READWRITE, 0, nullptr, ERROR_ACCESS_DENIED},
      {"a write-only file", writer, PAGE_READONLY, 0, nullptr, ERROR_ACCESS_DENIED},
      {"bad attributes", reader, PAGE_READONLY, 0, &bad_sa, ERROR_INVALID_PARAMETER},
  });
  for (const MappingCase& c : kMappingCases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingA(c.file, c.sa, c.protect, 0, c.size_low, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }

  SetLastError(kNotSet);
  HANDLE mapping = CreateFileMappingW(reader, nullptr, PAGE_READONLY, 0, 0, u"Global\\QN_MAP");
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // never ERROR_ALREADY_EXISTS
  // The same name again also leaves 0, and gives a handle that closes.
  HANDLE second = CreateFileMappingW(reader, nullptr, PAGE_READONLY, 0, 0, u"Global\\QN_MAP");
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_TRUE(CloseHandle(second));

  struct ViewCase {
    const char* what;
    DWORD access;
    DWORD offset;
    SIZE_T size;
    DWORD error;
  };
  // Views: writing or all access on a read-only mapping, no access, copy on write, a nonzero
  // offset, and 10 bytes of a 9-byte file.
  constexpr auto kViewCases = std::to_array<ViewCase>({
      {"writing a read-only mapping", FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {"all access to a read-only mapping", FILE_MAP_ALL_ACCESS, 0, 0, ERROR_ACCESS_DENIED},
      {"no access", 0, 0, 0, ERROR_INVALID_PARAMETER},
      {"copy on write", 0x0001, 0, 0, ERROR_INVALID_PARAMETER},
      {"an offset", FILE_MAP_READ, 65536, 0, ERROR_INVALID_PARAMETER},
      {"more than the mapping", FILE_MAP_READ, 0, 10, ERROR_ACCESS_DENIED},
  });
  for (const ViewCase& c : kViewCases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(mapping, c.access, 0, c.offset, c.size), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }

  // A view outlives its mapping and file handles.
  auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  auto* part = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4));
  ASSERT_NE(part, nullptr);
  // Every handle is closed; both views must still read the file's bytes.
  for (HANDLE h : {mapping, reader, writer, empty}) EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(std::string(view, 9), "read only");
  EXPECT_EQ(std::string(part, 4), "read");
  // Flushing a range inside a view is accepted.
  EXPECT_TRUE(FlushViewOfFile(view + 5, 2));

  SetLastError(0);
  // Unmapping needs the view's start; an address inside it fails with ERROR_INVALID_ADDRESS.
  EXPECT_FALSE(UnmapViewOfFile(view + 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(UnmapViewOfFile(part));
  SetLastError(0);
  // A view already unmapped can be neither unmapped nor flushed again.
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_FALSE(FlushViewOfFile(view, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

// Each system call the attach depends on can be made to fail once; the call
// after it works again.
TEST_F(MappingTest, InjectedFailures) {
  // What the cases share; the munmap case replaces view with a new one.
  struct State {
    std::string root;
    HANDLE file;
    HANDLE mapping;
    void* view;
  };
  struct Case {
    const char* name;
    int err;
    DWORD error;
    bool (*call)(State&);  // true when the call succeeded
  };
  // Each case names a system call, the errno it fails with and the last error expected: ENOSPC
  // from write gives ERROR_DISK_FULL, EIO from read ERROR_GEN_FAILURE; the two fstat cases reach
  // that call through GetFileSize and CreateFileMapping.
  const auto kCases = std::to_array<Case>({
      {"open", EACCES, ERROR_ACCESS_DENIED,
       [](State& s) {
         HANDLE h = CreateFileA((s.root + "/other").c_str(), kReadWrite, 0, nullptr, OPEN_ALWAYS, 0,
                                nullptr);
         // CloseHandle runs only when the open worked.
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {"fstat", EIO, ERROR_GEN_FAILURE,
       [](State& s) { return GetFileSize(s.file, nullptr) != INVALID_FILE_SIZE; }},
      {"fstat", ENOMEM, ERROR_NOT_ENOUGH_MEMORY,
       [](State& s) {
         HANDLE m = CreateFileMappingA(s.file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
         return m != nullptr && CloseHandle(m);
       }},
      {"ftruncate", ENOSPC, ERROR_DISK_FULL,
       [](State& s) { return SetEndOfFile(s.file) != FALSE; }},
      {"read", EIO, ERROR_GEN_FAILURE,
       [](State& s) {
         char c;
         DWORD n;
         return ReadFile(s.file, &c, 1, &n, nullptr) != FALSE;
       }},
      {"write", ENOSPC, ERROR_DISK_FULL,
       [](State& s) {
         DWORD n;
         return WriteFile(s.file, "x", 1, &n, nullptr) != FALSE;
       }},
      {"mmap", ENOMEM, ERROR_NOT_ENOUGH_MEMORY,
       [](State& s) {
         void* v = MapViewOfFile(s.mapping, FILE_MAP_WRITE, 0, 0, 0);
         return v != nullptr && UnmapViewOfFile(v);
       }},
      {"msync", EIO, ERROR_GEN_FAILURE,
       [](State& s) { return FlushViewOfFile(s.view, 0) != FALSE; }},
      {"munmap", EINVAL, ERROR_INVALID_PARAMETER,
       [](State& s) {
         // The view stays mapped after a failure; the retry unmaps it.
         if (!UnmapViewOfFile(s.view)) return false;
         s.view = MapViewOfFile(s.mapping, FILE_MAP_WRITE, 0, 0, 0);
         return s.view != nullptr;
       }},
  });
  // OpenBuffer gives a 64 KiB file, so the whole-file mapping and view below have a size.
  State s{Root(), OpenBuffer(), nullptr, nullptr};
  ASSERT_NE(s.file, INVALID_HANDLE_VALUE);
  s.mapping = CreateFileMappingA(s.file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(s.mapping, nullptr);
  s.view = MapViewOfFile(s.mapping, FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_NE(s.view, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Makes the named call fail once with c.err; the second c.call below must then succeed.
    vlt::test::FailCall(c.name, 1, c.err);
    SetLastError(0);
    EXPECT_FALSE(c.call(s));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_TRUE(c.call(s));
  }
  // Drops any failure still set, so none reaches the cleanup below.
  vlt::test::ClearFailures();
  EXPECT_TRUE(UnmapViewOfFile(s.view));
  EXPECT_TRUE(CloseHandle(s.mapping));
  EXPECT_TRUE(CloseHandle(s.file));
}

}  // namespace
