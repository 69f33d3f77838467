// Library state and the entry guard: the readiness test, the attach to the
// machine-wide buffer, the exception filters and the termination, and the
// guard every public operation runs its work in.
//
// One object per process, zero at program start (constant-initialised, so
// static objects of a program may log before main).
#pragma once

#include <atomic>

#include "quillon.h"
#include "vlt/error.h"
#include "vlt/security.h"
#include "vlt/types.h"

struct QN_IPC_HEADER;  // qnipc.h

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

// TRUE when a wait's result means the caller now holds the mutex.
inline BOOL QNAcquired(DWORD dwWait) { return dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED; }

// The readiness test every public operation runs first (attaches lazily).
BOOL QNIsReady();
BOOL QNAttachBuffer();
DWORD QNGetConfiguredBufferSize();
void QNTerminateBuffer(DWORD dwTimeoutMs, DWORD dwFlags);
// Opens or creates "QNIPC.qnd" in the directory (empty: the current one)
// into hFile, INVALID_HANDLE_VALUE when it cannot; UTF-16 on NT, ANSI on 9x.
void QNOpenBufferFile(LPCWSTR pszDirectory, LPSECURITY_ATTRIBUTES pSa);
void QNOpenBufferFile(LPCSTR pszDirectory, LPSECURITY_ATTRIBUTES pSa);
LONG WINAPI QNDefaultExceptionFilter(EXCEPTION_POINTERS* pExceptionInfo);

// The entry guard around the work of a public operation that reads or
// changes the buffer or the record state (guard.cc). Construction counts the
// call, waits for the mutex and installs the call-time filter; the
// destructor puts the process's filter back, releases the mutex and leaves
// the count, also when an exception leaves the work.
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

// Shared by the guard and the attach: the last caller out after the
// termination began wakes the terminating thread (guard.cc).
void QNLeaveActiveCall();
// The one warning of a use after the termination (terminate.cc).
void QNWarnIfUsedAfterTerminate();

// The security attributes of every object and of the file: LocalSystem and
// the administrators may do anything, every other authenticated account what
// the library does with them. Built anew by each attach and termination.
class QNObjectSecurity {
 public:
  QNObjectSecurity() = default;
  QNObjectSecurity(const QNObjectSecurity&) = delete;
  QNObjectSecurity& operator=(const QNObjectSecurity&) = delete;

  // FALSE with the last error set when the descriptor cannot be built.
  BOOL Build();
  LPSECURITY_ATTRIBUTES Attributes() { return &m_sa; }

 private:
  BOOL Allow(SID_IDENTIFIER_AUTHORITY* pAuthority, BYTE nRids, DWORD dwRid0, DWORD dwRid1,
             DWORD dwAccess);

  SECURITY_DESCRIPTOR m_sd = {};
  alignas(DWORD) BYTE m_abAcl[256] = {};
  SECURITY_ATTRIBUTES m_sa = {};
};
