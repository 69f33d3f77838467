// The entry guard: every public operation that reads or changes the buffer
// or the record state runs its work inside one, which counts the call (so
// the termination can wait for it), holds the library mutex and keeps the
// call-time exception filter installed for the work.
#include "faults.h"
#include "libstate.h"
#include "vlt/seh.h"
#include "vlt/sync.h"

void QNLeaveActiveCall() {
  if (g_qnState.lActiveCallers.fetch_sub(1) - 1 <= 0 &&
      g_qnState.lState.load() == QN_STATE_TERMINATED)
    SetEvent(g_qnState.hTerminateEvent.load());
}

QNEntryGuard::QNEntryGuard(BOOL bCountMutexFailure) {
  g_qnState.lActiveCallers.fetch_add(1);
  if (g_qnState.lState.load() == QN_STATE_TERMINATED) return;
  DWORD dwWait = WaitForSingleObject(g_qnState.hMutex, INFINITE);
  if (!QNAcquired(dwWait)) {
    if (bCountMutexFailure) QNCountMutexFailure(dwWait == WAIT_FAILED ? GetLastError() : 0);
    return;
  }
  bAcquired = TRUE;
  // pfnSavedFilter changes only with the mutex held, so plain atomic stores
  // suffice; the process's filter itself is swapped by an atomic exchange.
  g_qnState.pfnSavedFilter.store(SetUnhandledExceptionFilter(g_qnState.pfnCallFilter.load()),
                                 std::memory_order_relaxed);
}

QNEntryGuard::~QNEntryGuard() {
  // The saved filter belongs to the thread that holds the mutex: a guard that
  // did not get it leaves the field to that thread.
  if (bAcquired) {
    LPTOP_LEVEL_EXCEPTION_FILTER pfnSaved =
        g_qnState.pfnSavedFilter.load(std::memory_order_relaxed);
    g_qnState.pfnSavedFilter.store(QN_NO_SAVED_FILTER, std::memory_order_relaxed);
    if (pfnSaved != QN_NO_SAVED_FILTER) SetUnhandledExceptionFilter(pfnSaved);
    ReleaseMutex(g_qnState.hMutex);
  }
  QNLeaveActiveCall();
}
