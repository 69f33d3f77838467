// Type libraries declared in code, read back through ITypeLib and ITypeInfo,
// and their registry entries.
//
// The descriptors are static data of the program; the ITypeLib and
// ITypeInfo objects are thin reference-counted views of them on the
// framework's object root, and the attribute structures they hand out are
// copies the caller releases.
#include "vlt/typelib.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/com.h"
#include "vlt/atlbase.h"
#include "vlt/module.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace {

// The table keeps only the descriptor's address, so the descriptor must outlive every lookup and
// every view made from it.
struct Resource {
  UINT id;
  const vlt::TypeLibDescriptor* descriptor;
};

// The mutex guards the vector between TypeLibResource constructors and LoadTypeLib. Entries are
// only appended, and with duplicate ids LoadTypeLib uses the first one.
struct ResourceTable {
  std::mutex mutex;
  std::vector<Resource> resources;
};

// A function-local static is built on first use, so a TypeLibResource constructed during static
// initialization of another file still finds a ready table.
ResourceTable& Resources() {
  static ResourceTable table;
  return table;
}

// Sets the BSTR out pointers that are not null.
HRESULT Document(LPCOLESTR name, LPCOLESTR help, BSTR* pBstrName, BSTR* pBstrDocString,
                 DWORD* pdwHelpContext, BSTR* pBstrHelpFile) {
  if (pBstrName != nullptr) *pBstrName = SysAllocString(name);
  // A null help string leaves the doc string null rather than an allocated empty BSTR.
  if (pBstrDocString != nullptr) *pBstrDocString = help != nullptr ? SysAllocString(help) : nullptr;
  // No help context or help file is kept, so these are always zero and null.
  if (pdwHelpContext != nullptr) *pdwHelpContext = 0;
  if (pBstrHelpFile != nullptr) *pBstrHelpFile = nullptr;
  return S_OK;
}

// Makes a view T with one reference for the caller. Views lock no module:
// a server's type library read back keeps no server running.
template <class T, class... Args>
T* NewView(Args&&... args) {
  auto* view = new CComObjectNoLock<T>(std::forward<Args>(args)...);
  view->AddRef();
  return view;
}

// A view of one type within a descriptor. It holds references to both the library and the type, so
// both must outlive it. Each structure it hands out is allocated with new and must go back to the
// matching Release method, which deletes it.
class CTypeInfo : public CComObjectRootEx<CComMultiThreadModel>, public ITypeInfo {
 public:
  BEGIN_COM_MAP(CTypeInfo)
  COM_INTERFACE_ENTRY(ITypeInfo)
  END_COM_MAP()

  CTypeInfo(const vlt::TypeLibDescriptor& lib, const vlt::TypeLibType& type)
      : lib_(lib), type_(type) {}

  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) override {
    if (ppTypeAttr == nullptr) return E_INVALIDARG;
    auto* attr = new TYPEATTR{};
    attr->guid = type_.guid;
    attr->lcid = lib_.lcid;
    attr->typekind = type_.typekind;
    // Records report their declared instance size, and every other kind reports one pointer (8
    // bytes on a 64-bit build).
    attr->cbSizeInstance =
        type_.typekind == TKIND_RECORD ? type_.cbSizeInstance : ULONG{sizeof(void*)};
    attr->cFuncs = static_cast<WORD>(type_.methods.size());
    attr->cVars = static_cast<WORD>(type_.fields.size());
    // An interface always counts exactly one implemented type, its base. Other kinds count their
    // implemented list.
    attr->cImplTypes = static_cast<WORD>(
        type_.typekind == TKIND_INTERFACE ? 1 : type_.implemented.size());  // IUnknown
    *ppTypeAttr = attr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override {
    if (ppFuncDesc == nullptr) return E_INVALIDARG;
    if (index >= type_.methods.size()) return TYPE_E_ELEMENTNOTFOUND;
    // The member id is the index itself, so GetDocumentation with that id names the same method.
    // The vtable offset is (3 + index) pointers: index 2 on a 64-bit build gives 40.
    const vlt::TypeLibMember& m = type_.methods[index];
    // After the three methods of IUnknown.
    *ppFuncDesc = new FUNCDESC{static_cast<MEMBERID>(index),
                               FUNC_PUREVIRTUAL,
                               INVOKE_FUNC,
                               m.cParams,
                               static_cast<SHORT>((3 + index) * sizeof(void*)),
                               ELEMDESC{TYPEDESC{m.vt}}};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) override {
    if (ppVarDesc == nullptr) return E_INVALIDARG;
    if (index >= type_.fields.size()) return TYPE_E_ELEMENTNOTFOUND;
    // The member id is again the index. The instance offset comes from the descriptor's oInst
    // unchanged.
    const vlt::TypeLibMember& f = type_.fields[index];
    *ppVarDesc = new VARDESC{static_cast<MEMBERID>(index), f.oInst, ELEMDESC{TYPEDESC{f.vt}},
                             VAR_PERINSTANCE};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                             DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
    // MEMBERID_NIL documents the type itself, including its help string. Members get only their
    // name.
    if (memid == MEMBERID_NIL)
      return Document(type_.name, type_.helpString, pBstrName, pBstrDocString, pdwHelpContext,
                      pBstrHelpFile);
    // Records are documented by field index and all other kinds by method index, matching the ids
    // that GetVarDesc and GetFuncDesc hand out. The memid < 0 test rejects negative ids before
    // they are cast to size_t.
    const auto& members = type_.typekind == TKIND_RECORD ? type_.fields : type_.methods;
    if (memid < 0 || static_cast<size_t>(memid) >= members.size()) return TYPE_E_ELEMENTNOTFOUND;
    return Document(members[memid].name, nullptr, pBstrName, pBstrDocString, pdwHelpContext,
                    pBstrHelpFile);
  }
  // These only delete, so they must be given only structures that a CTypeInfo allocated.
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) override { delete pFuncDesc; }
  void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) override { delete pVarDesc; }

 private:
  const vlt::TypeLibDescriptor& lib_;
  const vlt::TypeLibType& type_;
};

// A view of one descriptor. GetTypeInfo makes a fresh CTypeInfo on every call, so two calls for
// the same index return different objects.
class CTypeLib : public CComObjectRootEx<CComMultiThreadModel>, public ITypeLib {
 public:
  BEGIN_COM_MAP(CTypeLib)
  COM_INTERFACE_ENTRY(ITypeLib)
  END_COM_MAP()

  explicit CTypeLib(const vlt::TypeLibDescriptor& lib) : lib_(lib) {}

  UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return UINT(lib_.types.size()); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    // The out pointer is cleared before the range check, so a failure leaves it null.
    if (index >= lib_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = NewView<CTypeInfo>(lib_, lib_.types[index]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (pTKind == nullptr) return E_INVALIDARG;
    if (index >= lib_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = lib_.types[index].typekind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (ppTinfo == nullptr) return E_INVALIDARG;
    *ppTinfo = nullptr;
    // GUID_NULL never matches, even for a type whose guid is null. Otherwise the first type with
    // that guid wins.
    for (UINT i = 0; i < lib_.types.size(); ++i)
      if (lib_.types[i].guid == guid && guid != GUID_NULL) return GetTypeInfo(i, ppTinfo);
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (ppTLibAttr == nullptr) return E_INVALIDARG;
    *ppTLibAttr =
        new TLIBATTR{lib_.libid, lib_.lcid, SYS_WIN64, lib_.wMajorVerNum, lib_.wMinorVerNum, 0};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                             DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
    // Index -1 documents the library itself, and any other negative index is not found.
    if (index == -1)
      return Document(lib_.name, lib_.helpString, pBstrName, pBstrDocString, pdwHelpContext,
                      pBstrHelpFile);
    if (index < 0 || static_cast<size_t>(index) >= lib_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    return Document(lib_.types[index].name, lib_.types[index].helpString, pBstrName, pBstrDocString,
                    pdwHelpContext, pBstrHelpFile);
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

  // RegisterTypeLib casts its ITypeLib to CTypeLib to reach this, so it must be given a library
  // made by LoadTypeLib here.
  const vlt::TypeLibDescriptor& descriptor() const { return lib_; }

 private:
  const vlt::TypeLibDescriptor& lib_;
};

// LoadTypeLib accepts only this path, optionally followed by a backslash and a resource number.
std::u16string ProgramPath() {
  WCHAR path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  return std::u16string(path, n);
}

// Creates SUBKEY of HKCR with DATA as its default value (null: none).
LSTATUS SetKey(const std::u16string& subkey, LPCWSTR name, const std::u16string* data) {
  HKEY key;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, 0, KEY_WRITE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // A null name writes the key's default value. The size counts the terminating null, so a 5-unit
  // text writes (5 + 1) * 2 = 12 bytes.
  if (data != nullptr)
    status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data->c_str()),
                            static_cast<DWORD>((data->size() + 1) * sizeof(WCHAR)));
  // The key is closed whether or not the write succeeded, and the write's status is returned.
  RegCloseKey(key);
  return status;
}

// Decimal, as in the registry's version keys: major 2, minor 10 gives "2.10".
std::u16string VersionText(WORD major, WORD minor) {
  return vlt::Utf8ToUtf16(std::to_string(major) + "." + std::to_string(minor));
}

std::u16string HexText(DWORD v) {
  // Lowercase hex without padding: lcid 0x409 gives "409", and 0 gives "0".
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return vlt::Utf8ToUtf16(text);
}

}  // namespace

vlt::TypeLibResource::TypeLibResource(UINT id, const TypeLibDescriptor& descriptor) {
  ResourceTable& table = Resources();
  // Constructors may run on several threads, so the append is locked. Only the address is stored,
  // so the descriptor must outlive the table's use of it.
  std::lock_guard lock(table.mutex);
  table.resources.push_back({id, &descriptor});
}

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (szFile == nullptr || pptlib == nullptr) return E_INVALIDARG;
  *pptlib = nullptr;
  std::u16string file(szFile);
  UINT id = 1;
  const std::u16string program = ProgramPath();
  // The size test ensures at least one character after the backslash. For example, program + "\\3"
  // selects resource 3, while the bare program path selects resource 1.
  if (file.size() > program.size() + 1 && file.compare(0, program.size(), program) == 0 &&
      file[program.size()] == u'\\') {
    const std::string number = vlt::Utf16ToUtf8(file.substr(program.size() + 1));
    // Digits only: signs, spaces and an empty suffix are all rejected before stoul.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
      return TYPE_E_CANTLOADLIBRARY;
    id = static_cast<UINT>(std::stoul(number));
    // The suffix is cut off so that the exact, case-sensitive path comparison below passes.
    file.resize(program.size());
  }
  if (file != program) return TYPE_E_CANTLOADLIBRARY;
  ResourceTable& table = Resources();
  std::lock_guard lock(table.mutex);
  for (const Resource& r : table.resources) {
    if (r.id == id) {
      *pptlib = NewView<CTypeLib>(*r.descriptor);
      return S_OK;
    }
  }
  return TYPE_E_CANTLOADLIBRARY;
}

// Writes, under HKEY_CLASSES_ROOT, the key TypeLib\libid\major.minor with the title, FLAGS,
// HELPDIR and lcid\win64 holding the path, then an Interface key for each interface. It stops at
// the first failed write, and keys already written stay in place.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  if (ptlib == nullptr || szFullPath == nullptr) return E_INVALIDARG;
  const vlt::TypeLibDescriptor& lib = static_cast<CTypeLib*>(ptlib)->descriptor();
  const std::u16string libid = vlt::internal::GuidText(lib.libid);
  const std::u16string version = VersionText(lib.wMajorVerNum, lib.wMinorVerNum);
  const std::u16string base = u"TypeLib\\" + libid + u"\\" + version;
  // The help string is used as the title when present, else the library name.
  const std::u16string title = lib.helpString != nullptr ? lib.helpString : lib.name;
  const std::u16string path = szFullPath;
  // Without szHelpDir, the help directory is the path up to its last '/': "/opt/app/lib.tlb" gives
  // "/opt/app". A path with no '/' is kept whole, because rfind returns npos.
  std::u16string help_dir = szHelpDir != nullptr ? szHelpDir : path.substr(0, path.rfind(u'/'));
  const std::u16string flags = u"0";
  LSTATUS status = SetKey(base, nullptr, &title);
  if (status == ERROR_SUCCESS) status = SetKey(base + u"\\FLAGS", nullptr, &flags);
  if (status == ERROR_SUCCESS) status = SetKey(base + u"\\HELPDIR", nullptr, &help_dir);
  if (status == ERROR_SUCCESS)
    status = SetKey(base + u"\\" + HexText(lib.lcid) + u"\\win64", nullptr, &path);
  // Only interfaces get Interface entries. Records and other kinds are skipped.
  for (const vlt::TypeLibType& type : lib.types) {
    if (status != ERROR_SUCCESS) break;
    if (type.typekind != TKIND_INTERFACE) continue;
    const std::u16string key = u"Interface\\" + vlt::internal::GuidText(type.guid);
    const std::u16string name = type.name;
    status = SetKey(key, nullptr, &name);
    // The same TypeLib subkey receives the libid as its default value and the version as its
    // Version value.
    if (status == ERROR_SUCCESS) status = SetKey(key + u"\\TypeLib", nullptr, &libid);
    if (status == ERROR_SUCCESS) status = SetKey(key + u"\\TypeLib", u"Version", &version);
  }
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                          SYSKIND syskind) {
  // Interfaces are removed by owner for every version of the library, before the version key is
  // even checked.
  const std::u16string libid = vlt::internal::GuidText(libID);
  const std::u16string lib_key = u"TypeLib\\" + libid;
  // The interfaces that name this library.
  HKEY interfaces;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Interface", 0, KEY_READ, &interfaces) == ERROR_SUCCESS) {
    // Names are collected first and deleted only after enumeration ends, because deleting during
    // an indexed enumeration would shift the indexes and skip keys.
    std::vector<std::u16string> mine;
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
      DWORD cch = 256;
      if (RegEnumKeyExW(interfaces, i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      std::u16string owner;
      // The comparison ignores case, so GUID text written with either hex case is still matched.
      if (vlt::internal::ReadClassesRootString(u"Interface\\" + std::u16string(name) + u"\\TypeLib",
                                               nullptr, &owner) &&
          lstrcmpiW(owner.c_str(), libid.c_str()) == 0)
        mine.emplace_back(name);
    }
    RegCloseKey(interfaces);
    for (const auto& iid : mine) RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"Interface\\" + iid).c_str());
  }
  LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT,
                                  (lib_key + u"\\" + VersionText(wVerMajor, wVerMinor)).c_str());
  // A missing version key returns TYPE_E_LIBNOTREGISTERED, but any interface keys removed above
  // stay removed.
  if (status != ERROR_SUCCESS) return TYPE_E_LIBNOTREGISTERED;
  HKEY key;
  // The library key itself is deleted only once no version subkey remains under it.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, lib_key.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD subkeys = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (subkeys == 0) RegDeleteKeyW(HKEY_CLASSES_ROOT, lib_key.c_str());
  }
  return S_OK;
}
