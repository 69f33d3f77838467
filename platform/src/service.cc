// The service control manager's calls, in the process of any caller.
//
// There is no manager process: each call reads the configuration from the
// registry and the runtime state from services/NAME/ (service_state.cc) and
// acts on them itself. StartService hands the image to the host vltsvchost,
// which supervises it; ControlService talks to the dispatcher's socket.
// A handle is a small heap object that names its service; its rights are
// checked when it is opened and by each call, as on Windows.
#include "vlt/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/error.h"
#include "internal/machine.h"
#include "internal/service.h"
#include "internal/syscall.h"
#include "vlt/registry.h"
#include "vlt/regtransaction.h"
#include "vlt/text.h"

#ifndef VLT_SERVICE_HOST
#error "VLT_SERVICE_HOST must name the service host program"
#endif

// HostEnvironment reads the process environment through this.
extern char** environ;

namespace {

using vlt::internal::ServiceAccount;
using vlt::internal::ServiceRuntime;

// This bounds both the wait for a stopped service's process to end and, scaled, the wait for a
// control reply.
constexpr std::chrono::seconds kRequestTimeout{30};
// This caps service names and display names. It also sizes the buffer in NamesTaken, so longer
// subkeys are skipped there.
constexpr size_t kMaxServiceNameLength = 256;
// Dependency cycles end here. If A and B depend on each other, starting A recurses until depth 16
// and fails with ERROR_SERVICE_DEPENDENCY_FAIL.
constexpr int kMaxDependencyDepth = 16;

// ---------------------------------------------------------------------------
// Handles.

constexpr std::uint32_t kHandleMagic = 0x53434831;  // "SCH1"

// A handle is the address of one of these. Lookup judges a handle by its presence in Handles(),
// not by its contents.
struct ScObject {
  std::uint32_t magic = kHandleMagic;
  // True for handles from OpenSCManager. Lookup refuses a handle of the other kind with
  // ERROR_INVALID_HANDLE.
  bool manager;
  // Specific rights only, after generic mapping and Grant.
  DWORD access;
  std::u16string name;  // of the service; empty for the manager
};

// Guards only the set of live handles; an object is deleted after it leaves the set.
std::mutex g_handles_mutex;
std::set<ScObject*>& Handles() {
  // The set is allocated once and never freed, so it stays usable during static destruction.
  static std::set<ScObject*>* handles = new std::set<ScObject*>;
  return *handles;
}

SC_HANDLE NewHandle(bool manager, DWORD access, std::u16string name) {
  auto* obj = new ScObject{kHandleMagic, manager, access, std::move(name)};
  std::lock_guard lock(g_handles_mutex);
  Handles().insert(obj);
  return reinterpret_cast<SC_HANDLE>(obj);
}

// The object of an open handle of the given kind holding every right in
// NEEDED; null with the last error set otherwise.
const ScObject* Lookup(SC_HANDLE h, bool manager, DWORD needed) {
  // The pointer is only compared against the set's members until membership is confirmed, so an
  // unknown handle value is never dereferenced.
  auto* obj = reinterpret_cast<ScObject*>(h);
  std::lock_guard lock(g_handles_mutex);
  if (!Handles().contains(obj) || obj->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Every bit of NEEDED must be held; holding some of them is not enough.
  if ((obj->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return obj;
}

// ---------------------------------------------------------------------------
// Rights.

DWORD MapManagerRights(DWORD access) {
  // Each generic bit adds its specific rights, and the generic bits are then stripped. For
  // example, GENERIC_READ becomes STANDARD_RIGHTS_READ, ENUMERATE_SERVICE and QUERY_LOCK_STATUS.
  // MAXIMUM_ALLOWED passes through for Grant.
  if (access & GENERIC_READ)
    access |= STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & GENERIC_WRITE)
    access |= STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE)
    access |= STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

DWORD MapServiceRights(DWORD access) {
  if (access & GENERIC_READ)
    access |= STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
              SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
  // Generic write on a service adds only SERVICE_CHANGE_CONFIG beyond the standard write rights.
  if (access & GENERIC_WRITE) access |= STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    access |= STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
              SERVICE_USER_DEFINED_CONTROL;
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Grants ACCESS (mapped, MAXIMUM_ALLOWED meaning all that ALLOWED holds)
// when ALLOWED covers it; false with ERROR_ACCESS_DENIED otherwise.
bool Grant(DWORD access, DWORD allowed, DWORD* granted) {
  // For example, a caller who is not root asking a manager for MAXIMUM_ALLOWED gets read, connect,
  // enumerate and query-lock-status.
  if (access & MAXIMUM_ALLOWED) access = (access & ~MAXIMUM_ALLOWED) | allowed;
  // One bit outside ALLOWED refuses the whole request; nothing is granted in part. A request of 0
  // succeeds with no rights.
  if ((access & ~allowed) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  *granted = access;
  return true;
}

// ---------------------------------------------------------------------------
// Configuration in the registry.

struct ServiceConfig {
  DWORD type = 0;
  DWORD start = 0;
  DWORD error_control = 0;
  std::u16string image_path;
  std::u16string group;
  // Split from the REG_MULTI_SZ DependOnService value; empty when there is none.
  std::vector<std::u16string> dependencies;
  std::u16string object_name;
  std::u16string display_name;
  // DeleteService sets this while the service runs, and CompleteDeletion removes the service once
  // it has stopped.
  bool delete_flag = false;
};

std::u16string ServiceKeyPath(std::u16string_view name) {
  // The name is joined as one subkey without any check of its own; callers validate it first.
  std::u16string path = vlt::internal::kServicesKey;
  path += u'\\';
  path += name;
  return path;
}

std::optional<std::u16string> ReadText(HKEY key, const WCHAR* value) {
  DWORD type = 0;
  DWORD size = 0;
  // The first query only learns the type and byte size; the second reads the data into a buffer of
  // that size.
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ))
    return std::nullopt;
  std::u16string text(size / sizeof(WCHAR), u'\0');
  if (RegQueryValueExW(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The second size may be smaller than the first, and an odd trailing byte is dropped by the
  // division.
  text.resize(size / sizeof(WCHAR));
  // Single strings are cut at their first NUL, which removes the terminator. A REG_MULTI_SZ keeps
  // its inner NULs for SplitList.
  if (type != REG_MULTI_SZ) text.resize(vlt::StrLen(text.c_str()));
  return text;
}

std::optional<DWORD> ReadDword(HKEY key, const WCHAR* value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  // A value of another type or size, or one too large for a DWORD, counts as absent, and the
  // caller's default applies.
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof data)
    return std::nullopt;
  return data;
}

// The names of a double-NUL-ended list (a REG_MULTI_SZ or lpDependencies).
std::vector<std::u16string> SplitList(std::u16string_view list) {
  std::vector<std::u16string> names;
  // Stops at the first empty name, so u"a\0\0b\0" yields only "a". A list without its final NUL
  // still gives its last name, through the npos case. For example, u"a\0bc\0\0" gives {"a", "bc"}.
  while (!list.empty() && list.front() != u'\0') {
    size_t end = list.find(u'\0');
    names.emplace_back(list.substr(0, end));
    if (end == std::u16string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return names;
}

// The length of a double-NUL-ended list, its last NUL included.
size_t ListLength(const WCHAR* list) {
  // For example, u"a\0bc\0\0" steps 2 and then 3 characters to the final NUL at index 5, giving 6.
  // An empty list, a lone NUL, gives 1.
  const WCHAR* p = list;
  while (*p != u'\0') p += vlt::StrLen(p) + 1;
  return static_cast<size_t>(p - list) + 1;
}

// Reads service NAME's configuration: false with ERROR_SERVICE_DOES_NOT_EXIST
// when there is no such service.
bool ReadConfig(std::u16string_view name, ServiceConfig* config) {
  HKEY key;
  LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_QUERY_VALUE, &key);
  // Both codes mean that the key for this name does not exist, so both report no such service.
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_INVALID_PARAMETER) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  if (rc != ERROR_SUCCESS) return false;
  std::optional<DWORD> type = ReadDword(key, u"Type");
  // A key without a DWORD Type is not taken as a service, so a key written only in part stays
  // invisible.
  if (!type) {
    RegCloseKey(key);
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  config->type = *type;
  // Missing values take the defaults: demand start, normal error control, LocalSystem, and the
  // name itself as display name.
  config->start = ReadDword(key, u"Start").value_or(SERVICE_DEMAND_START);
  config->error_control = ReadDword(key, u"ErrorControl").value_or(SERVICE_ERROR_NORMAL);
  config->image_path = ReadText(key, u"ImagePath").value_or(u"");
  config->group = ReadText(key, u"Group").value_or(u"");
  config->dependencies = SplitList(ReadText(key, u"DependOnService").value_or(u""));
  config->object_name = ReadText(key, u"ObjectName").value_or(u"LocalSystem");
  config->display_name = ReadText(key, u"DisplayName").value_or(std::u16string(name));
  config->delete_flag = ReadDword(key, u"DeleteFlag").value_or(0) != 0;
  RegCloseKey(key);
  return true;
}

// The configuration of the service of an open handle; a service that has
// gone since the handle was opened was deleted.
bool ReadOpenedConfig(const ScObject* service, ServiceConfig* config) {
  if (ReadConfig(service->name, config)) return true;
  // The handle proves the service existed when it was opened, so its absence now is reported as a
  // deletion.
  if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
  return false;
}

// Removes a service's key and runtime state.
bool RemoveService(std::u16string_view name) {
  // The whole key is removed, subkeys included. A key that is already gone counts as success, and
  // the runtime state goes only after the registry part succeeded.
  LSTATUS rc = SHDeleteKeyW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return false;
  ServiceRuntime(name).Remove();
  return true;
}

void CompleteDeletion(std::u16string_view name, const ServiceConfig& config) {
  // Only a flagged service whose runtime no longer runs is removed. The last error is kept, so a
  // caller's pending error survives the cleanup.
  if (config.delete_flag && !ServiceRuntime(name).Running()) {
    DWORD saved = GetLastError();
    RemoveService(name);
    SetLastError(saved);
  }
}

// Whether a new service NAME with DISPLAY would share a name with another
// service: DISPLAY its name or display name, or NAME its display name (its
// name the caller has looked at). A deleted one that has stopped since goes
// first.
bool NamesTaken(std::u16string_view name, std::u16string_view display) {
  HKEY services;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, vlt::internal::kServicesKey, 0, KEY_ENUMERATE_SUB_KEYS,
                    &services) != ERROR_SUCCESS)
    return false;
  // All names are collected, and the key closed, before any configuration is read.
  // CompleteDeletion may delete subkeys, which would shift the indexes of an enumeration still in
  // progress.
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[kMaxServiceNameLength + 1];
    DWORD length = std::size(name);
    LSTATUS rc = RegEnumKeyExW(services, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;  // too long for a service's name
    if (rc != ERROR_SUCCESS) break;
    // The enumerated length is used rather than a terminator.
    names.emplace_back(name, length);
  }
  RegCloseKey(services);
  for (const std::u16string& other : names) {
    ServiceConfig config;
    if (!ReadConfig(other, &config)) continue;
    CompleteDeletion(other, config);
    // Read again because CompleteDeletion may just have removed it, and then it no longer counts.
    if (!ReadConfig(other, &config)) continue;
    // Comparisons ignore case. For example, a new display name "Foo" clashes with an existing
    // service named "foo".
    if (vlt::EqualsIgnoreCase(display, other) ||
        vlt::EqualsIgnoreCase(display, config.display_name) ||
        vlt::EqualsIgnoreCase(name, config.display_name))
      return true;
  }
  return false;
}

bool SetDword(HKEY key, const WCHAR* name, DWORD value) {
  LSTATUS rc =
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  return rc == ERROR_SUCCESS;
}

bool SetText(HKEY key, const WCHAR* name, DWORD type, std::u16string_view text) {
  std::u16string data(text);
  // The added NUL terminates the text. For a REG_MULTI_SZ already ending in one NUL per name, as
  // in u"a\0b\0", it adds the second NUL the list needs.
  data += u'\0';
  LSTATUS rc = RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size() * sizeof(WCHAR)));
  return rc == ERROR_SUCCESS;
}

bool ValidServiceName(std::u16string_view name) {
  // The name becomes both a registry subkey and a file name. So slashes are refused, and the
  // lowercased UTF-8 name, as MachineFileName gives it, must fit NAME_MAX.
  return !name.empty() && name.size() <= kMaxServiceNameLength &&
         name.find_first_of(u"/\\") == std::u16string_view::npos &&
         vlt::internal::MachineFileName(vlt::Utf16ToUtf8(vlt::ToLower(name))).size() <= NAME_MAX;
}

// ---------------------------------------------------------------------------
// Accounts and rights on services.

DWORD AllowedServiceRights(const ServiceConfig& config) {
  // Root gets every right. Any other caller gets the read rights, plus start and stop only when
  // the service's account resolves to the caller's own uid. Such a caller never gets change,
  // delete or write rights.
  uid_t caller = geteuid();
  if (caller == 0) return SERVICE_ALL_ACCESS;
  DWORD allowed = STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                  SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
  ServiceAccount account;
  if (vlt::internal::LookupServiceAccount(config.object_name, &account) && account.uid == caller)
    allowed |= SERVICE_START | SERVICE_STOP;
  return allowed;
}

// ---------------------------------------------------------------------------
// Starting.

// The environment the host and the service get: the platform's settings.
std::vector<std::string> HostEnvironment() {
  // Only variables beginning with VLT_ pass on; the rest of the caller's environment stays behind.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "VLT_", 4) == 0) env.emplace_back(*e);
  return env;
}

// Waits up to the request timeout for process PID to end; true when it has.
bool WaitForProcessEnd(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // pidfd_open fails with ESRCH when the process has already ended, which counts as ended.
  if (fd < 0) return errno == ESRCH;
  pollfd pfd{fd, POLLIN, 0};
  const int rc = vlt::internal::RetryOnInterrupt([&] {
    return poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kRequestTimeout).count()));
  });
  close(fd);
  // A pidfd becomes readable when its process exits. A timeout or a poll error gives false.
  return rc > 0;
}

// Starts the host for the service, which holds LOCK_FD's instance lock from
// then on, and waits until it has started the image. False with the last
// error set.
bool SpawnHost(std::u16string_view name, const ServiceConfig& config, int lock_fd,
               const std::vector<std::string>& args) {
  int ready[2];
  // Both ends are close-on-exec, so the host gets the write end only through the dup2 to
  // descriptor 4, and no other process inherits it.
  if (pipe2(ready, O_CLOEXEC) != 0) {
    vlt::internal::SetLastErrorFromErrno(errno);
    return false;
  }
  std::vector<std::string> argv = {VLT_SERVICE_HOST, vlt::Utf16ToUtf8(name),
                                   vlt::Utf16ToUtf8(config.image_path),
                                   vlt::Utf16ToUtf8(config.object_name)};
  argv.insert(argv.end(), args.begin(), args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The host starts with /dev/null on 0 to 2, the lock file on 3 and the ready pipe on 4.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, lock_fd, 3);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 4);
  pid_t pid = -1;
  int rc = vlt::internal::SpawnDetached(std::move(argv), HostEnvironment(), &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read see end-of-file if the host exits without reporting;
  // otherwise the read below could block forever.
  close(ready[1]);
  if (rc != 0) {
    close(ready[0]);
    vlt::internal::SetLastErrorFromErrno(rc);
    return false;
  }
  // The preset error means a host that writes nothing counts as aborted.
  vlt::internal::HostReady message = {ERROR_PROCESS_ABORTED, 0};
  const ssize_t n =
      vlt::internal::RetryOnInterrupt([&] { return read(ready[0], &message, sizeof message); });
  close(ready[0]);
  // The host leaves its first process at once and runs on in a child, so
  // that it is nobody's child to be reaped.
  vlt::internal::RetryOnInterrupt([&] { return waitpid(pid, nullptr, 0); });
  // A short read or end-of-file is treated as an abort too.
  if (n != static_cast<ssize_t>(sizeof message)) message.error = ERROR_PROCESS_ABORTED;
  if (message.error != ERROR_SUCCESS) {
    SetLastError(message.error);
    return false;
  }
  return true;
}

// Declared ahead because StartDependencies and StartByName call each other.
bool StartByName(std::u16string_view name, const std::vector<std::string>& args, int depth);

// Starts the dependencies that are services of this machine root and do not
// run; the others count as running.
bool StartDependencies(const ServiceConfig& config, int depth) {
  for (const std::u16string& dependency : config.dependencies) {
    ServiceConfig dep;
    if (!ReadConfig(dependency, &dep)) continue;
    if (ServiceRuntime(dependency).Running()) continue;
    // The depth test comes before the recursive start. When any dependency fails to start, the
    // whole start fails with ERROR_SERVICE_DEPENDENCY_FAIL.
    if (depth >= kMaxDependencyDepth || !StartByName(dependency, {}, depth + 1)) {
      SetLastError(ERROR_SERVICE_DEPENDENCY_FAIL);
      return false;
    }
  }
  return true;
}

bool StartConfigured(std::u16string_view name, const ServiceConfig& config,
                     const std::vector<std::string>& args, int depth) {
  // The order of checks decides the error: deleted, disabled, unknown account, failed dependency,
  // then runtime and lock failures. Dependencies are started before this service's lock is taken.
  if (config.delete_flag) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return false;
  }
  if (config.start == SERVICE_DISABLED) {
    SetLastError(ERROR_SERVICE_DISABLED);
    return false;
  }
  ServiceAccount account;
  if (!vlt::internal::LookupServiceAccount(config.object_name, &account)) return false;
  if (!StartDependencies(config, depth)) return false;
  ServiceRuntime runtime(name);
  if (!runtime.Prepare(account.uid, account.gid)) return false;
  int fd = runtime.OpenLock();
  if (fd < 0) return false;
  // While the write lock on the start byte is held, other starters of this service cannot get past
  // this point until the unlock below.
  if (!vlt::internal::LockByte(fd, vlt::internal::kStartLockByte, F_WRLCK, true)) {
    vlt::internal::SetLastErrorFromErrno(errno);
    close(fd);
    return false;
  }
  bool started = false;
  // A held instance byte means a host holds it: the service is running, or it has reported STOPPED
  // and its process has not yet ended.
  if (vlt::internal::ByteLocked(fd, vlt::internal::kInstanceLockByte)) {
    // A service that has reported STOPPED may still be ending its process.
    std::optional<vlt::internal::ServiceStatusRecord> stored = runtime.ReadStored();
    if (stored && stored->status.dwCurrentState == SERVICE_STOPPED) {
      pid_t pid =
          stored->host_pid != 0 ? stored->host_pid : static_cast<pid_t>(stored->status.dwProcessId);
      if (pid > 0) WaitForProcessEnd(pid);
    }
  }
  // Tested again after the wait. It is still held when the service never reported STOPPED, or when
  // its process did not end within the request timeout.
  if (vlt::internal::ByteLocked(fd, vlt::internal::kInstanceLockByte)) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
  } else if (!vlt::internal::LockByte(fd, vlt::internal::kInstanceLockByte, F_RDLCK, false)) {
    vlt::internal::SetLastErrorFromErrno(errno);
  } else {
    started = SpawnHost(name, config, fd, args);
    // The error is saved because the unlock below could overwrite it.
    DWORD error = GetLastError();
    // The host shares this open file: its instance lock stays with the
    // host, the start lock must go now.
    if (!started) vlt::internal::LockByte(fd, vlt::internal::kInstanceLockByte, F_UNLCK, false);
    SetLastError(error);
  }
  // The start's error is kept across the unlock and close, so the caller sees why the start
  // failed.
  DWORD error = GetLastError();
  vlt::internal::LockByte(fd, vlt::internal::kStartLockByte, F_UNLCK, false);
  close(fd);
  SetLastError(error);
  return started;
}

bool StartByName(std::u16string_view name, const std::vector<std::string>& args, int depth) {
  ServiceConfig config;
  if (!ReadConfig(name, &config)) return false;
  return StartConfigured(name, config, args, depth);
}

// ---------------------------------------------------------------------------
// Controls.

void ToServiceStatus(const SERVICE_STATUS_PROCESS& in, SERVICE_STATUS* out) {
  *out = {in.dwServiceType,
          in.dwCurrentState,
          in.dwControlsAccepted,
          in.dwWin32ExitCode,
          in.dwServiceSpecificExitCode,
          in.dwCheckPoint,
          in.dwWaitHint};
}

// How long a control waits for the handler: the request timeout, divided by
// the test setting.
std::chrono::milliseconds ControlTimeout() {
  // A missing, non-numeric or smaller setting gives a scale of 1. For example, a scale of 10 gives
  // 3000 ms, and the result is never below 1 ms.
  long long scale = 1;
  if (const char* setting = std::getenv("VLT_SERVICE_CONTROL_TIMEOUT_SCALE"))
    scale = std::max(1LL, std::atoll(setting));
  return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(kRequestTimeout) / scale,
                                             std::chrono::milliseconds(1));
}

// Sends CONTROL to the dispatcher of NAME; the result code, with the status
// after it in *STATUS.
DWORD SendControl(std::u16string_view name, DWORD control, SERVICE_STATUS* status) {
  ServiceRuntime runtime(name);
  // The directory is opened as a path only; it serves just to name the socket below.
  int dir = open(runtime.dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (dir < 0 || sock < 0) {
    if (dir >= 0) close(dir);
    if (sock >= 0) close(sock);
    // Any failure to reach the dispatcher reports that the service cannot accept the control.
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  // Through the directory's descriptor, so that a long machine root does
  // not overflow the socket address.
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control", dir);
  int rc = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The directory is needed only while connect resolves the path.
  close(dir);
  if (rc != 0) {
    close(sock);
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  vlt::internal::ControlRequest request = {vlt::internal::kControlMagic, control};
  vlt::internal::ControlReply reply = {};
  size_t got = 0;
  DWORD result = ERROR_SUCCESS;
  // MSG_NOSIGNAL keeps a dispatcher that has gone from raising SIGPIPE in the caller.
  if (send(sock, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
    result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  } else {
    // The deadline is fixed once, so replies arriving in pieces do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + ControlTimeout();
    while (got < sizeof reply) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{sock, POLLIN, 0};
      // When no time is left, it counts as a timeout without polling again.
      int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        result = ERROR_SERVICE_REQUEST_TIMEOUT;
        break;
      }
      const ssize_t n = vlt::internal::RetryOnInterrupt(
          [&] { return recv(sock, reinterpret_cast<char*>(&reply) + got, sizeof reply - got, 0); });
      if (n <= 0) {
        // The service ended while handling the control.
        result = ERROR_SERVICE_NOT_ACTIVE;
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  close(sock);
  // A full-size reply without the magic is refused as invalid data.
  if (result == ERROR_SUCCESS && reply.magic != vlt::internal::kControlMagic)
    result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) {
    *status = reply.status;
    return reply.result;
  }
  ToServiceStatus(runtime.Current(), status);
  return result;
}

// ---------------------------------------------------------------------------
// The A forms' text.

std::optional<std::u16string> Wide(LPCSTR text) {
  // A null pointer stays absent rather than becoming an empty string, so the W forms still see
  // null.
  if (text == nullptr) return std::nullopt;
  return vlt::Utf8ToUtf16(text);
}

const WCHAR* WideOrNull(const std::optional<std::u16string>& text) {
  // The pointer lives only as long as the optional. In the A forms the optionals are temporaries
  // that last until the W call returns.
  return text ? text->c_str() : nullptr;
}

// A double-NUL-ended list of 8-bit names as UTF-16.
std::optional<std::u16string> WideList(LPCSTR list) {
  if (list == nullptr) return std::nullopt;
  std::u16string out;
  // Each name is converted by itself and terminated again, then a final NUL closes the list. An
  // empty list gives a single NUL.
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) {
    out += vlt::Utf8ToUtf16(p);
    out += u'\0';
  }
  out += u'\0';
  return out;
}

bool CurrentMachine(std::u16string_view machine) {
  if (machine.starts_with(u"\\\\")) machine.remove_prefix(2);
  if (machine.empty()) return true;
  char host[256] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when the name is truncated.
  if (gethostname(host, sizeof host - 1) != 0) return false;
  return vlt::EqualsIgnoreCase(machine, vlt::Utf8ToUtf16(host)) ||
         vlt::EqualsIgnoreCase(machine, u"localhost") || machine == u".";
}

}  // namespace

namespace vlt::internal {

bool ServiceRegistered(std::u16string_view name) {
  ServiceConfig config;
  // A service flagged for deletion does not count as registered, even while it still runs.
  return ValidServiceName(name) && ReadConfig(name, &config) && !config.delete_flag;
}

void CompleteServiceDeletion(std::u16string_view name) {
  ServiceConfig config;
  if (ReadConfig(name, &config)) CompleteDeletion(name, config);
}

}  // namespace vlt::internal

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  // Only this machine, and only the active database (or none, or an empty name), are accepted; any
  // other gives ERROR_INVALID_NAME.
  if ((lpMachineName != nullptr && !CurrentMachine(lpMachineName)) ||
      (lpDatabaseName != nullptr && *lpDatabaseName != u'\0' &&
       !vlt::EqualsIgnoreCase(lpDatabaseName, SERVICES_ACTIVE_DATABASEW))) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // A caller who is not root can only connect, enumerate and query, so asking for
  // SC_MANAGER_ALL_ACCESS fails while GENERIC_READ succeeds.
  DWORD allowed = geteuid() == 0 ? SC_MANAGER_ALL_ACCESS
                                 : STANDARD_RIGHTS_READ | SC_MANAGER_CONNECT |
                                       SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  DWORD granted = 0;
  if (!Grant(MapManagerRights(dwDesiredAccess), allowed, &granted)) return nullptr;
  // A manager handle names no service.
  return NewHandle(true, granted, {});
}

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  return OpenSCManagerW(WideOrNull(Wide(lpMachineName)), WideOrNull(Wide(lpDatabaseName)),
                        dwDesiredAccess);
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                         LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                         LPCWSTR lpPassword) {
  // The handle is checked before the parameters, so a bad handle reports ERROR_INVALID_HANDLE even
  // with bad parameters.
  if (Lookup(hSCManager, true, SC_MANAGER_CREATE_SERVICE) == nullptr) return nullptr;
  // Only own-process services without a tag are created, with automatic, demand or disabled start
  // and error control up to critical.
  if (lpServiceName == nullptr || lpBinaryPathName == nullptr || *lpBinaryPathName == u'\0' ||
      lpdwTagId != nullptr || dwServiceType != SERVICE_WIN32_OWN_PROCESS ||
      (dwStartType != SERVICE_AUTO_START && dwStartType != SERVICE_DEMAND_START &&
       dwStartType != SERVICE_DISABLED) ||
      dwErrorControl > SERVICE_ERROR_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string name = lpServiceName;
  // A null or empty display name defaults to the service name.
  std::u16string display =
      lpDisplayName != nullptr && *lpDisplayName != u'\0' ? lpDisplayName : name;
  if (!ValidServiceName(name) || display.size() > kMaxServiceNameLength) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::vector<std::u16string> dependencies;
  // ListLength measures the whole double-NUL list, so SplitList sees every name.
  if (lpDependencies != nullptr)
    dependencies = SplitList({lpDependencies, ListLength(lpDependencies)});
  for (const std::u16string& dependency : dependencies) {
    // Group dependencies, marked by SC_GROUP_IDENTIFIER, are refused, and so is any name that
    // could not be a service's.
    if (dependency.starts_with(SC_GROUP_IDENTIFIERW) || !ValidServiceName(dependency)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  std::u16string object_name = lpServiceStartName != nullptr && *lpServiceStartName != u'\0'
                                   ? lpServiceStartName
                                   : u"LocalSystem";
  ServiceAccount account;
  // The account is resolved before the transaction, so an unknown account fails without touching
  // the registry.
  if (!vlt::internal::LookupServiceAccount(object_name, &account)) return nullptr;

  // The existence and name checks, the key's values and the runtime preparation all happen inside
  // this transaction, and the service is made final only when it commits.
  vlt::RegistryTransaction transaction(vlt::RegistryTransaction::kWrite);
  if (transaction.status() != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(transaction.status()));
    return nullptr;
  }
  ServiceConfig existing;
  // A flagged service that has since stopped is removed first, so its name can be reused. One that
  // still runs gives ERROR_SERVICE_MARKED_FOR_DELETE.
  if (ReadConfig(name, &existing)) {
    CompleteDeletion(name, existing);
    if (ReadConfig(name, &existing)) {
      SetLastError(existing.delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
      return nullptr;
    }
  }
  if (NamesTaken(name, display)) {
    SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
    return nullptr;
  }
  HKEY key;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, nullptr, 0,
                               KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  std::u16string dependency_list;
  for (const std::u16string& dependency : dependencies) dependency_list += dependency + u'\0';
  // Writing stops at the first failure. DependOnService is written only when there are
  // dependencies, and Group only when one is given.
  bool ok =
      SetDword(key, u"Type", dwServiceType) && SetDword(key, u"Start", dwStartType) &&
      SetDword(key, u"ErrorControl", dwErrorControl) &&
      SetText(key, u"ImagePath", REG_EXPAND_SZ, lpBinaryPathName) &&
      SetText(key, u"DisplayName", REG_SZ, display) &&
      SetText(key, u"ObjectName", REG_SZ, object_name) &&
      (dependencies.empty() || SetText(key, u"DependOnService", REG_MULTI_SZ, dependency_list)) &&
      (lpLoadOrderGroup == nullptr || *lpLoadOrderGroup == u'\0' ||
       SetText(key, u"Group", REG_SZ, lpLoadOrderGroup));
  RegCloseKey(key);
  if (!ok) return nullptr;
  // A service of the same name that was deleted earlier leaves nothing behind.
  ServiceRuntime runtime(name);
  runtime.Remove();
  // The runtime state is prepared for the service account's uid and gid before the transaction
  // commits.
  if (!runtime.Prepare(account.uid, account.gid)) return nullptr;
  rc = transaction.Commit();
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  DWORD granted = 0;
  // The creator's handle is checked against every service right, not against what
  // AllowedServiceRights would grant the caller.
  Grant(MapServiceRights(dwDesiredAccess), SERVICE_ALL_ACCESS, &granted);
  return NewHandle(false, granted, name);
}

SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                         LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                         LPCSTR lpPassword) {
  // The converted texts are temporaries that stay alive through the W call.
  return CreateServiceW(
      hSCManager, WideOrNull(Wide(lpServiceName)), WideOrNull(Wide(lpDisplayName)), dwDesiredAccess,
      dwServiceType, dwStartType, dwErrorControl, WideOrNull(Wide(lpBinaryPathName)),
      WideOrNull(Wide(lpLoadOrderGroup)), lpdwTagId, WideOrNull(WideList(lpDependencies)),
      WideOrNull(Wide(lpServiceStartName)), nullptr);
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  // Opening a service needs only SC_MANAGER_CONNECT on the manager.
  if (Lookup(hSCManager, true, SC_MANAGER_CONNECT) == nullptr) return nullptr;
  if (lpServiceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string name = lpServiceName;
  ServiceConfig config;
  if (!ValidServiceName(name)) {
    // An empty or overlong name is an invalid name. Any other name that fails ValidServiceName,
    // such as one with a slash, could never have been registered, so it reports that no such
    // service exists.
    SetLastError(name.empty() || name.size() > kMaxServiceNameLength
                     ? ERROR_INVALID_NAME
                     : ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!ReadConfig(name, &config)) return nullptr;
  // A flagged service that has stopped is removed here, so the second read fails. One that still
  // runs can still be opened.
  CompleteDeletion(name, config);
  if (!ReadConfig(name, &config)) return nullptr;
  DWORD granted = 0;
  // The rights are judged against this caller and this service's account.
  if (!Grant(MapServiceRights(dwDesiredAccess), AllowedServiceRights(config), &granted))
    return nullptr;
  return NewHandle(false, granted, name);
}

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  return OpenServiceW(hSCManager, WideOrNull(Wide(lpServiceName)), dwDesiredAccess);
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  auto* obj = reinterpret_cast<ScObject*>(hSCObject);
  {
    std::lock_guard lock(g_handles_mutex);
    // The handle leaves the set under the lock and is deleted outside it. Closing an unknown or
    // already-closed handle fails without deleting anything.
    if (Handles().erase(obj) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete obj;
  return TRUE;
}

namespace {

// The strings of a configuration in the order of the structure's fields.
struct ConfigTexts {
  // The order matches fields[0] to fields[4] in FillConfig.
  std::u16string binary, group, dependencies, start_name, display;
};

ConfigTexts TextsOf(const ServiceConfig& config) {
  ConfigTexts t{config.image_path, config.group, {}, config.object_name, config.display_name};
  // Each dependency gets its NUL and the list gets one more. No dependencies gives a single NUL.
  for (const std::u16string& dependency : config.dependencies) t.dependencies += dependency + u'\0';
  t.dependencies += u'\0';
  return t;
}

// Fills a QUERY_SERVICE_CONFIG of either width: CONVERT turns a UTF-16 text
// (NULs included) into the structure's characters.
template <class Config, class Char, class Convert>
BOOL FillConfig(SC_HANDLE hService, Config* out, DWORD cbBufSize, LPDWORD pcbBytesNeeded,
                Convert convert) {
  const ScObject* service = Lookup(hService, false, SERVICE_QUERY_CONFIG);
  if (service == nullptr) return FALSE;
  // The byte count must be given. A null buffer is allowed only with size 0, which asks for the
  // size alone.
  if (pcbBytesNeeded == nullptr || (out == nullptr && cbBufSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ServiceConfig config;
  if (!ReadOpenedConfig(service, &config)) return FALSE;
  ConfigTexts t = TextsOf(config);
  // Each text is converted with its NULs, so the A form's sizes are UTF-8 byte counts. The
  // dependency list already carries its double NUL.
  std::basic_string<Char> texts[] = {convert(t.binary + u'\0'), convert(t.group + u'\0'),
                                     convert(t.dependencies), convert(t.start_name + u'\0'),
                                     convert(t.display + u'\0')};
  // For example, in the W form with binary "x", no group, no dependencies, "LocalSystem" and
  // display "x", the texts take 2 + 1 + 1 + 12 + 2 = 18 characters, which is the structure plus 36
  // bytes.
  size_t needed = sizeof(Config);
  for (const auto& text : texts) needed += text.size() * sizeof(Char);
  *pcbBytesNeeded = static_cast<DWORD>(needed);
  if (cbBufSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The texts are packed just after the structure in the caller's buffer, and the structure's
  // pointers point into it.
  auto* cursor = reinterpret_cast<Char*>(out + 1);
  Char* fields[5];
  for (int i = 0; i < 5; ++i) {
    fields[i] = cursor;
    std::memcpy(cursor, texts[i].data(), texts[i].size() * sizeof(Char));
    cursor += texts[i].size();
  }
  out->dwServiceType = config.type;
  out->dwStartType = config.start;
  out->dwErrorControl = config.error_control;
  out->lpBinaryPathName = fields[0];
  out->lpLoadOrderGroup = fields[1];
  // Tags are never assigned, so the tag is always 0.
  out->dwTagId = 0;
  out->lpDependencies = fields[2];
  out->lpServiceStartName = fields[3];
  out->lpDisplayName = fields[4];
  return TRUE;
}

}  // namespace

BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig,
                         DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
  return FillConfig<QUERY_SERVICE_CONFIGW, WCHAR>(hService, lpServiceConfig, cbBufSize,
                                                  pcbBytesNeeded,
                                                  [](const std::u16string& text) { return text; });
}

BOOL QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig,
                         DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
  return FillConfig<QUERY_SERVICE_CONFIGA, char>(
      hService, lpServiceConfig, cbBufSize, pcbBytesNeeded,
      [](const std::u16string& text) { return vlt::Utf16ToUtf8(text); });
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  const ScObject* service = Lookup(hService, false, SERVICE_QUERY_STATUS);
  if (service == nullptr) return FALSE;
  if (lpServiceStatus == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The status comes from the stored runtime state; the service itself is not asked.
  ToServiceStatus(ServiceRuntime(service->name).Current(), lpServiceStatus);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                          DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
  const ScObject* service = Lookup(hService, false, SERVICE_QUERY_STATUS);
  if (service == nullptr) return FALSE;
  // A wrong level is reported before a missing size pointer.
  if (InfoLevel != SC_STATUS_PROCESS_INFO || pcbBytesNeeded == nullptr) {
    SetLastError(InfoLevel != SC_STATUS_PROCESS_INFO ? ERROR_INVALID_LEVEL
                                                     : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (lpBuffer == nullptr || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS status = ServiceRuntime(service->name).Current();
  std::memcpy(lpBuffer, &status, sizeof status);
  return TRUE;
}

namespace {

BOOL StartWithArguments(SC_HANDLE hService, std::vector<std::string> args) {
  const ScObject* service = Lookup(hService, false, SERVICE_START);
  if (service == nullptr) return FALSE;
  ServiceConfig config;
  if (!ReadOpenedConfig(service, &config)) return FALSE;
  // A start through a handle begins at dependency depth 0.
  return StartConfigured(service->name, config, args, 0) ? TRUE : FALSE;
}

}  // namespace

BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
    // A null vector is fine with a count of 0. Any null argument fails the call before anything is
    // started.
    if (lpServiceArgVectors == nullptr || lpServiceArgVectors[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    args.push_back(vlt::Utf16ToUtf8(lpServiceArgVectors[i]));
  }
  return StartWithArguments(hService, std::move(args));
}

BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
    if (lpServiceArgVectors == nullptr || lpServiceArgVectors[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    args.emplace_back(lpServiceArgVectors[i]);
  }
  return StartWithArguments(hService, std::move(args));
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  DWORD needed;
  // Only stop and interrogate are supported, and each needs its own right. Other controls fail
  // before the handle is checked.
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
      needed = SERVICE_STOP;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      needed = SERVICE_INTERROGATE;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  const ScObject* service = Lookup(hService, false, needed);
  if (service == nullptr) return FALSE;
  if (lpServiceStatus == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS current = ServiceRuntime(service->name).Current();
  // The stored status is filled in first, so a stopped service still reports its state alongside
  // ERROR_SERVICE_NOT_ACTIVE.
  ToServiceStatus(current, lpServiceStatus);
  if (current.dwCurrentState == SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  // On success, SendControl overwrites the status with the dispatcher's reply.
  DWORD result = SendControl(service->name, dwControl, lpServiceStatus);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteService(SC_HANDLE hService) {
  // DELETE is held only by handles that were granted it, through SERVICE_ALL_ACCESS or an explicit
  // request that Grant allowed.
  const ScObject* service = Lookup(hService, false, DELETE);
  if (service == nullptr) return FALSE;
  // The transaction is taken before the configuration is read, so the check and the deletion
  // happen as one unit.
  vlt::RegistryTransaction transaction(vlt::RegistryTransaction::kWrite);
  if (transaction.status() != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(transaction.status()));
    return FALSE;
  }
  ServiceConfig config;
  if (!ReadOpenedConfig(service, &config)) return FALSE;
  if (config.delete_flag) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  // A running service is only flagged. It is removed once it has stopped, when CompleteDeletion
  // runs on a later open, create or name check.
  if (ServiceRuntime(service->name).Running()) {
    HKEY key;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(service->name).c_str(), 0,
                               KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return FALSE;
    }
    bool ok = SetDword(key, u"DeleteFlag", 1);
    RegCloseKey(key);
    if (!ok) return FALSE;
  } else if (!RemoveService(service->name)) {
    return FALSE;
  }
  // Neither the flag nor the removal is final until this commit succeeds.
  LSTATUS rc = transaction.Commit();
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}
