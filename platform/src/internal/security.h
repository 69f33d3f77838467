// What the creators of objects, files and pipes take from security attributes.
#pragma once

#include <sys/types.h>

#include "vlt/security.h"

namespace vlt::internal {

// The file mode for an object created with SA (null: default security).
// False with ERROR_INVALID_SECURITY_DESCR (or ERROR_INVALID_PARAMETER for a
// bad nLength) when SA is not valid; the creator then fails with that error.
bool ModeForSecurity(const SECURITY_ATTRIBUTES* sa, mode_t* mode);

}  // namespace vlt::internal
