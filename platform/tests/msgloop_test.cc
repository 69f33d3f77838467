/*
 * Exercises the platform's Windows-style message loop: thread queues and their ordering, filters
 * and peeking, timers and timer procedures, a message-only window with its procedure, descriptors
 * watched from the loop, and message boxes written to standard error. Each test runs in a
 * MachineRootTest fixture and reads its own thread's queue. A thread has a queue only after it has
 * called into the loop, which is why several tests begin with a PeekMessage. Helper threads post
 * while the test thread reads, so ordering is checked per sender, and each helper is joined before
 * the test ends.
 */
#include "vlt/msgloop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/msgloop.h"
#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/handle.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Adds nothing to MachineRootTest; each test gets the fixture's fresh root, which the message-box
// test uses through Root().
class MessageLoopTest : public vlt::testing::MachineRootTest {};

TEST_F(MessageLoopTest, PostsFromOtherThreadsArriveInOrderAndWakeAWaitingThread) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes this thread's queue
  const DWORD self = GetCurrentThreadId();
  // Four senders with 2000 posts each make 8000 messages, enough to fill a bounded queue. A full
  // queue fails a post with ERROR_NOT_ENOUGH_QUOTA, and the sender retries until this thread's
  // reads make room.
  constexpr int kThreads = 4, kPosts = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([=] {
      for (int i = 0; i < kPosts; ++i)
        while (!PostThreadMessageW(self, WM_USER + t, static_cast<WPARAM>(i), 0))
          ASSERT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);  // the reader will make room
    });
  }
  // next[t] is the wParam expected next from sender t. Posts from one sender must arrive in the
  // order they were sent, while posts from different senders may interleave. Sender t posts
  // WM_USER + t, so subtracting WM_USER recovers t.
  std::vector<int> next(kThreads, 0);
  for (int received = 0; received < kThreads * kPosts; ++received) {
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    int t = static_cast<int>(msg.message - WM_USER);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.wParam, static_cast<WPARAM>(next[t]++));
  }
  // The senders are joined only after all 8000 messages are read, because a sender blocked on a
  // full queue needs those reads to finish.
  for (std::thread& p : posters) p.join();
  // Every post has been consumed, so nothing extra or duplicated remains.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  // A GetMessage that sleeps wakes for a post.
  std::thread late([self] { PostThreadMessageA(self, WM_APP, 7, 8); });
  // The post may land before or after GetMessageA starts waiting; either way the call must return
  // with it, carrying wParam 7 and lParam 8.
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_APP);
  EXPECT_EQ(msg.lParam, 8);
  late.join();
}

TEST_F(MessageLoopTest, PostToAThreadWithoutAQueueFails) {
  std::atomic<DWORD> id{0};
  // The thread has ended before the post, so its id names no live queue.
  std::thread t([&id] { id = GetCurrentThreadId(); });
  t.join();
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));  // none made yet
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(MessageLoopTest, QuitEndsGetMessageAfterThePostedMessages) {
  MSG msg;
  // The quit is requested before WM_USER is posted, yet GetMessage returns the posted message
  // first. Only then does it return FALSE with WM_QUIT, carrying the exit code 3 in wParam.
  PostQuitMessage(3);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 0));
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  // A posted WM_QUIT, as the service's control handler sends it, ends it too.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0));
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  // A null MSG is refused with -1, which is neither TRUE nor FALSE.
  EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MessageLoopTest, FiltersAndPeekWithoutRemoving) {
  MSG msg;
  const DWORD self = GetCurrentThreadId();
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  PostThreadMessageW(self, WM_USER + 1, 0, 0);
  PostThreadMessageW(self, WM_USER + 2, 0, 0);
  // The range filter skips WM_USER + 1 and finds WM_USER + 2. PM_NOREMOVE leaves that message in
  // place, so the PM_REMOVE call takes the same one, after which the range is empty.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 5, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 2);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 5, PM_REMOVE));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 5, PM_REMOVE));
  // An HWND of -1 selects only messages posted without a window. WM_USER + 1 is therefore returned
  // even though the range covers every message.
  ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1);
  // A thread message has no window to go to: TranslateMessage reports nothing translated, and
  // DispatchMessage returns 0.
  EXPECT_FALSE(TranslateMessage(&msg));
  EXPECT_EQ(DispatchMessageW(&msg), 0);
}

// Each tick comes no earlier than its period after the timer was set.
TEST_F(MessageLoopTest, TimerTicksAtItsPeriodUntilKilled) {
  MSG msg;
  const auto start = Clock::now();
  // With a null window and id 0, SetTimer picks a nonzero id itself; that id comes back as each
  // WM_TIMER's wParam.
  UINT_PTR id = SetTimer(nullptr, 0, 50, nullptr);
  ASSERT_NE(id, 0u);
  for (int tick = 1; tick <= 4; ++tick) {
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, id);
    // Tick n arrives no sooner than n periods after the start; for example, the third tick comes
    // no sooner than 150 ms.
    EXPECT_GE(Clock::now() - start, milliseconds(50 * tick));
  }
  // A tick due but not taken is not delivered once the timer is killed.
  std::this_thread::sleep_for(milliseconds(100));  // a thread busy elsewhere
  // The sleep let at least one tick fall due. KillTimer must drop it, so the peek that follows
  // finds nothing.
  EXPECT_TRUE(KillTimer(nullptr, id));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(KillTimer(nullptr, id));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // SetTimer on a window handle this test never created returns 0.
  EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x10), 1, 10, nullptr), 0u);
}

TEST_F(MessageLoopTest, BusyThreadFindsOneTickNotAPile) {
  MSG msg;
  constexpr auto kPeriod = milliseconds(100);
  UINT_PTR id = SetTimer(nullptr, 0, 100, nullptr);
  // Ten periods pass unread. The timer keeps at most one pending WM_TIMER rather than one per
  // period.
  std::this_thread::sleep_for(kPeriod * 10);  // ten periods without looking
  const auto drain_start = Clock::now();
  int ticks = 0;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ticks += msg.message == WM_TIMER;
  // Only a drain that itself took periods could see a second tick.
  const auto drained_in = Clock::now() - drain_start;
  EXPECT_GE(ticks, 1);
  // The bound is one tick plus one per whole period the drain itself took. For example, a drain of
  // 250 ms gives 250 / 100 = 2, allowing 3.
  EXPECT_LE(ticks, 1 + drained_in / kPeriod);
  KillTimer(nullptr, id);
}

TEST_F(MessageLoopTest, TimerScaleSettingShortensPeriods) {
  // The scale is set before SetTimer and removed at the end, so later tests run at real periods; a
  // scale of 1000 turns 5000 into 5.
  setenv("VLT_TIMER_SCALE", "1000", 1);
  MSG msg;
  const auto start = Clock::now();
  UINT_PTR id = SetTimer(nullptr, 0, 5000, nullptr);  // 5 ms
  for (int tick = 0; tick < 20; ++tick) {
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_TIMER);
  }
  // Twenty ticks of 5 ms each take at least 100 ms, so the scaled period is not shortened any
  // further.
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  KillTimer(nullptr, id);
  unsetenv("VLT_TIMER_SCALE");
}

// Counts CountTimerProc's WM_TIMER calls across tests.
std::atomic<int> g_timer_proc_calls{0};
void CALLBACK CountTimerProc(HWND, UINT message, UINT_PTR, DWORD) {
  if (message == WM_TIMER) ++g_timer_proc_calls;
}

TEST_F(MessageLoopTest, DispatchOfATickCallsItsTimerProc) {
  MSG msg;
  // With a TIMERPROC, the tick still comes through GetMessage; only DispatchMessage calls the
  // procedure, so one dispatch gives a count of 1.
  UINT_PTR id = SetTimer(nullptr, 0, 10, &CountTimerProc);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  DispatchMessageW(&msg);
  EXPECT_EQ(g_timer_proc_calls.load(), 1);
  KillTimer(nullptr, id);
}

// A window procedure that records what it was sent, on which thread.
struct Seen {
  // messages and threads grow in step: entry i of each records one call of RecordingProc.
  std::vector<UINT> messages;
  std::vector<DWORD> threads;
  // lpCreateParams as seen in WM_CREATE, to check that CreateWindowEx's last argument reaches the
  // procedure.
  LPVOID create_param = nullptr;
};
// Must be set before CreateWindowEx, because WM_CREATE is the first message that can store it in
// the window.
Seen* g_seen = nullptr;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    // On WM_CREATE the procedure stores g_seen in GWLP_USERDATA, and every later message finds it
    // there. Messages that arrive while the user data is still 0 are not recorded.
    g_seen->create_param = reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(g_seen));
  }
  auto* seen = reinterpret_cast<Seen*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (seen != nullptr) {
    seen->messages.push_back(message);
    seen->threads.push_back(GetCurrentThreadId());
  }
  // WM_USER + 9 answers 42, so the test can see DispatchMessage return the procedure's result.
  if (message == WM_USER + 9) return 42;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(MessageLoopTest, MessageOnlyWindowGetsItsMessagesOnItsThread) {
  Seen seen;
  g_seen = &seen;
  WNDCLASSW wc{};
  wc.lpfnWndProc = &RecordingProc;
  wc.lpszClassName = u"VltTestWindow";
  ASSERT_NE(RegisterClassW(&wc), 0);
  // Registering the same class again fails with ERROR_CLASS_ALREADY_EXISTS.
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(
      CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  int param = 0;
  // The class is found although it is named in another case and through the 8-bit call, so class
  // names match without regard to case across the A and W forms.
  HWND hwnd = CreateWindowExA(0, "vlttestwindow", "sockets", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              nullptr, &param);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(seen.create_param, &param);
  EXPECT_EQ(seen.messages, std::vector<UINT>{WM_CREATE});

  // Posted from another thread, dispatched on this one.
  std::thread other([hwnd] {
    // From another thread, posting succeeds but destroying is refused with ERROR_ACCESS_DENIED;
    // only the window's own thread may destroy it.
    EXPECT_TRUE(PostMessageW(hwnd, WM_USER + 9, 1, 2));
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  });
  // The thread is joined first, so the post is queued before GetMessage filters on hwnd.
  other.join();
  MSG msg;
  ASSERT_EQ(GetMessageW(&msg, hwnd, 0, 0), TRUE);
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_EQ(DispatchMessageW(&msg), 42);
  // The procedure ran on the thread that dispatched, which is the window's own thread.
  EXPECT_EQ(seen.threads.back(), GetCurrentThreadId());

  // This post is made before DestroyWindow. DestroyWindow then sends WM_DESTROY and WM_NCDESTROY
  // and leaves the posted message queued.
  PostMessageW(hwnd, WM_USER, 0, 0);
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(seen.messages, (std::vector<UINT>{WM_CREATE, WM_USER + 9, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));
  // What was still posted to it arrives but reaches no procedure.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // The handle no longer names a window, so dispatch returns 0 with ERROR_INVALID_WINDOW_HANDLE.
  // Posting to it fails the same way, and a GetMessage filtered on it returns -1.
  EXPECT_EQ(DispatchMessageW(&msg), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(GetMessageW(&msg, hwnd, 0, 0), -1);
  // Cleared so that nothing later reaches the Seen on this test's stack.
  g_seen = nullptr;
}

TEST_F(MessageLoopTest, WatchedDescriptorIsServedFromTheLoop) {
  int fds[2];
  // The read end is nonblocking, so the callback's read loop stops when the pipe is empty instead
  // of blocking the message loop.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const DWORD self = GetCurrentThreadId();
  // The loop calls the callback on this thread when fds[0] becomes readable. Here the callback
  // turns each byte into a WM_USER post, which is what wakes GetMessage.
  ASSERT_TRUE(vlt::internal::WatchDescriptor(fds[0], EPOLLIN, [&](uint32_t) {
    char c;
    while (read(fds[0], &c, 1) == 1) PostThreadMessageW(self, WM_USER, static_cast<WPARAM>(c), 0);
  }));
  // A second watch on the same descriptor is refused.
  EXPECT_FALSE(vlt::internal::WatchDescriptor(fds[0], EPOLLIN, [](uint32_t) {}));
  std::thread writer([&] { ASSERT_EQ(write(fds[1], "x", 1), 1); });
  MSG msg;
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER);
  EXPECT_EQ(msg.wParam, static_cast<WPARAM>('x'));
  writer.join();
  EXPECT_TRUE(vlt::internal::UnwatchDescriptor(fds[0]));
  // Unwatching succeeds once; the second time the descriptor is no longer watched.
  EXPECT_FALSE(vlt::internal::UnwatchDescriptor(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(MessageLoopTest, MessageBoxWritesToStandardErrorAndAnswersWithItsDefault) {
  struct Case {
    UINT type;
    int result;
  };
  // Each row gives the type flags and the expected answer, which is the default button's id. A
  // default beyond the button count falls back to the first button. The last row answers 0.
  const auto kCases = std::to_array<Case>({
      {MB_OK, IDOK},
      {MB_OKCANCEL | MB_ICONQUESTION, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_YESNO | MB_DEFBUTTON3, IDYES},  // no third button: the first
      {MB_ABORTRETRYIGNORE, IDABORT},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON2, IDTRYAGAIN},
      {0x7, 0},
  });
  // Descriptor 2 is pointed at a file under the root during the calls, then restored from the dup,
  // so the written text can be read back.
  std::string path = Root() + "/stderr";
  int saved = dup(2);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  std::vector<int> results;
  for (const Case& c : kCases) results.push_back(MessageBoxA(nullptr, "Text", "Caption", c.type));
  int wide = MessageBoxW(nullptr, u"Gr\u00fc\u00dfe", nullptr, MB_OK);
  dup2(saved, 2);
  close(saved);
  close(file);
  for (size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], kCases[i].result);
  }
  EXPECT_EQ(wide, IDOK);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string expected;
  // Every row except the last writes "Caption: Text"; the last row writes nothing. A null caption
  // prints as "Error:", and the wide text arrives as UTF-8.
  for (size_t i = 0; i + 1 < kCases.size(); ++i) expected += "Caption: Text\n";
  expected +=
      "Error: Gr\xc3\xbc\xc3\x9f"
      "e\n";
  EXPECT_EQ(text.str(), expected);
}

}  // namespace
