/*
 * Tests the module layer, which maps Windows module calls onto the program and the shared
 * libraries loaded into it. A module handle is the base address of the image, so GetModuleHandleA,
 * GetModuleFileNameA/W and the AllocationBase that VirtualQuery reports for code or data all
 * agree. VirtualQuery also describes anonymous mappings and free gaps. GetModuleFileName follows
 * the Windows rules for cutting a name that does not fit.
 */
#include "vlt/module.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <memory>
#include <string>

#include "vlt/error.h"
#include "vlt/text.h"

// Declared here and defined in the test library, so taking its address and calling it refers to
// code in that library.
int VltTestLibraryFunction();  // in module_test_library

namespace {

// readlink writes no terminator, so the returned count sets the length; on failure the result is
// empty.
std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Initialised to a nonzero value, so its address lies in the program image's data rather than in
// anonymous memory.
int g_program_data = 1;

TEST(ModuleTest, TheProgramIsTheNullModule) {
  HMODULE program = GetModuleHandleA(nullptr);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(GetModuleHandleW(nullptr), program);

  char path[PATH_MAX];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  EXPECT_EQ(std::string(path, n), ProgramPath());
  EXPECT_EQ(GetModuleFileNameA(program, path, sizeof path), n);
  EXPECT_EQ(std::string(path, n), ProgramPath());
  WCHAR wide[PATH_MAX];
  DWORD wn = GetModuleFileNameW(program, wide, PATH_MAX);
  EXPECT_EQ(vlt::Utf16ToUtf8(std::u16string(wide, wn)), ProgramPath());

  // By its file name and by its full path.
  std::string name = ProgramPath().substr(ProgramPath().rfind('/') + 1);
  EXPECT_EQ(GetModuleHandleA(name.c_str()), program);
  EXPECT_EQ(GetModuleHandleW(vlt::Utf8ToUtf16(ProgramPath()).c_str()), program);
}

TEST(ModuleTest, ASharedLibraryIsAModuleOfItsOwn) {
  HMODULE library = GetModuleHandleA(VLT_TEST_LIBRARY_NAME);
  ASSERT_NE(library, nullptr);
  EXPECT_NE(library, GetModuleHandleA(nullptr));
  char path[PATH_MAX];
  DWORD n = GetModuleFileNameA(library, path, sizeof path);
  EXPECT_EQ(std::string(path, n), VLT_TEST_LIBRARY_PATH);
  EXPECT_EQ(VltTestLibraryFunction(), 42);

  SetLastError(0);
  EXPECT_EQ(GetModuleHandleA("libnot-loaded.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // A name must match a loaded module in full; a longer name is not a match.
  EXPECT_EQ(GetModuleHandleA(VLT_TEST_LIBRARY_NAME "x"), nullptr);
}

TEST(ModuleTest, TheAllocationBaseOfAnAddressIsItsModule) {
  struct Case {
    const char* what;
    const void* address;
    HMODULE module;
  };
  HMODULE program = GetModuleHandleA(nullptr);
  HMODULE library = GetModuleHandleA(VLT_TEST_LIBRARY_NAME);
  const auto kCases = std::to_array<Case>({
      {"program code", reinterpret_cast<const void*>(&ProgramPath), program},
      {"program data", &g_program_data, program},
      {"library code", reinterpret_cast<const void*>(&VltTestLibraryFunction), library},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(c.address, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.AllocationBase, c.module);
    EXPECT_EQ(info.State, MEM_COMMIT);
    EXPECT_EQ(info.Type, MEM_IMAGE);
    auto base = reinterpret_cast<UINT_PTR>(info.BaseAddress);
    auto address = reinterpret_cast<UINT_PTR>(c.address);
    EXPECT_LE(base, address);
    EXPECT_GT(base + info.RegionSize, address);
    // BaseAddress is the start of the page containing the address, so it is page-aligned.
    EXPECT_EQ(base % static_cast<UINT_PTR>(sysconf(_SC_PAGESIZE)), 0u);
  }
  MEMORY_BASIC_INFORMATION code{};
  VirtualQuery(reinterpret_cast<const void*>(&ProgramPath), &code, sizeof code);
  EXPECT_EQ(code.Protect, PAGE_EXECUTE_READ);
}

TEST(ModuleTest, VirtualQueryTellsOtherMemoryApart) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapping =
      mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // The last page given back leaves a free gap behind the mapping.
  ASSERT_EQ(munmap(static_cast<char*>(mapping) + 2 * page, page), 0);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_EQ(VirtualQuery(static_cast<char*>(mapping) + page + 5, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Type, MEM_PRIVATE);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  // The query rounds down to the start of the second page, and the region runs to the end of the
  // mapping: one page.
  EXPECT_EQ(info.BaseAddress, static_cast<char*>(mapping) + page);
  EXPECT_EQ(info.RegionSize, page);

  MEMORY_BASIC_INFORMATION gap{};
  const char* free_page = static_cast<char*>(mapping) + 2 * page;
  bool free = VirtualQuery(free_page, &gap, sizeof gap) == sizeof gap && gap.State == MEM_FREE;
  // The values in gap were captured before this unmap, so freeing the rest of the mapping does not
  // change them.
  munmap(mapping, 2 * page);
  // Another thread may have mapped the page meanwhile; then there is nothing to check.
  if (free) {
    EXPECT_EQ(gap.AllocationBase, nullptr);
    EXPECT_EQ(gap.BaseAddress, free_page);
  }

  SetLastError(0);
  // A buffer one byte short of the structure is refused, not partly filled.
  EXPECT_EQ(VirtualQuery(&info, &info, sizeof info - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The Windows contract: a path that does not fit is cut, terminated, and
// reported with the buffer's size and ERROR_INSUFFICIENT_BUFFER.
TEST(ModuleTest, FileNamesThatDoNotFitAreCut) {
  const std::string path = ProgramPath();
  const DWORD len = static_cast<DWORD>(path.size());
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;  // 0: unchanged
  };
  // For size s the call keeps min(len, s - 1) characters plus a terminator. Size len + 1 fits
  // exactly and returns len. Size len keeps len - 1 characters, and sizes 2 and 1 keep one and
  // none; each of these returns the buffer size. Size 0 writes nothing.
  const auto kCases = std::to_array<Case>({
      {len + 1, len, 0},
      {len, len, ERROR_INSUFFICIENT_BUFFER},
      {2, 2, ERROR_INSUFFICIENT_BUFFER},
      {1, 1, ERROR_INSUFFICIENT_BUFFER},
      {0, 0, ERROR_INSUFFICIENT_BUFFER},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    // The fill of '#' shows that nothing is written past the terminator.
    std::string narrow(len + 2, '#');
    std::u16string wide(len + 2, u'#');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(nullptr, narrow.data(), c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, wide.data(), c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    if (c.size == 0) {
      EXPECT_EQ(narrow[0], '#');
      continue;
    }
    DWORD kept = std::min(len, c.size - 1);
    EXPECT_EQ(narrow.substr(0, kept + 2), path.substr(0, kept) + '\0' + '#');
    EXPECT_EQ(wide.substr(0, kept + 2), vlt::Utf8ToUtf16(path.substr(0, kept)) + u'\0' + u'#');
  }
}

TEST(ModuleTest, UnknownHandlesAreNoModules) {
  char path[16];
  int local = 0;
  for (const void* bogus :
       {static_cast<const void*>(&local), static_cast<const void*>(&g_program_data)}) {
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(static_cast<HMODULE>(const_cast<void*>(bogus)), path, sizeof path),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
}

}  // namespace
