#include "vlt/seh.h"

#include <dirent.h>
#include <fenv.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "machine_root_test.h"

namespace {

using vlt::RunGuarded;
using vlt::testing::ChildRole;

// Counts its own destruction, to show that unwinding ran the destructors.
struct Tracker {
  std::atomic<int>* destroyed;
  ~Tracker() { ++*destroyed; }
};

// A page that faults on every access. (Not a null pointer: the undefined
// behaviour sanitizer would report that before the processor faults.)
volatile int* ProtectedPage() {
  static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}

// The fault makers hold no objects of their own, so the faulting frame is a
// plain one; the callers' frames have the objects to destroy.
[[gnu::noinline]] void WriteProtectedPage() { *ProtectedPage() = 1; }

// A shared mapping of an empty file: touching it is a bus error.
[[gnu::noinline]] void ReadPastEndOfFile() {
  static void* page = [] {
    int fd = memfd_create("seh-test", MFD_CLOEXEC);
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p;
  }();
  (void)*static_cast<volatile int*>(page);
}

[[gnu::noinline]] void DivideIntegerByZero() {
  int dividend = 1;
  int divisor = 0;
  asm volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(divisor) : "edx", "cc");
}

[[gnu::noinline]] void DivideFloatByZero() {
  feenableexcept(FE_DIVBYZERO);
  volatile double zero = 0.0;
  volatile double result = 1.0 / zero;
  (void)result;
}

[[gnu::noinline]] void ExecuteIllegalInstruction() { asm volatile("ud2"); }

struct FaultCase {
  const char* name;
  void (*fault)();
  DWORD code;
};

constexpr auto kFaults = std::to_array<FaultCase>({
    {"segv", WriteProtectedPage, EXCEPTION_ACCESS_VIOLATION},
    {"bus", ReadPastEndOfFile, EXCEPTION_ACCESS_VIOLATION},
    {"intdiv", DivideIntegerByZero, EXCEPTION_INT_DIVIDE_BY_ZERO},
    {"fltdiv", DivideFloatByZero, EXCEPTION_FLT_DIVIDE_BY_ZERO},
    {"ill", ExecuteIllegalInstruction, EXCEPTION_ILLEGAL_INSTRUCTION},
});

bool SignalBlocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(SehTest, GuardedFaultsBecomeExceptionsAndRunDestructors) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    // Twice: the first fault must leave its signal unblocked for the second.
    for (int round = 0; round < 2; ++round) {
      std::atomic<int> destroyed = 0;
      DWORD code = RunGuarded([&] {
        Tracker tracker{&destroyed};
        c.fault();
      });
      fedisableexcept(FE_ALL_EXCEPT);
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(destroyed, 1);
    }
    EXPECT_FALSE(SignalBlocked(SIGSEGV) || SignalBlocked(SIGBUS) || SignalBlocked(SIGFPE) ||
                 SignalBlocked(SIGILL));
  }
}

TEST(SehTest, FaultInTheFrameThatOwnsTheObjects) {
  std::atomic<int> destroyed = 0;
  void* address = nullptr;
  try {
    vlt::SehGuard guard;
    Tracker tracker{&destroyed};
    *ProtectedPage() = 2;
    ADD_FAILURE() << "no fault";
  } catch (const SehException& e) {
    EXPECT_EQ(e.code(), EXCEPTION_ACCESS_VIOLATION);
    address = e.address();
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_NE(address, nullptr);
}

TEST(SehTest, FloatingPointControlSurvivesAFault) {
  fesetround(FE_DOWNWARD);
  EXPECT_EQ(RunGuarded(WriteProtectedPage), EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(fegetround(), FE_DOWNWARD);
  fesetround(FE_TONEAREST);
}

TEST(SehTest, CppExceptionThroughRunGuarded) {
  std::atomic<int> destroyed = 0;
  DWORD code = RunGuarded([&] {
    Tracker tracker{&destroyed};
    throw std::runtime_error("not structured");
  });
  EXPECT_EQ(code, EXCEPTION_CPP);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(RunGuarded([] {}), 0u);
}

TEST(SehTest, RaiseExceptionInsideAGuard) {
  EXPECT_EQ(RunGuarded([] { RaiseException(0xE0000001, 0, 0, nullptr); }), 0xE0000001);
}

TEST(SehTest, NestedGuards) {
  std::atomic<int> destroyed = 0;
  DWORD outer = RunGuarded([&] {
    Tracker outer_tracker{&destroyed};
    // The inner guard takes its own fault; the outer one goes on.
    EXPECT_EQ(RunGuarded(WriteProtectedPage), EXCEPTION_ACCESS_VIOLATION);
    // A handler for access violations only passes any other code outward.
    try {
      vlt::SehGuard inner;
      Tracker inner_tracker{&destroyed};
      DivideIntegerByZero();
    } catch (const SehException& e) {
      if (e.code() != EXCEPTION_ACCESS_VIOLATION) throw;
      ADD_FAILURE() << "an access violation";
    }
  });
  EXPECT_EQ(outer, EXCEPTION_INT_DIVIDE_BY_ZERO);
  EXPECT_EQ(destroyed, 2);
}

TEST(SehTest, FaultsOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::latch start(kThreads);
  std::atomic<int> right = 0;
  std::atomic<int> destroyed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const FaultCase& c = kFaults[static_cast<size_t>(t + i) % 3];  // segv, bus, intdiv
        DWORD code = RunGuarded([&] {
          Tracker tracker{&destroyed};
          c.fault();
        });
        if (code == c.code) ++right;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right, kThreads * kRounds);
  EXPECT_EQ(destroyed, kThreads * kRounds);
}

volatile int g_never = -1;
int Recurse(int depth);
// Called through a pointer the compiler cannot see through: a function that
// touches only its own frame is otherwise proven unable to throw, and its
// callers then have no unwind entry for the call (see vlt/seh.h).
int (*volatile g_recurse)(int) = Recurse;

int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == g_never) return 0;
  return g_recurse(depth + 1) + frame[0];
}

TEST(SehTest, StackOverflowInAGuard) {
  // On a thread of its own with a small stack, so it overflows quickly.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  DWORD code = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* result) -> void* {
                  *static_cast<DWORD*>(result) = RunGuarded([] { Recurse(0); });
                  return nullptr;
                },
                &code),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
}

LONG WINAPI FirstFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG WINAPI SecondFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

TEST(SehTest, SetUnhandledExceptionFilterReturnsThePreviousOne) {
  EXPECT_EQ(SetUnhandledExceptionFilter(FirstFilter), nullptr);
  EXPECT_EQ(SetUnhandledExceptionFilter(SecondFilter), FirstFilter);
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), SecondFilter);
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Exceptions that nothing handles, each in a child process.

// Tells the parent what the filter saw: the code and, for an access
// violation, the kind of access and whether it was the protected page.
void ReportToParent(const EXCEPTION_RECORD* record) {
  char line[96];
  int n = std::snprintf(line, sizeof line, "filter %08X", record->ExceptionCode);
  if (record->NumberParameters == 2) {
    const bool on_page =
        record->ExceptionInformation[1] == reinterpret_cast<ULONG_PTR>(ProtectedPage());
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " access %lu %s",
                  static_cast<unsigned long>(record->ExceptionInformation[0]),
                  on_page ? "page" : "elsewhere");
  }
  vlt::testing::Signal(line);
}

LONG WINAPI ExecuteHandler(EXCEPTION_POINTERS* info) {
  ReportToParent(info->ExceptionRecord);
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG WINAPI ContinueSearch(EXCEPTION_POINTERS* info) {
  ReportToParent(info->ExceptionRecord);
  return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI ContinueExecution(EXCEPTION_POINTERS* info) {
  ReportToParent(info->ExceptionRecord);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Makes the page writable, so that the faulting write succeeds when it runs again.
LONG WINAPI MendAndContinue(EXCEPTION_POINTERS* info) {
  ReportToParent(info->ExceptionRecord);
  mprotect(const_cast<int*>(ProtectedPage()), 4096, PROT_READ | PROT_WRITE);
  return EXCEPTION_CONTINUE_EXECUTION;
}

struct UnhandledCase {
  const char* role;
  LPTOP_LEVEL_EXCEPTION_FILTER filter;
  void (*run)();
  const char* filter_saw;  // the filter's line, null when it must not be asked
  int exit_status;         // when it ends normally, else -1
  int signal;              // when a signal ends it, else 0
};

constexpr auto kUnhandled = std::to_array<UnhandledCase>({
    {"fault-execute", ExecuteHandler, WriteProtectedPage, "filter C0000005 access 1 page", 5, 0},
    {"raise-execute", ExecuteHandler, [] { RaiseException(0xE0000142, 0, 0, nullptr); },
     "filter E0000142", 0x42, 0},
    // A guard without a handler: the exception leaves every frame.
    {"escaped-guard-execute", ExecuteHandler,
     [] {
       std::thread([] {
         vlt::SehGuard guard;
         WriteProtectedPage();
       }).join();
     },
     "filter C0000005", 5, 0},
    {"escaped-cpp-execute", ExecuteHandler,
     [] { std::thread([] { throw std::runtime_error("nobody catches this"); }).join(); },
     "filter E06D7363", 0x63, 0},
    {"fault-continue-search", ContinueSearch, WriteProtectedPage, "filter C0000005 access 1 page",
     -1, SIGSEGV},
    {"fault-no-filter", nullptr, WriteProtectedPage, nullptr, -1, SIGSEGV},
    {"fault-mend-continue", MendAndContinue, WriteProtectedPage, "filter C0000005 access 1 page", 0,
     0},
    {"raise-continue", ContinueExecution, [] { RaiseException(0xE0000001, 0, 0, nullptr); },
     "filter E0000001", 0, 0},
    {"raise-noncontinuable-continue", ContinueExecution,
     [] { RaiseException(0xE0000001, EXCEPTION_NONCONTINUABLE, 0, nullptr); }, "filter E0000001",
     -1, SIGABRT},
    // A signal sent, not a fault: its default action, guard and filter or not.
    {"sent-signal-in-guard", ExecuteHandler,
     [] {
       vlt::SehGuard guard;
       raise(SIGSEGV);
     },
     nullptr, -1, SIGSEGV},
});

bool HasCoreFile(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(d)) found |= std::strncmp(entry->d_name, "core", 4) == 0;
  closedir(d);
  return found;
}

class UnhandledExceptionTest : public vlt::testing::MachineRootTest {};

TEST_F(UnhandledExceptionTest, FilterDecidesHowTheProcessEnds) {
  if (!ChildRole().empty()) {
    for (const UnhandledCase& c : kUnhandled) {
      if (ChildRole() != c.role) continue;
      // A process that ends normally may dump nothing even when it could;
      // one that ends by its signal keeps no core here.
      rlimit core;
      getrlimit(RLIMIT_CORE, &core);
      core.rlim_cur = c.signal == 0 ? core.rlim_max : 0;
      setrlimit(RLIMIT_CORE, &core);
      ASSERT_EQ(chdir(Root().c_str()), 0);
      SetUnhandledExceptionFilter(c.filter);
      c.run();
      _exit(0);  // the filter let it go on
    }
    FAIL() << "unknown role";
  }
  for (const UnhandledCase& c : kUnhandled) {
    SCOPED_TRACE(c.role);
    vlt::testing::ChildProcess child = vlt::testing::StartChild(c.role);
    if (c.filter_saw != nullptr) {
      EXPECT_TRUE(child.WaitFor(c.filter_saw));
    }
    const int status = child.Wait();
    if (c.signal == 0) {
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
      EXPECT_FALSE(HasCoreFile(Root()));
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
  }
}

}  // namespace
