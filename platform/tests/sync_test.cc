/*
 * Tests the Windows-style synchronization calls of vlt/sync.h, whose named objects appear as files
 * under the test's machine root. It covers names and namespaces, object lifetime, mutex recursion
 * and abandonment, auto- and manual-reset events, single and multiple waits, handle checks,
 * injected failures, interlocked operations and critical sections. Many tests run the same body in
 * child processes, branching on ChildRole(): a child takes a role, signals the parent and often
 * hangs until killed. Waiter runs a wait on its own thread so a test can confirm it sleeps before
 * signalling, and Subject holds an object of each kind unsignalled.
 */
#include "vlt/sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/testhooks.h"

namespace {

using std::chrono::milliseconds;
using vlt::testing::ChildProcess;
using vlt::testing::ChildRole;
using vlt::testing::MachineRootTest;
using vlt::testing::Signal;
using vlt::testing::StartChild;
using vlt::testing::WaitUntilAsleep;

// Keeps a child blocked forever, so the handles it made stay held until the parent kills it; pause
// returns only after a signal handler runs, hence the loop.
[[noreturn]] void Hang() {
  for (;;) pause();
}

// A thread that waits on an object, or makes another wait, and reports the
// result.
class Waiter {
 public:
  // Waits on one handle for MS milliseconds; the lambda holds copies of H and MS, so nothing here
  // must outlive the constructor.
  Waiter(HANDLE h, DWORD ms) : Waiter([h, ms] { return WaitForSingleObject(h, ms); }) {}
  // Starts the thread at once; WAIT runs on that thread and its result goes to the promise, to be
  // read once through Result().
  explicit Waiter(std::function<DWORD()> wait) {
    // The thread keeps this, and the atomic and promise members make Waiter neither copyable nor
    // movable, which is why tests that keep several hold them through unique_ptr.
    thread_ = std::thread([this, wait] {
      // Published before the wait starts, so WaitUntilAsleep can find the thread; the value is
      // handed on as a thread id of this process.
      tid_.store(static_cast<pid_t>(GetCurrentThreadId()));
      result_.set_value(wait());
    });
  }
  // Joins, so destroying a Waiter blocks until its wait returns: each one must be signalled, or
  // given a finite timeout, before its scope ends.
  ~Waiter() { thread_.join(); }
  // Spins until the thread has stored its id, then hands it to the test helper so the caller goes
  // on only once the thread is inside its wait, not merely about to enter it.
  void WaitUntilAsleep() {
    while (tid_.load() == 0) std::this_thread::yield();
    vlt::testing::WaitUntilAsleep(getpid(), tid_.load());
  }
  // Blocks for the wait's result; a std::future yields its value once, so call this once per
  // Waiter.
  DWORD Result() { return future_.get(); }

 private:
  // Zero until the thread stores its id, which is how WaitUntilAsleep tells that it is not yet
  // known.
  std::atomic<pid_t> tid_{0};
  std::promise<DWORD> result_;
  // Taken from result_, which is declared first and so already exists when this initializer runs.
  std::future<DWORD> future_ = result_.get_future();
  std::thread thread_;
};

// Adds to the per-test machine root a way for the processes of one test to share memory.
class SyncTest : public MachineRootTest {
 protected:
  // A page of the file NAME under the machine root, mapped shared, so that
  // the processes of a test see the same values.
  volatile LONG* MapSharedPage(const std::string& name) {
    // Parent and children call this with the same NAME, so they open the same file; O_CREAT lets
    // whichever comes first make it.
    int fd = open((Root() + "/" + name).c_str(), O_RDWR | O_CREAT, 0600);
    // Sizes the file to one page; bytes added by the extension read as zero, so the counters start
    // at zero in a new file.
    EXPECT_EQ(ftruncate(fd, kPageSize), 0);
    void* p = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    // volatile makes each read, such as the spin on shared[3], load again from memory, where the
    // other processes' stores appear.
    return static_cast<volatile LONG*>(p);
  }
  // The const_cast only drops volatile, since munmap takes a plain pointer.
  static void UnmapSharedPage(volatile LONG* p) { munmap(const_cast<LONG*>(p), kPageSize); }

 private:
  static constexpr size_t kPageSize = 4096;
};

// ---------------------------------------------------------------------------
// Named objects: namespaces, names, lifetime.

TEST_F(SyncTest, NamesMapToObjectFilesEveryAccountCanUse) {
  struct Case {
    const char* name;
    const char* file;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"Global\\QN_MTX", "objects/global/QN_MTX"},
      {"QN_MTX", "objects/session/QN_MTX"},
      {"Local\\QN_EVT", "objects/session/QN_EVT"},
      {"a/b c%d", "objects/session/a%2Fb%20c%25d"},
      {"..", "objects/session/%2E."},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "objects/session/Gr%C3%BC%C3%9Fe"},
  });
  // A umask of 077 would strip the group and other bits from a plain open mode; the 0666 expected
  // below shows the object files get their mode set regardless, so any account can open them.
  mode_t old_mask = umask(077);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HANDLE h = CreateMutexA(nullptr, FALSE, c.name);
    ASSERT_NE(h, nullptr);
    // A new name reports ERROR_SUCCESS, so no earlier case left an object under it.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat((Root() + "/" + c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_TRUE(CloseHandle(h));
  }
  umask(old_mask);
  // The namespace directories are world-writable with the sticky bit (01777), so any account can
  // add objects but not remove another account's files.
  for (const char* dir : {"/objects/global", "/objects/session"}) {
    struct stat st;
    ASSERT_EQ(stat((Root() + dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u) << dir;
  }
}

// The global event starts set and the session one unset; had the names met in one object, the
// second call would report ERROR_ALREADY_EXISTS. Local\\ev does report it and reads unset, so it
// is the session object, while the global one stays set.
TEST_F(SyncTest, GlobalAndSessionNamesAreSeparateObjects) {
  HANDLE global = CreateEventA(nullptr, TRUE, TRUE, "Global\\ev");
  HANDLE session = CreateEventA(nullptr, TRUE, FALSE, "ev");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE local = CreateEventA(nullptr, TRUE, TRUE, "Local\\ev");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_OBJECT_0);
  for (HANDLE h : {global, session, local}) CloseHandle(h);
}

// The ANSI calls take the name as bytes and the wide calls as UTF-16; each second call must report
// ERROR_ALREADY_EXISTS, in the global and the session namespace and in both orders.
TEST_F(SyncTest, AnsiAndWideNamesNameTheSameObject) {
  HANDLE a = CreateMutexA(nullptr, FALSE,
                          "Global\\Gr\xC3\xBC\xC3\x9F"
                          "e");
  HANDLE w = CreateMutexW(nullptr, FALSE, u"Global\\Grüße");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE w_event = CreateEventW(nullptr, FALSE, FALSE, u"Grüße");
  ASSERT_NE(w_event, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE a_event = CreateEventA(nullptr, FALSE, FALSE,
                                "Gr\xC3\xBC\xC3\x9F"
                                "e");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  for (HANDLE h : {a, w, w_event, a_event}) CloseHandle(h);
}

// Each bad name must fail the same way for mutex and event creation and for opening;
// SetLastError(0) before each call shows the error came from that call.
TEST_F(SyncTest, BadNamesFail) {
  struct Case {
    std::string name;
    DWORD error;
  };
  // A prefix with nothing after it is an invalid name, and a backslash past the prefix reads as a
  // missing path. The length bound applies to the escaped name: 255 plain bytes pass (checked at
  // the end), 256 fail, and 86 slashes are 86 bytes raw but 86 × 3 = 258 escaped, so they fail
  // too.
  const auto kCases = std::to_array<Case>({
      {"Global\\", ERROR_INVALID_NAME},
      {"Local\\", ERROR_INVALID_NAME},
      {"a\\b", ERROR_PATH_NOT_FOUND},
      {"Global\\a\\b", ERROR_PATH_NOT_FOUND},
      {std::string(256, 'a'), ERROR_FILENAME_EXCED_RANGE},
      {std::string(86, '/'), ERROR_FILENAME_EXCED_RANGE},  // 258 bytes escaped
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, c.name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, c.name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, c.name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Opening needs a name: a null or empty one fails with ERROR_INVALID_PARAMETER, while creation
  // with either makes an unnamed object.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    SetLastError(0);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name == nullptr ? nullptr : u""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // 255 bytes is the longest name accepted.
  HANDLE longest = CreateMutexA(nullptr, FALSE, std::string(255, 'a').c_str());
  EXPECT_NE(longest, nullptr);
  CloseHandle(longest);
}

// A starts set and B unset; had the empty name matched A, B would report ERROR_ALREADY_EXISTS and
// read set.
TEST_F(SyncTest, EmptyNameMakesUnnamedObjects) {
  HANDLE a = CreateEventA(nullptr, TRUE, TRUE, "");
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(b);
}

// A name a mutex holds fails an event creation with ERROR_INVALID_HANDLE and leaves the mutex
// working; once the mutex's only handle closes, the name is free for an event.
TEST_F(SyncTest, NameOfAnotherKindOfObjectFails) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\shared_name");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Global\\shared_name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Global\\shared_name");
  EXPECT_NE(event, nullptr) << "the mutex is gone with its last handle";
  CloseHandle(event);
}

// Opening finds an object of its own kind that exists, and creates nothing.
TEST_F(SyncTest, OpenFindsOnlyAnExistingObjectOfItsKind) {
  // Function pointers let one loop run the same checks on mutexes and events; the capture-less
  // lambdas below convert to them.
  struct Case {
    const char* kind;
    HANDLE (*create)(const char* name);
    HANDLE (*open_a)(const char* name);
    HANDLE (*open_w)(const char16_t* name);
    HANDLE (*open_other_kind)(const char* name);
    // Whether OPENED works on the object that CREATED stands for.
    bool (*same_object)(HANDLE created, HANDLE opened);
  };
  const auto kCases = std::to_array<Case>({
      {"mutex", [](const char* n) { return CreateMutexA(nullptr, FALSE, n); },
       [](const char* n) { return OpenMutexA(SYNCHRONIZE, FALSE, n); },
       [](const char16_t* n) { return OpenMutexW(SYNCHRONIZE, FALSE, n); },
       [](const char* n) { return OpenEventA(SYNCHRONIZE, FALSE, n); },
       [](HANDLE created, HANDLE opened) {
         // Takes the mutex through OPENED; another thread then fails to take it through CREATED,
         // and CREATED can release it, which only the owner of that same object could do. The
         // release undoes the take, so the check can run twice.
         if (WaitForSingleObject(opened, 0) != WAIT_OBJECT_0) return false;
         DWORD other =
             std::async(std::launch::async, [&] { return WaitForSingleObject(created, 0); }).get();
         // The release runs on the test thread, the one that took the mutex through OPENED.
         return other == WAIT_TIMEOUT && ReleaseMutex(created) == TRUE;
       }},
      {"event", [](const char* n) { return CreateEventA(nullptr, TRUE, FALSE, n); },
       [](const char* n) { return OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, n); },
       [](const char16_t* n) { return OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, n); },
       [](const char* n) { return OpenMutexA(SYNCHRONIZE, FALSE, n); },
       [](HANDLE created, HANDLE opened) {
         // A set through OPENED is seen through CREATED; the event is manual-reset, so the reset
         // leaves it unset for the next check.
         return SetEvent(opened) == TRUE && WaitForSingleObject(created, 0) == WAIT_OBJECT_0 &&
                ResetEvent(created) == TRUE;
       }},
  });
  const char* const kName =
      "Global\\Gr\xC3\xBC\xC3\x9F"
      "e";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    SetLastError(0);
    // Before creation, both an unknown name and the real one fail with ERROR_FILE_NOT_FOUND, and
    // no object file appears.
    EXPECT_EQ(c.open_a("Global\\never"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    struct stat st;
    EXPECT_NE(stat((Root() + "/objects/global/never").c_str(), &st), 0)
        << "opening creates no object file";
    SetLastError(0);
    EXPECT_EQ(c.open_a(kName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE created = c.create(kName);
    ASSERT_NE(created, nullptr);
    HANDLE opened_a = c.open_a(kName);
    HANDLE opened_w = c.open_w(u"Global\\Grüße");
    ASSERT_NE(opened_a, nullptr);
    ASSERT_NE(opened_w, nullptr);
    // The A and W opens, given the name as bytes and as UTF-16, both reach the created object.
    EXPECT_TRUE(c.same_object(created, opened_a));
    EXPECT_TRUE(c.same_object(created, opened_w));
    SetLastError(0);
    // The other kind's open call finds the name but refuses the object.
    EXPECT_EQ(c.open_other_kind(kName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(c.open_a("Gr\xC3\xBC\xC3\x9F"
                       "e"),
              nullptr)
        << "the session namespace has no such object";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // With CREATED closed, the two opened handles still hold the object, so another open succeeds;
    // only after all three close does an open fail.
    CloseHandle(created);
    HANDLE reopened = c.open_a(kName);
    EXPECT_NE(reopened, nullptr) << "an opened handle keeps the object";
    for (HANDLE h : {opened_a, opened_w, reopened}) CloseHandle(h);
    SetLastError(0);
    EXPECT_EQ(c.open_a(kName), nullptr) << "gone with its last handle";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
}

// An object that another process holds, opened while it holds it and kept
// by the opened handle after that process died.
TEST_F(SyncTest, OpenFindsAnObjectThatAnotherProcessHolds) {
  // Child role: creates a set event and a mutex it owns, tells the parent, and hangs until killed.
  if (ChildRole() == "holder") {
    ASSERT_NE(CreateEventA(nullptr, TRUE, TRUE, "Global\\held"), nullptr);
    ASSERT_NE(CreateMutexA(nullptr, TRUE, "Global\\held_mutex"), nullptr);
    Signal("holding");
    Hang();
  }
  ChildProcess holder = StartChild("holder");
  ASSERT_TRUE(holder.WaitFor("holding"));
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, "Global\\held");
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\held_mutex");
  ASSERT_NE(event, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "signalled by its creator";
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << "owned by its creator";
  holder.Kill();
  holder.Wait();
  // Killing the owning process hands the mutex to the next waiter as WAIT_ABANDONED, and that
  // waiter owns it, so the release succeeds.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  CloseHandle(event);
  // Both handles are closed and the holder is dead, so no process keeps the event.
  SetLastError(0);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\held"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A SECURITY_ATTRIBUTES with nLength 0 fails named and unnamed creation with
// ERROR_INVALID_PARAMETER, before any object file is made; with nLength set and no descriptor it
// is accepted.
TEST_F(SyncTest, InvalidSecurityAttributesFailTheCreation) {
  SECURITY_ATTRIBUTES sa = {};  // nLength 0
  SetLastError(0);
  EXPECT_EQ(CreateMutexA(&sa, FALSE, "Global\\m"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateEventA(&sa, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  struct stat st;
  EXPECT_NE(stat((Root() + "/objects/global/m").c_str(), &st), 0);

  sa.nLength = sizeof sa;  // no descriptor: default security
  HANDLE h = CreateMutexA(&sa, FALSE, "Global\\m");
  EXPECT_NE(h, nullptr);
  CloseHandle(h);
}

// The creator and a later opener in another process; the object lives while
// any process holds a handle, however that process ends.
TEST_F(SyncTest, NamedObjectLivesWhileAnyProcessHoldsAHandle) {
  // Child role: opens the event the parent made set, so it must see ERROR_ALREADY_EXISTS and the
  // set state, then holds its handle until killed.
  if (ChildRole() == "holder") {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "Global\\life");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "made signalled by the parent";
    Signal("holding");
    Hang();
  }
  HANDLE h = CreateEventA(nullptr, TRUE, TRUE, "Global\\life");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ChildProcess holder = StartChild("holder");
  ASSERT_TRUE(holder.WaitFor("holding"));
  // The parent's only handle closes, yet the child's keeps the object: the next create finds it,
  // still set.
  ASSERT_TRUE(CloseHandle(h));

  h = CreateEventA(nullptr, TRUE, FALSE, "Global\\life");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(CloseHandle(h));

  // Once the last holder dies the name makes a new object in the requested state (unset); closing
  // it and creating with TRUE gives yet another, this time set.
  holder.Kill();
  holder.Wait();
  h = CreateEventA(nullptr, TRUE, FALSE, "Global\\life");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object once the last holder died";
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(CloseHandle(h));

  h = CreateEventA(nullptr, TRUE, TRUE, "Global\\life");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object once the last handle closed";
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CloseHandle(h);
}

// First openers racing each other: each round has exactly one creator, and
// it owns the mutex before any other opener can see it.
TEST_F(SyncTest, ConcurrentFirstOpenersMakeExactlyOneCreator) {
  // Six threads, thirty rounds; in each round all threads try to create the same owned mutex at
  // once.
  constexpr int kThreads = 6;
  constexpr int kRounds = 30;
  std::atomic<int> creators{0};
  std::atomic<int> rounds_with_one_creator{0};
  int phase = 0;
  // The completion runs on one thread while the rest wait, so PHASE needs no atomic. Two barriers
  // per round make the even phases (0, 2, … 58 for 30 rounds) those that end the creating half,
  // where the creator count is read and cleared.
  std::barrier sync(kThreads, [&]() noexcept {
    if (phase++ % 2 == 0 && creators.exchange(0) == 1) rounds_with_one_creator.fetch_add(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        HANDLE h = CreateMutexA(nullptr, TRUE, "Global\\race");
        EXPECT_NE(h, nullptr);
        // Only a call that made the object returns anything but ERROR_ALREADY_EXISTS.
        bool created = GetLastError() != ERROR_ALREADY_EXISTS;
        if (created) {
          creators.fetch_add(1);
        } else {
          // An opener must find the mutex already owned by its creator, never free, so initial
          // ownership is in place before the name can be seen.
          EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
        }
        sync.arrive_and_wait();  // this round's creators are counted
        if (created) {
          EXPECT_TRUE(ReleaseMutex(h));
        }
        EXPECT_TRUE(CloseHandle(h));
        // All six handles are closed before any thread starts the next round, so the object is
        // gone and the next round has a creator again.
        sync.arrive_and_wait();  // every handle is closed: the next round starts afresh
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(rounds_with_one_creator.load(), kRounds);
}

// Openers racing closers: whoever opens while another handle is still open
// gets that object, never a second one beside it.
TEST_F(SyncTest, OpenersRacingClosersNeverMakeASecondObject) {
  // Three threads, 1500 rounds each, on one name with no barrier, so creates, releases and closes
  // interleave freely.
  constexpr int kThreads = 3;
  constexpr int kRounds = 1500;
  std::atomic<int> creators_holding{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        HANDLE h = CreateMutexA(nullptr, TRUE, "Global\\churn");
        EXPECT_NE(h, nullptr);
        // An opener that found the object closes at once; only creators go on.
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
          EXPECT_TRUE(CloseHandle(h));
          continue;
        }
        // CREATORS_HOLDING counts creators between create and release; a second creator while it
        // is nonzero means two objects existed under one name at once.
        if (creators_holding.fetch_add(1) != 0) overlaps.fetch_add(1);
        EXPECT_TRUE(ReleaseMutex(h));
        // Between this decrement and the close the handle still holds the object; a create in that
        // gap must open this object, not make one.
        creators_holding.fetch_sub(1);  // the handle is still open until the close
        EXPECT_TRUE(CloseHandle(h));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// ---------------------------------------------------------------------------
// Mutexes.

TEST_F(SyncTest, MutexOwnershipIsRecursiveWithinAThread) {
  // Initial ownership counts as one level and the two waits make it three; a thread that owns the
  // mutex takes it again without blocking, even with timeout 0.
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);  // one level
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // Tries the mutex from a new thread with timeout 0 and releases it if taken, so the probe never
  // leaves it owned.
  auto from_other_thread = [m] {
    return std::async(std::launch::async,
                      [m] {
                        DWORD got = WaitForSingleObject(m, 0);
                        if (got == WAIT_OBJECT_0) ReleaseMutex(m);
                        return got;
                      })
        .get();
  };
  // Each of the three levels needs its own release: the other thread is shut out until the third,
  // and a fourth release fails with ERROR_NOT_OWNER.
  for (int level = 3; level > 0; --level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(from_other_thread(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m));
  }
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_EQ(from_other_thread(), WAIT_OBJECT_0);
  CloseHandle(m);
}

// Threads of two processes taking the named mutex for short holds, as the
// client library does for every record, so that waits find it taken and
// spin or sleep: each wait gets it, no two holders overlap, and recursion
// still counts under contention.
TEST_F(SyncTest, ContendedMutexExcludesEveryOtherHolder) {
  // Two processes, each with three threads taking the mutex 20000 times: 2 × 3 × 20000 = 120000
  // rounds.
  constexpr int kThreads = 3;
  constexpr int kRounds = 20000;
  // shared[0]: holders inside now; shared[1]: rounds done; shared[2]: waits
  // that did not return WAIT_OBJECT_0, or found another holder inside;
  // shared[3]: processes ready, which start together.
  auto hammer = [&](volatile LONG* shared) {
    // Both processes open the one named mutex; shared[3] counts ready processes, and each spins
    // until it reaches 2, so their threads start contending together.
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\contended");
    ASSERT_NE(m, nullptr);
    InterlockedIncrement(&shared[3]);
    while (shared[3] < 2) std::this_thread::yield();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([m, shared] {
        for (int i = 0; i < kRounds; ++i) {
          // Anything but WAIT_OBJECT_0 counts as a failure, WAIT_ABANDONED included.
          if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) InterlockedIncrement(&shared[2]);
          // Entering bumps the holder count; any value but 1 means another thread or process is
          // inside at the same time.
          if (InterlockedIncrement(&shared[0]) != 1) InterlockedIncrement(&shared[2]);
          // One round in sixteen (i = 0, 16, 32, …, 1250 of the 20000) takes the mutex again while
          // holding it and releases that level, to check recursion under contention.
          if ((i & 15) == 0) {
            if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) InterlockedIncrement(&shared[2]);
            ReleaseMutex(m);
          }
          // A plain read and write, not interlocked: two holders overlapping could lose an
          // increment, and the total would fall short of 120000.
          shared[1] = shared[1] + 1;  // only ever under the mutex
          InterlockedDecrement(&shared[0]);
          // The outer release must succeed; a failure means this thread was not the owner.
          if (!ReleaseMutex(m)) InterlockedIncrement(&shared[2]);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    CloseHandle(m);
  };
  // In the child the body only hammers on its own mapping of the same file, then returns so the
  // process exits.
  if (ChildRole() == "hammer") {
    hammer(MapSharedPage("held"));
    return;
  }
  volatile LONG* shared = MapSharedPage("held");
  ChildProcess other = StartChild("hammer");
  hammer(shared);
  // The child's exit code is 0 only if its own expectations held; its counts are in the shared
  // page.
  ASSERT_EQ(other.WaitExitCode(), 0);
  EXPECT_EQ(shared[1], 2 * kThreads * kRounds);
  EXPECT_EQ(shared[2], 0);
  UnmapSharedPage(shared);
}

// Waits until the thread TID, whose wait began at BEGAN, has waited past the
// starvation bound (1 ms) and sleeps: it is then in the starvation queue.
void WaitUntilQueued(pid_t pid, pid_t tid, std::chrono::steady_clock::time_point began) {
  while (std::chrono::steady_clock::now() < began + milliseconds(5)) std::this_thread::yield();
  // Five milliseconds after the wait began it is past the 1 ms bound; asleep then, it has moved
  // from spinning to the queue.
  WaitUntilAsleep(pid, tid);
}

// Waiters past the starvation bound are served in the order their waits
// began, whoever runs first after a release. Everything runs on one CPU and
// the second-oldest waiter at the lowest priority, so that when the oldest
// takes the mutex, the younger ones would run and take it before that one
// if the order were left to the scheduler, as it is for a reader among
// writers on a busy machine.
TEST_F(SyncTest, WaitersPastTheBoundAreServedOldestFirst) {
  // The saved mask is restored once the threads have joined.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  // Pinned to one CPU, a woken thread runs only when the scheduler picks it, so the order the
  // mutex passes in must come from the queue, not from which thread happens to run.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the threads inherit it

  // The test thread owns the mutex from creation, so each waiter queues behind it.
  HANDLE m = CreateMutexA(nullptr, TRUE, "Global\\queue");
  ASSERT_NE(m, nullptr);
  constexpr int kWaiters = 5;
  constexpr int kLowPriority = 1;
  std::mutex order_lock;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int id = 0; id < kWaiters; ++id) {
    // TID and BEGAN live for one loop iteration and are captured by reference: the thread writes
    // them only before its wait, and the loop reads them before the iteration ends.
    std::atomic<pid_t> tid{0};
    std::atomic<std::chrono::steady_clock::time_point> began{};
    threads.emplace_back([&, id] {
      // Waiter 1 runs at nice 19, so the scheduler would run it last; served in queue order it
      // must still come second.
      if (id == kLowPriority) setpriority(PRIO_PROCESS, 0, 19);
      // BEGAN is stored before TID; the loop reads BEGAN only after seeing TID nonzero, so it sees
      // this start time.
      began = std::chrono::steady_clock::now();
      tid = static_cast<pid_t>(GetCurrentThreadId());
      DWORD wait = WaitForSingleObject(m, INFINITE);
      {
        std::lock_guard<std::mutex> lock(order_lock);
        // A failed wait is recorded as -1, which fails the order check.
        order.push_back(wait == WAIT_OBJECT_0 ? id : -1);
      }
      // Passing the mutex on lets the next queued waiter take it.
      ReleaseMutex(m);
    });
    while (tid.load() == 0) std::this_thread::yield();
    // The next waiter starts only once this one is queued, so start order is queue order: 0, 1, 2,
    // 3, 4.
    WaitUntilQueued(getpid(), tid.load(), began.load());
  }
  // Only now, with all five queued, is the mutex released; each waiter then releases it in turn.
  ASSERT_TRUE(ReleaseMutex(m));
  for (std::thread& t : threads) t.join();
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  CloseHandle(m);
}

// A waiter killed in the starvation queue holds up nobody: the next waiter
// finds it gone and takes the mutex.
TEST_F(SyncTest, WaiterKilledInTheQueueHoldsUpNobody) {
  // Child role: opens the parent's owned mutex and waits forever; exit code 2 means the open
  // failed, 3 that the wait returned.
  if (ChildRole() == "queued") {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\killed_in_queue");
    if (m == nullptr) _exit(2);
    Signal("waiting");
    WaitForSingleObject(m, INFINITE);
    _exit(3);  // never: it is killed in its wait
  }
  HANDLE m = CreateMutexA(nullptr, TRUE, "Global\\killed_in_queue");
  ASSERT_NE(m, nullptr);
  ChildProcess child = StartChild("queued");
  ASSERT_TRUE(child.WaitFor("waiting"));
  // The child's main thread id equals its pid, and the wait is timed from now, after it signalled,
  // so five milliseconds on it is queued and asleep.
  WaitUntilQueued(child.pid(), child.pid(), std::chrono::steady_clock::now());
  // Killed while queued; the waiter below must get the mutex on the release, not wait behind the
  // dead child.
  child.Kill();
  {
    // Ends owning the mutex: closed while that thread lives, its state would
    // stay mapped for the thread's robust list until the process ends.
    Waiter waiter(m, INFINITE);
    waiter.WaitUntilAsleep();
    ASSERT_TRUE(ReleaseMutex(m));
    // WAIT_OBJECT_0, not WAIT_ABANDONED: the killed child only waited and never owned the mutex.
    EXPECT_EQ(waiter.Result(), WAIT_OBJECT_0);
  }
  CloseHandle(m);
}

// A thread that does not own the mutex gets ERROR_NOT_OWNER from ReleaseMutex; opening an existing
// mutex with initial ownership requested does not make it the owner either.
TEST_F(SyncTest, ReleaseByAThreadThatDoesNotOwnTheMutexFails) {
  HANDLE m = CreateMutexA(nullptr, TRUE, "Global\\owned");
  ASSERT_NE(m, nullptr);
  std::thread([m] {
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    HANDLE opened = CreateMutexA(nullptr, TRUE, "Global\\owned");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(opened)) << "initial ownership applies to a new mutex only";
    CloseHandle(opened);
  }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

// Runs unnamed and named. The thread takes the mutex twice and ends without releasing; the next
// wait gets WAIT_ABANDONED and owns it at one level, not two, so one release frees it and a second
// fails.
TEST_F(SyncTest, MutexOfAThreadThatEndedOwningItIsAbandoned) {
  for (const char* name : {static_cast<const char*>(nullptr), "Global\\thread_owned"}) {
    SCOPED_TRACE(name != nullptr ? name : "unnamed");
    HANDLE m = CreateMutexA(nullptr, FALSE, name);
    ASSERT_NE(m, nullptr);
    std::thread([m] {
      EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
      EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    }).join();
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m)) << "the waiter that got it abandoned owns it, once";
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
  }
}

TEST_F(SyncTest, MutexOfAKilledProcessIsAbandonedToTheNextWaiter) {
  // Child role: creates the named mutex owned, with ERROR_SUCCESS to show it is new, signals, and
  // hangs until killed.
  if (ChildRole() == "owner") {
    HANDLE m = CreateMutexA(nullptr, TRUE, "Global\\QN_MTX");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    Signal("owned");
    Hang();
  }
  ChildProcess owner = StartChild("owner");
  ASSERT_TRUE(owner.WaitFor("owned"));
  // Asking for initial ownership of an existing mutex gives none, so both probing waits time out
  // while the child owns it.
  HANDLE m = CreateMutexA(nullptr, TRUE, "Global\\QN_MTX");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(m, 30), WAIT_TIMEOUT);
  {
    // Both waiters sleep before the kill, so the abandonment reaches waits already in progress;
    // 20000 ms bounds each.
    Waiter first(m, 20000);
    Waiter second(m, 20000);
    first.WaitUntilAsleep();
    second.WaitUntilAsleep();
    owner.Kill();
    // One waiter gets it abandoned and ends owning it, so the other one
    // gets it abandoned by a thread in its turn.
    EXPECT_EQ(first.Result(), WAIT_ABANDONED);
    EXPECT_EQ(second.Result(), WAIT_ABANDONED);
  }
  // Whichever waiter got it last also ended owning it, so the test thread gets it abandoned once
  // more; after one release it is a plain mutex again.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

// Closing the last handle of a mutex that the closing thread owns must not
// pull the mutex from under that thread's record of the mutexes it owns.
TEST_F(SyncTest, ClosingAnOwnedMutexLeavesItsOwnerWorking) {
  // A separate thread, so the owned mutex it closes is left behind by a thread that ends; OTHER,
  // taken and released three times after the close, shows that thread's own bookkeeping still
  // works.
  std::thread([] {
    HANDLE other = CreateMutexA(nullptr, FALSE, "Global\\other");
    HANDLE owned = CreateMutexA(nullptr, TRUE, "Global\\closed_owned");
    ASSERT_NE(owned, nullptr);
    ASSERT_TRUE(CloseHandle(owned));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
      EXPECT_TRUE(ReleaseMutex(other));
    }
    CloseHandle(other);
  }).join();
  HANDLE again = CreateMutexA(nullptr, FALSE, "Global\\closed_owned");
  // The object outlived its only handle because its owner still held it; after the owner ended it
  // is found abandoned.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "kept while its owner lived";
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(again));
  CloseHandle(again);
}

// ---------------------------------------------------------------------------
// Events.

TEST_F(SyncTest, EventStatesWithoutWaiters) {
  // Each case sets up an event, acts on it with no waiter, and gives the results of two 0-timeout
  // waits, the first of which resets an auto-reset event it finds set.
  struct Case {
    const char* label;
    BOOL manual;
    BOOL initial;
    std::function<void(HANDLE)> act;
    std::array<DWORD, 2> then;  // two 0-timeout waits
  };
  auto none = [](HANDLE) {};
  auto set_twice = [](HANDLE h) {
    SetEvent(h);
    SetEvent(h);
  };
  auto set_reset = [](HANDLE h) {
    SetEvent(h);
    ResetEvent(h);
  };
  // Two sets signal an auto-reset event once, so only one wait gets it; a manual-reset event stays
  // set for both waits until reset.
  const auto kCases = std::to_array<Case>({
      {"auto, initially set", FALSE, TRUE, none, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
      {"auto, initially reset", FALSE, FALSE, none, {WAIT_TIMEOUT, WAIT_TIMEOUT}},
      {"auto, set twice: one release", FALSE, FALSE, set_twice, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
      {"auto, set then reset", FALSE, FALSE, set_reset, {WAIT_TIMEOUT, WAIT_TIMEOUT}},
      {"manual, initially set", TRUE, TRUE, none, {WAIT_OBJECT_0, WAIT_OBJECT_0}},
      {"manual, set twice", TRUE, FALSE, set_twice, {WAIT_OBJECT_0, WAIT_OBJECT_0}},
      {"manual, set then reset", TRUE, TRUE, set_reset, {WAIT_TIMEOUT, WAIT_TIMEOUT}},
  });
  // Each case's named event is closed before the next case creates it, so every case starts from a
  // new object in the requested state.
  for (const char* name : {static_cast<const char*>(nullptr), "Global\\states"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.label) + (name != nullptr ? ", named" : ", unnamed"));
      HANDLE h = CreateEventA(nullptr, c.manual, c.initial, name);
      ASSERT_NE(h, nullptr);
      c.act(h);
      EXPECT_EQ(WaitForSingleObject(h, 0), c.then[0]);
      EXPECT_EQ(WaitForSingleObject(h, 0), c.then[1]);
      CloseHandle(h);
    }
  }
}

// Of several processes waiting on an auto-reset event, each SetEvent
// releases exactly one.
TEST_F(SyncTest, AutoResetEventReleasesOneWaiterPerSet) {
  // Child role: opens the shared auto-reset event, reports waiting, waits with no timeout, reports
  // woken and exits 0.
  if (ChildRole() == "waiter") {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Global\\QN_EVT_NEW_MSGS");
    ASSERT_NE(h, nullptr);
    Signal("waiting");
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    Signal("woken");
    return;
  }
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Global\\QN_EVT_NEW_MSGS");
  ASSERT_NE(h, nullptr);
  std::vector<ChildProcess> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(StartChild("waiter"));
    ASSERT_TRUE(waiters.back().WaitFor("waiting"));
    // Each child must be asleep before the next starts, so all three wait before the first
    // SetEvent.
    WaitUntilAsleep(waiters.back().pid(), waiters.back().pid());
  }
  std::vector<bool> woken(waiters.size(), false);
  // Set number N must bring the woken count to N: one more child per set, no more.
  for (size_t set = 1; set <= waiters.size(); ++set) {
    SCOPED_TRACE(set);
    ASSERT_TRUE(SetEvent(h));
    // Exactly one more waiter wakes; the others go back to sleep.
    size_t awake = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls each unwoken child for 5 ms at a time until the count reaches SET or 20 s pass.
    while (awake < set && std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < waiters.size(); ++i) {
        if (!woken[i] && waiters[i].WaitFor("woken", milliseconds(5))) woken[i] = true;
      }
      awake = static_cast<size_t>(std::count(woken.begin(), woken.end(), true));
    }
    EXPECT_EQ(awake, set);
    for (size_t i = 0; i < waiters.size(); ++i) {
      if (woken[i]) continue;
      // The rest must stay silent for 50 ms and be asleep again before the next set, so a late
      // wake is not credited to the wrong set.
      EXPECT_FALSE(waiters[i].WaitFor("woken", milliseconds(50)));
      WaitUntilAsleep(waiters[i].pid(), waiters[i].pid());
    }
  }
  for (ChildProcess& w : waiters) EXPECT_EQ(w.WaitExitCode(), 0);
  // Three sets for three waiters, each consumed, so the event ends unset.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

// A waiter woken by one SetEvent that finds the event signalled by the next
// leaves no trace: afterwards two SetEvent calls with nobody waiting signal
// the event once, so they release one later wait, not two.
TEST_F(SyncTest, AutoResetEventWaiterLeavesNoCountBehind) {
  // Twenty rounds give the race between the woken waiter and the second set several chances.
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(h, nullptr);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      Waiter waiter(h, 20000);
      waiter.WaitUntilAsleep();
      // Two sets with one waiter: the waiter takes one, and the other must leave the event set for
      // exactly one later wait.
      ASSERT_TRUE(SetEvent(h));
      ASSERT_TRUE(SetEvent(h));
      EXPECT_EQ(waiter.Result(), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    // With nobody waiting, two sets signal the event once: one wait succeeds, the next times out.
    ASSERT_TRUE(SetEvent(h));
    ASSERT_TRUE(SetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  }
  CloseHandle(h);
}

// SetEvent calls made back to back, before any woken waiter has run, each
// release one more waiter: threads of one process on an unnamed event, and
// processes on a named one (five waiters, three calls, then two more).
TEST_F(SyncTest, AutoResetEventReleasesAWaiterForEverySetBackToBack) {
  // Child role: opens the named event, reports waiting, waits with no timeout, reports woken.
  if (ChildRole() == "waiter") {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Global\\back_to_back");
    ASSERT_NE(h, nullptr);
    Signal("waiting");
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    Signal("woken");
    return;
  }
  {
    SCOPED_TRACE("threads, unnamed");
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<std::unique_ptr<Waiter>> waiters;
    // Two threads sleep on the unnamed event before two back-to-back sets; both must return, and
    // no set may be left over.
    for (int i = 0; i < 2; ++i) waiters.push_back(std::make_unique<Waiter>(h, 20000));
    for (auto& w : waiters) w->WaitUntilAsleep();
    ASSERT_TRUE(SetEvent(h));
    ASSERT_TRUE(SetEvent(h));
    for (auto& w : waiters) EXPECT_EQ(w->Result(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    waiters.clear();
    CloseHandle(h);
  }
  SCOPED_TRACE("processes, named");
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Global\\back_to_back");
  ASSERT_NE(h, nullptr);
  std::vector<ChildProcess> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(StartChild("waiter"));
    ASSERT_TRUE(waiters.back().WaitFor("waiting"));
    WaitUntilAsleep(waiters.back().pid(), waiters.back().pid());
  }
  std::vector<bool> woken(waiters.size(), false);
  auto count_woken = [&](size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t awake = 0;
    while (awake < expected && std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < waiters.size(); ++i) {
        if (!woken[i] && waiters[i].WaitFor("woken", milliseconds(5))) woken[i] = true;
      }
      awake = static_cast<size_t>(std::count(woken.begin(), woken.end(), true));
    }
    return awake;
  };
  // Three sets in a row with five children waiting must wake exactly three; count_woken returns
  // once the count is reached or after 20 s.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SetEvent(h));
  EXPECT_EQ(count_woken(3), 3u);
  // The two left are still asleep, and the next two calls release them.
  for (size_t i = 0; i < waiters.size(); ++i) {
    if (woken[i]) continue;
    EXPECT_FALSE(waiters[i].WaitFor("woken", milliseconds(50)));
    WaitUntilAsleep(waiters[i].pid(), waiters[i].pid());
  }
  // The last two sets wake the two still asleep, and the event ends unset.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(SetEvent(h));
  EXPECT_EQ(count_woken(5), 5u);
  for (ChildProcess& w : waiters) EXPECT_EQ(w.WaitExitCode(), 0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

// Three threads sleep on a manual-reset event that is set and reset at once, before any has run;
// each must still return WAIT_OBJECT_0, and the event ends unset. Runs unnamed and named.
TEST_F(SyncTest, ManualResetEventReleasesEveryWaiterEvenWhenResetAtOnce) {
  for (const char* name : {static_cast<const char*>(nullptr), "Global\\manual"}) {
    SCOPED_TRACE(name != nullptr ? name : "unnamed");
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
    ASSERT_NE(h, nullptr);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<Waiter>(h, 20000));
    for (auto& w : waiters) w->WaitUntilAsleep();
    ASSERT_TRUE(SetEvent(h));
    ASSERT_TRUE(ResetEvent(h));
    for (auto& w : waiters) EXPECT_EQ(w->Result(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    waiters.clear();
    CloseHandle(h);
  }
}

// A waiter killed in its wait takes no signal with it and leaves the event
// working for the waiters after it.
TEST_F(SyncTest, KilledWaiterLeavesTheEventWorking) {
  // Child role: waits on the named auto-reset event; it is killed while asleep, before any set.
  if (ChildRole() == "waiter") {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Global\\QN_EVT_LOW_MEM");
    Signal("waiting");
    WaitForSingleObject(h, INFINITE);
    Signal("woken");
    Hang();
  }
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Global\\QN_EVT_LOW_MEM");
  ASSERT_NE(h, nullptr);
  ChildProcess waiter = StartChild("waiter");
  ASSERT_TRUE(waiter.WaitFor("waiting"));
  WaitUntilAsleep(waiter.pid(), waiter.pid());
  waiter.Kill();
  waiter.Wait();

  // The dead waiter takes no set: the test's own wait gets it, and the second wait finds it
  // consumed.
  ASSERT_TRUE(SetEvent(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  // Two more rounds, each with a sleeping waiter, show later waits still wake on a set.
  for (int i = 0; i < 2; ++i) {
    Waiter next(h, 20000);
    next.WaitUntilAsleep();
    ASSERT_TRUE(SetEvent(h));
    EXPECT_EQ(next.Result(), WAIT_OBJECT_0);
  }
  CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Waits.

// An object of each kind that a helper thread holds unsignalled until
// Signal() is called.
class Subject {
 public:
  // Two mutex kinds, three event kinds and a thread handle, each unsignalled until Signal().
  enum class Kind { kMutex, kNamedMutex, kAutoEvent, kManualEvent, kNamedEvent, kThread };

  // A mutex is unsignalled only while a thread owns it, so a helper takes it first; an event
  // starts unset and needs no helper; the thread kind's handle is the helper thread itself,
  // signalled when it ends.
  explicit Subject(Kind kind) : kind_(kind) {
    switch (kind) {
      case Kind::kMutex:
      case Kind::kNamedMutex:
        handle_ = CreateMutexA(nullptr, FALSE, kind == Kind::kNamedMutex ? "Global\\wm" : nullptr);
        // TAKE must succeed on the helper; GIVE runs there after Signal(), since only the owning
        // thread can release a mutex.
        HoldInThread([this] { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; },
                     [this] { ReleaseMutex(handle_); });
        break;
      case Kind::kAutoEvent:
      case Kind::kManualEvent:
      case Kind::kNamedEvent:
        handle_ = CreateEventA(nullptr, kind == Kind::kManualEvent, FALSE,
                               kind == Kind::kNamedEvent ? "Global\\we" : nullptr);
        break;
      case Kind::kThread:
        HoldInThread(
            [this] {
              // GetCurrentThread is a pseudo-handle for whichever thread uses it, so the helper
              // duplicates it into a real handle to itself, signalled once the helper returns
              // after Signal().
              return DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                                     &handle_, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
            },
            [] {});
        break;
    }
  }
  // Signal() first so the helper stops blocking and the join can finish; event kinds have no
  // helper to join.
  ~Subject() {
    Signal();
    if (helper_.joinable()) helper_.join();
    CloseHandle(handle_);
  }

  HANDLE handle() const { return handle_; }

  // Events are set on every call; for a mutex or thread the promise may be fulfilled only once, so
  // later calls skip it.
  void Signal() {
    if (kind_ == Kind::kAutoEvent || kind_ == Kind::kManualEvent || kind_ == Kind::kNamedEvent) {
      SetEvent(handle_);
    } else if (!signalled_) {
      release_.set_value();
    }
    signalled_ = true;
  }

 private:
  // Starts the helper and blocks until TAKE has run, so the mutex is owned or the thread handle
  // written before the constructor returns. The lambda is mutable so the moved-in promise can be
  // set.
  void HoldInThread(std::function<bool()> take, std::function<void()> give) {
    std::promise<bool> taken;
    std::future<bool> was_taken = taken.get_future();
    helper_ = std::thread([this, take, give, taken = std::move(taken)]() mutable {
      taken.set_value(take());
      // Blocks until Signal() fulfils release_.
      released_.wait();
      give();
    });
    EXPECT_TRUE(was_taken.get());
  }

  Kind kind_;
  HANDLE handle_ = nullptr;
  std::thread helper_;
  std::promise<void> release_;
  std::future<void> released_ = release_.get_future();
  // Guards release_ against a second set_value.
  bool signalled_ = false;
};

// For each kind: a 0 wait times out at once, a 40 ms wait times out after at least 40 ms, and a
// sleeping wait, finite and then infinite on a new object, ends with WAIT_OBJECT_0 once the object
// is signalled.
TEST_F(SyncTest, WaitsTimeOutAndEndWhenTheObjectIsSignalled) {
  using Kind = Subject::Kind;
  struct Case {
    const char* label;
    Kind kind;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"mutex", Kind::kMutex},
      {"named mutex", Kind::kNamedMutex},
      {"auto-reset event", Kind::kAutoEvent},
      {"manual-reset event", Kind::kManualEvent},
      {"named event", Kind::kNamedEvent},
      {"thread", Kind::kThread},
  });
  for (const auto& [label, kind] : kCases) {
    SCOPED_TRACE(label);
    {
      Subject subject(kind);
      ASSERT_NE(subject.handle(), nullptr);
      EXPECT_EQ(WaitForSingleObject(subject.handle(), 0), WAIT_TIMEOUT);
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(WaitForSingleObject(subject.handle(), 40), WAIT_TIMEOUT);
      EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(40));

      Waiter finite(subject.handle(), 20000);
      finite.WaitUntilAsleep();
      subject.Signal();
      EXPECT_EQ(finite.Result(), WAIT_OBJECT_0);
    }
    {
      Subject subject(kind);
      Waiter forever(subject.handle(), INFINITE);
      forever.WaitUntilAsleep();
      subject.Signal();
      EXPECT_EQ(forever.Result(), WAIT_OBJECT_0);
    }
  }
}

TEST_F(SyncTest, WaitForMultipleObjectsTakesTheLowestSignalledAlone) {
  HANDLE autoA = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE autoB = CreateEventA(nullptr, FALSE, FALSE, "Global\\wmo");
  const HANDLE handles[] = {autoA, manual, autoB};
  struct Case {
    const char* label;
    std::vector<HANDLE> set;
    DWORD result;
    std::vector<HANDLE> setAfter;  // still signalled after the wait
  };
  // With several set, the wait reports the lowest index and consumes only that one if auto-reset:
  // both autos set gives index 0 and leaves autoB set; manual and autoB set gives 1 and leaves
  // both set.
  const auto kCases = std::to_array<Case>({
      {"none", {}, WAIT_TIMEOUT, {}},
      {"manual", {manual}, WAIT_OBJECT_0 + 1, {manual}},
      {"named auto", {autoB}, WAIT_OBJECT_0 + 2, {}},
      {"both autos", {autoA, autoB}, WAIT_OBJECT_0, {autoB}},
      {"manual and auto", {manual, autoB}, WAIT_OBJECT_0 + 1, {manual, autoB}},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    for (HANDLE h : c.set) SetEvent(h);
    // The "none" case waits 30 ms to check a real timeout; the others need no wait.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, c.set.empty() ? 30 : 0), c.result);
    // These 0 waits check the states and also consume any auto-reset event still set, and the
    // manual one is reset below, so each case starts with all three unset.
    for (HANDLE h : handles) {
      const bool bSet = std::ranges::find(c.setAfter, h) != c.setAfter.end();
      EXPECT_EQ(WaitForSingleObject(h, 0), bSet ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    }
    ResetEvent(manual);
  }
  for (HANDLE h : handles) CloseHandle(h);
}

// A wait sleeping on several objects ends when any one is signalled, of
// every kind, and leaves the others as usable as before.
TEST_F(SyncTest, WaitForMultipleObjectsEndsWhenAnyIsSignalled) {
  using Kind = Subject::Kind;
  // Mutexes are left out: WaitForMultipleObjects refuses them with ERROR_NOT_SUPPORTED, as a later
  // test checks.
  constexpr auto kKinds =
      std::to_array<Kind>({Kind::kAutoEvent, Kind::kManualEvent, Kind::kNamedEvent, Kind::kThread});
  for (Kind kind : kKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    Subject subject(kind);
    HANDLE decoy = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const HANDLE handles[] = {decoy, subject.handle()};
    {
      Waiter waiter([&] { return WaitForMultipleObjects(2, handles, FALSE, INFINITE); });
      waiter.WaitUntilAsleep();
      subject.Signal();
      EXPECT_EQ(waiter.Result(), WAIT_OBJECT_0 + 1);
    }
    // Signalling the second handle left the decoy unset, and a later single wait on it still wakes
    // when it is set.
    EXPECT_EQ(WaitForSingleObject(decoy, 0), WAIT_TIMEOUT);
    Waiter single(decoy, 60000);
    single.WaitUntilAsleep();
    SetEvent(decoy);
    EXPECT_EQ(single.Result(), WAIT_OBJECT_0);
    CloseHandle(decoy);
  }
}

// Named events set by another process end the wait, auto-reset and
// manual-reset alike.
TEST_F(SyncTest, WaitForMultipleObjectsEndsWhenAnotherProcessSets) {
  // Child role: opens the event named in VLT_TEST_EVENT and sets it once.
  if (ChildRole() == "setter") {
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, std::getenv("VLT_TEST_EVENT"));
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(SetEvent(h));
    CloseHandle(h);
    return;
  }
  HANDLE autoEvent = CreateEventA(nullptr, FALSE, FALSE, "Global\\wmo-auto");
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, "Global\\wmo-manual");
  const HANDLE handles[] = {autoEvent, manual};
  for (const char* name : {"Global\\wmo-auto", "Global\\wmo-manual"}) {
    SCOPED_TRACE(name);
    Waiter waiter([&] { return WaitForMultipleObjects(2, handles, FALSE, INFINITE); });
    waiter.WaitUntilAsleep();
    // Set just before the child starts, so the child finds this round's name in its environment.
    setenv("VLT_TEST_EVENT", name, 1);
    ChildProcess setter = StartChild("setter");
    EXPECT_EQ(setter.WaitExitCode(), 0);
    // The waiter reports the index of the event the child set: 0 for the auto-reset one, 1 for the
    // manual.
    EXPECT_EQ(waiter.Result(),
              std::string(name).ends_with("auto") ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1);
  }
  CloseHandle(autoEvent);
  CloseHandle(manual);
}

// A release that an auto-reset event handed to a wait that took another
// object goes to the event's other waiter instead: no SetEvent is lost.
TEST_F(SyncTest, WaitForMultipleObjectsLosesNoSetEventItDidNotTake) {
  // FIRST is unnamed and SHARED named; one thread waits on both, another on SHARED alone.
  HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE shared = CreateEventA(nullptr, FALSE, FALSE, "Global\\wmo-shared");
  const HANDLE handles[] = {first, shared};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Waiter multiple([&] { return WaitForMultipleObjects(2, handles, FALSE, 60000); });
    Waiter single(shared, 60000);
    multiple.WaitUntilAsleep();
    single.WaitUntilAsleep();
    // FIRST is set before SHARED and the multiple wait must report FIRST, so SHARED's set must
    // reach the single waiter; both events end unset, so no set is lost or left over. Twenty
    // rounds.
    SetEvent(first);
    SetEvent(shared);
    EXPECT_EQ(multiple.Result(), WAIT_OBJECT_0);
    EXPECT_EQ(single.Result(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(shared, 0), WAIT_TIMEOUT);
  }
  CloseHandle(first);
  CloseHandle(shared);
}

// Handles that are not open are rejected with the other calls' (below).
TEST_F(SyncTest, WaitForMultipleObjectsRejectsWhatItCannotWaitFor) {
  // The event starts set so the last check shows no failed call consumed it.
  HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  // One more than the limit, all null; ERROR_INVALID_PARAMETER rather than the invalid-handle
  // error null gives shows the count is checked first.
  const HANDLE many[MAXIMUM_WAIT_OBJECTS + 1] = {};
  struct Case {
    const char* label;
    std::vector<HANDLE> handles;
    DWORD count;
    BOOL bWaitAll;
    DWORD error;
  };
  // A count of 0 or above the limit is a parameter error; waiting for all, or on any mutex, is
  // refused with ERROR_NOT_SUPPORTED.
  const auto kCases = std::to_array<Case>({
      {"no handle", {event}, 0, FALSE, ERROR_INVALID_PARAMETER},
      {"too many", {}, MAXIMUM_WAIT_OBJECTS + 1, FALSE, ERROR_INVALID_PARAMETER},
      {"wait for all", {event}, 1, TRUE, ERROR_NOT_SUPPORTED},
      {"a mutex", {event, mutex}, 2, FALSE, ERROR_NOT_SUPPORTED},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    SetLastError(0);
    EXPECT_EQ(
        WaitForMultipleObjects(c.count, c.handles.empty() ? many : c.handles.data(), c.bWaitAll, 0),
        WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // no failed call took it
  CloseHandle(event);
  CloseHandle(mutex);
}

// Each bad handle must fail every call with ERROR_INVALID_HANDLE; expect_invalid clears the last
// error so each check sees only its own call.
TEST_F(SyncTest, EveryCallRejectsHandlesThatAreNotOpenOrOfAnotherKind) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  struct Case {
    const char* label;
    HANDLE h;
  };
  // Besides null and the pseudo-handles, the values cover a misaligned number, one far past any
  // table, and a handle closed just above.
  const auto kBad = std::to_array<Case>({
      {"null", nullptr},
      {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
      {"thread pseudo-handle", GetCurrentThread()},
      {"misaligned", reinterpret_cast<HANDLE>(UINT_PTR{6})},
      {"beyond the table", reinterpret_cast<HANDLE>(UINT_PTR{1} << 40)},
      {"closed", closed},
  });
  auto expect_invalid = [](bool failed) {
    EXPECT_TRUE(failed);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
  };
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.label);
    HANDLE dup;
    expect_invalid(WaitForSingleObject(c.h, 0) == WAIT_FAILED);
    expect_invalid(WaitForSingleObject(c.h, INFINITE) == WAIT_FAILED);
    expect_invalid(!SetEvent(c.h));
    expect_invalid(!ResetEvent(c.h));
    expect_invalid(!ReleaseMutex(c.h));
    const HANDLE pair[] = {event, c.h};
    expect_invalid(WaitForMultipleObjects(2, pair, FALSE, 0) == WAIT_FAILED);
    // INVALID_HANDLE_VALUE is also the current process's pseudo-handle, and
    // pseudo-handles close as a no-op.
    if (c.h != INVALID_HANDLE_VALUE && c.h != GetCurrentThread()) expect_invalid(!CloseHandle(c.h));
    // The thread pseudo-handle is left out here because duplicating it is valid, as Subject does.
    if (c.h != GetCurrentThread())
      expect_invalid(!DuplicateHandle(GetCurrentProcess(), c.h, GetCurrentProcess(), &dup, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS));
  }
  // Handles of the wrong kind are refused too: a release on an event, a set or reset on a mutex.
  expect_invalid(!ReleaseMutex(event));
  expect_invalid(!SetEvent(mutex));
  expect_invalid(!ResetEvent(mutex));
  CloseHandle(event);
  CloseHandle(mutex);
}

// FailCall arms a failure of the named internal step with an errno; the call must fail and report
// the matching Windows error: EIO as ERROR_GEN_FAILURE, ENOMEM as ERROR_NOT_ENOUGH_MEMORY, EACCES
// as ERROR_ACCESS_DENIED.
TEST_F(SyncTest, InjectedFailures) {
  struct Case {
    const char* call;
    int err;
    DWORD error;
    // Makes the call on the mutex M; true when it failed. What it made
    // nonetheless goes to *CREATED, closed after the check.
    bool (*fails)(HANDLE m, HANDLE* created);
  };
  const auto kCases = std::to_array<Case>({
      {"mutex_create", EIO, ERROR_GEN_FAILURE,
       [](HANDLE, HANDLE* created) {
         // The name is M's, which exists, so the armed failure is reached even when the create
         // would only open.
         return (*created = CreateMutexA(nullptr, FALSE, "Global\\QN_MTX")) == nullptr;
       }},
      {"event_create", ENOMEM, ERROR_NOT_ENOUGH_MEMORY,
       [](HANDLE, HANDLE* created) {
         return (*created = CreateEventA(nullptr, FALSE, FALSE, "Global\\QN_EVT")) == nullptr;
       }},
      {"mutex_wait", EACCES, ERROR_ACCESS_DENIED,
       [](HANDLE m, HANDLE*) { return WaitForSingleObject(m, INFINITE) == WAIT_FAILED; }},
  });
  HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\QN_MTX");
  ASSERT_NE(m, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    vlt::test::FailCall(c.call, 1, c.err);
    SetLastError(0);
    HANDLE created = nullptr;
    EXPECT_TRUE(c.fails(m, &created));
    EXPECT_EQ(GetLastError(), c.error);
    CloseHandle(created);
  }
  // Only the armed wait failed: this one takes the mutex, and a second release fails, so the
  // failed wait left no ownership level.
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0) << "only the one wait fails";
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m)) << "the failed wait took no ownership";
  CloseHandle(m);
}

// ---------------------------------------------------------------------------
// Interlocked operations and critical sections.

TEST(InterlockedTest, ResultsAndStores) {
  // Increment and decrement return the new value; exchange-add, exchange and compare-exchange
  // return the old one: 5 − 7 stores −2 and returns 5, and comparing 8 against a value of 9
  // returns 9 and stores nothing.
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, -7), 5);
  EXPECT_EQ(v, -2);
  EXPECT_EQ(InterlockedExchange(&v, 9), -2);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);
  EXPECT_EQ(v, 9) << "no store when the value differs";
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  // 0x7FFFFFFF + 1 wraps to 0x80000000, the most negative LONG.
  LONG max = 0x7FFFFFFF;
  EXPECT_EQ(InterlockedIncrement(&max), static_cast<LONG>(0x80000000)) << "wraps";

  // The pointer forms follow the same rules: exchanging &b for &a returns &a; a compare against &a
  // fails while p holds &b, and one against &b stores nullptr.
  int a = 0, b = 0;
  PVOID p = &a;
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &a), &b);
  EXPECT_EQ(p, &b);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &b), &b);
  EXPECT_EQ(p, nullptr);
}

// Counters in a file that several processes map, as the buffer header's
// failure counts are.
TEST_F(SyncTest, InterlockedOperationsInMemorySharedBetweenProcesses) {
  // The parent and two children each make 50000 rounds of three updates, so the counters end at 3
  // × 50000, 3 × 2 × 50000 and 3 × 3 × 50000.
  constexpr int kAdds = 50000;
  auto add = [](volatile LONG* counters) {
    for (int i = 0; i < kAdds; ++i) {
      InterlockedIncrement(&counters[0]);
      InterlockedExchangeAdd(&counters[1], 2);
      LONG seen;
      // Rereads and retries whenever another process changed the counter between the read and the
      // exchange.
      do seen = counters[2];
      while (InterlockedCompareExchange(&counters[2], seen + 3, seen) != seen);
    }
  };
  if (ChildRole() == "adder") {
    add(MapSharedPage("counters"));
    return;
  }
  volatile LONG* counters = MapSharedPage("counters");
  std::vector<ChildProcess> adders;
  for (int i = 0; i < 2; ++i) adders.push_back(StartChild("adder"));
  add(counters);
  // Each child's exit code is checked before the totals, so a failed child is reported first.
  for (ChildProcess& a : adders) ASSERT_EQ(a.WaitExitCode(), 0);
  EXPECT_EQ(counters[0], 3 * kAdds);
  EXPECT_EQ(counters[1], 3 * 2 * kAdds);
  EXPECT_EQ(counters[2], 3 * 3 * kAdds);
  UnmapSharedPage(counters);
}

// Enter, TryEnter and Enter make three levels for this thread; another thread's TryEnter fails
// until all three are left.
TEST(CriticalSectionTest, ReentrantAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  EnterCriticalSection(&cs);
  auto try_from_other_thread = [&cs] {
    return std::async(std::launch::async,
                      [&cs] {
                        BOOL got = TryEnterCriticalSection(&cs);
                        if (got) LeaveCriticalSection(&cs);
                        return got;
                      })
        .get();
  };
  for (int level = 3; level > 0; --level) {
    EXPECT_FALSE(try_from_other_thread());
    LeaveCriticalSection(&cs);
  }
  EXPECT_TRUE(try_from_other_thread());

  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        // Read and write in two steps, so an update lost to an overlap would leave the total below
        // 4 × 20000 = 80000; the nested Enter also exercises recursion under contention.
        long seen = counter;
        counter = seen + 1;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  DeleteCriticalSection(&cs);
}

}  // namespace
