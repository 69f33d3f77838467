// Failure accounting: dropped records, caught access violations and failed
// waits for the library mutex, counted in the buffer header (with the time and
// GMT offset of the first and the latest) and in the process's failure count.
//
// The no-room and exception counts run with the library mutex held. The
// mutex-failure count runs after a wait that failed, so it touches the shared
// header only by atomic operations: other processes may be counting at the
// same moment, and a writer holding the mutex may be reading the header.
#include <atomic>

#include "accessviolation.h"
#include "faults.h"
#include "libstate.h"
#include "qnipc.h"
#include "recordstate.h"
#include "vlt/sync.h"
#include "vlt/time.h"
#include "writer.h"

namespace {

struct FailureFields {
  DWORD QN_IPC_HEADER::*pCount;
  DWORD QN_IPC_HEADER::*pComplement;
  FILETIME QN_IPC_HEADER::*pFirst;
  FILETIME QN_IPC_HEADER::*pLatest;
  int iFirstOffset;  // index of asFailureGMTOffset; the latest's follows it
};

constexpr FailureFields kNoRoom = {
    &QN_IPC_HEADER::dwNoRoomCount, &QN_IPC_HEADER::dwNoRoomCountComplement,
    &QN_IPC_HEADER::ftFirstNoRoom, &QN_IPC_HEADER::ftLastNoRoom, QN_GMT_FIRST_NO_ROOM};
constexpr FailureFields kException = {
    &QN_IPC_HEADER::dwExceptionCount, &QN_IPC_HEADER::dwExceptionCountComplement,
    &QN_IPC_HEADER::ftFirstException, &QN_IPC_HEADER::ftLastException, QN_GMT_FIRST_EXCEPTION};

// Counts one event with the mutex held; its time follows the record-time rule
// and becomes ftLastRecord.
void CountStamped(QN_IPC_HEADER* h, const FailureFields& f) {
  g_qnProcess.lFailureCount.fetch_add(1);
  DWORD dwBefore = h->*f.pCount;
  ULONGLONG t = QNStampTime(h);
  h->ftLastRecord = vlt::ToFileTime(t);
  BOOL bFirst = dwBefore == 0;
  h->*(bFirst ? f.pFirst : f.pLatest) = vlt::ToFileTime(t);
  h->asFailureGMTOffset[f.iFirstOffset + (bFirst ? 0 : 1)] = QNGmtOffset(t);
  QNSetProtected(h->*f.pCount, h->*f.pComplement, dwBefore + 1);
}

}  // namespace

void QNCountNoRoom() {
  if (QN_IPC_HEADER* h = g_qnState.pHeader) CountStamped(h, kNoRoom);
  SetEvent(g_qnState.hLowMemEvent);
}

void QNCountException() {
  // The view may be what faulted (unmapped under us): a fault here ends the
  // count silently.
  QNCatchAccessViolation([] {
    if (QN_IPC_HEADER* h = g_qnState.pHeader) CountStamped(h, kException);
    SetEvent(g_qnState.hNewMsgsEvent);
  });
}

void QNCountMutexFailure(DWORD dwWinError) {
  g_qnProcess.lFailureCount.fetch_add(1);
  QN_IPC_HEADER* h = g_qnState.pHeader;
  if (h != nullptr) {
    std::atomic_ref<DWORD> count(h->dwMutexFailureCount);
    DWORD dwNew = count.fetch_add(1) + 1;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    SHORT sOffset = QNGmtOffset(vlt::ToU64(ft));
    BOOL bFirst = dwNew == 1;
    FILETIME& ftStamp = bFirst ? h->ftFirstMutexFailure : h->ftLastMutexFailure;
    std::atomic_ref<DWORD>(ftStamp.dwLowDateTime).store(ft.dwLowDateTime);
    std::atomic_ref<DWORD>(ftStamp.dwHighDateTime).store(ft.dwHighDateTime);
    std::atomic_ref<SHORT>(
        h->asFailureGMTOffset[bFirst ? QN_GMT_FIRST_MUTEX_FAILURE : QN_GMT_LAST_MUTEX_FAILURE])
        .store(sOffset);
    // The complement of the count as it is now. Another process may count
    // between our read and our store, so store again until the count held
    // still across the store: the last store then matches the final count.
    std::atomic_ref<DWORD> complement(h->dwMutexFailureCountComplement);
    DWORD dwSeen;
    do {
      dwSeen = count.load();
      complement.store(~dwSeen);
    } while (count.load() != dwSeen);
    std::atomic_ref<DWORD>(h->dwLastMutexError).store(dwWinError);
  }
  SetEvent(g_qnState.hNewMsgsEvent);
}

LONG QNGetFailureCount() { return g_qnProcess.lFailureCount.exchange(0); }
