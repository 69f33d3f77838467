// A machine root of its own for a process whose static objects read the
// machine before main: the service core's logging component asks the
// registry for the debug switch and attaches to the logging library while it
// is built. Made only when VLT_ROOT is not set (a test's child processes
// inherit their test's root), removed when the process ends.
#pragma once

#include <string>

namespace tq::testing {

class ScratchRoot {
 public:
  ScratchRoot();
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;  // empty when VLT_ROOT was set already
};

}  // namespace tq::testing
