// The handle table: see internal/handle.h for its layout.
#include "internal/handle.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "vlt/error.h"

namespace vlt::internal {

std::atomic<HandleSlot*> g_handle_chunks[kHandleChunks];

namespace {

std::mutex& TableLock() {
  static std::mutex m;
  return m;
}

// Free slot indexes, lowest reused first so handle values stay small.
std::vector<size_t>& FreeList() {
  static std::vector<size_t> v;
  return v;
}
size_t g_next_index = 0;

}  // namespace

DWORD KernelObject::Wait(DWORD) {
  SetLastErrorInvalidHandle();
  return WAIT_FAILED;
}

void KernelObject::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void SetLastErrorInvalidHandle() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE InsertHandle(KernelObject* obj) {
  std::lock_guard<std::mutex> lock(TableLock());
  size_t index;
  auto& free_list = FreeList();
  if (!free_list.empty()) {
    index = free_list.back();
    free_list.pop_back();
  } else if (g_next_index < kHandleChunks * kHandleChunkSize) {
    index = g_next_index++;
  } else {
    obj->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::atomic<HandleSlot*>& chunk_ref = g_handle_chunks[index >> kHandleChunkBits];
  HandleSlot* chunk = chunk_ref.load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new HandleSlot[kHandleChunkSize]();  // chunks live as long as the process
    chunk_ref.store(chunk, std::memory_order_release);
  }
  chunk[index & (kHandleChunkSize - 1)].store(obj, std::memory_order_release);
  return reinterpret_cast<HANDLE>((index + 1) << 2);
}

KernelObject* RemoveHandle(HANDLE h) {
  std::lock_guard<std::mutex> lock(TableLock());
  HandleSlot* slot = HandleSlotOf(h);
  KernelObject* obj =
      slot != nullptr ? slot->exchange(nullptr, std::memory_order_acq_rel) : nullptr;
  if (obj == nullptr) {
    SetLastErrorInvalidHandle();
    return nullptr;
  }
  // Keep the free list sorted high to low so the lowest index is reused first.
  auto& free_list = FreeList();
  size_t index = (reinterpret_cast<UINT_PTR>(h) >> 2) - 1;
  auto pos = free_list.begin();
  while (pos != free_list.end() && *pos > index) ++pos;
  free_list.insert(pos, index);
  return obj;
}

}  // namespace vlt::internal

using vlt::internal::KernelObject;

BOOL CloseHandle(HANDLE hObject) {
  // The pseudo-handles stand for the caller and need no closing.
  if (hObject == vlt::internal::kCurrentProcessPseudoHandle ||
      hObject == vlt::internal::kCurrentThreadPseudoHandle)
    return TRUE;
  KernelObject* obj = vlt::internal::RemoveHandle(hObject);
  if (obj == nullptr) return FALSE;
  obj->Release();
  return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions) {
  using vlt::internal::kCurrentProcessPseudoHandle;
  if (hSourceProcessHandle != kCurrentProcessPseudoHandle ||
      hTargetProcessHandle != kCurrentProcessPseudoHandle || lpTargetHandle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  KernelObject* obj;
  if (hSourceHandle == vlt::internal::kCurrentThreadPseudoHandle) {
    obj = vlt::internal::CurrentThreadObject();
    if (obj == nullptr) return FALSE;
  } else {
    obj = vlt::internal::LookupHandle(hSourceHandle);
    if (obj == nullptr) return FALSE;
    obj->AddRef();
  }
  HANDLE h = vlt::internal::InsertHandle(obj);
  if (h == nullptr) return FALSE;
  if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(hSourceHandle);
  *lpTargetHandle = h;
  return TRUE;
}

HANDLE GetCurrentProcess() { return vlt::internal::kCurrentProcessPseudoHandle; }
HANDLE GetCurrentThread() { return vlt::internal::kCurrentThreadPseudoHandle; }
// Both ids are asked of the system once and kept: getpid is a system call
// in this C library, and the client library takes both for every record. A
// forked child, whose ids differ, forgets them.
namespace {

std::atomic<DWORD> g_process_id{0};
thread_local DWORD t_thread_id = 0;

void ForgetIdsInChild() {
  g_process_id.store(0, std::memory_order_relaxed);
  t_thread_id = 0;
}

}  // namespace

DWORD GetCurrentProcessId() {
  DWORD pid = g_process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &ForgetIdsInChild); });
    pid = static_cast<DWORD>(getpid());
    g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

DWORD GetCurrentThreadId() {
  if (t_thread_id == 0) {
    GetCurrentProcessId();  // registers the fork handler
    t_thread_id = static_cast<DWORD>(syscall(SYS_gettid));
  }
  return t_thread_id;
}
