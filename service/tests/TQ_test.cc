// The program TQ run as an administrator and the service control manager
// run it: its switches, its registration, its start and stop as a service,
// as a plain COM server and under systemd.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "MessageHandler.h"
#include "TQService.h"
#include "buffer_fixture.h"
#include "eventlog_capture.h"
#include "gtest/gtest.h"
#include "machine_root_test.h"
#include "notify_socket.h"
#include "vlt/com.h"
#include "vlt/msgloop.h"
#include "vlt/registry.h"
#include "vlt/service.h"
#include "vlt/text.h"

namespace {

using tq::testing::kTQServiceName;
using tq::testing::RunTQ;
using vlt::testing::ProgramPath;

constexpr WCHAR kDebugKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Torvik And Skerra\\Debug";
constexpr WCHAR kAppIdKey[] = u"AppID\\{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11}";
constexpr WCHAR kTorvikKey[] = u"CLSID\\{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A1E}";
constexpr WCHAR kTrackerKey[] = u"CLSID\\{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A20}";
constexpr WCHAR kTypeLibKey[] = u"TypeLib\\{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A10}";
constexpr WCHAR kInterfaceKey[] = u"Interface\\{C93B5E02-1A7F-4D6B-8E40-2F5A9D13B6C8}";

bool KeyExists(HKEY hRoot, LPCWSTR pszKey) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(hRoot, pszKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return false;
  RegCloseKey(hKey);
  return true;
}

// A REG_SZ value of a key under HKEY_CLASSES_ROOT, "<missing>" without it.
std::u16string ClassesValue(LPCWSTR pszKey, LPCWSTR pszValue = nullptr) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, pszKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
    return u"<missing>";
  WCHAR szData[1024] = {};
  DWORD cbData = sizeof szData - sizeof(WCHAR);
  const LSTATUS status =
      RegQueryValueExW(hKey, pszValue, nullptr, nullptr, reinterpret_cast<BYTE*>(szData), &cbData);
  RegCloseKey(hKey);
  return status == ERROR_SUCCESS ? std::u16string(szData) : u"<missing>";
}

// The names of a key's subkeys (bValues: of its values), in the registry's order.
std::vector<std::string> Names(LPCWSTR pszKey, bool bValues) {
  std::vector<std::string> names;
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, pszKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    WCHAR szName[256];
    DWORD cchName = 256;
    const LSTATUS status =
        bValues ? RegEnumValueW(hKey, i, szName, &cchName, nullptr, nullptr, nullptr, nullptr)
                : RegEnumKeyExW(hKey, i, szName, &cchName, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) break;
    names.push_back(vlt::Utf16ToUtf8(std::u16string(szName, cchName)));
  }
  RegCloseKey(hKey);
  return names;
}

class TQTest : public qntest::BufferTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(tq::testing::StopTQ());
    BufferTest::TearDown();
  }

  static std::vector<std::string> Messages(const std::vector<qntest::Record>& records) {
    std::vector<std::string> messages;
    for (const qntest::Record& record : records) messages.push_back(record.msg);
    return messages;
  }
};

// A switch is the whole rest of the command line after a "-" or "/",
// compared without regard to case; anything else starts the program, which
// on a machine where it is not registered ends with the AppID's status.
TEST_F(TQTest, SwitchTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool registered;
  };
  const auto kCases = std::to_array<Case>({
      {{"-service"}, 0, true},
      {{"/SERVICE"}, 0, true},
      {{"/Service", "now"}, ERROR_FILE_NOT_FOUND, false},
      {{"Service"}, ERROR_FILE_NOT_FOUND, false},
      {{"/RegServer"}, IDOK, false},
      {{"-regserver"}, IDOK, false},
      {{}, ERROR_FILE_NOT_FOUND, false},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " ..." : ""));
    EXPECT_EQ(RunTQ(c.args), c.exit_code);
    EXPECT_EQ(ClassesValue(kAppIdKey, u"LocalService") == u"Torvik and Skerra", c.registered);
    SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE hService = OpenServiceW(hSCM, kTQServiceName, SERVICE_QUERY_CONFIG);
    EXPECT_EQ(hService != nullptr, c.registered);
    if (hService != nullptr) CloseServiceHandle(hService);
    CloseServiceHandle(hSCM);
    EXPECT_EQ(RunTQ({"/UnregServer"}), 0);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
  }
}

TEST_F(TQTest, DebugSwitch) {
  EXPECT_EQ(RunTQ({"/NoDebug"}), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RunTQ({"/Debug"}), 0);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kDebugKey));
  EXPECT_EQ(RunTQ({"/debug"}), 0);  // there already: nothing changes
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kDebugKey));
  EXPECT_EQ(RunTQ({"-NODEBUG"}), 0);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kDebugKey));
  EXPECT_EQ(RunTQ({"/NoDebug"}), ERROR_FILE_NOT_FOUND);
}

// Registering twice leaves one service, one pair of AppID values and one
// key per class (the class key is replaced); unregistering keeps the AppID
// and CLSID parents.
TEST_F(TQTest, RegisteringTwiceLeavesOneOfEach) {
  ASSERT_EQ(RunTQ({"-Service"}), 0);
  HKEY hStale = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::u16string(kTorvikKey) + u"\\Stale").c_str(), 0,
                            nullptr, 0, KEY_WRITE, nullptr, &hStale, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(hStale);
  ASSERT_EQ(RunTQ({"-Service"}), 0);

  const std::u16string strProgram = vlt::Utf8ToUtf16(ProgramPath("TQ"));
  EXPECT_EQ(ClassesValue(kAppIdKey), u"TQ");
  std::vector<std::string> values = Names(kAppIdKey, true);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"", "LocalService", "ServiceParameters"}));
  EXPECT_EQ(ClassesValue(kAppIdKey, u"ServiceParameters"), u"-Service");
  EXPECT_EQ(ClassesValue(u"AppID\\TQ.EXE", u"AppID"), u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11}");
  struct Class {
    LPCWSTR pszKey;
    LPCWSTR pszName;
    LPCWSTR pszProgId;
    CLSID clsid;
  };
  for (const Class& c : {Class{kTorvikKey, u"Torvik", u"Torvik.1", CLSID_Torvik},
                         Class{kTrackerKey, u"Skerra", u"Skerra.1", CLSID_Tracker}}) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.pszName));
    EXPECT_EQ(Names(c.pszKey, false), (std::vector<std::string>{"LocalService", "ProgID", "TypeLib",
                                                                "VersionIndependentProgID"}));
    const std::u16string strKey = c.pszKey;
    EXPECT_EQ(ClassesValue(c.pszKey), c.pszName);
    EXPECT_EQ(ClassesValue(c.pszKey, u"AppID"), u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11}");
    EXPECT_EQ(ClassesValue((strKey + u"\\ProgID").c_str()), c.pszProgId);
    EXPECT_EQ(ClassesValue((strKey + u"\\VersionIndependentProgID").c_str()), c.pszName);
    EXPECT_EQ(ClassesValue((strKey + u"\\LocalService").c_str()), strProgram);
    EXPECT_EQ(ClassesValue((strKey + u"\\TypeLib").c_str()),
              u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A10}");
    EXPECT_EQ(ClassesValue((std::u16string(c.pszName) + u"\\CurVer").c_str()), c.pszProgId);
    CLSID clsid = {};
    EXPECT_EQ(CLSIDFromProgID(c.pszName, &clsid), S_OK);
    EXPECT_EQ(clsid, c.clsid);
    EXPECT_EQ(CLSIDFromProgID(c.pszProgId, &clsid), S_OK);
    EXPECT_EQ(clsid, c.clsid);
  }
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, (std::u16string(kTypeLibKey) + u"\\1.0").c_str()));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Geocel.Mailer"));  // the mail component it drives
  EXPECT_EQ(ClassesValue(kInterfaceKey), u"IQNToMH");

  // The service as the console and the service control manager see it.
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE hService = OpenServiceW(hSCM, kTQServiceName, SERVICE_QUERY_CONFIG);
  ASSERT_NE(hService, nullptr) << GetLastError();
  std::vector<BYTE> buffer(8192);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD cbNeeded = 0;
  ASSERT_TRUE(QueryServiceConfigW(hService, config, static_cast<DWORD>(buffer.size()), &cbNeeded));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"" + strProgram + u"\"");
  EXPECT_EQ(std::u16string(config->lpDisplayName), kTQServiceName);
  EXPECT_EQ(std::u16string(config->lpServiceStartName), u"LocalSystem");
  EXPECT_EQ(std::u16string(config->lpDependencies), u"RPCSS");
  EXPECT_EQ(config->lpDependencies[6], u'\0');
  CloseServiceHandle(hService);

  EXPECT_EQ(RunTQ({"-UnregServer"}), 0);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"AppID"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
  for (LPCWSTR pszKey :
       {kAppIdKey, u"AppID\\TQ.EXE", kTorvikKey, kTrackerKey, u"Torvik", u"Torvik.1", u"Skerra",
        u"Skerra.1", kTypeLibKey, kInterfaceKey, u"Geocel.Mailer"}) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(pszKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, pszKey));
  }
  EXPECT_EQ(OpenServiceW(hSCM, kTQServiceName, SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  CloseServiceHandle(hSCM);
}

// Started by the service control manager: START_PENDING, RUNNING and
// "Service started"; STOP, then STOPPED with exit code 0 and "Service
// stopped". (A stop that is held up shows STOP_PENDING in the next test.)
TEST_F(TQTest, StartAndStopAsAService) {
  ASSERT_EQ(RunTQ({"/Debug"}), 0);
  ASSERT_EQ(RunTQ({"-Service"}), 0);
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE hService = OpenServiceW(hSCM, kTQServiceName, SERVICE_START);
  ASSERT_NE(hService, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(hService, 0, nullptr)) << GetLastError();
  CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
  const DWORD dwFirstState = tq::testing::TQStatus().dwCurrentState;
  EXPECT_TRUE(dwFirstState == SERVICE_START_PENDING || dwFirstState == SERVICE_RUNNING)
      << dwFirstState;
  ASSERT_TRUE(tq::testing::WaitForTQState(SERVICE_RUNNING));
  const SERVICE_STATUS_PROCESS running = tq::testing::TQStatus();
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP);
  EXPECT_NE(running.dwProcessId, 0u);

  // The reply is the latest status: the handler's STOP_PENDING, or STOPPED
  // when the run function has already ended.
  SERVICE_STATUS reply = {};
  ASSERT_TRUE(tq::testing::StopTQ(&reply));
  EXPECT_TRUE(reply.dwCurrentState == SERVICE_STOP_PENDING ||
              reply.dwCurrentState == SERVICE_STOPPED)
      << reply.dwCurrentState;
  EXPECT_EQ(tq::testing::TQStatus().dwWin32ExitCode, 0u);

  std::vector<std::string> messages = Messages(Drain());
  std::vector<std::string> wanted = {"In Run", "Service started", "Service stopped"};
  std::vector<std::string> seen;
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(seen), [&](const auto& m) {
    return std::find(wanted.begin(), wanted.end(), m) != wanted.end();
  });
  EXPECT_EQ(seen, wanted);
}

// A stop while a handler call is in progress: the call stops before its
// next record and returns S_FALSE, and the service reports STOPPED only
// after it has returned. The call is held up for real: its task writes
// event-log entries to a socket that the test stops reading after the
// first, so the task waits in its sends.
TEST_F(TQTest, StopWaitsForTheHandlerCallInProgress) {
  vlt::testing::EventLogCapture eventlog(Root() + "/eventlog");
  tq::testing::WriteMachineKey(std::u16string(tq::testing::kTasksKey) + u"\\Event Logging\\Entry",
                               {{u"Type", u"I"}});
  ASSERT_EQ(RunTQ({"/Debug"}), 0);
  ASSERT_EQ(RunTQ({"-Service"}), 0);
  ASSERT_TRUE(tq::testing::StartTQ());

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  IQNToMH* pHandler = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_Torvik, nullptr, CLSCTX_LOCAL_SERVER, IID_IQNToMH,
                             reinterpret_cast<void**>(&pHandler)),
            S_OK);
  ASSERT_EQ(pHandler->OnInitialize(u"h", u"Event Logging\\Entry"), S_OK);
  std::vector<tagQN_LOG_MESSAGE> records(1000);
  std::u16string strMsg = u"message";
  for (tagQN_LOG_MESSAGE& lm : records) lm.pszMsg = strMsg.data();
  USHORT usCount = static_cast<USHORT>(records.size());
  HRESULT hrReceive = E_UNEXPECTED;
  std::thread call([&] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    hrReceive = pHandler->OnReceive(&usCount, records.data());
    CoUninitialize();
  });
  EXPECT_TRUE(eventlog.Next(60000).has_value());  // the call is under way

  SERVICE_STATUS reply = {};
  EXPECT_TRUE(tq::testing::StopTQ(&reply));
  EXPECT_EQ(reply.dwCurrentState, SERVICE_STOP_PENDING);
  call.join();
  EXPECT_EQ(hrReceive, S_FALSE);
  EXPECT_GE(usCount, 1u);
  EXPECT_LT(usCount, records.size());
  pHandler->Release();
  CoUninitialize();

  const std::vector<std::string> messages = Messages(Drain());
  const auto left =
      std::find(messages.begin(), messages.end(), "Leaving scope: TORVIK<h>.OnReceive(1000)");
  const auto stopped = std::find(messages.begin(), messages.end(), "Service stopped");
  ASSERT_NE(left, messages.end());
  ASSERT_NE(stopped, messages.end());
  EXPECT_LT(left, stopped);
}

// An event definition that cannot be loaded (a value longer than the
// registry layout allows) ends the start: START_PENDING straight to
// STOPPED, exit code 0, no class object ever published.
TEST_F(TQTest, StartWhoseEngineFails) {
  ASSERT_EQ(RunTQ({"-Service"}), 0);
  const std::u16string strLong(3000, u'x');
  tq::testing::WriteMachineKey(
      std::u16string(tq::testing::kEventsKey) + u"\\Message Counting\\TooLong",
      {{u"Ceiling", strLong.c_str()}});

  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE hService = OpenServiceW(hSCM, kTQServiceName, SERVICE_START);
  ASSERT_NE(hService, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(hService, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(tq::testing::StopTQ());  // it stops of its own accord
  const SERVICE_STATUS_PROCESS stopped = tq::testing::TQStatus();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
}

// Started by hand on a machine where it is registered as a service, the
// program is refused by the dispatcher and serves as a plain COM server,
// which ends when its last object is released.
TEST_F(TQTest, PlainComServerEndsWithItsLastObject) {
  ASSERT_EQ(RunTQ({"/Debug"}), 0);
  ASSERT_EQ(RunTQ({"-Service"}), 0);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  vlt::testing::ChildProcess server = vlt::testing::StartProgram({ProgramPath("TQ")});
  // An activation before the class objects are published would start the
  // service: the test waits until the server says it has started.
  std::vector<std::string> messages;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::find(messages.begin(), messages.end(), "Service started") == messages.end()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (std::string& m : Messages(Drain())) messages.push_back(std::move(m));
  }
  EXPECT_EQ(tq::testing::TQStatus().dwCurrentState, SERVICE_STOPPED);  // no service runs
  IClassFactory* pFactory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_Torvik, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&pFactory)),
            S_OK);
  IQNToMH* pHandler = nullptr;
  ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IQNToMH, reinterpret_cast<void**>(&pHandler)),
            S_OK);
  pFactory->Release();
  USHORT usCount = 0;
  EXPECT_EQ(pHandler->OnReceive(&usCount, nullptr), E_FAIL);  // not bound
  EXPECT_EQ(pHandler->OnInitialize(u"h", u"Event Logging\\Nothing"), E_FAIL);
  IUnknown* pUnknown = nullptr;
  EXPECT_EQ(pHandler->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&pUnknown)),
            E_NOINTERFACE);
  pHandler->Release();
  EXPECT_EQ(server.WaitExitCode(), 0);
  CoUninitialize();
}

// Under systemd the program runs with no switch from its unit: READY=1
// when it runs, SIGTERM is the STOP control, STOPPING=1, and it ends with 0.
TEST_F(TQTest, RunsUnderSystemd) {
  ASSERT_EQ(RunTQ({"-Service"}), 0);
  vlt::testing::NotifySocket notify(Root() + "/notify");
  vlt::testing::ChildProcess service =
      vlt::testing::StartProgram({ProgramPath("TQ")}, {notify.Setting()});
  const std::string started = notify.ReadUntil("READY=1");
  EXPECT_NE(started.find("READY=1"), std::string::npos) << started;
  EXPECT_EQ(tq::testing::TQStatus().dwCurrentState, SERVICE_RUNNING);
  service.Kill(SIGTERM);
  const std::string stopping = notify.ReadUntil("STATUS=Stopped");
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
  EXPECT_NE(stopping.find("STATUS=Stopped, exit code 0"), std::string::npos) << stopping;
  EXPECT_EQ(service.WaitExitCode(), 0);
}

}  // namespace
