// Code page conversions and case rules.
//
// The ANSI and OEM code pages are UTF-8, so every conversion is between
// UTF-8 and UTF-16, walked one code point at a time by the decoders of
// internal/utf.h. Each conversion makes one pass that writes what fits and
// counts everything, so measuring and converting are the same code; they
// allocate nothing and may write straight into shared memory.
//
// Case rules are Unicode's simple case mapping from ICU (u_toupper,
// u_tolower), which looks at no locale. A simple mapping never moves a code
// point between the basic plane and the supplementary planes, so upper- or
// lower-casing keeps a text's length in units and can work in place.
#include "vlt/text.h"

#include <unicode/uchar.h>

#include <climits>
#include <cstring>

#include "internal/utf.h"
#include "vlt/error.h"

namespace {

using vlt::internal::DecodeUtf16;
using vlt::internal::DecodeUtf16Lenient;
using vlt::internal::DecodeUtf8;
using vlt::internal::EncodeUtf16;
using vlt::internal::EncodeUtf8;
using vlt::internal::kInvalidChar;
using vlt::internal::kReplacementChar;
using vlt::internal::Utf16Length;

// Returned by the conversion cores for invalid input in strict mode.
constexpr size_t kConversionFailed = static_cast<size_t>(-1);

bool IsSupportedCodePage(UINT CodePage) {
  return CodePage == CP_ACP || CodePage == CP_OEMCP || CodePage == CP_UTF8;
}

// UTF-8 to UTF-16: writes the units that fit into out[0..cap) and returns
// the number of units of the whole conversion, or kConversionFailed for
// invalid input when strict.
size_t ConvertUtf8ToUtf16(const unsigned char* s, size_t n, char16_t* out, size_t cap,
                          bool strict) {
  size_t len = 0;
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      if (len < cap) out[len] = s[i];
      ++len;
      ++i;
      continue;
    }
    size_t used;
    char32_t cp = DecodeUtf8(s + i, n - i, &used);
    i += used;
    if (cp == kInvalidChar) {
      if (strict) return kConversionFailed;
      cp = kReplacementChar;
    }
    const size_t k = Utf16Length(cp);
    if (len + k <= cap) EncodeUtf16(cp, out + len);
    len += k;
  }
  return len;
}

// UTF-16 to UTF-8, as above; an unpaired surrogate becomes `replacement`
// (and sets *replaced) unless strict.
size_t ConvertUtf16ToUtf8(const char16_t* s, size_t n, char* out, size_t cap, bool strict,
                          std::string_view replacement, bool* replaced) {
  size_t len = 0;
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      if (len < cap) out[len] = static_cast<char>(s[i]);
      ++len;
      ++i;
      continue;
    }
    size_t used;
    const char32_t cp = DecodeUtf16(s + i, n - i, &used);
    i += used;
    if (cp == kInvalidChar) {
      if (strict) return kConversionFailed;
      *replaced = true;
      if (len + replacement.size() <= cap) {
        std::memcpy(out + len, replacement.data(), replacement.size());
      }
      len += replacement.size();
      continue;
    }
    char bytes[4];
    const size_t k = EncodeUtf8(cp, bytes);
    if (len + k <= cap) std::memcpy(out + len, bytes, k);
    len += k;
  }
  return len;
}

constexpr char kUtf8Replacement[] = "\xEF\xBF\xBD";

char32_t UpperOf(char32_t c) { return vlt::ToUpper(c); }
char32_t LowerOf(char32_t c) { return vlt::ToLower(c); }

template <char32_t (*Map)(char32_t)>
void MapInPlace(char16_t* s, size_t n) {
  for (size_t i = 0; i < n;) {
    size_t used;
    const char32_t cp = DecodeUtf16Lenient(s + i, n - i, &used);
    const char32_t mapped = Map(cp);
    if (mapped != cp && Utf16Length(mapped) == used) EncodeUtf16(mapped, s + i);
    i += used;
  }
}

template <char32_t (*Map)(char32_t)>
std::u16string MapCopy(std::u16string_view text) {
  std::u16string out(text);
  MapInPlace<Map>(out.data(), out.size());
  return out;
}

// Ordering of the null pointer in the lstrcmp family: before every string.
int CompareNulls(const void* a, const void* b) { return a == b ? 0 : a == nullptr ? -1 : 1; }

int Sign(char32_t a, char32_t b) { return a < b ? -1 : 1; }

// Compares two UTF-16 texts code point by code point, each mapped by Map.
template <char32_t (*Map)(char32_t)>
int CompareMapped(std::u16string_view a, std::u16string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t used_a, used_b;
    const char32_t ca = Map(DecodeUtf16Lenient(a.data() + i, a.size() - i, &used_a));
    const char32_t cb = Map(DecodeUtf16Lenient(b.data() + j, b.size() - j, &used_b));
    if (ca != cb) return Sign(ca, cb);
    i += used_a;
    j += used_b;
  }
  return (i < a.size()) - (j < b.size());
}

char32_t Identity(char32_t c) { return c; }

// The next character of UTF-8 text for comparison. Each byte of an invalid
// sequence stands for itself, above every code point, so that different
// invalid texts stay different.
char32_t NextUtf8ForCompare(const unsigned char*& s) {
  size_t used;
  const char32_t cp = DecodeUtf8(s, vlt::internal::kUnbounded, &used);
  if (cp == kInvalidChar) return 0x110000 + *s++;
  s += used;
  return cp;
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (!IsSupportedCodePage(CodePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~(MB_PRECOMPOSED | MB_COMPOSITE | MB_ERR_INVALID_CHARS)) != 0 ||
      (dwFlags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : cbMultiByte;
  if (n > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Every unit comes from at least one byte, so the result fits an int.
  const size_t units =
      ConvertUtf8ToUtf16(reinterpret_cast<const unsigned char*>(lpMultiByteStr), n, lpWideCharStr,
                         cchWideChar, (dwFlags & MB_ERR_INVALID_CHARS) != 0);
  if (units == kConversionFailed) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (cchWideChar != 0 && units > static_cast<size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<int>(units);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
  if (!IsSupportedCodePage(CodePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~(WC_ERR_INVALID_CHARS | WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
      (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t n = cchWideChar == -1 ? vlt::StrLen(lpWideCharStr) + 1 : cchWideChar;
  std::string_view replacement = kUtf8Replacement;
  if (CodePage != CP_UTF8)
    replacement = lpDefaultChar != nullptr ? std::string_view(lpDefaultChar, 1) : "?";
  bool replaced = false;
  const size_t bytes =
      ConvertUtf16ToUtf8(lpWideCharStr, n, lpMultiByteStr, cbMultiByte,
                         (dwFlags & WC_ERR_INVALID_CHARS) != 0, replacement, &replaced);
  if (bytes == kConversionFailed) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (bytes > INT_MAX || (cbMultiByte != 0 && bytes > static_cast<size_t>(cbMultiByte))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = replaced ? TRUE : FALSE;
  return static_cast<int>(bytes);
}

size_t mbstowcs(WCHAR* wcstr, const char* mbstr, size_t count) {
  if (mbstr == nullptr) return static_cast<size_t>(-1);
  if (wcstr == nullptr) return std::strlen(mbstr);
  size_t n = 0;
  for (; n < count && mbstr[n] != '\0'; ++n) wcstr[n] = static_cast<unsigned char>(mbstr[n]);
  if (n < count) wcstr[n] = 0;
  return n;
}

int lstrlenW(LPCWSTR lpString) { return static_cast<int>(vlt::StrLen(lpString)); }

int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
  if (lpString1 == nullptr || lpString2 == nullptr) return CompareNulls(lpString1, lpString2);
  return CompareMapped<Identity>(lpString1, lpString2);
}

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
  if (lpString1 == nullptr || lpString2 == nullptr) return CompareNulls(lpString1, lpString2);
  return vlt::CompareIgnoreCase(lpString1, lpString2);
}

int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2) {
  if (lpString1 == nullptr || lpString2 == nullptr) return CompareNulls(lpString1, lpString2);
  auto a = reinterpret_cast<const unsigned char*>(lpString1);
  auto b = reinterpret_cast<const unsigned char*>(lpString2);
  while (*a != 0 && *b != 0) {
    const char32_t ca = vlt::ToUpper(NextUtf8ForCompare(a));
    const char32_t cb = vlt::ToUpper(NextUtf8ForCompare(b));
    if (ca != cb) return Sign(ca, cb);
  }
  return (*a != 0) - (*b != 0);
}

LPWSTR CharUpperW(LPWSTR lpsz) {
  if (lpsz != nullptr) MapInPlace<UpperOf>(lpsz, vlt::StrLen(lpsz));
  return lpsz;
}

LPWSTR CharLowerW(LPWSTR lpsz) {
  if (lpsz != nullptr) MapInPlace<LowerOf>(lpsz, vlt::StrLen(lpsz));
  return lpsz;
}

DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength) {
  if (lpsz == nullptr) return 0;
  MapInPlace<UpperOf>(lpsz, cchLength);
  return cchLength;
}

namespace vlt {

std::u16string Utf8ToUtf16(std::string_view text) {
  // A UTF-8 text never has fewer bytes than its UTF-16 form has units.
  std::u16string out(text.size(), u'\0');
  out.resize(ConvertUtf8ToUtf16(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                out.data(), out.size(), false));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  // At most three bytes per unit: a pair of units makes four.
  std::string out(3 * text.size(), '\0');
  bool replaced = false;
  out.resize(ConvertUtf16ToUtf8(text.data(), text.size(), out.data(), out.size(), false,
                                kUtf8Replacement, &replaced));
  return out;
}

char32_t ToUpper(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
  if (c > 0x10FFFF) return c;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

char32_t ToLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  if (c > 0x10FFFF) return c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

std::u16string ToUpper(std::u16string_view text) { return MapCopy<UpperOf>(text); }

std::u16string ToLower(std::u16string_view text) { return MapCopy<LowerOf>(text); }

int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return CompareMapped<UpperOf>(a, b);
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // Case mapping keeps lengths in units, so texts of different lengths differ.
  return a.size() == b.size() && CompareMapped<UpperOf>(a, b) == 0;
}

size_t StrLen(const WCHAR* s) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace vlt
