// The handle table: see internal/handle.h for its layout.
#include "internal/handle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "vlt/error.h"

namespace vlt::internal {
namespace {

constexpr size_t kChunkBits = 10;
constexpr size_t kChunkSize = size_t{1} << kChunkBits;
constexpr size_t kChunks = 1024;

using Slot = std::atomic<KernelObject*>;

std::atomic<Slot*> g_chunks[kChunks];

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

Slot* SlotOf(HANDLE h) {
  auto v = reinterpret_cast<UINT_PTR>(h);
  if (v == 0 || (v & 3) != 0) return nullptr;
  size_t index = (v >> 2) - 1;
  if (index >= kChunks * kChunkSize) return nullptr;
  Slot* chunk = g_chunks[index >> kChunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  return &chunk[index & (kChunkSize - 1)];
}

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
  } else if (g_next_index < kChunks * kChunkSize) {
    index = g_next_index++;
  } else {
    obj->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::atomic<Slot*>& chunk_ref = g_chunks[index >> kChunkBits];
  Slot* chunk = chunk_ref.load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new Slot[kChunkSize]();  // chunks live as long as the process
    chunk_ref.store(chunk, std::memory_order_release);
  }
  chunk[index & (kChunkSize - 1)].store(obj, std::memory_order_release);
  return reinterpret_cast<HANDLE>((index + 1) << 2);
}

KernelObject* LookupHandle(HANDLE h) {
  Slot* slot = SlotOf(h);
  KernelObject* obj = slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
  if (obj == nullptr) SetLastErrorInvalidHandle();
  return obj;
}

KernelObject* RemoveHandle(HANDLE h) {
  std::lock_guard<std::mutex> lock(TableLock());
  Slot* slot = SlotOf(h);
  KernelObject* obj = slot != nullptr ? slot->exchange(nullptr, std::memory_order_acq_rel) : nullptr;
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
  KernelObject* obj = vlt::internal::RemoveHandle(hObject);
  if (obj == nullptr) return FALSE;
  obj->Release();
  return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                     HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle, DWORD dwDesiredAccess,
                     BOOL bInheritHandle, DWORD dwOptions) {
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
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetCurrentThreadId() {
  static thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
  return tid;
}
