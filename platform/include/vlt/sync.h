// Synchronisation: mutexes, events, waits, interlocked operations and
// critical sections.
//
// Named mutexes and events are shared by every process of the machine (the
// machine root's objects/ directory). A name that begins with "Global\" is in
// the machine namespace, one with "Local\" or no prefix in the session
// namespace (one session for the whole machine). Names are case-sensitive;
// an empty name makes an unnamed object. A named object exists while any
// process holds a handle to it: after its last handle closes, or the last
// process holding one ends, the next creator makes a new object.
//
// Creation calls set the last error to 0 when they made the object and to
// ERROR_ALREADY_EXISTS when they opened an existing one (its flags and
// initial state are then ignored, as on Windows). They fail with:
//   ERROR_INVALID_HANDLE        the name belongs to an object of another kind
//   ERROR_PATH_NOT_FOUND        a backslash in the name past its prefix
//   ERROR_INVALID_NAME          a prefix and nothing after it
//   ERROR_FILENAME_EXCED_RANGE  a name too long to be stored (over 255 bytes
//                               once every character but letters, digits,
//                               '-', '_' and a '.' not first is escaped as
//                               three bytes)
//   the error of ModeForSecurity for invalid security attributes, or the
//   error of the failed system call.
// Security attributes are validated and decide the object file's mode (every
// account may use an object); bInheritHandle is ignored, no handle is
// inherited.
//
// Failure injection (vlt/testhooks.h): "mutex_create" and "event_create"
// make the next creation fail, "mutex_wait" the next wait on a mutex
// (WAIT_FAILED); the last error is the code of the injected errno value.
#pragma once

#include "vlt/handle.h"
#include "vlt/security.h"

inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0001;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003;

// ---------------------------------------------------------------------------
// Mutexes. Ownership is recursive within a thread: each successful wait by
// the owner counts once more and needs one more ReleaseMutex. When the owner
// thread or its process ends while owning the mutex, the next wait that gets
// it returns WAIT_ABANDONED and that waiter owns it (the data the mutex
// guards may be half written). A wait that finds the mutex owned spins some
// microseconds before it sleeps, and while it sleeps it looks again every
// few milliseconds, so that short holds hand the mutex on without system
// calls and a sleeping waiter is not passed over for long.
//
// bInitialOwner: the calling thread owns the mutex it has created (not one it
// opened). Closing the last handle of a mutex that a live thread of this
// process still owns keeps the object, since that thread's record of the
// mutexes it owns still points at it: it stays until the process ends, or
// until the process opens it again and closes that handle while no live
// thread of the process owns it.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);

// Opens the named mutex that some process holds a handle to (see the
// creation calls for names); it creates nothing. Fails with
// ERROR_FILE_NOT_FOUND when there is none, ERROR_INVALID_HANDLE when the name
// belongs to another kind of object, ERROR_INVALID_PARAMETER for a null or
// empty name, and the creation calls' errors for a name that cannot be one.
// dwDesiredAccess is not checked (every account may use every object) and
// bInheritHandle is ignored.
HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);

// Releases one level of the calling thread's ownership. FALSE with
// ERROR_NOT_OWNER when the calling thread does not own the mutex,
// ERROR_INVALID_HANDLE when hMutex is not a mutex.
BOOL ReleaseMutex(HANDLE hMutex);

// ---------------------------------------------------------------------------
// Events. A manual-reset event stays signalled until ResetEvent and releases
// every waiter; SetEvent releases every thread waiting at that moment even
// when ResetEvent follows at once. An auto-reset event releases exactly one
// waiter per SetEvent and is reset by that release; set with nobody waiting
// it stays signalled until one wait takes it.
//
// SetEvent on an event that nobody waits on makes no system call. A waiter
// that is killed while it waits leaves the event as usable as before (the
// next SetEvent pays one wake-up that finds nobody).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);

// Opens a named event as OpenMutexA/W open a mutex, with the same errors.
HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);

// FALSE with ERROR_INVALID_HANDLE when hEvent is not an event.
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// ---------------------------------------------------------------------------
// Waits for a mutex, an event or a thread (signalled once the thread has
// ended). dwMilliseconds: 0 tests and returns at once, INFINITE waits without
// a limit. Returns WAIT_OBJECT_0, WAIT_ABANDONED (mutexes only, see above),
// WAIT_TIMEOUT, or WAIT_FAILED with the last error: ERROR_INVALID_HANDLE for
// a handle that is not open or cannot be waited on (files, pseudo-handles).
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Waits until any one of nCount (1 to MAXIMUM_WAIT_OBJECTS) events or
// threads is signalled, sleeping on all of them at once. Returns
// WAIT_OBJECT_0 + the lowest index of those signalled, having taken that one
// alone (an auto-reset event is reset by the wait, the others are left as
// they are), WAIT_TIMEOUT, or WAIT_FAILED with the last error:
// ERROR_INVALID_PARAMETER for a count out of range or no array,
// ERROR_NOT_SUPPORTED for bWaitAll and for mutexes and processes (only a
// wait for any one event or thread is made), ERROR_INVALID_HANDLE for a
// handle that is not open or cannot be waited on. An auto-reset event set
// while the call sleeps on it but takes another object stays set, or its
// release goes to another waiter: no SetEvent is lost.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

// ---------------------------------------------------------------------------
// Interlocked operations: atomic, and full barriers, on naturally aligned
// values, also inside memory that several processes map. Increment and
// Decrement return the new value; Exchange, ExchangeAdd and CompareExchange
// the value before the operation. CompareExchange stores Exchange only when
// the value equalled Comperand.
inline LONG InterlockedIncrement(LONG volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comperand;  // on failure the builtin stored the value it found there
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comperand) {
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comperand;
}

// ---------------------------------------------------------------------------
// Critical sections: a lock among the threads of one process, re-entrant
// like a mutex (each Enter or successful TryEnter needs one Leave). Costs no
// system call while uncontended and needs no handle. Leave by a thread that
// does not own it, and Delete of a section in use, are the caller's error.
struct CRITICAL_SECTION {
  LONG LockState;       // 0 free, 1 owned, 2 owned with threads waiting
  LONG RecursionCount;  // levels of the owner's ownership
  DWORD OwningThread;   // thread id of the owner, 0 when free
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// TRUE when the calling thread now owns the section (also when it already
// did); FALSE at once when another thread owns it.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
