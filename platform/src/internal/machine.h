// The machine root: the one directory under which all machine-wide state of
// the platform lives (registry database, named objects, pipes, services).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vlt::internal {

// VLT_ROOT, or /var/lib/veltrane when it is not set. Read anew on each call,
// so that a process (a test) may move to another root.
std::string MachineRoot();

// MachineRoot() + "/" + RELATIVE. The directories above the result are
// created when missing, with DIR_MODE whatever the umask.
std::string MachinePath(std::string_view relative, mode_t dir_mode = 0755);

// Creates PATH and its parents when missing; modes are applied exactly.
bool EnsureDirectory(const std::string& path, mode_t mode);

}  // namespace vlt::internal
