// Logging allocates nothing per record: every allocation of this test
// program is counted (operator new, and malloc where no sanitizer owns it),
// and a burst of logging calls must not add to the count.
#include <atomic>
#include <cstdlib>
#include <new>

#include "gtest/gtest.h"
#include "vlt/resource.h"
#include "writer_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define QN_COUNT_MALLOC 0  // the sanitizer's allocator must stay in charge
#else
#define QN_COUNT_MALLOC 1
#endif

namespace {

// Only the thread that sets this flag counts, so allocations made by other threads during the
// counting window are ignored.
thread_local bool t_bCounting = false;
// Relaxed ordering is enough because the total is read only after the counting window closes.
std::atomic<long> g_cAllocations{0};

void Count() {
  if (t_bCounting) g_cAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if QN_COUNT_MALLOC
extern "C" {
// These are glibc's own allocator entry points. The replacements forward to them so that the
// replaced malloc does not call itself.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t cb) {
  Count();
  return __libc_malloc(cb);
}
void* calloc(size_t n, size_t cb) {
  Count();
  return __libc_calloc(n, cb);
}
void* realloc(void* p, size_t cb) {
  Count();
  return __libc_realloc(p, cb);
}
// Freeing is not counted, because only allocations add to the count.
void free(void* p) { __libc_free(p); }
}
#endif

void* operator new(size_t cb) {
  Count();
  // A zero-byte new still needs a non-null pointer, so it asks for one byte. When malloc is
  // replaced too, one new adds two counts, which the zero check tolerates.
  if (void* p = std::malloc(cb == 0 ? 1 : cb)) return p;
  throw std::bad_alloc();
}
// The array forms go through the scalar operator, so every new is counted in one place.
void* operator new[](size_t cb) { return operator new(cb); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// Resource id 7 is the one that QNLogResW and QNLogResA load through hInstance below, with i
// filling its %d.
constexpr vlt::StringResource kStrings[] = {{7, u"resource %d"}};
const vlt::StringTable g_strings(kStrings);

class AllocationTest : public qnwriter::WriterTest {};

TEST_P(AllocationTest, BurstOfLoggingAllocatesNothing) {
  QN_COMPONENT cp = {u"comp", u"key", 1, 0};
  QN_CONTEXT cx = {u"ctx", 1, 0};
  HINSTANCE hInstance = g_strings.module();
  auto burst = [&](int cRounds) {
    for (int i = 0; i < cRounds; ++i) {
      // Rewinding past half the data area keeps the buffer from filling, so no record is dropped
      // for want of room; the dwNoRoomCount check below depends on this.
      if (Header()->dwWriteOffset > kDataSize / 2) SetWriteOffset(0);
      QNLogW(&cp, &cx, u"file.cc", 1, 2, u"job %d state %s", i, u"running");
      QNLogA(&cp, &cx, "file.cc", 2, 2, "job %d state %s", i, "running");
      QNLogDefaultW(u"file.cc", 3, 4, u"default %d", i);
      QNLogResW(&cp, &cx, u"file.cc", 4, 2, hInstance, 7, i);
      QNLogResA(&cp, &cx, "file.cc", 5, 2, hInstance, 7, i);
      QNLogExW(nullptr, nullptr, u"proc", nullptr, u"host", 0, 0, -32768, &cp, &cx, u"f", 6, 2,
               u"ex %d", i);
      QNLogExA(nullptr, nullptr, "proc", nullptr, "host", 0, 0, -32768, &cp, &cx, "f", 7, 2,
               "ex %d", i);
    }
  };
  burst(10);  // first use of every path (thread-local state, caches)
  t_bCounting = true;
  burst(1000);
  t_bCounting = false;
  EXPECT_EQ(g_cAllocations.load(), 0);
  EXPECT_EQ(Header()->dwNoRoomCount, 0u);
  // This confirms that records were really written, so a zero count does not just mean that
  // nothing was logged.
  EXPECT_GT(Records().records.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Buffers, AllocationTest, testing::ValuesIn(qnwriter::kBufferKinds),
                         qnwriter::BufferKindName);

}  // namespace
