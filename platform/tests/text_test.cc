/*
 * Checks the Windows-style text calls and the vlt helpers against tables of inputs and expected
 * results: MultiByteToWideChar, WideCharToMultiByte, mbstowcs, the case mappers and the string
 * comparisons. Each table drives a loop, and SCOPED_TRACE tags any failure with its row. A canary
 * unit is placed just past the size each call is given, so a write beyond that size shows up.
 * SetLastError(0) comes before each call that should fail, so the GetLastError check can only pass
 * if that call set the error. The tests expect CP_ACP and CP_OEMCP to give the same results as
 * CP_UTF8.
 */
#include "vlt/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "vlt/error.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// A unit that appears in no expected output, so a changed canary can only mean a write past the
// allowed size.
constexpr char16_t kCanary16 = u'\x7777';
constexpr char kCanary8 = '\x77';

// ---------------------------------------------------------------------------
// MultiByteToWideChar

struct ToWideCase {
  std::string_view input;
  int cbMultiByte;  // -1: up to and including the terminator
  std::u16string_view expected;
};

// When cbMultiByte is -1, the expected text ends in the terminator, so its size is the count the
// call returns: "abc" gives 4. The 5-byte row gives 3 units, two for the surrogate pair of U+10428
// and one for '!'.
constexpr auto kToWideCases = std::to_array<ToWideCase>({
    {"abc", -1, u"abc\0"sv},
    {"abc", 3, u"abc"},
    {"a\0b"sv, 3, u"a\0b"sv},
    {"h\xC3\xA9llo", -1, u"h\u00E9llo\0"sv},
    {"\xE2\x82\xAC", 3, u"\u20AC"},
    {"\xF0\x90\x90\xA8!", 5, u"\U00010428!"},
    {"", -1, u"\0"sv},
});

TEST(MultiByteToWideCharTest, SizesInUnitsAndTheBufferLimit) {
  for (const auto& c : kToWideCases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\" length " << c.cbMultiByte);
    const int needed = static_cast<int>(c.expected.size());
    // The three flag values must all give the same size. MB_PRECOMPOSED and MB_COMPOSITE are
    // accepted alone but refused together (see RejectsBadArguments).
    for (DWORD flags : {0u, MB_PRECOMPOSED, MB_COMPOSITE}) {
      EXPECT_EQ(MultiByteToWideChar(CP_ACP, flags, c.input.data(), c.cbMultiByte, nullptr, 0),
                needed);
    }
    // One unit longer than needed, so out[needed] is the canary just past the size given.
    std::u16string out(needed + 1, kCanary16);
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.input.data(), c.cbMultiByte, out.data(), needed),
              needed);
    EXPECT_EQ(std::u16string_view(out).substr(0, needed), c.expected);
    EXPECT_EQ(out[needed], kCanary16);

    // Only the empty row gives 1 here, since its terminator is its only unit.
    if (needed == 1) continue;  // a size of 0 would ask for the size
    std::u16string small(needed, kCanary16);
    SetLastError(0);
    // A buffer one unit short must make the whole call fail with 0. It must not return a partial
    // count.
    EXPECT_EQ(
        MultiByteToWideChar(CP_OEMCP, 0, c.input.data(), c.cbMultiByte, small.data(), needed - 1),
        0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // small[needed - 1] lies just past the size given, so it must still hold the canary.
    EXPECT_EQ(small[needed - 1], kCanary16);
  }
}

// Worked split: in "\xE2\x82!" the bytes E2 82 are a valid start cut off by '!', so they become
// one U+FFFD. C0 can never start a sequence, so "\xC0\xAF" gives two. E0 must be followed by
// A0..BF, so "\xE0\x80\xAF" gives three.
struct InvalidUtf8Case {
  std::string_view input;
  std::u16string_view expected;
};

// Each maximal subpart of an invalid sequence becomes one U+FFFD.
constexpr auto kInvalidUtf8Cases = std::to_array<InvalidUtf8Case>({
    {"\x80", u"\uFFFD"},
    {"\xFF", u"\uFFFD"},
    {"a\xC3", u"a\uFFFD"},
    {"\xE2\x82!", u"\uFFFD!"},
    {"\xF0\x90\x90", u"\uFFFD"},
    {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong '/'
    {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong '/'
    {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // a surrogate
    {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
    {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
});

TEST(MultiByteToWideCharTest, InvalidUtf8BecomesReplacementOrFailsWhenAsked) {
  for (const auto& c : kInvalidUtf8Cases) {
    // The row index stands in for the input, whose invalid bytes would not print readably.
    SCOPED_TRACE(testing::Message() << "case " << (&c - kInvalidUtf8Cases.data()));
    const int length = static_cast<int>(c.input.size());
    // 16 units hold the longest row, which has five replacements.
    std::u16string out(16, u'\0');
    // With an explicit length no terminator is counted, so the return is exactly the number of
    // expected units.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, c.input.data(), length, out.data(), 16),
              static_cast<int>(c.expected.size()));
    out.resize(c.expected.size());
    EXPECT_EQ(out, c.expected);
    // The helper must make the same replacements as the API call.
    EXPECT_EQ(vlt::Utf8ToUtf16(c.input), c.expected);

    SetLastError(0);
    EXPECT_EQ(
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.input.data(), length, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
}

// Each row breaks one rule. A numbered code page such as 1252 is a parameter error, while a bad
// flag gives ERROR_INVALID_FLAGS. A length of 0 or below -1 is refused, and so is a negative
// output size.
TEST(MultiByteToWideCharTest, RejectsBadArguments) {
  WCHAR out[8];
  struct Call {
    UINT code_page;
    DWORD flags;
    const char* input;
    int length;
    int out_size;
    DWORD error;
  };
  const auto calls = std::to_array<Call>({
      {1252, 0, "a", -1, 8, ERROR_INVALID_PARAMETER},
      {CP_ACP, MB_USEGLYPHCHARS, "a", -1, 8, ERROR_INVALID_FLAGS},
      {CP_ACP, MB_PRECOMPOSED | MB_COMPOSITE, "a", -1, 8, ERROR_INVALID_FLAGS},
      {CP_ACP, 0, nullptr, -1, 8, ERROR_INVALID_PARAMETER},
      {CP_ACP, 0, "a", 0, 8, ERROR_INVALID_PARAMETER},
      {CP_ACP, 0, "a", -2, 8, ERROR_INVALID_PARAMETER},
      {CP_ACP, 0, "a", -1, -1, ERROR_INVALID_PARAMETER},
  });
  for (const auto& c : calls) {
    SCOPED_TRACE(testing::Message() << "call " << (&c - calls.data()));
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.code_page, c.flags, c.input, c.length, out, c.out_size), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A null output with a nonzero size is an error and not a sizing query. It is kept out of the
  // table because the table always passes out.
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a", -1, nullptr, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// WideCharToMultiByte

struct ToNarrowCase {
  std::u16string_view input;
  // A surrogate pair counts as two units, so U+10428 takes a length of 2. A length of 2 on "abc"
  // converts only "ab".
  int cchWideChar;
  std::string_view expected;
};

constexpr auto kToNarrowCases = std::to_array<ToNarrowCase>({
    {u"abc", -1, "abc\0"sv},
    {u"abc", 2, "ab"},
    {u"h\u00E9llo", -1, "h\xC3\xA9llo\0"sv},
    {u"\u20AC", 1, "\xE2\x82\xAC"},
    {u"\U00010428", 2, "\xF0\x90\x90\xA8"},
});

TEST(WideCharToMultiByteTest, SizesInUnitsAndTheBufferLimit) {
  for (const auto& c : kToNarrowCases) {
    SCOPED_TRACE(testing::Message() << "expected \"" << c.expected << "\"");
    const int needed = static_cast<int>(c.expected.size());
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.input.data(), c.cchWideChar, nullptr, 0, nullptr,
                                  nullptr),
              needed);
    std::string out(needed + 1, kCanary8);
    // It starts TRUE so that the later EXPECT_FALSE proves the call wrote FALSE. CP_ACP accepts
    // this pointer, but CP_UTF8 refuses it (see RejectsBadArguments).
    BOOL used_default = TRUE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, c.input.data(), c.cchWideChar,
                                  out.data(), needed, nullptr, &used_default),
              needed);
    EXPECT_EQ(std::string_view(out).substr(0, needed), c.expected);
    EXPECT_EQ(out[needed], kCanary8);
    EXPECT_FALSE(used_default);

    // Every row needs at least 2 bytes, so needed - 1 is never 0 and this is never a sizing query.
    std::string small(needed, kCanary8);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.input.data(), c.cchWideChar, small.data(),
                                  needed - 1, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[needed - 1], kCanary8);
  }
}

struct UnpairedCase {
  std::u16string_view input;
  std::string_view utf8;  // towards CP_UTF8
  std::string_view ansi;  // towards CP_ACP
};

// In the third row the first D801 is followed by another high surrogate, so it is replaced, and
// the second D801 pairs with DC28 into U+10428. In the fourth row a low surrogate comes before a
// high one, so neither pairs and both are replaced. CP_UTF8 writes U+FFFD (EF BF BD) where CP_ACP
// writes '?'.
constexpr auto kUnpairedCases = std::to_array<UnpairedCase>({
    {u"\xD800", "\xEF\xBF\xBD", "?"},
    {u"a\xDC00z", "a\xEF\xBF\xBDz", "a?z"},
    {u"\xD801\xD801\xDC28", "\xEF\xBF\xBD\xF0\x90\x90\xA8", "?\xF0\x90\x90\xA8"},
    {u"\xDC28\xD801", "\xEF\xBF\xBD\xEF\xBF\xBD", "??"},
});

TEST(WideCharToMultiByteTest, UnpairedSurrogatesAreReplaced) {
  for (const auto& c : kUnpairedCases) {
    SCOPED_TRACE(testing::Message() << "expected \"" << c.ansi << "\"");
    const int length = static_cast<int>(c.input.size());
    char out[16];
    int n = WideCharToMultiByte(CP_UTF8, 0, c.input.data(), length, out, 16, nullptr, nullptr);
    EXPECT_EQ(std::string_view(out, n), c.utf8);
    EXPECT_EQ(vlt::Utf16ToUtf8(c.input), c.utf8);

    BOOL used_default = FALSE;
    n = WideCharToMultiByte(CP_ACP, 0, c.input.data(), length, out, 16, nullptr, &used_default);
    EXPECT_EQ(std::string_view(out, n), c.ansi);
    // The replacement '?' is the default character, so the flag must be set.
    EXPECT_TRUE(used_default);

    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.input.data(), length, out, 16,
                                  nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  char out[4];
  // An explicit default character is used for the unpaired unit with CP_OEMCP, while CP_UTF8
  // refuses one.
  const int n = WideCharToMultiByte(CP_OEMCP, 0, u"x\xD800", 2, out, 4, "#", nullptr);
  EXPECT_EQ(std::string_view(out, n), "x#");
}

// MB_PRECOMPOSED is a valid flag for the other direction only. For CP_UTF8, passing either a
// default character or the used-default pointer is a parameter error.
TEST(WideCharToMultiByteTest, RejectsBadArguments) {
  char out[8];
  BOOL used_default;
  struct Call {
    UINT code_page;
    DWORD flags;
    const WCHAR* input;
    int length;
    LPCSTR default_char;
    LPBOOL used_default;
    DWORD error;
  };
  const auto calls = std::to_array<Call>({
      {437, 0, u"a", -1, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {CP_ACP, MB_PRECOMPOSED, u"a", -1, nullptr, nullptr, ERROR_INVALID_FLAGS},
      {CP_ACP, 0, nullptr, -1, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {CP_ACP, 0, u"a", 0, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {CP_UTF8, 0, u"a", -1, "?", nullptr, ERROR_INVALID_PARAMETER},
      {CP_UTF8, 0, u"a", -1, nullptr, &used_default, ERROR_INVALID_PARAMETER},
  });
  for (const auto& c : calls) {
    SCOPED_TRACE(testing::Message() << "call " << (&c - calls.data()));
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(c.code_page, c.flags, c.input, c.length, out, 8, c.default_char,
                                  c.used_default),
              0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(UtfTest, RoundTripKeepsEveryCodePoint) {
  // The s suffix keeps the embedded \0 in the string, so the round trip must carry it and not stop
  // there. U+10FFFF is the highest code point and becomes F4 8F BF BF.
  const std::u16string text = u"a\u00E9\u0416\u20AC\uFFFD\U00010428\U0010FFFF\0z"s;
  const std::string utf8 = vlt::Utf16ToUtf8(text);
  EXPECT_EQ(utf8, "a\xC3\xA9\xD0\x96\xE2\x82\xAC\xEF\xBF\xBD\xF0\x90\x90\xA8\xF4\x8F\xBF\xBF\0z"s);
  EXPECT_EQ(vlt::Utf8ToUtf16(utf8), text);
  EXPECT_EQ(vlt::Utf8ToUtf16(""), u"");
  EXPECT_EQ(vlt::Utf16ToUtf8(u""), "");
}

// ---------------------------------------------------------------------------
// mbstowcs in the "C" locale

TEST(MbstowcsTest, EveryByteBecomesTheUnitOfTheSameValue) {
  // Neither E9 nor FF can start valid UTF-8, but in the "C" locale each byte is taken as its own
  // value.
  const char* text = "caf\xE9\xFF";
  // With no output, the call returns the length without the terminator: 5.
  EXPECT_EQ(mbstowcs(static_cast<WCHAR*>(nullptr), text, 0), 5u);

  WCHAR out[8];
  std::fill(std::begin(out), std::end(out), kCanary16);
  // Five units plus the terminator are written, and the return still excludes the terminator.
  EXPECT_EQ(mbstowcs(out, text, 8), 5u);
  EXPECT_EQ(std::u16string_view(out, 6), u"caf\u00E9\u00FF\0"sv);
  EXPECT_EQ(out[6], kCanary16);

  std::fill(std::begin(out), std::end(out), kCanary16);
  EXPECT_EQ(mbstowcs(out, text, 3), 3u);  // limit reached: no terminator
  EXPECT_EQ(std::u16string_view(out, 4), u"caf\x7777");

  // A null source returns (size_t)-1.
  EXPECT_EQ(mbstowcs(out, nullptr, 8), static_cast<size_t>(-1));
}

// ---------------------------------------------------------------------------
// Case rules

struct CaseMapCase {
  char32_t c;
  char32_t upper;
  char32_t lower;
};

// The mappings are not symmetric: U+0130 lowers to plain 'i' and U+0131 uppers to 'I', yet 'i'
// uppers to 'I' only. U+01C5 maps both ways. A surrogate value and 0x110000 are returned
// unchanged.
constexpr auto kCaseMapCases = std::to_array<CaseMapCase>({
    {U'a', U'A', U'a'},
    {U'Z', U'Z', U'z'},
    {U'1', U'1', U'1'},
    {U'i', U'I', U'i'},                 // no Turkish dotted capital
    {U'\u00DF', U'\u00DF', U'\u00DF'},  // sharp s: no simple capital
    {U'\u1E9E', U'\u1E9E', U'\u00DF'},  // capital sharp s
    {U'\u00E9', U'\u00C9', U'\u00E9'},
    {U'\u00FF', U'\u0178', U'\u00FF'},
    {U'\u0130', U'\u0130', U'i'},
    {U'\u0131', U'I', U'\u0131'},
    {U'\u01C5', U'\u01C4', U'\u01C6'},  // title case Dz
    {U'\u03C3', U'\u03A3', U'\u03C3'},
    {U'\u03C2', U'\u03A3', U'\u03C2'},  // final sigma
    {U'\u03A3', U'\u03A3', U'\u03C3'},
    {U'\u044F', U'\u042F', U'\u044F'},
    {U'\u0401', U'\u0401', U'\u0451'},
    {U'\uFB00', U'\uFB00', U'\uFB00'},  // ligature ff: no simple capital
    {U'\U00010428', U'\U00010400', U'\U00010428'},
    {U'\U00010400', U'\U00010400', U'\U00010428'},
    {U'\xD800', U'\xD800', U'\xD800'},
    {U'\x110000', U'\x110000', U'\x110000'},
});

TEST(CaseRulesTest, SimpleCaseMappingOfCodePoints) {
  for (const auto& c : kCaseMapCases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.c));
    EXPECT_EQ(vlt::ToUpper(c.c), c.upper);
    EXPECT_EQ(vlt::ToLower(c.c), c.lower);
  }
}

// In-place mapping and EqualsIgnoreCase rely on this.
TEST(CaseRulesTest, MappingKeepsTheLengthInUnits) {
  // The number of UTF-16 units a code point takes. A mapping that crossed U+10000 would change a
  // string's length.
  auto units = [](char32_t c) { return c >= 0x10000 ? 2 : 1; };
  // The loop also covers the surrogate range. FAIL returns at the first code point that breaks the
  // rule.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (units(vlt::ToUpper(c)) != units(c) || units(vlt::ToLower(c)) != units(c)) {
      FAIL() << "U+" << std::hex << static_cast<uint32_t>(c);
    }
  }
}

TEST(CaseRulesTest, StringsMapByCodePointAndKeepUnpairedSurrogates) {
  // Uppering turns final sigma U+03C2 into U+03A3, and lowering that gives U+03C3, not U+03C2. So
  // the simple mapping loses the final form, and ß has no capital to take.
  const std::u16string_view text =
      u"stra\u00DFe \u03C3\u03B1\u03C2 \u044F\u0437\u044B\u043A \U00010428 \xD800x";
  const std::u16string_view upper =
      u"STRA\u00DFE \u03A3\u0391\u03A3 \u042F\u0417\u042B\u041A \U00010400 \xD800X";
  const std::u16string_view lower =
      u"stra\u00DFe \u03C3\u03B1\u03C3 \u044F\u0437\u044B\u043A \U00010428 \xD800x";
  EXPECT_EQ(vlt::ToUpper(text), upper);
  EXPECT_EQ(vlt::ToLower(upper), lower);

  std::u16string buffer(text);
  // The mapping is done in place, and the call returns the same pointer.
  EXPECT_EQ(CharUpperW(buffer.data()), buffer.data());
  EXPECT_EQ(buffer, upper);
  EXPECT_EQ(CharLowerW(buffer.data()), buffer.data());
  EXPECT_EQ(buffer, lower);
  EXPECT_EQ(CharUpperW(nullptr), nullptr);

  // Only the given units change; a pair cut by the count stays as it was.
  std::u16string part = u"ab\U00010428cd";
  // A count of 3 covers 'a', 'b' and only the high surrogate, so U+10428 is left alone. A count of
  // 5 reaches 'c' but not 'd'.
  EXPECT_EQ(CharUpperBuffW(part.data(), 3), 3u);
  EXPECT_EQ(part, u"AB\U00010428cd");
  EXPECT_EQ(CharUpperBuffW(part.data(), 5), 5u);
  EXPECT_EQ(part, u"AB\U00010400Cd");
}

struct CompareCase {
  std::u16string_view a;
  std::u16string_view b;
  int ignoring_case;  // -1, 0 or 1
  int exact;
};

// Worked: ignoring case, "_" (0x5F) is compared with 'A' (0x41) and sorts after it, while exactly
// it sorts before 'a' (0x61). U+FF5E is below U+10000 as a code point, although its unit 0xFF5E is
// above the lead unit 0xD800. The unpaired 0xDC00 is taken as code point 0xDC00.
constexpr auto kCompareCases = std::to_array<CompareCase>({
    {u"", u"", 0, 0},
    {u"ABC", u"abc", 0, -1},
    {u"abc", u"abcd", -1, -1},
    {u"abd", u"ABC", 1, 1},
    {u"_", u"a", 1, -1},  // by the upper-case form: 'A' sorts before '_'
    {u"Stra\u00DFe", u"STRASSE", 1, 1},
    {u"\u00DF", u"\u1E9E", -1, -1},  // no simple mapping joins them
    {u"\u03C3\u03B1\u03C2", u"\u03A3\u0391\u03A3", 0, 1},
    {u"\u044F\u0437\u044B\u043A", u"\u042F\u0417\u042B\u041A", 0, 1},
    {u"x\U00010428", u"X\U00010400", 0, 1},
    {u"\uFF5E", u"\U00010000", -1, -1},  // code point order, not unit order
    {u"\xDC00", u"\U00010000", -1, -1},
});

TEST(CaseRulesTest, Comparisons) {
  for (const auto& c : kCompareCases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - kCompareCases.data()));
    const std::u16string a(c.a), b(c.b);
    EXPECT_EQ(vlt::CompareIgnoreCase(a, b), c.ignoring_case);
    // Swapping the operands must flip the sign.
    EXPECT_EQ(vlt::CompareIgnoreCase(b, a), -c.ignoring_case);
    EXPECT_EQ(vlt::EqualsIgnoreCase(a, b), c.ignoring_case == 0);
    EXPECT_EQ(lstrcmpiW(a.c_str(), b.c_str()), c.ignoring_case);
    EXPECT_EQ(lstrcmpW(a.c_str(), b.c_str()), c.exact);
    const std::string a8 = vlt::Utf16ToUtf8(a), b8 = vlt::Utf16ToUtf8(b);
    // Of these rows, only the one with the unpaired \xDC00 is skipped.
    if ((a8 + b8).find("\xEF\xBF\xBD") == std::string::npos) {  // unpaired surrogates are lost
      EXPECT_EQ(lstrcmpiA(a8.c_str(), b8.c_str()), c.ignoring_case);
    }
  }
}

// Null sorts before the empty string. lstrlenW counts units, so a pair counts 2.
TEST(CaseRulesTest, NullStringsSortFirst) {
  EXPECT_EQ(lstrcmpiW(nullptr, nullptr), 0);
  EXPECT_EQ(lstrcmpiW(nullptr, u""), -1);
  EXPECT_EQ(lstrcmpW(u"", nullptr), 1);
  EXPECT_EQ(lstrcmpiA(nullptr, "a"), -1);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"\U00010428"), 2);
}

// Bytes that do not form valid UTF-8 compare by their byte value. In "a\x80" and "A\x81" the
// letters match ignoring case, and 0x80 < 0x81 decides. In the truncated E0 sequences, A0 < A1
// decides before 'z' is reached.
TEST(CaseRulesTest, InvalidUtf8BytesCompareByValue) {
  EXPECT_EQ(lstrcmpiA("a\x80", "A\x81"), -1);
  EXPECT_EQ(lstrcmpiA("\xE0\xA0z", "\xE0\xA1z"), -1);
  EXPECT_EQ(lstrcmpiA("\xFF", "\xFF"), 0);
  EXPECT_EQ(lstrcmpiA("\xFF", "\xF4\x8F\xBF\xBF"), 1);  // after U+10FFFF
}

}  // namespace
