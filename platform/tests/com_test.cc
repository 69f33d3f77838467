/*
 * Tests the COM runtime: GUID text both ways, ProgID lookups through the classes root, and the
 * rule that calls need COM entered on the calling thread. It also covers system message texts,
 * BSTR and VARIANT handling, and late-bound calls on an in-process object described by a dispatch
 * table. The mailer is registered through a global InprocServerRegistration, so CoCreateInstance
 * reaches GetMailerClassObject. Its static factory builds objects that take no module lock.
 * FinalConstruct records the newest mailer, so a test can read its state after calling it by
 * DISPID.
 */
#include "vlt/com.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "com_test_object.h"
#include "internal/com.h"
#include "machine_root_test.h"
#include "vlt/atlbase.h"
#include "vlt/message.h"
#include "vlt/oleauto.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ChildProcess;
using vlt::testing::ChildRole;
using vlt::testing::Signal;
using vlt::testing::StartChild;

// Enters COM for the scope.
class ComScope {
 public:
  // Expects S_OK, so it must be the thread's first entry. A nested entry returns S_FALSE, as
  // CallsNeedCom shows.
  ComScope() { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  ~ComScope() { CoUninitialize(); }
};

// ---------------------------------------------------------------------------
// Runtime

TEST(ComRuntimeTest, GuidText) {
  constexpr GUID kGuid = {
      0x7E21A3C4, 0x5B9D, 0x4F1A, {0x9C, 0x2E, 0x61, 0xD8, 0xB0, 0x4F, 0x7A, 0x11}};
  WCHAR text[39];
  // The count includes the terminator: 38 characters of braced text plus one.
  ASSERT_EQ(StringFromGUID2(kGuid, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11}");
  // One WCHAR short of the 39 needed gives 0, not a cut string.
  EXPECT_EQ(StringFromGUID2(kGuid, text, 38), 0);

  struct Case {
    const char16_t* text;
    HRESULT hr;
  };
  // Parsing accepts either letter case but requires the braces, the exact digit count, hyphens at
  // the separators, hex digits only, and nothing after the closing brace.
  constexpr auto kCases = std::to_array<Case>({
      {u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11}", S_OK},
      {u"{7e21a3c4-5b9d-4f1a-9c2e-61d8b04f7a11}", S_OK},
      {u"7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11", CO_E_CLASSSTRING},
      {u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A1}", CO_E_CLASSSTRING},
      {u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11}x", CO_E_CLASSSTRING},
      {u"{7E21A3C4+5B9D-4F1A-9C2E-61D8B04F7A11}", CO_E_CLASSSTRING},
      {u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7AG1}", CO_E_CLASSSTRING},
      {u"", CO_E_CLASSSTRING},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.text));
    // Cleared so that only successful cases are compared, and a failed parse leaves nothing of
    // interest.
    IID iid{};
    EXPECT_EQ(IIDFromString(c.text, &iid), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(iid, kGuid);
    }
  }
}

// Runs each test against a machine root of its own, so the keys written below do not persist.
class ComRegistryTest : public vlt::testing::MachineRootTest {};

TEST_F(ComRegistryTest, ProgIdsThroughClassesRoot) {
  const std::u16string clsid_text = vlt::internal::GuidText(CLSID_TestObject);
  ASSERT_TRUE(SetClassesRootString(u"Test.Object.1\\CLSID", nullptr, clsid_text));
  ASSERT_TRUE(
      SetClassesRootString(u"CLSID\\" + clsid_text + u"\\ProgID", nullptr, u"Test.Object.1"));

  CLSID clsid{};
  // ProgID lookup ignores case: "test.object.1" finds the key written as "Test.Object.1".
  EXPECT_EQ(CLSIDFromProgID(u"test.object.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestObject);
  clsid = GUID_NULL;
  // CLSIDFromString also accepts a ProgID and resolves it the same way.
  EXPECT_EQ(CLSIDFromString(u"Test.Object.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestObject);
  EXPECT_EQ(CLSIDFromProgID(u"Test.Missing", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromProgID(u"", &clsid), CO_E_CLASSSTRING);

  LPWSTR progid = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestObject, &progid), S_OK);
  EXPECT_EQ(std::u16string(progid), u"Test.Object.1");
  CoTaskMemFree(progid);
  // An IID has no CLSID key, so the lookup fails and the out pointer is set to null.
  EXPECT_EQ(ProgIDFromCLSID(IID_ITestObject, &progid), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progid, nullptr);
}

TEST(ComRuntimeTest, CallsNeedCom) {
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
            CO_E_NOTINITIALIZED);
  DWORD cookie;
  // The factory exists before COM is entered. Registration fails, so the test still owns it and
  // releases it.
  IClassFactory* factory = NewTestObjectFactory(nullptr, nullptr);
  EXPECT_EQ(CoRegisterClassObject(CLSID_TestObject, factory, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            CO_E_NOTINITIALIZED);
  factory->Release();
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr),
            CO_E_NOTINITIALIZED);

  // Only the multithreaded model is implemented.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), E_NOTIMPL);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // A repeat entry returns S_FALSE and needs a matching CoUninitialize, hence the two calls below.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
  // COM state is per thread, so a thread that never entered COM is refused.
  std::thread([] {
    void* other = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown, &other),
              CO_E_NOTINITIALIZED);
  }).join();
  // With COM entered the call gets as far as the class lookup, which fails because no in-process
  // server is registered.
  EXPECT_EQ(
      CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
      REGDB_E_CLASSNOTREG);
  CoUninitialize();
  CoUninitialize();
  // After the balanced uninitialize calls, the thread is outside COM again.
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
            CO_E_NOTINITIALIZED);
}

TEST(ComRuntimeTest, MessageTexts) {
  struct Case {
    HRESULT hr;
    const char16_t* text;
  };
  constexpr auto kCases = std::to_array<Case>({
      {E_FAIL, u"Unspecified error\r\n"},
      {E_NOINTERFACE, u"No such interface supported\r\n"},
      {REGDB_E_CLASSNOTREG, u"Class not registered\r\n"},
      {CO_E_NOTINITIALIZED, u"CoInitialize has not been called.\r\n"},
      {CO_E_SERVER_EXEC_FAILURE, u"Server execution failed\r\n"},
      {RPC_E_DISCONNECTED, u"The object invoked has disconnected from its clients.\r\n"},
      {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), u"The RPC server is unavailable.\r\n"},
      {DISP_E_UNKNOWNNAME, u"Unknown name.\r\n"},
      {DISP_E_MEMBERNOTFOUND, u"Member not found.\r\n"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hr);
    WCHAR text[256];
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(c.hr), 0, text, 256, nullptr),
              0u);
    // Each system text ends in CRLF, as FormatMessageW returns it.
    EXPECT_EQ(std::u16string(text), c.text);
  }
}

// ---------------------------------------------------------------------------
// Automation

TEST(ComAutomationTest, StringsAndVariants) {
  // An embedded null shows that BSTR length is stored, not found by scanning.
  const WCHAR data[] = {u'a', u'\0', u'b'};
  BSTR s = SysAllocStringLen(data, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  // The byte length is twice the character count: 3 × 2 = 6.
  EXPECT_EQ(SysStringByteLen(s), 6u);
  // A terminator follows the stored length.
  EXPECT_EQ(s[3], u'\0');
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);

  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_BSTR;
  a.bstrVal = s;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // VariantCopy allocates its own string, so clearing one variant leaves the other valid.
  EXPECT_NE(b.bstrVal, a.bstrVal);  // a copy of its own
  EXPECT_EQ(std::u16string(b.bstrVal, SysStringLen(b.bstrVal)), std::u16string(data, 3));
  // Clearing a frees s and sets VT_EMPTY, so s is not freed separately.
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&b), S_OK);
  b.vt = 12;  // VT_VARIANT: not supported
  EXPECT_EQ(VariantClear(&b), DISP_E_BADVARTYPE);
}

// {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B20}
DEFINE_GUID(CLSID_TestMailer, 0x5B0E7C1A, 0x3D42, 0x4E8F, 0x9A, 0x61, 0x2C, 0x7D, 0x8E, 0x4F, 0x1B,
            0x20);

// A late-bound object in the style of a mail component.
class CTestMailer : public CComObjectRootEx<CComMultiThreadModel>,
                    public vlt::IDispatchTableImpl<CTestMailer> {
 public:
  // Only IDispatch is exposed; every call arrives through Invoke with the table below.
  BEGIN_COM_MAP(CTestMailer)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  static const vlt::DispatchMember<CTestMailer> kDispatchMembers[4];

  HRESULT FinalConstruct();

  HRESULT PutSubject(VARIANT* args, VARIANT*) {
    // args[0] is the first declared parameter. Its VT_BSTR type is declared in the table, and
    // Invoke refuses other types before reaching here.
    subject_.assign(args[0].bstrVal, SysStringLen(args[0].bstrVal));
    return S_OK;
  }
  HRESULT GetSubject(VARIANT*, VARIANT* result) {
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocStringLen(subject_.data(), static_cast<UINT>(subject_.size()));
    return S_OK;
  }
  HRESULT AddServer(VARIANT* args, VARIANT*) {
    // Arguments arrive in declaration order, name then port, although DISPPARAMS lists them last
    // first. "mail.example" and 587 give "mail.example:587;".
    servers_ += std::u16string(args[0].bstrVal, SysStringLen(args[0].bstrVal)) + u":" +
                vlt::Utf8ToUtf16(std::to_string(args[1].lVal)) + u";";
    return S_OK;
  }
  HRESULT Send(VARIANT*, VARIANT* result) {
    result->vt = VT_I4;
    // Returns 1 once a subject is set, 0 before.
    result->lVal = subject_.empty() ? 0 : 1;
    return S_OK;
  }

  std::u16string servers_;

 private:
  std::u16string subject_;
};

// Each row gives name, DISPID, call kind, argument count, argument types, result type and handler.
// Both Subject rows share DISPID 0x0E and differ only in the call kind.
const vlt::DispatchMember<CTestMailer> CTestMailer::kDispatchMembers[4] = {
    {u"Subject", 0x0E, DISPATCH_PROPERTYPUT, 1, {VT_BSTR}, VT_EMPTY, &CTestMailer::PutSubject},
    {u"Subject", 0x0E, DISPATCH_PROPERTYGET, 0, {}, VT_BSTR, &CTestMailer::GetSubject},
    {u"AddServer", 0x12, DISPATCH_METHOD, 2, {VT_BSTR, VT_I4}, VT_EMPTY, &CTestMailer::AddServer},
    {u"Send", 0x08, DISPATCH_METHOD, 0, {}, VT_I4, &CTestMailer::Send},
};

CTestMailer* g_last_mailer = nullptr;

HRESULT CTestMailer::FinalConstruct() {
  g_last_mailer = this;
  return S_OK;
}

HRESULT GetMailerClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  // Built on first use and kept for the process. CComObjectNoLock keeps the objects from locking a
  // module.
  static CComClassFactory factory(&CComCreator<CComObjectNoLock<CTestMailer>>::CreateInstance);
  // Any other CLSID is refused before a factory interface is handed out.
  if (rclsid != CLSID_TestMailer) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(riid, ppv);
}

const vlt::InprocServerRegistration kMailerServer(CLSID_TestMailer, GetMailerClassObject);

TEST(ComAutomationTest, InprocObjectCalledByName) {
  ComScope com;
  IDispatch* mailer = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestMailer, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&mailer)),
            S_OK);

  DISPID ids[3];
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"addserver")};
  // Names match regardless of case: "addserver" finds AddServer's 0x12.
  ASSERT_EQ(mailer->GetIDsOfNames(IID_NULL, names, 1, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 0x12);
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Bcc")};
  EXPECT_EQ(mailer->GetIDsOfNames(IID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
  // An unknown name fills its slot with DISPID_UNKNOWN as well as failing.
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);

  // AddServer("mail.example", 587): arguments last first.
  VARIANT args[2] = {vlt::LongArg(587), vlt::BstrArg(u"mail.example")};
  // Fields are the arguments, the named-argument ids, the argument count and the named count.
  DISPPARAMS params = {args, nullptr, 2, 0};
  EXPECT_EQ(mailer->Invoke(0x12, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(g_last_mailer->servers_, u"mail.example:587;");

  // Subject = "Alert", then read back.
  DISPID put = DISPID_PROPERTYPUT;
  VARIANT subject = vlt::BstrArg(u"Alert");
  // A property put passes its value as the one argument named DISPID_PROPERTYPUT.
  DISPPARAMS put_params = {&subject, &put, 1, 1};
  EXPECT_EQ(mailer->Invoke(0x0E, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put_params, nullptr, nullptr,
                           nullptr),
            S_OK);
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  ASSERT_EQ(
      mailer->Invoke(0x0E, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
      S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(result.bstrVal), u"Alert");
  VariantClear(&result);
  ASSERT_EQ(mailer->Invoke(0x08, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 1);

  // What Invoke refuses.
  UINT arg_error = 99;
  // Position 0 is the last argument, the port, which AddServer declares VT_I4. A BSTR there is a
  // type mismatch, and arg_error reports index 0.
  VARIANT wrong[2] = {vlt::BstrArg(u"587"), vlt::BstrArg(u"host")};
  DISPPARAMS wrong_params = {wrong, nullptr, 2, 0};
  EXPECT_EQ(mailer->Invoke(0x12, IID_NULL, 0, DISPATCH_METHOD, &wrong_params, nullptr, nullptr,
                           &arg_error),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_error, 0u);
  // Two declared parameters with none passed.
  EXPECT_EQ(mailer->Invoke(0x12, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  // No table row has DISPID 0x77.
  EXPECT_EQ(mailer->Invoke(0x77, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // Send exists only as a method, so a property put to its DISPID finds no row.
  EXPECT_EQ(mailer->Invoke(0x08, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put_params, nullptr, nullptr,
                           nullptr),
            DISP_E_MEMBERNOTFOUND);
  // The argument variants own their BSTRs and are cleared only after every call that used them.
  for (VARIANT* v : {&args[0], &args[1], &subject, &wrong[0], &wrong[1]}) VariantClear(v);
  // 0 means this was the last reference and the mailer was destroyed.
  EXPECT_EQ(mailer->Release(), 0u);
}

}  // namespace
