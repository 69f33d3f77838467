// The server framework: module and object map, lock count, registrar
// scripts and the type library read back.
#include "vlt/atlbase.h"

#include <string>
#include <vector>

#include "com_test_object.h"
#include "internal/com.h"
#include "machine_root_test.h"
#include "typelib_dump.h"
#include "vlt/module.h"
#include "vlt/registry.h"
#include "vlt/text.h"
#include "vlt/typelib.h"

namespace {

// {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B50}
DEFINE_GUID(CLSID_FrameworkObject, 0x5B0E7C1A, 0x3D42, 0x4E8F, 0x9A, 0x61, 0x2C, 0x7D, 0x8E, 0x4F,
            0x1B, 0x50);
// {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B51}
DEFINE_GUID(LIBID_FrameworkLib, 0x5B0E7C1A, 0x3D42, 0x4E8F, 0x9A, 0x61, 0x2C, 0x7D, 0x8E, 0x4F,
            0x1B, 0x51);

// Its registry entries come from registrar script 201. LiveObjects reports the lock count of the
// module _pAtlModule points at, which the tests compare with module_.
class CFrameworkObject : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CFrameworkObject, &CLSID_FrameworkObject>,
                         public ITestObject,
                         public ITestCounter {
 public:
  // 201 selects the kScript201 rows through kScripts. RegisterServer and UnregisterServer apply
  // those rows.
  DECLARE_REGISTRY_RESOURCEID(201)
  BEGIN_COM_MAP(CFrameworkObject)
  COM_INTERFACE_ENTRY(ITestObject)
  COM_INTERFACE_ENTRY(ITestCounter)
  END_COM_MAP()

  STDMETHODIMP Echo(LPCWSTR psz, LONG l, BSTR* pbstrOut, LONG* plOut) override {
    *pbstrOut = SysAllocString(psz);
    *plOut = l;
    return S_OK;
  }
  STDMETHODIMP Block() override { return E_NOTIMPL; }
  STDMETHODIMP LiveObjects(LONG* plCount) override {
    *plCount = _pAtlModule->GetLockCount();
    return S_OK;
  }
};

// module_.Init takes this map, so registration and RegisterClassObjects see this single class.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_FrameworkObject, CFrameworkObject)
END_OBJECT_MAP()

#define FRAMEWORK_CLSID u"{5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B50}"
constexpr vlt::RegistrarRow kScript201[] = {
    {u"Framework.Object.1", vlt::RegKeyRule::kNormal, nullptr, u"Framework object"},
    {u"Framework.Object.1\\CLSID", vlt::RegKeyRule::kNormal, nullptr, FRAMEWORK_CLSID},
    {u"CLSID", vlt::RegKeyRule::kKept, nullptr, nullptr},
    {u"CLSID\\" FRAMEWORK_CLSID, vlt::RegKeyRule::kReplaced, nullptr, u"Framework object"},
    {u"CLSID\\" FRAMEWORK_CLSID u"\\ProgID", vlt::RegKeyRule::kNormal, nullptr,
     u"Framework.Object.1"},
    {u"CLSID\\" FRAMEWORK_CLSID u"\\LocalService", vlt::RegKeyRule::kNormal, nullptr, u"%MODULE%"},
};
// Pairs resource id 201 with its rows. An id with no entry, such as 999 below, yields
// ERROR_RESOURCE_NAME_NOT_FOUND.
constexpr vlt::RegistrarScript kScripts[] = {{201, kScript201}};
const vlt::RegistrarScripts g_scripts(kScripts);

// dwlTime takes 8 bytes at 0 and sOffset 2 bytes at 8. Padding moves the pointer pszText to 16,
// for 24 bytes in all: the size and offsets the read-back test expects.
struct tagFRAMEWORK_RECORD {
  ULONGLONG dwlTime;
  SHORT sOffset;
  LPWSTR pszText;
};
// The dump puts Echo in vtable slot 3 and Block in 4, after the three IUnknown slots.
constexpr vlt::TypeLibMember kMethods[] = {{u"Echo", VT_HRESULT, 4, 0},
                                           {u"Block", VT_HRESULT, 0, 0}};
// In the dump these types print as numbers: VT_UI8 21, VT_I2 2, VT_LPWSTR 31.
constexpr vlt::TypeLibMember kFields[] = {
    {u"dwlTime", VT_UI8, 0, offsetof(tagFRAMEWORK_RECORD, dwlTime)},
    {u"sOffset", VT_I2, 0, offsetof(tagFRAMEWORK_RECORD, sOffset)},
    {u"pszText", VT_LPWSTR, 0, offsetof(tagFRAMEWORK_RECORD, pszText)},
};
constexpr GUID kImplemented[] = {IID_ITestObject};
// This order is the library's type index order: 0 interface, 1 record, 2 coclass. An index of 3
// does not exist.
constexpr vlt::TypeLibType kTypes[] = {
    {TKIND_INTERFACE, u"ITestObject", IID_ITestObject, nullptr, 0, kMethods, {}, {}},
    {TKIND_RECORD,
     u"tagFRAMEWORK_RECORD",
     GUID_NULL,
     nullptr,
     sizeof(tagFRAMEWORK_RECORD),
     {},
     kFields,
     {}},
    {TKIND_COCLASS,
     u"FrameworkObject",
     CLSID_FrameworkObject,
     u"Framework object",
     0,
     {},
     {},
     kImplemented},
};
// Version 1.0 and lcid 0x409 become the TypeLib\{LIBID}\1.0\409 registry path and the "1.0 lcid
// 409" of the dump.
constexpr vlt::TypeLibDescriptor kTypeLib = {
    LIBID_FrameworkLib, 1, 0, 0x409, u"FrameworkLib", u"Framework 1.0 Type Library", kTypes};
// Type library resource 1, which LoadTypeLib finds when given the program path alone.
const vlt::TypeLibResource g_typelib(1, kTypeLib);

// A module whose Unlock counts the calls that reach it.
class CTestModule : public CComModule {
 public:
  // Counts each call that reaches this module's Unlock. The tests use it to tell whether releases
  // and LockServer(FALSE) went through module_.
  LONG Unlock() override {
    ++unlocks;
    return CComModule::Unlock();
  }
  int unlocks = 0;
};

class FrameworkTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Receives the object map and the library id. Registration uses the id for the TypeLib and
    // Interface keys.
    module_.Init(ObjectMap, nullptr, &LIBID_FrameworkLib);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: module, then COM, then the machine root.
    module_.Term();
    CoUninitialize();
    MachineRootTest::TearDown();
  }
  CTestModule module_;
};

std::u16string ProgramPath() {
  WCHAR path[MAX_PATH + 1];
  // GetModuleFileNameW returns the count of characters written, and that count sizes the string.
  return std::u16string(path, GetModuleFileNameW(nullptr, path, MAX_PATH + 1));
}

bool KeyExists(const std::u16string& subkey) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

std::u16string Value(const std::u16string& subkey, LPCWSTR name = nullptr) {
  std::u16string text;
  // "<missing>" stands for an absent key or value, so a failed read shows in the expectation
  // message.
  return vlt::internal::ReadClassesRootString(subkey, name, &text) ? text : u"<missing>";
}

TEST_F(FrameworkTest, RegisteringTwiceReplacesTheClassKeyAndUnregisteringKeepsTheParents) {
  const std::u16string clsid_key = u"CLSID\\" FRAMEWORK_CLSID;
  ASSERT_EQ(module_.RegisterServer(TRUE), S_OK);
  // A stray subkey under the replaced key is gone after the second pass.
  HKEY stray;
  // Adds a key the script does not contain, under the key the script marks kReplaced.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (clsid_key + u"\\InprocServer32").c_str(), 0,
                            nullptr, 0, KEY_WRITE, nullptr, &stray, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(stray);
  // A second registration deletes the kReplaced key with its subkeys before writing it again, so
  // the stray key goes.
  ASSERT_EQ(module_.RegisterServer(TRUE), S_OK);
  EXPECT_FALSE(KeyExists(clsid_key + u"\\InprocServer32"));
  EXPECT_EQ(Value(clsid_key), u"Framework object");
  EXPECT_EQ(Value(clsid_key + u"\\ProgID"), u"Framework.Object.1");
  // The %MODULE% placeholder in the script expands to the running program's path.
  EXPECT_EQ(Value(clsid_key + u"\\LocalService"), ProgramPath());
  EXPECT_EQ(Value(u"Framework.Object.1\\CLSID"), FRAMEWORK_CLSID);
  const std::u16string lib_key = u"TypeLib\\{5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B51}\\1.0";
  EXPECT_EQ(Value(lib_key), u"Framework 1.0 Type Library");
  EXPECT_EQ(Value(lib_key + u"\\409\\win64"), ProgramPath());
  const std::u16string itf_key = u"Interface\\" + vlt::internal::GuidText(IID_ITestObject);
  EXPECT_EQ(Value(itf_key), u"ITestObject");
  EXPECT_EQ(Value(itf_key + u"\\TypeLib"), u"{5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B51}");
  // A named Version value beside the default value holds the library's major.minor.
  EXPECT_EQ(Value(itf_key + u"\\TypeLib", u"Version"), u"1.0");
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Framework.Object.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_FrameworkObject);

  // Removes the kNormal and kReplaced keys and the type library and interface keys. CLSID stays
  // because the script marks it kKept.
  ASSERT_EQ(module_.UnregisterServer(TRUE), S_OK);
  EXPECT_FALSE(KeyExists(clsid_key));
  EXPECT_FALSE(KeyExists(u"Framework.Object.1"));
  EXPECT_TRUE(KeyExists(u"CLSID"));  // kept
  EXPECT_FALSE(KeyExists(u"TypeLib\\{5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B51}"));
  EXPECT_FALSE(KeyExists(itf_key));
  // Unregistering what is not registered is no error.
  EXPECT_EQ(module_.UnregisterServer(FALSE), S_OK);
  // No script is registered under 999.
  EXPECT_EQ(module_.UpdateRegistryFromResource(999, TRUE),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST_F(FrameworkTest, TypeLibraryReadBack) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(ProgramPath().c_str(), &lib), S_OK);
  EXPECT_EQ(
      vlt::testing::DumpTypeLib(lib),
      "library FrameworkLib {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B51} 1.0 lcid 409 \"Framework "
      "1.0 Type Library\"\n"
      "interface ITestObject {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B01}\n"
      "  method 3 Echo params 4\n"
      "  method 4 Block params 0\n"
      "record tagFRAMEWORK_RECORD size 24\n"
      "  field 0 dwlTime vt 21\n"
      "  field 8 sOffset vt 2\n"
      "  field 16 pszText vt 31\n"
      "coclass FrameworkObject {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B50} \"Framework object\"\n");
  ITypeInfo* info = nullptr;
  EXPECT_EQ(lib->GetTypeInfo(3, &info), TYPE_E_ELEMENTNOTFOUND);
  lib->Release();
  // A backslash and a number after the path ask for type library resource 2, which the program
  // does not have.
  EXPECT_EQ(LoadTypeLib((ProgramPath() + u"\\2").c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
  // A file without any type library resource fails the same way.
  EXPECT_EQ(LoadTypeLib(u"/bin/sh", &lib), TYPE_E_CANTLOADLIBRARY);
}

TEST_F(FrameworkTest, ObjectsAndServerLocksCountThroughTheModule) {
  // Publishes the map's class objects for local activation, so the CoCreateInstance below finds
  // them.
  ASSERT_EQ(module_.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE), S_OK);
  // Through the class object published for local activation, as a client
  // of another process would reach it.
  ITestObject* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FrameworkObject, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  ITestCounter* counter = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  LONG locks = 0;
  EXPECT_EQ(counter->LiveObjects(&locks), S_OK);
  // One live object holds one module lock. Asking it for a second interface adds none.
  EXPECT_EQ(locks, 1);
  counter->Release();
  object->Release();
  EXPECT_EQ(module_.GetLockCount(), 0);
  // Releasing the last reference unlocked the module once.
  EXPECT_EQ(module_.unlocks, 1);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_FrameworkObject, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // Locks the module while no object is alive.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(module_.GetLockCount(), 1);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(module_.GetLockCount(), 0);
  // This second unlock comes from LockServer(FALSE).
  EXPECT_EQ(module_.unlocks, 2);
  factory->Release();
  EXPECT_EQ(module_.RevokeClassObjects(), S_OK);
}

// As an in-process class of the program, the mail component's, is made:
// neither its objects nor a client's server lock keep the server running.
TEST_F(FrameworkTest, ObjectsAndClassObjectsOfNoModuleLeaveItsCountAlone) {
  // Objects made through CComObjectNoLock by a factory created here touch no module lock.
  CComClassFactory factory(&CComCreator<CComObjectNoLock<CFrameworkObject>>::CreateInstance);
  ITestCounter* counter = nullptr;
  ASSERT_EQ(factory.CreateInstance(nullptr, IID_ITestCounter, reinterpret_cast<void**>(&counter)),
            S_OK);
  LONG locks = -1;
  EXPECT_EQ(counter->LiveObjects(&locks), S_OK);
  // LiveObjects still reads the module's count, which nothing has locked.
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(factory.LockServer(TRUE), S_OK);
  EXPECT_EQ(module_.GetLockCount(), 0);
  EXPECT_EQ(factory.LockServer(FALSE), S_OK);
  // A result of 0 means the last reference went and the object was destroyed, still without an
  // Unlock on module_.
  EXPECT_EQ(counter->Release(), 0u);
  EXPECT_EQ(module_.GetLockCount(), 0);
  EXPECT_EQ(module_.unlocks, 0);
}

}  // namespace
