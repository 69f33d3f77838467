/*
 * Tests GetVersionExA, whose reported platform, version, build and service-pack text come from the
 * VLT_WINDOWS_VERSION environment variable. The fixture saves the variable in SetUp and restores
 * it in TearDown, so each test may set or unset it freely. Query fills the structure with a byte
 * pattern before the call, so any field the call leaves unwritten fails the checks.
 */
#include "vlt/version.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vlt/error.h"

namespace {

// Sets VLT_WINDOWS_VERSION for one test and puts it back afterwards.
class VersionTest : public ::testing::Test {
 protected:
  // Keeps "unset" apart from "set to empty", since the cases treat the two separately and TearDown
  // must restore whichever it found.
  void SetUp() override {
    const char* v = std::getenv("VLT_WINDOWS_VERSION");
    had_ = v != nullptr;
    if (had_) saved_ = v;
  }
  void TearDown() override {
    if (had_)
      setenv("VLT_WINDOWS_VERSION", saved_.c_str(), 1);
    else
      unsetenv("VLT_WINDOWS_VERSION");
  }

  static OSVERSIONINFOA Query(BOOL* ok) {
    OSVERSIONINFOA info;
    // 0x5A in every byte makes a skipped field visible; the check of the last byte of szCSDVersion
    // depends on it.
    std::memset(&info, 0x5A, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    *ok = GetVersionExA(&info);
    return info;
  }

 private:
  bool had_ = false;
  std::string saved_;
};

struct VersionCase {
  const char* setting;  // null: unset
  DWORD platform, major, minor, build;
  const char* csd;
};

TEST_F(VersionTest, EachSettingReportsItsPlatform) {
  constexpr auto kCases = std::to_array<VersionCase>({
      {nullptr, VER_PLATFORM_WIN32_NT, 10, 0, 19045, ""},
      {"", VER_PLATFORM_WIN32_NT, 10, 0, 19045, ""},
      {"NT10", VER_PLATFORM_WIN32_NT, 10, 0, 19045, ""},
      {"NT5", VER_PLATFORM_WIN32_NT, 5, 0, 2195, ""},
      {"nt5sp4", VER_PLATFORM_WIN32_NT, 5, 0, 2195, "Service Pack 4"},
      {"NT4", VER_PLATFORM_WIN32_NT, 4, 0, 1381, ""},
      {"NT4SP6", VER_PLATFORM_WIN32_NT, 4, 0, 1381, "Service Pack 6"},
      {"NT351", VER_PLATFORM_WIN32_NT, 3, 51, 1057, ""},
      {"NT351SP5", VER_PLATFORM_WIN32_NT, 3, 51, 1057, "Service Pack 5"},
      {"WIN32S", VER_PLATFORM_WIN32s, 3, 10, 0, ""},
      {"WIN95", VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0x040003B6, ""},
      {"Win98", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0x040A07CE, ""},
      {"WINME", VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0x045A0BB8, ""},
  });
  for (const VersionCase& c : kCases) {
    // SCOPED_TRACE cannot take a null pointer, so an unset variable gets a label.
    SCOPED_TRACE(c.setting == nullptr ? "(unset)" : c.setting);
    if (c.setting == nullptr)
      unsetenv("VLT_WINDOWS_VERSION");
    else
      setenv("VLT_WINDOWS_VERSION", c.setting, 1);
    BOOL ok;
    OSVERSIONINFOA info = Query(&ok);
    ASSERT_TRUE(ok);
    // 148 is sizeof(OSVERSIONINFOA): five DWORDs (20 bytes) plus a 128-byte text field. The size
    // passed in must come back unchanged.
    EXPECT_EQ(info.dwOSVersionInfoSize, 148u);
    EXPECT_EQ(info.dwPlatformId, c.platform);
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.dwBuildNumber, c.build);
    EXPECT_STREQ(info.szCSDVersion, c.csd);
    // The whole text field is cleared, not only its start.
    EXPECT_EQ(info.szCSDVersion[sizeof info.szCSDVersion - 1], 0);
  }
}

TEST_F(VersionTest, BadSettingsAndSizesFail) {
  for (const char* bad : {"NT6", "NT4SP", "NT4SPX", "WIN95SP1", "NT4SP1234", "NT10 "}) {
    SCOPED_TRACE(bad);
    setenv("VLT_WINDOWS_VERSION", bad, 1);
    BOOL ok;
    SetLastError(0);
    Query(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  unsetenv("VLT_WINDOWS_VERSION");
  // Sizes both below and above 148 are refused, with a different error from a bad setting.
  for (DWORD size : {0u, 147u, 149u, 156u}) {
    SCOPED_TRACE(size);
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = size;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  }
  // The last error is not reset first, so this checks that ERROR_INSUFFICIENT_BUFFER from the loop
  // above gets overwritten.
  EXPECT_FALSE(GetVersionExA(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
