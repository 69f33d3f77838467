// The service program TQ: the NT service "Torvik And Skerra" that is also
// the COM local server of the two message-handler classes. The module keeps
// the service's state, registers and installs it, runs the service entry and
// control handler, and runs the run function that starts the engines,
// publishes the class objects and drives the periodic work from a 5-second
// timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vlt/atlbase.h"
#include "vlt/seh.h"
#include "vlt/service.h"
#include "vlt/types.h"

// String resource of the service name and display name.
inline constexpr UINT IDS_SERVICENAME = 100;
// Registrar scripts: the AppID, the Torvik class, the Tracker class.
inline constexpr UINT IDR_TQ = 100;
inline constexpr UINT IDR_TORVIK = 101;
inline constexpr UINT IDR_TRACKER = 102;

// What the service writes into its AppID key when it is registered as a
// service.
inline constexpr WCHAR kLocalServiceName[] = u"Torvik and Skerra";
inline constexpr WCHAR kServiceParameters[] = u"-Service";
// Under HKEY_CLASSES_ROOT\AppID\{AppID}: the message server's accounts, which
// COM security admits besides LocalSystem and the administrators.
inline constexpr WCHAR kAccessAccountsValue[] = u"AccessAccounts";

// The period of the run thread's timer and the ticks from one e-mail queue
// flush to the next.
inline constexpr UINT kTimerPeriodMs = 5000;
inline constexpr ULONG kTicksPerEmailFlush = 12;

class CServiceModule : public CComModule {
 public:
  // The framework's initialisation with the object map and the LIBID, the
  // service name from string nServiceNameID, the status of a stopped
  // service of its own process that accepts STOP only.
  void Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, UINT nServiceNameID, const GUID* plibid);

  // Registers the AppID, the classes and (bRegTypeLib) the type library;
  // with bService also the AppID's service values and the installation.
  HRESULT RegisterServer(BOOL bRegTypeLib, BOOL bService);
  LONG UnregisterServer();

  BOOL IsInstalled();
  BOOL Install();
  BOOL Uninstall();

  // Hands the thread to the dispatcher in service mode; runs Run on it as a
  // plain COM server when there is no service control manager to dispatch.
  void Start();
  void ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);
  void Handler(DWORD dwOpcode);
  void SetServiceStatus(DWORD dwState);
  void Run();

  // The lock count's decrement; the last unlock ends a plain COM server.
  LONG Unlock() override;

  // The periodic work's progress as one consistent snapshot: the ticks taken
  // and the e-mail queue flushes they ran.
  struct TickCount {
    ULONG nTicks;
    ULONG nEmailFlushes;
  };
  TickCount Ticks() const;

  WCHAR m_szServiceName[256] = {};
  SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
  SERVICE_STATUS m_status = {};
  std::atomic<DWORD> m_dwThreadID{0};
  BOOL m_bService = TRUE;

 private:
  // One tick of the timer: the stopwatch check, then the e-mail queue flush
  // when the count of ticks before this one is a multiple of 12.
  void OnTimerTick();

  // The control handler's thread and the run thread both report.
  std::mutex m_statusLock;
  // Ticks in the high half, the flushes they ran in the low half.
  std::atomic<std::uint64_t> m_ticks{0};
};

extern CServiceModule _Module;

// The program entry, as the service control manager and a command line
// start it; lpCmdLine is not used: the switches are read from the whole
// command line (GetCommandLineW).
int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd);

// The service's unhandled-exception filter, which WinMain installs: error 1
// with the exception's code is reported, and the process ends at once.
LONG WINAPI ServiceExceptionFilter(EXCEPTION_POINTERS* pExceptionInfo);

// The position after the first character of p1 that is in p2; null at the
// end of p1 or for a null p1.
LPCWSTR FindOneOf(LPCWSTR p1, LPCWSTR p2);
