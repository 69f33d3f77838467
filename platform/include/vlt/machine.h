// The machine root: the one directory under which all machine-wide state of
// the platform lives (registry database, named objects, pipes, services).
#pragma once

#include <string>

namespace vlt {

// VLT_ROOT, or /var/lib/veltrane when it is not set. Read anew on each call,
// so that a process (a test) may move to another root. Any thread may call
// it; it never fails and creates nothing.
std::string MachineRoot();

}  // namespace vlt
