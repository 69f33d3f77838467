// Platform detection: the version record, and the two decisions taken from
// it for the whole process (UTF-16 or ANSI calls, names in the global
// namespace or not).
#include <string>

#include "libstate.h"
#include "paths.h"
#include "qnipc.h"
#include "vlt/version.h"

namespace {

constexpr DWORD kNtMajorForGlobalNames = 5;
constexpr DWORD kNtMajorSupported = 4;
constexpr DWORD kOSVersionInfoSize = sizeof(OSVERSIONINFOA);

}  // namespace

void QNGetOSVersion(QNOSVersion* pVersion) {
  *pVersion = QNOSVersion{};
  pVersion->info.dwOSVersionInfoSize = kOSVersionInfoSize;
  if (!GetVersionExA(&pVersion->info)) {
    pVersion->info.dwOSVersionInfoSize = static_cast<DWORD>(-1);
    return;
  }
  constexpr char kServicePack[] = "Service Pack ";
  constexpr size_t kPrefix = sizeof kServicePack - 1;
  const char* pszCSD = pVersion->info.szCSDVersion;
  if (pVersion->info.dwPlatformId == VER_PLATFORM_WIN32_NT &&
      std::char_traits<char>::compare(pszCSD, kServicePack, kPrefix) == 0)
    pVersion->dwServicePack = static_cast<DWORD>(QNParseDecimal(pszCSD + kPrefix));
}

LONG QNDetectOS() {
  QNOSVersion version;
  QNGetOSVersion(&version);
  // When the version cannot be had, the flags stay as they are and the
  // attach goes on.
  if (version.info.dwOSVersionInfoSize != kOSVersionInfoSize) return 0;
  const OSVERSIONINFOA& info = version.info;
  BOOL bNT = info.dwPlatformId == VER_PLATFORM_WIN32_NT;
  g_qnState.bIsNT.exchange(bNT);
  g_qnState.bGlobalNames.exchange(bNT && info.dwMajorVersion >= kNtMajorForGlobalNames);
  BOOL bSupported = (bNT && info.dwMajorVersion >= kNtMajorSupported) ||
                    info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
  return bSupported ? 0 : -1;
}

LPCSTR QNObjectName(LPCSTR pszStoredName) {
  return g_qnState.bGlobalNames.load() ? pszStoredName : pszStoredName + QN_GLOBAL_PREFIX_CHARS;
}
