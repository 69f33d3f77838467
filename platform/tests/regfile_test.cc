/*
 * Checks the .reg text reader and writer, and their round trip through the registry. Parse hands
 * raw bytes to ParseRegFile and records the reported line and message when the input is rejected.
 * The writer test compares WriteRegFile's output byte for byte with a UTF-16LE image of the
 * expected text, then parses it back. The fixture tests write values with the registry calls,
 * export a tree with ExportRegTree, write and reparse it, delete the tree, import the result with
 * ImportRegFile and export again to compare. Error cases check RegFileError's line number and a
 * fragment of its message.
 */
#include "vlt/regfile.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "machine_root_test.h"
#include "vlt/regtransaction.h"
#include "vlt/text.h"

namespace {

using vlt::ParseRegFile;
using vlt::RegFile;
using vlt::RegFileError;
using vlt::RegFileKey;
using vlt::RegFileValue;
using vlt::WriteRegFile;

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

// UTF-16LE code units with no terminator, which is how an unterminated string value is stored.
std::string Bytes(std::u16string_view text) { return vlt::Utf16LeBytes(text); }
// Adds the two zero bytes a string value carries as its terminator, so Sz(u"ab") is 61 00 62 00 00
// 00, six bytes in all.
std::string Sz(std::u16string_view text) { return Bytes(text) + std::string(2, '\0'); }
// FF FE is the UTF-16LE byte-order mark; this is the form the writer's output is compared against,
// and it is also fed to the reader.
std::string Utf16File(std::string_view utf8) { return "\xFF\xFE" + Bytes(vlt::Utf8ToUtf16(utf8)); }

// A rejected input is a nonfatal failure here, so the test goes on with whatever the file holds
// and the size asserts that follow catch the damage.
RegFile Parse(const std::string& bytes) {
  RegFile file;
  RegFileError error;
  EXPECT_TRUE(ParseRegFile(bytes, &file, &error)) << error.line << ": " << error.message;
  return file;
}

// Each case is one value line under a single key. Its expected data is the raw bytes the registry
// would store. Quoted text gains a terminator, hex lists are taken byte for byte, hex(N) sets the
// type to N, and "-" marks a removal with REG_NONE and no data.
TEST(RegFileTest, ParsesEveryKindOfValueLine) {
  struct Case {
    const char* line;
    const char16_t* name;
    bool remove;
    DWORD type;
    std::string data;
  };
  const auto cases = std::to_array<Case>({
      {R"(@="default")", u"", false, REG_SZ, Sz(u"default")},
      {R"(""="also default")", u"", false, REG_SZ, Sz(u"also default")},
      {R"("q\"uo\\te"="C:\\Temp\\\"x\"")", u"q\"uo\\te", false, REG_SZ, Sz(u"C:\\Temp\\\"x\"")},
      {R"("empty"="")", u"empty", false, REG_SZ, Sz(u"")},
      {R"("spaced" = "a b" )", u"spaced", false, REG_SZ, Sz(u"a b")},
      {"\"gr\xc3\xbc\xc3\x9f\"=\"\xe2\x82\xac\"", u"gr\u00fc\u00df", false, REG_SZ, Sz(u"\u20ac")},
      {"\"d\"=dword:0000002a", u"d", false, REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {"\"d\"=DWORD:FFFFFFFF", u"d", false, REG_DWORD, std::string(4, '\xff')},
      {"\"b\"=hex:00,ff,1", u"b", false, REG_BINARY, std::string("\0\xff\x01", 3)},
      {"\"b\"=hex:", u"b", false, REG_BINARY, ""},
      {"\"e\"=hex(2):25,00,00,00", u"e", false, REG_EXPAND_SZ, std::string("%\0\0\0", 4)},
      {"\"m\"=hex(7):61,00,00,00,00,00", u"m", false, REG_MULTI_SZ, std::string("a\0\0\0\0\0", 6)},
      {"\"n\"=hex(0):", u"n", false, REG_NONE, ""},
      {"\"q\"=hex(b):01,00,00,00,00,00,00,00", u"q", false, 11, std::string("\1\0\0\0\0\0\0\0", 8)},
      {"\"c\"=hex:01,\\\r\n  02,03,\\\r\n\t04", u"c", false, REG_BINARY, "\1\2\3\4"},
      {"\"gone\"=-", u"gone", true, REG_NONE, ""},
  });
  for (const Case& c : cases) {
    // Tags any failure with the case's own line, so one failing case can be told from the others.
    SCOPED_TRACE(c.line);
    // Each line is wrapped as the only value of one key, so exactly one key with one value must
    // come back.
    RegFile file =
        Parse(std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n" + c.line + "\r\n");
    ASSERT_EQ(file.keys.size(), 1u);
    ASSERT_EQ(file.keys[0].values.size(), 1u);
    EXPECT_EQ(file.keys[0].values[0], (RegFileValue{c.name, c.remove, c.type, c.data}));
  }
}

// Root names match in any case and come back upper-cased, while the rest of the path keeps its
// case and inner blanks. A leading '-' marks a deletion. Only the last ']' closes the line, so
// "x]y" is a key name. A bare root is allowed, and a trailing backslash and trailing blanks are
// dropped. Comment lines, indented or not, yield no key.
TEST(RegFileTest, KeyLinesComments) {
  RegFile file = Parse(std::string(kHeader) +
                       "; a comment\r\n"
                       "[hkey_local_machine\\SOFTWARE\\A b]\r\n"
                       "  ; indented comment\r\n"
                       "[-HKEY_CLASSES_ROOT\\x]y]\r\n"
                       "[HKEY_LOCAL_MACHINE]\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\]  \r\n");
  ASSERT_EQ(file.keys.size(), 4u);
  EXPECT_EQ(file.keys[0], (RegFileKey{u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A b", false, {}}));
  EXPECT_EQ(file.keys[1], (RegFileKey{u"HKEY_CLASSES_ROOT\\x]y", true, {}}));
  EXPECT_EQ(file.keys[2], (RegFileKey{u"HKEY_LOCAL_MACHINE", false, {}}));
  EXPECT_EQ(file.keys[3], (RegFileKey{u"HKEY_LOCAL_MACHINE\\SOFTWARE", false, {}}));
}

TEST(RegFileTest, BadInputNamesTheLine) {
  struct Case {
    std::string body;  // after the header line
    size_t line;
    const char* message;
  };
  // A continuation backslash on the very last line reports the line where the value began. The
  // rejected inputs include a nine-digit dword, an empty dword, an empty path component, a
  // component of 256 characters and a value name of 16384 characters.
  const auto cases = std::to_array<Case>({
      {"[HKEY_CURRENT_USER\\X]", 2, "unknown root key"},
      {"[HKEY_LOCAL_MACHINE\\a\\\\b]", 2, "invalid key path"},
      {"[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]", 2, "invalid key path"},
      {"[-HKEY_LOCAL_MACHINE]", 2, "root key cannot be deleted"},
      {"[HKEY_LOCAL_MACHINE\\A", 2, "must end with ']'"},
      {"\"v\"=\"x\"", 2, "before the first key"},
      {"[-HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\"", 3, "under a key being deleted"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\n\"v\"=\"open", 4, "no closing quote"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\\nb\"", 3, "unknown escape"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\" junk", 3, "after the closing quote"},
      {"[HKEY_LOCAL_MACHINE\\A]\nv=\"a\"", 3, "value name"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\" \"a\"", 3, "expected '='"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:123456789", 3, "dword:"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:", 3, "dword:"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,1g", 3, "invalid byte '1g'"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,,02", 3, "invalid byte"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(x):01", 3, "hex(N)"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex;01", 3, "expected ':'"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\\\n 02,\\", 3, "past the end"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=string", 3, "unknown value data"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"" + std::string(16384, 'n') + "\"=-", 3, "longer than 16383"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"\xc3\x28\"", 3, "not valid UTF-8"},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    RegFile file;
    RegFileError error;
    ASSERT_FALSE(ParseRegFile("Windows Registry Editor Version 5.00\n" + c.body, &file, &error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
  RegFile file;
  RegFileError error;
  EXPECT_FALSE(ParseRegFile("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n", &file, &error));
  EXPECT_EQ(error.line, 1u);
  // Input that opens with the bytes FE FF is refused.
  EXPECT_FALSE(ParseRegFile("\xFE\xFF\0W", &file, &error));
  // A UTF-16LE file followed by one stray byte has an odd length, and it is refused.
  EXPECT_FALSE(
      ParseRegFile(Utf16File("Windows Registry Editor Version 5.00") + "x", &file, &error));
}

// The same text must parse alike as UTF-16LE with its mark, as plain UTF-8, as UTF-8 with the mark
// EF BB BF, and with every CR removed. The emoji lies outside the BMP, so the UTF-16 path has to
// join a surrogate pair. The continuation line checks joining in each encoding.
TEST(RegFileTest, ReadsUtf16AndUtf8Alike) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\xc3\x84]\r\n"
      "\"\xe2\x82\xac\"=\"\xf0\x9f\x98\x80\"\r\n"
      "\"b\"=hex:01,\\\r\n  02\r\n";
  RegFile utf16 = Parse(Utf16File(text));
  ASSERT_EQ(utf16.keys.size(), 1u);
  EXPECT_EQ(utf16.keys[0].path, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\\u00c4");
  EXPECT_EQ(utf16.keys[0].values[0], (RegFileValue{u"\u20ac", false, REG_SZ, Sz(u"\U0001F600")}));
  EXPECT_EQ(Parse(text), utf16);
  EXPECT_EQ(Parse("\xEF\xBB\xBF" + text), utf16);
  std::string lf = text;
  // Removes the CRs one at a time, so each line ends in LF alone.
  for (size_t at; (at = lf.find('\r')) != std::string::npos;) lf.erase(at, 1);
  EXPECT_EQ(Parse(lf), utf16);
}

// The layout regedit writes: strings quoted, dwords as dword:, the rest as
// hex lists continued with a backslash once a line reaches 76 columns.
TEST(RegFileTest, WritesAsRegeditDoes) {
  // Fifty bytes, 00 to 31 hex, make a list that wraps twice. Line one is "\"Bin\"=hex:" (10
  // columns) plus 22 three-column bytes, which makes 76, so it breaks after 15. Each continuation
  // starts with two blanks and breaks after 25 bytes (2+75=77). The last line holds the remaining
  // 3.
  std::string long_binary;
  for (int i = 0; i < 50; ++i) long_binary.push_back(static_cast<char>(i));
  RegFile file;
  // The values cover escaped quotes and backslashes in names and data. Data that quoted text
  // cannot carry is written as hex(N) with the type's number: REG_SZ without a terminator or with
  // a newline becomes hex(1), and a DWORD not four bytes long becomes hex(4). REG_EXPAND_SZ is
  // always written as hex(2).
  file.keys.push_back(
      RegFileKey{u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane",
                 false,
                 {
                     {u"", false, REG_SZ, Sz(u"C:\\Program Files\\\"TQ\"")},
                     {u"say \"hi\"", false, REG_DWORD, std::string("\x2a\0\0\0", 4)},
                     {u"Bin", false, REG_BINARY, long_binary},
                     {u"Path", false, REG_EXPAND_SZ, Sz(u"%SystemRoot%\\system32;%SystemRoot%")},
                     {u"unterminated", false, REG_SZ, Bytes(u"ab")},
                     {u"two lines", false, REG_SZ, Sz(u"a\nb")},
                     {u"short dword", false, REG_DWORD, "\1"},
                     {u"none", false, REG_NONE, ""},
                     {u"gone", true, REG_NONE, ""},
                 }});
  // A deleted key is written with a leading '-' and no values, and each key block ends in a blank
  // line.
  file.keys.push_back(RegFileKey{u"HKEY_CLASSES_ROOT\\Old", true, {}});
  const std::string expected =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane]\r\n"
      "@=\"C:\\\\Program Files\\\\\\\"TQ\\\"\"\r\n"
      "\"say \\\"hi\\\"\"=dword:0000002a\r\n"
      "\"Bin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
      "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
      "  2f,30,31\r\n"
      "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
      "  00,25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,3b,00,25,00,\\\r\n"
      "  53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,00,00\r\n"
      "\"unterminated\"=hex(1):61,00,62,00\r\n"
      "\"two lines\"=hex(1):61,00,0a,00,62,00,00,00\r\n"
      "\"short dword\"=hex(4):01\r\n"
      "\"none\"=hex(0):\r\n"
      "\"gone\"=-\r\n"
      "\r\n"
      "[-HKEY_CLASSES_ROOT\\Old]\r\n"
      "\r\n";
  std::string written = WriteRegFile(file);
  EXPECT_EQ(written, Utf16File(expected));
  // Reading the written file back must give the same structure, so the hex(1) and hex(4) forms
  // keep both the type and the exact bytes.
  EXPECT_EQ(Parse(written), file);
}

class RegFileRegistryTest : public vlt::testing::MachineRootTest {
 protected:
  // A failed ASSERT returns only from this helper, so the calling test goes on after recording the
  // failure.
  static void Set(HKEY h, const char16_t* name, DWORD type, const std::string& data) {
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  // Uses EXPECT because it returns a value. On failure the caller gets the handle as the call left
  // it.
  static HKEY Create(HKEY root, const char16_t* path) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    return h;
  }
  // SIZE_MAX exports the whole tree. On failure WHERE holds the path the export stopped at.
  static RegFile Export(std::u16string_view path) {
    RegFile file;
    std::u16string where;
    EXPECT_EQ(vlt::ExportRegTree(path, &file, &where, SIZE_MAX), ERROR_SUCCESS)
        << vlt::Utf16ToUtf8(where);
    return file;
  }
};

// Every value type survives export, the file, and import into an empty tree.
TEST_F(RegFileRegistryTest, ExportAndImportRoundTrip) {
  HKEY top = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Round");
  Set(top, u"", REG_SZ, Sz(u"default"));
  Set(top, u"sz \"quoted\" \\", REG_SZ, Sz(u"a \"b\" \\c"));
  Set(top, u"unterminated", REG_SZ, Bytes(u"xyz"));
  Set(top, u"expand", REG_EXPAND_SZ, Sz(u"%TEMP%\\qn"));
  // Two strings and the final extra terminator: 9 code units, 18 bytes.
  Set(top, u"multi", REG_MULTI_SZ, Bytes(std::u16string(u"one\0two\0\0", 9)));
  Set(top, u"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4));
  Set(top, u"binary", REG_BINARY, std::string(300, '\xab'));
  Set(top, u"none", REG_NONE, "");
  Set(top, u"qword", 11, std::string(8, '\x01'));
  HKEY sub = Create(top, u"Sub\u00e4\\Deeper");
  Set(sub, u"\u20ac", REG_SZ, Sz(u"\U0001F600"));
  RegCloseKey(sub);
  // Opened and closed at once: a key with no values must still appear in the export.
  RegCloseKey(Create(top, u"Empty"));
  RegCloseKey(top);

  RegFile exported = Export(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Round");
  // Keys come parents first and ordered by name: Round, Round\Empty, Round\Subä, then
  // Round\Subä\Deeper. Round holds 9 values, the default included.
  ASSERT_EQ(exported.keys.size(), 4u);
  EXPECT_EQ(exported.keys[0].values.size(), 9u);
  EXPECT_EQ(exported.keys[1].path, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Round\\Empty");
  EXPECT_EQ(exported.keys[3].path, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Round\\Sub\u00e4\\Deeper");
  RegFile reread = Parse(WriteRegFile(exported));
  EXPECT_EQ(reread, exported);

  // The tree is deleted first so that the import starts from nothing. Exporting again must then
  // equal the first export, which shows the import restored every name, type and byte.
  ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Round"), ERROR_SUCCESS);
  std::u16string where;
  ASSERT_EQ(vlt::ImportRegFile(reread, &where), ERROR_SUCCESS);
  EXPECT_EQ(Export(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Round"), exported);

  // Export of a single level, as a query without /s reads it.
  std::u16string ignored;
  RegFile level;
  // The call with the short root spelling and a depth of 0 is refused with
  // ERROR_INVALID_PARAMETER.
  ASSERT_EQ(vlt::ExportRegTree(u"hklm\\SOFTWARE\\Round", &level, &ignored, 0),
            ERROR_INVALID_PARAMETER);
  // Depth 1 gives the key and its direct subkeys (Round, Empty and Subä), which is three keys;
  // Deeper is left out.
  ASSERT_EQ(vlt::ExportRegTree(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Round", &level, &ignored, 1),
            ERROR_SUCCESS);
  EXPECT_EQ(level.keys.size(), 3u);
}

TEST_F(RegFileRegistryTest, ImportAppliesDeletionsAndFailsWhole) {
  HKEY old = Create(HKEY_CLASSES_ROOT, u"Old\\Tree");
  Set(old, u"v", REG_SZ, Sz(u"1"));
  RegCloseKey(old);
  HKEY keep = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep");
  Set(keep, u"drop", REG_SZ, Sz(u"1"));
  Set(keep, u"stay", REG_SZ, Sz(u"2"));
  RegCloseKey(keep);

  // Deleting a key that never existed and a value that is missing both succeed. Paths under
  // HKEY_CLASSES_ROOT land under HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as the checks that follow
  // show.
  RegFile file = Parse(std::string(kHeader) +
                       "[-HKEY_CLASSES_ROOT\\Old]\r\n"
                       "[-HKEY_CLASSES_ROOT\\NeverWas]\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\r\n"
                       "\"drop\"=-\r\n"
                       "\"missing\"=-\r\n"
                       "[HKEY_CLASSES_ROOT\\New]\r\n"
                       "@=\"x\"\r\n");
  std::u16string where;
  ASSERT_EQ(vlt::ImportRegFile(file, &where), ERROR_SUCCESS) << vlt::Utf16ToUtf8(where);
  HKEY h;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Old", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\New", 0, KEY_READ, &h),
            ERROR_SUCCESS);
  RegCloseKey(h);
  RegFile after = Export(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep");
  // Only "drop" was removed, so "stay" is the sole value left.
  ASSERT_EQ(after.keys[0].values.size(), 1u);
  EXPECT_EQ(after.keys[0].values[0].name, u"stay");

  // A file that fails part-way changes nothing, and says where it failed.
  RegFile failing = Parse(std::string(kHeader) +
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\r\n"
                          "\"stay\"=-\r\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Added]\r\n"
                          "[-HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n");
  EXPECT_EQ(vlt::ImportRegFile(failing, &where), ERROR_ACCESS_DENIED);
  // WHERE names the key whose step failed.
  EXPECT_EQ(where, u"HKEY_LOCAL_MACHINE\\SOFTWARE");
  EXPECT_EQ(Export(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep"), after);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Added", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
