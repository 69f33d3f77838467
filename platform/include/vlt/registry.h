// Registry: HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT, kept in the SQLite
// database registry.db under the machine root.
//
// Keys and value names are case-insensitive and case-preserving by Unicode's
// simple case mapping (the case rules of vlt/text.h, whatever the locale).
// Subkeys enumerate in case-insensitive name order, values in the order in
// which they were created (setting an existing value keeps its place).
// Value data are stored exactly as given: a REG_SZ value written with its
// terminator keeps it, one written without does not get one. The A forms
// convert the data of the string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ)
// and all names between the ANSI code page (UTF-8) and UTF-16; sizes they
// take and report are those of the converted text. Other types pass through
// unchanged in both forms.
//
// HKEY_CLASSES_ROOT is the key HKLM\SOFTWARE\Classes, which always exists:
// deleting it, or a key above it, fails with ERROR_ACCESS_DENIED.
//
// Each call is one transaction: another process sees all of its effect or
// none, also when the calling process is killed in the middle of it. Calls of
// one process are serialised; calls of several processes wait for each other
// (up to 30 seconds, then ERROR_BUSY). A process that cannot write the
// database (only its owner can: root in production) reads as usual and gets
// ERROR_ACCESS_DENIED for every change, and for opening a key with a right
// to change it (KEY_SET_VALUE, KEY_CREATE_SUB_KEY, DELETE, KEY_WRITE, ...).
//
// Handles: HKEY values that these calls return belong to the registry, not
// to the kernel object table; close them with RegCloseKey (CloseHandle does
// not know them). A handle checks the access it was opened with, as on
// Windows (querying needs KEY_QUERY_VALUE, setting KEY_SET_VALUE, listing
// subkeys KEY_ENUMERATE_SUB_KEYS, creating a subkey KEY_CREATE_SUB_KEY).
// A handle whose key has been deleted (by any process) fails every call with
// ERROR_KEY_DELETED, also when a key of the same name has been created since.
// Handles may be used from any thread; closing one that another thread is
// still using is the caller's error.
//
// Results: every call returns ERROR_SUCCESS or a Win32 code, and on failure
// also sets the thread's last error to that code (Windows leaves it alone).
// Besides the codes named below: ERROR_INVALID_HANDLE for a handle that is
// neither predefined nor open, ERROR_INVALID_PARAMETER for a required null
// pointer or a malformed key path (an empty component, a leading backslash, a
// component of more than 255 characters; one trailing backslash is allowed),
// ERROR_BADDB when the database is damaged, ERROR_REGISTRY_IO_FAILED or the
// errno mapping of vlt/error.h when it cannot be read or written.
//
// Not supported: volatile keys (REG_OPTION_VOLATILE gives
// ERROR_INVALID_PARAMETER), class names (created keys have none; queried
// classes are empty), symbolic links, per-key security (a valid descriptor
// in the attributes is accepted and not applied; an invalid one gives
// ERROR_INVALID_SECURITY_DESCR), other predefined keys.
#pragma once

#include "vlt/error.h"
#include "vlt/handle.h"
#include "vlt/security.h"
#include "vlt/time.h"
#include "vlt/types.h"

inline const HKEY HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<LONG_PTR>(LONG(0x80000000)));
inline const HKEY HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<LONG_PTR>(LONG(0x80000002)));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of key handles (the generic rights of vlt/handle.h map to
// KEY_READ, KEY_WRITE, KEY_EXECUTE and KEY_ALL_ACCESS).
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;  // accepted, no effect
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;  // accepted, no effect
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = 0x00020019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x00000001;

// Dispositions of RegCreateKeyEx.
inline constexpr DWORD REG_CREATED_NEW_KEY = 0x00000001;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 0x00000002;

// Creates lpSubKey under hKey, with every missing key on the way, or opens it
// when it exists; *lpdwDisposition (when given) tells which. lpSubKey null or
// empty: a new handle to hKey itself. Creating needs KEY_CREATE_SUB_KEY on hKey.
// lpClass and Reserved are ignored; dwOptions must be REG_OPTION_NON_VOLATILE.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                        PHKEY phkResult, LPDWORD lpdwDisposition);

// Opens an existing key: ERROR_FILE_NOT_FOUND when it is missing. lpSubKey
// null or empty: a new handle to hKey itself. ulOptions must be 0. On failure
// *phkResult is set to null.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);

// Closes a handle of RegCreateKeyEx or RegOpenKeyEx, also one whose key has
// been deleted. Closing a predefined key succeeds and changes nothing.
LSTATUS RegCloseKey(HKEY hKey);

// Reads a value (lpValueName null or empty: the default value).
// ERROR_FILE_NOT_FOUND when it is missing. *lpType receives the type when
// lpType is given. lpData null: *lpcbData (when given) receives the size of
// the data. Otherwise *lpcbData is the room in lpData: when the data fit they
// are copied and *lpcbData becomes their size; when not, ERROR_MORE_DATA with
// the size needed in *lpcbData (the type is stored too). lpData without
// lpcbData: ERROR_INVALID_PARAMETER. lpReserved is ignored.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);

// Creates or replaces a value with cbData bytes of lpData, of any type.
// lpData null with cbData above 0: ERROR_NOACCESS. A value name of more than
// 16383 characters: ERROR_INVALID_PARAMETER. Replacing keeps the value's
// place in the enumeration and the spelling of its name.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);

// Deletes a value; ERROR_FILE_NOT_FOUND when it is missing.
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

// Deletes lpSubKey with its values; lpSubKey empty deletes hKey's own key.
// ERROR_ACCESS_DENIED when the key has subkeys, ERROR_FILE_NOT_FOUND when it
// is missing.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);

// Deletes lpSubKey with all its subkeys and values. lpSubKey null or empty:
// deletes the subkeys and values of hKey and keeps hKey's key, which needs
// DELETE, KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE on hKey.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// Deletes pszSubKey with all its subkeys and values (the shell's recursive
// delete); ERROR_FILE_NOT_FOUND when it is missing.
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey);

// The subkey at dwIndex in name order, ERROR_NO_MORE_ITEMS past the last.
// *lpcchName is the room in lpName in characters, the terminator included;
// on success it becomes the name's length without the terminator. A name
// that does not fit: ERROR_MORE_DATA, nothing stored. lpClass (when given)
// receives an empty text and *lpcchClass 0; lpftLastWriteTime the subkey's
// last change. lpReserved is ignored.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime);
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);

// The value at dwIndex in creation order, ERROR_NO_MORE_ITEMS past the last.
// The name as RegEnumKeyEx gives it (the default value has the empty name),
// then type and data as RegQueryValueEx gives them. A name that does not fit:
// ERROR_MORE_DATA, nothing stored; data that do not fit: ERROR_MORE_DATA
// with the name stored and the size needed in *lpcbData.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Counts and longest lengths of a key, each stored when its pointer is given:
// subkeys, the longest subkey name (characters, no terminator), values, the
// longest value name (the same), the largest data (bytes), and the last
// change. The class is empty and the security descriptor size 0.
// lpReserved is ignored.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);
LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);
