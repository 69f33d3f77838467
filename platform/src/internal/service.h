// What the three sides of a service share: the manager's calls (any
// process), the supervising host (vltsvchost) and the dispatcher in the
// service's own process. See service_state.cc for the design.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vlt/service.h"

namespace vlt::internal {

// Where services are registered, below HKEY_LOCAL_MACHINE.
inline constexpr WCHAR kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

// Environment of a process started by StartService: the host sets these for
// the dispatcher, which removes them so that the service's own children do
// not inherit them.
inline constexpr char kServiceNameVar[] = "VLT_SERVICE_NAME";
inline constexpr char kServiceHostVar[] = "VLT_SERVICE_HOST";  // the host's pid
inline constexpr char kServiceArgsVar[] = "VLT_SERVICE_ARGS";  // EncodeArguments

// The last status a service reported, with the processes that run it.
struct ServiceStatusRecord {
  SERVICE_STATUS_PROCESS status;
  std::int32_t host_pid;  // the supervising host; 0 for a process under systemd
};

// The runtime state of one service under the machine root. All calls set the
// last error on failure.
class ServiceRuntime {
 public:
  // The state of service NAME (compared without case); nothing is created.
  explicit ServiceRuntime(std::u16string_view name);

  const std::string& dir() const { return dir_; }
  // The control socket's path.
  std::string ControlPath() const { return dir_ + "/control"; }

  // Makes the directory and the lock file when missing and gives them to
  // UID and GID (the service's account), so that the service's processes
  // can write them.
  bool Prepare(uid_t uid, gid_t gid) const;
  // Removes the state of a service that is gone.
  void Remove() const;

  // The status as stored; nullopt when the service never reported one.
  std::optional<ServiceStatusRecord> ReadStored() const;
  // Replaces the stored status whole (readers never see half of it).
  bool Write(const ServiceStatusRecord& record) const;
  // Reads, changes and writes the stored status under the status lock of
  // LOCK_FD (the lock file), so that the host's and the dispatcher's reports
  // never overwrite each other. CHANGE returns false to leave it unchanged.
  bool Update(int lock_fd, const std::function<bool(ServiceStatusRecord&)>& change) const;

  // The status as callers see it: the stored one, STOPPED when no process
  // of the service runs any longer (ERROR_PROCESS_ABORTED when it ended
  // without a report and nobody recorded how).
  SERVICE_STATUS_PROCESS Current() const;
  // Whether a process of the service runs (holds the instance lock).
  bool Running() const;

  // Opens the lock file, creating it when missing; -1 on failure.
  int OpenLock() const;

 private:
  std::string dir_;
};

// Byte ranges of the lock file. Every process of a running instance holds a
// read lock on the instance byte; a starter holds the start byte while it
// decides and starts, so that two starters never both start.
inline constexpr off_t kInstanceLockByte = 0;
inline constexpr off_t kStartLockByte = 1;
inline constexpr off_t kStatusLockByte = 2;
// Whether any process holds a lock on BYTE that a write lock would meet.
bool ByteLocked(int fd, off_t byte);

// What the host tells the starter on its ready pipe: ERROR_SUCCESS and the
// image's pid once it runs, or the error that kept it from running.
struct HostReady {
  std::uint32_t error;
  std::uint32_t pid;
};

// The control channel: a request of the manager and the dispatcher's answer.
struct ControlRequest {
  std::uint32_t magic;
  std::uint32_t control;
};
struct ControlReply {
  std::uint32_t magic;
  std::uint32_t result;  // a Win32 code
  SERVICE_STATUS status;
};
inline constexpr std::uint32_t kControlMagic = 0x56534331;  // "VSC1"

// Arguments for ServiceMain through one environment value: each as its
// length in decimal, a colon, and its UTF-8 bytes.
std::string EncodeArguments(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> DecodeArguments(std::string_view text);

// Spawns ARGV (the program's path first) with ENV in a session of its own,
// with no signal blocked and every signal at its default; ACTIONS may be
// null. 0, or the errno value of the failure.
int SpawnDetached(std::vector<std::string> argv, std::vector<std::string> env,
                  const posix_spawn_file_actions_t* actions, pid_t* pid);

// Whether NAME is a service of this machine root that has not been deleted.
bool ServiceRegistered(std::u16string_view name);

// Completes the deletion of a service that was deleted while it ran and
// has stopped since. Only a process that may write the registry can; for
// the others the service stays until one does (every call that opens or
// creates a service of that name tries again).
void CompleteServiceDeletion(std::u16string_view name);

// The Unix account of a service's ObjectName: "LocalSystem" is root,
// ".\name" and "name" the account of that name. False with
// ERROR_INVALID_SERVICE_ACCOUNT when there is none.
struct ServiceAccount {
  uid_t uid;
  gid_t gid;
  std::string name;
  std::string home;
};
bool LookupServiceAccount(std::u16string_view object_name, ServiceAccount* account);

}  // namespace vlt::internal
