// Time: FILETIME, SYSTEMTIME and the time-zone rules of this machine.
//
// A FILETIME counts 100-nanosecond units since 1601-01-01 UTC. Local time
// follows the process's time zone (TZ, else /etc/localtime), read once per
// process. Every call may be made from any thread. Null pointer arguments fail
// with ERROR_INVALID_PARAMETER where the call returns BOOL.
#pragma once

#include "vlt/types.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1 to 12
  WORD wDayOfWeek;  // 0 Sunday to 6 Saturday
  WORD wDay;        // 1 to 31
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using PSYSTEMTIME = SYSTEMTIME*;
using LPSYSTEMTIME = SYSTEMTIME*;

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);

// Calendar conversions, years 1601 to 30827 as on Windows. FileTimeToSystemTime
// fails (ERROR_INVALID_PARAMETER) for values of 2^63 and above; an invalid
// SYSTEMTIME fails SystemTimeToFileTime the same way (wDayOfWeek is ignored).
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);

// As on Windows, these apply the offset from UTC in force now to any time,
// whatever the daylight-saving state at that time was. An input of 2^63 or
// more, or a result before 1601, fails with ERROR_INVALID_PARAMETER.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);

// Milliseconds since the system started (monotonic, suspended time included).
// GetTickCount wraps after 49.7 days, as on Windows.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Sleep(0) gives up the rest of the time slice; INFINITE never returns.
void Sleep(DWORD dwMilliseconds);

namespace vlt {

inline constexpr ULONGLONG kFileTimeUnitsPerSecond = 10000000;
// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;

inline constexpr ULONGLONG ToU64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline constexpr FILETIME ToFileTime(ULONGLONG v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// The current time as a FILETIME value.
ULONGLONG Now();

// Local time minus UTC at the instant FT (UTC), in 100-nanosecond units, by
// the zone's rules for that instant (daylight saving of that day included).
// Cheap enough for every log record: the answer is cached per minute, and no
// time-zone file is read after the first call. Right to the second also where
// an old zone changed its offset within a minute.
LONGLONG LocalMinusUtc(ULONGLONG ft);

}  // namespace vlt
