/*
 * Tests the string-resource layer. A vlt::StringTable built from a span of id/text pairs makes
 * those strings loadable under the module whose image holds the entries, and LoadStringW and
 * LoadStringA look them up by module handle and id. The tests check which module a table belongs
 * to, and that a table's strings go away when it is destroyed. They also check truncation to the
 * caller's buffer, the zero-size pointer form, and the error codes for missing, empty and
 * unknown-module lookups. The last test checks that the ANSI form converts to UTF-8 without
 * cutting a multi-byte character.
 */
#include "vlt/resource.h"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>

#include "vlt/error.h"
#include "vlt/module.h"

// Its entries, including id 7001, are compiled into the test shared library, so a table built from
// them belongs to that library rather than to the executable.
std::span<const vlt::StringResource> VltTestLibraryStrings();  // in module_test_library

namespace {

constexpr UINT kHello = 101;
constexpr UINT kEmpty = 102;
constexpr UINT kNonAscii = 103;
constexpr UINT kMissing = 199;

constexpr vlt::StringResource kStrings[] = {
    {kHello, u"Hello, world"},
    {kEmpty, u""},
    // ü takes two bytes in UTF-8, € three, 𝄞 four (a surrogate pair in UTF-16).
    {kNonAscii, u"Gr\u00FC\u00DFe \u20AC \U0001D11E!"},
};
// Lives for the whole run, so every test can reach these entries through a null module handle or
// through g_strings.module().
const vlt::StringTable g_strings(kStrings);

TEST(StringTableTest, BelongsToTheModuleOfItsEntries) {
  EXPECT_EQ(g_strings.module(), GetModuleHandleA(nullptr));

  // Entries compiled into a shared library make a table of that library.
  vlt::StringTable library_table(VltTestLibraryStrings());
  HMODULE library = GetModuleHandleA(VLT_TEST_LIBRARY_NAME);
  EXPECT_EQ(library_table.module(), library);
  WCHAR buf[32];
  // 16 is the length of "From the library". The id is found only under the library's handle, and
  // the executable's own ids are not visible through that handle either.
  EXPECT_EQ(LoadStringW(library, 7001, buf, 32), 16);
  EXPECT_EQ(std::u16string(buf), u"From the library");
  SetLastError(0);
  EXPECT_EQ(LoadStringW(nullptr, 7001, buf, 32), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  SetLastError(0);
  EXPECT_EQ(LoadStringW(library, kHello, buf, 32), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST(StringTableTest, AnUnloadedTableIsGone) {
  HMODULE library = GetModuleHandleA(VLT_TEST_LIBRARY_NAME);
  { vlt::StringTable library_table(VltTestLibraryStrings()); }
  WCHAR buf[32];
  SetLastError(0);
  // The library is still loaded, so the failure is ERROR_RESOURCE_DATA_NOT_FOUND rather than the
  // name-not-found error that an unknown id in a live table gives.
  EXPECT_EQ(LoadStringW(library, 7001, buf, 32), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

struct LoadCase {
  int size;    // cchBufferMax
  int result;  // characters copied
  const char16_t* text;
};

TEST(LoadStringTest, CopiesAtMostTheBufferLessOneAndATerminator) {
  constexpr auto kCases = std::to_array<LoadCase>({
      {64, 12, u"Hello, world"},
      {13, 12, u"Hello, world"},
      {12, 11, u"Hello, worl"},
      {2, 1, u"H"},
      {1, 0, u""},
  });
  // A null handle and the table's explicit module reach the same entries, so each case runs under
  // both.
  for (HINSTANCE module : {static_cast<HINSTANCE>(nullptr), g_strings.module()}) {
    for (const LoadCase& c : kCases) {
      SCOPED_TRACE(c.size);
      // The '#' fill shows that exactly one terminator is written after the copied text and
      // nothing beyond it. For size 12, 11 characters are copied, '\0' lands at index 11 and index
      // 12 stays '#'.
      std::u16string buf(66, u'#');
      EXPECT_EQ(LoadStringW(module, kHello, buf.data(), c.size), c.result);
      EXPECT_EQ(buf.substr(0, static_cast<size_t>(c.result) + 2),
                std::u16string(c.text) + u'\0' + u'#');
    }
  }
}

TEST(LoadStringTest, ZeroSizeGivesAPointerToTheString) {
  const WCHAR* text = nullptr;
  // With cchBufferMax 0 the buffer argument receives a read-only pointer, hence the address of
  // text behind the LPWSTR cast; the return value is the full length, 12.
  EXPECT_EQ(LoadStringW(nullptr, kHello, reinterpret_cast<LPWSTR>(&text), 0), 12);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, 12), u"Hello, world");
  // The same storage every time: the string itself, not a copy.
  const WCHAR* again = nullptr;
  LoadStringW(nullptr, kHello, reinterpret_cast<LPWSTR>(&again), 0);
  EXPECT_EQ(again, text);
}

TEST(LoadStringTest, MissingAndEmptyStringsGiveZero) {
  struct Case {
    HINSTANCE module;
    UINT id;
    DWORD error;
  };
  // A stack address stands for a handle that has no table, which gives a data-not-found error
  // rather than name-not-found.
  int local = 0;
  const auto kCases = std::to_array<Case>({
      {nullptr, kMissing, ERROR_RESOURCE_NAME_NOT_FOUND},
      {nullptr, kEmpty, ERROR_RESOURCE_NAME_NOT_FOUND},
      {reinterpret_cast<HINSTANCE>(&local), kHello, ERROR_RESOURCE_DATA_NOT_FOUND},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    // Only element 0 starts as '#'. The zero check therefore shows that a terminator is written
    // even when the lookup fails.
    WCHAR wide[8] = {u'#'};
    char narrow[8] = {'#'};
    SetLastError(0);
    EXPECT_EQ(LoadStringW(c.module, c.id, wide, 8), 0);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(wide[0], 0);
    SetLastError(0);
    EXPECT_EQ(LoadStringA(c.module, c.id, narrow, 8), 0);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(narrow[0], 0);
  }
  SetLastError(0);
  // A null buffer with a nonzero size is rejected rather than treated as the pointer form.
  EXPECT_EQ(LoadStringW(nullptr, kHello, nullptr, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LoadStringTest, TheAnsiFormConvertsAndNeverSplitsACharacter) {
  // "Grüße € 𝄞!" is 1 + 1 + 2 + 2 + 1 + 1 + 3 + 1 + 4 + 1 = 17 bytes in UTF-8.
  const std::string full =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9D\x84\x9E!";
  struct Case {
    int size;
    size_t kept;
  };
  constexpr auto kCases = std::to_array<Case>({
      {64, 17},
      {18, 17},
      {17, 16},
      {16, 12},
      {13, 12},
      {12, 11},
      {11, 8},
      {4, 2},
      {3, 2},
      {2, 1},
      {1, 0},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    std::string buf(66, '#');
    // Size 16 leaves room for 15 bytes, but the 4-byte character occupies bytes 13 to 16, so only
    // 12 are kept. Size 11 leaves room for 10, which would split the 3-byte € at bytes 9 to 11, so
    // 8 are kept.
    EXPECT_EQ(LoadStringA(nullptr, kNonAscii, buf.data(), c.size), static_cast<int>(c.kept));
    EXPECT_EQ(buf.substr(0, c.kept + 2), full.substr(0, c.kept) + '\0' + '#');
  }
  SetLastError(0);
  char buf[4];
  // Unlike the wide form, the ANSI form has no zero-size pointer mode: size 0 fails.
  EXPECT_EQ(LoadStringA(nullptr, kHello, buf, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
