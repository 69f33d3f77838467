// UTF-8 and UTF-16 decoding and encoding, one code point at a time.
//
// The conversions, the case rules and the formatter all walk text this way,
// so they agree on what is invalid: a UTF-8 sequence is cut into the maximal
// subparts of the Unicode standard (each becomes one U+FFFD), and a surrogate
// without its partner is invalid in UTF-16. The decoders never read past a
// byte or unit that ends a sequence, so a NUL-terminated text may be decoded
// with an unbounded length: the terminator always ends a sequence.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlt::internal {

inline constexpr char32_t kReplacementChar = 0xFFFD;
// Returned by the decoders for an invalid sequence.
inline constexpr char32_t kInvalidChar = 0xFFFFFFFF;
inline constexpr size_t kUnbounded = static_cast<size_t>(-1);

// Decodes the code point at s (avail >= 1 bytes, or kUnbounded for text that
// is NUL-terminated). Stores the bytes consumed (at least 1) in *used.
inline char32_t DecodeUtf8(const unsigned char* s, size_t avail, size_t* used) {
  const unsigned b0 = s[0];
  if (b0 < 0x80) {
    *used = 1;
    return b0;
  }
  size_t need;
  unsigned lower = 0x80, upper = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lower = 0xA0;  // overlong
    else if (b0 == 0xED)
      upper = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lower = 0x90;  // overlong
    else if (b0 == 0xF4)
      upper = 0x8F;  // beyond U+10FFFF
  } else {
    *used = 1;
    return kInvalidChar;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= avail || s[i] < lower || s[i] > upper) {
      *used = i;
      return kInvalidChar;
    }
    cp = (cp << 6) | (s[i] & 0x3F);
    lower = 0x80;
    upper = 0xBF;
  }
  *used = need + 1;
  return cp;
}

inline constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline constexpr bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes the code point at s (avail >= 1 units, or kUnbounded for
// NUL-terminated text); an unpaired surrogate gives kInvalidChar.
inline char32_t DecodeUtf16(const char16_t* s, size_t avail, size_t* used) {
  const char32_t u0 = s[0];
  if (!IsSurrogate(u0)) {
    *used = 1;
    return u0;
  }
  *used = 1;
  if (IsLowSurrogate(u0) || avail < 2 || !IsLowSurrogate(s[1])) return kInvalidChar;
  *used = 2;
  return 0x10000 + ((u0 - 0xD800) << 10) + (s[1] - 0xDC00);
}

// As DecodeUtf16, but an unpaired surrogate stands for itself: the case
// rules keep such text as it is and still tell it apart from other text.
inline char32_t DecodeUtf16Lenient(const char16_t* s, size_t avail, size_t* used) {
  const char32_t c = DecodeUtf16(s, avail, used);
  return c == kInvalidChar ? s[0] : c;
}

inline constexpr size_t Utf16Length(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

inline size_t EncodeUtf16(char32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

inline constexpr size_t Utf8Length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

inline size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace vlt::internal
