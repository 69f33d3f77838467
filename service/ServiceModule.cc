// The service module: registration and installation, the service entry and
// control handler, and the run function.
//
// The run thread and the control handler meet in two places: the stop flag
// and the quit message. The run thread makes its message queue before it
// publishes its thread id, and looks at the stop flag once more before its
// loop, so a STOP that comes while the engines start is never lost: either
// the handler finds the id and the queue, or the run thread finds the flag.
#include "ServiceModule.h"

#include <algorithm>
#include <string>
#include <vector>

#include "EventSW.h"
#include "Events.h"
#include "Globals.h"
#include "Imailer.h"
#include "MessageHandler.h"
#include "TECommon.h"
#include "TSTQ.h"
#include "Tasks.h"
#include "Tracker.h"
#include "vlt/com.h"
#include "vlt/handle.h"
#include "vlt/module.h"
#include "vlt/msgloop.h"
#include "vlt/process.h"
#include "vlt/registry.h"
#include "vlt/resource.h"
#include "vlt/security.h"
#include "vlt/seh.h"
#include "vlt/text.h"

namespace {

// The file tag passed to every log and error report in this file.
constexpr WCHAR THIS_FILE[] = u"TQ";

// The right a COM DACL grants: calls on the server's objects.
constexpr DWORD kComRightsExecute = 1;

// The classes RegisterClassObjects publishes while Run serves, and that registration writes.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Torvik, CTorvik)
OBJECT_ENTRY(CLSID_Tracker, CTracker)
END_OBJECT_MAP()

void _ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv) { _Module.ServiceMain(dwArgc, lpszArgv); }
// Plain functions because the service manager takes function pointers; both forward to the single
// _Module.
void _Handler(DWORD dwOpcode) { _Module.Handler(dwOpcode); }

// 39 characters fit the braced GUID form, 38 characters plus the terminator.
std::u16string GuidText(REFGUID guid) {
  WCHAR sz[39];
  StringFromGUID2(guid, sz, 39);
  return sz;
}

// The AppID's key under HKEY_CLASSES_ROOT, opened in two steps as the
// program's start needs to tell which of them failed.
LSTATUS OpenAppIdKey(REGSAM samDesired, HKEY* phKey) {
  // The AppID key is closed whether or not the second open succeeds; only *phKey is left open for
  // the caller.
  HKEY hAppId = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, samDesired, &hAppId);
  if (status != ERROR_SUCCESS) return status;
  status = RegOpenKeyExW(hAppId, GuidText(APPID_TQ).c_str(), 0, samDesired, phKey);
  RegCloseKey(hAppId);
  return status;
}

// The size passed includes the terminating null, as REG_SZ data needs.
LSTATUS SetStringValue(HKEY hKey, LPCWSTR pszName, LPCWSTR pszValue) {
  const std::u16string strValue = pszValue;
  return RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(strValue.c_str()),
                        static_cast<DWORD>((strValue.size() + 1) * sizeof(WCHAR)));
}

// The accounts of the AppID's AccessAccounts value (REG_MULTI_SZ); none
// when it is missing.
std::vector<std::u16string> AccessAccounts() {
  std::vector<std::u16string> astrAccounts;
  HKEY hKey = nullptr;
  if (OpenAppIdKey(KEY_READ, &hKey) != ERROR_SUCCESS) return astrAccounts;
  DWORD dwType = 0, cbData = 0;
  std::u16string strData;
  // The first query only learns the type and the byte size. A value of any other type counts as
  // missing.
  if (RegQueryValueExW(hKey, kAccessAccountsValue, nullptr, &dwType, nullptr, &cbData) ==
          ERROR_SUCCESS &&
      dwType == REG_MULTI_SZ) {
    // An odd byte count is truncated to whole characters.
    strData.resize(cbData / sizeof(WCHAR));
    if (RegQueryValueExW(hKey, kAccessAccountsValue, nullptr, &dwType,
                         reinterpret_cast<BYTE*>(strData.data()), &cbData) != ERROR_SUCCESS)
      strData.clear();
    // Trimmed again to the size the second query reports. If that query fails, the buffer is
    // cleared and refilled with nulls, which parse to no accounts.
    strData.resize(cbData / sizeof(WCHAR));
  }
  RegCloseKey(hKey);
  // Splits at each null and skips empty pieces, so the list's double terminator adds nothing:
  // "a\0b\0\0" gives ["a", "b"].
  for (size_t at = 0; at < strData.size();) {
    const size_t end = std::min(strData.find(u'\0', at), strData.size());
    if (end > at) astrAccounts.push_back(strData.substr(at, end - at));
    at = end + 1;
  }
  return astrAccounts;
}

// The security of the service's COM server: calls from LocalSystem, the
// administrators and the message server's accounts, nobody else.
class CComSecurity {
 public:
  // Builds one allow-ACE per SID, granting only kComRightsExecute, in the order LocalSystem,
  // Administrators, configured accounts. A SID that could not be made is simply absent.
  CComSecurity() {
    AddWellKnown(1, SECURITY_LOCAL_SYSTEM_RID, 0);
    AddWellKnown(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    for (const std::u16string& strAccount : AccessAccounts()) AddAccount(strAccount);
    DWORD cbAcl = sizeof(ACL);
    for (const std::vector<BYTE>& sid : m_aSids)
      cbAcl += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size());
    // Rounded up to a multiple of 4, the DWORD alignment an ACL's size must have.
    m_acl.resize((cbAcl + 3) / 4 * 4);
    PACL pAcl = reinterpret_cast<PACL>(m_acl.data());
    InitializeAcl(pAcl, static_cast<DWORD>(m_acl.size()), ACL_REVISION);
    for (std::vector<BYTE>& sid : m_aSids)
      AddAccessAllowedAce(pAcl, ACL_REVISION, kComRightsExecute, sid.data());
    InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION);
    // The DACL is marked present and not defaulted. The descriptor points into m_acl, so it is
    // valid only while this object lives in place.
    SetSecurityDescriptorDacl(&m_sd, TRUE, pAcl, FALSE);
  }

  PSECURITY_DESCRIPTOR Descriptor() { return &m_sd; }

 private:
  // LocalSystem has one sub-authority and Administrators two (the builtin domain, then the admins
  // alias). If allocation fails, the SID is skipped.
  void AddWellKnown(BYTE nSubAuthorities, DWORD dwFirst, DWORD dwSecond) {
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID pSid = nullptr;
    if (!AllocateAndInitializeSid(&authority, nSubAuthorities, dwFirst, dwSecond, 0, 0, 0, 0, 0, 0,
                                  &pSid))
      return;
    const BYTE* pb = static_cast<const BYTE*>(pSid);
    m_aSids.emplace_back(pb, pb + GetLengthSid(pSid));
    FreeSid(pSid);
  }

  void AddAccount(const std::u16string& strAccount) {
    // 68 bytes is the largest size a SID can have. Any failure of the lookup is reported as an
    // unknown account and the account is left out.
    std::vector<BYTE> sid(68);
    WCHAR szDomain[64];
    DWORD cbSid = static_cast<DWORD>(sid.size()), cchDomain = 64;
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, strAccount.c_str(), sid.data(), &cbSid, szDomain, &cchDomain,
                            &use)) {
      ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 2,
                  u"The account <%s> that may call the service is unknown.", strAccount.c_str());
      return;
    }
    // On success cbSid holds the SID's real length, so the stored bytes are exactly the SID.
    sid.resize(cbSid);
    m_aSids.push_back(std::move(sid));
  }

  std::vector<std::vector<BYTE>> m_aSids;
  std::vector<BYTE> m_acl;
  SECURITY_DESCRIPTOR m_sd = {};
};

}  // namespace

// The one module object; the service callbacks and the other files reach the service through it.
CServiceModule _Module;

// ---------------------------------------------------------------------------
// Initialisation, registration and installation

void CServiceModule::Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, UINT nServiceNameID,
                          const GUID* plibid) {
  CComModule::Init(p, h, plibid);
  m_bService = TRUE;
  LoadStringW(h, nServiceNameID, m_szServiceName, sizeof m_szServiceName / sizeof(WCHAR));
  m_hServiceStatus = nullptr;
  // In order: own-process service, stopped, accepting only STOP; the exit code, the check point
  // and the wait hint start at zero.
  m_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
}

HRESULT CServiceModule::RegisterServer(BOOL bRegTypeLib, BOOL bService) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return hr;
  // Any existing service entry is removed first, so each registration creates the service afresh.
  Uninstall();
  UpdateRegistryFromResource(IDR_TQ, TRUE);
  HKEY hKey = nullptr;
  LSTATUS status = OpenAppIdKey(KEY_WRITE, &hKey);
  if (status != ERROR_SUCCESS) {
    CoUninitialize();
    return status;
  }
  // WinMain runs as a service only when LocalService exists. It is therefore deleted here and
  // written back only when bService asks for a service.
  RegDeleteValueW(hKey, u"LocalService");
  if (bService) {
    SetStringValue(hKey, u"LocalService", kLocalServiceName);
    SetStringValue(hKey, u"ServiceParameters", kServiceParameters);
    Install();
  }
  RegCloseKey(hKey);
  // The mail component that Email Notification creates is installed with
  // the service.
  MailerRegisterServer();
  // Runs last, after the AppID values and the mail component are in place; its HRESULT is what the
  // caller gets.
  hr = CComModule::RegisterServer(bRegTypeLib);
  CoUninitialize();
  return hr;
}

LONG CServiceModule::UnregisterServer() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return hr;
  // The registry script is applied with FALSE to remove what RegisterServer's call added, before
  // the service and the mail component are removed.
  UpdateRegistryFromResource(IDR_TQ, FALSE);
  Uninstall();
  MailerUnregisterServer();
  CComModule::UnregisterServer(TRUE);
  CoUninitialize();
  return 0;
}

BOOL CServiceModule::IsInstalled() {
  // FALSE also when the service manager cannot be opened.
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (hSCM == nullptr) return FALSE;
  SC_HANDLE hService = OpenServiceW(hSCM, m_szServiceName, SERVICE_QUERY_CONFIG);
  const BOOL bResult = hService != nullptr;
  if (hService != nullptr) CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
  return bResult;
}

BOOL CServiceModule::Install() {
  // An existing service is kept as it is; RegisterServer calls Uninstall beforehand so that a new
  // one is made.
  if (IsInstalled()) return TRUE;
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (hSCM == nullptr) {
    MessageBoxW(nullptr, u"Couldn't open service manager", m_szServiceName, MB_OK);
    return FALSE;
  }
  // The path in double quotes, so that one with blanks is one program. A
  // path cut short would name another program: no service is made then.
  WCHAR szFilePath[MAX_PATH + 1];
  const DWORD cchPath = GetModuleFileNameW(nullptr, szFilePath, MAX_PATH + 1);
  SC_HANDLE hService = nullptr;
  // GetModuleFileNameW returns the buffer size, MAX_PATH + 1, when it truncates, so only shorter
  // results are used.
  if (cchPath != 0 && cchPath <= MAX_PATH) {
    const std::u16string strImagePath = u"\"" + std::u16string(szFilePath, cchPath) + u"\"";
    // The dependency list must end in two nulls: the literal's own "\0" plus its terminator give
    // that for the single entry RPCSS.
    hService = CreateServiceW(hSCM, m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              strImagePath.c_str(), nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
  }
  if (hService == nullptr) {
    CloseServiceHandle(hSCM);
    MessageBoxW(nullptr, u"Couldn't create service", m_szServiceName, MB_OK);
    return FALSE;
  }
  CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
  return TRUE;
}

BOOL CServiceModule::Uninstall() {
  if (!IsInstalled()) return TRUE;
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (hSCM == nullptr) {
    MessageBoxW(nullptr, u"Couldn't open service manager", m_szServiceName, MB_OK);
    return FALSE;
  }
  SC_HANDLE hService = OpenServiceW(hSCM, m_szServiceName, SERVICE_STOP | DELETE);
  if (hService == nullptr) {
    CloseServiceHandle(hSCM);
    MessageBoxW(nullptr, u"Couldn't open service", m_szServiceName, MB_OK);
    return FALSE;
  }
  SERVICE_STATUS status;
  // The stop's result is not checked; deletion is attempted whether or not the service stopped.
  ControlService(hService, SERVICE_CONTROL_STOP, &status);
  const BOOL bDelete = DeleteService(hService);
  CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
  if (bDelete) return TRUE;
  MessageBoxW(nullptr, u"Service could not be deleted", m_szServiceName, MB_OK);
  return FALSE;
}

// ---------------------------------------------------------------------------
// Service entry, control handler and status

void CServiceModule::Start() {
  CContextScope scope(u"O", nullptr, u"s");
  SERVICE_TABLE_ENTRYW st[] = {{m_szServiceName, _ServiceMain}, {nullptr, nullptr}};
  // When the dispatcher cannot be started, the program falls back to running as a plain COM server
  // in this thread. Otherwise the dispatcher returns only after the service has stopped.
  if (m_bService && !StartServiceCtrlDispatcherW(st)) m_bService = FALSE;
  if (m_bService) return;
  Run();
}

void CServiceModule::ServiceMain(DWORD /*dwArgc*/, LPWSTR* /*lpszArgv*/) {
  CContextScope scope(u"O", nullptr, u"sm");
  m_status.dwCurrentState = SERVICE_START_PENDING;
  // The status handle must exist before any status is reported; without it, ServiceMain returns
  // without running.
  m_hServiceStatus = RegisterServiceCtrlHandlerW(m_szServiceName, _Handler);
  if (m_hServiceStatus == nullptr) {
    LogThroughDefaults(THIS_FILE, __LINE__, MT_ERROR, u"Handler not installed");
    return;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  m_status.dwWin32ExitCode = 0;
  m_status.dwCheckPoint = 0;
  m_status.dwWaitHint = 0;
  // Run blocks until its message loop ends; SERVICE_STOPPED is reported only after it has cleaned
  // up.
  Run();
  SetServiceStatus(SERVICE_STOPPED);
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Service stopped");
}

void CServiceModule::Handler(DWORD dwOpcode) {
  CContextScope scope(u"O", nullptr, u"Handler");
  switch (dwOpcode) {
    case SERVICE_CONTROL_STOP:
      g_globals.m_bStop = TRUE;
      SetServiceStatus(SERVICE_STOP_PENDING);
      // STOP is the only control that acts. The others are accepted and ignored, and Init
      // advertises only SERVICE_ACCEPT_STOP.
      PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      LogThroughDefaults(THIS_FILE, __LINE__, MT_ERROR, u"Bad service request");
  }
}

void CServiceModule::SetServiceStatus(DWORD dwState) {
  // The lock keeps the state change and the report together, since the control handler and the run
  // thread both call this.
  std::lock_guard lock(m_statusLock);
  m_status.dwCurrentState = dwState;
  ::SetServiceStatus(m_hServiceStatus, &m_status);
}

LONG CServiceModule::Unlock() {
  const LONG nLocks = CComModule::Unlock();
  // When the program runs as a plain server, releasing the last lock ends Run's message loop, and
  // with it the program.
  if (nLocks == 0 && !m_bService) PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
  return nLocks;
}

// ---------------------------------------------------------------------------
// The run function

void CServiceModule::Run() {
  CObjectContext current(KIND_SERVICE, nullptr, nullptr);
  CContextScope scope(u"O", nullptr, u"r");
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"In Run");
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue, before anyone posts to it
  m_dwThreadID = GetCurrentThreadId();

  // Every later step, the cleanup included, runs only when COM starts on this thread.
  const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (ENSURE(SUCCEEDED(hrCom))) {
    CComSecurity security;
    // Security is set while the descriptor's owner is in scope. Calls need packet-level
    // authentication and may be impersonated.
    CoInitializeSecurity(security.Descriptor(), -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (InitTaskEngine() && InitEventTracker()) {
      RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
      // Without the timer the service still serves its handlers; only the
      // periodic work is missing, and the ENSURE record says why.
      UINT_PTR uiTimer = 0;
      // A thread timer with no window, so WM_TIMER reaches this queue with a null hwnd and is
      // handled in the loop rather than dispatched.
      ENSURE_LASTERROR(uiTimer = SetTimer(NULL, 0, 5000, NULL));
      LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Service started");
      if (m_bService) SetServiceStatus(SERVICE_RUNNING);
      if (g_globals.m_bStop) PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
      // GetMessageW returns 0 on WM_QUIT and -1 on error; either ends the loop.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER)
          OnTimerTick();
        else
          DispatchMessageW(&msg);
      }
      // uiTimer stays 0 when SetTimer failed, and then there is nothing to kill.
      if (uiTimer != 0) KillTimer(nullptr, uiTimer);
      RevokeClassObjects();
    }
    // Also runs when an engine failed to start; the class objects are revoked before this point.
    CHandlerCall::CloseAndWait();
    g_globals.m_aptrTasks.DeleteAll();
    g_globals.m_aptrEventDefs.DeleteAll();
    CoUninitialize();
  }
}

void CServiceModule::OnTimerTick() {
  // m_ticks packs two counters: the ticks done in the high 32 bits and the e-mail flushes done in
  // the low 32.
  const std::uint64_t ticks = m_ticks.load(std::memory_order_relaxed);
  const ULONG nTicksBefore = static_cast<ULONG>(ticks >> 32);
  // The test uses the count before this tick, so tick 0 flushes, as does every multiple of
  // kTicksPerEmailFlush after it.
  const bool bFlush = nTicksBefore % kTicksPerEmailFlush == 0;
  CheckTimingEvents();
  if (bFlush) FlushEmailQueue();
  // Both counters advance in one release store after the work is done. A Ticks() that sees the new
  // count also sees that tick's effects.
  m_ticks.store(ticks + (std::uint64_t{1} << 32) + (bFlush ? 1 : 0), std::memory_order_release);
}

CServiceModule::TickCount CServiceModule::Ticks() const {
  const std::uint64_t ticks = m_ticks.load(std::memory_order_acquire);
  // One acquire load gives a tick count and a flush count that belong together.
  return {static_cast<ULONG>(ticks >> 32), static_cast<ULONG>(ticks & 0xFFFFFFFF)};
}

// ---------------------------------------------------------------------------
// Program entry

LPCWSTR FindOneOf(LPCWSTR p1, LPCWSTR p2) {
  // Returns the character after the first one in p1 that occurs in p2, or nullptr: for "TZ.exe
  // /Service" with "-/", it returns "Service".
  if (p1 == nullptr) return nullptr;
  for (; *p1 != u'\0'; ++p1) {
    for (LPCWSTR p = p2; *p != u'\0'; ++p)
      if (*p1 == *p) return p1 + 1;
  }
  return nullptr;
}

LONG WINAPI ServiceExceptionFilter(EXCEPTION_POINTERS* pExceptionInfo) {
  ReportError(THIS_FILE, __LINE__, MT_ERROR, 1,
              u"An unhandled exception of type 0x%X has occurred in the Torvik and Skerra NT "
              u"service.",
              pExceptionInfo->ExceptionRecord->ExceptionCode);
  // Returned from the unhandled-exception filter, this ends the process once the error has been
  // reported.
  return EXCEPTION_EXECUTE_HANDLER;
}

namespace {

// What a switch of the command line does; its result is the exit code.
LONG RunSwitch(int iSwitch) {
  // The cases follow the order of kSwitches in WinMain, so the default is NoDebug.
  switch (iSwitch) {
    case 0:
      return _Module.UnregisterServer();
    case 1:
      // Answers the RegServer switch with a message, and the button's code becomes the exit code.
      return MessageBoxW(nullptr,
                         u"Torvik and Skerra server must be registered as an NT service.  Use "
                         u"'TZ.exe /Service'",
                         _Module.m_szServiceName, MB_OK);
    case 2:
      return _Module.RegisterServer(TRUE, TRUE);
    case 3:
      return CreateRegKey(HKEY_LOCAL_MACHINE, kDebugSwitchKey);
    default:
      return RegDeleteKeyW(HKEY_LOCAL_MACHINE, kDebugSwitchKey);
  }
}

}  // namespace

int WinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPSTR /*lpCmdLine*/,
            int /*nShowCmd*/) {
  CObjectContext current(KIND_SERVICE, nullptr, nullptr);
  CContextScope scope(u"#", nullptr, u"W");
  QNScope scopeLog(THIS_FILE, __LINE__, MT_STATUS, u"WinMain");
  SetUnhandledExceptionFilter(ServiceExceptionFilter);

  _Module.Init(ObjectMap, hInstance, IDS_SERVICENAME, &LIBID_Torvik_And_Tracker_Lib);

  // A switch is recognised only when nothing follows it; a "-" or "/"
  // followed by anything else, the program's path included, is passed by.
  static constexpr LPCWSTR kSwitches[] = {u"UnregServer", u"RegServer", u"Service", u"Debug",
                                          u"NoDebug"};
  for (LPCWSTR lpszToken = FindOneOf(GetCommandLineW(), u"-/"); lpszToken != nullptr;
       lpszToken = FindOneOf(lpszToken, u"-/")) {
    for (int i = 0; i < static_cast<int>(std::size(kSwitches)); ++i) {
      if (lstrcmpiW(lpszToken, kSwitches[i]) == 0) {
        // The filter is removed before every return from WinMain.
        SetUnhandledExceptionFilter(nullptr);
        return RunSwitch(i);
      }
    }
  }

  HKEY hKey = nullptr;
  const LSTATUS status = OpenAppIdKey(KEY_READ, &hKey);
  if (status != ERROR_SUCCESS) {
    SetUnhandledExceptionFilter(nullptr);
    return status;
  }
  BYTE abValue[260];
  DWORD cbValue = sizeof abValue;
  // The value's presence alone decides the mode; its contents are not used. This overrides the
  // TRUE that Init set.
  _Module.m_bService =
      RegQueryValueExW(hKey, u"LocalService", nullptr, nullptr, abValue, &cbValue) == ERROR_SUCCESS;
  RegCloseKey(hKey);

  _Module.Start();
  SetUnhandledExceptionFilter(nullptr);
  // Zero unless the service status recorded an exit code; ServiceMain and Init both start it at 0.
  return static_cast<int>(_Module.m_status.dwWin32ExitCode);
}
