// Access violations of the caller's pointers or of the mapped buffer, caught
// around one piece of work.
#pragma once

#include "vlt/seh.h"
#include "vlt/types.h"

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
