// Runtime state of services, shared by the manager's calls, the host and the
// dispatcher.
//
// Design. A service's configuration is its registry key; everything about a
// running instance lives in services/NAME/ under the machine root (NAME the
// lower-case service name as a machine file name), in the service account's
// hands (the directory mode 0755 and the lock file, owned by that account):
//
//   lock     an empty file whose bytes are locks (open-file-description
//            locks, so the kernel drops them with the last descriptor of
//            their holder, however it ends). Every process of a running
//            instance holds a read lock on byte 0: the supervising host and
//            the service's own process. "Running" is exactly "someone holds
//            byte 0", so a killed instance never leaves a stale lock. A
//            starter takes byte 1 for writing while it tests byte 0 and
//            starts, so two starters never both start.
//   status   the last status (SERVICE_STATUS_PROCESS and the host's pid),
//            written to a temporary file and renamed over the old one, so a
//            reader sees one whole record.
//   control  the dispatcher's control socket (see service_dispatcher.cc).
//
// How the end of a process is observed: StartService does not start the
// image itself but the host vltsvchost (service_host.cc), in a session of
// its own, which starts the image, waits for it as its parent and, when it
// ends without having reported SERVICE_STOPPED, records STOPPED with its
// exit code. The caller of StartService may be long gone by then. When the
// host itself is killed, the service gets SIGTERM (its parent-death signal),
// which the dispatcher turns into the STOP control; readers see STOPPED with
// ERROR_PROCESS_ABORTED once no process holds byte 0 and the status was not
// STOPPED. A process under systemd has no host: it holds byte 0 itself and
// systemd observes its end.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/error.h"
#include "internal/machine.h"
#include "internal/service.h"
#include "vlt/text.h"

namespace vlt::internal {
namespace {

constexpr std::uint32_t kStatusMagic = 0x56535331;  // "VSS1"

struct StatusFile {
  std::uint32_t magic;
  ServiceStatusRecord record;
};

std::string ServicesDir() { return MachineRoot() + "/services"; }

}  // namespace

ServiceRuntime::ServiceRuntime(std::u16string_view name)
    : dir_(ServicesDir() + "/" + MachineFileName(Utf16ToUtf8(ToLower(name)))) {}

bool ServiceRuntime::Prepare(uid_t uid, gid_t gid) const {
  if (!EnsureDirectory(ServicesDir(), 0755) ||
      (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  if (lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if ((st.st_uid != uid || st.st_gid != gid) && geteuid() == 0 &&
      chown(dir_.c_str(), uid, gid) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // The service's processes open the lock for writing too (the status lock
  // is a write lock). The directory is the account's: give away only a
  // plain file of one name, never one linked in from elsewhere.
  int fd = open((dir_ + "/lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0644);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  int err = ok ? 0 : EACCES;
  if (ok && (st.st_uid != uid || st.st_gid != gid) && geteuid() == 0 && fchown(fd, uid, gid) != 0) {
    ok = false;
    err = errno;
  }
  close(fd);
  if (!ok) SetLastErrorFromErrno(err);
  return ok;
}

void ServiceRuntime::Remove() const {
  for (const char* file : {"/status", "/control", "/lock"}) unlink((dir_ + file).c_str());
  rmdir(dir_.c_str());
}

std::optional<ServiceStatusRecord> ServiceRuntime::ReadStored() const {
  int fd = open((dir_ + "/status").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  StatusFile file;
  ssize_t n = pread(fd, &file, sizeof file, 0);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof file) || file.magic != kStatusMagic) return std::nullopt;
  return file.record;
}

bool ServiceRuntime::Write(const ServiceStatusRecord& record) const {
  std::string temp = dir_ + "/.status.XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  StatusFile file{kStatusMagic, record};
  bool ok =
      write(fd, &file, sizeof file) == static_cast<ssize_t>(sizeof file) && fchmod(fd, 0644) == 0;
  int err = errno;
  close(fd);
  if (ok && rename(temp.c_str(), (dir_ + "/status").c_str()) == 0) return true;
  err = ok ? errno : err;
  unlink(temp.c_str());
  SetLastErrorFromErrno(err);
  return false;
}

bool ServiceRuntime::Update(int lock_fd,
                            const std::function<bool(ServiceStatusRecord&)>& change) const {
  if (!LockByte(lock_fd, kStatusLockByte, F_WRLCK, true)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  ServiceStatusRecord record = {};
  record.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  if (std::optional<ServiceStatusRecord> stored = ReadStored()) record = *stored;
  bool ok = !change(record) || Write(record);
  DWORD error = GetLastError();
  LockByte(lock_fd, kStatusLockByte, F_UNLCK, false);
  SetLastError(error);
  return ok;
}

int ServiceRuntime::OpenLock() const {
  int fd = open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) SetLastErrorFromErrno(errno);
  return fd;
}

bool ServiceRuntime::Running() const {
  // Testing for a lock needs no right to take one.
  int fd = open((dir_ + "/lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool running = ByteLocked(fd, kInstanceLockByte);
  close(fd);
  return running;
}

SERVICE_STATUS_PROCESS ServiceRuntime::Current() const {
  std::optional<ServiceStatusRecord> stored = ReadStored();
  SERVICE_STATUS_PROCESS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  if (!stored) return status;
  status = stored->status;
  if (status.dwCurrentState != SERVICE_STOPPED && !Running()) {
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    status.dwServiceSpecificExitCode = 0;
  }
  if (status.dwCurrentState == SERVICE_STOPPED) {
    status.dwControlsAccepted = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
    status.dwProcessId = 0;
  }
  return status;
}

bool ByteLocked(int fd, off_t byte) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

std::string EncodeArguments(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    text += std::to_string(arg.size());
    text += ':';
    text += arg;
  }
  return text;
}

std::optional<std::vector<std::string>> DecodeArguments(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    size_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    size_t digits = static_cast<size_t>(end - text.data());
    if (ec != std::errc() || digits == 0 || digits >= text.size() || *end != ':' ||
        length > text.size() - digits - 1)
      return std::nullopt;
    args.emplace_back(text.substr(digits + 1, length));
    text.remove_prefix(digits + 1 + length);
  }
  return args;
}

int SpawnDetached(std::vector<std::string> argv, std::vector<std::string> env,
                  const posix_spawn_file_actions_t* actions, pid_t* pid) {
  std::vector<char*> cargv, cenv;
  for (std::string& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (std::string& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(pid, cargv[0], actions, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

bool LookupServiceAccount(std::u16string_view object_name, ServiceAccount* account) {
  std::string name;
  if (object_name.empty() || EqualsIgnoreCase(object_name, u"LocalSystem")) {
    name = "root";
  } else {
    if (object_name.starts_with(u".\\")) object_name.remove_prefix(2);
    if (object_name.empty() || object_name.find(u'\\') != std::u16string_view::npos) {
      SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
      return false;
    }
    name = Utf16ToUtf8(object_name);
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
    return false;
  }
  *account = {pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir};
  return true;
}

}  // namespace vlt::internal
