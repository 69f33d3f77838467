// The COM server framework: module, class factory and registrar.
#include "vlt/atlbase.h"

#include <mutex>
#include <string>
#include <vector>

#include "internal/com.h"
#include "vlt/module.h"
#include "vlt/registry.h"
#include "vlt/typelib.h"

// Points at the most recently constructed CComModule. Its destructor clears it only if it still
// points at that module.
CComModule* _pAtlModule = nullptr;

namespace {

struct ScriptTable {
  std::mutex mutex;
  std::vector<vlt::RegistrarScript> scripts;
};

// A function-local static, so the table is built on first use, whichever file's static
// RegistrarScripts constructor runs first.
ScriptTable& Scripts() {
  static ScriptTable table;
  return table;
}

HRESULT FromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Replaces every %MODULE%. The search resumes after the inserted path, so a path that itself
// contains %MODULE% is not expanded again. For example, "\"%MODULE%\" -x" with /a/b.so gives
// "\"/a/b.so\" -x".
std::u16string Substituted(LPCWSTR data, const std::u16string& module_path) {
  std::u16string text(data);
  static constexpr std::u16string_view kModule = u"%MODULE%";
  for (size_t at = text.find(kModule); at != std::u16string::npos;
       at = text.find(kModule, at + module_path.size()))
    text.replace(at, kModule.size(), module_path);
  return text;
}

// All kReplaced trees are deleted before any key is created, so no later deletion removes keys
// this call has just written. A key that is already absent is not an error.
HRESULT Register(std::span<const vlt::RegistrarRow> rows, const std::u16string& module_path) {
  for (const vlt::RegistrarRow& row : rows) {
    if (row.rule != vlt::RegKeyRule::kReplaced) continue;
    LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, row.key);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return FromStatus(status);
  }
  for (const vlt::RegistrarRow& row : rows) {
    HKEY key;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, row.key, 0, nullptr, 0, KEY_WRITE, nullptr,
                                     &key, nullptr);
    if (status != ERROR_SUCCESS) return FromStatus(status);
    // A row with null data only creates its key. The value is REG_SZ and its size counts the
    // terminator, so "abc" takes 8 bytes.
    if (row.data != nullptr) {
      const std::u16string data = Substituted(row.data, module_path);
      status =
          RegSetValueExW(key, row.valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                         static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
    }
    // The key is closed before the status check, so a failed write still releases the handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return FromStatus(status);
  }
  return S_OK;
}

// Rows are walked in reverse, so keys come out in the opposite order to their creation. Every row
// except kKept ones is deleted as a whole tree.
HRESULT Unregister(std::span<const vlt::RegistrarRow> rows) {
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    if (row->rule == vlt::RegKeyRule::kKept) continue;
    LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, row->key);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return FromStatus(status);
  }
  return S_OK;
}

// Returns exactly the n characters GetModuleFileNameW reports, so a call that reports 0 gives an
// empty path.
std::u16string ModulePath(HINSTANCE module) {
  WCHAR path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH + 1);
  return std::u16string(path, n);
}

}  // namespace

// Appends without checking ids, so the same id may be registered more than once.
vlt::RegistrarScripts::RegistrarScripts(std::span<const RegistrarScript> scripts) {
  ScriptTable& table = Scripts();
  std::lock_guard lock(table.mutex);
  table.scripts.insert(table.scripts.end(), scripts.begin(), scripts.end());
}

HRESULT vlt::ApplyRegistrarScript(UINT id, BOOL bRegister, LPCWSTR pszModulePath) {
  std::span<const RegistrarRow> rows;
  {
    ScriptTable& table = Scripts();
    std::lock_guard lock(table.mutex);
    // The loop keeps the last match, so a later script with the same id wins over an earlier one.
    for (const RegistrarScript& script : table.scripts)
      if (script.id == id) rows = script.rows;
  }
  // Both a missing id and a script without rows end here.
  if (rows.empty()) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
  return bRegister ? Register(rows, pszModulePath) : Unregister(rows);
}

CComModule::CComModule() { _pAtlModule = this; }

CComModule::~CComModule() {
  if (_pAtlModule == this) _pAtlModule = nullptr;
}

// A null plibid leaves m_libid as it was.
HRESULT CComModule::Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID* plibid) {
  m_pObjMap = p;
  m_hInst = h;
  if (plibid != nullptr) m_libid = *plibid;
  return S_OK;
}

void CComModule::Term() { RevokeClassObjects(); }

LONG CComModule::Lock() { return InterlockedIncrement(&m_nLockCnt); }

LONG CComModule::Unlock() { return InterlockedDecrement(&m_nLockCnt); }

// Entries that already hold a factory are skipped, so a repeated call registers only the missing
// ones. A failure returns at once, and earlier entries stay registered.
HRESULT CComModule::RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags) {
  if (m_pObjMap == nullptr) return S_OK;
  for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e->pclsid != nullptr; ++e) {
    if (e->pCF != nullptr) continue;
    auto* factory = new (std::nothrow) CComClassFactory(e->pfnCreateInstance, this);
    if (factory == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = CoRegisterClassObject(*e->pclsid, factory, dwClsContext, dwFlags, &e->dwRegister);
    if (FAILED(hr)) {
      factory->Release();
      return hr;
    }
    e->pCF = factory;
  }
  return S_OK;
}

// Keeps going past a failed revoke so every entry is still released and cleared. The last failure
// is returned.
HRESULT CComModule::RevokeClassObjects() {
  if (m_pObjMap == nullptr) return S_OK;
  HRESULT result = S_OK;
  for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e->pclsid != nullptr; ++e) {
    if (e->pCF == nullptr) continue;
    HRESULT hr = CoRevokeClassObject(e->dwRegister);
    if (FAILED(hr)) result = hr;
    e->pCF->Release();
    e->pCF = nullptr;
    e->dwRegister = 0;
  }
  return result;
}

HRESULT CComModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister) {
  return vlt::ApplyRegistrarScript(nResID, bRegister, ModulePath(m_hInst).c_str());
}

// A non-null pCLSID limits the work to matching entries. The type library is registered only after
// every script has succeeded.
HRESULT CComModule::RegisterServer(BOOL bRegTypeLib, const CLSID* pCLSID) {
  for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e != nullptr && e->pclsid != nullptr; ++e) {
    if (pCLSID != nullptr && *pCLSID != *e->pclsid) continue;
    HRESULT hr = UpdateRegistryFromResource(e->nRegistryResourceId, TRUE);
    if (FAILED(hr)) return hr;
  }
  return bRegTypeLib ? RegisterTypeLib() : S_OK;
}

HRESULT CComModule::UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID) {
  for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e != nullptr && e->pclsid != nullptr; ++e) {
    if (pCLSID != nullptr && *pCLSID != *e->pclsid) continue;
    HRESULT hr = UpdateRegistryFromResource(e->nRegistryResourceId, FALSE);
    if (FAILED(hr)) return hr;
  }
  return bUnRegTypeLib ? UnRegisterTypeLib() : S_OK;
}

// The module path carries no "\N" suffix, so type-library resource 1 is loaded.
HRESULT CComModule::RegisterTypeLib() {
  const std::u16string path = ModulePath(m_hInst);
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(path.c_str(), &lib);
  if (FAILED(hr)) return hr;
  hr = ::RegisterTypeLib(lib, path.c_str(), nullptr);
  lib->Release();
  return hr;
}

HRESULT CComModule::UnRegisterTypeLib() {
  const std::u16string path = ModulePath(m_hInst);
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(path.c_str(), &lib);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = lib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    hr = ::UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                             attr->syskind);
    lib->ReleaseTLibAttr(attr);
  }
  lib->Release();
  return hr;
}

// Both accepted IIDs yield the same IClassFactory pointer, and a reference is added for the
// caller.
HRESULT CComClassFactory::QueryInterface(REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) {
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  *ppvObject = static_cast<IClassFactory*>(this);
  return S_OK;
}

ULONG CComClassFactory::AddRef() { return ULONG(InterlockedIncrement(&m_dwRef)); }

ULONG CComClassFactory::Release() {
  ULONG left = ULONG(InterlockedDecrement(&m_dwRef));
  if (left == 0) delete this;
  return left;
}

HRESULT CComClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  return m_pfnCreateInstance(pUnkOuter, riid, ppvObject);
}

// Lock and unlock change the module's lock count. A factory without a module ignores the call.
HRESULT CComClassFactory::LockServer(BOOL fLock) {
  if (m_pModule == nullptr) return S_OK;
  if (fLock)
    m_pModule->Lock();
  else
    m_pModule->Unlock();
  return S_OK;
}
