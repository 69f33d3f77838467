// Drive paths. Some built-in defaults of the system are written as paths on
// drive C: ("C:\TORVIKEmailNotification.txt"); drive C: is the directory
// drive_c under the machine root, so they work unchanged. The file calls of
// the platform (vlt/file.h) understand such paths; a component that opens
// files itself turns a path into its POSIX form here first.
#pragma once

#include <string>

#include "vlt/types.h"

namespace vlt {

// The POSIX path that lpPath stands for: every backslash a slash, and a path
// on drive C: ("C:\dir\file", "c:/dir", "C:file", "C:", the letter of either
// case) under <machine root>/drive_c, which is created when missing. Any
// other path, one on another drive included, is a POSIX path after the
// replacement. FALSE with ERROR_NO_UNICODE_TRANSLATION when lpPath is not
// valid UTF-16, ERROR_INVALID_PARAMETER when it is null.
BOOL GetNativePathW(LPCWSTR lpPath, std::string* pstrNative);

}  // namespace vlt
