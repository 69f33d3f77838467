// Thread priorities.
//
// A thread's priority is its nice value, which Linux keeps per thread: the
// scheduler gives a thread of a lower nice value a larger share of a busy
// processor. The Windows levels map to nice values; a thread started later
// by this one inherits its value.
//
//   THREAD_PRIORITY_IDLE            19
//   THREAD_PRIORITY_LOWEST          10
//   THREAD_PRIORITY_BELOW_NORMAL     5
//   THREAD_PRIORITY_NORMAL           0
//   THREAD_PRIORITY_ABOVE_NORMAL    -5
//   THREAD_PRIORITY_HIGHEST        -10
//   THREAD_PRIORITY_TIME_CRITICAL  -20
//
// Only the calling thread's pseudo-handle (GetCurrentThread) is supported;
// any other handle gives ERROR_INVALID_HANDLE. Unlike on Windows, a value
// below the thread's present one needs the right to raise priorities
// (root, CAP_SYS_NICE or RLIMIT_NICE): without it ERROR_ACCESS_DENIED.
#pragma once

#include "vlt/handle.h"

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Sets the thread's level. FALSE with ERROR_INVALID_PARAMETER for a value
// that is none of the levels above. Checks for an injected failure
// ("setpriority", vlt/testhooks.h) before it sets a valid level.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
// The thread's level: the one whose nice value is nearest to the thread's
// (a value set outside this call maps to its nearest level);
// THREAD_PRIORITY_ERROR_RETURN on failure.
int GetThreadPriority(HANDLE hThread);
