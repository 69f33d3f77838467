// printf formatting with the Microsoft conventions.
//
// One engine, a template over the unit type of the format and the output:
// char for the A family, char16_t for the W family. It writes into a bounded
// output that stores what fits and counts everything, so the count-limited
// forms and the string forms share it: a string form formats into a stack
// buffer and, only when the text is longer, once more into a string of the
// exact length.
//
// The engine is on the logging path, which formats straight into shared
// memory under a machine-wide mutex: it allocates nothing, needs no setup
// and converts integers and strings by hand. Strings of the other width are
// converted one code point at a time as they are copied. Floating point goes
// through the C library's snprintf into a stack buffer, in the "C" locale
// whatever the process has set, so a decimal point is always '.'.
#include <locale.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "internal/utf.h"
#include "vlt/text.h"

namespace {

using vlt::internal::DecodeUtf16;
using vlt::internal::DecodeUtf8;
using vlt::internal::EncodeUtf16;
using vlt::internal::EncodeUtf8;
using vlt::internal::IsSurrogate;
using vlt::internal::kInvalidChar;
using vlt::internal::kReplacementChar;
using vlt::internal::kUnbounded;

// Stores the units that fit in buffer[0..capacity) and counts all of them.
// Given pieces, buffer is a window instead: each time it fills it is handed
// on and used again, until pieces->limit units have been handed on in all.
template <typename Char>
class Output {
 public:
  Output(Char* buffer, size_t capacity, const vlt::TextPieces<Char>* pieces = nullptr)
      : buffer_(buffer),
        window_(capacity),
        capacity_(pieces != nullptr ? std::min(capacity, pieces->limit) : capacity),
        pieces_(pieces) {}

  size_t length() const { return length_; }

  // Hands on what the window still holds.
  void Finish() {
    if (pieces_ != nullptr && stored_ != 0) pieces_->put(pieces_->context, buffer_, stored_);
  }

  void Put(Char c) {
    if (stored_ == capacity_ && !Drain()) {
      ++length_;
      return;
    }
    buffer_[stored_++] = c;
    ++length_;
  }

  void Append(const Char* s, size_t n) {
    Store(n, [s](size_t i) { return s[i]; });
  }

  // Copies the units from s up to its NUL or the first unit equal to stop
  // as it scans them, and returns where it stopped. Literal text and plain
  // strings are mostly a few units: one pass, and no library call.
  const Char* AppendUntil(const Char* s, Char stop) {
    for (;;) {
      const size_t room = capacity_ - stored_;
      Char* const d = buffer_ + stored_;
      size_t n = 0;
      for (Char c; n < room && (c = s[n]) != 0 && c != stop; ++n) d[n] = c;
      stored_ += n;
      length_ += n;
      s += n;
      if (*s == 0 || *s == stop) return s;
      if (!Drain()) break;
    }
    size_t n = 0;
    for (Char c; (c = s[n]) != 0 && c != stop; ++n) {
    }
    length_ += n;
    return s + n;
  }

  // Digits, signs and the C library's floating-point text.
  void AppendAscii(const char* s, size_t n) {
    Store(n, [s](size_t i) { return static_cast<Char>(static_cast<unsigned char>(s[i])); });
  }

  void Fill(Char c, size_t n) {
    Store(n, [c](size_t) { return c; });
  }

 private:
  // Stores as many of the N units UNIT(0), UNIT(1), ... as fit, and counts
  // all of them.
  template <class Unit>
  void Store(size_t n, Unit unit) {
    length_ += n;
    for (size_t i = 0; i < n;) {
      const size_t k = std::min(n - i, capacity_ - stored_);
      for (size_t j = 0; j < k; ++j) buffer_[stored_ + j] = unit(i + j);
      stored_ += k;
      i += k;
      if (i < n && !Drain()) return;
    }
  }

  // A full window handed on and emptied; false when there is no more room.
  bool Drain() {
    if (pieces_ == nullptr) return false;
    pieces_->put(pieces_->context, buffer_, stored_);
    handed_ += stored_;
    stored_ = 0;
    capacity_ = std::min(window_, pieces_->limit - handed_);
    return capacity_ != 0;
  }

  Char* buffer_;
  size_t window_;
  size_t capacity_;  // of buffer_ now
  const vlt::TextPieces<Char>* pieces_;
  size_t stored_ = 0;  // in buffer_ now
  size_t handed_ = 0;
  size_t length_ = 0;
};

// The size prefix of a conversion. Sizes follow 64-bit Windows: l is 32 bits.
enum class Size { kDefault, kChar, kShort, kLong, kLongLong, kInt32, kInt64, kPointer };

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  size_t width = 0;
  int precision = -1;  // none
  Size size = Size::kDefault;
};

// The argument list travels by reference, whatever va_list is on the ABI.
struct Args {
  va_list ap;
};

template <typename Char>
int ParseNumber(const Char*& p) {
  int value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
  }
  return value;
}

template <typename Char>
Size ParseSize(const Char*& p) {
  switch (*p) {
    case 'h':
      if (*++p != 'h') return Size::kShort;
      ++p;
      return Size::kChar;
    case 'l':
      if (*++p != 'l') return Size::kLong;
      ++p;
      return Size::kLongLong;
    case 'I':
      if (p[1] == '6' && p[2] == '4') {
        p += 3;
        return Size::kInt64;
      }
      if (p[1] == '3' && p[2] == '2') {
        p += 3;
        return Size::kInt32;
      }
      ++p;
      return Size::kPointer;
    case 'z':
    case 'j':
    case 't':
      ++p;
      return Size::kPointer;
    default:
      return Size::kDefault;
  }
}

bool Is64Bit(Size size) {
  return size == Size::kLongLong || size == Size::kInt64 || size == Size::kPointer;
}

int64_t ReadSigned(Args& args, Size size) {
  if (Is64Bit(size)) return va_arg(args.ap, long long);
  const int v = va_arg(args.ap, int);
  if (size == Size::kChar) return static_cast<signed char>(v);
  if (size == Size::kShort) return static_cast<short>(v);
  return v;
}

uint64_t ReadUnsigned(Args& args, Size size) {
  if (Is64Bit(size)) return va_arg(args.ap, unsigned long long);
  const unsigned v = va_arg(args.ap, unsigned);
  if (size == Size::kChar) return static_cast<unsigned char>(v);
  if (size == Size::kShort) return static_cast<unsigned short>(v);
  return v;
}

// Whether a %c or %s argument is a UTF-16 one: h and l decide; without them
// the lower-case letter takes the family's own width, the capital the other.
template <typename Char>
bool IsWideArgument(const Spec& spec, Char conversion) {
  if (spec.size == Size::kShort || spec.size == Size::kChar) return false;
  if (spec.size == Size::kLong || spec.size == Size::kLongLong) return true;
  const bool own = conversion == 'c' || conversion == 's';
  return own == (sizeof(Char) == 2);
}

template <typename Char>
void EmitInteger(Output<Char>& out, const Spec& spec, uint64_t value, bool negative, unsigned base,
                 bool upper) {
  const char* digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  char* const end = digits + sizeof digits;
  char* d = end;
  const bool is_zero = value == 0;
  if (base == 10) {
    do {
      *--d = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
  } else {
    const unsigned shift = base == 16 ? 4 : 3;
    do {
      *--d = digit_set[value & (base - 1)];
      value >>= shift;
    } while (value != 0);
  }
  size_t ndigits = end - d;
  if (spec.precision == 0 && is_zero) ndigits = 0;

  size_t zeros = spec.precision > 0 && static_cast<size_t>(spec.precision) > ndigits
                     ? spec.precision - ndigits
                     : 0;
  if (spec.alt && base == 8 && zeros == 0 && (ndigits == 0 || *d != '0')) zeros = 1;

  char prefix[2];
  size_t nprefix = 0;
  if (negative) {
    prefix[nprefix++] = '-';
  } else if (spec.plus) {
    prefix[nprefix++] = '+';
  } else if (spec.space) {
    prefix[nprefix++] = ' ';
  }
  if (spec.alt && base == 16 && !is_zero) {
    prefix[nprefix++] = '0';
    prefix[nprefix++] = upper ? 'X' : 'x';
  }

  size_t body = nprefix + zeros + ndigits;
  if (spec.zero && !spec.left && spec.precision < 0 && spec.width > body) {
    zeros += spec.width - body;
    body = spec.width;
  }
  const size_t pad = spec.width > body ? spec.width - body : 0;
  if (!spec.left) out.Fill(' ', pad);
  out.AppendAscii(prefix, nprefix);
  out.Fill('0', zeros);
  out.AppendAscii(d, ndigits);
  if (spec.left) out.Fill(' ', pad);
}

// What %s prints for a null pointer.
template <typename Source>
const Source* TextOrNull(const Source* s) {
  static constexpr Source kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  return s != nullptr ? s : kNull;
}

// A %d without flags, width, precision or size: the digits two at a time.
template <typename Char>
void EmitPlainDecimal(Output<Char>& out, int value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[12];  // "-2147483648"
  char* const end = digits + sizeof digits;
  char* d = end;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  while (magnitude >= 100) {
    d -= 2;
    std::memcpy(d, kPairs + 2 * (magnitude % 100), 2);
    magnitude /= 100;
  }
  if (magnitude >= 10) {
    d -= 2;
    std::memcpy(d, kPairs + 2 * magnitude, 2);
  } else {
    *--d = static_cast<char>('0' + magnitude);
  }
  if (value < 0) *--d = '-';
  out.AppendAscii(d, end - d);
}

// A %s of the family's own width without flags, width or precision.
template <typename Char>
void EmitPlainString(Output<Char>& out, const Char* s) {
  out.AppendUntil(TextOrNull(s), 0);
}

template <typename Char>
void EmitPadded(Output<Char>& out, const Spec& spec, const Char* s, size_t n) {
  const size_t pad = spec.width > n ? spec.width - n : 0;
  if (!spec.left) out.Fill(' ', pad);
  out.Append(s, n);
  if (spec.left) out.Fill(' ', pad);
}

// Walks NUL-terminated text of the other width, converting each code point
// (invalid input becomes U+FFFD) and handing its units to sink, as long as
// they keep within limit units. Returns the number of units handed on.
template <typename Char, typename Source, typename Sink>
size_t Transcode(const Source* s, size_t limit, Sink&& sink) {
  size_t total = 0;
  for (size_t i = 0; s[i] != 0;) {
    size_t used;
    char32_t cp;
    if constexpr (sizeof(Source) == 1) {
      cp = DecodeUtf8(reinterpret_cast<const unsigned char*>(s + i), kUnbounded, &used);
    } else {
      cp = DecodeUtf16(s + i, kUnbounded, &used);
    }
    if (cp == kInvalidChar) cp = kReplacementChar;
    Char units[4];
    size_t n;
    if constexpr (sizeof(Char) == 1) {
      n = EncodeUtf8(cp, units);
    } else {
      n = EncodeUtf16(cp, units);
    }
    if (n > limit - total) break;  // never part of a character
    sink(units, n);
    total += n;
    i += used;
  }
  return total;
}

template <typename Char, typename Source>
void EmitString(Output<Char>& out, const Spec& spec, const Source* s) {
  s = TextOrNull(s);
  // Precision counts output units.
  const size_t limit = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : kUnbounded;
  if constexpr (sizeof(Source) == sizeof(Char)) {
    size_t n = 0;
    while (n < limit && s[n] != 0) ++n;
    EmitPadded(out, spec, s, n);
  } else {
    const size_t n =
        spec.width == 0 || spec.left ? 0 : Transcode<Char>(s, limit, [](const Char*, size_t) {});
    const size_t pad = spec.width > n ? spec.width - n : 0;
    if (!spec.left) out.Fill(' ', pad);
    const size_t written =
        Transcode<Char>(s, limit, [&out](const Char* units, size_t k) { out.Append(units, k); });
    if (spec.left && spec.width > written) out.Fill(' ', spec.width - written);
  }
}

template <typename Char>
void EmitChar(Output<Char>& out, const Spec& spec, bool wide, int value) {
  Char units[4];
  size_t n = 1;
  if (wide == (sizeof(Char) == 2)) {
    units[0] = static_cast<Char>(value);
  } else if constexpr (sizeof(Char) == 2) {
    const unsigned char byte = static_cast<unsigned char>(value);
    units[0] = byte < 0x80 ? byte : static_cast<Char>(kReplacementChar);
  } else {
    const char16_t unit = static_cast<char16_t>(value);
    n = EncodeUtf8(IsSurrogate(unit) ? kReplacementChar : unit, units);
  }
  EmitPadded(out, spec, units, n);
}

// The "C" locale, for snprintf whatever locale the process has set.
locale_t CLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

// Precision beyond these adds only zeros: a double has at most 1074 fraction
// digits, at most 767 significant digits and 13 hexadecimal fraction digits.
// The caps keep the C library's text within the stack buffer.
constexpr int kFixedCap = 1100;
constexpr int kSignificantCap = 800;
constexpr int kHexCap = 13;
// Sign, 309 integer digits, point, kFixedCap digits.
constexpr size_t kFloatBuffer = 1536;

template <typename Char>
[[gnu::noinline]] void EmitFloat(Output<Char>& out, const Spec& spec, char conversion,
                                 double value) {
  const bool finite = std::isfinite(value);
  int precision = spec.precision;
  size_t extra_zeros = 0;
  if (precision >= 0 && finite) {
    int cap = kSignificantCap;
    if (conversion == 'f') cap = kFixedCap;
    if (conversion == 'a' || conversion == 'A') cap = kHexCap;
    if (precision > cap) {
      // %g drops trailing zeros unless '#' keeps them.
      if ((conversion != 'g' && conversion != 'G') || spec.alt) extra_zeros = precision - cap;
      precision = cap;
    }
  }

  char format[8];
  size_t f = 0;
  format[f++] = '%';
  if (spec.plus) format[f++] = '+';
  if (spec.space) format[f++] = ' ';
  if (spec.alt) format[f++] = '#';
  if (precision >= 0) {
    format[f++] = '.';
    format[f++] = '*';
  }
  format[f++] = conversion;
  format[f] = '\0';

  char text[kFloatBuffer];
  const locale_t previous = CLocale() != static_cast<locale_t>(0) ? uselocale(CLocale()) : nullptr;
  const int printed = precision >= 0 ? std::snprintf(text, sizeof text, format, precision, value)
                                     : std::snprintf(text, sizeof text, format, value);
  if (previous != nullptr) uselocale(previous);
  const size_t n = printed < 0 ? 0 : std::min(static_cast<size_t>(printed), sizeof text - 1);

  // Zeros from the '0' flag go after the sign and the 0x of %a; zeros beyond
  // the cap go before the exponent.
  size_t lead = n > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
  if ((conversion == 'a' || conversion == 'A') && finite) lead += 2;
  size_t exponent = n;
  if (finite && conversion != 'f') {
    const char mark = conversion == 'a' || conversion == 'A' ? 'p' : 'e';
    for (size_t i = lead; i < n; ++i) {
      if ((text[i] | 0x20) == mark) {
        exponent = i;
        break;
      }
    }
  }
  size_t body = n + extra_zeros;
  size_t zero_pad = 0;
  if (spec.zero && !spec.left && finite && spec.width > body) {
    zero_pad = spec.width - body;
    body = spec.width;
  }
  const size_t pad = spec.width > body ? spec.width - body : 0;
  if (!spec.left) out.Fill(' ', pad);
  out.AppendAscii(text, lead);
  out.Fill('0', zero_pad);
  out.AppendAscii(text + lead, exponent - lead);
  out.Fill('0', extra_zeros);
  out.AppendAscii(text + exponent, n - exponent);
  if (spec.left) out.Fill(' ', pad);
}

template <typename Char>
void Convert(Output<Char>& out, Spec& spec, Char conversion, Args& args) {
  switch (conversion) {
    case 'd':
    case 'i': {
      const int64_t v = ReadSigned(args, spec.size);
      const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      EmitInteger(out, spec, magnitude, v < 0, 10, false);
      break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      spec.plus = spec.space = false;
      const unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
      EmitInteger(out, spec, ReadUnsigned(args, spec.size), false, base, conversion == 'X');
      break;
    }
    case 'p': {
      // 16 upper-case digits, as the run-time of 64-bit Windows prints them.
      spec.plus = spec.space = spec.alt = spec.zero = false;
      spec.precision = 16;
      const auto v = reinterpret_cast<uintptr_t>(va_arg(args.ap, void*));
      EmitInteger(out, spec, v, false, 16, true);
      break;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      EmitFloat(out, spec, static_cast<char>(conversion), va_arg(args.ap, double));
      break;
    case 'c':
    case 'C':
      EmitChar(out, spec, IsWideArgument(spec, conversion), va_arg(args.ap, int));
      break;
    case 's':
    case 'S':
      if (IsWideArgument(spec, conversion)) {
        EmitString(out, spec, va_arg(args.ap, const char16_t*));
      } else {
        EmitString(out, spec, va_arg(args.ap, const char*));
      }
      break;
    case 'n':
      // Stores nothing, as the Microsoft run-time refuses %n by default: a
      // format that writes through its arguments is an attack's tool.
      (void)va_arg(args.ap, void*);
      break;
    default:
      // As the Microsoft run-time does: a character that is no conversion
      // is copied (so "%%" gives "%").
      out.Put(conversion);
      break;
  }
}

template <typename Char>
void Run(Output<Char>& out, const Char* p, Args& args) {
  for (;;) {
    p = out.AppendUntil(p, '%');
    if (*p == 0) return;
    ++p;

    // Most messages hold only plain %d and %s: they skip the parse.
    if (*p == 'd') {
      ++p;
      EmitPlainDecimal(out, va_arg(args.ap, int));
      continue;
    }
    if (*p == 's') {
      ++p;
      EmitPlainString(out, va_arg(args.ap, const Char*));
      continue;
    }

    Spec spec;
    for (;; ++p) {
      if (*p == '-')
        spec.left = true;
      else if (*p == '+')
        spec.plus = true;
      else if (*p == ' ')
        spec.space = true;
      else if (*p == '#')
        spec.alt = true;
      else if (*p == '0')
        spec.zero = true;
      else
        break;
    }
    if (*p == '*') {
      ++p;
      const int width = va_arg(args.ap, int);
      if (width < 0) spec.left = true;  // a negative width is the '-' flag
      spec.width = width < 0 ? 0u - static_cast<unsigned>(width) : static_cast<unsigned>(width);
    } else {
      spec.width = ParseNumber(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        const int precision = va_arg(args.ap, int);
        spec.precision = precision < 0 ? -1 : precision;
      } else {
        spec.precision = ParseNumber(p);
      }
    }
    spec.size = ParseSize(p);
    const Char conversion = *p;
    if (conversion == 0) return;  // the format ends inside a conversion
    ++p;
    Convert(out, spec, conversion, args);
  }
}

// Formats into buffer[0..count), or through it as a window when PIECES are
// given; returns the length of the whole text.
template <typename Char>
size_t FormatTo(Char* buffer, size_t count, const Char* format, va_list ap,
                const vlt::TextPieces<Char>* pieces = nullptr) {
  Output<Char> out(buffer, count, pieces);
  Args args;
  va_copy(args.ap, ap);
  Run(out, format, args);
  va_end(args.ap);
  out.Finish();
  return out.length();
}

template <typename Char>
int FormatCountedInPieces(const vlt::TextPieces<Char>& pieces, const Char* format, va_list ap) {
  if (format == nullptr) return -1;
  Char window[256];
  const size_t n = FormatTo(window, std::size(window), format, ap, &pieces);
  return n > pieces.limit || n > INT_MAX ? -1 : static_cast<int>(n);
}

template <typename Char>
int FormatCounted(Char* buffer, size_t count, const Char* format, va_list ap) {
  if (format == nullptr || (buffer == nullptr && count != 0)) return -1;
  const size_t n = FormatTo(buffer, count, format, ap);
  if (n > INT_MAX) return -1;
  if (buffer == nullptr) return static_cast<int>(n);
  if (n > count) return -1;
  if (n < count) buffer[n] = 0;
  return static_cast<int>(n);
}

template <typename Char>
std::basic_string<Char> FormatToString(const Char* format, va_list ap) {
  if (format == nullptr) return {};
  Char stack[256];
  const size_t n = FormatTo(stack, std::size(stack), format, ap);
  if (n <= std::size(stack)) return std::basic_string<Char>(stack, n);
  std::basic_string<Char> text(n, Char());
  FormatTo(text.data(), n, format, ap);
  return text;
}

}  // namespace

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list argptr) {
  return FormatCounted(buffer, count, format, argptr);
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = FormatCounted(buffer, count, format, ap);
  va_end(ap);
  return n;
}

int _vsnprintf(char* buffer, size_t count, const char* format, va_list argptr) {
  return FormatCounted(buffer, count, format, argptr);
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = FormatCounted(buffer, count, format, ap);
  va_end(ap);
  return n;
}

namespace vlt {

int FormatInPieces(const TextPieces<WCHAR>& pieces, const WCHAR* format, va_list args) {
  return FormatCountedInPieces(pieces, format, args);
}

int FormatInPieces(const TextPieces<char>& pieces, const char* format, va_list args) {
  return FormatCountedInPieces(pieces, format, args);
}

std::u16string FormatV(const WCHAR* format, va_list args) { return FormatToString(format, args); }

std::u16string Format(const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatToString(format, ap);
  va_end(ap);
  return text;
}

std::string FormatV(const char* format, va_list args) { return FormatToString(format, args); }

std::string Format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = FormatToString(format, ap);
  va_end(ap);
  return text;
}

}  // namespace vlt
