/*
 * Tests FormatMessage, LocalAlloc and the loading of message files as data modules. The messages
 * in kMessages form a table that FORMAT_MESSAGE_FROM_HMODULE finds with a null source, while
 * system error codes come from FORMAT_MESSAGE_FROM_SYSTEM. The FormatW and FormatA helpers pass
 * inserts as a DWORD_PTR array through the va_list* parameter, which FORMAT_MESSAGE_ARGUMENT_ARRAY
 * makes FormatMessage read as an array. MessageFileTest writes .mc text files into a private
 * machine root. It loads them with LoadLibraryExA as data files and reads parse errors from a
 * debug log that the platform writes.
 */
#include "vlt/message.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/module.h"
#include "vlt/resource.h"
#include "vlt/text.h"

namespace {

// Message 3 ends at %0, so the text after it never appears and no line break is added. Message 4
// uses the escapes %% for %, %. for a bare period, %t for a tab and %n for a line break.
constexpr vlt::MessageResource kMessages[] = {
    {1, u"%1 and %2.\r\n"},
    {2, u"%2 before %1, %1 again.\r\n"},
    {3, u"Number %1!d!, hex %2!08X!, text %3!s!.%0 never shown"},
    {4, u"100%% sure%. Tab%tend%nnext line\r\n"},
    {5, u"The quick brown fox\r\njumps over the lazy dog\r\n"},
    {6, u"first%nsecond line"},
    {7, u"abcdefghij kl"},
    {8, u"%1!f!"},
    {9, u"%1!S! and %2!s!"},
};
// Building the table at namespace scope makes these ids available to FormatMessage before any test
// runs.
const vlt::MessageTable g_messages(kMessages);

// On failure n is 0, so the result is an empty string and the caller's comparison fails visibly.
std::u16string FormatW(DWORD flags, LPCVOID source, DWORD id, const DWORD_PTR* args,
                       DWORD language = 0) {
  WCHAR buf[512];
  DWORD n = FormatMessageW(flags, source, id, language, buf, 512,
                           reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  return std::u16string(buf, n);
}

std::string FormatA(DWORD flags, LPCVOID source, DWORD id, const DWORD_PTR* args,
                    DWORD language = 0) {
  char buf[512];
  DWORD n = FormatMessageA(flags, source, id, language, buf, 512,
                           reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  return std::string(buf, n);
}

// FormatMessageW with its inserts as a va_list.
std::u16string FormatWithList(DWORD id, ...) {
  va_list args;
  va_start(args, id);
  WCHAR buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, nullptr, id, 0, buf, 512, &args);
  va_end(args);
  return std::u16string(buf, n);
}

// W and A pack a string pointer into an insert slot.
DWORD_PTR W(const char16_t* s) { return reinterpret_cast<DWORD_PTR>(s); }
DWORD_PTR A(const char* s) { return reinterpret_cast<DWORD_PTR>(s); }

TEST(FormatMessageTest, SystemTextsEndInALineBreak) {
  struct Case {
    DWORD code;
    DWORD flags;
    const char16_t* text;
  };
  constexpr auto kCases = std::to_array<Case>({
      {ERROR_ACCESS_DENIED, 0, u"Access is denied.\r\n"},
      {ERROR_ACCESS_DENIED, FORMAT_MESSAGE_MAX_WIDTH_MASK, u"Access is denied. "},
      {ERROR_SUCCESS, 0, u"The operation completed successfully.\r\n"},
      {WAIT_TIMEOUT, 0, u"The wait operation timed out.\r\n"},
      {ERROR_BAD_EXE_FORMAT, FORMAT_MESSAGE_IGNORE_INSERTS,
       u"%1 is not a valid Win32 application.\r\n"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // These language ids all select the same English system texts, while 0x407 is refused in the
    // next test.
    for (DWORD language : {0x000u, 0x400u, 0x800u, 0x409u}) {
      EXPECT_EQ(FormatW(FORMAT_MESSAGE_FROM_SYSTEM | c.flags, nullptr, c.code, nullptr, language),
                c.text);
    }
    EXPECT_EQ(FormatA(FORMAT_MESSAGE_FROM_SYSTEM | c.flags, nullptr, c.code, nullptr),
              vlt::Utf16ToUtf8(c.text));
  }
  const DWORD_PTR program[] = {W(u"prog.exe")};
  // With an argument array the system text's %1 is replaced; with FORMAT_MESSAGE_IGNORE_INSERTS
  // above it stayed literal.
  EXPECT_EQ(FormatW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                    ERROR_BAD_EXE_FORMAT, program),
            u"prog.exe is not a valid Win32 application.\r\n");
}

TEST(FormatMessageTest, FailuresSetTheirErrors) {
  struct Case {
    const char* what;
    DWORD flags;
    DWORD code;
    DWORD language;
    DWORD error;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"no system text", FORMAT_MESSAGE_FROM_SYSTEM, 0x20001234, 0, ERROR_MR_MID_NOT_FOUND},
      {"no such message", FORMAT_MESSAGE_FROM_HMODULE, 99, 0, ERROR_MR_MID_NOT_FOUND},
      {"inserts without arguments", FORMAT_MESSAGE_FROM_SYSTEM, ERROR_BAD_EXE_FORMAT, 0,
       ERROR_INVALID_PARAMETER},
      {"another language", FORMAT_MESSAGE_FROM_SYSTEM, ERROR_ACCESS_DENIED, 0x407,
       ERROR_RESOURCE_LANG_NOT_FOUND},
      {"no source", 0, ERROR_ACCESS_DENIED, 0, ERROR_INVALID_PARAMETER},
      {"from a string", FORMAT_MESSAGE_FROM_STRING, ERROR_ACCESS_DENIED, 0,
       ERROR_INVALID_PARAMETER},
      {"floating point", FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, 8, 0,
       ERROR_INVALID_PARAMETER},
  });
  const DWORD_PTR args[] = {0, 0, 0};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    WCHAR buf[64] = {};
    SetLastError(0);
    // Only the argument-array cases get a non-null array; the others pass nullptr as their
    // va_list.
    const DWORD_PTR* arguments = (c.flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0 ? args : nullptr;
    EXPECT_EQ(FormatMessageW(c.flags, nullptr, c.code, c.language, buf, 64,
                             reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments))),
              0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A module without a message table.
  int local = 0;
  WCHAR buf[64];
  SetLastError(0);
  // The address of a local is not a module with a message table, hence
  // ERROR_RESOURCE_TYPE_NOT_FOUND rather than a missing message.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, &local, 1, 0, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  // The module first, then the system.
  const DWORD kBoth = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
  // ERROR_INVALID_PARAMETER is not in the program's table, so the search falls through to the
  // system text. Id 5 is in the table, and the table's text is used.
  EXPECT_EQ(FormatW(kBoth, nullptr, ERROR_INVALID_PARAMETER, nullptr),
            u"The parameter is incorrect.\r\n");
  EXPECT_EQ(FormatW(kBoth, nullptr, 5, nullptr),
            u"The quick brown fox\r\njumps over the lazy dog\r\n");
}

TEST(FormatMessageTest, EscapesInsertsAndLineWidths) {
  struct Case {
    DWORD id;
    DWORD flags;
    // Three slots cover every message; unused ones stay zero.
    std::array<DWORD_PTR, 3> args;
    const char16_t* text;
  };
  const DWORD_PTR one = W(u"one"), two = W(u"two");
  const auto kCases = std::to_array<Case>({
      {1, 0, {one, two}, u"one and two.\r\n"},
      {2, 0, {one, two}, u"two before one, one again.\r\n"},
      {3, 0, {42, 0xBEEF, W(u"x")}, u"Number 42, hex 0000BEEF, text x."},
      {4, 0, {}, u"100% sure. Tab\tend\r\nnext line\r\n"},
      {5, 0, {}, u"The quick brown fox\r\njumps over the lazy dog\r\n"},
      {5, FORMAT_MESSAGE_MAX_WIDTH_MASK, {}, u"The quick brown fox jumps over the lazy dog "},
      {5, 10, {}, u"The quick\r\nbrown fox\r\njumps over\r\nthe lazy\r\ndog "},
      {6, 80, {}, u"first\r\nsecond line"},
      {7, 5, {}, u"abcdefghij\r\nkl"},
      {1, FORMAT_MESSAGE_IGNORE_INSERTS, {}, u"%1 and %2.\r\n"},
      {3, FORMAT_MESSAGE_IGNORE_INSERTS, {}, u"Number %1!d!, hex %2!08X!, text %3!s!."},
      // An inserted text is not expanded again.
      {1, 0, {W(u"%2"), W(u"100%")}, u"%2 and 100%.\r\n"},
      {9, 0, {A("narrow"), W(u"wide")}, u"narrow and wide"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.id << " flags " << c.flags);
    EXPECT_EQ(FormatW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | c.flags,
                      nullptr, c.id, c.args.data()),
              c.text);
  }
}

TEST(FormatMessageTest, TheAnsiFormTakesNarrowStringsAndCountsBytes) {
  const DWORD_PTR args[] = {A("Gr\xC3\xBC\xC3\x9F"
                              "e"),
                            A("zwei")};
  // The narrow insert's bytes come through unchanged, and the result is counted in bytes rather
  // than characters.
  std::string text = FormatA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             g_messages.module(), 1, args);
  EXPECT_EQ(text,
            "Gr\xC3\xBC\xC3\x9F"
            "e and zwei.\r\n");
  const DWORD_PTR mixed[] = {W(u"wide"), A("narrow")};
  EXPECT_EQ(FormatA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 9, mixed),
            "wide and narrow");
  // A null narrow string is written as "(null)".
  const DWORD_PTR null_string[] = {A(nullptr), A("x")};
  EXPECT_EQ(
      FormatA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 1, null_string),
      "(null) and x.\r\n");
}

TEST(FormatMessageTest, InsertsFromAVaList) {
  EXPECT_EQ(FormatWithList(2, u"one", u"two"), u"two before one, one again.\r\n");
  EXPECT_EQ(FormatWithList(3, 42, 0xBEEF, u"x"), u"Number 42, hex 0000BEEF, text x.");
}

TEST(FormatMessageTest, TheBufferIsTheCallersOrAllocated) {
  const std::u16string denied = u"Access is denied.\r\n";  // 19 characters
  WCHAR buf[32];
  SetLastError(0);
  // 19 characters need 20 slots with the terminator, so a buffer of 19 fails. A buffer of 20
  // succeeds, and the count returned leaves the terminator out.
  EXPECT_EQ(
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf, 19, nullptr),
      0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf, 20, nullptr),
      19u);
  EXPECT_EQ(std::u16string(buf), denied);

  LPWSTR wide = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer that
  // receives a LocalAlloc'd block, freed with LocalFree. LocalFree returns nullptr on success.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                           ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&wide), 0, nullptr),
            19u);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), denied);
  EXPECT_EQ(LocalFree(wide), nullptr);

  // At least nSize characters are allocated.
  LPSTR narrow = nullptr;
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                           ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPSTR>(&narrow), 4096, nullptr),
            19u);
  ASSERT_NE(narrow, nullptr);
  // Writing the last of the 4096 bytes shows the block really is that large. The byte lies past
  // the terminator, so the string is unchanged.
  narrow[4095] = 'x';
  EXPECT_EQ(std::string(narrow), "Access is denied.\r\n");
  LocalFree(narrow);
}

TEST(LocalAllocTest, FixedBlocksOnly) {
  // LPTR gives a fixed, zero-filled block.
  auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  // A zero-byte request still yields a distinct non-null block.
  HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  LocalFree(empty);
  SetLastError(0);
  // Only fixed blocks are supported; a movable request is refused.
  EXPECT_EQ(LocalAlloc(0x0002 /* LMEM_MOVEABLE */, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

// Message module files in a machine root of the test's own.
class MessageFileTest : public vlt::testing::MachineRootTest {
 protected:
  // Writes in binary mode so the \r\n line ends in the content reach the file as they are.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = Root() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string DebugOutput() {
    std::ifstream in(Root() + "/debug.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The base SetUp must come first so that Root() exists before the debug log path is built from
  // it.
  void SetUp() override {
    MachineRootTest::SetUp();
    setenv("VLT_DEBUG_OUTPUT", (Root() + "/debug.log").c_str(), 1);
  }
  // The variable is removed before the base TearDown, so no later test writes into a root that is
  // being torn down.
  void TearDown() override {
    unsetenv("VLT_DEBUG_OUTPUT");
    MachineRootTest::TearDown();
  }
};

// An .mc text: SeverityNames maps each severity name to the value put in the top two bits of the
// id, and LanguageNames maps German to 0x407. MessageId=+0x30 is relative to the previous id: 0x66
// + 0x30 = 0x96.
constexpr char kQuillonMessages[] =
    "; Texts of the Quillon events\r\n"
    "MessageIdTypedef=DWORD\r\n"
    "SeverityNames=(Success=0x0:STATUS_SEVERITY_SUCCESS\r\n"
    "               Informational=0x1:STATUS_SEVERITY_INFORMATIONAL\r\n"
    "               Warning=0x2:STATUS_SEVERITY_WARNING\r\n"
    "               Error=0x3:STATUS_SEVERITY_ERROR\r\n"
    "              )\r\n"
    "LanguageNames=(German=0x407:MSG00407)\r\n"
    "\r\n"
    "MessageId=1\r\n"
    "SymbolicName=QN_CATEGORY_ATTACH\r\n"
    "Language=English\r\n"
    "Attach\r\n"
    ".\r\n"
    "\r\n"
    "MessageId = 0x66\r\n"
    "severity=Error\r\n"
    "Language=English\r\n"
    "The process %1 (module %2) cannot create the library mutex:\r\n"
    "%3\r\n"
    ".\r\n"
    "Language=German\r\n"
    "Prozess %1: %3\r\n"
    ".\r\n"
    "\r\n"
    "MessageId=+0x30\r\n"
    "Severity=Warning\r\n"
    "Language=English\r\n"
    "\"%1\" is outside the range; %2 is used.\r\n"
    ".\r\n";

TEST_F(MessageFileTest, AMessageModuleFormatsItsMessages) {
  HMODULE module = LoadLibraryExA(Write("quillon.mc", kQuillonMessages).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << DebugOutput();
  const DWORD kFlags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;

  // The category text, as the Windows 9x report asks for it.
  EXPECT_EQ(
      FormatA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_MAX_WIDTH_MASK, module, 1, nullptr),
      "Attach ");
  const DWORD_PTR strings[] = {A("/usr/bin/prog"), A("/usr/lib/libqn.so"), A("Access is denied.")};
  // Severity Error is 0x3 in the top two bits, so message 0x66 has the full id 0xC0000066. At
  // width 80 the break falls before the word that would pass the 80th column. The text's line
  // break after "mutex:" becomes a space.
  EXPECT_EQ(FormatA(kFlags | 80, module, 0xC0000066, strings),
            "The process /usr/bin/prog (module /usr/lib/libqn.so) cannot create the library\r\n"
            "mutex: Access is denied. ");
  // Language 0x407 selects the German text that LanguageNames declared.
  EXPECT_EQ(FormatA(kFlags, module, 0xC0000066, strings, 0x407),
            "Prozess /usr/bin/prog: Access is denied.\r\n");
  const DWORD_PTR size[] = {A("IPC buffer size"), A("1000000")};
  // Severity Warning is 0x2, and 0x66 + 0x30 = 0x96, giving 0x80000096.
  EXPECT_EQ(FormatA(kFlags, module, 0x80000096, size),
            "\"IPC buffer size\" is outside the range; 1000000 is used.\r\n");

  struct Failure {
    DWORD id;
    DWORD language;
    DWORD error;
  };
  constexpr auto kFailures = std::to_array<Failure>({
      {0x66, 0, ERROR_MR_MID_NOT_FOUND},  // the severity belongs to the id
      {1, 0x407, ERROR_RESOURCE_LANG_NOT_FOUND},
      {5, 0, ERROR_MR_MID_NOT_FOUND},
  });
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.id);
    char buf[64];
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                             f.id, f.language, buf, 64, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), f.error);
  }

  // A data file is no module of the process and has no string table.
  char path[64];
  WCHAR text[8];
  SetLastError(0);
  // A data file has no file name as a module and no string resources.
  EXPECT_EQ(GetModuleFileNameA(module, path, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadStringW(module, 1, text, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);

  EXPECT_TRUE(FreeLibrary(module));
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The freed handle no longer finds the file's messages.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, module, 1, 0, path, 64, nullptr), 0u);
}

TEST_F(MessageFileTest, BadFilesAreRefusedWithTheirLine) {
  struct Case {
    const char* content;
    int line;
    const char* reason;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"Foo=bar\n", 1, "unknown keyword"},
      {"no equals sign\n", 1, "expected keyword=value"},
      {"\n\nLanguage=English\nx\n.\n", 3, "outside a message"},
      {"MessageId=1\nSeverity=Fatal\n", 2, "unknown severity"},
      {"MessageId=1\nLanguage=Klingon\nx\n.\n", 2, "unknown language"},
      {"MessageId=0x10000\n", 1, "bad message id"},
      {"MessageId=0xFFFF\nLanguage=English\nx\n.\nMessageId=\n", 5, "beyond 0xFFFF"},
      {"MessageId=1\nLanguage=English\nno end\n", 2, "without its closing '.'"},
      {"MessageId=1\nMessageId=2\nLanguage=English\nx\n.\n", 2, "message without text"},
      {"MessageId=1\n", 1, "message without text"},
      {"MessageId=1\nLanguage=English\na\n.\nLanguage=English\nb\n.\n", 5, "twice"},
      {"SeverityNames=(Low=0x0\n", 1, "without its ')'"},
      {"FacilityNames=(Mine=0x1000)\n", 1, "bad list item"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExA(Write("bad.mc", c.content).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_FORMAT);
    std::string expected = "bad.mc, line " + std::to_string(c.line) + ": ";
    std::string output = DebugOutput();
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    // Removing the log makes the next case read only its own output.
    std::remove((Root() + "/debug.log").c_str());
  }
}

TEST_F(MessageFileTest, OnlyMessageFilesLoadAndNothingRuns) {
  // A program is no message file: it is read as text, never run.
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExA(VLT_TEST_LIBRARY_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_FORMAT);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExA((Root() + "/missing.mc").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  std::string good = Write("good.mc", "MessageId=1\nLanguage=English\nx\n.\n");
  SetLastError(0);
  // Flags of 0 ask for a real load, which is not supported; only the data and image-resource forms
  // load.
  EXPECT_EQ(LoadLibraryExA(good.c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  HMODULE a = LoadLibraryExA(good.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  HMODULE b = LoadLibraryExA(good.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(FreeLibrary(a));
  // Freeing a leaves b usable; each load is a handle of its own.
  EXPECT_EQ(FormatW(FORMAT_MESSAGE_FROM_HMODULE, b, 1, nullptr), u"x\r\n");
  EXPECT_TRUE(FreeLibrary(b));
}

}  // namespace
