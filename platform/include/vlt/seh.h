// Structured exceptions.
//
// A fault of a thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL) while that thread is
// inside a guard (an SehGuard object is alive on it) becomes a C++ exception
// SehException carrying the Windows exception code, thrown from the faulting
// instruction; the whole project is built with -fnon-call-exceptions, so the
// destructors of every frame it leaves run. A fault outside any guard goes to
// the process's unhandled-exception filter (SetUnhandledExceptionFilter), as
// does an SehException that leaves every handler.
//
//   try {
//     vlt::SehGuard guard;
//     ...work that may fault...
//   } catch (const SehException& e) {
//     if (e.code() != EXCEPTION_ACCESS_VIOLATION) throw;  // not ours: pass it on
//     ...
//   }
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

struct CONTEXT;  // the faulting thread's registers; opaque here
using PCONTEXT = CONTEXT*;

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

using PTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* ExceptionInfo);
using LPTOP_LEVEL_EXCEPTION_FILTER = PTOP_LEVEL_EXCEPTION_FILTER;

// Installs the process's unhandled-exception filter and returns the previous
// one (null when none). Lock-free and cheap: the client library swaps filters
// around every call. What the filter's answer does:
//   EXCEPTION_EXECUTE_HANDLER: the process ends at once, without a core dump,
//     its exit status the low 8 bits of the exception code;
//   EXCEPTION_CONTINUE_SEARCH (or no filter): the default crash (the signal's
//     default action, a core dump where the system makes one);
//   EXCEPTION_CONTINUE_EXECUTION: the faulting instruction runs again.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(
    LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);

// Raises a software exception with the given code: inside a guard it is
// thrown as SehException, outside it goes to the unhandled-exception filter.
void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                    const ULONG_PTR* lpArguments);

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
// SehException. Guards nest. Use on the stack only, one thread each.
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
