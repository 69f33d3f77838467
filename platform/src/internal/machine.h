// Paths under the machine root (see vlt/machine.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "vlt/machine.h"

namespace vlt::internal {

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
