// Test support for tests that install services: a machine root of the test's
// own (MachineRootTest) whose services are stopped, and their processes gone,
// before the root is removed.
#pragma once

#include <string>
#include <vector>

#include "machine_root_test.h"
#include "vlt/service.h"

namespace vlt::testing {

class ServiceRootTest : public MachineRootTest {
 protected:
  void SetUp() override;
  // Stops every service the test installed and waits until none of their
  // processes runs (killing one that does not stop within a minute).
  void TearDown() override;

  // Installs service NAME (demand start, LocalSystem) with the command line
  // IMAGE; the open handle (all access) or null with a test failure.
  SC_HANDLE Install(const std::u16string& name, const std::u16string& image);

  // Waits until the service is in STATE; false after a generous deadline.
  static bool WaitForState(SC_HANDLE service, DWORD state);
  // Starts the service and waits until it runs.
  static bool Run(SC_HANDLE service);
  // Stops the service and waits until its process has ended.
  static bool Stop(SC_HANDLE service);

  SC_HANDLE manager() const { return manager_; }

 private:
  SC_HANDLE manager_ = nullptr;
  std::vector<SC_HANDLE> installed_;
};

}  // namespace vlt::testing
