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

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vlt/service.h"

namespace tq::testing {

// The name the service installs itself under.
inline constexpr WCHAR kTQServiceName[] = u"Torvik And Skerra";

// The registry keys under HKEY_LOCAL_MACHINE that the service loads its
// event definitions and its tasks from.
inline constexpr WCHAR kEventsKey[] = u"SOFTWARE\\Veltrane\\Skerra\\Events";
inline constexpr WCHAR kTasksKey[] = u"SOFTWARE\\Veltrane\\Torvik\\Tasks";

struct ConfigValue {
  LPCWSTR pszName;
  LPCWSTR pszValue;
};

// Creates HKEY_LOCAL_MACHINE\KEY and writes VALUES into it as REG_SZ; fails
// the test when it cannot.
void WriteMachineKey(std::u16string_view key, std::initializer_list<ConfigValue> values);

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
