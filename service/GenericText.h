// Generic-text names of the wide-character build, so that checks whose
// ENSURE texts quote the calls read the same in the code and in the log.
#pragma once

#include "vlt/registry.h"
#include "vlt/text.h"
#include "vlt/types.h"

using TCHAR = WCHAR;

#ifndef RegCreateKeyEx
#define RegCreateKeyEx RegCreateKeyExW
#define RegOpenKeyEx RegOpenKeyExW
#define RegSetValueEx RegSetValueExW
#define RegQueryInfoKey RegQueryInfoKeyW
#define RegEnumKeyEx RegEnumKeyExW
#define RegEnumValue RegEnumValueW
#endif

inline size_t _tcslen(const TCHAR* psz) { return vlt::StrLen(psz); }

// Only the ASCII digits and letters, as the C run-time library's test.
inline bool _istxdigit(TCHAR ch) {
  return (ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f') || (ch >= u'A' && ch <= u'F');
}
