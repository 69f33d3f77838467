/*
 * Implements the test COM class, whose objects a test server hands out through
 * NewTestObjectFactory, with the proxy and stub pair that carries calls on its two interfaces
 * across processes. A client proxy packs a method's arguments into a ProxyCall keyed by interface
 * id and method slot. The matching stub function on the server side unpacks them, calls the real
 * object, and writes back the HRESULT followed by the out values in the order the proxy reads
 * them. The live count and the two callbacks are process-wide and shared by all objects, so the
 * last NewTestObjectFactory call decides which callbacks fire. SetClassesRootString is registry
 * help for tests that point the class at its server.
 */
#include "com_test_object.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "vlt/atlbase.h"
#include "vlt/commarshal.h"
#include "vlt/registry.h"

namespace {

// Counts the objects alive in this process; LiveObjects reads it, and each destructor reports the
// value left after its own decrement.
std::atomic<LONG> g_live{0};
// Set by NewTestObjectFactory; a null callback means nothing is reported.
void (*g_on_count)(LONG) = nullptr;
void (*g_on_block)() = nullptr;

// The objects lock no module: the test servers have none, and the framework
// test's module counts its own objects alone.
class CTestObject : public CComObjectRootEx<CComMultiThreadModel>,
                    public ITestObject,
                    public ITestCounter {
 public:
  BEGIN_COM_MAP(CTestObject)
  COM_INTERFACE_ENTRY(ITestObject)
  COM_INTERFACE_ENTRY(ITestCounter)
  END_COM_MAP()

  CTestObject() { ++g_live; }
  ~CTestObject() {
    // The count left comes from the decrement itself, so concurrent destructions each report a
    // distinct value: with 3 alive and two dying at once, one reports 2 and the other 1.
    LONG left = --g_live;
    if (g_on_count != nullptr) g_on_count(left);
  }
  HRESULT STDMETHODCALLTYPE Echo(LPCWSTR psz, LONG l, BSTR* pbstrOut, LONG* plOut) override {
    *pbstrOut = SysAllocString(psz);
    *plOut = l;
    // SysAllocString of null yields null, and that case is marked by S_FALSE rather than a
    // failure, so the out values still travel back.
    return psz == nullptr ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Block() override {
    if (g_on_block != nullptr) g_on_block();
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // The predicate is never true, so the call ends only with the process; on_block has already
    // told the test that the call is inside.
    cv.wait(lock, [] { return false; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LiveObjects(LONG* plCount) override {
    *plCount = g_live;
    return S_OK;
  }
};

// The marshallers of the two interfaces.

class CTestObjectProxy final : public vlt::com::InterfaceProxy<ITestObject> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT STDMETHODCALLTYPE Echo(LPCWSTR psz, LONG l, BSTR* pbstrOut, LONG* plOut) override {
    // Slot 3 follows IUnknown's three methods, Echo being ITestObject's first; the stub must use
    // the same number, and Block takes slot 4.
    vlt::com::ProxyCall call(Owner(), IID_ITestObject, 3);
    call.Args().PutString(psz);
    call.Args().PutI32(l);
    HRESULT hr = call.Invoke();
    // A failed Invoke is a transport failure; past it, hr is overwritten by the server's own
    // result, which is read first.
    if (FAILED(hr)) return hr;
    LPCWSTR out;
    if (!call.Results().GetI32(&hr) || !call.Results().GetString(&out) ||
        !call.Results().GetI32(plOut))
      return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    *pbstrOut = SysAllocString(out);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Block() override {
    vlt::com::ProxyCall call(Owner(), IID_ITestObject, 4);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    return call.Results().GetI32(&hr) ? hr : HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
  }
};

bool TestObjectStub(IUnknown* itf, ULONG method, vlt::com::MessageReader& args,
                    vlt::com::MessageWriter& results) {
  auto* object = static_cast<ITestObject*>(itf);
  if (method == 3) {
    LPCWSTR psz;
    LONG l;
    if (!args.GetString(&psz) || !args.GetI32(&l) || !args.AtEnd()) return false;
    BSTR out = nullptr;
    LONG l_out = 0;
    // The results go out as HRESULT, string, then LONG, the order the proxy reads them; out
    // belongs to the stub and is freed once written.
    results.PutI32(object->Echo(psz, l, &out, &l_out));
    results.PutString(out);
    results.PutI32(l_out);
    SysFreeString(out);
    return true;
  }
  if (method == 4) {
    if (!args.AtEnd()) return false;
    results.PutI32(object->Block());
    return true;
  }
  return false;
}

class CTestCounterProxy final : public vlt::com::InterfaceProxy<ITestCounter> {
 public:
  using InterfaceProxy::InterfaceProxy;
  HRESULT STDMETHODCALLTYPE LiveObjects(LONG* plCount) override {
    vlt::com::ProxyCall call(Owner(), IID_ITestCounter, 3);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    if (!call.Results().GetI32(&hr) || !call.Results().GetI32(plCount))
      return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    return hr;
  }
};

bool TestCounterStub(IUnknown* itf, ULONG method, vlt::com::MessageReader& args,
                     vlt::com::MessageWriter& results) {
  // Any other slot, or arguments left over after the call's own, rejects the call.
  if (method != 3 || !args.AtEnd()) return false;
  LONG count = 0;
  results.PutI32(static_cast<ITestCounter*>(itf)->LiveObjects(&count));
  results.PutI32(count);
  return true;
}

const vlt::com::InterfaceMarshaler kTestObjectMarshaler = {
    IID_ITestObject,
    [](vlt::com::ProxyOwner* owner) -> vlt::com::ProxyBase* { return new CTestObjectProxy(owner); },
    TestObjectStub};
const vlt::com::InterfaceMarshaler kTestCounterMarshaler = {
    IID_ITestCounter,
    [](vlt::com::ProxyOwner* owner) -> vlt::com::ProxyBase* {
      return new CTestCounterProxy(owner);
    },
    TestCounterStub};
// Constructing these globals registers both marshalers during static initialization.
const vlt::com::MarshalerRegistration kTestObjectRegistration(kTestObjectMarshaler);
const vlt::com::MarshalerRegistration kTestCounterRegistration(kTestCounterMarshaler);

}  // namespace

IClassFactory* NewTestObjectFactory(void (*on_count)(LONG count), void (*on_block)()) {
  g_on_count = on_count;
  g_on_block = on_block;
  return new CComClassFactory(&CComCreator<CComObjectNoLock<CTestObject>>::CreateInstance);
}

bool SetClassesRootString(const std::u16string& subkey, LPCWSTR value, const std::u16string& data) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const bool set =
      RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}
