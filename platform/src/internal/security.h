// What the creators of objects, files and pipes take from security attributes.
#pragma once

#include <sys/types.h>

#include "vlt/security.h"

namespace vlt::internal {

// The mode objects and pipes, and files given a descriptor, are created
// with; creators apply it exactly (fchmod after creation), whatever the umask.
inline constexpr mode_t kObjectMode = 0666;

// The file mode for an object created with SA (null, or a null descriptor:
// default security). False with the last error set when SA is not valid; the
// creator then fails with that error:
//   ERROR_INVALID_PARAMETER       nLength below sizeof(SECURITY_ATTRIBUTES)
//   ERROR_UNKNOWN_REVISION        a descriptor of another revision
//   ERROR_INVALID_SECURITY_DESCR  a self-relative descriptor
//   ERROR_INVALID_SID             an owner or group that is not a valid SID
//   ERROR_INVALID_ACL             a DACL or SACL that does not hold together
//                                 (an entry beyond AclSize, a bad revision)
bool ModeForSecurity(const SECURITY_ATTRIBUTES* sa, mode_t* mode);

// TRUE when SA carries a descriptor (not default security).
inline bool HasSecurityDescriptor(const SECURITY_ATTRIBUTES* sa) {
  return sa != nullptr && sa->lpSecurityDescriptor != nullptr;
}

// TRUE when SA lets every account have one of the rights in MASK: a null
// DACL, or an access-allowed entry for Everyone (S-1-1-0) or the
// authenticated users (S-1-5-11) with one of them that no earlier
// access-denied entry for them takes away. Default security (no SA or
// no descriptor) and a missing DACL grant nothing. SA must be valid
// (ModeForSecurity).
bool GrantsEveryAccount(const SECURITY_ATTRIBUTES* sa, ACCESS_MASK mask);

// The check behind ModeForSecurity and IsValidSecurityDescriptor: 0 for a
// valid descriptor, else the error above.
DWORD CheckSecurityDescriptor(const void* descriptor);

}  // namespace vlt::internal
