// Turning POSIX failures into Win32 last errors.
#pragma once

#include "vlt/error.h"

namespace vlt::internal {

// The Win32 code for an errno value; ERROR_GEN_FAILURE for one it does not know.
DWORD ErrorFromErrno(int err);

// Sets the thread's last error from an errno value and returns the code.
DWORD SetLastErrorFromErrno(int err);

// The system's message text of a Win32 code the platform produces, without a
// line end; nullptr when the system has none.
const char* SystemMessageText(DWORD code);

}  // namespace vlt::internal
