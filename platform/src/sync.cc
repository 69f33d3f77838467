// Mutexes, events, thread objects and waits.
//
// State. Every mutex and event keeps its state in a SharedState: a heap
// block for an unnamed object, a small file under the machine root mapped
// shared for a named one, so that every process mapping the file works on
// the same state. A mutex is a robust, recursive pthread mutex (process-
// shared when named): the kernel marks it when its owner thread ends while
// owning it, which gives the next waiter WAIT_ABANDONED. A wait spins a
// bounded time before it blocks, as adaptive mutexes do, and a waiter that has
// waited past a short bound is served before anyone new, as in Go's
// starvation mode (see MutexLock), so that no reader is starved by writers
// that hand the mutex among themselves. An event is one 32-bit futex word,
// and SetEvent makes a system call only when somebody waits. A manual-reset
// event's word holds a signalled bit, a "waiters present" bit and a
// generation count: SetEvent wakes every sleeper, and a sleeper also wakes
// when the generation moved on since it went to sleep, so a SetEvent
// followed at once by ResetEvent still releases it. An auto-reset event's
// word counts its waiters and the releases handed to them, so that each
// SetEvent releases one waiter while waiters are there (see
// WaitAutoEventWord). A waiter killed in its wait stays counted: each such
// one lets a SetEvent made while nobody else waits stay pending, like the
// signal, for the next waiter (glibc's process-shared condition variables
// are not robust to a killed waiter at all).
//
// Lifetime of named objects. A process holds an object's file open once for
// all its handles to it (one mapping, one open file description) with a
// shared open-file-description lock on the file's presence byte; the kernel
// drops that lock when the last of those handles closes or the process dies,
// however it dies. An opener takes the exclusive init lock first (so openers
// go one at a time), then tries an exclusive lock on the presence byte: it
// succeeds only when no process holds a handle, and that opener is the
// creator. It (re)initialises the state while the init lock keeps every
// other opener out, then turns its presence lock into a shared one. Closing
// needs no init lock: a closer only drops its presence lock, and whoever
// opens meanwhile finds the object alive and takes it as it stands. Files
// are never removed, so a path always names the same file and no opener can
// end up with a file that nobody else sees.
#include "vlt/sync.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/machine.h"
#include "internal/security.h"
#include "vlt/error.h"
#include "vlt/testhooks.h"
#include "vlt/text.h"

namespace vlt::internal {
namespace {

// ---------------------------------------------------------------------------
// Futexes and deadlines.

int FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline,
              bool shared) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, so a wait
  // that is interrupted and resumed keeps its original limit.
  int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  if (syscall(SYS_futex, word, op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY) == 0)
    return 0;
  return errno;
}

void FutexWake(std::atomic<uint32_t>* word, int count, bool shared) {
  int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  syscall(SYS_futex, word, op, count, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word, bool shared) { FutexWake(word, INT_MAX, shared); }

timespec DeadlineAfter(DWORD ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

bool Earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// ---------------------------------------------------------------------------
// Manual-reset events on one futex word: a signalled bit, a "waiters
// present" bit and a generation count.

constexpr uint32_t kSignalled = 1;
constexpr uint32_t kWaiters = 2;
constexpr uint32_t kGenerationUnit = 4;  // the bits above the two flags

uint32_t Generation(uint32_t v) { return v / kGenerationUnit; }

// The absolute deadline of a wait of MS milliseconds in *deadline, or null
// for a wait without limit (and for MS 0, which never sleeps).
const timespec* WaitLimit(DWORD ms, timespec* deadline) {
  if (ms == INFINITE || ms == 0) return nullptr;
  *deadline = DeadlineAfter(ms);
  return deadline;
}

DWORD WaitManualEventWord(std::atomic<uint32_t>* word, bool shared, DWORD ms) {
  timespec deadline;
  const timespec* limit = WaitLimit(ms, &deadline);
  uint32_t v = word->load(std::memory_order_acquire);
  for (;;) {
    if ((v & kSignalled) != 0) return WAIT_OBJECT_0;
    if (ms == 0) return WAIT_TIMEOUT;
    if ((v & kWaiters) == 0 &&
        !word->compare_exchange_weak(v, v | kWaiters, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      continue;
    const uint32_t asleep = v | kWaiters;
    int err = FutexWait(word, asleep, limit, shared);
    if (err == ETIMEDOUT) return WAIT_TIMEOUT;
    if (err != 0 && err != EAGAIN && err != EINTR) {
      SetLastErrorFromErrno(err);
      return WAIT_FAILED;
    }
    v = word->load(std::memory_order_acquire);
    if (Generation(v) != Generation(asleep)) return WAIT_OBJECT_0;
  }
}

void SetManualEventWord(std::atomic<uint32_t>* word, bool shared) {
  // An event already signalled (so with nobody asleep on it) needs no change,
  // and a plain read keeps its cache line shared instead of moving it to this
  // core on every call. The fence first makes this thread's earlier writes
  // visible before the read, so a waiter that sees the signal, by a read
  // ordered after this read, sees them (x86-64 is this platform's only
  // target).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t v = word->load(std::memory_order_relaxed);
  if ((v & kSignalled) != 0) return;
  for (;;) {
    // The signalled and waiters bits are never set together: a waiter sets
    // its bit only on an unsignalled word, and this clears it as it signals.
    // Every sleeper wakes; the new generation releases even those that find
    // the event reset again by then.
    uint32_t next = ((v + kGenerationUnit) & ~kWaiters) | kSignalled;
    if ((v & kWaiters) == 0) next = v | kSignalled;
    if (word->compare_exchange_weak(v, next, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      if ((v & kWaiters) != 0) FutexWakeAll(word, shared);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Auto-reset events on one futex word: a signalled bit, the number of
// waiters registered on the event and the number of releases handed to them
// and not yet taken. SetEvent hands a release to a waiter that has none and
// wakes one sleeper, so each call releases one waiter while waiters are
// there; only when every waiter has its release does the event become
// signalled. Whoever comes to wait takes a pending release or the signal,
// so one SetEvent never releases two waiters. The signalled bit is never
// set while a waiter lacks a release.

constexpr uint32_t kAutoSignalled = 1;
constexpr uint32_t kAutoWaiterUnit = 1u << 1;
constexpr uint32_t kAutoReleaseUnit = 1u << 16;
constexpr uint32_t kAutoCountMax = 0x7FFF;  // 15 bits each
static_assert(kAutoSignalled == kSignalled, "ResetEvent and the initial state use one bit");

uint32_t AutoWaiters(uint32_t v) { return (v / kAutoWaiterUnit) & kAutoCountMax; }
uint32_t AutoReleases(uint32_t v) { return (v / kAutoReleaseUnit) & kAutoCountMax; }

// Takes the signal or a pending release from V for a waiter that is
// (REGISTERED) or is not yet counted among the waiters. False when there is
// neither, or when another thread changed the word first (V then holds it).
// A registered waiter takes a release, which is handed to it, before the
// signal, and leaves the count of waiters either way: a waiter left counted
// would turn later SetEvent calls into releases for nobody.
bool TakeAutoEvent(std::atomic<uint32_t>* word, uint32_t& v, bool registered) {
  const uint32_t leaving = registered ? kAutoWaiterUnit : 0;
  const bool signalled = (v & kAutoSignalled) != 0;
  uint32_t next;
  if (AutoReleases(v) > 0 && (registered || !signalled)) {
    next = v - kAutoReleaseUnit - leaving;
  } else if (signalled) {
    next = (v & ~kAutoSignalled) - leaving;
  } else {
    return false;
  }
  return word->compare_exchange_weak(v, next, std::memory_order_acq_rel, std::memory_order_acquire);
}

DWORD WaitAutoEventWord(std::atomic<uint32_t>* word, bool shared, DWORD ms) {
  timespec deadline;
  const timespec* limit = WaitLimit(ms, &deadline);
  bool registered = false;
  uint32_t v = word->load(std::memory_order_acquire);
  for (;;) {
    if ((v & kAutoSignalled) != 0 || AutoReleases(v) > 0) {
      if (TakeAutoEvent(word, v, registered)) return WAIT_OBJECT_0;
      continue;
    }
    if (ms == 0) return WAIT_TIMEOUT;
    if (!registered) {
      if (AutoWaiters(v) == kAutoCountMax) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
      }
      registered = word->compare_exchange_weak(v, v + kAutoWaiterUnit, std::memory_order_acq_rel,
                                               std::memory_order_acquire);
      if (registered) v += kAutoWaiterUnit;
      continue;
    }
    int err = FutexWait(word, v, limit, shared);
    if (err != 0 && err != ETIMEDOUT && err != EAGAIN && err != EINTR) {
      word->fetch_sub(kAutoWaiterUnit, std::memory_order_acq_rel);
      SetLastErrorFromErrno(err);
      return WAIT_FAILED;
    }
    v = word->load(std::memory_order_acquire);
    if (err == ETIMEDOUT) {
      // A release handed out as the time ran out is this waiter's to take;
      // otherwise it leaves without one.
      for (;;) {
        if (TakeAutoEvent(word, v, true)) return WAIT_OBJECT_0;
        if ((v & kAutoSignalled) != 0 || AutoReleases(v) > 0) continue;
        if (word->compare_exchange_weak(v, v - kAutoWaiterUnit, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
          return WAIT_TIMEOUT;
      }
    }
  }
}

void SetAutoEventWord(std::atomic<uint32_t>* word, bool shared) {
  // As for a manual-reset event: nothing to do for a signalled event, found
  // with a plain read after a fence. Busy writers set the client library's
  // event once per record.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t v = word->load(std::memory_order_relaxed);
  if ((v & kAutoSignalled) != 0) return;
  for (;;) {
    const bool release = AutoWaiters(v) > AutoReleases(v);
    const uint32_t next = release ? v + kAutoReleaseUnit : v | kAutoSignalled;
    if (word->compare_exchange_weak(v, next, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      if (release) FutexWake(word, 1, shared);
      return;
    }
    if ((v & kAutoSignalled) != 0) return;
  }
}

// ---------------------------------------------------------------------------
// Object state, in a heap block or a mapped object file.

constexpr uint32_t kStateMagic = 0x564C5403;  // "VLT" and the layout's version

// Room in a mutex's starvation queue: one bit of a 64-bit word per slot.
constexpr int kStarvedSlots = 64;

// A waiter in a mutex's starvation queue (see MutexLock).
struct StarvedWaiter {
  std::atomic<uint64_t> key;   // 0: the slot is free
  std::atomic<uint32_t> turn;  // moved on to wake the waiter when it may be the oldest
};

struct SharedState {
  uint32_t magic;
  uint32_t type;  // ObjectType
  uint32_t manual_reset;
  std::atomic<uint32_t> event_word;
  // A mutex's starvation queue: the slots in use, one bit each; the word on
  // which the waiters that keep out of the queue's way sleep; the slots.
  std::atomic<uint64_t> starved_slots;
  std::atomic<uint32_t> keep_out;
  StarvedWaiter starved[kStarvedSlots];
  pthread_mutex_t mutex;
};

// A named object as this process has it: the open object file, whose
// presence lock keeps the object alive, and its one mapping, shared by every
// handle of the process to the object. One mapping, so that a mutex has one
// address in the process: the robust list of a thread owning it holds that
// address.
struct ObjectFile {
  dev_t dev;
  ino_t ino;
  int fd;
  SharedState* state;
  int handles;
};

// The named objects the process has open. Opening and closing one are rare
// next to waits, so one lock and a short list serve.
std::mutex& ObjectFilesLock() {
  static std::mutex m;
  return m;
}
std::vector<ObjectFile*>& ObjectFiles() {
  static std::vector<ObjectFile*> v;
  return v;
}

// The owner of a robust mutex as its lock word has it (the kernel's robust
// futex protocol): the owner's thread id, 0 when free. The kernel clears the
// id when the owner dies and sets an owner-died bit outside it, so an
// abandoned mutex reads as free.
pid_t LockWordOwner(const pthread_mutex_t* m) {
  uint32_t word =
      __atomic_load_n(reinterpret_cast<const uint32_t*>(&m->__data.__lock), __ATOMIC_RELAXED);
  return static_cast<pid_t>(word & FUTEX_TID_MASK);
}

// A live thread of this process that owns a mutex has it in its robust list,
// which its next lock or unlock of any robust mutex walks, and which the
// kernel walks when the thread ends: the mutex's memory must stay.
bool OwnedByLiveThreadOfThisProcess(const SharedState* state) {
  if (state->type != static_cast<uint32_t>(ObjectType::kMutex)) return false;
  pid_t tid = LockWordOwner(&state->mutex);
  return tid != 0 && syscall(SYS_tgkill, getpid(), tid, 0) == 0;
}

// Where an object's state lives: a heap block of its own, or the process's
// ObjectFile of a named object. When the last handle goes, a mutex that a
// live thread of this process still owns stays in place: a named one stays
// alive, and open to this process, until the process ends or a later handle
// of it closes while no such thread owns it.
class ObjectStorage {
 public:
  ObjectStorage() = default;
  ObjectStorage(const ObjectStorage&) = delete;
  ObjectStorage& operator=(const ObjectStorage&) = delete;
  ~ObjectStorage() {
    if (file_ != nullptr) {
      std::lock_guard<std::mutex> lock(ObjectFilesLock());
      if (--file_->handles > 0 || OwnedByLiveThreadOfThisProcess(state_)) return;
      std::erase(ObjectFiles(), file_);
      munmap(file_->state, sizeof(SharedState));  // before the close drops the presence lock
      close(file_->fd);
      delete file_;
    } else if (state_ != nullptr && !OwnedByLiveThreadOfThisProcess(state_)) {
      delete state_;
    }
  }

  SharedState* state() const { return state_; }
  bool shared() const { return file_ != nullptr; }

  void AdoptHeap(SharedState* state) { state_ = state; }
  void AdoptFile(ObjectFile* file) {
    file_ = file;
    state_ = file->state;
  }

 private:
  SharedState* state_ = nullptr;
  ObjectFile* file_ = nullptr;
};

// Byte ranges of the object file used as locks; the state itself is not
// locked.
constexpr off_t kInitLockByte = 0;
constexpr off_t kPresenceLockByte = 1;

// Opens the object file at PATH, with CREATE creating it with MODE when
// missing. The directory is writable by every account, so a link planted
// there must not lead an opener to another file.
int OpenObjectFile(const std::string& path, bool create, mode_t mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (create) {
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        fchmod(fd, mode);  // the umask must not narrow what every account may use
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
      close(fd);
      errno = EACCES;
      return -1;
    }
    if (errno != ENOENT || !create) return -1;  // removed by hand in between: create it again
  }
  return -1;
}

// Opens the named object at PATH into STORAGE. With CREATE, a creator gets a
// zeroed state to set up as an object of TYPE with INIT (still alone with
// it); without it, an object that no process holds fails with
// ERROR_FILE_NOT_FOUND. A later opener finds the state as it stands, which
// must be of TYPE. Sets *existed. False with the last error set.
template <class Init>
bool OpenNamedObject(const std::string& path, bool create, mode_t mode, ObjectType type, Init init,
                     ObjectStorage* storage, bool* existed) {
  int fd = OpenObjectFile(path, create, mode);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  auto fail = [fd](DWORD code) {
    close(fd);  // drops every lock this open took
    SetLastError(code);
    return false;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(ErrorFromErrno(errno));
  std::lock_guard<std::mutex> lock(ObjectFilesLock());
  for (ObjectFile* file : ObjectFiles()) {
    if (file->dev != st.st_dev || file->ino != st.st_ino) continue;
    if (file->state->type != static_cast<uint32_t>(type)) return fail(ERROR_INVALID_HANDLE);
    close(fd);
    ++file->handles;
    storage->AdoptFile(file);
    *existed = true;
    return true;
  }

  if (!LockByte(fd, kInitLockByte, F_WRLCK, true)) return fail(ErrorFromErrno(errno));
  const bool creator = LockByte(fd, kPresenceLockByte, F_WRLCK, false);
  if (!creator && errno != EAGAIN && errno != EACCES) return fail(ErrorFromErrno(errno));
  if (creator && !create) return fail(ERROR_FILE_NOT_FOUND);
  if (creator) {
    if (ftruncate(fd, sizeof(SharedState)) != 0) return fail(ErrorFromErrno(errno));
  } else {
    // As the creator left it, under the init lock that this opener now holds.
    if (fstat(fd, &st) != 0) return fail(ErrorFromErrno(errno));
    if (st.st_size < static_cast<off_t>(sizeof(SharedState))) return fail(ERROR_INVALID_HANDLE);
  }
  void* map = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail(ErrorFromErrno(errno));
  auto* state = static_cast<SharedState*>(map);
  if (creator) {
    state = new (map) SharedState{};
    init(state);
  } else if (state->magic != kStateMagic || state->type != static_cast<uint32_t>(type)) {
    munmap(map, sizeof(SharedState));
    return fail(ERROR_INVALID_HANDLE);
  }
  // Cannot fail: only a creator holding the init lock ever locks it
  // exclusively, and a lock of our own is converted in place.
  LockByte(fd, kPresenceLockByte, F_RDLCK, true);
  LockByte(fd, kInitLockByte, F_UNLCK, false);
  auto* file = new ObjectFile{st.st_dev, st.st_ino, fd, state, 1};
  ObjectFiles().push_back(file);
  storage->AdoptFile(file);
  *existed = !creator;
  return true;
}

// The object file of a Win32 object name (UTF-8). False with the last error
// set for a name that cannot be one.
bool ObjectPath(std::string_view name, std::string* path) {
  constexpr std::string_view kGlobal = "Global\\";
  constexpr std::string_view kLocal = "Local\\";
  std::string dir = MachineRoot() + "/objects/";
  if (name.starts_with(kGlobal)) {
    name.remove_prefix(kGlobal.size());
    dir += "global";
  } else {
    if (name.starts_with(kLocal)) name.remove_prefix(kLocal.size());
    dir += "session";
  }
  if (name.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (name.find('\\') != std::string_view::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string file = MachineFileName(name);
  if (file.size() > NAME_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  *path = dir + "/" + file;
  return true;
}

// The directories of both namespaces. Every account creates objects in
// both, so both are made at once by whoever comes first (objects/ itself is
// not writable to all); the sticky bit keeps each account's files its own.
// False with the last error set.
bool EnsureObjectDirectories() {
  const std::string objects = MachineRoot() + "/objects";
  errno = 0;
  if (!EnsureDirectory(objects, 0755) || !EnsureDirectory(objects + "/global", 01777) ||
      !EnsureDirectory(objects + "/session", 01777)) {
    SetLastError(errno != 0 ? ErrorFromErrno(errno) : ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

// Makes or opens an OBJECT (MutexObject, EventObject) named NAME (UTF-8;
// null or empty: unnamed) and returns a new handle to it, with the last
// error 0 or ERROR_ALREADY_EXISTS. INIT sets up a new state (zeroed but for
// its magic and type) and gets whether it is shared between processes. Null
// with the last error set.
template <class Object, class Init>
HANDLE CreateObject(const SECURITY_ATTRIBUTES* sa, InjectableCall creation, const char* name,
                    Init init) {
  if (int err = InjectedFailure(creation)) {
    SetLastErrorFromErrno(err);
    return nullptr;
  }
  mode_t mode;
  if (!ModeForSecurity(sa, &mode)) return nullptr;
  auto setup = [&init](SharedState* state, bool shared) {
    state->magic = kStateMagic;
    state->type = static_cast<uint32_t>(Object::kType);
    init(state, shared);
  };
  auto* obj = new Object();
  bool existed = false;
  if (name == nullptr || *name == '\0') {
    auto* state = new SharedState{};
    setup(state, false);
    obj->storage().AdoptHeap(state);
  } else {
    std::string path;
    if (!ObjectPath(name, &path) || !EnsureObjectDirectories() ||
        !OpenNamedObject(
            path, true, mode, Object::kType, [&setup](SharedState* state) { setup(state, true); },
            &obj->storage(), &existed)) {
      obj->Release();
      return nullptr;
    }
  }
  HANDLE h = InsertHandle(obj);
  if (h != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Opens the existing OBJECT named NAME (UTF-8) and returns a new handle to
// it. Null with the last error set: ERROR_FILE_NOT_FOUND when no process
// holds such an object, ERROR_INVALID_PARAMETER for a null or empty name,
// and the errors of the creation calls for a name of another kind of object
// or one that cannot be a name.
template <class Object>
HANDLE OpenObject(const char* name) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path;
  if (!ObjectPath(name, &path)) return nullptr;
  auto* obj = new Object();
  bool existed = false;
  if (!OpenNamedObject(
          path, false, 0, Object::kType, [](SharedState*) {}, &obj->storage(), &existed)) {
    obj->Release();
    return nullptr;
  }
  return InsertHandle(obj);
}

// ---------------------------------------------------------------------------
// Mutexes.

// How long a wait spins before it blocks. The client library holds the
// mutex for one record, well under a microsecond, but among eight busy
// writers a waiter may see the mutex go to others for some hundreds of
// them; and once a waiter sleeps, every release pays a system call to wake
// it and the wake-up mostly finds the mutex taken again. A quarter of the
// starvation bound: a waiter passed over for longer sleeps, and one that
// waits out the bound is served next whoever spins.
constexpr long kMutexSpinNs = 250000;
// A waiter that has waited this long is served before anyone new.
constexpr long kStarvationNs = 1000000;
// How often a queued waiter checks that the older waiters still live (a
// process killed in its wait leaves its slot taken).
constexpr long kStarverCheckNs = 50000000;
// A starvation queue key: the millisecond a wait began above the thread id
// (pid_max is at most 2^22), so that a smaller key is an older wait. A
// wait's key is never below 2^22; kReclaiming marks a slot being freed for
// a waiter that is gone.
constexpr int kKeyTidBits = 22;
constexpr uint64_t kReclaiming = 1;
// In the keep-out word beside its generation: somebody sleeps on it.
constexpr uint32_t kKeepOutSleepers = 1;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

timespec Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec AfterNs(const timespec& t, long ns) {
  timespec r = t;
  r.tv_sec += ns / 1000000000;
  r.tv_nsec += ns % 1000000000;
  if (r.tv_nsec >= 1000000000) {
    r.tv_sec += 1;
    r.tv_nsec -= 1000000000;
  }
  return r;
}

long NsBetween(const timespec& from, const timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1000000000 + (to.tv_nsec - from.tv_nsec);
}

// A or, when it comes first, the deadline LIMIT (null: none).
const timespec& Sooner(const timespec& a, const timespec* limit) {
  return limit != nullptr && Earlier(*limit, a) ? *limit : a;
}

bool Passed(const timespec* limit) { return limit != nullptr && !Earlier(Now(), *limit); }

// Spins until DONE() holds or kMutexSpinNs have passed, a pause a round (the
// clock is read every 16 of them); returns whether DONE() held.
template <class Done>
bool SpinUntil(Done done) {
  const timespec until = AfterNs(Now(), kMutexSpinNs);
  for (unsigned round = 1;; ++round) {
    if (done()) return true;
    CpuRelax();
    if (round % 16 == 0 && !Earlier(Now(), until)) return done();
  }
}

// False only for a thread that is gone: not there any more, or a zombie (a
// killed process stays one until its parent reaps it). A killed process
// takes its threads with it; a thread id is not reused while the ids after
// it are free.
bool ThreadLives(pid_t tid) {
  if (kill(tid, 0) != 0 && errno == ESRCH) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(tid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT && errno != ESRCH;
  // "tid (name) state ...": the name may hold anything, so the last ')'.
  char stat[256];
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return true;
  stat[n] = 0;
  const char* name_end = std::strrchr(stat, ')');
  if (name_end == nullptr || name_end[1] != ' ') return true;
  return name_end[2] != 'Z' && name_end[2] != 'X';
}

// Taking a mutex: a robust recursive pthread mutex with two modes, as Go's
// sync.Mutex has. Normally whoever tries when the mutex is free takes it: a
// waiter spins up to kMutexSpinNs before it sleeps, since the client library
// holds the mutex for one record, well under a microsecond, while a sleep
// costs the waiter a context switch and the release a wake-up. But a sleeper that a
// release wakes mostly finds the mutex taken again by a spinning thread, so
// among many writers a reader that once went to sleep could wait for as long
// as they keep coming. So a waiter that has waited kStarvationNs joins the
// starvation queue: a slot holding its key. While the queue holds anyone,
// the mutex goes to the queue's oldest waiter alone: everyone else gives a
// mutex it took back at once, the other queued waiters sleep in their slots,
// and newer waiters sleep on the keep-out word until their own bound passes
// and they join the queue. The oldest, once it has the mutex, leaves the
// queue and wakes the next oldest, which waits on the mutex while the holder
// works; the last to leave wakes those keeping out. Only the normal mode
// spins: the queue's waiters and those keeping out sleep at once, so as not
// to take the processors that the queue's next waiter wakes up on (with
// more threads than processors, spinning there made every turn wait for a
// time slice). Who is served next is
// decided by the keys alone, never by who runs first after a wake-up, which
// on a busy machine is anyone. Only the check of the queue's slot bits is
// added to an uncontended wait.
class MutexLock {
 public:
  MutexLock(SharedState* state, bool shared)
      : m_(&state->mutex),
        slots_(&state->starved_slots),
        keep_out_(&state->keep_out),
        starved_(state->starved),
        shared_(shared) {}

  // Takes the mutex within MS milliseconds (0: only tries; INFINITE: no
  // limit). Returns what pthread_mutex_trylock and pthread_mutex_clocklock
  // return, EBUSY or ETIMEDOUT when the time ran out.
  int Lock(DWORD ms) {
    int rc = TryLock();
    if (rc != EBUSY || ms == 0) return rc;
    timespec deadline;
    return Wait(WaitLimit(ms, &deadline));
  }

 private:
  static uint64_t Bit(int slot) { return uint64_t{1} << slot; }
  static pid_t TidOf(uint64_t key) {
    return static_cast<pid_t>(key & ((uint64_t{1} << kKeyTidBits) - 1));
  }

  bool Starving() const { return slots_->load(std::memory_order_seq_cst) != 0; }

  // One try that respects the starvation queue: a re-entry by the owner
  // always succeeds, anyone else gives a mutex it took back at once.
  int TryLock() {
    int rc = pthread_mutex_trylock(m_);
    if (rc != 0 || !Starving() || m_->__data.__count > 1) return rc;
    pthread_mutex_unlock(m_);
    return EBUSY;
  }

  // Tries, and while the mutex is taken, again each time the lock word
  // looks free (or abandoned, which the try then reports), for a bounded
  // spin. The spin only reads the lock word, so the owner's cache line is
  // not taken from it, and ends when a waiter starves.
  int SpinTryLock() {
    int rc = TryLock();
    SpinUntil([&] {
      if (Starving()) return true;
      if (rc == EBUSY && LockWordOwner(m_) == 0) rc = TryLock();
      return rc != EBUSY;
    });
    return rc;
  }

  int Wait(const timespec* limit) {
    const timespec start = Now();
    timespec starve_at = AfterNs(start, kStarvationNs);
    const uint64_t key = (static_cast<uint64_t>(start.tv_sec) * 1000 +
                          static_cast<uint64_t>(start.tv_nsec) / 1000000)
                             << kKeyTidBits |
                         static_cast<uint32_t>(GetCurrentThreadId());
    for (;;) {
      if (!Earlier(Now(), starve_at)) {
        const int slot = Enqueue(key);
        if (slot >= 0) return WaitTurn(slot, key, limit);
        // Every slot is taken: out of the way for a while, then again.
        KeepOut(Sooner(AfterNs(Now(), kStarvationNs), limit));
      } else if (Starving()) {
        const timespec out = Now();
        KeepOut(Sooner(starve_at, limit));
        // Woken because the queue emptied: the time spent out of its way was
        // not lost to others and does not count toward the bound (counting
        // it would send every waiter of a busy mutex into the queue, at a
        // wake-up for each hand-over).
        if (!Starving()) starve_at = AfterNs(starve_at, NsBetween(out, Now()));
      } else {
        int rc = SpinTryLock();
        if (rc != EBUSY) return rc;
        if (!Starving()) {
          rc = pthread_mutex_clocklock(m_, CLOCK_MONOTONIC, &Sooner(starve_at, limit));
          if (rc == 0 && Starving())
            pthread_mutex_unlock(m_);
          else if (rc != ETIMEDOUT)
            return rc;
        }
      }
      if (Passed(limit)) return ETIMEDOUT;
    }
  }

  // Takes a free slot for KEY, or else the slot of a waiter that is gone.
  // The slot's bit is set after its key, so that whoever sees the bit finds
  // the key. -1 when every slot is taken.
  int Enqueue(uint64_t key) {
    for (int pass = 0; pass < 2; ++pass) {
      for (int slot = 0; slot < kStarvedSlots; ++slot) {
        uint64_t held = starved_[slot].key.load(std::memory_order_acquire);
        if (held != 0) {
          if (pass == 0 || held == kReclaiming || ThreadLives(TidOf(held))) continue;
          Reclaim(slot, held);
          held = 0;
        }
        if (starved_[slot].key.compare_exchange_strong(held, key, std::memory_order_seq_cst)) {
          slots_->fetch_or(Bit(slot), std::memory_order_seq_cst);
          return slot;
        }
      }
    }
    return -1;
  }

  // Frees SLOT, whose waiter with key GONE no longer lives, unless somebody
  // else did first.
  void Reclaim(int slot, uint64_t gone) {
    if (!starved_[slot].key.compare_exchange_strong(gone, kReclaiming, std::memory_order_seq_cst))
      return;
    slots_->fetch_and(~Bit(slot), std::memory_order_seq_cst);
    starved_[slot].key.store(0, std::memory_order_release);
  }

  // Whether no queued key is older than KEY. With CHECK, older waiters that
  // no longer live are taken out of the queue instead of counting.
  bool IsOldest(uint64_t key, bool check) {
    for (uint64_t bits = slots_->load(std::memory_order_seq_cst); bits != 0; bits &= bits - 1) {
      const int slot = std::countr_zero(bits);
      const uint64_t other = starved_[slot].key.load(std::memory_order_acquire);
      if (other == 0 || other == kReclaiming || other >= key) continue;
      if (!check || ThreadLives(TidOf(other))) return false;
      Reclaim(slot, other);
    }
    return true;
  }

  // As the queued waiter KEY in SLOT: sleeps until it is the oldest, then
  // waits for the mutex, and leaves the queue however the wait ends.
  int WaitTurn(int slot, uint64_t key, const timespec* limit) {
    std::atomic<uint32_t>* turn = &starved_[slot].turn;
    bool check = false;
    for (;;) {
      const uint32_t seen = turn->load(std::memory_order_seq_cst);
      if (IsOldest(key, check)) {
        const int rc = limit != nullptr ? pthread_mutex_clocklock(m_, CLOCK_MONOTONIC, limit)
                                        : pthread_mutex_lock(m_);
        Leave(slot);
        return rc;
      }
      if (Passed(limit)) {
        Leave(slot);
        return ETIMEDOUT;
      }
      const timespec check_at = AfterNs(Now(), kStarverCheckNs);
      check = FutexWait(turn, seen, &Sooner(check_at, limit), shared_) == ETIMEDOUT;
    }
  }

  // Frees SLOT and wakes whoever is now the oldest in the queue, or, when
  // the queue is empty, everyone keeping out.
  void Leave(int slot) {
    const uint64_t left = slots_->fetch_and(~Bit(slot), std::memory_order_seq_cst) & ~Bit(slot);
    starved_[slot].key.store(0, std::memory_order_release);
    if (left != 0) {
      WakeOldest(left);
      return;
    }
    uint32_t word = keep_out_->load(std::memory_order_seq_cst);
    while (!keep_out_->compare_exchange_weak(word, (word + 2) & ~kKeepOutSleepers,
                                             std::memory_order_seq_cst)) {
    }
    if ((word & kKeepOutSleepers) != 0) FutexWakeAll(keep_out_, shared_);
  }

  void WakeOldest(uint64_t bits) {
    int oldest = -1;
    uint64_t oldest_key = UINT64_MAX;
    for (; bits != 0; bits &= bits - 1) {
      const int slot = std::countr_zero(bits);
      const uint64_t key = starved_[slot].key.load(std::memory_order_acquire);
      if (key == 0 || key == kReclaiming || key >= oldest_key) continue;
      oldest = slot;
      oldest_key = key;
    }
    if (oldest < 0) return;
    starved_[oldest].turn.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&starved_[oldest].turn, 1, shared_);
  }

  // Sleeps until UNTIL, or until the queue is empty.
  void KeepOut(const timespec& until) {
    uint32_t word = keep_out_->load(std::memory_order_seq_cst);
    while ((word & kKeepOutSleepers) == 0 &&
           !keep_out_->compare_exchange_weak(word, word | kKeepOutSleepers,
                                             std::memory_order_seq_cst)) {
    }
    if (!Starving()) return;
    FutexWait(keep_out_, word | kKeepOutSleepers, &until, shared_);
  }

  pthread_mutex_t* m_;
  std::atomic<uint64_t>* slots_;
  std::atomic<uint32_t>* keep_out_;
  StarvedWaiter* starved_;
  bool shared_;
};

class MutexObject final : public KernelObject {
 public:
  static constexpr ObjectType kType = ObjectType::kMutex;
  MutexObject() : KernelObject(kType) {}

  ObjectStorage& storage() { return storage_; }

  DWORD Wait(DWORD ms) override {
    if (int err = InjectedFailure(InjectableCall::kMutexWait)) {
      SetLastErrorFromErrno(err);
      return WAIT_FAILED;
    }
    pthread_mutex_t* m = &storage_.state()->mutex;
    int rc = MutexLock(storage_.state(), storage_.shared()).Lock(ms);
    switch (rc) {
      case 0:
        return WAIT_OBJECT_0;
      case EOWNERDEAD:
        pthread_mutex_consistent(m);
        return WAIT_ABANDONED;
      case EBUSY:
      case ETIMEDOUT:
        return WAIT_TIMEOUT;
      default:
        SetLastErrorFromErrno(rc);
        return WAIT_FAILED;
    }
  }

  BOOL ReleaseOwnership() {
    int rc = pthread_mutex_unlock(&storage_.state()->mutex);
    if (rc == 0) return TRUE;
    SetLastError(rc == EPERM ? ERROR_NOT_OWNER : ErrorFromErrno(rc));
    return FALSE;
  }

 private:
  ObjectStorage storage_;
};

void InitMutex(SharedState* state, bool shared) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_setpshared(&attr, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
  pthread_mutex_init(&state->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

HANDLE CreateMutexUtf8(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, const char* name) {
  return CreateObject<MutexObject>(sa, InjectableCall::kMutexCreate, name,
                                   [bInitialOwner](SharedState* state, bool shared) {
                                     InitMutex(state, shared);
                                     // Taken before any other opener can see the mutex.
                                     if (bInitialOwner) pthread_mutex_lock(&state->mutex);
                                   });
}

// ---------------------------------------------------------------------------
// Events.

class EventObject final : public KernelObject {
 public:
  static constexpr ObjectType kType = ObjectType::kEvent;
  EventObject() : KernelObject(kType) {}

  ObjectStorage& storage() { return storage_; }

  DWORD Wait(DWORD ms) override {
    SharedState* s = storage_.state();
    return s->manual_reset != 0 ? WaitManualEventWord(&s->event_word, storage_.shared(), ms)
                                : WaitAutoEventWord(&s->event_word, storage_.shared(), ms);
  }
  void Set() {
    SharedState* s = storage_.state();
    if (s->manual_reset != 0) {
      SetManualEventWord(&s->event_word, storage_.shared());
    } else {
      SetAutoEventWord(&s->event_word, storage_.shared());
    }
  }
  // Clears only the signal: releases already handed to waiters stay theirs.
  void Reset() { storage_.state()->event_word.fetch_and(~kSignalled, std::memory_order_acq_rel); }

 private:
  ObjectStorage storage_;
};

HANDLE CreateEventUtf8(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState,
                       const char* name) {
  return CreateObject<EventObject>(
      sa, InjectableCall::kEventCreate, name, [=](SharedState* state, bool) {
        state->manual_reset = bManualReset ? 1 : 0;
        state->event_word.store(bInitialState ? kSignalled : 0, std::memory_order_relaxed);
      });
}

// ---------------------------------------------------------------------------
// Threads: an object per thread whose handle has been asked for, signalled
// when the thread's thread-local objects are destroyed as it ends.

class ThreadObject final : public KernelObject {
 public:
  static constexpr ObjectType kType = ObjectType::kThread;
  ThreadObject() : KernelObject(kType) {}
  DWORD Wait(DWORD ms) override { return WaitManualEventWord(&ended_, false, ms); }
  void MarkEnded() { SetManualEventWord(&ended_, false); }
  std::atomic<uint32_t>* ended_word() { return &ended_; }

 private:
  std::atomic<uint32_t> ended_{0};
};

struct ThreadRecord {
  ThreadObject* object = nullptr;
  ~ThreadRecord() {
    if (object == nullptr) return;
    object->MarkEnded();
    object->Release();
  }
};

thread_local ThreadRecord t_thread;

// ---------------------------------------------------------------------------
// Waits for any one of several events and threads. Each is a futex word, and
// the waiter sleeps on all the words in one futex_waitv call: it counts
// itself among the waiters of each auto-reset event and sets the waiters bit
// of each manual-reset one, as a single waiter does, so that every SetEvent
// wakes it. Having taken one object it leaves the others without taking
// theirs: a release that an auto-reset event handed to it goes back.

struct WaitWord {
  std::atomic<uint32_t>* word;
  bool shared;
  bool manual;
  bool counted = false;  // among an auto-reset event's waiters
  bool asleep = false;   // a manual-reset word's value at registration is in value
  uint32_t value = 0;    // what the word held when the waiter registered
};

// The word of an event or thread handle; false with the last error set for
// any other handle.
bool WaitWordOf(HANDLE h, WaitWord* w) {
  KernelObject* obj = LookupHandle(h);
  if (obj == nullptr) return false;
  switch (obj->type()) {
    case ObjectType::kEvent: {
      auto* event = static_cast<EventObject*>(obj);
      SharedState* state = event->storage().state();
      *w = {&state->event_word, event->storage().shared(), state->manual_reset != 0};
      return true;
    }
    case ObjectType::kThread:
      *w = {static_cast<ThreadObject*>(obj)->ended_word(), false, true};
      return true;
    case ObjectType::kMutex:
    case ObjectType::kProcess:
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    default:
      SetLastErrorInvalidHandle();
      return false;
  }
}

// Takes W when it is signalled: a manual-reset word once set since the
// waiter registered (even when reset again), an auto-reset word's signal or
// a release, which a counted waiter prefers.
bool TakeWord(WaitWord& w) {
  uint32_t v = w.word->load(std::memory_order_acquire);
  if (w.manual) return (v & kSignalled) != 0 || (w.asleep && Generation(v) != Generation(w.value));
  for (;;) {
    const uint32_t leave = w.counted ? kAutoWaiterUnit : 0;
    uint32_t next;
    if (AutoReleases(v) > 0 && (w.counted || (v & kAutoSignalled) == 0)) {
      next = v - kAutoReleaseUnit - leave;
    } else if ((v & kAutoSignalled) != 0) {
      next = (v & ~kAutoSignalled) - leave;
    } else {
      return false;
    }
    if (w.word->compare_exchange_weak(v, next, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      w.counted = false;
      return true;
    }
  }
}

enum class Registration { kDone, kLookAgain, kFailed };

// Makes the waiter known to W before it sleeps, and keeps the value it
// sleeps on. kLookAgain when W may be signalled by now.
Registration Register(WaitWord& w) {
  uint32_t v = w.word->load(std::memory_order_acquire);
  if (w.manual) {
    if ((v & kSignalled) != 0) return Registration::kLookAgain;
    if ((v & kWaiters) == 0 &&
        !w.word->compare_exchange_strong(v, v | kWaiters, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      return Registration::kLookAgain;
    w.value = v | kWaiters;
    w.asleep = true;
    return Registration::kDone;
  }
  if ((v & kAutoSignalled) != 0 || AutoReleases(v) > 0) return Registration::kLookAgain;
  if (!w.counted) {
    if (AutoWaiters(v) == kAutoCountMax) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return Registration::kFailed;
    }
    if (!w.word->compare_exchange_strong(v, v + kAutoWaiterUnit, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      return Registration::kLookAgain;
    v += kAutoWaiterUnit;
    w.counted = true;
  }
  w.value = v;
  return Registration::kDone;
}

// Takes a counted waiter off W's auto-reset word. A release handed to it
// goes back: as the signal when every waiter left has one, else to a
// sleeper, which may have missed its wake-up because it went to this one.
void Leave(WaitWord& w) {
  if (!w.counted) return;
  w.counted = false;
  uint32_t v = w.word->load(std::memory_order_acquire);
  for (;;) {
    uint32_t next = v - kAutoWaiterUnit;
    bool pass_on = false;
    if (AutoReleases(v) > 0 && AutoReleases(v) >= AutoWaiters(v)) {
      next = (v - kAutoWaiterUnit - kAutoReleaseUnit) | kAutoSignalled;
    } else if (AutoReleases(v) > 0) {
      pass_on = true;
    }
    if (w.word->compare_exchange_weak(v, next, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      if (pass_on) FutexWake(w.word, 1, w.shared);
      return;
    }
  }
}

DWORD WaitAny(std::span<WaitWord> words, DWORD ms) {
  timespec deadline;
  const timespec* limit = WaitLimit(ms, &deadline);
  auto leave_all_but = [&](size_t taken) {
    for (size_t i = 0; i < words.size(); ++i)
      if (i != taken) Leave(words[i]);
  };
  std::array<futex_waitv, MAXIMUM_WAIT_OBJECTS> waits{};
  for (;;) {
    for (size_t i = 0; i < words.size(); ++i) {
      if (TakeWord(words[i])) {
        leave_all_but(i);
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
    }
    if (ms == 0 || Passed(limit)) {
      leave_all_but(words.size());
      return WAIT_TIMEOUT;
    }
    Registration registration = Registration::kDone;
    for (size_t i = 0; i < words.size() && registration == Registration::kDone; ++i)
      registration = Register(words[i]);
    if (registration == Registration::kFailed) {
      leave_all_but(words.size());
      return WAIT_FAILED;
    }
    if (registration == Registration::kLookAgain) continue;
    for (size_t i = 0; i < words.size(); ++i) {
      waits[i] = {};
      waits[i].val = words[i].value;
      waits[i].uaddr = reinterpret_cast<uintptr_t>(words[i].word);
      waits[i].flags = FUTEX_32 | (words[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
    }
    // An absolute CLOCK_MONOTONIC deadline, as for a single wait.
    if (syscall(SYS_futex_waitv, waits.data(), words.size(), 0, limit, CLOCK_MONOTONIC) < 0 &&
        errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
      const int err = errno;
      leave_all_but(words.size());
      SetLastErrorFromErrno(err);
      return WAIT_FAILED;
    }
  }
}

}  // namespace

KernelObject* CurrentThreadObject() {
  if (t_thread.object == nullptr) t_thread.object = new ThreadObject();
  t_thread.object->AddRef();
  return t_thread.object;
}

}  // namespace vlt::internal

using vlt::internal::EventObject;
using vlt::internal::MutexObject;
using vlt::internal::ObjectType;

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
  return vlt::internal::CreateMutexUtf8(lpMutexAttributes, bInitialOwner, lpName);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
  std::string name = lpName != nullptr ? vlt::Utf16ToUtf8(lpName) : std::string();  // "": unnamed
  return vlt::internal::CreateMutexUtf8(lpMutexAttributes, bInitialOwner, name.c_str());
}

HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
  return vlt::internal::OpenObject<MutexObject>(lpName);
}

HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
  std::string name = lpName != nullptr ? vlt::Utf16ToUtf8(lpName) : std::string();
  return vlt::internal::OpenObject<MutexObject>(name.c_str());
}

BOOL ReleaseMutex(HANDLE hMutex) {
  auto* mutex = vlt::internal::LookupHandleAs<MutexObject>(hMutex);
  return mutex != nullptr ? mutex->ReleaseOwnership() : FALSE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
  return vlt::internal::CreateEventUtf8(lpEventAttributes, bManualReset, bInitialState, lpName);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
  std::string name = lpName != nullptr ? vlt::Utf16ToUtf8(lpName) : std::string();  // "": unnamed
  return vlt::internal::CreateEventUtf8(lpEventAttributes, bManualReset, bInitialState,
                                        name.c_str());
}

HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
  return vlt::internal::OpenObject<EventObject>(lpName);
}

HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
  std::string name = lpName != nullptr ? vlt::Utf16ToUtf8(lpName) : std::string();
  return vlt::internal::OpenObject<EventObject>(name.c_str());
}

BOOL SetEvent(HANDLE hEvent) {
  auto* event = vlt::internal::LookupHandleAs<EventObject>(hEvent);
  if (event == nullptr) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto* event = vlt::internal::LookupHandleAs<EventObject>(hEvent);
  if (event == nullptr) return FALSE;
  event->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  vlt::internal::KernelObject* obj = vlt::internal::LookupHandle(hHandle);
  return obj != nullptr ? obj->Wait(dwMilliseconds) : WAIT_FAILED;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (bWaitAll) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  std::array<vlt::internal::WaitWord, MAXIMUM_WAIT_OBJECTS> words;
  for (DWORD i = 0; i < nCount; ++i)
    if (!vlt::internal::WaitWordOf(lpHandles[i], &words[i])) return WAIT_FAILED;
  return vlt::internal::WaitAny({words.data(), nCount}, dwMilliseconds);
}

// ---------------------------------------------------------------------------
// Critical sections: a futex lock (0 free, 1 owned, 2 owned with waiters)
// with the owner's id for re-entry.

namespace {

std::atomic_ref<LONG> LockWord(LPCRITICAL_SECTION cs) {
  return std::atomic_ref<LONG>(cs->LockState);
}
std::atomic_ref<DWORD> Owner(LPCRITICAL_SECTION cs) {
  return std::atomic_ref<DWORD>(cs->OwningThread);
}

void FutexCall(LONG* word, int op, LONG value) {
  syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

void TakeOwnership(LPCRITICAL_SECTION cs, DWORD self) {
  cs->RecursionCount = 1;
  Owner(cs).store(self, std::memory_order_relaxed);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  *lpCriticalSection = CRITICAL_SECTION{};
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  DWORD self = GetCurrentThreadId();
  // Only the owner ever stores its own id, so reading it here without order
  // cannot mistake another thread's section for ours.
  if (Owner(lpCriticalSection).load(std::memory_order_relaxed) == self) {
    ++lpCriticalSection->RecursionCount;
    return;
  }
  auto word = LockWord(lpCriticalSection);
  LONG c = 0;
  if (!word.compare_exchange_strong(c, 1, std::memory_order_acquire)) {
    if (c != 2) c = word.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      FutexCall(&lpCriticalSection->LockState, FUTEX_WAIT, 2);
      c = word.exchange(2, std::memory_order_acquire);
    }
  }
  TakeOwnership(lpCriticalSection, self);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  DWORD self = GetCurrentThreadId();
  if (Owner(lpCriticalSection).load(std::memory_order_relaxed) == self) {
    ++lpCriticalSection->RecursionCount;
    return TRUE;
  }
  LONG c = 0;
  if (!LockWord(lpCriticalSection).compare_exchange_strong(c, 1, std::memory_order_acquire))
    return FALSE;
  TakeOwnership(lpCriticalSection, self);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (--lpCriticalSection->RecursionCount > 0) return;
  Owner(lpCriticalSection).store(0, std::memory_order_relaxed);
  if (LockWord(lpCriticalSection).exchange(0, std::memory_order_release) == 2)
    FutexCall(&lpCriticalSection->LockState, FUTEX_WAKE, 1);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  *lpCriticalSection = CRITICAL_SECTION{};
}
