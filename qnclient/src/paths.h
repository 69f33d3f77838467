// Registry configuration under HKEY_LOCAL_MACHINE, the registry and path
// helpers (qnregistry.cc), and the platform detection that decides the width
// of the calls and the names of the kernel objects (osversion.cc): what a
// reader needs to find the buffer.
#pragma once

#include "vlt/types.h"
#include "vlt/version.h"

#define QN_REG_KEY "SOFTWARE\\Veltrane\\Quillon"
#define QN_REG_BUFFER_DIRECTORY "IPC buffer directory"
#define QN_REG_NEXT_BUFFER_DIRECTORY "Next IPC buffer directory"
#define QN_REG_PREVIOUS_BUFFER_DIRECTORY "Previous IPC buffer directory"
#define QN_REG_BUFFER_SIZE "IPC buffer size"
#define QN_REG_EVENT_LOG_DIRECTORY "Event log directory"
#define QN_REG_MESSAGE_SERVER_PATH "Message server path"
// The UTF-16 form of one of the names above.
#define QN_W(text) u"" text

LONG QNRegReadValueW(LPBYTE pData, HKEY hRoot, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                     DWORD* pcbData);
LONG QNRegReadValueA(LPBYTE pData, HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName,
                     DWORD* pcbData);
LONG QNRegWriteStringW(HKEY hRoot, LPCWSTR pszSubKey, LPCWSTR pszValueName, LPCWSTR pszValue,
                       BOOL bCreate);
LONG QNRegWriteStringA(HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName, LPCSTR pszValue,
                       BOOL bCreate);
LONG QNRegDeleteValueA(HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName);
BOOL QNRegKeyExistsA(HKEY hRoot, LPCSTR pszSubKey);
BOOL QNRegValueExistsA(HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName);
void QNAppendFileNameW(LPWSTR pszDirectory, LPCWSTR pszFileName);
void QNAppendFileNameA(LPSTR pszDirectory, LPCSTR pszFileName);
void QNGetProcessPathW(LPWSTR pszBuffer, DWORD cchBuffer);
void QNGetProcessPathA(LPSTR pszBuffer, DWORD cchBuffer);
void QNGetModulePathW(LPWSTR pszBuffer, const void* pAddress, DWORD cchBuffer);
void QNGetModulePathA(LPSTR pszBuffer, const void* pAddress, DWORD cchBuffer);

LONG QNDetectOS();
// The platform's version record: GetVersionExA's answer (its size field -1
// when that failed) and, on NT, the service-pack number.
struct QNOSVersion {
  OSVERSIONINFOA info;
  DWORD dwServicePack;
};
void QNGetOSVersion(QNOSVersion* pVersion);
LPCSTR QNObjectName(LPCSTR pszStoredName);

// A registry value's number as the standard decimal conversion (strtol with
// a 32-bit long) reads it: leading blanks, a sign, digits up to the first
// other character, none giving 0; out of range saturates.
template <class CharT>
LONG QNParseDecimal(const CharT* psz) {
  auto isBlank = [](CharT c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (isBlank(*psz)) ++psz;
  bool bNegative = *psz == '-';
  if (*psz == '-' || *psz == '+') ++psz;
  LONGLONG llValue = 0;
  for (; *psz >= '0' && *psz <= '9'; ++psz) {
    llValue = llValue * 10 + (*psz - '0');
    if (llValue > 0x80000000LL) llValue = 0x80000000LL;
  }
  if (bNegative) return llValue >= 0x80000000LL ? LONG(0x80000000) : static_cast<LONG>(-llValue);
  return llValue >= 0x80000000LL ? 0x7FFFFFFF : static_cast<LONG>(llValue);
}
