// System calls as the platform makes them.
#pragma once

#include <cerrno>

namespace vlt::internal {

// CALL (a system call that fails with -1 and errno) made again while a
// signal interrupts it; the result of the first call that was not
// interrupted.
template <class Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace vlt::internal
