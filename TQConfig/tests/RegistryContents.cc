#include "RegistryContents.h"

#include <gtest/gtest.h>

#include "vlt/registry.h"
#include "vlt/text.h"

namespace tqconsole::testing {
namespace {

// Buffer size, in characters, for each enumerated name; it is larger than the registry's
// 255-character limit on key names.
constexpr DWORD kNameChars = 300;

// The names of the subkeys or the values of an open key, in their order.
template <class Enum>
std::vector<std::u16string> Names(Enum enumerate) {
  std::vector<std::u16string> names;
  WCHAR szName[kNameChars];
  // The index counts up from 0 until the enumerator reports anything but success, so a key with no
  // entries gives an empty list.
  for (DWORD i = 0;; ++i) {
    // The length is passed in and out: each call overwrites it with the name's length, so it is
    // reset to the buffer's capacity before every index.
    DWORD cchName = kNameChars;
    if (enumerate(i, szName, &cchName) != ERROR_SUCCESS) return names;
    names.push_back(szName);
  }
}

std::vector<std::u16string> SubkeyNames(HKEY hKey) {
  return Names([hKey](DWORD i, LPWSTR pszName, DWORD* pcchName) {
    return RegEnumKeyExW(hKey, i, pszName, pcchName, nullptr, nullptr, nullptr, nullptr);
  });
}

// RegCreateKeyExW opens an existing key or creates it together with any missing parents. A failure
// is recorded through EXPECT, and the test goes on. The caller must close the handle it gets.
HKEY Create(const std::u16string& strKey) {
  HKEY hKey = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
            ERROR_SUCCESS);
  return hKey;
}

std::string ValueOf(HKEY hKey, LPCWSTR pszName) {
  WCHAR szData[4096];
  DWORD cbData = sizeof szData;
  if (RegQueryValueExW(hKey, pszName, nullptr, nullptr, reinterpret_cast<BYTE*>(szData), &cbData) !=
      ERROR_SUCCESS)
    return "<none>";
  // cbData counts bytes, so it is halved to get characters. The text is then cut at the first
  // null, because PutValue stores the terminator: "60" is stored in 6 bytes, read back as 3
  // characters, and returned as "60".
  const std::u16string_view text(szData, cbData / sizeof(WCHAR));
  return Utf8(text.substr(0, text.find(u'\0')));
}

}  // namespace

std::string Utf8(std::u16string_view text) { return vlt::Utf16ToUtf8(text); }

void PutValue(const std::u16string& strKey, LPCWSTR pszName, const std::u16string& strValue) {
  HKEY hKey = Create(strKey);
  // The size includes the terminating null: "C:\\Tools" has 8 characters, so 18 bytes are written.
  EXPECT_EQ(
      RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(strValue.c_str()),
                     static_cast<DWORD>((strValue.size() + 1) * sizeof(WCHAR))),
      ERROR_SUCCESS);
  RegCloseKey(hKey);
}

void PutKey(const std::u16string& strKey) { RegCloseKey(Create(strKey)); }

// strPath grows by "\\name" at each level: the root's lines start with ":", and its subkey alpha
// gives "\\alpha:". The handle is closed before the recursion, so only one key is open at a time.
std::vector<std::string> Dump(const std::u16string& strKey, const std::string& strPath) {
  HKEY hKey;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
    return {"<none>"};
  std::vector<std::string> lines = {strPath + ":"};
  const std::vector<std::u16string> values =
      Names([hKey](DWORD i, LPWSTR pszName, DWORD* pcchName) {
        return RegEnumValueW(hKey, i, pszName, pcchName, nullptr, nullptr, nullptr, nullptr);
      });
  for (const std::u16string& strName : values)
    lines.push_back(strPath + ": " + Utf8(strName) + "=" + ValueOf(hKey, strName.c_str()));
  const std::vector<std::u16string> subkeys = SubkeyNames(hKey);
  RegCloseKey(hKey);
  for (const std::u16string& strSub : subkeys)
    for (std::string& line : Dump(strKey + u"\\" + strSub, strPath + "\\" + Utf8(strSub)))
      lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> Subkeys(const std::u16string& strKey) {
  HKEY hKey;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
    return {};
  std::vector<std::string> names;
  for (const std::u16string& strName : SubkeyNames(hKey)) names.push_back(Utf8(strName));
  RegCloseKey(hKey);
  return names;
}

std::string Value(const std::u16string& strKey, LPCWSTR pszName) {
  HKEY hKey;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
    return "<none>";
  std::string strValue = ValueOf(hKey, pszName);
  RegCloseKey(hKey);
  return strValue;
}

bool KeyExists(const std::u16string& strKey) {
  HKEY hKey;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
    return false;
  RegCloseKey(hKey);
  return true;
}

}  // namespace tqconsole::testing
