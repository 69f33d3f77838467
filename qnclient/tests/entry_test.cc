// The logging entry points: type normalisation, type 1, the default forms,
// resource forms, failed mutex waits, the exception filter setter.
#include <cerrno>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "libstate.h"
#include "machine_root_test.h"
#include "paths.h"
#include "vlt/error.h"
#include "vlt/testhooks.h"
#include "vlt/text.h"
#include "writer_fixture.h"

namespace {

using qnwriter::TakeEvent;

// Each test runs once for every buffer kind in qnwriter::kBufferKinds, as INSTANTIATE_TEST_SUITE_P
// at the end of the file sets up.
class EntryPointTest : public qnwriter::WriterTest {};

TEST_P(EntryPointTest, MessageTypesAreNormalised) {
  struct Case {
    ULONG ulPassed;
    ULONG ulWritten;
  };
  // Single listed bits are written unchanged; mixed low bits (3, 5), an unlisted bit (0x100) or a
  // high bit combined with a low one (0x10004, 0x18000) are written as 0, and 0x10000 and 0x20000
  // alone pass.
  constexpr auto kCases = std::to_array<Case>({
      {0, 0},
      {2, 2},
      {4, 4},
      {8, 8},
      {0x10, 0x10},
      {0x20, 0x20},
      {0x40, 0x40},
      {0x80, 0x80},
      {0x4000, 0x4000},
      {0x8000, 0x8000},
      {3, 0},
      {5, 0},
      {0x100, 0},
      {0x10004, 0},
      {0x18000, 0},
      {0x10000, 0x10000},
      {0x20000, 0x20000},
  });
  for (const Case& c : kCases) QNLogW(nullptr, nullptr, nullptr, 0, c.ulPassed, u"t");
  // Type 1 is never written by the A, W or extended forms, so the batch holds exactly one record
  // per case.
  QNLogW(nullptr, nullptr, nullptr, 0, 1, u"never");
  QNLogA(nullptr, nullptr, nullptr, 0, 1, "never");
  QNLogExW(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, -32768, nullptr, nullptr, nullptr, 0,
           1, u"never");
  QNRecordBatch& batch = Records();
  ASSERT_EQ(batch.records.size(), kCases.size());
  for (size_t i = 0; i < kCases.size(); ++i)
    EXPECT_EQ(batch.records[i].ulMsgType, kCases[i].ulWritten) << "passed " << kCases[i].ulPassed;
}

TEST_P(EntryPointTest, EveryFormReachesItsWriter) {
  // Aggregate order is name, key, enabled flag, mask: enabled with no mask bits, so nothing is
  // filtered.
  QN_COMPONENT cp = {u"comp", u"key", 1, 0};
  QN_CONTEXT cx = {u"ctx", 1, 0};
  QNLogA(&cp, &cx, "a.cc", 1, 2, "A %s %d", "text", 1);
  QNLogW(&cp, &cx, u"w.cc", 2, 2, u"W %s %d", u"text", 2);
  QNLogDefaultA("da.cc", 3, 2, "DA %d", 3);
  QNLogDefaultW(u"dw.cc", 4, 2, u"DW %d", 4);
  // Id 12345 with a null module cannot be loaded, so each resource form writes "Unable to load
  // resource string." as the message.
  QNLogResA(&cp, &cx, "ra.cc", 5, 2, nullptr, 12345);
  QNLogResW(&cp, &cx, u"rw.cc", 6, 2, nullptr, 12345);
  QNLogDefaultResA("dra.cc", 7, 2, nullptr, 12345);
  QNLogDefaultResW(u"drw.cc", 8, 2, nullptr, 12345);
  QNRecordBatch& batch = Records();
  struct Expected {
    const char* file;
    const char* msg;
    const char* component;
  };
  // The default forms show an empty component because no default is set, and line numbers 1 to 8
  // follow the call order.
  constexpr auto kExpected = std::to_array<Expected>({
      {"a.cc", "A text 1", "comp"},
      {"w.cc", "W text 2", "comp"},
      {"da.cc", "DA 3", ""},
      {"dw.cc", "DW 4", ""},
      {"ra.cc", "Unable to load resource string.", "comp"},
      {"rw.cc", "Unable to load resource string.", "comp"},
      {"dra.cc", "Unable to load resource string.", ""},
      {"drw.cc", "Unable to load resource string.", ""},
  });
  ASSERT_EQ(batch.records.size(), kExpected.size());
  for (size_t i = 0; i < kExpected.size(); ++i) {
    const QN_LOG_MESSAGE& m = batch.records[i];
    SCOPED_TRACE(kExpected[i].file);
    EXPECT_EQ(vlt::Utf16ToUtf8(m.pszFile), kExpected[i].file);
    EXPECT_EQ(vlt::Utf16ToUtf8(m.pszMsg), kExpected[i].msg);
    EXPECT_EQ(vlt::Utf16ToUtf8(m.pszComponent), kExpected[i].component);
    EXPECT_EQ(m.ulLine, i + 1);
  }
}

TEST_P(EntryPointTest, FailedMutexWaitIsCountedExceptByTheExtendedForms) {
  vlt::test::FailCall("mutex_wait", 1, EINVAL);
  // A failed wait in the extended form leaves both counters untouched.
  QNLogExW(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, -32768, nullptr, nullptr, nullptr, 0,
           2, u"ex");
  EXPECT_EQ(Header()->dwMutexFailureCount, 0u);
  EXPECT_EQ(QNGetFailureCount(), 0);

  // Clears pending events so the event check below sees only the signal from this call.
  TakeEvents();
  vlt::test::FailCall("mutex_wait", 1, EINVAL);
  // The standard form counts the failure, records EINVAL as ERROR_INVALID_PARAMETER, stamps the
  // first failure time and signals new messages, but writes nothing.
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"w");
  EXPECT_EQ(Header()->dwMutexFailureCount, 1u);
  EXPECT_EQ(Header()->dwMutexFailureCountComplement, ~1u);
  EXPECT_EQ(Header()->dwLastMutexError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_NE(vlt::ToU64(Header()->ftFirstMutexFailure), 0u);
  EXPECT_TRUE(TakeEvent(g_qnState.hNewMsgsEvent));
  EXPECT_EQ(QNGetFailureCount(), 1);
  EXPECT_EQ(QNGetFailureCount(), 0);
  EXPECT_EQ(Header()->dwWriteOffset, 0u);

  vlt::test::FailCall("mutex_wait", 1, EINVAL);
  DWORD dwLowest = 0, dwHighest = 0;
  // A failed wait makes QNGetBufferVersions return false without raising the mutex failure count;
  // once the wait works it reports QN_VERSION as both bounds and also accepts null outputs.
  EXPECT_FALSE(QNGetBufferVersions(&dwLowest, &dwHighest));
  EXPECT_EQ(Header()->dwMutexFailureCount, 1u);
  EXPECT_TRUE(QNGetBufferVersions(&dwLowest, &dwHighest));
  EXPECT_EQ(dwLowest, QN_VERSION);
  EXPECT_EQ(dwHighest, QN_VERSION);
  EXPECT_TRUE(QNGetBufferVersions(nullptr, nullptr));
}

LONG WINAPI SomeFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

TEST_P(EntryPointTest, ExceptionFilterSetterAndTheFilterInForceDuringACall) {
  // A null filter installs QNDefaultExceptionFilter as the call filter.
  QNSetUnhandledExceptionFilter(nullptr);
  EXPECT_EQ(g_qnState.pfnCallFilter.load(), &QNDefaultExceptionFilter);
  QNSetUnhandledExceptionFilter(&SomeFilter);
  EXPECT_EQ(g_qnState.pfnCallFilter.load(), &SomeFilter);
  QNSetExceptionFilter(&QNDefaultExceptionFilter);
  EXPECT_EQ(g_qnState.pfnCallFilter.load(), &QNDefaultExceptionFilter);

  // Between calls the program's own filter is in force and nothing is saved.
  LPTOP_LEVEL_EXCEPTION_FILTER pfnOwn = SetUnhandledExceptionFilter(&SomeFilter);
  // After the call returns, the program's own filter is back in force and no saved filter remains.
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"call");
  EXPECT_EQ(SetUnhandledExceptionFilter(pfnOwn), &SomeFilter);
  EXPECT_EQ(g_qnState.pfnSavedFilter.load(), QN_NO_SAVED_FILTER);
}

INSTANTIATE_TEST_SUITE_P(Buffers, EntryPointTest, testing::ValuesIn(qnwriter::kBufferKinds),
                         qnwriter::BufferKindName);

// Without the fixture: a process that has not used the library yet.
class FirstUseTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Resetting both before and after means neither this test nor the next starts from state
    // another left behind.
    qnwriter::ResetLibrary();
  }
  void TearDown() override {
    qnwriter::ResetLibrary();
    MachineRootTest::TearDown();
  }
};

TEST_F(FirstUseTest, TypeOneDoesNotAttach) {
  std::string directory = Root() + "/buffer";
  std::filesystem::create_directories(directory);
  qnwriter::SetConfig(QN_REG_BUFFER_DIRECTORY, directory);
  // Type-1 records through the default and extended forms do not start the library: the state
  // stays not started and no buffer file is created.
  QNLogDefaultW(nullptr, 0, 1, u"type 1");
  QNLogExA(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 1,
           "type 1");
  EXPECT_EQ(g_qnState.lState.load(), QN_STATE_NOT_STARTED);
  EXPECT_FALSE(std::filesystem::exists(directory + "/QNIPC.qnd"));
  // The first type-2 record attaches and creates QNIPC.qnd in the configured directory.
  QNLogDefaultW(nullptr, 0, 2, u"type 2");
  EXPECT_EQ(g_qnState.lState.load(), QN_STATE_READY);
  EXPECT_TRUE(std::filesystem::exists(directory + "/QNIPC.qnd"));
}

}  // namespace
