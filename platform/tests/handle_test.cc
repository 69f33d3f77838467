/*
 * Tests the handle layer that emulates Windows kernel handles for events and threads. Handles come
 * from a table in which a closed slot is reused lowest first. A duplicate is a new handle to the
 * same object, so the object outlives the handle it came from. The current-thread and
 * current-process pseudo-handles need no closing. A real thread handle becomes signalled when its
 * thread ends, which lets a zero-timeout wait tell whether a thread is still running.
 */
#include "vlt/handle.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "vlt/error.h"
#include "vlt/sync.h"

namespace {

// Duplicates within the current process, keeping the source's access unless options say otherwise.
// A failed duplication is reported through EXPECT_TRUE and yields nullptr.
HANDLE DuplicateOf(HANDLE source, DWORD options = DUPLICATE_SAME_ACCESS) {
  HANDLE target = nullptr;
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &target, 0, FALSE,
                              options));
  return target;
}

// GetCurrentThread gives a pseudo-handle that means whichever thread uses it. Duplicating it gives
// a real handle bound to the calling thread, which other threads can then wait on.
HANDLE CurrentThreadHandle() { return DuplicateOf(GetCurrentThread()); }

TEST(HandleTest, ClosedHandleIsInvalidAndItsSlotIsReusedLowestFirst) {
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE c = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(a && b && c);
  // Closing c and then a frees two slots, and a's is the lower one. The next CreateEventA must
  // therefore get a back, not c.
  ASSERT_TRUE(CloseHandle(c));
  ASSERT_TRUE(CloseHandle(a));
  SetLastError(0);
  // A second close of the same value fails, because the slot is empty until something reuses it.
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE again = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(again, a);
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_TRUE(CloseHandle(b));
  // Pseudo-handles need no closing and stay usable.
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

TEST(HandleTest, DuplicateSharesTheObjectAndOutlivesTheSource) {
  // The event is manual-reset, so a successful zero-timeout wait leaves it signalled for the
  // checks that follow. An auto-reset event would be cleared by the first wait.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE dup = DuplicateOf(event);
  ASSERT_NE(dup, nullptr);
  EXPECT_NE(dup, event);
  ASSERT_TRUE(SetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  // Closing the original drops only that handle; the event stays alive through dup.
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);

  // DUPLICATE_CLOSE_SOURCE closes dup as part of the call, so the close that follows fails.
  HANDLE moved = DuplicateOf(dup, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE);
  ASSERT_NE(moved, nullptr);
  EXPECT_FALSE(CloseHandle(dup));
  EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(moved));
}

TEST(HandleTest, DuplicateRefusesOtherProcessesAndMissingTarget) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Only the current-process pseudo-handle is accepted as either process; this arbitrary value
  // stands for any other.
  HANDLE other_process = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(0x1234));
  HANDLE target = nullptr;
  EXPECT_FALSE(DuplicateHandle(other_process, event, GetCurrentProcess(), &target, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), event, other_process, &target, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), nullptr, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(event));
}

// The sweep of the client library's thread-default table: a real handle of a
// thread, tested with a 0 timeout, tells whether the thread has ended.
TEST(HandleTest, ThreadHandleIsSignalledOnceTheThreadHasEnded) {
  std::promise<void> finish;
  std::promise<HANDLE> handles;
  // The worker hands its real handle back through the promise, then blocks until finish is set, so
  // the thread is known to be alive during the first two waits.
  std::thread worker([&] {
    handles.set_value(CurrentThreadHandle());
    finish.get_future().wait();
  });
  HANDLE thread = handles.get_future().get();
  ASSERT_NE(thread, nullptr);
  HANDLE second = DuplicateOf(thread);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);

  // finish is set from a separate thread after a delay. That way the INFINITE wait below is
  // already blocked when the worker ends and must be woken, rather than seeing an ended thread at
  // once.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finish.set_value();
  });
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  // A duplicate taken while the thread ran sees the same end state.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  release.join();
  worker.join();
  // After the join the handle stays signalled; ending is not a one-time event.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(CloseHandle(second));
}

TEST(HandleTest, EachDuplicateOfTheCurrentThreadIsItsOwnHandle) {
  HANDLE first = CurrentThreadHandle();
  HANDLE second = CurrentThreadHandle();
  EXPECT_NE(first, second);
  EXPECT_TRUE(CloseHandle(first));
  // Closing one real handle leaves the other valid; the thread is still running, so the wait times
  // out.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(second));
}

TEST(HandleTest, ProcessAndThreadIds) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  // The thread id is the kernel thread id, not a value of the platform's own.
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(syscall(SYS_gettid)));
  DWORD other = 0;
  // A thread that has ended leaves its id behind; it must be nonzero and differ from the main
  // thread's.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, GetCurrentThreadId());
}

}  // namespace
