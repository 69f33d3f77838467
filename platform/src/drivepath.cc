// Drive C: is a directory under the machine root, so that defaults written
// as "C:\..." name a place that belongs to the emulated machine and that a
// test's own root keeps apart from every other test. Only the drive letter
// C is understood: the system names no other drive.
#include "vlt/drivepath.h"

#include "internal/drivepath.h"
#include "internal/file.h"
#include "internal/machine.h"
#include "vlt/error.h"

namespace vlt::internal {

std::string MapDriveC(std::string path) {
  const bool on_drive_c = path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':';
  if (!on_drive_c) return path;
  const std::string drive = MachineRoot() + "/drive_c";
  // Drive C: always exists on Windows; its directory is made on first use.
  EnsureDirectory(drive, 0755);
  std::string native = drive;
  if (path.size() > 2 && path[2] != '/') native += '/';
  native.append(path, 2, std::string::npos);
  return native;
}

}  // namespace vlt::internal

BOOL vlt::GetNativePathW(LPCWSTR lpPath, std::string* pstrNative) {
  if (lpPath == nullptr || pstrNative == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return vlt::internal::NativePath(lpPath, pstrNative) ? TRUE : FALSE;
}
