/*
 * Runs the record tests' parent and child sides. The parent sets up the buffer directory and
 * starts the child in a role. It waits for the child's "passed" line, drains the buffer and then
 * kills the child. The child's TearDown sends that line and sleeps until it is killed. Free
 * helpers pick messages out of records and build texts for the tests.
 */
#include "RecordTest.h"

#include <unistd.h>

#include "TECommon.h"
#include "vlt/registry.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace tq::testing {
namespace {

constexpr char kPassed[] = "passed";
// Sixty seconds is how long a passed child waits to be killed, after which it ends with 1 on its
// own.
constexpr DWORD kChildWaitMs = 60000;

void CreateKey(LPCWSTR pszSubKey, HKEY* phKey) {
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pszSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, phKey, nullptr),
            ERROR_SUCCESS);
}

}  // namespace

void RecordTest::SetUp() {
  MachineRootTest::SetUp();
  // Only the parent configures the buffer directory, before any child starts; a child runs on the
  // root the parent prepared.
  if (!ChildRole().empty()) return;
  ASSERT_TRUE(qntest::ConfigureBufferDirectory(Root()));
}

void RecordTest::TearDown() {
  if (!ChildRole().empty()) {
    // A failed part ends at once: the parent learns it from the end.
    if (HasFailure()) _exit(1);
    vlt::testing::Signal(kPassed);
    Sleep(kChildWaitMs);  // the parent ends the child once it has read the buffer
    // Reaching this line means the parent never ended the child. _exit ends it at once, without
    // the test framework's normal exit.
    _exit(1);
  }
  MachineRootTest::TearDown();
}

void RecordTest::SetDebugSwitch() {
  HKEY hKey;
  CreateKey(kDebugSwitchKey, &hKey);
  RegCloseKey(hKey);
}

std::vector<Record> RecordTest::RunChild(std::string_view role,
                                         const std::vector<std::string>& env) {
  vlt::testing::ChildProcess child = vlt::testing::StartChild(role, env);
  EXPECT_TRUE(child.WaitFor(kPassed)) << "the child's part of the test failed";
  // Drains before Kill: the buffer's kernel objects end with their last handle, and the child
  // still holds one.
  std::vector<Record> records = qntest::DrainBuffer();
  child.Kill();
  return records;
}

std::vector<std::string> Messages(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.msg);
  return out;
}

std::vector<std::string> ErrorMessages(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records)
    if (r.msg.starts_with("#")) out.push_back(r.msg);
  return out;
}

std::string SecondRecord(const std::string& strError) {
  return strError + "  See error appendix in online help.";
}

std::string Utf8(std::u16string_view text) { return vlt::Utf16ToUtf8(text); }

std::u16string TokenValue(CVariableSet& vs, LPCWSTR pszName) {
  LPCWSTR psz = vs.GetToken(u"Test", 1, MT_OPTIONAL, pszName);
  // A null from GetToken means no value along the chain, and becomes "<undefined>".
  return psz != nullptr ? psz : u"<undefined>";
}

}  // namespace tq::testing
