// A test interface with its marshaller, the class the test server
// publishes, and registry help for the COM tests.
#pragma once

#include <string>

#include "vlt/oleauto.h"

// {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B01}
DEFINE_GUID(IID_ITestObject, 0x5B0E7C1A, 0x3D42, 0x4E8F, 0x9A, 0x61, 0x2C, 0x7D, 0x8E, 0x4F, 0x1B,
            0x01);
// {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B02}
DEFINE_GUID(IID_ITestCounter, 0x5B0E7C1A, 0x3D42, 0x4E8F, 0x9A, 0x61, 0x2C, 0x7D, 0x8E, 0x4F, 0x1B,
            0x02);
// {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B10}
DEFINE_GUID(CLSID_TestObject, 0x5B0E7C1A, 0x3D42, 0x4E8F, 0x9A, 0x61, 0x2C, 0x7D, 0x8E, 0x4F, 0x1B,
            0x10);

struct ITestObject : public IUnknown {
  // *pbstrOut: a copy of psz (null for null); *plOut: l.
  virtual HRESULT STDMETHODCALLTYPE Echo(LPCWSTR psz, LONG l, BSTR* pbstrOut, LONG* plOut) = 0;
  // Tells the test (the line "in call") and waits until the process ends.
  virtual HRESULT STDMETHODCALLTYPE Block() = 0;
};

// A second interface of the same objects.
struct ITestCounter : public IUnknown {
  // The objects of the class alive in the server.
  virtual HRESULT STDMETHODCALLTYPE LiveObjects(LONG* plCount) = 0;
};

// The class object of CLSID_TestObject; every object's destruction reports
// "objects N" with the count left, through ON_COUNT.
IClassFactory* NewTestObjectFactory(void (*on_count)(LONG count), void (*on_block)());

// Sets the REG_SZ VALUE (null: the default value) of HKCR\SUBKEY, creating
// the key; false when that fails.
bool SetClassesRootString(const std::u16string& subkey, LPCWSTR value, const std::u16string& data);
