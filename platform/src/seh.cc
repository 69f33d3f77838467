// Structured exceptions on POSIX signals.
//
// One handler serves SIGSEGV, SIGBUS, SIGFPE and SIGILL for the process. It
// looks at a thread-local guard depth: inside a guard it throws SehException
// straight out of the handler. That works because the kernel's signal frame
// returns through the C library's restorer, whose unwind entry describes the
// interrupted registers, so the unwinder steps from the handler into the
// faulting frame at the faulting instruction; -fnon-call-exceptions gives that
// instruction a place in its frame's cleanup table. Leaving by an exception
// skips sigreturn, so the handler first restores what sigreturn would have:
// the signal mask (the signal is blocked while its handler runs) and the
// floating-point control words (the kernel gives the handler fresh ones).
//
// Outside a guard the handler asks the unhandled-exception filter, which lives
// in one atomic pointer. A terminate handler does the same for a C++
// exception that no handler caught; RaiseException outside a guard asks it
// directly.
//
// Each thread that enters a guard (or sets the filter) gets an alternate
// signal stack, so that a stack overflow can still run the handler; it keeps
// a stack someone else gave the thread when that one is large enough.
#include "vlt/seh.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#if !defined(__x86_64__)
#error "structured exceptions are implemented for x86-64 only"
#endif

namespace {

static_assert(std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER>::is_always_lock_free);

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

thread_local int t_guard_depth = 0;
thread_local bool t_thread_ready = false;
thread_local bool t_in_filter = false;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Room for the handler, the unwinder and a filter that reports (formats text,
// reads the registry, sends to the event log); sanitizer frames are large.
constexpr size_t kAltStackSize = 256 * 1024;

// Access violation parameters, as Windows gives them.
constexpr ULONG_PTR kAccessRead = 0;
constexpr ULONG_PTR kAccessWrite = 1;
constexpr ULONG_PTR kAccessExecute = 8;

// The page-fault error code the kernel saves: bit 1 write, bit 4 fetch.
constexpr greg_t kPageFaultWrite = 0x2;
constexpr greg_t kPageFaultFetch = 0x10;

// The mxcsr's sticky exception flags, cleared when the control part returns.
constexpr unsigned kMxcsrFlags = 0x3F;

DWORD CodeOfFault(int sig, int si_code) {
  switch (sig) {
    case SIGILL:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV:
          return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
          return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
          return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
          return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND:
          return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES:
          return EXCEPTION_FLT_INEXACT_RESULT;
        default:
          return EXCEPTION_FLT_INVALID_OPERATION;
      }
    default:  // SIGSEGV, SIGBUS
      return EXCEPTION_ACCESS_VIOLATION;
  }
}

EXCEPTION_RECORD MakeRecord(DWORD code, DWORD flags, void* address) {
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = code;
  record.ExceptionFlags = flags;
  record.ExceptionAddress = address;
  return record;
}

// Asks the filter about an exception that no handler takes. Returns only
// when the process is to go on (EXCEPTION_CONTINUE_EXECUTION) or to take the
// default crash (anything else): EXCEPTION_EXECUTE_HANDLER ends it here.
LONG AskFilter(EXCEPTION_RECORD* record, void* context) {
  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load(std::memory_order_acquire);
  if (filter == nullptr || t_in_filter) return EXCEPTION_CONTINUE_SEARCH;
  t_in_filter = true;
  EXCEPTION_POINTERS pointers{record, static_cast<PCONTEXT>(context)};
  LONG verdict = filter(&pointers);
  t_in_filter = false;
  if (verdict == EXCEPTION_EXECUTE_HANDLER) _exit(static_cast<int>(record->ExceptionCode & 0xFF));
  return verdict;
}

void SetDefaultAction(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// What sigreturn would restore, for a handler that leaves by an exception.
void RestoreInterruptedState(const ucontext_t* uc) {
  if (uc->uc_mcontext.fpregs != nullptr) {
    unsigned mxcsr = uc->uc_mcontext.fpregs->mxcsr & ~kMxcsrFlags;
    unsigned short x87_control = uc->uc_mcontext.fpregs->cwd;
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
    asm volatile("fnclex\n\tfldcw %0" : : "m"(x87_control));
  }
  pthread_sigmask(SIG_SETMASK, &uc->uc_sigmask, nullptr);
}

void OnFault(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (info->si_code <= 0) {  // sent by a process, not a fault
    SetDefaultAction(sig);
    raise(sig);  // delivered when the handler returns
    return;
  }
  const DWORD code = CodeOfFault(sig, info->si_code);
  void* pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
  if (t_guard_depth > 0 && !t_in_filter) {
    RestoreInterruptedState(uc);
    throw SehException(code, pc);
  }
  EXCEPTION_RECORD record = MakeRecord(code, 0, pc);
  if (code == EXCEPTION_ACCESS_VIOLATION) {
    const greg_t err = uc->uc_mcontext.gregs[REG_ERR];
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = (err & kPageFaultFetch) != 0   ? kAccessExecute
                                     : (err & kPageFaultWrite) != 0 ? kAccessWrite
                                                                    : kAccessRead;
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
  }
  if (AskFilter(&record, uc) == EXCEPTION_CONTINUE_EXECUTION) return;
  // The instruction runs again and, with the default action, ends the process.
  SetDefaultAction(sig);
}

// A C++ exception left every handler: the filter sees it as unhandled.
void OnTerminate() {
  if (std::exception_ptr current = std::current_exception()) {
    EXCEPTION_RECORD record = MakeRecord(EXCEPTION_CPP, EXCEPTION_NONCONTINUABLE, nullptr);
    try {
      std::rethrow_exception(current);
    } catch (const SehException& e) {
      record.ExceptionCode = e.code();
      record.ExceptionAddress = e.address();
    } catch (...) {
    }
    ucontext_t uc;
    getcontext(&uc);
    AskFilter(&record, &uc);
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

bool InstallHandlers() {
  struct sigaction sa = {};
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFaultSignals) sigaction(sig, &sa, nullptr);
  g_previous_terminate = std::set_terminate(OnTerminate);
  return true;
}

// The alternate signal stack of one thread, with a guard page below it so
// that a handler overflowing it faults instead of writing past it.
class AltStack {
 public:
  AltStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kAltStackSize) return;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    mprotect(mem, page, PROT_NONE);
    stack_t ours = {};
    ours.ss_sp = static_cast<char*>(mem) + page;
    ours.ss_size = kAltStackSize;
    if (sigaltstack(&ours, &previous_) != 0) {
      munmap(mem, kAltStackSize + page);
      return;
    }
    mem_ = mem;
    size_ = kAltStackSize + page;
  }

  // Gives the thread back the stack it had, for whoever set that one up.
  ~AltStack() {
    if (mem_ == nullptr) return;
    if ((previous_.ss_flags & SS_DISABLE) != 0) {
      previous_ = {};
      previous_.ss_flags = SS_DISABLE;
    }
    sigaltstack(&previous_, nullptr);
    munmap(mem_, size_);
  }

  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* mem_ = nullptr;
  size_t size_ = 0;
  stack_t previous_ = {};
};

void PrepareThread() {
  static const bool installed = InstallHandlers();
  (void)installed;
  thread_local AltStack alt_stack;
  t_thread_ready = true;
}

void EnsureThreadReady() {
  if (!t_thread_ready) PrepareThread();
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(
    LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
  EnsureThreadReady();
  return g_filter.exchange(lpTopLevelExceptionFilter, std::memory_order_acq_rel);
}

void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                    const ULONG_PTR* lpArguments) {
  void* address = __builtin_return_address(0);
  if (t_guard_depth > 0) throw SehException(dwExceptionCode, address);
  EnsureThreadReady();
  const DWORD flags = dwExceptionFlags & EXCEPTION_NONCONTINUABLE;
  EXCEPTION_RECORD record = MakeRecord(dwExceptionCode, flags, address);
  if (lpArguments != nullptr) {
    record.NumberParameters = std::min(nNumberOfArguments, EXCEPTION_MAXIMUM_PARAMETERS);
    std::copy_n(lpArguments, record.NumberParameters, record.ExceptionInformation);
  }
  ucontext_t uc;
  getcontext(&uc);
  if (AskFilter(&record, &uc) == EXCEPTION_CONTINUE_EXECUTION && flags == 0) return;
  std::abort();
}

namespace vlt {

SehGuard::SehGuard() {
  EnsureThreadReady();
  ++t_guard_depth;
  // The handler reads the depth on this thread: keep the compiler from
  // moving the change across the guarded code.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

SehGuard::~SehGuard() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  --t_guard_depth;
}

}  // namespace vlt
