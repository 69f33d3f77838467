// Text: UTF-16 and the ANSI code page, case rules, printf formatting.
//
// WCHAR is char16_t and every wide string is UTF-16. The ANSI code page
// (CP_ACP) is UTF-8 on this platform. Case rules are Unicode's simple case
// mapping, independent of the process's locale.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "vlt/types.h"

// ---------------------------------------------------------------------------
// Code page conversions (the MultiByteToWideChar / WideCharToMultiByte
// contract). Sizes are counted in units (bytes or UTF-16 code units). An input
// length of -1 means "up to and including the terminator", which is then
// converted too and counted in the result. A destination size of 0 asks for
// the size needed and writes nothing. When the output does not fit, the
// result is 0 with ERROR_INSUFFICIENT_BUFFER (the units that fitted may have
// been written). Invalid input becomes a replacement, unless
// MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS is given: then the result is 0
// with ERROR_NO_UNICODE_TRANSLATION. Bad UTF-8 becomes U+FFFD, one for each
// maximal subpart of an invalid sequence (the Unicode standard's practice,
// as Windows does it). An unpaired surrogate becomes U+FFFD towards CP_UTF8,
// and the default character towards CP_ACP and CP_OEMCP: '?' or the first
// byte of lpDefaultChar, reported in *lpUsedDefaultChar. As on Windows,
// CP_UTF8 takes neither lpDefaultChar nor lpUsedDefaultChar (both must be
// null: ERROR_INVALID_PARAMETER otherwise). Supported code pages: CP_ACP,
// CP_OEMCP and CP_UTF8 (all UTF-8 here); others fail with
// ERROR_INVALID_PARAMETER. Flags accepted: MB_PRECOMPOSED or MB_COMPOSITE (no
// composition is done: the text is converted as it stands),
// MB_ERR_INVALID_CHARS; WC_COMPOSITECHECK, WC_NO_BEST_FIT_CHARS,
// WC_ERR_INVALID_CHARS. Other flags, or MB_PRECOMPOSED with MB_COMPOSITE,
// fail with ERROR_INVALID_FLAGS.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x00000001;
inline constexpr DWORD MB_COMPOSITE = 0x00000002;
inline constexpr DWORD MB_USEGLYPHCHARS = 0x00000004;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
inline constexpr DWORD WC_COMPOSITECHECK = 0x00000200;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);

// The run-time library's multibyte conversion as the system's programs use
// it: they never change the "C" locale, in which every byte becomes the code
// unit of the same value. Converts up to COUNT units; returns the number of
// units written, not counting the terminator, which is written when it fits.
// With a null destination returns the length the conversion would have; a
// null source gives (size_t)-1.
size_t mbstowcs(WCHAR* wcstr, const char* mbstr, size_t count);

// ---------------------------------------------------------------------------
// Case rules: Unicode simple case mapping, the same in every locale.
// Comparisons go by code point (a surrogate pair is one code point, after
// every other unit) and return -1, 0 or 1; a null string sorts before every
// other string. lstrcmpW is ordinal, not the linguistic order of Windows.
int lstrlenW(LPCWSTR lpString);
int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
// Compared as UTF-8 text; each byte of an invalid sequence stands for itself,
// after every code point.
int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
LPWSTR CharUpperW(LPWSTR lpsz);  // in place; returns lpsz
LPWSTR CharLowerW(LPWSTR lpsz);
DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);

// ---------------------------------------------------------------------------
// printf formatting with the Microsoft conventions, in two widths.
//
// In the W family %s and %ls take a UTF-16 string and %S and %hs an 8-bit
// one; in the A family %s and %hs take an 8-bit string, %S and %ls a UTF-16
// one. %c, %C, %hc, %lc likewise for characters. Also %d %i %u %o %x %X %p
// %e %E %f %g %G %a %A %%, the flags - + 0 space #, width and precision
// (also as *), and the sizes h, hh, l, ll, I32, I64, I, z, j, t. Sizes are
// those of 64-bit Windows: l is 32 bits (LONG, DWORD), ll, I64, I, z, j and t
// 64 bits. A null string argument prints "(null)". %p prints 16 upper-case
// hexadecimal digits. %n is not supported: it takes its pointer argument and
// stores and prints nothing. A character after % that is no conversion is
// copied as it stands ("%%" gives "%").
//
// Width and precision count units of the output. A string of the other width
// is converted as it is copied (UTF-8 to UTF-16 or back; invalid input
// becomes U+FFFD) and precision never cuts a converted character; a string
// of the family's own width is copied unit by unit. Floating point is
// formatted by the C library in the "C" locale, whatever locale the process
// has set.
//
// The count-limited forms write at most COUNT units and return the number
// written. When the text is shorter than COUNT a terminator follows it; when
// it is exactly COUNT units long no terminator is written; when it is longer,
// the result is -1 (the first COUNT units have been written). A null buffer
// with a COUNT of 0 asks for the length of the text; a null format gives -1.
// They allocate nothing, so they may write straight into shared memory.
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list argptr);
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int _vsnprintf(char* buffer, size_t count, const char* format, va_list argptr);
int _snprintf(char* buffer, size_t count, const char* format, ...);

namespace vlt {

// Where FormatInPieces and LoadStringAInPieces hand their text: PUT(CONTEXT,
// units, n) for each piece in order, LIMIT units in all at most.
template <typename Char>
struct TextPieces {
  void (*put)(void* context, const Char* units, size_t n);
  void* context;
  size_t limit;
};

// Formats as the count-limited forms do with a COUNT of pieces.limit, but
// hands the text on in pieces from a small buffer of its own instead of
// storing it, and writes no terminator: for a destination that only the
// caller may write to, such as shared memory whose file may be cut under
// it, where a fault must leave through the caller's own copy.
int FormatInPieces(const TextPieces<WCHAR>& pieces, const WCHAR* format, va_list args);
int FormatInPieces(const TextPieces<char>& pieces, const char* format, va_list args);

// Formatting into a new string; a null format gives the empty string.
std::u16string FormatV(const WCHAR* format, va_list args);
std::u16string Format(const WCHAR* format, ...);
std::string FormatV(const char* format, va_list args);
std::string Format(const char* format, ...);

// Conversions between UTF-16 and UTF-8; invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Case rules on whole strings, by code point (surrogate pairs included); an
// unpaired surrogate stays as it is. The result has the text's length.
std::u16string ToUpper(std::u16string_view text);
std::u16string ToLower(std::u16string_view text);
char32_t ToUpper(char32_t c);
char32_t ToLower(char32_t c);
// Compares by the upper-case form of each code point: -1, 0 or 1.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

// Length of a NUL-terminated UTF-16 string (0 for null).
size_t StrLen(const WCHAR* s);

}  // namespace vlt
