/*
 * Tests the vlt formatting functions: the count-limited `_snprintf` and `_snwprintf` (the A and W
 * families), `vlt::Format`, `vlt::FormatV` and `vlt::FormatInPieces`. They are checked against the
 * C library's `snprintf` and against literal expectations. `FormatA` and `FormatW` run one UTF-8
 * format text through each family, and `ExpectLikeLibc` compares both with `std::snprintf`, taking
 * a separate C-library spelling where the length modifiers differ. Table-driven tests loop over
 * format and value pairs under `SCOPED_TRACE`, so a failure names its case. The other tests pin
 * conventions the C library lacks: `%p` and null-string output, a `%n` that stores nothing,
 * argument width chosen by family and letter case, termination at the count limit, null-buffer
 * length queries and piece-wise output.
 */
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vlt/text.h"

namespace {

// Formats with the A family (count-limited form) into a large buffer.
template <typename... A>
std::string FormatA(const char* format, A... args) {
  // The largest case here, `%.1200f` of `DBL_MAX`, needs about 1510 units (309 integer digits, a
  // point and 1200 decimals), well inside 8192; a result that does not fit would make the call
  // return -1 and the expectation below fail.
  std::vector<char> buffer(8192);
  // The result is the number of units written; the string is built from that count, so a missing
  // terminator at exactly 8192 units would not matter, and a negative result yields an empty
  // string instead of a negative length.
  const int n = _snprintf(buffer.data(), buffer.size(), format, args...);
  EXPECT_GE(n, 0) << format;
  return std::string(buffer.data(), n < 0 ? 0 : n);
}

// The same format text in the W family.
template <typename... A>
std::u16string FormatW(const char* format, A... args) {
  // The format is kept as UTF-8 so one table serves both families; it is widened here before the
  // call.
  const std::u16string wide_format = vlt::Utf8ToUtf16(format);
  std::vector<WCHAR> buffer(8192);
  const int n = _snwprintf(buffer.data(), buffer.size(), wide_format.c_str(), args...);
  EXPECT_GE(n, 0) << format;
  return std::u16string(buffer.data(), n < 0 ? 0 : n);
}

template <typename... A>
std::string Libc(const char* format, A... args) {
  // With a null buffer and size 0 the standard `snprintf` returns the length it would need; the
  // second call then writes into n + 1 units, the extra one for the terminator, which the returned
  // string leaves out.
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::vector<char> buffer(n + 1);
  std::snprintf(buffer.data(), buffer.size(), format, args...);
  return std::string(buffer.data(), n);
}

// Both families against the C library; the C library's spelling of the
// format may differ (its l is 64 bits, it has no I64).
template <typename... A>
void ExpectLikeLibc(const char* format, const char* libc_format, A... args) {
  const std::string expected = Libc(libc_format, args...);
  EXPECT_EQ(FormatA(format, args...), expected) << format;
  // The expected text is widened for comparison, so every row compares the same characters in both
  // widths.
  EXPECT_EQ(FormatW(format, args...), vlt::Utf8ToUtf16(expected)) << format;
}

struct FormatPair {
  const char* format;
  // The loops below substitute `format` when this is null.
  const char* libc_format;  // nullptr: the same
};

// `%ld`, `%lu`, `%lx` and the `I32` forms take an int here and map to the C library's 32-bit
// spellings.
constexpr auto kIntFormats = std::to_array<FormatPair>({
    {"%d", nullptr},     {"%i", nullptr},     {"%5d|", nullptr},    {"%-5d|", nullptr},
    {"%05d", nullptr},   {"%-05d|", nullptr}, {"%+d", nullptr},     {"% d", nullptr},
    {"%+ d", nullptr},   {"%.3d", nullptr},   {"%8.3d|", nullptr},  {"%-8.3d|", nullptr},
    {"%08.3d", nullptr}, {"%.0d|", nullptr},  {"%3.0d|", nullptr},  {"%u", nullptr},
    {"%+u", nullptr},    {"%o", nullptr},     {"%#o", nullptr},     {"%#.0o", nullptr},
    {"%#5.3o", nullptr}, {"%x", nullptr},     {"%#x", nullptr},     {"%X", nullptr},
    {"%#X", nullptr},    {"%#010x", nullptr}, {"%-#10X|", nullptr}, {"%hd", nullptr},
    {"%hu", nullptr},    {"%hx", nullptr},    {"%hhd", nullptr},    {"%hhu", nullptr},
    {"%hhX", nullptr},   {"%ld", "%d"},       {"%lu", "%u"},        {"%lx", "%x"},
    {"%I32d", "%d"},     {"%I32X", "%X"},     {"a%db", nullptr},
});

// 300, -129 and 65537 cross the 8-bit and 16-bit truncation points for `hh` and `h`: `%hhd` of 300
// prints 44 (300 - 256), and `%hd` of 65537 prints 1.
constexpr auto kIntValues =
    std::to_array<int>({0, 1, -1, 7, 42, -42, 300, -129, 65537, INT_MAX, INT_MIN});

// The `I64` and bare `I` rows map to `%lld`, so both are checked as 64-bit conversions; `z`, `j`
// and `t` pass a long long unchanged.
constexpr auto kInt64Formats = std::to_array<FormatPair>({
    {"%lld", nullptr},
    {"%llu", nullptr},
    {"%llx", nullptr},
    {"%llX", nullptr},
    {"%#llo", nullptr},
    {"%+25lld|", nullptr},
    {"%-25.20llu|", nullptr},
    {"%025lld", nullptr},
    {"%I64d", "%lld"},
    {"%I64u", "%llu"},
    {"%#I64x", "%#llx"},
    {"%Id", "%lld"},
    {"%Iu", "%llu"},
    {"%zu", nullptr},
    {"%zd", nullptr},
    {"%jd", nullptr},
    {"%td", nullptr},
});

// 0x0123456789ABCDEF brings every hex digit through `%llx` and `%llX`.
constexpr auto kInt64Values = std::to_array<long long>(
    {0, 1, -1, 1LL << 40, -(1LL << 40), LLONG_MAX, LLONG_MIN, 0x0123456789ABCDEFLL});

TEST(FormatTest, IntegersAsTheCLibrary) {
  for (const auto& f : kIntFormats) {
    for (int v : kIntValues) {
      SCOPED_TRACE(testing::Message() << f.format << " of " << v);
      ExpectLikeLibc(f.format, f.libc_format ? f.libc_format : f.format, v);
    }
  }
  for (const auto& f : kInt64Formats) {
    for (long long v : kInt64Values) {
      SCOPED_TRACE(testing::Message() << f.format << " of " << v);
      ExpectLikeLibc(f.format, f.libc_format ? f.libc_format : f.format, v);
    }
  }
}

constexpr auto kFloatFormats = std::to_array<const char*>({
    "%e",
    "%E",
    "%f",
    "%g",
    "%G",
    "%a",
    "%A",
    "%.0e",
    "%.0f",
    "%#.0f",
    "%#.0e",
    "%.3g",
    "%#g",
    "%#.3g",
    "%+.2f",
    "% .2e",
    "%12.4f|",
    "%-12.4e|",
    "%012.4f",
    "%+012.3e",
    "%012a",
    "%-+14.2g|",
    "%.10g",
    "%.20f",
    "%.17g",
    "%.1a",
    "%lf",
    // Beyond what a double holds: the text goes on in zeros.
    "%.1200f",
    "%.900e",
    "%#.1000g",
    "%.1000g",
    "%.30a",
    "%#.2000G",
    "%1300.1100f|",
});

// `DBL_TRUE_MIN` and 0x1.ffffffffffffep-1023 are subnormal, checking `%a` and long decimal
// expansions below the normal range alongside signed zero, infinities and NaN.
const auto kFloatValues = std::to_array<double>({
    0.0,
    -0.0,
    1.0,
    -1.5,
    0.1,
    2.0 / 3.0,
    123456.789,
    1e-10,
    9.9999999e-5,
    1e300,
    -1e-300,
    DBL_MAX,
    DBL_MIN,
    DBL_TRUE_MIN,
    0x1.ffffffffffffep-1023,
    INFINITY,
    -INFINITY,
    NAN,
});

TEST(FormatTest, FloatingPointAsTheCLibrary) {
  for (const char* format : kFloatFormats) {
    for (double v : kFloatValues) {
      SCOPED_TRACE(testing::Message() << format << " of " << v);
      ExpectLikeLibc(format, format, v);
    }
  }
}

TEST(FormatTest, StarWidthAndPrecisionAsTheCLibrary) {
  // Star arguments are read before the value, width first: 6 gives "    42|".
  ExpectLikeLibc("%*d|", "%*d|", 6, 42);
  ExpectLikeLibc("%*d|", "%*d|", -6, 42);  // a negative width left-aligns
  ExpectLikeLibc("%.*d|", "%.*d|", 4, 42);
  // Precision -1 acts as if omitted, so the result is "42|".
  ExpectLikeLibc("%.*d|", "%.*d|", -1, 42);  // a negative precision is none
  ExpectLikeLibc("%-*.*f|", "%-*.*f|", 12, 3, 3.14159);
  // -271.8 at `%.2e` is "-2.72e+02", 9 characters; zero padding to 15 goes after the sign:
  // "-0000002.72e+02|".
  ExpectLikeLibc("%0*.*e|", "%0*.*e|", 15, 2, -271.8);
}

struct LiteralCase {
  const char* format;
  const void* pointer;
  const char* expected;
};

// Microsoft conventions the C library does not share.
TEST(FormatTest, MicrosoftConventions) {
  // `%p` prints 16 uppercase hex digits, zero-filled and without a prefix, and the `#` and `+`
  // flags leave it unchanged; a null string prints "(null)", which width pads and precision cuts
  // like any string ("(nu").
  const auto* p = reinterpret_cast<const void*>(uintptr_t{0x12ABCD});
  const auto cases = std::to_array<LiteralCase>({
      {"%p", p, "000000000012ABCD"},
      {"%20p|", p, "    000000000012ABCD|"},
      {"%-18p|", p, "000000000012ABCD  |"},
      {"%#+p", p, "000000000012ABCD"},
      {"%p", nullptr, "0000000000000000"},
      {"%s", nullptr, "(null)"},
      {"%S", nullptr, "(null)"},
      {"%8s|", nullptr, "  (null)|"},
      {"%.3s|", nullptr, "(nu|"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatA(c.format, c.pointer), c.expected);
    EXPECT_EQ(FormatW(c.format, c.pointer), vlt::Utf8ToUtf16(c.expected));
  }

  int untouched = 7;
  // `%n` takes its pointer argument but stores nothing; the `%d` after it still reads 5, and the
  // check below confirms the int kept 7.
  EXPECT_EQ(FormatA("a%nb%d", &untouched, 5), "ab5");
  EXPECT_EQ(FormatW("a%nb%d", &untouched, 5), u"ab5");
  EXPECT_EQ(untouched, 7);

  // The unknown `%y` copies the y and takes no argument, so `%d` still gets 3, and `%%` yields one
  // percent sign.
  EXPECT_EQ(FormatA("%y%%|%d", 3), "y%|3");  // no conversion: the character is copied
  EXPECT_EQ(FormatW("%y%%|%d", 3), u"y%|3");
  // A lone `%` at the end of the format prints nothing.
  EXPECT_EQ(FormatA("100%"), "100");
  // `%c` of 0 writes a NUL inside the text; the count-limited result includes it, so the
  // expectation is built with an explicit length of 2.
  EXPECT_EQ(FormatA("%c|", 0), std::string("\0|", 2));
}

enum class Family { kA, kW };
// `kBadNarrowText` and `kLoneSurrogate` select input that does not convert, so the check is that
// it comes out as U+FFFD.
enum class Arg { kNarrowText, kWideText, kNarrowChar, kWideChar, kBadNarrowText, kLoneSurrogate };

struct WidthCase {
  Family family;
  const char* format;
  Arg arg;
  // For the W family this is widened before comparing.
  const char* expected;  // UTF-8; compared in the family's width
};

// "héllo 𐐨": UTF-8 1+2+1+1+1+1+4 bytes, UTF-16 6+2 units.
constexpr const char* kNarrowText = "h\xC3\xA9llo \xF0\x90\x90\xA8";
// U+10428 needs a surrogate pair, so the text is 8 UTF-16 units against 11 UTF-8 bytes.
constexpr const char16_t* kWideText = u"h\u00E9llo \U00010428";

// Letter case picks the argument width opposite to the family, `h` forces 8-bit and `l` forces
// UTF-16. A limit stops before a character that would cross it: `%.2S` of the wide text stops
// before é (2 bytes) at "h", and W `%.7S` stops before the pair at "héllo " (6 units). `%12S` pads
// 11 bytes with one space, and W `%10S` pads 8 units with two. A-family `%.2s` copies units
// unconverted and may split é.
constexpr auto kWidthCases = std::to_array<WidthCase>({
    // A family: %s %hs %c %hc 8-bit; %S %ls %C %lc UTF-16.
    {Family::kA, "%s", Arg::kNarrowText, kNarrowText},
    {Family::kA, "%hs", Arg::kNarrowText, kNarrowText},
    {Family::kA, "%hS", Arg::kNarrowText, kNarrowText},
    {Family::kA, "%S", Arg::kWideText, kNarrowText},
    {Family::kA, "%ls", Arg::kWideText, kNarrowText},
    {Family::kA, "%c", Arg::kNarrowChar, "x"},
    {Family::kA, "%hc", Arg::kNarrowChar, "x"},
    {Family::kA, "%C", Arg::kWideChar, "\xC3\xA9"},
    {Family::kA, "%lc", Arg::kWideChar, "\xC3\xA9"},
    {Family::kA, "%S", Arg::kLoneSurrogate, "a\xEF\xBF\xBD"},
    // Width and precision count bytes; a character is never cut.
    {Family::kA, "%.2S|", Arg::kWideText, "h|"},
    {Family::kA, "%.3S|", Arg::kWideText, "h\xC3\xA9|"},
    {Family::kA, "%.10ls|", Arg::kWideText, "h\xC3\xA9llo |"},
    {Family::kA, "%12S|", Arg::kWideText, " h\xC3\xA9llo \xF0\x90\x90\xA8|"},
    {Family::kA, "%-12S|", Arg::kWideText, "h\xC3\xA9llo \xF0\x90\x90\xA8 |"},
    {Family::kA, "%-12s|", Arg::kNarrowText, "h\xC3\xA9llo \xF0\x90\x90\xA8 |"},
    {Family::kA, "%.2s|", Arg::kNarrowText, "h\xC3|"},  // same width: plain units
    {Family::kA, "%3c|", Arg::kNarrowChar, "  x|"},
    {Family::kA, "%-3C|", Arg::kWideChar, "\xC3\xA9 |"},
    // W family: %s %ls %c %lc UTF-16; %S %hs %C %hc 8-bit.
    {Family::kW, "%s", Arg::kWideText, kNarrowText},
    {Family::kW, "%ls", Arg::kWideText, kNarrowText},
    {Family::kW, "%lS", Arg::kWideText, kNarrowText},
    {Family::kW, "%S", Arg::kNarrowText, kNarrowText},
    {Family::kW, "%hs", Arg::kNarrowText, kNarrowText},
    {Family::kW, "%c", Arg::kWideChar, "\xC3\xA9"},
    {Family::kW, "%lc", Arg::kWideChar, "\xC3\xA9"},
    {Family::kW, "%C", Arg::kNarrowChar, "x"},
    {Family::kW, "%hc", Arg::kNarrowChar, "x"},
    {Family::kW, "%S", Arg::kBadNarrowText, "a\xEF\xBF\xBDz"},
    // Width and precision count UTF-16 units; a pair is never cut.
    {Family::kW, "%.7S|", Arg::kNarrowText, "h\xC3\xA9llo |"},
    {Family::kW, "%.8hs|", Arg::kNarrowText, "h\xC3\xA9llo \xF0\x90\x90\xA8|"},
    {Family::kW, "%10S|", Arg::kNarrowText, "  h\xC3\xA9llo \xF0\x90\x90\xA8|"},
    {Family::kW, "%-10hs|", Arg::kNarrowText, "h\xC3\xA9llo \xF0\x90\x90\xA8  |"},
    {Family::kW, "%9s|", Arg::kWideText, " h\xC3\xA9llo \xF0\x90\x90\xA8|"},
    {Family::kW, "%.2s|", Arg::kWideText, "h\xC3\xA9|"},
    {Family::kW, "%3C|", Arg::kNarrowChar, "  x|"},
    {Family::kW, "%-2c|", Arg::kWideChar, "\xC3\xA9 |"},
});

TEST(FormatTest, WidthOfStringAndCharacterArguments) {
  for (const auto& c : kWidthCases) {
    SCOPED_TRACE(testing::Message() << (c.family == Family::kA ? "A " : "W ") << c.format);
    // The lambda is generic so each argument keeps its own type into the variadic call, where char
    // and char16_t are promoted to int.
    auto run = [&](auto arg) {
      if (c.family == Family::kA) {
        EXPECT_EQ(FormatA(c.format, arg), c.expected);
      } else {
        EXPECT_EQ(FormatW(c.format, arg), vlt::Utf8ToUtf16(c.expected));
      }
    };
    switch (c.arg) {
      case Arg::kNarrowText:
        run(kNarrowText);
        break;
      case Arg::kWideText:
        run(kWideText);
        break;
      case Arg::kNarrowChar:
        run('x');
        break;
      case Arg::kWideChar:
        run(u'\u00E9');
        break;
      case Arg::kBadNarrowText:
        // The byte 0xFF never begins valid UTF-8; it becomes one U+FFFD and the z after it is
        // kept.
        run("a\xFFz");
        break;
      case Arg::kLoneSurrogate:
        // 0xD800 with no low surrogate after it comes out in the A family as the UTF-8 of U+FFFD.
        run(u"a\xD800");
        break;
    }
  }
}

TEST(FormatTest, CharactersThatDoNotConvert) {
  EXPECT_EQ(FormatA("%C", u'\xD800'), "\xEF\xBF\xBD");
  EXPECT_EQ(FormatW("%C", '\xE9'), u"\uFFFD");  // one byte of 0x80 or more is no UTF-8
}

// The count-limited forms around the limit: "job 42 state running" has 20 units.
class CountLimitTest : public testing::TestWithParam<Family> {
 protected:
  static constexpr size_t kLength = 20;
  // 0x77 is 'w', which is why the expected texts below end in w's.
  static constexpr int kCanary = 0x77;

  // Formats with the given count into a buffer with canaries behind it and
  // returns the result; *text gets the whole buffer as UTF-8.
  int Run(size_t count, std::string* text) {
    if (GetParam() == Family::kA) {
      // The buffer has 4 more units than the text and is passed with a smaller or equal count, so
      // any write past the count would overwrite a visible canary.
      std::string buffer(kLength + 4, static_cast<char>(kCanary));
      const int n = _snprintf(buffer.data(), count, "job %d state %s", 42, "running");
      *text = buffer;
      return n;
    }
    std::u16string buffer(kLength + 4, static_cast<char16_t>(kCanary));
    const int n = _snwprintf(buffer.data(), count, u"job %d state %s", 42, u"running");
    *text = vlt::Utf16ToUtf8(buffer);
    return n;
  }
};

TEST_P(CountLimitTest, ShorterTextIsTerminated) {
  std::string text;
  // Count 21 leaves room for the 20 units and a terminator, followed by the 3 untouched canaries.
  EXPECT_EQ(Run(kLength + 1, &text), static_cast<int>(kLength));
  EXPECT_EQ(text, std::string("job 42 state running\0www", 24));
}

TEST_P(CountLimitTest, TextOfExactlyCountUnitsIsNotTerminated) {
  std::string text;
  // At count 20 the text fills the count with no terminator, yet the result is still 20; a result
  // equal to the count therefore means unterminated text.
  EXPECT_EQ(Run(kLength, &text), static_cast<int>(kLength));
  EXPECT_EQ(text, "job 42 state runningwwww");
}

TEST_P(CountLimitTest, LongerTextIsMinusOneAndWritesOnlyCountUnits) {
  std::string text;
  // At count 19 the result is -1 after 19 units are written, with no terminator.
  EXPECT_EQ(Run(kLength - 1, &text), -1);
  EXPECT_EQ(text, "job 42 state runninwwwww");
  // Count 0 writes nothing, so every canary survives.
  EXPECT_EQ(Run(0, &text), -1);
  EXPECT_EQ(text, std::string(kLength + 4, kCanary));
}

INSTANTIATE_TEST_SUITE_P(Families, CountLimitTest, testing::Values(Family::kA, Family::kW),
                         [](const auto& info) { return info.param == Family::kA ? "A" : "W"; });

// The count is measured in converted units, not source units: "ab𐐨" is 6 bytes but 4 UTF-16 units,
// so count 4 fits and 3 fails; one-unit é takes 2 bytes in the A family.
TEST(FormatTest, CountLimitCountsConvertedUnits) {
  // "ab𐐨" is 4 UTF-16 units from 6 bytes, "é" 2 bytes from 1 unit.
  WCHAR wide[4];
  EXPECT_EQ(_snwprintf(wide, 4, u"%S", "ab\xF0\x90\x90\xA8"), 4);
  EXPECT_EQ(_snwprintf(wide, 3, u"%S", "ab\xF0\x90\x90\xA8"), -1);
  char narrow[2];
  EXPECT_EQ(_snprintf(narrow, 2, "%S", u"\u00E9"), 2);
  EXPECT_EQ(_snprintf(narrow, 1, "%S", u"\u00E9"), -1);
}

TEST(FormatTest, NullBufferAsksForTheLength) {
  // A null buffer with count 0 returns the needed length in converted units without writing: "job
  // 42" is 6, and 𐐨 widened is 2.
  EXPECT_EQ(_snprintf(nullptr, 0, "job %d", 42), 6);
  EXPECT_EQ(_snwprintf(nullptr, 0, u"%S", "\xF0\x90\x90\xA8"), 2);
  EXPECT_EQ(_snprintf(nullptr, 4, "x"), -1);
  EXPECT_EQ(_snprintf(nullptr, 0, nullptr), -1);
}

// The text FormatInPieces hands on with LIMIT, joined, and its result.
std::pair<int, std::string> InPieces(size_t limit, const char* format, ...) {
  std::string text;
  va_list ap;
  va_start(ap, format);
  // The captureless lambda receives `&text` as its context and appends each piece; the sink's
  // third member is the limit on units handed on.
  const int n = vlt::FormatInPieces({[](void* context, const char* units, size_t k) {
                                       static_cast<std::string*>(context)->append(units, k);
                                     },
                                     &text, limit},
                                    format, ap);
  va_end(ap);
  return {n, text};
}

TEST(FormatTest, InPiecesAsTheCountLimitedFormsAcrossItsWindow) {
  // Every kind of output, more than its window holds: literal text, a
  // string, padding and digits.
  const std::string word(700, 'w');
  // The whole text is 1 + 700 + 1 + 600 + 1 = 1303 units, and the 600 digits of padding are 595
  // spaces plus "12345".
  const std::string whole = "<" + word + ">" + std::string(595, ' ') + "12345|";
  // This is asserted first, because every piece-wise case below compares against a prefix of
  // `whole`.
  ASSERT_EQ(vlt::Format("<%s>%600d|", word.c_str(), 12345), whole);
  const struct {
    size_t limit;
    int result;
    size_t handed;
  } kCases[] = {
      {whole.size() + 1, static_cast<int>(whole.size()), whole.size()},
      {whole.size(), static_cast<int>(whole.size()), whole.size()},
      {whole.size() - 1, -1, whole.size() - 1},
      {300, -1, 300},
      {0, -1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    const auto [n, text] = InPieces(c.limit, "<%s>%600d|", word.c_str(), 12345);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(text, whole.substr(0, c.handed));
  }
  // A null format returns -1.
  EXPECT_EQ(InPieces(10, nullptr).first, -1);
}

std::u16string FormatThroughList(const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string text = vlt::FormatV(format, ap);
  va_end(ap);
  return text;
}

TEST(FormatTest, IntoNewStrings) {
  EXPECT_EQ(vlt::Format("job %d state %s", 42, "running"), "job 42 state running");
  EXPECT_EQ(vlt::Format(u"job %d state %s", 42, u"running"), u"job 42 state running");
  EXPECT_EQ(vlt::Format(""), "");
  // A null format yields an empty string in either width, unlike the count-limited forms.
  EXPECT_EQ(vlt::Format(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(vlt::Format(static_cast<const WCHAR*>(nullptr)), u"");

  // Longer than the first attempt's buffer.
  const std::string long_text = std::string(1000, 'x') + "!";
  // Widths of 3000 and 5000 make results longer than the first attempt's buffer; in the W form
  // `%5000S` takes the narrow "x".
  EXPECT_EQ(vlt::Format("%3000d|%s", 7, long_text.c_str()),
            Libc("%3000d|%s", 7, long_text.c_str()));
  EXPECT_EQ(FormatThroughList(u"%5000S|%d", "x", 9), vlt::Utf8ToUtf16(Libc("%5000s|%d", "x", 9)));
}

}  // namespace
