// Thread priorities as per-thread nice values (vlt/thread.h).
#include "vlt/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "internal/error.h"
#include "vlt/testhooks.h"

namespace {

// The priority that the GetThreadPriority search below settles on when a thread's nice value lies
// between two rows.
struct Level {
  int nPriority;
  int nNice;
};
// Each priority maps to one nice value, and reading back picks the nearest row. For example, nice
// 7 is 3 from 10 and 2 from 5, so it reads back as THREAD_PRIORITY_BELOW_NORMAL.
constexpr Level kLevels[] = {
    {THREAD_PRIORITY_IDLE, 19},           {THREAD_PRIORITY_LOWEST, 10},
    {THREAD_PRIORITY_BELOW_NORMAL, 5},    {THREAD_PRIORITY_NORMAL, 0},
    {THREAD_PRIORITY_ABOVE_NORMAL, -5},   {THREAD_PRIORITY_HIGHEST, -10},
    {THREAD_PRIORITY_TIME_CRITICAL, -20},
};

// Only the calling thread's own pseudo-handle is accepted. Any other handle fails with
// ERROR_INVALID_HANDLE.
bool IsCurrentThread(HANDLE hThread) {
  if (hThread == GetCurrentThread()) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

}  // namespace

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  if (!IsCurrentThread(hThread)) return FALSE;
  for (const Level& level : kLevels) {
    if (level.nPriority != nPriority) continue;
    if (int err = vlt::internal::InjectedFailure(vlt::internal::InjectableCall::kSetPriority)) {
      vlt::internal::SetLastErrorFromErrno(err);
      return FALSE;
    }
    // PRIO_PROCESS with a thread id sets that thread alone.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), level.nNice) != 0) {
      vlt::internal::SetLastErrorFromErrno(errno);
      return FALSE;
    }
    return TRUE;
  }
  // No row matches nPriority, so nice values are never set from an arbitrary number.
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

int GetThreadPriority(HANDLE hThread) {
  if (!IsCurrentThread(hThread)) return THREAD_PRIORITY_ERROR_RETURN;
  // errno is cleared first because -1 is a valid nice value, so only -1 together with a set errno
  // marks a failure.
  errno = 0;
  const int nNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (nNice == -1 && errno != 0) {
    vlt::internal::SetLastErrorFromErrno(errno);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  const Level* pNearest = std::begin(kLevels);
  // The strict < keeps the earlier row on a tie. Nice -15 is 5 from both -10 and -20, so it reads
  // back as THREAD_PRIORITY_HIGHEST.
  for (const Level& level : kLevels)
    if (std::abs(level.nNice - nNice) < std::abs(pNearest->nNice - nNice)) pNearest = &level;
  return pNearest->nPriority;
}
