// Service control manager: services registered in the registry, started
// detached by the platform, controlled through a socket of their own; and
// the dispatcher side that a service program calls.
//
// Configuration: a service is the key SYSTEM\CurrentControlSet\Services\NAME
// under HKEY_LOCAL_MACHINE with the values Windows keeps there: Type, Start,
// ErrorControl (REG_DWORD), ImagePath (REG_EXPAND_SZ, a Windows command
// line, stored and started as it stands: no environment strings are
// expanded), DisplayName and ObjectName (REG_SZ), DependOnService
// (REG_MULTI_SZ, when there are dependencies), Group (REG_SZ, when given)
// and DeleteFlag (REG_DWORD 1, once deleted while running). A key there
// without a Type value (EventLog, or a service's Debug key made before the
// service) is no service. Names compare without regard to case.
//
// Accounts: ObjectName "LocalSystem" (the default) is root; ".\name" or
// "name" is the Unix account of that name, which the service runs as. Root
// may do everything; other accounts may query and interrogate every service,
// and start and stop a service that runs as their own account. Asking for
// more fails with ERROR_ACCESS_DENIED when the handle is opened, as Windows
// does for accounts that are not administrators. The running service checks
// the sender of each control again (its peer credentials on the socket).
//
// Starting: StartService starts the image detached from the caller (a
// session of its own, standard streams on /dev/null, the environment holding
// only the VLT_* settings, a standard PATH, and HOME, USER and LOGNAME of
// the service's account) and returns once the process runs; it is then START_PENDING until
// it reports otherwise through SetServiceStatus. A process that ends without
// having reported SERVICE_STOPPED is STOPPED with its exit code (as
// GetExitCodeProcess gives it) as dwWin32ExitCode. A process that reported
// SERVICE_STOPPED and has not ended yet blocks a new start for up to 30
// seconds. Dependencies that are services of this machine root are started
// first (ERROR_SERVICE_DEPENDENCY_FAIL when one cannot be); dependencies that
// are not (RPCSS, say) count as running. There is no start at boot here:
// SERVICE_AUTO_START is stored and reported, and starting the service with
// the machine is the job of a systemd unit.
//
// The same program runs under systemd: StartServiceCtrlDispatcher accepts
// the process as a service when NOTIFY_SOCKET is set, reports READY=1 when
// the service reports SERVICE_RUNNING, STOPPING=1 at SERVICE_STOP_PENDING and
// a STATUS= line at every change, and delivers SIGTERM as SERVICE_CONTROL_STOP
// (as it does in a service started by StartService). Such a process is seen
// by the calls above too (state, process id, controls) when it is a service
// of this machine root that no other process runs at the time.
//
// Handles: SC_HANDLE values belong to these calls; close them with
// CloseServiceHandle. A service handle stays valid when its service is
// deleted: calls through it that need the configuration then fail with
// ERROR_SERVICE_MARKED_FOR_DELETE.
//
// Not supported: other machines and databases (ERROR_INVALID_NAME), service
// types other than SERVICE_WIN32_OWN_PROCESS, boot and system start types,
// tags and load-order groups as anything but a stored name, group
// dependencies (SC_GROUP_IDENTIFIER), passwords (accepted, never stored or
// used), controls other than STOP and INTERROGATE (ERROR_INVALID_PARAMETER).
#pragma once

#include "vlt/error.h"
#include "vlt/handle.h"
#include "vlt/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Access rights of the service control manager.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Access rights of services.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Service types.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Controls a service accepts (dwControlsAccepted).
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
inline constexpr DWORD SERVICE_RUNS_IN_SYSTEM_PROCESS = 0x00000001;
inline constexpr WCHAR SC_GROUP_IDENTIFIERW = u'+';
inline constexpr CHAR SC_GROUP_IDENTIFIERA = '+';

// The database of OpenSCManager.
inline constexpr const WCHAR* SERVICES_ACTIVE_DATABASEW = u"ServicesActive";
inline constexpr const CHAR* SERVICES_ACTIVE_DATABASEA = "ServicesActive";

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

// The configuration; the strings lie in the caller's buffer after the
// structure. lpDependencies is a list of names, each ended by a NUL, ended
// by one more NUL.
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPSTR lpBinaryPathName;
  LPSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPSTR lpDependencies;
  LPSTR lpServiceStartName;
  LPSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGA = QUERY_SERVICE_CONFIGA*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYW = SERVICE_TABLE_ENTRYW*;
struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYA = SERVICE_TABLE_ENTRYA*;

// ---------------------------------------------------------------------------
// The service control manager. Every call returns a handle or TRUE on
// success, null or FALSE with the last error set on failure. Besides the
// codes named: ERROR_INVALID_HANDLE for a handle that is not open or of the
// wrong kind, ERROR_INVALID_PARAMETER for a required null pointer, and the
// registry's codes when its database cannot be read or written.

// Opens the manager of this machine. lpMachineName null, empty, or this
// machine's name (with or without a leading "\\"); lpDatabaseName null or
// SERVICES_ACTIVE_DATABASE; ERROR_INVALID_NAME otherwise.
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);

// Registers a service (needs SC_MANAGER_CREATE_SERVICE). ERROR_SERVICE_EXISTS
// when a service of that name exists, ERROR_DUPLICATE_SERVICE_NAME when the
// display name (the name, when none is given) is the name or the display
// name of another service, ERROR_SERVICE_MARKED_FOR_DELETE while one of that
// name is still running after its deletion, ERROR_INVALID_NAME for an empty
// name, one of more than 256 characters or one with '/' or '\',
// ERROR_INVALID_SERVICE_ACCOUNT for an account that does not exist.
// lpDisplayName null or empty: the name. lpServiceStartName null:
// LocalSystem. lpdwTagId must be null.
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                         LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                         LPCWSTR lpPassword);
SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                         LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                         LPCSTR lpPassword);

// Opens a service (needs SC_MANAGER_CONNECT); ERROR_SERVICE_DOES_NOT_EXIST
// when there is none of that name.
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);

// Closes a handle of the calls above.
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

// The configuration (needs SERVICE_QUERY_CONFIG). lpServiceConfig may be null
// with cbBufSize 0. When cbBufSize is too small: ERROR_INSUFFICIENT_BUFFER
// with the size needed in *pcbBytesNeeded. lpServiceStartName is
// "LocalSystem" or the account as registered; dwTagId is 0.
BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig,
                         DWORD cbBufSize, LPDWORD pcbBytesNeeded);
BOOL QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig,
                         DWORD cbBufSize, LPDWORD pcbBytesNeeded);

// The current status (needs SERVICE_QUERY_STATUS), read from what the
// service last reported and corrected by whether its process still runs.
// A service that never ran is STOPPED with exit code 0.
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
// The same with the process id (0 when stopped) and dwServiceFlags 0.
// InfoLevel must be SC_STATUS_PROCESS_INFO; cbBufSize below the structure's
// size: ERROR_INSUFFICIENT_BUFFER with the size in *pcbBytesNeeded.
BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                          DWORD cbBufSize, LPDWORD pcbBytesNeeded);

// Starts the service (needs SERVICE_START). The arguments reach ServiceMain
// after the service's name. ERROR_SERVICE_ALREADY_RUNNING when its process
// runs, ERROR_SERVICE_DISABLED for SERVICE_DISABLED,
// ERROR_SERVICE_MARKED_FOR_DELETE once deleted, the error of CreateProcess
// (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT) when the
// image cannot be started, ERROR_SERVICE_DEPENDENCY_FAIL when a dependency
// cannot be started.
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);

// Sends SERVICE_CONTROL_STOP (needs SERVICE_STOP) or
// SERVICE_CONTROL_INTERROGATE (needs SERVICE_INTERROGATE) to the service's
// handler and returns the status after it, also in lpServiceStatus.
// ERROR_SERVICE_NOT_ACTIVE when the service does not run,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it starts or stops,
// ERROR_INVALID_SERVICE_CONTROL when it does not accept STOP,
// ERROR_SERVICE_REQUEST_TIMEOUT when its handler has not returned within
// 30 seconds (divided by N with the test setting
// VLT_SERVICE_CONTROL_TIMEOUT_SCALE=N), ERROR_ACCESS_DENIED when the service
// refuses the sender.
// On the failures after the service was reached lpServiceStatus holds its
// status too.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);

// Deletes the service (needs DELETE): at once when it does not run,
// otherwise it is marked (DeleteFlag) and goes when its process ends; for a
// service of an account other than root, which may not write the registry,
// when root next calls OpenService for it or CreateService after that.
// ERROR_SERVICE_MARKED_FOR_DELETE when it has been deleted already.
BOOL DeleteService(SC_HANDLE hService);

// ---------------------------------------------------------------------------
// The dispatcher, in the service's process.

// Connects the process to the service control manager and runs the first
// entry's ServiceMain on a thread of its own; controls are delivered to the
// handler on the calling thread. Returns TRUE when the service has reported
// SERVICE_STOPPED and ServiceMain has returned (or 30 seconds after the
// report, when it does not return). A ServiceMain that returns without
// having reported SERVICE_STOPPED leaves the service STOPPED with
// ERROR_PROCESS_ABORTED. Fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was started
// neither by StartService nor by systemd (so it can run as a plain
// program), ERROR_INVALID_PARAMETER for an empty table, ERROR_SERVICE_NO_THREAD
// when the thread cannot be made. One service per process, as for a
// SERVICE_WIN32_OWN_PROCESS service on Windows: the first entry runs,
// whatever its name.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);

// Registers the control handler of the running service; the handle is the
// one SetServiceStatus takes. The name is not compared (one service per
// process). ERROR_SERVICE_DOES_NOT_EXIST outside a service's ServiceMain
// (the dispatcher is not running), ERROR_INVALID_PARAMETER for a null
// handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                  LPHANDLER_FUNCTION lpHandlerProc);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName,
                                                  LPHANDLER_FUNCTION lpHandlerProc);

// Reports the service's status: stored where every process sees it, and
// told to systemd when the process runs under it. ERROR_INVALID_DATA for a
// state that is not one of the seven; ERROR_INVALID_HANDLE for a handle of
// another call. SERVICE_STOPPED ends the dispatcher.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);
