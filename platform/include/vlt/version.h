// Platform identity: which Windows the system's code believes it runs on.
//
// GetVersionExA reports Windows NT 10.0 (build 19045) unless the setting
// VLT_WINDOWS_VERSION names another platform, so that tests can run every
// platform branch of the system's code. Values (case-insensitive):
//
//   NT10     Windows NT 10.0, build 19045 (the default; also when empty)
//   NT5      Windows NT 5.0, build 2195
//   NT4      Windows NT 4.0, build 1381
//   NT351    Windows NT 3.51, build 1057
//   WIN32S   Win32s on Windows 3.1: platform VER_PLATFORM_WIN32s, 3.10
//   WIN95    Windows 95: VER_PLATFORM_WIN32_WINDOWS, 4.0, build 950
//   WIN98    Windows 98: VER_PLATFORM_WIN32_WINDOWS, 4.10, build 1998
//   WINME    Windows Me: VER_PLATFORM_WIN32_WINDOWS, 4.90, build 3000
//
// An NT value may end in SPn (NT4SP6, NT5SP4): szCSDVersion is then
// "Service Pack n"; otherwise it is empty. For Windows 9x the build number's
// high word holds the major and minor version, as those systems report it.
// Any other value makes GetVersionExA fail with ERROR_INVALID_PARAMETER, so a
// misspelt setting is noticed (and callers' failure branch can be reached).
// The setting is read on every call.
#pragma once

#include "vlt/types.h"

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
using POSVERSIONINFOA = OSVERSIONINFOA*;
using LPOSVERSIONINFOA = OSVERSIONINFOA*;

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// Fills lpVersionInformation, whose dwOSVersionInfoSize must be
// sizeof(OSVERSIONINFOA), 148 (else ERROR_INSUFFICIENT_BUFFER; the extended
// structure is not supported). A null pointer fails with
// ERROR_INVALID_PARAMETER.
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
