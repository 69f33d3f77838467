// Tests of what the service core writes into the shared buffer, and small
// helpers of the core's tests.
//
// The core's static objects attach to the logging library and read the
// debug switch before main, so a test body that logs runs in a child process
// started on the test's machine root, after the parent has configured it.
// The parent reads the records back while the child still holds the
// buffer's kernel objects (they end with their last handle):
//
//   TEST_F(SomeRecordTest, Case) {
//     if (ChildRole() == kWriter) { ...log...; return; }
//     std::vector<Record> records = RunChild();
//     ...
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "TECommon.h"
#include "buffer_fixture.h"
#include "machine_root_test.h"
#include "vlt/types.h"

namespace tq::testing {

using vlt::testing::ChildRole;

using qntest::Record;

inline constexpr std::string_view kWriter = "writer";

class RecordTest : public vlt::testing::MachineRootTest {
 protected:
  // In the parent: "IPC buffer directory" configured under the root.
  void SetUp() override;
  // In a child: a failed part ends at once; a passed one tells the parent and
  // waits to be ended, holding the buffer open.
  void TearDown() override;

  // Creates the service's debug switch key, for the next child.
  void SetDebugSwitch();
  // Runs the current test again as ROLE (with the NAME=value settings of
  // ENV), expects its part to pass and returns the records it wrote, in order.
  std::vector<Record> RunChild(std::string_view role = kWriter,
                               const std::vector<std::string>& env = {});
};

// The messages of RECORDS, in order; of those of numbered errors ("#...").
std::vector<std::string> Messages(const std::vector<Record>& records);
std::vector<std::string> ErrorMessages(const std::vector<Record>& records);
// The message of a numbered error's second record, from its first.
std::string SecondRecord(const std::string& strError);

// UTF-8 of a UTF-16 text, for messages of the tests.
std::string Utf8(std::u16string_view text);
// The value of a token along the set's chain, or "<undefined>".
std::u16string TokenValue(CVariableSet& vs, LPCWSTR pszName);

}  // namespace tq::testing
