// Internal state and operations of the client library, shared by its files.
//
// Three objects per process, all zero at program start (constant-initialised,
// so static objects of a program may log before main): the library state
// (attach, guard, termination), the record state (defaults, paths, failure
// count, the library's own component and context) and the record cursor.
// The file that defines each operation is named with its group below.
#pragma once

#include <atomic>
#include <cstdarg>

#include "quillon.h"
#include "vlt/security.h"
#include "vlt/seh.h"
#include "vlt/types.h"
#include "vlt/version.h"

struct QN_IPC_HEADER;  // qnipc.h

// ---------------------------------------------------------------------------
// Library state (attach.cc)

inline constexpr LONG QN_STATE_NOT_STARTED = 0;
inline constexpr LONG QN_STATE_READY = 1;
inline constexpr LONG QN_STATE_OFF = -1;
inline constexpr LONG QN_STATE_TERMINATED = -2;

// pfnSavedFilter's value while no library call is in progress.
inline LPTOP_LEVEL_EXCEPTION_FILTER const QN_NO_SAVED_FILTER =
    reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(static_cast<LONG_PTR>(-1));

struct QNBufferState {
  std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> pfnSavedFilter;
  std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> pfnCallFilter;
  std::atomic<LONG> lState;
  // Every logging thread of the process bumps this one outside the mutex:
  // a cache line of its own keeps it from moving the fields around it.
  alignas(64) std::atomic<LONG> lActiveCallers;
  alignas(64) std::atomic<LONG> lTerminateOnce;
  std::atomic<LONG> lWarnAfterTerminate;
  std::atomic<BOOL> bIsNT;
  std::atomic<BOOL> bGlobalNames;
  std::atomic<HANDLE> hTerminateEvent;
  // Changed only with the library mutex held.
  HANDLE hMutex;
  HANDLE hFile;
  HANDLE hMapping;
  HANDLE hNewMsgsEvent;
  HANDLE hLowMemEvent;
  QN_IPC_HEADER* pHeader;  // the view of the whole buffer file
  // Bytes mapped at pHeader. The header is writable by every account, so the
  // writer never goes past the view, whatever dwDataOffset and dwDataSize say.
  DWORD dwViewSize;
};

extern QNBufferState g_qnState;

// The readiness test every public operation runs first (attaches lazily).
BOOL QNIsReady();
BOOL QNAttachBuffer();
DWORD QNGetConfiguredBufferSize();
void QNTerminateBuffer(DWORD dwTimeoutMs, DWORD dwFlags);
LONG QNDetectOS();
// The platform's version record: GetVersionExA's answer (its size field -1
// when that failed) and, on NT, the service-pack number.
struct QNOSVersion {
  OSVERSIONINFOA info;
  DWORD dwServicePack;
};
void QNGetOSVersion(QNOSVersion* pVersion);
LPCSTR QNObjectName(LPCSTR pszStoredName);
// Opens or creates "QNIPC.qnd" in the directory (empty: the current one)
// into hFile, INVALID_HANDLE_VALUE when it cannot; UTF-16 on NT, ANSI on 9x.
void QNOpenBufferFile(LPCWSTR pszDirectory, LPSECURITY_ATTRIBUTES pSa);
void QNOpenBufferFile(LPCSTR pszDirectory, LPSECURITY_ATTRIBUTES pSa);
LONG WINAPI QNDefaultExceptionFilter(EXCEPTION_POINTERS* pExceptionInfo);

// The entry guard around the work of a public operation that reads or
// changes the buffer or the record state. Construction runs steps 1 to 5
// (count the call, wait for the mutex, install the call-time filter); the
// destructor runs the exit steps, also when an exception leaves the work.
class QNEntryGuard {
 public:
  // bCountMutexFailure: FALSE for QNGetBufferVersions, QNLogExA and QNLogExW.
  explicit QNEntryGuard(BOOL bCountMutexFailure = TRUE);
  ~QNEntryGuard();
  QNEntryGuard(const QNEntryGuard&) = delete;
  QNEntryGuard& operator=(const QNEntryGuard&) = delete;

  // TRUE when the work may run: not terminated, and the mutex is held.
  BOOL HoldsMutex() const { return bAcquired; }

 private:
  BOOL bAcquired = FALSE;
};

// ---------------------------------------------------------------------------
// Record state (process.cc: the read side and the process information;
// components.cc: the setters and QNSetDefault)

inline constexpr int QN_THREAD_SLOTS = 64;

struct QNThreadDefault {
  HANDLE hThread;  // null: the slot is free
  DWORD dwThreadId;
  QN_COMPONENT* pcp;
  QN_CONTEXT* pcx;
};

struct QNProcessState {
  QN_COMPONENT* pcpDefault;
  QN_CONTEXT* pcxDefault;
  QNThreadDefault aThreadDefaults[QN_THREAD_SLOTS];
  std::atomic<LONG> lFailureCount;
  WCHAR szModulePath[MAX_PATH];
  WCHAR szProcessPath[MAX_PATH];
  QN_COMPONENT cpLibrary;
  QN_CONTEXT cxLibrary;
  // Lengths of the two paths, measured once: every record copies both.
  DWORD cchModulePath;
  DWORD cchProcessPath;
};

extern QNProcessState g_qnProcess;

// process.cc
void QNInitProcessInfo(BOOL bIsNT);
void QNCloseThreadDefaults();
// The default resolution and the write filter of the record writers (mutex
// held): resolves null pcp and pcx to the thread's and then the process's
// defaults and returns FALSE when the resolved component or context stops a
// record of type ulMsgType.
BOOL QNResolveAndFilter(const QN_COMPONENT*& pcp, const QN_CONTEXT*& pcx, ULONG ulMsgType);
// The calling thread's slot: the lowest-index slot in use with that id.
QNThreadDefault* QNFindThreadSlot(DWORD dwThreadId);

// components.cc
void QNSetComponentRecordA(QN_COMPONENT* pcp, LPCSTR pszName, LPCSTR pszKey, BOOL bEnabled,
                           ULONG ulSuppressMask);
void QNSetComponentRecordW(QN_COMPONENT* pcp, LPCWSTR pszName, LPCWSTR pszKey, BOOL bEnabled,
                           ULONG ulSuppressMask);
void QNSetComponentRecordResW(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance,
                              LPCWSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetComponentRecordResA(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance,
                              LPCSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextRecordA(QN_CONTEXT* pcx, LPCSTR pszName, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextRecordW(QN_CONTEXT* pcx, LPCWSTR pszName, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextRecordRes(QN_CONTEXT* pcx, ULONG ulNameStringId, HINSTANCE hInstance,
                           BOOL bEnabled, ULONG ulSuppressMask);
void QNSetComponentOffline(QN_COMPONENT* pcp, const void* pszName, const void* pszKey,
                           BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextOffline(QN_CONTEXT* pcx, const void* pszName, BOOL bEnabled, ULONG ulSuppressMask);
// bComponent TRUE: pRecord is a QN_COMPONENT*, else a QN_CONTEXT*.
void* QNSetDefault(void* pRecord, ULONG ulOption, BOOL bComponent);

// Runs FN; FALSE when an access violation ended it (a bad record or string
// pointer of the caller). Any other exception passes on.
template <class Fn>
BOOL QNCatchAccessViolation(Fn&& fn) {
  try {
    vlt::SehGuard guard;
    fn();
    return TRUE;
  } catch (const SehException& e) {
    if (e.code() != EXCEPTION_ACCESS_VIOLATION) throw;
    return FALSE;
  }
}

// ---------------------------------------------------------------------------
// Buffer format (format.cc; the validity test, scramble and checksum that
// readers share are declared in qnipc.h)

inline constexpr ULONGLONG QN_TIME_BACKSTEP_LIMIT = 1000000;  // 0.1 s in FILETIME units
inline constexpr ULONGLONG QN_TIME_STEP = 50;                 // 5 microseconds
inline constexpr LONGLONG QN_FILETIME_UNITS_PER_MINUTE = 600000000;

// The current time by the record-time rule: moved to ftLastRecord + 50 when
// it is not later than ftLastRecord by less than 0.1 s. Changes nothing.
ULONGLONG QNStampTime(const QN_IPC_HEADER* pHeader);
// UTC minus local time at FT, in minutes (the platform's cached offset).
SHORT QNGmtOffset(ULONGLONG ft);
// Resets the header of a file of cbFile bytes with the reason given; the
// failure times and their offsets stay as they are.
void QNResetHeader(QN_IPC_HEADER* pHeader, DWORD cbFile, DWORD dwReason);
// Raises the highest version to this library's, or else lowers the lowest
// to it, when the header's range does not hold it.
void QNTakeVersion(QN_IPC_HEADER* pHeader);

// ---------------------------------------------------------------------------
// Record writer (writer.cc)

struct QNRecordCursor {
  DWORD cbUsed;  // 0xFFFFFFFF: the record failed
  DWORD dwRecordStart;
  DWORD dwDataSize;
  DWORD dwDataOffset;
};

extern QNRecordCursor g_qnCursor;

BYTE* QNBeginRecord(DWORD cbFixed, WORD wLayout, WORD wEncoding);
DWORD QNAllocRecordSpace(DWORD cb);
DWORD QNAppendStringW(LPCWSTR psz);
DWORD QNAppendStringA(LPCSTR psz);
DWORD QNAppendFormatW(LPCWSTR pszFormat, va_list args);
DWORD QNAppendFormatA(LPCSTR pszFormat, va_list args);
DWORD QNAppendResStringA(HINSTANCE hInstance, ULONG ulMsgStringId, va_list args);
DWORD QNAppendResStringW(HINSTANCE hInstance, ULONG ulMsgStringId, va_list args);
int QNLoadString9x(HINSTANCE hInstance, ULONG ulMsgStringId);
BOOL QNCommitRecord();

void QNWriteMessageA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
                     ULONG ulMsgType, LPCSTR pszFormat, va_list args);
void QNWriteMessageW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
                     ULONG ulMsgType, LPCWSTR pszFormat, va_list args);
void QNWriteMessageResA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile,
                        ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId,
                        va_list args);
void QNWriteMessageResW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile,
                        ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId,
                        va_list args);
void QNWriteMessageExA(const DWORD* pdwPID, const DWORD* pdwTID, LPCSTR pszProcess,
                       LPCSTR pszModule, LPCSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh,
                       LONG sGMTOffset, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx,
                       LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCSTR pszFormat,
                       va_list args);
void QNWriteMessageExW(const DWORD* pdwPID, const DWORD* pdwTID, LPCWSTR pszProcess,
                       LPCWSTR pszModule, LPCWSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh,
                       LONG sGMTOffset, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx,
                       LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCWSTR pszFormat,
                       va_list args);

// The message-type normalisation of every logging call (entry.cc); 1 stays 1.
ULONG QNNormalizeMsgType(ULONG ulMsgType);

// ---------------------------------------------------------------------------
// Fault reporting (faults.cc) and failure accounting (counters.cc)

void QNReportError(DWORD dwEventId, DWORD dwWinError, DWORD dwDetail);
void QNReportEventNT(DWORD dwEventId, WORD wCategory, WORD nStrings, LPCWSTR* apszStrings);
void QNReportEvent9x(DWORD dwEventId, WORD wCategory, WORD nStrings, LPCSTR* apszStrings);
void QNGetWinErrorTextW(DWORD dwError, LPWSTR pszBuffer, DWORD cchBuffer, LPCWSTR pszDefault);
void QNGetWinErrorTextA(DWORD dwError, LPSTR pszBuffer, DWORD cchBuffer, LPCSTR pszDefault);
void QNGetEventLogDirA(LPSTR pszBuffer, DWORD cbBuffer);
// Writes internal message nMessage with the values that follow (mutex held).
void QNLogInternal(int nMessage, ...);

void QNCountMutexFailure(DWORD dwWinError);
void QNCountNoRoom();
void QNCountException();

// The internal message table (messages.cc): entry n is message n's format,
// 2000 + n its line. The first five exist as ANSI texts too.
inline constexpr int QN_INTERNAL_MESSAGES = 16;
extern const LPCWSTR g_apszInternalMessagesW[QN_INTERNAL_MESSAGES];
extern const LPCSTR g_apszInternalMessagesA[5];
// Entry n of the table in the width of CharT (0 to 4 in the ANSI width).
template <class CharT>
const CharT* QNInternalText(int n) {
  if constexpr (sizeof(CharT) == sizeof(WCHAR))
    return g_apszInternalMessagesW[n];
  else
    return g_apszInternalMessagesA[n];
}
inline constexpr ULONG QN_INTERNAL_LINE_BASE = 2000;
inline constexpr ULONG QN_INTERNAL_MSG_TYPE = 0x8000;
// The entries by use.
enum QNInternalMessage : int {
  QN_MSG_FILE = 0,  // the file name of every internal message
  QN_MSG_ENTERING_SCOPE = 1,
  QN_MSG_LEAVING_SCOPE = 2,
  QN_MSG_UNKNOWN_WINDOWS_ERROR = 3,
  QN_MSG_OS_NOT_SUPPORTED = 4,
  QN_MSG_UNKNOWN_PROCESS = 5,
  QN_MSG_UNKNOWN_MODULE = 6,
  QN_MSG_LIBRARY_COMPONENT = 7,
  QN_MSG_EMPTY = 8,  // the library's empty key and context name
  QN_MSG_COMPONENT_FAULT = 9,
  QN_MSG_CONTEXT_FAULT = 10,
  QN_MSG_TOO_MANY_THREADS = 11,
  QN_MSG_DUPLICATE_FAILED = 12,
  QN_MSG_INVALID_OPTION = 13,
  QN_MSG_NULL_TARGET = 14,
  QN_MSG_NO_RESOURCE_STRING = 15,
};

// ---------------------------------------------------------------------------
// Registry configuration under HKEY_LOCAL_MACHINE, and the registry and path
// helpers (qnregistry.cc)

#define QN_REG_KEY "SOFTWARE\\Veltrane\\Quillon"
#define QN_REG_BUFFER_DIRECTORY "IPC buffer directory"
#define QN_REG_NEXT_BUFFER_DIRECTORY "Next IPC buffer directory"
#define QN_REG_PREVIOUS_BUFFER_DIRECTORY "Previous IPC buffer directory"
#define QN_REG_BUFFER_SIZE "IPC buffer size"
#define QN_REG_EVENT_LOG_DIRECTORY "Event log directory"
#define QN_REG_MESSAGE_SERVER_PATH "Message server path"
// The UTF-16 form of one of the names above.
#define QN_W(text) u"" text

LONG QNRegReadValueW(LPBYTE pData, HKEY hRoot, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                     DWORD* pcbData);
LONG QNRegReadValueA(LPBYTE pData, HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName,
                     DWORD* pcbData);
LONG QNRegWriteStringW(HKEY hRoot, LPCWSTR pszSubKey, LPCWSTR pszValueName, LPCWSTR pszValue,
                       BOOL bCreate);
LONG QNRegWriteStringA(HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName, LPCSTR pszValue,
                       BOOL bCreate);
LONG QNRegDeleteValueA(HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName);
BOOL QNRegKeyExistsA(HKEY hRoot, LPCSTR pszSubKey);
BOOL QNRegValueExistsA(HKEY hRoot, LPCSTR pszSubKey, LPCSTR pszValueName);
void QNAppendFileNameW(LPWSTR pszDirectory, LPCWSTR pszFileName);
void QNAppendFileNameA(LPSTR pszDirectory, LPCSTR pszFileName);
void QNGetProcessPathW(LPWSTR pszBuffer, DWORD cchBuffer);
void QNGetProcessPathA(LPSTR pszBuffer, DWORD cchBuffer);
void QNGetModulePathW(LPWSTR pszBuffer, const void* pAddress, DWORD cchBuffer);
void QNGetModulePathA(LPSTR pszBuffer, const void* pAddress, DWORD cchBuffer);
