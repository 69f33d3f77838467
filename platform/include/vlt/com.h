// COM: GUIDs, IUnknown and class factories, the thread's entry into COM,
// activation of in-process and local servers, and publishing class objects
// for other processes.
//
// Every thread that calls COM enters it first with CoInitializeEx; all
// threads are in the one multithreaded apartment of the process, so
// interface pointers may be used from any thread that has entered COM.
// Calls from a thread that has not fail with CO_E_NOTINITIALIZED.
//
// In-process servers are classes compiled into the program: a library of the
// build declares its class objects with an InprocServerRegistration (below),
// which takes the place of the DLL that HKCR\CLSID\{clsid}\InprocServer32
// would name on Windows. ProgIDs still come from HKEY_CLASSES_ROOT.
//
// Local servers: CoRegisterClassObject with CLSCTX_LOCAL_SERVER publishes a
// class object on a Unix stream socket under the machine root, named by the
// CLSID (com/{CLSID}); CoCreateInstance with CLSCTX_LOCAL_SERVER connects to
// it, starting the class's service through the service control manager when
// no server listens. The interfaces that cross the connection need a
// marshaller (vlt/commarshal.h); IUnknown and IClassFactory have theirs.
// Objects are free-threaded: calls from several client threads, on one proxy
// or several, run at the same time in the server. When the server dies or the
// connection breaks, calls on its proxies fail with RPC_E_DISCONNECTED; when
// a client dies, the server releases every object the client held.
//
// Who may connect: the account of every connecting process (SO_PEERCRED) is
// checked against the DACL that the server gave CoInitializeSecurity; root
// and the server's own account are always allowed. A refused peer gets
// E_ACCESSDENIED and nothing of it reaches an object.
#pragma once

#include <cstring>

#include "vlt/error.h"
#include "vlt/security.h"
#include "vlt/types.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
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

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define CLSID_NULL GUID_NULL
#define IID_NULL GUID_NULL

// Calling convention of interface methods (the platform's only one).
#define STDMETHODCALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
// {00000001-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

// Objects are reference-counted: Release of the last reference destroys the
// object; nobody deletes an interface pointer. QueryInterface for IUnknown
// gives the same pointer on every interface of one object.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Makes the objects of one class. pUnkOuter must be null: no class here
// supports aggregation (CLASS_E_NOAGGREGATION). LockServer(TRUE) keeps the
// server running without an object, LockServer(FALSE) undoes one lock.
struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                   void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;

// ---------------------------------------------------------------------------
// GUIDs as text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.

// Writes the text and its terminator (39 units) into lpsz; returns 39, or 0
// when cchMax is smaller.
int StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax);
// Reads such a text (hex digits of either case, braces required) or, when it
// is not one, a ProgID through HKEY_CLASSES_ROOT. CO_E_CLASSSTRING for text
// that is neither; E_INVALIDARG for null pointers.
HRESULT CLSIDFromString(LPCWSTR lpsz, LPCLSID pclsid);
HRESULT IIDFromString(LPCWSTR lpsz, LPIID lpiid);
// The CLSID of HKCR\<ProgID>\CLSID. CO_E_CLASSSTRING when the ProgID or its
// CLSID subkey is missing or holds no GUID.
HRESULT CLSIDFromProgID(LPCWSTR lpszProgID, LPCLSID lpclsid);
// HKCR\CLSID\{clsid}\ProgID in a buffer of CoTaskMemAlloc; REGDB_E_CLASSNOTREG
// when the class or its ProgID is not registered.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPWSTR* lplpszProgID);

// Memory handed between a caller and COM. CoTaskMemFree(nullptr) does nothing.
LPVOID CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// ---------------------------------------------------------------------------
// Entering and leaving COM.

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// pvReserved must be null. COINIT_MULTITHREADED (with the two hints, which
// change nothing) is the one model: COINIT_APARTMENTTHREADED fails with
// E_NOTIMPL. S_OK for the thread's first call, S_FALSE for a nested one;
// every successful call is paired with one CoUninitialize.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();

inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD EOAC_NONE = 0;

struct SOLE_AUTHENTICATION_SERVICE;

// Sets, once per process, who may call this process's class objects:
// pSecDesc is an absolute security descriptor whose DACL names the accounts
// allowed (ACCESS_ALLOWED entries: the SIDs of LookupAccountNameW, Everyone
// S-1-1-0 and Authenticated Users S-1-5-11 for every account, LocalSystem and
// Administrators for root); a null descriptor, or a null DACL, allows root
// and this process's account alone, which is also the rule before any call.
// Root and the process's own account are always allowed. The descriptor is
// read during the call and need not outlive it. cAuthSvc must be -1 or 0
// with asAuthSvc null; the authentication and impersonation levels are
// accepted and change nothing (the peer's identity comes from the kernel).
// RPC_E_TOO_LATE on a second call; E_INVALIDARG for a descriptor that
// IsValidSecurityDescriptor rejects. Needs CoInitializeEx.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                             SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3);

// ---------------------------------------------------------------------------
// Activation.

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER =
    CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// The class object of rclsid as riid. dwClsContext is tried in the order
// in-process, then local server (remote servers are local ones here: the
// machine has no network activation). pvReserved (COSERVERINFO) must be null.
// REGDB_E_CLASSNOTREG when no context asked for knows the class. For a local
// server: when nothing listens on the class's socket, the class's AppID
// value (HKCR\CLSID\{clsid}, value AppID) leads to HKCR\AppID\{appid}, whose
// LocalService value names the service to start (names compare without
// regard to case); then the call waits up to 30 seconds for the class object
// (CO_E_SERVER_EXEC_FAILURE after that, or at once when the service cannot
// be started or stops before publishing it); a service already running counts
// as started, so two activations at once start one server. E_ACCESSDENIED
// when the server refuses this process's account, or when this account may
// not start the service.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                         LPVOID* ppv);
// CoGetClassObject for IClassFactory, then CreateInstance(pUnkOuter, riid).
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv);

// ---------------------------------------------------------------------------
// Publishing class objects.

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;

// Publishes pUnk (which must offer IClassFactory; it is AddRef'd until
// revoked) for dwClsContext, CLSCTX_LOCAL_SERVER and/or CLSCTX_REMOTE_SERVER
// (other contexts: E_INVALIDARG), with REGCLS_MULTIPLEUSE or
// REGCLS_MULTI_SEPARATE (the same here; others: E_INVALIDARG). *lpdwRegister
// is the cookie for CoRevokeClassObject. CO_E_OBJISREG when a process of the
// machine, this one included, publishes the class already. The socket's
// path must fit a Unix socket address (108 bytes): a deeper machine root
// gives HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE). Incoming calls run
// on the server's threads, at most 32 at once (VLT_COM_WORKERS sets
// another bound); a call beyond the bound waits for one to end.
HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
// Stops publishing: new connections are refused at once; objects made by the
// class object and held by clients stay, and their calls go on. E_INVALIDARG
// for an unknown cookie.
HRESULT CoRevokeClassObject(DWORD dwRegister);

// ---------------------------------------------------------------------------
// In-process servers compiled into the program.

// The entry of an in-process server: the class object of rclsid as riid, or
// CLASS_E_CLASSNOTAVAILABLE for a class it does not serve.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

namespace vlt {

// A static object of this type in a library makes pfnGetClassObject the
// in-process server of rclsid for the whole program, from before main.
class InprocServerRegistration {
 public:
  InprocServerRegistration(REFCLSID rclsid, LPFNGETCLASSOBJECT pfnGetClassObject);
  InprocServerRegistration(const InprocServerRegistration&) = delete;
  InprocServerRegistration& operator=(const InprocServerRegistration&) = delete;
};

}  // namespace vlt
