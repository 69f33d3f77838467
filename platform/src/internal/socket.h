// The sockets' error codes, for the sockets and their tests.
#pragma once

namespace vlt::internal {

// The Windows sockets code (WSAE...) for an errno value; WSAEINVAL for one
// it does not know.
int WsaErrorFromErrno(int err);

}  // namespace vlt::internal
