// GetVersionExA: a fixed table of the platforms the setting can name.
#include "vlt/version.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vlt/error.h"

namespace {

// One row of kPlatforms: the name matched against the setting, and the values GetVersionExA copies
// out for it.
struct Platform {
  const char* name;
  DWORD platform_id;
  DWORD major;
  DWORD minor;
  DWORD build;
};

// Names are matched as case-insensitive prefixes, and no name is a prefix of another, so the order
// of the rows does not decide a match.
constexpr Platform kPlatforms[] = {
    {"NT10", VER_PLATFORM_WIN32_NT, 10, 0, 19045},
    {"NT5", VER_PLATFORM_WIN32_NT, 5, 0, 2195},
    {"NT4", VER_PLATFORM_WIN32_NT, 4, 0, 1381},
    {"NT351", VER_PLATFORM_WIN32_NT, 3, 51, 1057},
    {"WIN32S", VER_PLATFORM_WIN32s, 3, 10, 0},
    {"WIN95", VER_PLATFORM_WIN32_WINDOWS, 4, 0, 950},
    {"WIN98", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 1998},
    {"WINME", VER_PLATFORM_WIN32_WINDOWS, 4, 90, 3000},
};

// The platform and service pack the setting names; false for a bad value.
bool ParseSetting(std::string_view value, const Platform** platform, unsigned* service_pack) {
  // An empty value, which is also what an unset variable arrives as, selects NT10.
  if (value.empty()) value = "NT10";
  *service_pack = 0;
  for (const Platform& p : kPlatforms) {
    size_t n = std::strlen(p.name);
    // A value shorter than the name is skipped before strncasecmp, which keeps the read inside the
    // view; "nt4sp6" matches NT4 and leaves "sp6".
    if (value.size() < n || strncasecmp(value.data(), p.name, n) != 0) continue;
    std::string_view rest = value.substr(n);
    if (rest.empty()) {
      *platform = &p;
      return true;
    }
    // A service pack only for NT, and only as SP and 1 to 3 digits.
    if (p.platform_id != VER_PLATFORM_WIN32_NT || rest.size() < 3 || rest.size() > 5 ||
        strncasecmp(rest.data(), "SP", 2) != 0)
      continue;
    unsigned sp = 0;
    bool digits = true;
    // Builds the number from the characters after SP: "sp6" gives 6 and "SP12" gives 12. A
    // non-digit spoils the sum, but the row is then skipped.
    for (char c : rest.substr(2)) {
      digits &= c >= '0' && c <= '9';
      sp = sp * 10 + static_cast<unsigned>(c - '0');
    }
    // Since no other row shares the prefix, a skipped row here ends in false: "NT5SPX" is
    // rejected.
    if (!digits) continue;
    *platform = &p;
    *service_pack = sp;
    return true;
  }
  return false;
}

}  // namespace

// Fills the version fields from the VLT_WINDOWS_VERSION setting. A null pointer or an unrecognised
// setting fails with ERROR_INVALID_PARAMETER.
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  if (lpVersionInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only a size field exactly equal to sizeof(OSVERSIONINFOA) is accepted. Any other size, larger
  // ones included, fails with ERROR_INSUFFICIENT_BUFFER.
  if (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const char* setting = std::getenv("VLT_WINDOWS_VERSION");
  const Platform* platform = nullptr;
  unsigned service_pack = 0;
  if (!ParseSetting(setting != nullptr ? setting : "", &platform, &service_pack)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  OSVERSIONINFOA& info = *lpVersionInformation;
  info.dwMajorVersion = platform->major;
  info.dwMinorVersion = platform->minor;
  info.dwPlatformId = platform->platform_id;
  // For the WIN32_WINDOWS rows the build field also carries major and minor in its top bytes:
  // WIN98 gives (4 << 24) | (10 << 16) | 1998 = 0x040A07CE.
  info.dwBuildNumber = platform->platform_id == VER_PLATFORM_WIN32_WINDOWS
                           ? (platform->major << 24) | (platform->minor << 16) | platform->build
                           : platform->build;
  // Cleared first so that the string is empty when there is no service pack. "SP0" also leaves it
  // empty, because 0 counts as none.
  std::memset(info.szCSDVersion, 0, sizeof info.szCSDVersion);
  if (service_pack != 0)
    std::snprintf(info.szCSDVersion, sizeof info.szCSDVersion, "Service Pack %u", service_pack);
  return TRUE;
}
