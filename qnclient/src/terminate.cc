// The termination: stops the library for good once the calls in progress
// have left, then closes the view, the file and the objects with the mutex
// held, so no other thread of the process is inside the buffer meanwhile.
#include "faults.h"
#include "libstate.h"
#include "quillon.h"
#include "recordstate.h"
#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/seh.h"
#include "vlt/sync.h"

namespace {

constexpr DWORD kEvtTermSecurity = 0xC00002BD;
constexpr DWORD kEvtTermTimeout = 0xC00002BE;
constexpr DWORD kEvtTermWait = 0xC00002BF;
constexpr DWORD kEvtTermMutex = 0xC00002C1;
constexpr DWORD kEvtTermEvent = 0xC00002C2;
constexpr DWORD kWarnAfterTerminate = 0x800002EE;

}  // namespace

void QNWarnIfUsedAfterTerminate() {
  if (g_qnState.lWarnAfterTerminate.exchange(0) == 1) QNReportError(kWarnAfterTerminate, 0, 0);
}

void QNTerminate(DWORD dwTimeoutMs, DWORD dwFlags) { QNTerminateBuffer(dwTimeoutMs, dwFlags); }

void QNTerminateBuffer(DWORD dwTimeoutMs, DWORD dwFlags) {
  if (g_qnState.lTerminateOnce.exchange(1) == 1) return;
  if (!QNIsReady()) return;
  if ((dwFlags & QN_TERMINATE_QUIET) == 0) g_qnState.lWarnAfterTerminate.store(1);

  QNObjectSecurity security;
  if (!security.Build()) return QNReportError(kEvtTermSecurity, GetLastError(), 0);
  HANDLE hEvent = CreateEventA(security.Attributes(), FALSE, FALSE, nullptr);
  if (hEvent == nullptr) return QNReportError(kEvtTermEvent, GetLastError(), 0);
  g_qnState.hTerminateEvent.store(hEvent);

  g_qnState.lState.store(QN_STATE_TERMINATED);
  DWORD dwWait = WAIT_OBJECT_0;
  if (g_qnState.lActiveCallers.load() > 0) dwWait = WaitForSingleObject(hEvent, dwTimeoutMs);
  DWORD dwWaitError = GetLastError();
  CloseHandle(g_qnState.hTerminateEvent.exchange(nullptr));
  if (dwWait == WAIT_TIMEOUT) return QNReportError(kEvtTermTimeout, dwWaitError, 0);
  if (dwWait != WAIT_OBJECT_0) return QNReportError(kEvtTermWait, dwWaitError, 0);

  if (!QNAcquired(WaitForSingleObject(g_qnState.hMutex, INFINITE)))
    return QNReportError(kEvtTermMutex, GetLastError(), 0);
  // Whatever happens while closing, the filter goes back and the mutex is
  // released and closed.
  struct Restore {
    ~Restore() {
      LPTOP_LEVEL_EXCEPTION_FILTER pfnSaved = g_qnState.pfnSavedFilter.exchange(QN_NO_SAVED_FILTER);
      if (pfnSaved != QN_NO_SAVED_FILTER) SetUnhandledExceptionFilter(pfnSaved);
      ReleaseMutex(g_qnState.hMutex);
      CloseHandle(g_qnState.hMutex);
      g_qnState.hMutex = nullptr;
    }
  } restore;
  g_qnState.pfnSavedFilter.exchange(SetUnhandledExceptionFilter(g_qnState.pfnCallFilter.load()));
  FlushViewOfFile(g_qnState.pHeader, 0);
  UnmapViewOfFile(g_qnState.pHeader);
  g_qnState.pHeader = nullptr;
  g_qnState.dwViewSize = 0;
  CloseHandle(g_qnState.hMapping);
  g_qnState.hMapping = nullptr;
  CloseHandle(g_qnState.hFile);
  g_qnState.hFile = nullptr;
  QNCloseThreadDefaults();
  CloseHandle(g_qnState.hNewMsgsEvent);
  g_qnState.hNewMsgsEvent = nullptr;
  CloseHandle(g_qnState.hLowMemEvent);
  g_qnState.hLowMemEvent = nullptr;
}
