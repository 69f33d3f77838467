// Time: FILETIME values, the calendar, and the local-time offset of an
// instant.
//
// The calendar is the proleptic Gregorian one of std::chrono, which is what
// Windows uses for every year from 1601 on.
//
// Local time comes from the C library's time-zone rules (TZ, else
// /etc/localtime), which it reads once, on first use. LocalMinusUtc runs for
// every log record, so its answer is kept per minute in one 64-bit atomic
// word holding the minute and the offset together: a hit is one load and a
// compare, and only the first record of a minute asks the C library. Modern
// zones change their offset on whole minutes only; the old ones that did not
// (local mean time ended at odd seconds) are handled by leaving a minute
// uncached when its first and last second differ in offset, so each call in
// it asks for its own second.
#include "vlt/time.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "internal/syscall.h"
#include "vlt/error.h"

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr ULONGLONG kUnitsPerMillisecond = 10000;
constexpr ULONGLONG kUnitsPerMinute = 60 * vlt::kFileTimeUnitsPerSecond;
constexpr ULONGLONG kUnitsPerDay = 24 * 60 * kUnitsPerMinute;
// FILETIME values of 2^63 and above are not times.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;
constexpr LONGLONG kUnixEpochSeconds =
    static_cast<LONGLONG>(vlt::kUnixEpochAsFileTime / vlt::kFileTimeUnitsPerSecond);
constexpr sys_days kFirstDay = sys_days{std::chrono::year{1601} / 1 / 1};

// Seconds since 1970 (negative before) of the second that holds FT.
LONGLONG UnixSeconds(ULONGLONG ft) {
  return static_cast<LONGLONG>(ft / vlt::kFileTimeUnitsPerSecond) - kUnixEpochSeconds;
}

// Local minus UTC in seconds at a second, by the C library's rules.
LONGLONG OffsetSecondsAt(LONGLONG unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// The cached minute: (minute + 1) << kOffsetBits | (offset seconds + bias);
// 0 means empty. Minutes of any 64-bit FILETIME fit in 35 bits.
constexpr int kOffsetBits = 18;
constexpr LONGLONG kOffsetBias = LONGLONG{1} << (kOffsetBits - 1);
constexpr ULONGLONG kOffsetMask = (ULONGLONG{1} << kOffsetBits) - 1;
std::atomic<ULONGLONG> g_minute_offset{0};

timespec ClockNow(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts;
}

BOOL FailInvalidParameter() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// FT shifted by OFFSET, when the result is a time.
bool Shift(ULONGLONG ft, LONGLONG offset, ULONGLONG* out) {
  if (ft > kMaxFileTime) return false;
  LONGLONG shifted = static_cast<LONGLONG>(ft) + offset;  // both far from overflow
  if (shifted < 0) return false;
  *out = static_cast<ULONGLONG>(shifted);
  return true;
}

}  // namespace

namespace vlt {

ULONGLONG Now() {
  timespec ts = ClockNow(CLOCK_REALTIME);
  return kUnixEpochAsFileTime + static_cast<ULONGLONG>(ts.tv_sec) * kFileTimeUnitsPerSecond +
         static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

LONGLONG LocalMinusUtc(ULONGLONG ft) {
  ULONGLONG minute = ft / kUnitsPerMinute;
  ULONGLONG cached = g_minute_offset.load(std::memory_order_relaxed);
  if ((cached >> kOffsetBits) == minute + 1)
    return (static_cast<LONGLONG>(cached & kOffsetMask) - kOffsetBias) *
           static_cast<LONGLONG>(kFileTimeUnitsPerSecond);

  LONGLONG first_second = UnixSeconds(minute * kUnitsPerMinute);
  LONGLONG offset = OffsetSecondsAt(first_second);
  if (OffsetSecondsAt(first_second + 59) != offset) {
    offset = OffsetSecondsAt(UnixSeconds(ft));
  } else if (offset > -kOffsetBias && offset < kOffsetBias) {
    g_minute_offset.store(
        ((minute + 1) << kOffsetBits) | static_cast<ULONGLONG>(offset + kOffsetBias),
        std::memory_order_relaxed);
  }
  return offset * static_cast<LONGLONG>(kFileTimeUnitsPerSecond);
}

}  // namespace vlt

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  *lpSystemTimeAsFileTime = vlt::ToFileTime(vlt::Now());
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  FILETIME now = vlt::ToFileTime(vlt::Now());
  FileTimeToSystemTime(&now, lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  ULONGLONG now = vlt::Now();
  FILETIME local = vlt::ToFileTime(now + static_cast<ULONGLONG>(vlt::LocalMinusUtc(now)));
  FileTimeToSystemTime(&local, lpSystemTime);
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (lpFileTime == nullptr || lpSystemTime == nullptr) return FailInvalidParameter();
  ULONGLONG v = vlt::ToU64(*lpFileTime);
  if (v > kMaxFileTime) return FailInvalidParameter();
  sys_days day = kFirstDay + days{static_cast<LONGLONG>(v / kUnitsPerDay)};
  ULONGLONG in_day = v % kUnitsPerDay;
  std::chrono::year_month_day ymd{day};
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
  st.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  st.wDayOfWeek = static_cast<WORD>(std::chrono::weekday{day}.c_encoding());
  st.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  st.wHour = static_cast<WORD>(in_day / (60 * kUnitsPerMinute));
  st.wMinute = static_cast<WORD>(in_day / kUnitsPerMinute % 60);
  st.wSecond = static_cast<WORD>(in_day / vlt::kFileTimeUnitsPerSecond % 60);
  st.wMilliseconds = static_cast<WORD>(in_day / kUnitsPerMillisecond % 1000);
  *lpSystemTime = st;
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (lpSystemTime == nullptr || lpFileTime == nullptr) return FailInvalidParameter();
  const SYSTEMTIME& st = *lpSystemTime;
  std::chrono::year_month_day ymd{std::chrono::year{st.wYear}, std::chrono::month{st.wMonth},
                                  std::chrono::day{st.wDay}};
  if (st.wYear < 1601 || st.wYear > 30827 || !ymd.ok() || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999)
    return FailInvalidParameter();
  auto day_number = static_cast<ULONGLONG>((sys_days{ymd} - kFirstDay).count());
  *lpFileTime = vlt::ToFileTime(
      day_number * kUnitsPerDay + st.wHour * 60 * kUnitsPerMinute + st.wMinute * kUnitsPerMinute +
      st.wSecond * vlt::kFileTimeUnitsPerSecond + st.wMilliseconds * kUnitsPerMillisecond);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (lpFileTime == nullptr || lpLocalFileTime == nullptr) return FailInvalidParameter();
  ULONGLONG local;
  if (!Shift(vlt::ToU64(*lpFileTime), vlt::LocalMinusUtc(vlt::Now()), &local))
    return FailInvalidParameter();
  *lpLocalFileTime = vlt::ToFileTime(local);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  if (lpLocalFileTime == nullptr || lpFileTime == nullptr) return FailInvalidParameter();
  ULONGLONG utc;
  if (!Shift(vlt::ToU64(*lpLocalFileTime), -vlt::LocalMinusUtc(vlt::Now()), &utc))
    return FailInvalidParameter();
  *lpFileTime = vlt::ToFileTime(utc);
  return TRUE;
}

ULONGLONG GetTickCount64() {
  timespec ts = ClockNow(CLOCK_BOOTTIME);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(dwMilliseconds / 1000),
                static_cast<long>(dwMilliseconds % 1000) * 1000000};
  vlt::internal::RetryOnInterrupt([&] { return nanosleep(&left, &left); });
}
