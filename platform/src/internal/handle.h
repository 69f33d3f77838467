// The process's handle table and the base class of kernel objects.
//
// A handle value is (index + 1) * 4, as Windows hands out handles. The table
// is two-level (chunks of 1024 slots allocated on demand), so a lookup is two
// acquire loads and a type check, with no lock: the hot path of the client
// library (wait, release, set event) looks up three handles per record.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "vlt/handle.h"

namespace vlt::internal {

enum class ObjectType { kMutex, kEvent, kThread, kProcess, kFile, kMapping, kPipe, kOther };

class KernelObject {
 public:
  explicit KernelObject(ObjectType type) : type_(type) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  ObjectType type() const { return type_; }

  // Waits until the object is signalled: WAIT_OBJECT_0, WAIT_ABANDONED,
  // WAIT_TIMEOUT, or WAIT_FAILED with the last error set. Objects that
  // cannot be waited on fail with ERROR_INVALID_HANDLE.
  virtual DWORD Wait(DWORD dwMilliseconds);

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one deletes the object.
  void Release();

 private:
  const ObjectType type_;
  std::atomic<int> refs_{1};
};

void SetLastErrorInvalidHandle();

// Enters OBJ into the table, taking over one reference. Returns the handle,
// or null with ERROR_NOT_ENOUGH_MEMORY (the reference is then dropped).
HANDLE InsertHandle(KernelObject* obj);

// The table's layout, for the lookup below, which is inline because every
// wait, release and SetEvent makes one.
inline constexpr size_t kHandleChunkBits = 10;
inline constexpr size_t kHandleChunkSize = size_t{1} << kHandleChunkBits;
inline constexpr size_t kHandleChunks = 1024;
using HandleSlot = std::atomic<KernelObject*>;
extern std::atomic<HandleSlot*> g_handle_chunks[kHandleChunks];

// The slot of a handle value, or null when no slot can hold it.
inline HandleSlot* HandleSlotOf(HANDLE h) {
  auto v = reinterpret_cast<UINT_PTR>(h);
  if (v == 0 || (v & 3) != 0) return nullptr;
  size_t index = (v >> 2) - 1;
  if (index >= kHandleChunks * kHandleChunkSize) return nullptr;
  HandleSlot* chunk = g_handle_chunks[index >> kHandleChunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  return &chunk[index & (kHandleChunkSize - 1)];
}

// The object of a handle, or null with ERROR_INVALID_HANDLE. The pointer is
// borrowed: it is valid while the handle stays open.
inline KernelObject* LookupHandle(HANDLE h) {
  HandleSlot* slot = HandleSlotOf(h);
  KernelObject* obj = slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
  if (obj == nullptr) SetLastErrorInvalidHandle();
  return obj;
}

// The object of a handle when it is a T (whose type T::kType names); else
// null with ERROR_INVALID_HANDLE.
template <class T>
T* LookupHandleAs(HANDLE h) {
  static_assert(std::is_base_of_v<KernelObject, T>);
  KernelObject* obj = LookupHandle(h);
  if (obj == nullptr || obj->type() != T::kType) {
    SetLastErrorInvalidHandle();
    return nullptr;
  }
  return static_cast<T*>(obj);
}

// Removes a handle from the table and returns its object with the handle's
// reference, or null with ERROR_INVALID_HANDLE.
KernelObject* RemoveHandle(HANDLE h);

// A new reference to the object that stands for the calling thread, signalled
// when the thread ends (defined with the thread objects).
KernelObject* CurrentThreadObject();

// The pseudo-handles of GetCurrentProcess and GetCurrentThread.
inline HANDLE const kCurrentProcessPseudoHandle =
    reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
inline HANDLE const kCurrentThreadPseudoHandle =
    reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

}  // namespace vlt::internal
