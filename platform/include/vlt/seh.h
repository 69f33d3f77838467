// Structured exceptions.
//
// A fault of a thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL) while that thread is
// inside a guard (an SehGuard object is alive on it) becomes a C++ exception
// SehException carrying the Windows exception code, thrown from the faulting
// instruction; the whole project is built with -fnon-call-exceptions, so the
// destructors of every frame it leaves run. A fault outside any guard goes to
// the process's unhandled-exception filter (SetUnhandledExceptionFilter), as
// does any C++ exception that leaves every handler (SehException with its
// code, any other with EXCEPTION_CPP).
//
//   try {
//     vlt::SehGuard guard;
//     ...work that may fault...
//   } catch (const SehException& e) {
//     if (e.code() != EXCEPTION_ACCESS_VIOLATION) throw;  // not ours: pass it on
//     ...
//   }
//
// Codes: SIGSEGV and SIGBUS give EXCEPTION_ACCESS_VIOLATION, SIGILL
// EXCEPTION_ILLEGAL_INSTRUCTION, SIGFPE the integer or floating-point code of
// its cause (EXCEPTION_INT_DIVIDE_BY_ZERO, EXCEPTION_FLT_DIVIDE_BY_ZERO, ...).
// Only faults count: one of these signals sent by kill() or raise() takes its
// default action, guard or not.
//
// Differences from Windows:
// - The first guard or filter call of a thread gives it an alternate signal
//   stack, so that a fault on an exhausted stack is still handled there. A
//   thread that has done neither and overflows its stack ends by the signal,
//   without the filter.
// - The compiler gives a frame unwind entries only where it expects an
//   exception: accesses through pointers, divisions, calls of functions that
//   may throw. A fault elsewhere in a frame that has objects to destroy or a
//   handler (a stack push at overflow, say, or one inside a function the
//   compiler has proven unable to throw, because it touches only its own
//   frame) ends in std::terminate, and so reaches the filter as unhandled.
// - A fault in a frame compiled without unwind tables cannot be thrown
//   through; the C library's and this project's frames all have them.
// - The signal handlers are installed by the first guard or filter call. The
//   sanitizer builds work unchanged: AddressSanitizer's own handlers are
//   installed before main, and its default handle_segv=1 lets a later handler
//   replace them (ASAN_OPTIONS=handle_segv=2 would keep them and stop guards).
#pragma once

#include <exception>

#include "vlt/types.h"

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
inline constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
inline constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
inline constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
inline constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
inline constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
inline constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
inline constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
inline constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
inline constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
// The code a guard reports for a C++ exception.
inline constexpr DWORD EXCEPTION_CPP = 0xE06D7363;

inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

inline constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;
inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;

// The thread's registers at the exception: here a ucontext_t (for a fault,
// the one the kernel saved; a filter that changes it changes what
// EXCEPTION_CONTINUE_EXECUTION resumes). Opaque to portable code.
struct CONTEXT;
using PCONTEXT = CONTEXT*;

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

using PTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* ExceptionInfo);
using LPTOP_LEVEL_EXCEPTION_FILTER = PTOP_LEVEL_EXCEPTION_FILTER;

// Installs the process's unhandled-exception filter and returns the previous
// one (null when none). Any thread may call it at any time: it is one atomic
// exchange (the client library swaps filters around every call). The filter
// runs on the thread of the exception, for a fault inside the signal handler
// (on the alternate stack), and gets the code, the address of the faulting
// instruction and, for an access violation, the two parameters Windows gives
// (0 read, 1 write, 8 execute; the address accessed). What its answer does:
//   EXCEPTION_EXECUTE_HANDLER: the process ends at once (_exit: no atexit
//     handlers, no flush of stdio buffers) without a core dump, its exit
//     status the low 8 bits of the exception code (5 for an access
//     violation);
//   EXCEPTION_CONTINUE_SEARCH (or no filter): the default crash: a fault ends
//     the process by its signal's default action (a core dump where the
//     system makes one), RaiseException and an unhandled C++ exception by
//     abort();
//   EXCEPTION_CONTINUE_EXECUTION: a fault returns to the faulting instruction,
//     which runs again (and faults again unless the filter mended its cause);
//     RaiseException returns to its caller. An exception that cannot continue
//     (EXCEPTION_NONCONTINUABLE, an unhandled C++ exception) takes the default
//     crash instead.
// A fault inside the filter itself takes the default crash.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(
    LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);

// Raises a software exception with the given code: inside a guard it is
// thrown as SehException, outside it goes to the unhandled-exception filter
// with dwExceptionFlags (EXCEPTION_NONCONTINUABLE or 0) and up to
// EXCEPTION_MAXIMUM_PARAMETERS of the arguments (further ones are dropped).
void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                    const ULONG_PTR* lpArguments);

// The exception a guard throws for a fault or RaiseException. address() is
// the address of the faulting instruction (ExceptionAddress), for
// RaiseException the return address of the call.
class SehException : public std::exception {
 public:
  SehException(DWORD code, void* address) : code_(code), address_(address) {}
  DWORD code() const { return code_; }
  void* address() const { return address_; }
  const char* what() const noexcept override { return "structured exception"; }

 private:
  DWORD code_;
  void* address_;
};

namespace vlt {

// While an SehGuard lives, faults of the thread that made it are thrown as
// SehException. Guards nest; the exception goes to the nearest handler that
// catches it, as any C++ exception does, and each guard it leaves ends as it
// goes. Use on the stack only, one thread each. Entering and leaving cost a
// thread-local counter each (plus, once per thread, the handlers and the
// alternate stack).
class SehGuard {
 public:
  SehGuard();
  ~SehGuard();
  SehGuard(const SehGuard&) = delete;
  SehGuard& operator=(const SehGuard&) = delete;
};

// Runs FN inside a guard and returns 0, or the code of the exception that
// left it: the SehException's code, EXCEPTION_CPP for any other C++ exception.
template <class Fn>
DWORD RunGuarded(Fn&& fn) {
  try {
    SehGuard guard;
    fn();
    return 0;
  } catch (const SehException& e) {
    return e.code();
  } catch (...) {
    return EXCEPTION_CPP;
  }
}

}  // namespace vlt
