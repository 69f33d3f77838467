/*
 * Gives service tests a service control manager handle for the test's lifetime and remembers each
 * service a test installs. In teardown it stops each one and waits for its process to exit through
 * a pidfd, killing the process if it outlives the deadline. WaitForState polls the reported state
 * every 5 ms until a 60-second deadline. Run and Stop build on it, and Stop also waits for the
 * process that was serving before the stop.
 */
#include "service_root_test.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vlt::testing {

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                       sizeof status, &needed);
  return status;
}

// Waits until process PID has ended; false when it still runs at the deadline.
bool WaitForProcessEnd(pid_t pid) {
  // A pidfd becomes readable when its process exits, so one poll with the 60-second timeout (60000
  // ms) waits without a loop.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  pollfd p = {fd, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(kDeadline / std::chrono::milliseconds(1)));
  close(fd);
  return ready == 1;
}

}  // namespace

void ServiceRootTest::SetUp() {
  MachineRootTest::SetUp();
  manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager_, nullptr) << GetLastError();
}

void ServiceRootTest::TearDown() {
  for (SC_HANDLE service : installed_) {
    // Read before the stop request so the wait below has the process that was running. A pid of 0
    // means there is no process to wait for.
    const pid_t pid = static_cast<pid_t>(Status(service).dwProcessId);
    SERVICE_STATUS status;
    // The stop result is not checked here: the process wait and handle close follow either way.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (pid != 0 && !WaitForProcessEnd(pid)) {
      ADD_FAILURE() << "service process " << pid << " did not stop";
      // After the first wait times out, the process is killed and waited on again before the root
      // is torn down.
      kill(pid, SIGKILL);
      WaitForProcessEnd(pid);
    }
    CloseServiceHandle(service);
  }
  installed_.clear();
  // Closed only after every service handle has been closed.
  CloseServiceHandle(manager_);
  MachineRootTest::TearDown();
}

SC_HANDLE ServiceRootTest::Install(const std::u16string& name, const std::u16string& image) {
  SC_HANDLE service =
      CreateServiceW(manager_, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                     nullptr, nullptr, nullptr);
  if (service == nullptr) {
    ADD_FAILURE() << "CreateService: " << GetLastError();
    return nullptr;
  }
  installed_.push_back(service);
  return service;
}

bool ServiceRootTest::WaitForState(SC_HANDLE service, DWORD state) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (Status(service).dwCurrentState != state) {
    // Checked after each state read, so a service already in STATE returns true at once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ServiceRootTest::Run(SC_HANDLE service) {
  if (!StartServiceW(service, 0, nullptr)) {
    ADD_FAILURE() << "StartService: " << GetLastError();
    return false;
  }
  return WaitForState(service, SERVICE_RUNNING);
}

bool ServiceRootTest::Stop(SC_HANDLE service) {
  // Taken before the stop so the process can still be waited on once the service reports stopped.
  const pid_t pid = static_cast<pid_t>(Status(service).dwProcessId);
  SERVICE_STATUS status;
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    ADD_FAILURE() << "ControlService: " << GetLastError();
    return false;
  }
  // Both the reported stopped state and the end of the process must be reached.
  return WaitForState(service, SERVICE_STOPPED) && (pid == 0 || WaitForProcessEnd(pid));
}

}  // namespace vlt::testing
