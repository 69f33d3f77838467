// The drive C: of the machine, for the platform's own path conversion.
#pragma once

#include <string>

namespace vlt::internal {

// PATH (slashes as separators) with a leading drive C: replaced by the
// directory drive_c under the machine root, created when missing; any other
// path unchanged.
std::string MapDriveC(std::string path);

}  // namespace vlt::internal
