// TSTQ registry helpers.
//
// Every helper opens its own subkey handle, does one thing and closes it, so
// that callers pass only a root key and a path. The log of a failure always
// shows, in this order, the ENSURE record of the call that failed, the ENSURE
// record of a failed close, and the helper's numbered error. The checks are
// written as their ENSURE texts quote them (generic-text names included), so
// keep their spelling and spacing.
#include "GenericText.h"
#include "TSTQ.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"TSTQ";

// Name buffers of the enumerations: 260 characters and the terminator.
constexpr DWORD kNameChars = 261;
// GetRegString's buffer: 4096 bytes, 2047 characters and the terminator.
constexpr DWORD kStringChars = 2048;

// clang-format off
LONG CreateSubKey(HKEY hKey, LPCWSTR pszSubKey, HKEY& hkSubKey) {
  LONG lRC;
  DWORD dw;
  TCHAR szClass[] = u"";
  ENSURE(ERROR_SUCCESS == (lRC = RegCreateKeyEx(hKey, pszSubKey, 0, szClass, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &hkSubKey, &dw)));
  return lRC;
}

// The writers' subkey: created with bCreate, else it must exist.
LONG OpenForSetting(HKEY hKey, LPCWSTR pszSubKey, BOOL bCreate, HKEY& hkSubKey) {
  if (bCreate) return CreateSubKey(hKey, pszSubKey, hkSubKey);
  LONG lRC;
  ENSURE(ERROR_SUCCESS == (lRC = RegOpenKeyEx(hKey, pszSubKey, 0, KEY_SET_VALUE, &hkSubKey)));
  return lRC;
}

void CloseSubKey(HKEY hkSubKey) {
  ENSURE(ERROR_SUCCESS == RegCloseKey(hkSubKey));
}
// clang-format on

// The writers: open or create the subkey, WRITE the value, close, report a
// failure as error 102.
template <class Write>
LONG SetValue(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, BOOL bCreate, Write write) {
  HKEY hkSubKey;
  LONG lRC = OpenForSetting(hKey, pszSubKey, bCreate, hkSubKey);
  if (lRC == ERROR_SUCCESS) {
    lRC = write(hkSubKey);
    CloseSubKey(hkSubKey);
  }
  if (lRC != ERROR_SUCCESS)
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 102,
                u"Error setting registry value <%s> under registry key <HKLM\\%s>.", pszValueName,
                pszSubKey);
  return lRC;
}

// The enumerations: open, count, size the array, read name after name
// while the status stays 0, close; a failure is reported as dwError with
// pszErrorFormat. COUNT and NAME make the calls of their kind, each with its
// own ENSURE text.
template <class Count, class Name>
LONG EnumNames(std::vector<std::u16string>& astrNames, HKEY hKey, LPCWSTR pszSubKey, DWORD dwError,
               LPCWSTR pszErrorFormat, Count count, Name name) {
  LONG lRC;
  if (ENSURE(!(lRC = RegOpenKeyEx(hKey, pszSubKey, 0, KEY_READ, &hKey)))) {
    DWORD dwNum = 0;
    if ((lRC = count(hKey, dwNum)) == ERROR_SUCCESS) {
      // Names from a failing index on are empty, not left from before.
      astrNames.assign(dwNum, std::u16string());
      TCHAR szName[kNameChars];
      for (DWORD i = 0; lRC == ERROR_SUCCESS && i < dwNum; ++i) {
        DWORD dw = kNameChars;
        if ((lRC = name(hKey, i, szName, dw)) == ERROR_SUCCESS) astrNames[i] = szName;
      }
    }
    ENSURE(!RegCloseKey(hKey));
  }
  if (lRC != ERROR_SUCCESS)
    ReportError(THIS_FILE, __LINE__, MT_ERROR, dwError, pszErrorFormat, pszSubKey);
  return lRC;
}

}  // namespace

LONG CreateRegKey(HKEY hKey, LPCWSTR pszSubKey) {
  HKEY hkSubKey;
  LONG lRC = CreateSubKey(hKey, pszSubKey, hkSubKey);
  if (lRC == ERROR_SUCCESS) CloseSubKey(hkSubKey);
  if (lRC != ERROR_SUCCESS)
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 100, u"Error creating registry key: <%s>.",
                pszSubKey);
  return lRC;
}

LONG GetRegValue(BYTE* pbData, HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, DWORD* pcbData) {
  LONG lRC;
  HKEY hkSubKey;
  // clang-format off
  if (ENSURE(ERROR_SUCCESS == (lRC = RegOpenKeyEx(hKey, pszSubKey, 0, KEY_QUERY_VALUE, &hkSubKey)))) {
    // clang-format on
    lRC = RegQueryValueExW(hkSubKey, pszValueName, nullptr, nullptr, pbData, pcbData);
    CloseSubKey(hkSubKey);
  }
  if (lRC != ERROR_SUCCESS)
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 101,
                u"Error getting registry value <%s> under registry key <HKLM\\%s>.", pszValueName,
                pszSubKey);
  return lRC;
}

LONG GetRegDword(DWORD* pdwValue, HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName) {
  DWORD cbData = sizeof(DWORD);
  return GetRegValue(reinterpret_cast<BYTE*>(pdwValue), hKey, pszSubKey, pszValueName, &cbData);
}

LONG GetRegString(std::u16string& strValue, HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName) {
  WCHAR szData[kStringChars];
  DWORD cbData = sizeof szData;
  LONG lRC = GetRegValue(reinterpret_cast<BYTE*>(szData), hKey, pszSubKey, pszValueName, &cbData);
  if (lRC == ERROR_SUCCESS) {
    // Up to the first terminator, or all that was read when there is none.
    std::u16string_view text(szData, cbData / sizeof(WCHAR));
    strValue.assign(text.substr(0, text.find(u'\0')));
  }
  return lRC;
}

LONG SetRegString(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, LPCWSTR pszValue,
                  BOOL bCreate) {
  // clang-format off
  return SetValue(hKey, pszSubKey, pszValueName, bCreate, [&](HKEY hkSubKey) {
    LONG lRC;
    ENSURE(ERROR_SUCCESS == (lRC = RegSetValueEx(hkSubKey, pszValueName, 0, REG_SZ, (BYTE*)pszValue, (_tcslen(pszValue)+1)*sizeof(TCHAR))));
    return lRC;
  });
  // clang-format on
}

LONG SetRegDword(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, DWORD dwValue, BOOL bCreate) {
  // clang-format off
  return SetValue(hKey, pszSubKey, pszValueName, bCreate, [&](HKEY hkSubKey) {
    LONG lRC;
    ENSURE(ERROR_SUCCESS == (lRC = RegSetValueEx(hkSubKey, pszValueName, 0, REG_DWORD, (BYTE*)&dwValue, sizeof(DWORD))));
    return lRC;
  });
  // clang-format on
}

LONG EnumRegKeys(std::vector<std::u16string>& astrNames, HKEY hKey, LPCWSTR pszSubKey) {
  // clang-format off
  return EnumNames(astrNames, hKey, pszSubKey, 103, u"Error enumerating keys under registry key: <HKLM\\%s>",
      [](HKEY hKey, DWORD& dwNumKeys) {
        LONG lRC;
        ENSURE(!(lRC = RegQueryInfoKey(hKey, NULL, NULL, NULL, &dwNumKeys, NULL, NULL, NULL, NULL, NULL, NULL, NULL)));
        return lRC;
      },
      [](HKEY hKey, DWORD i, LPWSTR szKey, DWORD& dw) {
        LONG lRC;
        ENSURE(!(lRC = RegEnumKeyEx(hKey, (DWORD)i, szKey, &dw, NULL, NULL, NULL, NULL)));
        return lRC;
      });
  // clang-format on
}

LONG EnumRegValues(std::vector<std::u16string>& astrNames, HKEY hKey, LPCWSTR pszSubKey) {
  // clang-format off
  return EnumNames(astrNames, hKey, pszSubKey, 104, u"Error enumerating values under registry key: <HKLM\\%s>",
      [](HKEY hKey, DWORD& dwNumValues) {
        LONG lRC;
        ENSURE(!(lRC = RegQueryInfoKey(hKey, NULL, NULL, NULL, NULL, NULL, NULL, &dwNumValues, NULL, NULL, NULL, NULL)));
        return lRC;
      },
      [](HKEY hKey, DWORD i, LPWSTR szValue, DWORD& dw) {
        LONG lRC;
        ENSURE(!(lRC = RegEnumValue(hKey, (DWORD)i, szValue, &dw, NULL, NULL, NULL, NULL)));
        return lRC;
      });
  // clang-format on
}

BOOL RegKeyExists(HKEY hKey, LPCWSTR pszSubKey) {
  if (RegOpenKeyExW(hKey, pszSubKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return FALSE;
  ENSURE(!RegCloseKey(hKey));
  return TRUE;
}

LONG EnumRegKeysAt(LPCWSTR, int, ULONG, std::vector<std::u16string>& astrNames, HKEY hKey,
                   LPCWSTR pszSubKey) {
  return EnumRegKeys(astrNames, hKey, pszSubKey);
}

LONG EnumRegValuesAt(LPCWSTR, int, ULONG, std::vector<std::u16string>& astrNames, HKEY hKey,
                     LPCWSTR pszSubKey) {
  return EnumRegValues(astrNames, hKey, pszSubKey);
}

LONG GetRegStringAt(LPCWSTR, int, ULONG, std::u16string& strValue, HKEY hKey, LPCWSTR pszSubKey,
                    LPCWSTR pszValueName) {
  return GetRegString(strValue, hKey, pszSubKey, pszValueName);
}

LONG SetRegStringAt(LPCWSTR, int, ULONG, HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                    LPCWSTR pszValue, BOOL bCreate) {
  return SetRegString(hKey, pszSubKey, pszValueName, pszValue, bCreate);
}
