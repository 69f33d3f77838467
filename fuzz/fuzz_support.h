// What the fuzz targets share: reporting a broken property, and the input's
// bytes as a UTF-16 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A property does not hold: says which and ends the run, so libFuzzer keeps
// the input.
[[noreturn]] inline void Fail(const char* pszWhat) {
  std::fprintf(stderr, "%s\n", pszWhat);
  std::abort();
}

// The input's bytes as UTF-16LE units, up to the first zero unit (the texts
// are NUL-terminated where they are used).
inline std::u16string Utf16Input(const uint8_t* data, size_t size) {
  std::u16string str;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t ch = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (ch == 0) break;
    str += ch;
  }
  return str;
}

// The text split at U+0001 into parts, empty ones included.
inline std::vector<std::u16string> SplitParts(const std::u16string& str) {
  std::vector<std::u16string> astrParts;
  size_t iPart = 0;
  for (;;) {
    const size_t iNext = str.find(u'\x01', iPart);
    astrParts.push_back(str.substr(iPart, iNext - iPart));
    if (iNext == std::u16string::npos) return astrParts;
    iPart = iNext + 1;
  }
}
