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

// The file name under the machine root that stands for NAME (bytes):
// letters, digits, '-', '_' and a '.' that does not begin the name stand for
// themselves; every other byte is written as %XX. The caller checks the
// length against NAME_MAX.
std::string MachineFileName(std::string_view name);

// F_OFD_SETLK(W) of one byte of FD (F_UNLCK unlocks it). False with errno set.
bool LockByte(int fd, off_t byte, short type, bool wait);

}  // namespace vlt::internal
