// The per-record cost of the client library's synchronisation: a named
// mutex taken and released, and SetEvent with nobody waiting, each beside
// the raw system primitive it is measured against.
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

void BM_RawRobustSharedMutex(benchmark::State& state) {
  void* memory = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* mutex = static_cast<pthread_mutex_t*>(memory);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(mutex, &attr);
  for (auto _ : state) {
    pthread_mutex_lock(mutex);
    pthread_mutex_unlock(mutex);
  }
  pthread_mutex_destroy(mutex);
  munmap(memory, sizeof(pthread_mutex_t));
}
BENCHMARK(BM_RawRobustSharedMutex);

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
