/*
 * Tests the registry calls against a store kept under the test's machine root, whose file is
 * Root()/registry.db, a SQLite database. Key creates or opens paths below kBase and records each
 * handle in open_ for TearDown to close. The helpers write raw bytes, read them back by asking for
 * the size before the data, and enumerate names until ERROR_NO_MORE_ITEMS. Some tests run their
 * own body again in child processes, told apart by ChildRole: a reader without write permission,
 * several concurrent writers, and a writer killed mid-loop.
 */
#include "vlt/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "machine_root_test.h"
#include "vlt/regtransaction.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ChildRole;
using vlt::testing::Signal;
using vlt::testing::StartChild;

// Every path passed to Key lies below this one under HKEY_LOCAL_MACHINE.
constexpr const char16_t* kBase = u"SOFTWARE\\Veltrane\\Test";

// UTF-16LE with no terminator; callers append two zero bytes where a terminated string is wanted.
std::string Bytes(std::u16string_view text) { return vlt::Utf16LeBytes(text); }

class RegistryTest : public vlt::testing::MachineRootTest {
 protected:
  // Closes every handle Key handed out, then runs the base fixture's teardown.
  void TearDown() override {
    for (HKEY h : open_) RegCloseKey(h);
    MachineRootTest::TearDown();
  }

  // Creates (or opens) PATH below the test's base key.
  HKEY Key(std::u16string_view path = u"", REGSAM access = KEY_ALL_ACCESS) {
    // An empty PATH yields kBase itself.
    std::u16string full = kBase;
    if (!path.empty()) full += u"\\" + std::u16string(path);
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              access, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    open_.push_back(h);
    return h;
  }

  // A failed ASSERT returns only from this helper, not from the calling test.
  static void SetRaw(HKEY h, const char16_t* name, DWORD type, const std::string& data) {
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  // The stored data is the text plus two zero bytes, so SetSz(h, n, u"on") stores 6 bytes.
  static void SetSz(HKEY h, const char16_t* name, std::u16string_view text) {
    SetRaw(h, name, REG_SZ, Bytes(text) + std::string(2, '\0'));
  }

  // The raw bytes of a value; fails the test when it cannot be read.
  static std::string Raw(HKEY h, const char16_t* name, DWORD* type = nullptr) {
    // The first call passes no buffer and learns only the size. The second reads into a buffer of
    // exactly that size, and size then holds the byte count read.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(h, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
    std::string data(size, '\0');
    EXPECT_EQ(RegQueryValueExW(h, name, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    return data;
  }

  // Every name that NEXT(index, buffer, &room) gives until ERROR_NO_MORE_ITEMS.
  template <typename Next>
  static std::vector<std::u16string> Names(Next next) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      WCHAR name[300];
      // Reset on each pass, because every call overwrites it with the name's length. 300 covers a
      // 255-character key name and its terminator. A longer value name gets ERROR_MORE_DATA, which
      // is recorded and ends the list.
      DWORD cch = 300;
      LSTATUS rc = next(i, name, &cch);
      if (rc == ERROR_NO_MORE_ITEMS) return names;
      EXPECT_EQ(rc, ERROR_SUCCESS);
      if (rc != ERROR_SUCCESS) return names;
      // On success cch is the name's length without the terminator.
      names.emplace_back(name, cch);
    }
  }
  static std::vector<std::u16string> Subkeys(HKEY h) {
    return Names([h](DWORD i, WCHAR* name, DWORD* cch) {
      return RegEnumKeyExW(h, i, name, cch, nullptr, nullptr, nullptr, nullptr);
    });
  }
  static std::vector<std::u16string> ValueNames(HKEY h) {
    return Names([h](DWORD i, WCHAR* name, DWORD* cch) {
      return RegEnumValueW(h, i, name, cch, nullptr, nullptr, nullptr, nullptr);
    });
  }

  static bool Exists(HKEY root, const char16_t* path) {
    HKEY h;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
  }

  std::vector<HKEY> open_;
};

// One call creates every missing level of a three-level path. The ANSI form, in other case and
// with a trailing backslash, then opens that same key, as its disposition shows.
TEST_F(RegistryTest, CreateMakesMissingKeysAndReportsDisposition) {
  HKEY h;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B\\C", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(h);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\a\\b\\c\\", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &h, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(h);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B"));

  // The name keeps the case it was created with.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\a", 0, KEY_READ, &h), ERROR_SUCCESS);
  EXPECT_EQ(Subkeys(h), std::vector<std::u16string>{u"B"});
  RegCloseKey(h);

  // A failed open sets the handle to nullptr and also sets the thread's last error.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\Missing", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A key made under HKEY_CLASSES_ROOT is found under SOFTWARE\Classes, and "{x}" finds "{X}"
// because names ignore case.
TEST_F(RegistryTest, ClassesRootIsMachineSoftwareClasses) {
  HKEY h;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"AppID\\{X}", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  SetSz(h, u"LocalService", u"Torvik And Skerra");
  RegCloseKey(h);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\AppID\\{x}", 0, KEY_READ, &h),
            ERROR_SUCCESS);
  EXPECT_EQ(Raw(h, u"LocalService"), Bytes(u"Torvik And Skerra") + std::string(2, '\0'));
  RegCloseKey(h);

  // The key behind HKEY_CLASSES_ROOT, and those above it, cannot go.
  EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"AppID\\{X}"));
  // Its contents can.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, nullptr), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"AppID"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes"));
}

// Names are matched by folding each code point through its one-to-one case mapping. ß does not
// expand to SS, and no locale rule pairs i with İ. Final sigma and sigma both map to capital
// sigma, and supplementary characters fold too.
TEST_F(RegistryTest, NamesCompareByUnicodeSimpleCaseMapping) {
  struct Case {
    const char16_t* created;
    const char16_t* opened;
    bool same;
  };
  constexpr auto kCases = std::to_array<Case>({
      {u"Quillon", u"QUILLON", true},
      {u"\u00e4rger", u"\u00c4RGER", true},                  // ä Ä
      {u"\u03c3\u03bf\u03c6", u"\u03a3\u039f\u03a6", true},  // Greek small and capital
      {u"\u03c2x", u"\u03c3x", true},                        // final sigma: both upper to Σ
      {u"stra\u00dfe", u"STRASSE", false},                   // ß has no simple upper case
      {u"\u0434\u043e\u043c", u"\u0414\u041e\u041c", true},  // Cyrillic
      {u"\U00010428", u"\U00010400", true},                  // Deseret, outside the BMP
      {u"i", u"\u0130", false},                              // no Turkish rules
  });
  // Each case makes a key named c.created with a value of the same name. It looks up both the
  // value and the key by c.opened, then deletes the key so that every case starts from an empty
  // base.
  HKEY base = Key();
  for (const Case& c : kCases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.created));
    HKEY h;
    ASSERT_EQ(RegCreateKeyExW(base, c.created, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    SetSz(h, c.created, u"v");
    EXPECT_EQ(RegQueryValueExW(h, c.opened, nullptr, nullptr, nullptr, nullptr),
              c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    RegCloseKey(h);
    EXPECT_EQ(RegOpenKeyExW(base, c.opened, 0, KEY_READ, &h),
              c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    if (c.same) RegCloseKey(h);
    RegDeleteKeyW(base, c.created);
  }
}

TEST_F(RegistryTest, SubkeysEnumerateInCaseInsensitiveOrderValuesInCreationOrder) {
  HKEY base = Key();
  const std::vector<std::u16string> created = {
      u"zeta", u"Alpha", u"beta", u"\u00c4pfel", u"\uE000", u"_x", u"Gamma", u"\U0001F600", u"a1"};
  for (const std::u16string& name : created) {
    HKEY h;
    ASSERT_EQ(RegCreateKeyExW(base, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }
  std::vector<std::u16string> listed = Subkeys(base);
  // By upper-cased code point: '_' after the letters, U+1F600 after U+E000.
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"a1", u"Alpha", u"beta", u"Gamma", u"zeta", u"_x",
                                                 u"\u00c4pfel", u"\uE000", u"\U0001F600"}));
  // Each adjacent pair must also agree with vlt::CompareIgnoreCase, so the listing and that
  // function order names alike.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return vlt::CompareIgnoreCase(a, b) < 0;
  }));

  // Values b, C, a and the default are created in that order.
  for (const char16_t* name : {u"b", u"C", u"a", u""}) SetSz(base, name, u"1");
  SetSz(base, u"B", u"replaced");  // keeps its place and its spelling
  // "c" removes the value created as "C", because value names ignore case too.
  ASSERT_EQ(RegDeleteValueW(base, u"c"), ERROR_SUCCESS);
  SetSz(base, u"c", u"again");  // a new value: last
  EXPECT_EQ(ValueNames(base), (std::vector<std::u16string>{u"b", u"a", u"", u"c"}));
  EXPECT_EQ(Raw(base, u"b"), Bytes(u"replaced") + std::string(2, '\0'));
}

// Data come back exactly as written, with nothing added or checked. That holds for an unterminated
// string, an odd byte count, zero bytes of REG_SZ and a type outside the named ones, and the type
// is returned unchanged as well.
TEST_F(RegistryTest, DataIsStoredExactlyAsWritten) {
  HKEY h = Key();
  struct Case {
    const char16_t* name;
    DWORD type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {u"sz", REG_SZ, Bytes(u"C:\\Temp") + std::string(2, '\0')},
      {u"unterminated", REG_SZ, Bytes(u"abc")},
      {u"odd", REG_SZ, std::string("a\0b", 3)},
      {u"empty sz", REG_SZ, std::string(2, '\0')},
      {u"nothing", REG_SZ, ""},
      {u"expand", REG_EXPAND_SZ, Bytes(u"%SystemRoot%") + std::string(2, '\0')},
      {u"multi", REG_MULTI_SZ, Bytes(std::u16string(u"a\0bc\0\0", 6))},
      {u"dword", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {u"binary", REG_BINARY, std::string("\0\xff\x10", 3)},
      {u"none", REG_NONE, ""},
      {u"other", 0x1234, "x"},
  };
  for (const Case& c : cases) SetRaw(h, c.name, c.type, c.data);
  for (const Case& c : cases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.name));
    DWORD type = 0;
    EXPECT_EQ(Raw(h, c.name, &type), c.data);
    EXPECT_EQ(type, c.type);
  }
  // An empty text of the TSTQ helpers is 2 bytes: just the terminator.
  DWORD size = 0;
  // A size query alone, with no type or buffer, succeeds and reports the stored length.
  ASSERT_EQ(RegQueryValueExW(h, u"empty sz", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 2u);
}

// The ANSI forms treat text as UTF-8. The 7 bytes of "grüß" and its NUL are stored as 4 UTF-16
// characters plus a terminator, 10 bytes, while REG_BINARY bytes pass through untouched.
TEST_F(RegistryTest, AnsiFormsConvertStringTypes) {
  HKEY h = Key();
  const std::string text = "gr\xc3\xbc\xc3\x9f";  // "grüß" in UTF-8: 6 bytes
  ASSERT_EQ(RegSetValueExA(h, "a", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  EXPECT_EQ(Raw(h, u"a"), Bytes(u"gr\u00fc\u00df") + std::string(2, '\0'));  // 10 bytes
  ASSERT_EQ(RegSetValueExA(h, "bin", 0, REG_BINARY, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size())),
            ERROR_SUCCESS);
  EXPECT_EQ(Raw(h, u"bin"), text);

  char buf[16];
  DWORD size = sizeof buf, type = 0;
  // "A" finds the value named "a", and the data come back converted to UTF-8 with the NUL
  // included.
  ASSERT_EQ(RegQueryValueExA(h, "A", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, size), text + '\0');
  EXPECT_EQ(type, REG_SZ);

  // A name with characters outside ASCII, found by either form.
  SetSz(h, u"\u00e9t\u00e9", u"summer");
  char name[16];
  DWORD cch = sizeof name;
  // Values list in creation order (a, bin, été), so index 2 is "été", returned as 5 UTF-8 bytes.
  ASSERT_EQ(RegEnumValueA(h, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(name, cch), "\xc3\xa9t\xc3\xa9");
  DWORD max_name = 0, max_data = 0;
  ASSERT_EQ(RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(max_name, 5u);  // "été" in UTF-8
  EXPECT_EQ(max_data, 7u);  // "summer" and its terminator; "grüß" needs 7 too
  ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  // In UTF-16 both "bin" and "été" are 3 units long.
  EXPECT_EQ(max_name, 3u);
  // "summer" with its terminator is 7 UTF-16 units, 14 bytes, more than the 10 bytes of "grüß".
  EXPECT_EQ(max_data, 14u);
}

TEST_F(RegistryTest, QueryReportsTheSizeNeededWhenTheDataDoNotFit) {
  HKEY h = Key();
  // The service reads texts into 4096 bytes: 2047 characters and the terminator fit.
  SetSz(h, u"fits", std::u16string(2047, u'x'));
  // 2048 characters plus the terminator are 2049×2 = 4098 bytes, two more than the 4096 the
  // service reads.
  SetSz(h, u"long", std::u16string(2048, u'x'));
  SetRaw(h, u"utf8", REG_SZ, Bytes(u"\u00e4\u00e4") + std::string(2, '\0'));  // 6 bytes, 5 in UTF-8
  struct Case {
    const char16_t* name;
    bool ansi;
    DWORD room;
    bool null_data;
    LSTATUS rc;
    DWORD size_after;
  };
  // On ERROR_MORE_DATA the size is set to the bytes needed. A null data pointer returns success
  // with that size. "ää" needs 6 bytes in UTF-16 but 5 in UTF-8, so the ANSI form fits in 5 where
  // the wide form reports 6. A room of 0 with a real buffer is still ERROR_MORE_DATA.
  constexpr auto kCases = std::to_array<Case>({
      {u"fits", false, 4096, false, ERROR_SUCCESS, 4096},
      {u"long", false, 4096, false, ERROR_MORE_DATA, 4098},
      {u"long", false, 4098, false, ERROR_SUCCESS, 4098},
      {u"long", false, 0, true, ERROR_SUCCESS, 4098},
      {u"utf8", false, 5, false, ERROR_MORE_DATA, 6},
      {u"utf8", true, 5, false, ERROR_SUCCESS, 5},
      {u"utf8", true, 4, false, ERROR_MORE_DATA, 5},
      {u"utf8", true, 0, true, ERROR_SUCCESS, 5},
      {u"utf8", true, 0, false, ERROR_MORE_DATA, 5},
  });
  std::vector<BYTE> buf(5000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.name) + (c.ansi ? " A " : " W ") + std::to_string(c.room));
    DWORD size = c.room, type = 0;
    BYTE* data = c.null_data ? nullptr : buf.data();
    LSTATUS rc =
        c.ansi ? RegQueryValueExA(h, vlt::Utf16ToUtf8(c.name).c_str(), nullptr, &type, data, &size)
               : RegQueryValueExW(h, c.name, nullptr, &type, data, &size);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(size, c.size_after);
    EXPECT_EQ(type, REG_SZ);  // stored also with ERROR_MORE_DATA
  }
  // A buffer without a size pointer is refused.
  EXPECT_EQ(RegQueryValueExW(h, u"fits", nullptr, nullptr, buf.data(), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(h, u"missing", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
}

// Value names may run past 255 characters. A name of 260 fits a room of 261, but 261 characters
// would need 262, so it gets ERROR_MORE_DATA. Index 2 is past the two values.
TEST_F(RegistryTest, EnumerationNeedsRoomForTheNameAndItsTerminator) {
  HKEY h = Key();
  const std::u16string name260(260, u'v'), name261(261, u'w');
  SetSz(h, name260.c_str(), u"1");
  SetSz(h, name261.c_str(), u"2");
  HKEY sub;
  ASSERT_EQ(RegCreateKeyExW(h, std::u16string(255, u'k').c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                            &sub, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(sub);

  WCHAR buf[261];
  DWORD cch = 261;
  ASSERT_EQ(RegEnumValueW(h, 0, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(cch, 260u);
  EXPECT_EQ(std::u16string(buf), name260);
  cch = 261;
  EXPECT_EQ(RegEnumValueW(h, 1, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 261;
  EXPECT_EQ(RegEnumValueW(h, 2, buf, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  // Data that do not fit: the name is given, and the size needed.
  BYTE data[2];
  DWORD cb = sizeof data;
  cch = 261;
  // The name fits, but the "1" string needs 4 bytes (one character plus terminator), so the call
  // reports ERROR_MORE_DATA and sets cb to 4.
  EXPECT_EQ(RegEnumValueW(h, 0, buf, &cch, nullptr, nullptr, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4u);

  cch = 255;
  // A 255-character key name needs room for 256 units, its terminator included.
  EXPECT_EQ(RegEnumKeyExW(h, 0, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 256;
  FILETIME written{};
  EXPECT_EQ(RegEnumKeyExW(h, 0, buf, &cch, nullptr, nullptr, nullptr, &written), ERROR_SUCCESS);
  EXPECT_EQ(cch, 255u);
  // The last-write time is filled in; a nonzero high part shows it was set.
  EXPECT_NE(written.dwHighDateTime, 0u);
  cch = 256;
  EXPECT_EQ(RegEnumKeyExW(h, 1, buf, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  DWORD subkeys = 0, max_subkey = 0, values = 0, max_value = 0, max_data = 0;
  ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr, &values,
                             &max_value, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 1u);
  EXPECT_EQ(max_subkey, 255u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_value, 261u);
  EXPECT_EQ(max_data, 4u);
}

// A key name component may have up to 255 characters, and 256 is refused even as a later
// component. A leading backslash or an empty component is refused, while a trailing backslash is
// accepted.
TEST_F(RegistryTest, WindowsLimitsAndMalformedPaths) {
  HKEY base = Key();
  struct Case {
    std::u16string path;
    LSTATUS rc;
  };
  const std::vector<Case> cases = {
      {std::u16string(255, u'k'), ERROR_SUCCESS},
      {std::u16string(256, u'k'), ERROR_INVALID_PARAMETER},
      {u"a\\" + std::u16string(256, u'k'), ERROR_INVALID_PARAMETER},
      {u"\\leading", ERROR_INVALID_PARAMETER},
      {u"double\\\\backslash", ERROR_INVALID_PARAMETER},
      {u"trailing\\", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.path.substr(0, 20)));
    HKEY h;
    EXPECT_EQ(RegCreateKeyExW(base, c.path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr),
              c.rc);
    if (c.rc == ERROR_SUCCESS) RegCloseKey(h);
  }
  const std::u16string longest(16383, u'n'), too_long(16384, u'n');
  BYTE one = 1;
  // Value names may have up to 16383 characters.
  EXPECT_EQ(RegSetValueExW(base, longest.c_str(), 0, REG_BINARY, &one, 1), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(base, too_long.c_str(), 0, REG_BINARY, &one, 1),
            ERROR_INVALID_PARAMETER);
  // A null data pointer with a nonzero size is refused with ERROR_NOACCESS.
  EXPECT_EQ(RegSetValueExW(base, u"x", 0, REG_BINARY, nullptr, 1), ERROR_NOACCESS);
  HKEY h;
  // Volatile keys are refused.
  EXPECT_EQ(
      RegCreateKeyExW(base, u"v", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr, &h, nullptr),
      ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, HandlesCheckTheirAccessAndTheirKey) {
  HKEY base = Key();
  HKEY reader;
  // This handle has only KEY_QUERY_VALUE, so setting a value, listing subkeys and creating a
  // subkey are all denied.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBase, 0, KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
  BYTE one = 1;
  EXPECT_EQ(RegSetValueExW(reader, u"x", 0, REG_BINARY, &one, 1), ERROR_ACCESS_DENIED);
  WCHAR name[8];
  DWORD cch = 8;
  EXPECT_EQ(RegEnumKeyExW(reader, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_ACCESS_DENIED);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyExW(reader, u"new", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(reader), ERROR_SUCCESS);
  // A second close, and any use after closing, give ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegCloseKey(reader), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(reader, u"x", nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_HANDLE);
  // Closing the predefined HKEY_LOCAL_MACHINE handle reports success.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  // A handle whose key goes, by a delete of the key or of one above it.
  HKEY doomed = Key(u"Doomed\\Inner");
  HKEY parent = Key(u"Doomed");
  // Deleting the parent tree makes both the inner handle and the parent's handle stale.
  ASSERT_EQ(SHDeleteKeyW(base, u"Doomed"), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(doomed, u"x", 0, REG_BINARY, &one, 1), ERROR_KEY_DELETED);
  // Recreating the path does not revive the old handles: parent still reports ERROR_KEY_DELETED.
  Key(u"Doomed\\Inner");  // a new key of the same name is another key
  EXPECT_EQ(RegQueryValueExW(parent, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryInfoKeyW(doomed, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  // The failing call also sets the thread's last error.
  EXPECT_EQ(GetLastError(), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, DeletesOfKeysAndTrees) {
  HKEY base = Key();
  HKEY a = Key(u"A");
  SetSz(a, u"v", u"1");
  Key(u"A\\B\\C");
  // RegDeleteKeyW refuses a key that has subkeys. With a multi-level path it deletes only the last
  // level, and a repeat finds nothing.
  EXPECT_EQ(RegDeleteKeyW(base, u"A"), ERROR_ACCESS_DENIED);  // it has subkeys
  EXPECT_EQ(RegDeleteKeyW(base, u"A\\B\\C"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(base, u"A\\B\\C"), ERROR_FILE_NOT_FOUND);

  // RegDeleteTree without a subkey empties the key and keeps it.
  Key(u"A\\B\\C");
  ASSERT_EQ(RegDeleteTreeW(a, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(Subkeys(a).empty());
  EXPECT_TRUE(ValueNames(a).empty());
  // The handle to the emptied key stays usable.
  EXPECT_EQ(RegQueryInfoKeyW(a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);

  Key(u"A\\B\\C");
  // With a subkey name, RegDeleteTreeW removes that key itself, not just its contents.
  ASSERT_EQ(RegDeleteTreeW(base, u"A"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(base, u"A"));
  EXPECT_EQ(SHDeleteKeyW(base, u"A"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(base, u"missing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, TransactionCommitsAllOrNothing) {
  HKEY base = Key();
  {
    // The transaction covers the process's registry calls while it lives, even on handles opened
    // before it began, and leaving the scope without Commit discards them.
    vlt::RegistryTransaction t(vlt::RegistryTransaction::kWrite);
    ASSERT_EQ(t.status(), ERROR_SUCCESS);
    SetSz(base, u"first", u"1");
    // A call that fails inside undoes only itself.
    EXPECT_EQ(RegDeleteKeyW(base, u"missing"), ERROR_FILE_NOT_FOUND);
    SetSz(base, u"second", u"2");
  }  // not committed
  EXPECT_TRUE(ValueNames(base).empty());
  {
    vlt::RegistryTransaction t(vlt::RegistryTransaction::kWrite);
    SetSz(base, u"first", u"1");
    EXPECT_EQ(RegDeleteValueW(base, u"missing"), ERROR_FILE_NOT_FOUND);
    SetSz(base, u"second", u"2");
    EXPECT_EQ(t.Commit(), ERROR_SUCCESS);
  }
  // After the commit both values are there, in the order they were written.
  EXPECT_EQ(ValueNames(base), (std::vector<std::u16string>{u"first", u"second"}));
}

TEST_F(RegistryTest, DatabaseIsWritableByItsOwnerOnly) {
  // With the mask cleared, the 0644 seen afterwards comes from the store itself, not from the
  // process's umask.
  mode_t old = umask(0);
  Key();
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((Root() + "/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Without write permission on the database a process reads and is refused
// every change. As root the child drops to nobody; otherwise the files lose
// their write bits.
TEST_F(RegistryTest, ReaderWithoutWritePermission) {
  // The same test body runs again in the child started below, which takes this branch.
  if (ChildRole() == "reader") {
    // As root the group is dropped before the user, because once the user is changed the process
    // may no longer change its group.
    if (geteuid() == 0) {
      ASSERT_EQ(setgid(65534), 0);
      ASSERT_EQ(setuid(65534), 0);
    }
    HKEY h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBase, 0, KEY_READ, &h), ERROR_SUCCESS);
    EXPECT_EQ(Raw(h, u"setting"), Bytes(u"on") + std::string(2, '\0'));
    EXPECT_EQ(Subkeys(h), std::vector<std::u16string>{u"Sub"});
    BYTE one = 1;
    EXPECT_EQ(RegSetValueExW(h, u"setting", 0, REG_BINARY, &one, 1), ERROR_ACCESS_DENIED);
    RegCloseKey(h);
    // Asking for KEY_ALL_ACCESS is refused even though the key exists.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBase, 0, KEY_ALL_ACCESS, &h), ERROR_ACCESS_DENIED);
    // Opening an existing key through RegCreateKeyEx for reading works.
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBase, 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr),
        ERROR_SUCCESS);
    HKEY sub;
    // Creating a key that does not exist yet is a write and is refused.
    EXPECT_EQ(RegCreateKeyExW(h, u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    RegCloseKey(h);
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, kBase), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, u"x"), ERROR_ACCESS_DENIED);
    // A write transaction cannot even begin, and it reports ERROR_ACCESS_DENIED through status.
    vlt::RegistryTransaction t(vlt::RegistryTransaction::kWrite);
    EXPECT_EQ(t.status(), ERROR_ACCESS_DENIED);
    return;
  }
  HKEY base = Key();
  SetSz(base, u"setting", u"on");
  Key(u"Sub");
  const std::string db = Root() + "/registry.db";
  bool as_root = geteuid() == 0;
  // The directory loses its write bits, so nothing new can be made beside the database. When not
  // running as root, the database file also becomes read-only for its owner.
  ASSERT_EQ(chmod(Root().c_str(), as_root ? 0755 : 0555), 0);
  if (!as_root) {
    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
  }
  // The child's exit code carries its own test result: 0 only when every check passed.
  EXPECT_EQ(StartChild("reader").WaitExitCode(), 0);
  // Gives the owner back full access to the directory.
  chmod(Root().c_str(), 0700);
  // The owner still writes.
  SetSz(base, u"setting", u"off");
}

// Several processes write at once: every call of each lands.
TEST_F(RegistryTest, ConcurrentWritersFromSeveralProcesses) {
  // Four writers of 25 values each, so Shared should end with 100 values.
  constexpr int kWriters = 4, kValues = 25;
  if (ChildRole() == "writer") {
    // Each writer learns its number from the WRITER variable given to StartChild.
    int me = std::atoi(std::getenv("WRITER"));
    HKEY shared = Key(u"Shared");
    HKEY own = Key(u"Writer" + vlt::Utf8ToUtf16(std::to_string(me)));
    for (int i = 0; i < kValues; ++i) {
      // "writer-index" names are unique across writers, so the final counts match only if no write
      // was lost.
      std::u16string name = vlt::Utf8ToUtf16(std::to_string(me) + "-" + std::to_string(i));
      SetSz(shared, name.c_str(), u"x");
      SetSz(own, name.c_str(), u"y");
      // Each writer reads its own key back at once, while the others are still writing.
      EXPECT_EQ(Raw(own, name.c_str()), Bytes(u"y") + std::string(2, '\0'));
    }
    return;
  }
  Key();
  std::vector<vlt::testing::ChildProcess> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(StartChild("writer", {"WRITER=" + std::to_string(w)}));
  for (auto& w : writers) EXPECT_EQ(w.WaitExitCode(), 0);
  // Every write from every process must be present.
  EXPECT_EQ(ValueNames(Key(u"Shared")).size(), size_t{kWriters * kValues});
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(ValueNames(Key(u"Writer" + vlt::Utf8ToUtf16(std::to_string(w)))).size(),
              size_t{kValues});
}

// A process killed in the middle of its writes leaves a whole database:
// each of its calls and transactions is there entirely or not at all.
TEST_F(RegistryTest, WriterKilledMidwayLeavesEveryCallWhole) {
  // The writer loops until it is killed. Each pass commits a, a 20000-byte filler and b with the
  // same number in one transaction, then creates Chain\i\x\y\z in one call and deletes the
  // previous chain.
  if (ChildRole() == "writer") {
    HKEY base = Key();
    for (int i = 0;; ++i) {
      std::u16string n = vlt::Utf8ToUtf16(std::to_string(i));
      {
        vlt::RegistryTransaction t(vlt::RegistryTransaction::kWrite);
        SetSz(base, u"a", n);
        SetRaw(base, u"filler", REG_BINARY, std::string(20000, static_cast<char>(i)));
        SetSz(base, u"b", n);
        EXPECT_EQ(t.Commit(), ERROR_SUCCESS);
      }
      // One call creating a chain of keys; the previous chain goes.
      HKEY h;
      ASSERT_EQ(RegCreateKeyExW(base, (u"Chain\\" + n + u"\\x\\y\\z").c_str(), 0, nullptr, 0,
                                KEY_READ, nullptr, &h, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(h);
      if (i > 0) SHDeleteKeyW(base, (u"Chain\\" + vlt::Utf8ToUtf16(std::to_string(i - 1))).c_str());
      // The signal comes during the second pass, so the parent kills the writer in the middle of
      // its loop.
      if (i == 1) Signal("running");
    }
  }
  // Three delays move the kill to different points in the loop.
  for (int delay_ms : {3, 17, 41}) {
    SCOPED_TRACE(delay_ms);
    vlt::testing::ChildProcess writer = StartChild("writer");
    ASSERT_TRUE(writer.WaitFor("running"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    writer.Kill(SIGKILL);
    // A death by signal is reported as the negated signal number.
    EXPECT_EQ(writer.WaitExitCode(), -SIGKILL);

    HKEY base = Key();
    // Equal a and b show that no transaction was applied in part.
    EXPECT_EQ(Raw(base, u"a"), Raw(base, u"b"));
    HKEY chain;
    ASSERT_EQ(RegOpenKeyExW(base, u"Chain", 0, KEY_READ, &chain), ERROR_SUCCESS);
    // Every chain left behind must be present down to z, so no multi-level create was applied in
    // part.
    for (const std::u16string& n : Subkeys(chain))
      EXPECT_TRUE(Exists(chain, (n + u"\\x\\y\\z").c_str())) << vlt::Utf16ToUtf8(n);
    RegCloseKey(chain);

    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((Root() + "/registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // SQLite's integrity check returns a single row reading "ok" when the database is not damaged.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
}

}  // namespace
