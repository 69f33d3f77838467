// COM basics: GUIDs, HRESULTs (vlt/error.h) and IUnknown, as interfaces
// declare them. Declarations only: the COM runtime (class factories,
// activation, marshalling) is not here.
#pragma once

#include <cstring>

#include "vlt/error.h"
#include "vlt/types.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID rguid1, REFGUID rguid2) {
  return std::memcmp(&rguid1, &rguid2, sizeof(GUID)) == 0;
}
inline bool operator==(REFGUID rguid1, REFGUID rguid2) { return IsEqualGUID(rguid1, rguid2); }
inline bool IsEqualIID(REFIID riid1, REFIID riid2) { return IsEqualGUID(riid1, riid2); }
inline bool IsEqualCLSID(REFCLSID rclsid1, REFCLSID rclsid2) {
  return IsEqualGUID(rclsid1, rclsid2);
}

// Defines the constant NAME for {l-w1-w2-b1b2-b3b4b5b6b7b8}.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Calling convention of interface methods (the platform's only one).
#define STDMETHODCALLTYPE

// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

// Objects are reference-counted: Release of the last reference destroys the
// object; nobody deletes an interface pointer.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};
