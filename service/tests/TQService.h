// The service program TQ on a test's machine root, installed and run as an
// administrator does: `TQ -Service` registers the COM server and installs
// the service "Torvik And Skerra" with the platform's service control
// manager, which then starts and stops it.
//
//   class MyTest : public vlt::testing::MachineRootTest {
//     void TearDown() override { tq::testing::StopTQ(); MachineRootTest::TearDown(); }
//   };
//   ASSERT_EQ(tq::testing::RunTQ({"-Service"}), 0);
//   ASSERT_TRUE(tq::testing::StartTQ());
//
// Every wait has a generous deadline and fails the test when it passes.
#pragma once

#include <string>
#include <vector>

#include "vlt/service.h"

namespace tq::testing {

// The name the service installs itself under.
inline constexpr WCHAR kTQServiceName[] = u"Torvik And Skerra";

// Runs `TQ ARGS...` to its end, with the extra NAME=value settings of ENV;
// its exit code.
int RunTQ(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The status of the installed service; all zero when it cannot be queried.
SERVICE_STATUS_PROCESS TQStatus();

// Waits until the service's state is STATE; false after the deadline.
bool WaitForTQState(DWORD state);

// Starts the installed service and waits until it runs.
bool StartTQ();

// Stops the service when it runs and waits until its process has ended
// (its last records written); true when it is stopped, or was never
// started. For TearDown as well. PREPLY, when given, receives the status
// that the STOP control was answered with (all zero when it failed).
bool StopTQ(SERVICE_STATUS* pReply = nullptr);

}  // namespace tq::testing
