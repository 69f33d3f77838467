// The service module inside the test's own process: the type library that
// the program carries, the run function's periodic work on a timer
// shortened by the platform's test setting, and the exception filter.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "MessageHandler.h"
#include "ServiceModule.h"
#include "buffer_fixture.h"
#include "gtest/gtest.h"
#include "machine_root_test.h"
#include "typelib_dump.h"
#include "vlt/handle.h"
#include "vlt/module.h"
#include "vlt/msgloop.h"

namespace {

class TQModuleTest : public vlt::testing::MachineRootTest {};

// The program's type library read back: IQNToMH with its two methods after
// IUnknown's three, in vtable order; the record with its 13 fields as this
// build lays them out; the two classes, the event handler's still named
// Tracker.
TEST_F(TQModuleTest, TypeLibraryReadBack) {
  WCHAR szPath[MAX_PATH + 1];
  const DWORD cchPath = GetModuleFileNameW(nullptr, szPath, MAX_PATH + 1);
  ASSERT_GT(cchPath, 0u);
  ITypeLib* pLib = nullptr;
  ASSERT_EQ(LoadTypeLib(szPath, &pLib), S_OK);
  EXPECT_EQ(vlt::testing::DumpTypeLib(pLib),
            "library Torvik_And_Tracker_Lib {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A10} 1.0 lcid 409 "
            "\"Torvik / Skerra 1.0 Type Library\"\n"
            "interface IQNToMH {C93B5E02-1A7F-4D6B-8E40-2F5A9D13B6C8}\n"
            "  method 3 OnInitialize params 2\n"
            "  method 4 OnReceive params 2\n"
            "record tagQN_LOG_MESSAGE size " +
                std::to_string(sizeof(tagQN_LOG_MESSAGE)) +
                "\n"
                "  field 0 dwlTime vt 21\n"
                "  field 8 sGMTOffset vt 2\n"
                "  field 12 ulMsgType vt 19\n"
                "  field 16 dwPID vt 19\n"
                "  field 20 dwTID vt 19\n"
                "  field 24 pszComponent vt 31\n"
                "  field 32 pszContext vt 31\n"
                "  field 40 pszMachine vt 31\n"
                "  field 48 pszProcess vt 31\n"
                "  field 56 pszModule vt 31\n"
                "  field 64 pszFile vt 31\n"
                "  field 72 ulLine vt 19\n"
                "  field 80 pszMsg vt 31\n"
                "coclass Torvik {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A1E} \"Torvik\"\n"
                "coclass Tracker {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A20} \"Skerra\"\n");
  EXPECT_EQ(sizeof(tagQN_LOG_MESSAGE), 88u);
  pLib->Release();
}

// The 5-second timer at a thousandth of its period: every tick checks the
// stopwatches, the first and then every 12th flushes the e-mail queue, so
// ticks 1 and 13 flush and 2 to 12 do not. Every snapshot of the run
// loop's progress must show exactly the flushes of its ticks.
TEST_F(TQModuleTest, TimerTickRule) {
  ASSERT_EQ(setenv("VLT_TIMER_SCALE", "1000", 1), 0);
  _Module.m_bService = FALSE;
  std::thread run([] { _Module.Run(); });
  CServiceModule::TickCount seen = {};
  while (seen.nTicks < 26) {
    const CServiceModule::TickCount now = _Module.Ticks();
    ASSERT_EQ(now.nEmailFlushes, (now.nTicks + kTicksPerEmailFlush - 1) / kTicksPerEmailFlush)
        << "after " << now.nTicks << " ticks";
    if (now.nTicks == seen.nTicks) std::this_thread::yield();
    seen = now;
  }
  while (!PostThreadMessageW(_Module.m_dwThreadID, WM_QUIT, 0, 0)) std::this_thread::yield();
  run.join();
  unsetenv("VLT_TIMER_SCALE");
}

// An unhandled fault anywhere in the service reaches its filter: error 1
// with the exception's code is reported, and the process ends at once.
class TQFaultTest : public qntest::BufferTest {};

TEST_F(TQFaultTest, UnhandledFaultIsReportedAsError1) {
  if (vlt::testing::ChildRole() == "fault") {
    SetUnhandledExceptionFilter(ServiceExceptionFilter);
    // A page no access is allowed to: a real fault, which no sanitizer's
    // check of the pointer itself takes first.
    void* pPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pPage, MAP_FAILED);
    *static_cast<volatile int*>(pPage) = 1;
    return;
  }
  vlt::testing::ChildProcess child = vlt::testing::StartChild("fault");
  EXPECT_EQ(child.WaitExitCode(), 5);  // the low eight bits of the access violation's code
  std::vector<std::string> messages;
  for (const qntest::Record& record : Drain()) messages.push_back(record.msg);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "#1: An unhandled exception of type 0xC0000005 has occurred in the Torvik "
                      "and Skerra NT service.  See error appendix in online help."),
            messages.end());
}

}  // namespace
