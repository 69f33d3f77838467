// Failure injection for tests.
//
// Failures that cannot be provoked for real (a mapping that fails, a fault in
// the middle of an operation) are injected where the platform makes the
// system call: the call is routed through a check, and the Nth next call of
// that name fails with the given errno value as if the system had refused it.
//
// Names are those of the system calls the platform makes and checks:
// "open", "fstat", "ftruncate", "mmap", "msync", "munmap", "fcntl", "sendto",
// "read", "write", "mutex_create", "mutex_wait", "event_create" (each area's
// header says which of its calls it checks).
//
// A child process takes its failures from the environment variable
// VLT_FAIL_CALLS: a comma-separated list of NAME:NTH:ERRNO, where ERRNO may be
// the word FAULT.
#pragma once

namespace vlt::test {

// ERR value that makes the call raise an access violation (a real fault of
// the calling thread) instead of failing.
inline constexpr int kFault = -1;

// The NTH next call named NAME (1 = the very next) fails with ERR.
void FailCall(const char* name, unsigned nth, int err);

// Forgets every failure not yet injected.
void ClearFailures();

}  // namespace vlt::test

namespace vlt::internal {

// Checked just before a system call that tests may make fail. Returns 0 when
// the call is to go ahead, else the errno value to fail it with. For kFault
// the calling thread faults here and the call does not return normally.
int InjectedFailure(const char* name);

}  // namespace vlt::internal
