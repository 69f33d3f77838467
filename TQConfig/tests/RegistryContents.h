// Registry contents for the console's tests: written and read with the
// platform's calls directly, not through the code under test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vlt/types.h"

namespace tqconsole::testing {

inline constexpr WCHAR kCommandKey[] = u"SOFTWARE\\Veltrane\\Torvik\\Tasks\\Command Execution";
inline constexpr WCHAR kTimingKey[] = u"SOFTWARE\\Veltrane\\Skerra\\Events\\Message Timing";
inline constexpr WCHAR kCountingKey[] = u"SOFTWARE\\Veltrane\\Skerra\\Events\\Message Counting";

std::string Utf8(std::u16string_view text);

// A REG_SZ value, its key created when missing.
void PutValue(const std::u16string& strKey, LPCWSTR pszName, const std::u16string& strValue);
void PutKey(const std::u16string& strKey);

// The tree under a key as lines "path: name=value" (values in their order,
// then the subkeys in theirs, each opened by "path:"); {"<none>"} for a
// missing key.
std::vector<std::string> Dump(const std::u16string& strKey, const std::string& strPath = "");
// The names of the subkeys as the registry keeps them.
std::vector<std::string> Subkeys(const std::u16string& strKey);
// A value's text, "<none>" when it or its key is missing.
std::string Value(const std::u16string& strKey, LPCWSTR pszName);
bool KeyExists(const std::u16string& strKey);

}  // namespace tqconsole::testing
