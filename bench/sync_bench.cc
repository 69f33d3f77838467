// The per-record cost of the client library's synchronisation: a named
// mutex taken and released, alone and by eight threads in turn, and SetEvent
// with nobody waiting, each beside the raw system primitive it is measured
// against.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>

#include "vlt/sync.h"

namespace {

void BM_NamedMutexWaitRelease(benchmark::State& state) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\QN_MTX");
  if (mutex == nullptr) return state.SkipWithError("CreateMutexA failed");
  for (auto _ : state) {
    WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
}
BENCHMARK(BM_NamedMutexWaitRelease);

// A process-shared robust pthread mutex in shared memory, as a named
// mutex's state is, and its end.
pthread_mutex_t* NewRobustSharedMutex() {
  void* memory = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* mutex = static_cast<pthread_mutex_t*>(memory);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(mutex, &attr);
  return mutex;
}

void DeleteRobustSharedMutex(pthread_mutex_t* mutex) {
  pthread_mutex_destroy(mutex);
  munmap(mutex, sizeof(pthread_mutex_t));
}

void BM_RawRobustSharedMutex(benchmark::State& state) {
  pthread_mutex_t* mutex = NewRobustSharedMutex();
  for (auto _ : state) {
    pthread_mutex_lock(mutex);
    pthread_mutex_unlock(mutex);
  }
  DeleteRobustSharedMutex(mutex);
}
BENCHMARK(BM_RawRobustSharedMutex);

// Eight threads logging in turn, as the client library's callers do: a
// critical section the size of a record's (cache lines written, about 400 ns
// of work) and about 250 ns of work outside it. A wait that finds the mutex
// taken spins briefly instead of sleeping, so a release seldom owes a
// wake-up. Beside it the raw robust mutex, whose waiters always sleep.
constexpr int kContenders = 8;

// N times 400 cycles of dependent work (about 130 ns each here) that the
// compiler cannot drop.
void Work(int n) {
  uint32_t x = 1;
  for (int i = 0; i < 100 * n; ++i) x = x * 2654435761u + 1;
  benchmark::DoNotOptimize(x);
}

void CriticalSection() {
  static uint64_t lines[6][8];
  for (auto& line : lines) ++line[0];
  Work(3);
}

// A contender's loop around the critical section, between LOCK and UNLOCK.
template <class Lock, class Unlock>
void Contend(benchmark::State& state, Lock lock, Unlock unlock) {
  for (auto _ : state) {
    lock();
    CriticalSection();
    unlock();
    Work(2);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NamedMutexContended(benchmark::State& state) {
  static HANDLE mutex;
  if (state.thread_index() == 0) mutex = CreateMutexA(nullptr, FALSE, "Global\\QN_MTX");
  // The threads start together, after thread 0 has made the mutex.
  Contend(
      state, [] { WaitForSingleObject(mutex, INFINITE); }, [] { ReleaseMutex(mutex); });
  if (state.thread_index() == 0) CloseHandle(mutex);
}
BENCHMARK(BM_NamedMutexContended)->Threads(kContenders)->UseRealTime();

void BM_RawRobustSharedMutexContended(benchmark::State& state) {
  static pthread_mutex_t* mutex;
  if (state.thread_index() == 0) mutex = NewRobustSharedMutex();
  Contend(
      state, [] { pthread_mutex_lock(mutex); }, [] { pthread_mutex_unlock(mutex); });
  if (state.thread_index() == 0) DeleteRobustSharedMutex(mutex);
}
BENCHMARK(BM_RawRobustSharedMutexContended)->Threads(kContenders)->UseRealTime();

// The event stays signalled: every SetEvent after the first finds nobody
// waiting and the event already set.
void BM_SetEventNobodyWaiting(benchmark::State& state) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Global\\QN_EVT_NEW_MSGS");
  if (event == nullptr) return state.SkipWithError("CreateEventA failed");
  for (auto _ : state) SetEvent(event);
  CloseHandle(event);
}
BENCHMARK(BM_SetEventNobodyWaiting);

// Each SetEvent finds the event reset (as after a reader took the signal).
void BM_SetEventAndResetNobodyWaiting(benchmark::State& state) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Global\\QN_EVT_NEW_MSGS");
  if (event == nullptr) return state.SkipWithError("CreateEventA failed");
  for (auto _ : state) {
    SetEvent(event);
    ResetEvent(event);
  }
  CloseHandle(event);
}
BENCHMARK(BM_SetEventAndResetNobodyWaiting);

void BM_RawSharedFutexWake(benchmark::State& state) {
  void* memory =
      mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  for (auto _ : state) syscall(SYS_futex, memory, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  munmap(memory, sizeof(uint32_t));
}
BENCHMARK(BM_RawSharedFutexWake);

}  // namespace

// Named objects live under the machine root: give the run one of its own.
int main(int argc, char** argv) {
  std::string root = (std::filesystem::temp_directory_path() / "vlt-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  setenv("VLT_ROOT", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
