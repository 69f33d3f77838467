/*
 * Resolves the machine root and builds paths below it, creating parent directories on the way. It
 * also turns arbitrary names into file names made of plain characters, and takes one-byte locks on
 * open file descriptions.
 */
#include "internal/machine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/syscall.h"

namespace vlt {

std::string MachineRoot() {
  const char* root = std::getenv("VLT_ROOT");
  // An empty VLT_ROOT counts as unset.
  return root != nullptr && *root != '\0' ? root : "/var/lib/veltrane";
}

}  // namespace vlt

namespace vlt::internal {

bool EnsureDirectory(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing path that is not a directory gives false, and nothing is created.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  // Parents are created first; slash > 0 stops the recursion at "/".
  if (slash != std::string::npos && slash > 0 && !EnsureDirectory(path.substr(0, slash), mode))
    return false;
  // EEXIST is accepted because another process may create the directory between stat and mkdir.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  chmod(path.c_str(), mode);  // mkdir honours the umask; the machine's layout must not
  return true;
}

std::string MachinePath(std::string_view relative, mode_t dir_mode) {
  std::string path = MachineRoot();
  path += '/';
  path += relative;
  size_t slash = path.find_last_of('/');
  EnsureDirectory(path.substr(0, slash), dir_mode);
  return path;
}

std::string MachineFileName(std::string_view name) {
  std::string file;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // A '.' is kept only after the first character, so ".." becomes "%2E.".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      file += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
  }
  return file;
}

bool LockByte(int fd, off_t byte, short type, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  // OFD locks belong to the open file description, so closing another descriptor of the file keeps
  // them.
  return RetryOnInterrupt([&] { return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock); }) == 0;
}

}  // namespace vlt::internal
