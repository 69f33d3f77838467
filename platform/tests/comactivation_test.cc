// Activation of a local server through the service control manager: the
// test class's server installed as a service (com_test_service) and started
// by CoCreateInstance when nobody publishes the class.
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "com_test_object.h"
#include "internal/com.h"
#include "service_root_test.h"
#include "vlt/com.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ChildProcess;
using vlt::testing::ChildRole;
using vlt::testing::ProgramPath;
using vlt::testing::Signal;
using vlt::testing::StartChild;

// {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B20}
constexpr GUID kAppId = {
    0x5B0E7C1A, 0x3D42, 0x4E8F, {0x9A, 0x61, 0x2C, 0x7D, 0x8E, 0x4F, 0x1B, 0x20}};
constexpr WCHAR kServiceName[] = u"COM Test Server";

class ComActivationTest : public vlt::testing::ServiceRootTest {
 protected:
  void SetUp() override {
    ServiceRootTest::SetUp();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!ChildRole().empty()) return;
    // The class leads to its service as COM finds it; the name differs from
    // the installed one in case only.
    const std::u16string app_id = vlt::internal::GuidText(kAppId);
    ASSERT_TRUE(SetClassesRootString(u"CLSID\\" + vlt::internal::GuidText(CLSID_TestObject),
                                     u"AppID", app_id));
    ASSERT_TRUE(SetClassesRootString(u"AppID\\" + app_id, u"LocalService", u"com test server"));
  }
  void TearDown() override {
    CoUninitialize();
    ServiceRootTest::TearDown();
  }

  SC_HANDLE InstallServer(const std::string& args = "") {
    std::string image = "\"" + ProgramPath("com_test_service") + "\"";
    if (!args.empty()) image += " " + args;
    return Install(kServiceName, vlt::Utf8ToUtf16(image));
  }

  // The times the server's ServiceMain ran.
  int Starts() const {
    std::ifstream in(Root() + "/com_service.log");
    int starts = 0;
    for (std::string line; std::getline(in, line);) starts += line == "started" ? 1 : 0;
    return starts;
  }
};

HRESULT CreateAndEcho(const std::u16string& text) {
  ITestObject* object = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject,
                                reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return hr;
  BSTR out = nullptr;
  LONG l = 0;
  hr = object->Echo(text.c_str(), 7, &out, &l);
  if (SUCCEEDED(hr) && (out == nullptr || std::u16string(out, SysStringLen(out)) != text || l != 7))
    hr = E_UNEXPECTED;
  SysFreeString(out);
  object->Release();
  return hr;
}

TEST_F(ComActivationTest, StartsTheServiceWhenNobodyPublishes) {
  SC_HANDLE service = InstallServer();
  ASSERT_NE(service, nullptr);

  EXPECT_EQ(CreateAndEcho(u"first"), S_OK);  // not running: started
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(CreateAndEcho(u"second"), S_OK);  // running: used as it is
  EXPECT_EQ(Starts(), 1);

  ASSERT_TRUE(Stop(service));
  EXPECT_EQ(CreateAndEcho(u"third"), S_OK);  // its socket left behind: started again
  EXPECT_EQ(Starts(), 2);
}

TEST_F(ComActivationTest, ConcurrentActivationsStartOneServer) {
  constexpr int kClients = 4;
  if (ChildRole() == "client") {
    Signal("activating");
    _exit(CreateAndEcho(u"concurrent") == S_OK ? 0 : 1);
  }
  // The server publishes only when told, so that every client is still
  // waiting for it when it comes.
  SC_HANDLE service = InstallServer("hold");
  ASSERT_NE(service, nullptr);
  HANDLE publish = CreateEventW(nullptr, FALSE, FALSE, u"Global\\ComTestPublish");
  ASSERT_NE(publish, nullptr);
  std::vector<ChildProcess> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(StartChild("client"));
  for (ChildProcess& client : clients) EXPECT_TRUE(client.WaitFor("activating"));
  ASSERT_TRUE(WaitForState(service, SERVICE_START_PENDING));
  SetEvent(publish);
  for (ChildProcess& client : clients) EXPECT_EQ(client.WaitExitCode(), 0);
  EXPECT_EQ(Starts(), 1);
  CloseHandle(publish);
}

TEST_F(ComActivationTest, ServersThatCannotServe) {
  struct Case {
    const char* name;
    const WCHAR* installed;      // the service installed, null for none
    const char* image;           // its command line
    const WCHAR* local_service;  // the AppID's LocalService; null: the class has no AppID
    HRESULT expected;
  };
  const std::string server = "\"" + ProgramPath("com_test_service") + "\"";
  const auto cases = std::to_array<Case>({
      {"stops before publishing", u"Failing Server", "fail", u"failing server",
       CO_E_SERVER_EXEC_FAILURE},
      {"image missing", u"Missing Server", nullptr, u"Missing Server", CO_E_SERVER_EXEC_FAILURE},
      {"service not installed", nullptr, nullptr, u"No Such Service", CO_E_SERVER_EXEC_FAILURE},
      {"no AppID", nullptr, nullptr, nullptr, REGDB_E_CLASSNOTREG},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed != nullptr) {
      const std::string image =
          c.image != nullptr ? server + " " + c.image : "/nonexistent/com_test_service";
      ASSERT_NE(Install(c.installed, vlt::Utf8ToUtf16(image)), nullptr);
    }
    if (c.local_service != nullptr) {
      ASSERT_TRUE(SetClassesRootString(u"AppID\\" + vlt::internal::GuidText(kAppId),
                                       u"LocalService", c.local_service));
    } else {
      const std::u16string clsid_key = u"CLSID\\" + vlt::internal::GuidText(CLSID_TestObject);
      ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, clsid_key.c_str()), ERROR_SUCCESS);
    }
    ITestObject* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject,
                               reinterpret_cast<void**>(&object)),
              c.expected);
    EXPECT_EQ(object, nullptr);
  }
}

}  // namespace
