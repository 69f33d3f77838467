#include "vlt/time.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "machine_root_test.h"
#include "vlt/error.h"

namespace {

using vlt::testing::ChildRole;

ULONGLONG Utc(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
              WORD ms = 0) {
  SYSTEMTIME st{year, month, 0, day, hour, minute, second, ms};
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return vlt::ToU64(ft);
}

constexpr LONGLONG kUnitsPerSecond = static_cast<LONGLONG>(vlt::kFileTimeUnitsPerSecond);

struct CalendarCase {
  ULONGLONG ft;
  SYSTEMTIME st;
  bool round_trips;  // years past 30827 convert one way only, as on Windows
};

TEST(CalendarTest, FileTimesAndSystemTimesConvertBothWays) {
  constexpr auto kCases = std::to_array<CalendarCase>({
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}, true},
      {vlt::kUnixEpochAsFileTime, {1970, 1, 4, 1, 0, 0, 0, 0}, true},
      {125963423999990000ULL, {2000, 2, 2, 29, 23, 59, 59, 999}, true},
      {2650467743999999999ULL, {9999, 12, 5, 31, 23, 59, 59, 999}, true},
      {0x7FFFFFFFFFFFFFFFULL, {30828, 9, 4, 14, 2, 48, 5, 477}, false},
  });
  for (const CalendarCase& c : kCases) {
    SCOPED_TRACE(c.ft);
    FILETIME ft = vlt::ToFileTime(c.ft);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, c.st.wYear);
    EXPECT_EQ(st.wMonth, c.st.wMonth);
    EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek);
    EXPECT_EQ(st.wDay, c.st.wDay);
    EXPECT_EQ(st.wHour, c.st.wHour);
    EXPECT_EQ(st.wMinute, c.st.wMinute);
    EXPECT_EQ(st.wSecond, c.st.wSecond);
    EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds);
    FILETIME back{};
    EXPECT_EQ(SystemTimeToFileTime(&st, &back), c.round_trips ? TRUE : FALSE);
    // Sub-millisecond units are beyond SYSTEMTIME.
    if (c.round_trips) {
      EXPECT_EQ(vlt::ToU64(back), c.ft - c.ft % 10000);
    }
  }
}

TEST(CalendarTest, InvalidValuesFailAsOnWindows) {
  FILETIME too_big = vlt::ToFileTime(0x8000000000000000ULL);
  SYSTEMTIME st{};
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&too_big, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  constexpr auto kInvalid = std::to_array<SYSTEMTIME>({
      {1600, 12, 0, 31, 23, 59, 59, 999},
      {30828, 1, 0, 1, 0, 0, 0, 0},
      {2024, 0, 0, 1, 0, 0, 0, 0},
      {2024, 13, 0, 1, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},
      {2023, 2, 0, 29, 0, 0, 0, 0},
      {2100, 2, 0, 29, 0, 0, 0, 0},
      {2024, 4, 0, 31, 0, 0, 0, 0},
      {2024, 1, 0, 1, 24, 0, 0, 0},
      {2024, 1, 0, 1, 0, 60, 0, 0},
      {2024, 1, 0, 1, 0, 0, 60, 0},
      {2024, 1, 0, 1, 0, 0, 0, 1000},
  });
  for (const SYSTEMTIME& bad : kInvalid) {
    SCOPED_TRACE(testing::Message()
                 << bad.wYear << "-" << bad.wMonth << "-" << bad.wDay << " " << bad.wHour << ":"
                 << bad.wMinute << ":" << bad.wSecond << "." << bad.wMilliseconds);
    FILETIME ft{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The day of the week is not looked at.
  SYSTEMTIME wrong_weekday{2024, 2, 6, 29, 0, 0, 0, 0};
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&wrong_weekday, &ft));
}

// The bounds come from the same clock: time() reads a coarse copy of it that
// can lag a tick behind, across a second's boundary too.
TEST(SystemTimeTest, NowFollowsTheSystemClock) {
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return vlt::kUnixEpochAsFileTime +
           static_cast<ULONGLONG>(ts.tv_sec) * vlt::kFileTimeUnitsPerSecond +
           static_cast<ULONGLONG>(ts.tv_nsec) / 100;
  };
  ULONGLONG before = now();
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULONGLONG after = now();
  EXPECT_GE(vlt::ToU64(ft), before);
  EXPECT_LE(vlt::ToU64(ft), after);
}

TEST(TickCountTest, SleepAdvancesTheTickCount) {
  ULONGLONG start = GetTickCount64();
  Sleep(20);
  ULONGLONG end = GetTickCount64();
  EXPECT_GE(end - start, 20u);
  EXPECT_LT(end - start, 10000u);
}

// Local minus UTC of instants on both sides of offset changes. The time zone
// is read once per process, so each zone runs in a child of its own.
struct ZoneCase {
  const char* zone;
  WORD year, month, day, hour, minute, second;
  LONGLONG offset_seconds;
};

constexpr auto kZoneCases = std::to_array<ZoneCase>({
    {"UTC", 2024, 7, 1, 12, 0, 0, 0},
    {"UTC", 1700, 1, 1, 0, 0, 0, 0},
    // Spring forward and fall back, seconds apart.
    {"Europe/Berlin", 2024, 3, 31, 0, 59, 59, 3600},
    {"Europe/Berlin", 2024, 3, 31, 1, 0, 0, 7200},
    {"Europe/Berlin", 2024, 10, 27, 0, 59, 59, 7200},
    {"Europe/Berlin", 2024, 10, 27, 1, 0, 0, 3600},
    // Beyond the zone file's table, by its rule.
    {"Europe/Berlin", 2100, 3, 28, 0, 59, 59, 3600},
    {"Europe/Berlin", 2100, 3, 28, 1, 0, 0, 7200},
    // Local mean time (+0:53:28) ended at 23:06:32 UTC, inside a minute.
    {"Europe/Berlin", 1893, 3, 31, 23, 6, 0, 3208},
    {"Europe/Berlin", 1893, 3, 31, 23, 6, 59, 3600},
    {"Europe/Berlin", 1893, 3, 31, 23, 6, 31, 3208},
    {"Europe/Berlin", 1893, 3, 31, 23, 6, 32, 3600},
    {"America/New_York", 2024, 3, 10, 6, 59, 59, -18000},
    {"America/New_York", 2024, 3, 10, 7, 0, 0, -14400},
    {"America/New_York", 2024, 11, 3, 5, 59, 59, -14400},
    {"America/New_York", 2024, 11, 3, 6, 0, 0, -18000},
    {"America/New_York", 1883, 11, 18, 16, 59, 59, -17762},
    {"America/New_York", 1883, 11, 18, 17, 0, 0, -18000},
    {"Asia/Kolkata", 2024, 3, 31, 1, 0, 0, 19800},
    {"Asia/Kolkata", 1941, 9, 30, 18, 29, 59, 19800},
    {"Asia/Kolkata", 1941, 9, 30, 18, 30, 0, 23400},
    {"Asia/Kolkata", 1945, 10, 14, 17, 29, 59, 23400},
    {"Asia/Kolkata", 1945, 10, 14, 17, 30, 0, 19800},
});

void CheckZone(std::string_view zone) {
  // Twice over, so that each instant is also asked right after its
  // neighbour across the change: a stale cached minute would show.
  for (int pass = 0; pass < 2; ++pass) {
    for (const ZoneCase& c : kZoneCases) {
      if (zone != c.zone) continue;
      SCOPED_TRACE(testing::Message() << c.zone << " " << c.year << "-" << c.month << "-" << c.day
                                      << " " << c.hour << ":" << c.minute << ":" << c.second);
      ULONGLONG ft = Utc(c.year, c.month, c.day, c.hour, c.minute, c.second);
      EXPECT_EQ(vlt::LocalMinusUtc(ft), c.offset_seconds * kUnitsPerSecond);
      // Anywhere inside the second.
      EXPECT_EQ(vlt::LocalMinusUtc(ft + 9999999), c.offset_seconds * kUnitsPerSecond);
    }
  }

  // The conversions apply today's offset to a winter and a summer time alike.
  LONGLONG now_offset = vlt::LocalMinusUtc(vlt::Now());
  for (ULONGLONG utc : {Utc(2024, 1, 15, 12), Utc(2024, 7, 15, 12)}) {
    FILETIME in = vlt::ToFileTime(utc), local{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&in, &local));
    EXPECT_EQ(static_cast<LONGLONG>(vlt::ToU64(local) - utc), now_offset);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(vlt::ToU64(back), utc);
  }

  SYSTEMTIME utc_now, local_now;
  GetSystemTime(&utc_now);
  GetLocalTime(&local_now);
  FILETIME utc_ft, local_ft;
  ASSERT_TRUE(SystemTimeToFileTime(&utc_now, &utc_ft));
  ASSERT_TRUE(SystemTimeToFileTime(&local_now, &local_ft));
  LONGLONG shown = static_cast<LONGLONG>(vlt::ToU64(local_ft) - vlt::ToU64(utc_ft));
  EXPECT_NEAR(static_cast<double>(shown - now_offset), 0.0, 2.0 * kUnitsPerSecond);
}

TEST(TimeZoneTest, OffsetsFollowEachZonesRulesAcrossChanges) {
  if (!ChildRole().empty()) {
    CheckZone(ChildRole());
    return;
  }
  std::set<std::string> zones;
  for (const ZoneCase& c : kZoneCases) zones.insert(c.zone);
  std::vector<std::pair<std::string, vlt::testing::ChildProcess>> children;
  for (const std::string& zone : zones)
    children.emplace_back(zone, vlt::testing::StartChild(zone, {"TZ=" + zone}));
  for (auto& [zone, child] : children) EXPECT_EQ(child.WaitExitCode(), 0) << zone;
}

TEST(TimeZoneTest, ConversionsAtTheEdgesOfTheRange) {
  if (ChildRole() == "berlin") {
    // A local time before 1601 or an input past 2^63 is no time.
    FILETIME first = vlt::ToFileTime(0), too_big = vlt::ToFileTime(0x8000000000000000ULL), out{};
    SetLastError(0);
    EXPECT_FALSE(LocalFileTimeToFileTime(&first, &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(FileTimeToLocalFileTime(&too_big, &out));
    EXPECT_TRUE(FileTimeToLocalFileTime(&first, &out));
    EXPECT_FALSE(FileTimeToLocalFileTime(nullptr, &out));
    return;
  }
  EXPECT_EQ(vlt::testing::StartChild("berlin", {"TZ=Europe/Berlin"}).WaitExitCode(), 0);
}

class TimeZoneFileTest : public vlt::testing::MachineRootTest {};

// The zone's rules are read on first use and never again: the file may go.
TEST_F(TimeZoneFileTest, RulesAreReadOnce) {
  std::string copy = Root() + "/zone";
  if (ChildRole() == "reader") {
    EXPECT_EQ(vlt::LocalMinusUtc(Utc(2024, 1, 15)), 3600 * kUnitsPerSecond);
    ASSERT_EQ(unlink(copy.c_str()), 0);
    EXPECT_EQ(vlt::LocalMinusUtc(Utc(2024, 7, 15)), 7200 * kUnitsPerSecond);
    EXPECT_EQ(vlt::LocalMinusUtc(Utc(1893, 3, 31, 23, 6, 31)), 3208 * kUnitsPerSecond);
    return;
  }
  std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin", copy);
  EXPECT_EQ(vlt::testing::StartChild("reader", {"TZ=" + copy}).WaitExitCode(), 0);
}

}  // namespace
