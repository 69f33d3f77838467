// Registry and path helpers of the library. They keep no state and report
// nothing: each returns what the system returned and leaves the reporting to
// its caller. The UTF-16 and ANSI forms differ only in the calls they make,
// so each pair shares one template over the character type.
#include <string>

#include "paths.h"
#include "vlt/module.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace {

// Each helper comes as a UTF-16 and an ANSI overload, so the templates below pick the right system
// call from CharT alone.
LSTATUS OpenKey(HKEY hRoot, LPCWSTR pszSubKey, REGSAM sam, HKEY* phKey) {
  return RegOpenKeyExW(hRoot, pszSubKey, 0, sam, phKey);
}
LSTATUS OpenKey(HKEY hRoot, LPCSTR pszSubKey, REGSAM sam, HKEY* phKey) {
  return RegOpenKeyExA(hRoot, pszSubKey, 0, sam, phKey);
}
LSTATUS CreateKey(HKEY hRoot, LPCWSTR pszSubKey, HKEY* phKey) {
  // The class string is empty; the key is made persistent with write access only. An existing key
  // is opened rather than treated as an error.
  WCHAR szClass[] = u"";
  return RegCreateKeyExW(hRoot, pszSubKey, 0, szClass, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                         phKey, nullptr);
}
LSTATUS CreateKey(HKEY hRoot, LPCSTR pszSubKey, HKEY* phKey) {
  CHAR szClass[] = "";
  return RegCreateKeyExA(hRoot, pszSubKey, 0, szClass, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                         phKey, nullptr);
}
LSTATUS QueryValue(HKEY hKey, LPCWSTR pszName, LPBYTE pData, DWORD* pcbData) {
  return RegQueryValueExW(hKey, pszName, nullptr, nullptr, pData, pcbData);
}
LSTATUS QueryValue(HKEY hKey, LPCSTR pszName, LPBYTE pData, DWORD* pcbData) {
  return RegQueryValueExA(hKey, pszName, nullptr, nullptr, pData, pcbData);
}
LSTATUS SetString(HKEY hKey, LPCWSTR pszName, LPCWSTR pszValue) {
  // The byte count includes the terminating NUL, as REG_SZ stores it: "abc" gives (3 + 1) * 2 = 8
  // bytes.
  DWORD cb = static_cast<DWORD>((vlt::StrLen(pszValue) + 1) * sizeof(WCHAR));
  return RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszValue), cb);
}
LSTATUS SetString(HKEY hKey, LPCSTR pszName, LPCSTR pszValue) {
  // In the ANSI width each character is one byte, so "abc" gives 4.
  DWORD cb = static_cast<DWORD>(std::char_traits<char>::length(pszValue) + 1);
  return RegSetValueExA(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszValue), cb);
}

// Opens with query access only and returns an open failure unchanged. The key is closed whether or
// not the query succeeded. With pData null, the query reports only the value's size into *pcbData.
template <class CharT>
LONG ReadValue(LPBYTE pData, HKEY hRoot, const CharT* pszSubKey, const CharT* pszValueName,
               DWORD* pcbData) {
  HKEY hKey = nullptr;
  LONG lResult = OpenKey(hRoot, pszSubKey, KEY_QUERY_VALUE, &hKey);
  if (lResult != ERROR_SUCCESS) return lResult;
  lResult = QueryValue(hKey, pszValueName, pData, pcbData);
  RegCloseKey(hKey);
  return lResult;
}

template <class CharT>
LONG WriteString(HKEY hRoot, const CharT* pszSubKey, const CharT* pszValueName,
                 const CharT* pszValue, BOOL bCreate) {
  HKEY hKey = nullptr;
  // bCreate TRUE makes a missing key; FALSE opens an existing one, so the write fails when the key
  // is absent.
  LONG lResult = bCreate ? CreateKey(hRoot, pszSubKey, &hKey)
                         : OpenKey(hRoot, pszSubKey, KEY_SET_VALUE, &hKey);
  if (lResult != ERROR_SUCCESS) return lResult;
  lResult = SetString(hKey, pszValueName, pszValue);
  RegCloseKey(hKey);
  return lResult;
}

template <class CharT>
void AppendFileName(CharT* pszDirectory, const CharT* pszFileName) {
  // A backslash is added only when the directory is non-empty and lacks one. "C:\logs" and "x.qnd"
  // give "C:\logs\x.qnd", and an empty directory gives just the name. The caller's buffer must
  // hold the result.
  size_t cch = std::char_traits<CharT>::length(pszDirectory);
  if (cch > 0 && pszDirectory[cch - 1] != CharT('\\')) pszDirectory[cch++] = CharT('\\');
  size_t cchName = std::char_traits<CharT>::length(pszFileName);
  // The copy of cchName + 1 units brings the name's terminator along.
  std::char_traits<CharT>::copy(pszDirectory + cch, pszFileName, cchName + 1);
}

DWORD ModuleFileName(HMODULE hModule, LPWSTR pszBuffer, DWORD cch) {
  return GetModuleFileNameW(hModule, pszBuffer, cch);
}
DWORD ModuleFileName(HMODULE hModule, LPSTR pszBuffer, DWORD cch) {
  return GetModuleFileNameA(hModule, pszBuffer, cch);
}

// The path of hModule (null: the program), cut and still terminated when it
// does not fit; empty when the system has none.
template <class CharT>
void GetModulePath(CharT* pszBuffer, HMODULE hModule, DWORD cchBuffer) {
  // With no room even for a terminator, the buffer is left untouched.
  if (cchBuffer == 0) return;
  pszBuffer[0] = 0;
  // A zero return is a failure, and the path reads as empty.
  if (ModuleFileName(hModule, pszBuffer, cchBuffer) == 0) pszBuffer[0] = 0;
  // A cut path may come back without a terminator, so the last unit is always set to 0.
  pszBuffer[cchBuffer - 1] = 0;
}

// The module that holds pAddress: the allocation base of its region.
HMODULE ModuleOf(const void* pAddress) {
  MEMORY_BASIC_INFORMATION mbi = {};
  // A failed query yields null, which the caller treats as no module.
  if (VirtualQuery(pAddress, &mbi, sizeof mbi) == 0) return nullptr;
  // The allocation base of the region holding the address is the module's load address, which
  // serves as its handle.
  return static_cast<HMODULE>(mbi.AllocationBase);
}

template <class CharT>
void GetPathOfAddress(CharT* pszBuffer, const void* pAddress, DWORD cchBuffer) {
  if (cchBuffer == 0) return;
  pszBuffer[0] = 0;
  // A null base would name the program, not the module asked for.
  if (HMODULE hModule = ModuleOf(pAddress)) GetModulePath(pszBuffer, hModule, cchBuffer);
}

}  // namespace

// The public forms return the system's status unchanged, leaving any report to the caller.
LONG QNRegReadValueW(LPBYTE pData, HKEY hRoot, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                     DWORD* pcbData) {
  return ReadValue(pData, hRoot, pszSubKey, pszValueName, pcbData);
}

LONG QNRegReadValueA(LPBYTE pData, HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName,
                     DWORD* pcbData) {
  return ReadValue(pData, hRoot, pszSubKey, pszValueName, pcbData);
}

LONG QNRegWriteStringW(HKEY hRoot, LPCWSTR pszSubKey, LPCWSTR pszValueName, LPCWSTR pszValue,
                       BOOL bCreate) {
  return WriteString(hRoot, pszSubKey, pszValueName, pszValue, bCreate);
}

LONG QNRegWriteStringA(HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName, LPCSTR pszValue,
                       BOOL bCreate) {
  return WriteString(hRoot, pszSubKey, pszValueName, pszValue, bCreate);
}

LONG QNRegDeleteValueA(HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName) {
  HKEY hKey = nullptr;
  // Opens with set-value access only, so a missing key returns the open error and nothing is
  // deleted.
  LONG lResult = RegOpenKeyExA(hRoot, pszSubKey, 0, KEY_SET_VALUE, &hKey);
  if (lResult != ERROR_SUCCESS) return lResult;
  lResult = RegDeleteValueA(hKey, pszValueName);
  RegCloseKey(hKey);
  return lResult;
}

BOOL QNRegKeyExistsA(HKEY hRoot, LPCSTR pszSubKey) {
  HKEY hKey = nullptr;
  // Existence means the key opens for reading, so a key the caller may not read also counts as
  // absent.
  if (RegOpenKeyExA(hRoot, pszSubKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return FALSE;
  RegCloseKey(hKey);
  return TRUE;
}

BOOL QNRegValueExistsA(HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName) {
  DWORD cb = 0;
  // No data buffer is passed, only the size is asked for, so success means the value exists
  // whatever its size.
  return ReadValue(nullptr, hRoot, pszSubKey, pszValueName, &cb) == ERROR_SUCCESS;
}

void QNAppendFileNameW(LPWSTR pszDirectory, LPCWSTR pszFileName) {
  AppendFileName(pszDirectory, pszFileName);
}

void QNAppendFileNameA(LPSTR pszDirectory, LPCSTR pszFileName) {
  AppendFileName(pszDirectory, pszFileName);
}

void QNGetProcessPathW(LPWSTR pszBuffer, DWORD cchBuffer) {
  // A null module names the program's own file.
  GetModulePath(pszBuffer, nullptr, cchBuffer);
}

void QNGetProcessPathA(LPSTR pszBuffer, DWORD cchBuffer) {
  GetModulePath(pszBuffer, nullptr, cchBuffer);
}

void QNGetModulePathW(LPWSTR pszBuffer, const void* pAddress, DWORD cchBuffer) {
  // The path is empty when the address lies in no queried region.
  GetPathOfAddress(pszBuffer, pAddress, cchBuffer);
}

void QNGetModulePathA(LPSTR pszBuffer, const void* pAddress, DWORD cchBuffer) {
  GetPathOfAddress(pszBuffer, pAddress, cchBuffer);
}
