#include "internal/machine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace vlt::internal {

std::string MachineRoot() {
  const char* root = std::getenv("VLT_ROOT");
  return root != nullptr && *root != '\0' ? root : "/var/lib/veltrane";
}

bool EnsureDirectory(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !EnsureDirectory(path.substr(0, slash), mode))
    return false;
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

}  // namespace vlt::internal
