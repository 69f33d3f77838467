// The COM server framework: the module with its object map and lock count,
// the object root of the multithreaded model with its interface map, the
// coclass base and class factory, and the registrar that applies
// registration scripts kept as data tables in code.
//
//   class CTracker : public CComObjectRootEx<CComMultiThreadModel>,
//                    public CComCoClass<CTracker, &CLSID_Tracker>,
//                    public IQNToMH {
//    public:
//     DECLARE_REGISTRY_RESOURCEID(102)
//     BEGIN_COM_MAP(CTracker)
//       COM_INTERFACE_ENTRY(IQNToMH)
//     END_COM_MAP()
//     ...
//   };
//   BEGIN_OBJECT_MAP(ObjectMap)
//     OBJECT_ENTRY(CLSID_Tracker, CTracker)
//   END_OBJECT_MAP()
//
// Objects made through the map are CComObject<T>: their construction locks
// the module and their destruction unlocks it (CComModule::Unlock, which a
// module derived from CComModule may replace), as LockServer does. Objects
// that must not keep a server running are CComObjectNoLock<T>.
#pragma once

#include <new>
#include <span>
#include <utility>

#include "vlt/com.h"
#include "vlt/sync.h"

// ---------------------------------------------------------------------------
// Registrar scripts

namespace vlt {

// What registering does to a key, and unregistering.
enum class RegKeyRule {
  kNormal,    // created when registering, deleted (with its subtree) when unregistering
  kKept,      // created when registering, never deleted
  kReplaced,  // deleted with its subtree before registering, deleted when unregistering
};

// One row of a script: a key under HKEY_CLASSES_ROOT, its rule and, when
// data is not null, a REG_SZ value (name null: the default value) whose data
// has "%MODULE%" replaced by the module's full path.
struct RegistrarRow {
  LPCWSTR key;
  RegKeyRule rule;
  LPCWSTR valueName;
  LPCWSTR data;
};

struct RegistrarScript {
  UINT id;  // the REGISTRY resource id
  std::span<const RegistrarRow> rows;
};

// A static object of this type makes SCRIPTS (static storage) the program's
// REGISTRY resources.
class RegistrarScripts {
 public:
  explicit RegistrarScripts(std::span<const RegistrarScript> scripts);
  RegistrarScripts(const RegistrarScripts&) = delete;
  RegistrarScripts& operator=(const RegistrarScripts&) = delete;
};

// Applies script ID: registering deletes the replaced keys, then creates
// every key and sets its values in order; unregistering deletes every key
// that is not kept, last row first, and leaves out keys already missing.
// HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND) for an unknown id, the
// registry's error as an HRESULT otherwise.
HRESULT ApplyRegistrarScript(UINT id, BOOL bRegister, LPCWSTR pszModulePath);

}  // namespace vlt

// ---------------------------------------------------------------------------
// The module

using _ATL_CREATORFUNC = HRESULT (*)(void* pv, REFIID riid, LPVOID* ppv);

// One creatable class: its CLSID, registrar script and creator; the class
// object and its registration cookie are the module's while it runs.
struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  UINT nRegistryResourceId;
  _ATL_CREATORFUNC pfnCreateInstance;
  IUnknown* pCF;
  DWORD dwRegister;
};

#define BEGIN_OBJECT_MAP(x) static _ATL_OBJMAP_ENTRY x[] = {
#define OBJECT_ENTRY(clsid, class_) \
  {&clsid, class_::kRegistryResourceId, &class_::_CreatorClass::CreateInstance, nullptr, 0},
#define END_OBJECT_MAP()              \
  { nullptr, 0, nullptr, nullptr, 0 } \
  }                                   \
  ;

class CComModule {
 public:
  CComModule();
  virtual ~CComModule();
  CComModule(const CComModule&) = delete;
  CComModule& operator=(const CComModule&) = delete;

  // p: the object map (ended by END_OBJECT_MAP), kept; h: the module's
  // instance (null: the program); plibid: the type library's LIBID, if any.
  HRESULT Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID* plibid = nullptr);
  // Revokes what is still registered.
  void Term();

  LONG Lock();
  // The lock count's decrement; the new count.
  virtual LONG Unlock();
  LONG GetLockCount() const { return m_nLockCnt; }

  // Publishes a class object of every entry (CoRegisterClassObject); on a
  // failure, the ones published so far stay and the HRESULT is returned.
  HRESULT RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags);
  HRESULT RevokeClassObjects();

  // Applies the registrar script of every entry (or of pCLSID's alone) and,
  // with bRegTypeLib, registers type library 1 of the module.
  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr);
  HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr);
  HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister);
  HRESULT RegisterTypeLib();
  HRESULT UnRegisterTypeLib();

  HINSTANCE GetModuleInstance() const { return m_hInst; }

  _ATL_OBJMAP_ENTRY* m_pObjMap = nullptr;
  HINSTANCE m_hInst = nullptr;
  GUID m_libid = GUID_NULL;

 protected:
  LONG volatile m_nLockCnt = 0;
};

// The module of the process: the last CComModule constructed.
extern CComModule* _pAtlModule;

// ---------------------------------------------------------------------------
// Objects

class CComMultiThreadModel {
 public:
  static ULONG Increment(LONG volatile* p) { return ULONG(InterlockedIncrement(p)); }
  static ULONG Decrement(LONG volatile* p) { return ULONG(InterlockedDecrement(p)); }
};

// One interface of an object: its IID and how to reach it from the object.
struct _ATL_INTMAP_ENTRY {
  const IID* piid;
  IUnknown* (*pfnGet)(void* pThis);
};

#define BEGIN_COM_MAP(x)                                           \
 public:                                                           \
  using _ComMapClass = x;                                          \
  IUnknown* GetUnknown() { return _GetEntries()[0].pfnGet(this); } \
  static const _ATL_INTMAP_ENTRY* _GetEntries() {                  \
    static const _ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY(x) \
  {&IID_##x,                   \
   [](void* pThis) -> IUnknown* { return static_cast<x*>(static_cast<_ComMapClass*>(pThis)); }},
#define END_COM_MAP()  \
  { nullptr, nullptr } \
  }                    \
  ;                    \
  return _entries;     \
  }

// Reference count and QueryInterface over the interface map; the first entry
// of the map is the object's identity (IUnknown).
template <class ThreadModel>
class CComObjectRootEx {
 public:
  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  static HRESULT InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                        void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    for (const _ATL_INTMAP_ENTRY* e = pEntries; e->piid != nullptr; ++e) {
      if (iid == *e->piid || (iid == IID_IUnknown && e == pEntries)) {
        IUnknown* itf = e->pfnGet(pThis);
        itf->AddRef();
        *ppvObject = itf;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }
  // Called once the object is built, before its first use; a failure
  // destroys it.
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

 protected:
  LONG volatile m_dwRef = 0;
};

// The object of class Base: IUnknown over Base's interface map, the object
// deleted with its last reference. Arguments go to Base's constructor.
// With bLockModule it locks the module for its lifetime (in a program
// without a module there is nothing to lock).
template <class Base, bool bLockModule>
class CComObjectOf final : public Base {
 public:
  template <class... Args>
  explicit CComObjectOf(Args&&... args) : Base(std::forward<Args>(args)...) {
    if constexpr (bLockModule)
      if (_pAtlModule != nullptr) _pAtlModule->Lock();
  }
  ~CComObjectOf() {
    this->FinalRelease();
    if constexpr (bLockModule)
      if (_pAtlModule != nullptr) _pAtlModule->Unlock();
  }
  STDMETHODIMP QueryInterface(REFIID iid, void** ppvObject) override {
    return Base::InternalQueryInterface(this, Base::_GetEntries(), iid, ppvObject);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return this->InternalAddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = this->InternalRelease();
    if (left == 0) delete this;
    return left;
  }
  static HRESULT CreateInstance(CComObjectOf** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = new (std::nothrow) CComObjectOf;
    if (*pp == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = (*pp)->FinalConstruct();
    if (FAILED(hr)) {
      delete *pp;
      *pp = nullptr;
    }
    return hr;
  }
};

// The creatable object of a server: the module stays while it lives.
template <class Base>
using CComObject = CComObjectOf<Base, true>;

// An object no server's life depends on: a class object, a view that a
// runtime function hands out, an object of a program that serves nobody.
template <class Base>
using CComObjectNoLock = CComObjectOf<Base, false>;

// Makes a T (a CComObject or CComObjectNoLock) and asks it for riid;
// aggregation is refused.
template <class T>
class CComCreator {
 public:
  static HRESULT CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pv != nullptr) return CLASS_E_NOAGGREGATION;
    T* object = nullptr;
    HRESULT hr = T::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    object->AddRef();
    hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
};

// The coclass base: the class's CLSID and creator.
template <class T, const CLSID* pclsid>
class CComCoClass {
 public:
  using _CreatorClass = CComCreator<CComObject<T>>;
  static const CLSID& GetObjectCLSID() { return *pclsid; }
};

#define DECLARE_REGISTRY_RESOURCEID(x) static constexpr UINT kRegistryResourceId = x;

// The class object of one object-map entry, or of a class a program
// publishes itself: CreateInstance through the creator, LockServer through
// pModule, the module whose server a client's lock keeps running (null: the
// program has no server module, or the class is in-process and its code
// stays loaded anyway). It is made holding one reference, so a static one is
// never deleted.
class CComClassFactory final : public IClassFactory {
 public:
  explicit CComClassFactory(_ATL_CREATORFUNC pfnCreateInstance, CComModule* pModule = nullptr)
      : m_pfnCreateInstance(pfnCreateInstance), m_pModule(pModule) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppvObject) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  STDMETHODIMP LockServer(BOOL fLock) override;

 private:
  _ATL_CREATORFUNC m_pfnCreateInstance;
  CComModule* m_pModule;
  LONG volatile m_dwRef = 1;
};
