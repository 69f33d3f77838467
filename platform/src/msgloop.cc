// Message queues, thread timers and message-only windows.
//
// A queue belongs to one thread and sleeps on one epoll set: an eventfd that
// posts from other threads write, a timerfd armed for the earliest due timer
// of the thread, and the descriptors watched through WatchDescriptor. Only
// the posted messages are shared between threads (under the queue's mutex);
// timers, watches and the quit flag are touched by the owner thread alone.
// A post writes the eventfd only while the owner sleeps, so a busy loop
// costs no system call per message, and the timerfd is re-armed only when
// the owner is about to sleep with a different earliest due time: an idle
// thread polls nothing.
//
// WM_TIMER messages are never queued. A timer only has a due time; when the
// owner looks for a message and finds no posted one, a due timer yields one
// WM_TIMER and its due time moves on by whole periods past now. So there is
// never more than one WM_TIMER of a timer to take, however long the thread
// was busy, and the timer keeps its phase.
//
// The registries of queues (by thread id) and windows (by handle) are
// process-wide maps under one mutex each; a post from another thread looks
// its target up there and holds the queue by a shared pointer while it posts,
// so a thread that ends meanwhile cannot take the queue away under it.
#include "vlt/msgloop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/error.h"
#include "internal/msgloop.h"
#include "internal/syscall.h"
#include "vlt/error.h"
#include "vlt/handle.h"
#include "vlt/text.h"

namespace vlt::internal {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the timerfd's

// A filter hWnd that takes only messages posted with a null window, i.e. thread messages.
HWND const kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

// Milliseconds of the monotonic clock cut to 32 bits, so it wraps after about 49.7 days.
DWORD TickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

template <class T>
T Fail(DWORD code, T result) {
  SetLastError(code);
  return result;
}

// The hWnd and range filter of GetMessage and PeekMessage.
struct Filter {
  HWND hwnd;
  UINT min, max;
  // Min and max both 0 take everything; otherwise the range is inclusive, and min above max takes
  // nothing.
  bool TakesMessage(UINT message) const {
    return (min == 0 && max == 0) || (message >= min && message <= max);
  }
  bool Takes(const MSG& msg) const {
    // Null takes any window's messages, kThreadMessagesOnly only null-window ones, any other
    // handle only its own.
    if (hwnd == kThreadMessagesOnly ? msg.hwnd != nullptr : hwnd != nullptr && msg.hwnd != hwnd)
      return false;
    return TakesMessage(msg.message);
  }
};

// DUE is an absolute steady_clock time; PERIOD is fixed when the timer is made.
struct Timer {
  UINT_PTR id;
  TIMERPROC proc;
  Clock::duration period;
  Clock::time_point due;
};

// The period of a new timer: Windows' bounds, then the test setting's scale.
Clock::duration TimerPeriod(UINT elapse) {
  // VLT_TIMER_SCALE is read anew for each timer; a missing, non-numeric or sub-1 value means 1.
  // Elapse 1000 with scale 10 gives 100 ms, never less than 1 ms.
  elapse = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  long long scale = 1;
  if (const char* setting = std::getenv("VLT_TIMER_SCALE"))
    scale = std::max(1LL, std::atoll(setting));
  return std::max<Clock::duration>(std::chrono::milliseconds(elapse) / scale,
                                   std::chrono::milliseconds(1));
}

// One per thread that has used a queue function. Post may run on any thread; every other member
// runs on the owner thread alone, so timers, watches, quit state and ARMED_ need no lock.
class MessageQueue {
 public:
  // Failure to make a descriptor does not throw; it leaves -1, which usable() reports.
  MessageQueue()
      : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
        event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    Add(event_fd_, EPOLLIN);
    Add(timer_fd_, EPOLLIN);
  }
  ~MessageQueue() {
    for (int fd : {epoll_fd_, event_fd_, timer_fd_})
      if (fd >= 0) close(fd);
  }
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  bool usable() const { return epoll_fd_ >= 0 && event_fd_ >= 0 && timer_fd_ >= 0; }

  // From any thread.
  bool Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The posted deque is capped at kMaxPostedMessages.
      if (posted_.size() >= kMaxPostedMessages) return Fail(ERROR_NOT_ENOUGH_QUOTA, false);
      posted_.push_back(MSG{hwnd, message, wParam, lParam, TickCount(), {0, 0}});
      // POST_COUNT_ counts every post ever made, not the queue length, so Get can tell whether a
      // post landed between its scan and its sleep.
      ++post_count_;
      wake = sleeping_;
    }
    // The eventfd is written outside the lock; its counter adds up several wakes, and one read
    // clears them all.
    if (wake) {
      uint64_t one = 1;
      RetryOnInterrupt([&] { return write(event_fd_, &one, sizeof one); });
    }
    return true;
  }

  // The rest only from the owner thread.
  void PostQuit(int code) {
    // Quit is a flag, not a queued message: it comes after any posted message the filter takes and
    // before timers, and a second call only changes the code.
    quit_ = true;
    quit_code_ = code;
  }

  // The next message that FILTER takes: true when there is one (always when
  // WAIT), false when there is none and !WAIT.
  bool Get(MSG* msg, const Filter& filter, bool remove, bool wait) {
    // Order of search: posted messages, then quit, then due timers. A peek polls the descriptors
    // once without blocking and searches again before giving up.
    for (bool polled = false;;) {
      uint64_t seen;
      if (TakePosted(msg, filter, remove, &seen)) return true;
      if (quit_ && filter.TakesMessage(WM_QUIT)) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quit_code_), 0, TickCount(), {0, 0}};
        // A peek without PM_REMOVE leaves the quit pending.
        if (remove) quit_ = false;
        return true;
      }
      if (TakeTimer(msg, filter, remove)) return true;
      if (!wait) {
        // A watched descriptor that is ready may post something at once.
        if (polled) return false;
        polled = true;
        // Watch callbacks run on this thread; a post they make sees SLEEPING_ false and writes
        // nothing to the eventfd.
        Poll(0);
        continue;
      }
      // The timerfd must reflect the earliest due timer before the thread sleeps, or a due timer
      // would not wake it.
      ArmTimer(filter);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // SEEN was read under the same lock as the scan; a post after it makes the loop scan
        // again, and a post after SLEEPING_ is set writes the eventfd, so no post is slept
        // through.
        if (post_count_ != seen) continue;  // posted meanwhile
        sleeping_ = true;
      }
      // Wakes on a post, a timer, or a watched descriptor; the loop then searches again.
      Poll(-1);
      std::lock_guard<std::mutex> lock(mutex_);
      sleeping_ = false;
    }
  }

  UINT_PTR AddTimer(UINT elapse, TIMERPROC proc) {
    // Ids are process-wide, start at 1 and are never reused.
    static std::atomic<UINT_PTR> next_id{1};
    Clock::duration period = TimerPeriod(elapse);
    UINT_PTR id = next_id.fetch_add(1, std::memory_order_relaxed);
    // The first WM_TIMER is due one period from now.
    timers_.push_back(Timer{id, proc, period, Clock::now() + period});
    return id;
  }

  bool RemoveTimer(UINT_PTR id) {
    return std::erase_if(timers_, [id](const Timer& t) { return t.id == id; }) > 0;
  }

  bool Watch(int fd, uint32_t events, std::function<void(uint32_t)> callback) {
    // A descriptor watched already is refused without a last error; one epoll refuses gets it from
    // Add.
    if (watches_.contains(fd) || !Add(fd, events)) return false;
    // Held by a shared pointer so Poll can keep a callback alive while the callback unwatches
    // itself.
    watches_.emplace(fd, std::make_shared<std::function<void(uint32_t)>>(std::move(callback)));
    return true;
  }

  // Replaces the event mask; false if FD is not watched or epoll refuses.
  bool Rewatch(int fd, uint32_t events) {
    if (!watches_.contains(fd)) return false;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
  }

  bool Unwatch(int fd) {
    // Erased first; the EPOLL_CTL_DEL result is ignored, since FD may be closed already.
    if (watches_.erase(fd) == 0) return false;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    return true;
  }

  // Sleeps on FD beside the queue's eventfd, so that a post wakes it to
  // look for a WM_QUIT; nothing is taken from the queue.
  DescriptorWait WaitFor(int fd, short events, int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = -1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both a PostQuit on this thread and a WM_QUIT posted from any thread end the wait.
        if (quit_ || std::any_of(posted_.begin(), posted_.end(),
                                 [](const MSG& m) { return m.message == WM_QUIT; }))
          return DescriptorWait::kQuit;
        if (timeout_ms >= 0) {
          const Clock::duration rest = deadline - Clock::now();
          if (rest <= Clock::duration::zero()) return DescriptorWait::kTimedOut;
          // Rounded up so a remainder under a millisecond does not become a zero-timeout spin: 0.3
          // ms gives 1.
          left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(rest).count());
        }
        // Makes posts from other threads write the eventfd, which is the second descriptor of the
        // poll.
        sleeping_ = true;
      }
      pollfd fds[2] = {{fd, events, 0}, {event_fd_, POLLIN, 0}};
      const int n = poll(fds, 2, left);
      // Saved at once, before the lock calls below can change errno.
      const int err = errno;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeping_ = false;
      }
      if (n < 0 && err != EINTR) {
        errno = err;
        return DescriptorWait::kFailed;
      }
      // A ready descriptor wins over a post that came at the same time.
      if (n > 0 && fds[0].revents != 0) return DescriptorWait::kReady;
      if (n > 0 && fds[1].revents != 0) {
        uint64_t count;
        // The eventfd is drained so the next poll does not return at once; the loop then checks
        // for a quit again.
        RetryOnInterrupt([&] { return read(event_fd_, &count, sizeof count); });
      }
    }
  }

 private:
  bool Add(int fd, uint32_t events) {
    // DATA.FD is how Poll tells the eventfd, the timerfd and the watches apart.
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
  }

  // The first message in post order that the filter takes; the ones skipped keep their places.
  bool TakePosted(MSG* msg, const Filter& filter, bool remove, uint64_t* seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    *seen = post_count_;
    for (auto it = posted_.begin(); it != posted_.end(); ++it) {
      if (!filter.Takes(*it)) continue;
      *msg = *it;
      if (remove) posted_.erase(it);
      return true;
    }
    return false;
  }

  // Timer messages carry a null hWnd, so only a null or thread-only filter can take them.
  static bool TakesTimers(const Filter& filter) {
    return (filter.hwnd == nullptr || filter.hwnd == kThreadMessagesOnly) &&
           filter.TakesMessage(WM_TIMER);
  }

  // The first due timer in creation order is given. Removing moves its due past now by whole
  // periods: period 100 ms, due at 1000, now 1350 gives (350/100 + 1) × 100 = 400, so due becomes
  // 1400.
  bool TakeTimer(MSG* msg, const Filter& filter, bool remove) {
    if (!TakesTimers(filter)) return false;
    const Clock::time_point now = Clock::now();
    for (Timer& timer : timers_) {
      if (timer.due > now) continue;
      *msg = MSG{nullptr,     WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc),
                 TickCount(), {0, 0}};
      if (remove) timer.due += ((now - timer.due) / timer.period + 1) * timer.period;
      return true;
    }
    return false;
  }

  // Arms the timerfd for the earliest due timer, or disarms it when there is
  // none or FILTER takes no WM_TIMER (a due timer would wake it for nothing).
  void ArmTimer(const Filter& filter) {
    Clock::time_point earliest = Clock::time_point::max();
    if (TakesTimers(filter))
      for (const Timer& timer : timers_) earliest = std::min(earliest, timer.due);
    // ARMED_ remembers the last setting, so an unchanged earliest time costs no system call.
    if (earliest == armed_) return;
    itimerspec spec{};
    if (earliest != Clock::time_point::max()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch());
      spec.it_value.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(ns.count() % 1000000000);
      // An all-zero it_value disarms a timerfd, so a due time at the clock's epoch is moved to 1
      // ns to still fire.
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    // The absolute time is on CLOCK_MONOTONIC; the result is not checked.
    timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    armed_ = earliest;
  }

  // Waits up to TIMEOUT ms for the queue's descriptors and serves them.
  void Poll(int timeout) {
    epoll_event events[16];
    // At most 16 events per call; the rest stay ready for the next epoll_wait.
    int n = epoll_wait(epoll_fd_, events, 16, timeout);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == event_fd_ || fd == timer_fd_) {
        uint64_t count;
        RetryOnInterrupt([&] { return read(fd, &count, sizeof count); });
        // Forgets the setting, so the next ArmTimer sets the timerfd again even for the same due
        // time.
        if (fd == timer_fd_) armed_ = Clock::time_point::max();  // it has fired
        continue;
      }
      auto it = watches_.find(fd);
      if (it == watches_.end()) continue;  // unwatched by an earlier callback
      auto callback = it->second;          // the callback may unwatch itself
      (*callback)(events[i].events);
    }
  }

  const int epoll_fd_, event_fd_, timer_fd_;
  std::mutex mutex_;
  std::deque<MSG> posted_;
  uint64_t post_count_ = 0;
  // Guarded by MUTEX_, like POSTED_ and POST_COUNT_.
  bool sleeping_ = false;
  bool quit_ = false;
  int quit_code_ = 0;
  std::vector<Timer> timers_;
  // The time_point maximum means disarmed.
  Clock::time_point armed_ = Clock::time_point::max();
  std::unordered_map<int, std::shared_ptr<std::function<void(uint32_t)>>> watches_;
};

// QUEUE is the owner thread's queue; the shared pointer lets posts from other threads keep it
// alive. THREAD restricts dispatch and destruction to the owner; USER_DATA is atomic because any
// thread may read or set it.
struct Window {
  DWORD thread;
  std::shared_ptr<MessageQueue> queue;
  WNDPROC proc;
  std::atomic<LONG_PTR> user_data{0};
};

// Guards both the queue and the window registries.
std::mutex g_registry_mutex;
std::unordered_map<DWORD, std::shared_ptr<MessageQueue>>& Queues() {
  // Allocated and never freed, so the registries stay valid for thread-exit destructors that run
  // during process exit.
  static auto* queues = new std::unordered_map<DWORD, std::shared_ptr<MessageQueue>>();
  return *queues;
}
std::unordered_map<HWND, std::shared_ptr<Window>>& Windows() {
  static auto* windows = new std::unordered_map<HWND, std::shared_ptr<Window>>();
  return *windows;
}

// The calling thread's queue; when the thread ends its queue, windows and
// timers go.
struct ThreadQueue {
  std::shared_ptr<MessageQueue> queue;
  DWORD thread = 0;
  // Drops the thread's queue and every window of the thread from the registries, without any
  // WM_DESTROY; the queue itself goes when the last poster lets its pointer go.
  ~ThreadQueue() {
    if (queue == nullptr) return;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    Queues().erase(thread);
    std::erase_if(Windows(), [this](const auto& entry) { return entry.second->thread == thread; });
  }
};
thread_local ThreadQueue t_queue;

// The calling thread's queue, made on first use; null with the last error
// when its descriptors cannot be had.
MessageQueue* CurrentQueue() {
  // Made lazily; when creation fails nothing is kept, so the next call tries again.
  if (t_queue.queue != nullptr) return t_queue.queue.get();
  auto queue = std::make_shared<MessageQueue>();
  if (!queue->usable()) {
    SetLastErrorFromErrno(errno);  // of the descriptor that could not be made
    return nullptr;
  }
  // The thread id is set before registering, as the destructor erases by it.
  t_queue.thread = GetCurrentThreadId();
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  Queues()[t_queue.thread] = queue;
  t_queue.queue = std::move(queue);
  return t_queue.queue.get();
}

// The copy returned keeps the queue alive while the caller posts.
std::shared_ptr<MessageQueue> QueueOfThread(DWORD thread) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto it = Queues().find(thread);
  return it != Queues().end() ? it->second : nullptr;
}

std::shared_ptr<Window> WindowOf(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto it = Windows().find(hwnd);
  return it != Windows().end() ? it->second : nullptr;
}

// Returns -1 for a null MSG, an unknown window or one of another thread, 0 for WM_QUIT and 1
// otherwise; it blocks until a message comes.
BOOL GetMessageCommon(LPMSG msg, HWND hwnd, UINT min, UINT max) {
  if (msg == nullptr) return Fail(ERROR_INVALID_PARAMETER, -1);
  if (hwnd != nullptr && hwnd != kThreadMessagesOnly) {
    auto window = WindowOf(hwnd);
    if (window == nullptr || window->thread != GetCurrentThreadId())
      return Fail(ERROR_INVALID_WINDOW_HANDLE, -1);
  }
  MessageQueue* queue = CurrentQueue();
  if (queue == nullptr) return -1;
  queue->Get(msg, Filter{hwnd, min, max}, true, true);
  return msg->message == WM_QUIT ? 0 : 1;
}

// Unlike GetMessage, an unknown or foreign window is not refused; it just matches nothing. Only
// the PM_REMOVE bit of REMOVE is read.
BOOL PeekMessageCommon(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  if (msg == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  MessageQueue* queue = CurrentQueue();
  if (queue == nullptr) return FALSE;
  return queue->Get(msg, Filter{hwnd, min, max}, (remove & PM_REMOVE) != 0, false);
}

// Only a thread that has made its queue can receive; others give ERROR_INVALID_THREAD_ID.
BOOL PostThreadMessageCommon(DWORD thread, UINT message, WPARAM wParam, LPARAM lParam) {
  auto queue = QueueOfThread(thread);
  if (queue == nullptr) return Fail(ERROR_INVALID_THREAD_ID, FALSE);
  return queue->Post(nullptr, message, wParam, lParam);
}

BOOL PostMessageCommon(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // A null window posts to the calling thread, which must already have a queue.
  if (hwnd == nullptr)
    return PostThreadMessageCommon(GetCurrentThreadId(), message, wParam, lParam);
  auto window = WindowOf(hwnd);
  if (window == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // The window's queue may belong to another thread; Post takes its lock.
  return window->queue->Post(hwnd, message, wParam, lParam);
}

LRESULT DispatchMessageCommon(const MSG* msg) {
  if (msg == nullptr) return Fail(ERROR_INVALID_PARAMETER, 0);
  // Of thread messages, only a WM_TIMER with a procedure does anything: the procedure gets the
  // tick count as its time argument. The rest return 0.
  if (msg->hwnd == nullptr) {
    if (msg->message == WM_TIMER && msg->lParam != 0)
      reinterpret_cast<TIMERPROC>(msg->lParam)(nullptr, WM_TIMER, msg->wParam, TickCount());
    return 0;
  }
  auto window = WindowOf(msg->hwnd);
  // Window messages are dispatched only on the window's thread.
  if (window == nullptr || window->thread != GetCurrentThreadId())
    return Fail(ERROR_INVALID_WINDOW_HANDLE, 0);
  return window->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Window classes: the procedure by upper-cased name.
struct WindowClass {
  // Upper-cased, so lookups ignore case.
  std::u16string name;
  WNDPROC proc;
  ATOM atom;
};
std::mutex g_class_mutex;
std::vector<WindowClass>& Classes() {
  static auto* classes = new std::vector<WindowClass>();
  return *classes;
}

// Names are upper-cased before the duplicate check; atoms count up from 0xC000 in registration
// order, so the third class gets 0xC002. Classes are never removed.
ATOM RegisterClassCommon(WNDPROC proc, std::u16string name) {
  if (proc == nullptr || name.empty()) return Fail(ERROR_INVALID_PARAMETER, ATOM{0});
  name = vlt::ToUpper(name);
  std::lock_guard<std::mutex> lock(g_class_mutex);
  for (const WindowClass& c : Classes())
    if (c.name == name) return Fail(ERROR_CLASS_ALREADY_EXISTS, ATOM{0});
  ATOM atom = static_cast<ATOM>(0xC000 + Classes().size());
  Classes().push_back(WindowClass{std::move(name), proc, atom});
  return atom;
}

HWND CreateWindowCommon(const std::u16string& class_name, const std::u16string& window_name,
                        DWORD ex_style, DWORD style, HWND parent, HMENU menu, HINSTANCE instance,
                        LPVOID param) {
  // Only top-level and message-only windows can be made.
  if (parent != nullptr && parent != HWND_MESSAGE)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HWND>(nullptr));
  WNDPROC proc = nullptr;
  {
    std::u16string upper = vlt::ToUpper(class_name);
    std::lock_guard<std::mutex> lock(g_class_mutex);
    // The CREATESTRUCTW below keeps the caller's spelling of the class name.
    for (const WindowClass& c : Classes())
      if (c.name == upper) proc = c.proc;
  }
  if (proc == nullptr) return Fail(ERROR_CANNOT_FIND_WND_CLASS, static_cast<HWND>(nullptr));
  MessageQueue* queue = CurrentQueue();
  if (queue == nullptr) return nullptr;

  static std::atomic<UINT_PTR> next_handle{0x10000};
  // Handles are process-wide, start at 0x10000, step by 4 and are never reused.
  HWND hwnd = reinterpret_cast<HWND>(next_handle.fetch_add(4, std::memory_order_relaxed));
  auto window = std::make_shared<Window>();
  window->thread = GetCurrentThreadId();
  // CurrentQueue above has set t_queue.queue.
  window->queue = t_queue.queue;
  window->proc = proc;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    // Registered before WM_NCCREATE so the procedure can already use the handle, e.g. for its user
    // data or a post.
    Windows()[hwnd] = window;
  }
  // Position and size are always 0, as X, Y, width and height are not passed here.
  CREATESTRUCTW create{param,
                       instance,
                       menu,
                       parent,
                       0,
                       0,
                       0,
                       0,
                       static_cast<LONG>(style),
                       window_name.c_str(),
                       class_name.c_str(),
                       ex_style};
  // Cleared so the error kept below is only what the procedure set.
  SetLastError(ERROR_SUCCESS);
  auto lparam = reinterpret_cast<LPARAM>(&create);
  // CREATE lives on this stack and is valid only during these two calls. A refused WM_NCCREATE
  // gets WM_NCDESTROY without WM_DESTROY.
  if (proc(hwnd, WM_NCCREATE, 0, lparam) == FALSE) {
    DWORD error = GetLastError();
    proc(hwnd, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    Windows().erase(hwnd);
    return Fail(error, static_cast<HWND>(nullptr));
  }
  // The error is saved first, as the WM_DESTROY handling in DestroyWindow may set another.
  if (proc(hwnd, WM_CREATE, 0, lparam) == -1) {
    DWORD error = GetLastError();
    DestroyWindow(hwnd);
    return Fail(error, static_cast<HWND>(nullptr));
  }
  return hwnd;
}

LONG_PTR WindowLongPtr(HWND hwnd, int index, const LONG_PTR* new_value) {
  // Only GWLP_USERDATA is kept; from any thread. On success the last error is cleared, so a stored
  // 0 can be told from a failure.
  if (index != GWLP_USERDATA) return Fail(ERROR_INVALID_PARAMETER, LONG_PTR{0});
  auto window = WindowOf(hwnd);
  if (window == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR{0});
  SetLastError(ERROR_SUCCESS);
  return new_value != nullptr ? window->user_data.exchange(*new_value) : window->user_data.load();
}

// Null gives an empty string; a class named so is then refused or not found.
std::u16string Wide(LPCSTR text) {
  return text != nullptr ? vlt::Utf8ToUtf16(text) : std::u16string();
}
std::u16string Wide(LPCWSTR text) {
  return text != nullptr ? std::u16string(text) : std::u16string();
}

int MessageBoxCommon(const std::string& text, const std::string& caption, UINT type) {
  static constexpr int kButtons[][3] = {
      {IDOK, 0, 0},
      {IDOK, IDCANCEL, 0},
      {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},
      {IDYES, IDNO, 0},
      {IDRETRY, IDCANCEL, 0},
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE},
  };
  // The low 4 bits pick the button set and bits 8–11 the default button: 0x104 gives set 4, button
  // 1, IDNO. A default beyond the set falls back to the first button, and sets from 7 up are
  // refused.
  UINT set = type & 0xF;
  if (set >= std::size(kButtons)) return Fail(ERROR_INVALID_PARAMETER, 0);
  UINT def = (type >> 8) & 0xF;
  int result = def < 3 && kButtons[set][def] != 0 ? kButtons[set][def] : kButtons[set][0];
  // No dialog is shown: the caption and text go to stderr, and the default button is the answer.
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  return result;
}

}  // namespace

bool WatchDescriptor(int fd, uint32_t events, std::function<void(uint32_t)> callback) {
  // Makes the queue if needed; the callback runs on this thread from inside GetMessage or
  // PeekMessage.
  MessageQueue* queue = CurrentQueue();
  return queue != nullptr && queue->Watch(fd, events, std::move(callback));
}

bool ChangeWatchedEvents(int fd, uint32_t events) {
  // Makes no queue; a thread without one has nothing watched.
  MessageQueue* queue = t_queue.queue.get();
  return queue != nullptr && queue->Rewatch(fd, events);
}

bool UnwatchDescriptor(int fd) {
  MessageQueue* queue = t_queue.queue.get();
  return queue != nullptr && queue->Unwatch(fd);
}

DescriptorWait WaitForDescriptor(int fd, short events, int timeout_ms) {
  if (MessageQueue* queue = t_queue.queue.get()) return queue->WaitFor(fd, events, timeout_ms);
  // No queue: nothing can be posted to this thread.
  pollfd p{fd, events, 0};
  // An interrupted poll starts over with the full timeout.
  const int n = RetryOnInterrupt([&] { return poll(&p, 1, timeout_ms); });
  return n > 0    ? DescriptorWait::kReady
         : n == 0 ? DescriptorWait::kTimedOut
                  : DescriptorWait::kFailed;
}

}  // namespace vlt::internal

using vlt::internal::Fail;

BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  return vlt::internal::GetMessageCommon(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax);
}
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  return vlt::internal::GetMessageCommon(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax);
}

BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  return vlt::internal::PeekMessageCommon(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg);
}
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  return vlt::internal::PeekMessageCommon(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg);
}

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return vlt::internal::PostThreadMessageCommon(idThread, Msg, wParam, lParam);
}
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return vlt::internal::PostThreadMessageCommon(idThread, Msg, wParam, lParam);
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return vlt::internal::PostMessageCommon(hWnd, Msg, wParam, lParam);
}
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return vlt::internal::PostMessageCommon(hWnd, Msg, wParam, lParam);
}

void PostQuitMessage(int nExitCode) {
  // Makes the queue if needed; when that fails, the quit is lost with no error.
  if (vlt::internal::MessageQueue* queue = vlt::internal::CurrentQueue())
    queue->PostQuit(nExitCode);
}

LRESULT DispatchMessageA(const MSG* lpMsg) { return vlt::internal::DispatchMessageCommon(lpMsg); }
LRESULT DispatchMessageW(const MSG* lpMsg) { return vlt::internal::DispatchMessageCommon(lpMsg); }

// Keyboard messages are never translated.
BOOL TranslateMessage(const MSG* lpMsg) { return FALSE; }

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  // Only thread timers exist; NIDEVENT is ignored and each call makes a new id.
  if (hWnd != nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE, UINT_PTR{0});
  vlt::internal::MessageQueue* queue = vlt::internal::CurrentQueue();
  return queue != nullptr ? queue->AddTimer(uElapse, lpTimerFunc) : 0;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  vlt::internal::MessageQueue* queue = vlt::internal::t_queue.queue.get();
  // Every failure, including an unknown id, gives ERROR_INVALID_PARAMETER; only the calling
  // thread's timers can be removed.
  if (hWnd != nullptr || queue == nullptr || !queue->RemoveTimer(uIDEvent))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return TRUE;
}

ATOM RegisterClassA(const WNDCLASSA* lpWndClass) {
  if (lpWndClass == nullptr) return Fail(ERROR_INVALID_PARAMETER, ATOM{0});
  // Only the procedure and the class name of the WNDCLASS are used.
  return vlt::internal::RegisterClassCommon(lpWndClass->lpfnWndProc,
                                            vlt::internal::Wide(lpWndClass->lpszClassName));
}
ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
  if (lpWndClass == nullptr) return Fail(ERROR_INVALID_PARAMETER, ATOM{0});
  return vlt::internal::RegisterClassCommon(lpWndClass->lpfnWndProc,
                                            vlt::internal::Wide(lpWndClass->lpszClassName));
}

HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                     int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam) {
  return vlt::internal::CreateWindowCommon(vlt::internal::Wide(lpClassName),
                                           vlt::internal::Wide(lpWindowName), dwExStyle, dwStyle,
                                           hWndParent, hMenu, hInstance, lpParam);
}
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam) {
  return vlt::internal::CreateWindowCommon(vlt::internal::Wide(lpClassName),
                                           vlt::internal::Wide(lpWindowName), dwExStyle, dwStyle,
                                           hWndParent, hMenu, hInstance, lpParam);
}

BOOL DestroyWindow(HWND hWnd) {
  auto window = vlt::internal::WindowOf(hWnd);
  if (window == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // Windows of another thread cannot be destroyed from here.
  if (window->thread != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  // The procedure runs without the registry lock, which is taken only for the erase.
  window->proc(hWnd, WM_DESTROY, 0, 0);
  window->proc(hWnd, WM_NCDESTROY, 0, 0);
  std::lock_guard<std::mutex> lock(vlt::internal::g_registry_mutex);
  vlt::internal::Windows().erase(hWnd);
  return TRUE;
}

LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hWnd, Msg, wParam, lParam);
}
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // TRUE lets creation go on; WM_CLOSE destroys the window; everything else gives 0.
  if (Msg == WM_NCCREATE) return TRUE;
  if (Msg == WM_CLOSE) DestroyWindow(hWnd);
  return 0;
}

// Works from any thread; true while the window is registered.
BOOL IsWindow(HWND hWnd) { return vlt::internal::WindowOf(hWnd) != nullptr; }

LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex) {
  return vlt::internal::WindowLongPtr(hWnd, nIndex, nullptr);
}
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  return vlt::internal::WindowLongPtr(hWnd, nIndex, nullptr);
}
LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  return vlt::internal::WindowLongPtr(hWnd, nIndex, &dwNewLong);
}
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  return vlt::internal::WindowLongPtr(hWnd, nIndex, &dwNewLong);
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  // A null caption becomes "Error" and a null text an empty one.
  return vlt::internal::MessageBoxCommon(lpText != nullptr ? lpText : "",
                                         lpCaption != nullptr ? lpCaption : "Error", uType);
}
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  return vlt::internal::MessageBoxCommon(
      lpText != nullptr ? vlt::Utf16ToUtf8(lpText) : "",
      lpCaption != nullptr ? vlt::Utf16ToUtf8(lpCaption) : "Error", uType);
}
