// Failure injection for tests.
//
// Failures that cannot be provoked for real (a mapping that fails, a fault in
// the middle of an operation) are injected where the platform makes the
// system call: the call is routed through a check, and the Nth next call of
// that name fails with the given errno value as if the system had refused it.
//
// Names are those of kInjectableCallNames below, the calls the platform
// checks (each area's header says which of its calls those are). A name not
// in the list is an error that ends the process with a message, so that a
// test cannot inject a failure that never comes.
//
// A child process takes its failures from the environment variable
// VLT_FAIL_CALLS: a comma-separated list of NAME:NTH:ERRNO, where ERRNO may be
// the word FAULT.
#pragma once

#include <array>
#include <cstddef>

namespace vlt::internal {

// The calls that check for an injected failure, each named by its entry in
// kInjectableCallNames.
enum class InjectableCall {
  kOpen,
  kFstat,
  kFtruncate,
  kMmap,
  kMsync,
  kMunmap,
  kRead,
  kWrite,
  kMutexCreate,
  kMutexWait,
  kEventCreate,
  kSocketInit,
  kSocket,
  kAccept,
  kSend,
  kSetPriority,
  kCount
};

inline constexpr std::array<const char*, static_cast<size_t>(InjectableCall::kCount)>
    kInjectableCallNames = {"open",         "fstat",      "ftruncate",    "mmap",
                            "msync",        "munmap",     "read",         "write",
                            "mutex_create", "mutex_wait", "event_create", "socket_init",
                            "socket",       "accept",     "send",         "setpriority"};

}  // namespace vlt::internal

namespace vlt::test {

// ERR value that makes the call raise an access violation (a real fault of
// the calling thread) instead of failing.
inline constexpr int kFault = -1;

// The NTH next call named NAME (1 = the very next) fails with ERR. NAME must
// be one of kInjectableCallNames.
void FailCall(const char* name, unsigned nth, int err);

// Forgets every failure not yet injected.
void ClearFailures();

}  // namespace vlt::test

namespace vlt::internal {

// Checked just before CALL. Returns 0 when the call is to go ahead, else the
// errno value to fail it with. For kFault the calling thread faults here and
// the call does not return normally.
int InjectedFailure(InjectableCall call);

}  // namespace vlt::internal
