// Windows paths as the system's code writes them, turned into POSIX paths.
#pragma once

#include <string>
#include <string_view>

#include "vlt/types.h"

namespace vlt::internal {

// PATH with every backslash made a slash (see vlt/file.h on paths).
std::string NativePath(std::string_view path);

// The same for a UTF-16 path, converted to UTF-8. False with
// ERROR_NO_UNICODE_TRANSLATION when PATH is not valid UTF-16.
bool NativePath(LPCWSTR path, std::string* out);

}  // namespace vlt::internal
