// Component and context records: the setters and their offline forms, the
// thread and process defaults with the table of 64 thread slots, and the
// write filter as records show it.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer_fixture.h"
#include "gtest/gtest.h"
#include "libstate.h"
#include "quillon.h"
#include "recordstate.h"
#include "vlt/handle.h"
#include "vlt/resource.h"
#include "vlt/testhooks.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace {

using qntest::Record;
using vlt::testing::ChildRole;
using vlt::testing::StartChild;

// Ids of the two table entries and one id the table lacks; a resource setter given IDS_MISSING
// stores kNoResource as the name.
constexpr UINT IDS_NAME = 101;
constexpr UINT IDS_LONG_NAME = 102;
constexpr UINT IDS_MISSING = 999;
// The second text is longer than 63 characters, so ResourceNames can show a resource name being
// cut to 63.
constexpr vlt::StringResource kStrings[] = {
    {IDS_NAME, u"Resource name"},
    {IDS_LONG_NAME, u"A resource name of seventy characters, which is more than sixty-three."},
};
// Serves the table through module(), which every test here passes as the HINSTANCE of the resource
// setters.
const vlt::StringTable g_strings(kStrings);

// Name stored by a resource setter when the string id is not in the module, as the IDS_MISSING
// case shows.
constexpr char kNoResource[] = "Unable to load resource string.";
// Text of internal message 2014, written once for each setter call whose record pointer is null.
constexpr char kNullTarget[] = "QNSetComponent / QNSetContext called with target pointer NULL.";

// Converts a record's UTF-16 field to UTF-8 so it compares with std::string expectations.
std::string Text(const WCHAR* psz) { return vlt::Utf16ToUtf8(psz); }

// A record as a stack record is before its first setter: no terminator.
template <class RecordT>
RecordT Garbage() {
  RecordT r;
  // Every byte becomes 0x41, so each WCHAR reads 0x4141 and no field holds a terminator; a field a
  // setter leaves alone still shows 0x4141 in its first character.
  std::memset(&r, 0x41, sizeof r);
  return r;
}

// A page that faults on every access.
class BadPage {
 public:
  // Maps one 4096-byte page with PROT_NONE, so any read or write through p_ faults; the destructor
  // unmaps the same length.
  BadPage() : p_(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~BadPage() { munmap(p_, 4096); }
  template <class T>
  T* As() const {
    // Reinterprets the page start as a T*, giving a record or string pointer that faults on first
    // use.
    return static_cast<T*>(p_);
  }

 private:
  void* p_;
};

std::string Hex32(const void* p) {
  // Keeps only the low 32 bits of the address and prints them as uppercase hex without leading
  // zeros, as the access-violation messages show pointers; e.g. 0x7F0012345678 becomes 0x12345678.
  return vlt::Format("0x%X", static_cast<DWORD>(reinterpret_cast<UINT_PTR>(p)));
}

// An internal message of the library as its record shows it.
void ExpectInternalMessage(const Record& r, ULONG ulLine, const std::string& msg) {
  // Internal messages come from component "API" with empty key, context and file; ulLine carries
  // the message number, such as 2014 for a null target, and the type is always 0x8000.
  EXPECT_EQ(r.component, "API");
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(r.context, "");
  EXPECT_EQ(r.file, "");
  EXPECT_EQ(r.ulLine, ulLine);
  EXPECT_EQ(r.ulMsgType, 0x8000u);
  EXPECT_EQ(r.msg, msg);
}

// ---------------------------------------------------------------------------
// Setters with the library available

using SetterTest = qntest::BufferTest;

TEST_F(SetterTest, NamesAndKeysKeepAtMost63Characters) {
  struct Case {
    size_t length;
    size_t kept;
  };
  // Lengths around the limit: 0 gives an empty field, 1 and 63 are kept whole, and 64 and 100 lose
  // everything past the 63rd character.
  constexpr auto kCases = std::to_array<Case>({{0, 0}, {1, 1}, {63, 63}, {64, 63}, {100, 63}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'n');
    const std::string key(c.length, 'k');
    const std::u16string nameW(c.length, u'n');
    const std::u16string keyW(c.length, u'k');

    // Starting from Garbage means a field only compares equal if the setter itself wrote the
    // terminator.
    QN_COMPONENT cpA = Garbage<QN_COMPONENT>();
    QNSetComponentA(&cpA, name.c_str(), key.c_str(), 1, 0);
    EXPECT_EQ(Text(cpA.szName), name.substr(0, c.kept));
    EXPECT_EQ(Text(cpA.szKey), key.substr(0, c.kept));

    QN_COMPONENT cpW = Garbage<QN_COMPONENT>();
    QNSetComponentW(&cpW, nameW.c_str(), keyW.c_str(), 1, 0);
    EXPECT_EQ(Text(cpW.szName), name.substr(0, c.kept));
    EXPECT_EQ(Text(cpW.szKey), key.substr(0, c.kept));

    // Contexts carry only a name, and the same 63-character limit holds for both the A and W
    // forms.
    QN_CONTEXT cxA = Garbage<QN_CONTEXT>();
    QNSetContextA(&cxA, name.c_str(), 1, 0);
    EXPECT_EQ(Text(cxA.szName), name.substr(0, c.kept));

    QN_CONTEXT cxW = Garbage<QN_CONTEXT>();
    QNSetContextW(&cxW, nameW.c_str(), 1, 0);
    EXPECT_EQ(Text(cxW.szName), name.substr(0, c.kept));
  }
}

TEST_F(SetterTest, NullStringsLeaveTheirFields) {
  QN_COMPONENT cp;
  QNSetComponentW(&cp, u"name", u"key", 1, 0);
  // A null name keeps the name from the first call, while the key, enabled flag and mask are all
  // replaced.
  QNSetComponentW(&cp, nullptr, u"other key", 0, 0x24);
  EXPECT_EQ(Text(cp.szName), "name");
  EXPECT_EQ(Text(cp.szKey), "other key");
  EXPECT_EQ(cp.bEnabled, 0);
  EXPECT_EQ(cp.ulSuppressMask, 0x24u);

  // Both null on a record of arbitrary bytes: both end up terminated.
  QN_COMPONENT garbage = Garbage<QN_COMPONENT>();
  QNSetComponentA(&garbage, nullptr, nullptr, 1, 2);
  EXPECT_EQ(garbage.szName[QN_NAME_CHARS - 1], 0);
  EXPECT_EQ(garbage.szKey[QN_NAME_CHARS - 1], 0);
  // The first character still reads 0x4141, so only the final position was written and the old
  // content was not cleared.
  EXPECT_EQ(garbage.szName[0], 0x4141);
  EXPECT_EQ(garbage.bEnabled, 1);
  EXPECT_EQ(garbage.ulSuppressMask, 2u);
  // Null strings are not errors: no internal message is written.
  EXPECT_TRUE(Drain().empty());
}

TEST_F(SetterTest, NullTargetIsReported) {
  // One null-target call each through the W, A and resource setters; each produces its own message
  // 2014.
  QNSetComponentW(nullptr, u"name", u"key", 1, 0);
  QNSetContextA(nullptr, "name", 1, 0);
  QNSetComponentResA(nullptr, IDS_NAME, g_strings.module(), "key", 1, 0);
  const std::vector<Record> records = Drain();
  ASSERT_EQ(records.size(), 3u);
  for (const Record& r : records) ExpectInternalMessage(r, 2014, kNullTarget);
}

// The resource setters on Windows NT, then in a child on Windows 98.
TEST_F(SetterTest, ResourceNames) {
  struct Case {
    UINT uId;
    std::string expected;
  };
  // The long name keeps its first 63 characters; a missing id stores kNoResource as the name while
  // the key and flags still come from the arguments.
  const auto kCases = std::to_array<Case>({
      {IDS_NAME, "Resource name"},
      {IDS_LONG_NAME, Text(kStrings[1].pszText).substr(0, 63)},
      {IDS_MISSING, kNoResource},
  });
  const HINSTANCE hInstance = g_strings.module();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uId);
    QN_COMPONENT cpW = Garbage<QN_COMPONENT>();
    QNSetComponentResW(&cpW, c.uId, hInstance, u"keyW", 1, 0x10);
    EXPECT_EQ(Text(cpW.szName), c.expected);
    EXPECT_EQ(Text(cpW.szKey), "keyW");
    EXPECT_EQ(cpW.bEnabled, 1);
    EXPECT_EQ(cpW.ulSuppressMask, 0x10u);

    QN_COMPONENT cpA = Garbage<QN_COMPONENT>();
    QNSetComponentResA(&cpA, c.uId, hInstance, "keyA", 0, 0x20);
    EXPECT_EQ(Text(cpA.szName), c.expected);
    EXPECT_EQ(Text(cpA.szKey), "keyA");
    EXPECT_EQ(cpA.bEnabled, 0);
    EXPECT_EQ(cpA.ulSuppressMask, 0x20u);

    QN_CONTEXT cx = Garbage<QN_CONTEXT>();
    QNSetContextRes(&cx, c.uId, hInstance, 1, 0x40);
    EXPECT_EQ(Text(cx.szName), c.expected);
    EXPECT_EQ(cx.ulSuppressMask, 0x40u);
  }
  // With no child role this is the parent on NT; it then reruns the whole test in a child told it
  // is Windows 98, so every case above is checked on both platforms.
  if (ChildRole().empty()) {
    ASSERT_TRUE(g_qnState.bIsNT);
    EXPECT_EQ(StartChild("win98", {"VLT_WINDOWS_VERSION=WIN98"}).WaitExitCode(), 0);
  } else {
    EXPECT_FALSE(g_qnState.bIsNT);
  }
}

// Run in a child one hour east of UTC, so that the failure offsets show.
TEST_F(SetterTest, AccessViolationsAreCountedAndReported) {
  if (ChildRole().empty()) {
    // TZ=XXX-1 is a POSIX zone one hour east of UTC, so the header's failure offsets read -60
    // minutes; the parent only waits for the child's exit code.
    EXPECT_EQ(StartChild("east", {"TZ=XXX-1"}).WaitExitCode(), 0);
    return;
  }
  BadPage bad;
  auto* pcpBad = bad.As<QN_COMPONENT>();
  auto* pcxBad = bad.As<QN_CONTEXT>();
  const WCHAR* pszBad = bad.As<WCHAR>();
  const HINSTANCE hInstance = g_strings.module();

  // A bad record pointer: the message shows the record address and both string addresses, each
  // formatted as Hex32 does.
  QNSetComponentW(pcpBad, u"name", u"key", 1, 0);
  // A bad context record with a resource name: the message shows the string id, 101 written as
  // 0x65, where a name pointer would be.
  QNSetContextRes(pcxBad, IDS_NAME, hInstance, 1, 0);
  // A bad name: the flags were stored before the fault and keep their values.
  QN_COMPONENT cp;
  QNSetComponentW(&cp, u"before", u"key", 0, 0);
  QNSetComponentW(&cp, pszBad, u"new key", 1, 7);
  EXPECT_EQ(cp.bEnabled, 1);
  EXPECT_EQ(cp.ulSuppressMask, 7u);
  EXPECT_EQ(Text(cp.szKey), "key");

  const std::vector<Record> records = Drain();
  ASSERT_EQ(records.size(), 3u);
  ExpectInternalMessage(records[0], 2009,
                        "Access violation in QNSetComponent, pcp " + Hex32(pcpBad) +
                            ", pszName / ulNameStringId " + Hex32(u"name") + ", pszKey " +
                            Hex32(u"key") + ".");
  ExpectInternalMessage(records[1], 2010,
                        "Access violation in QNSetContext, pcx " + Hex32(pcxBad) +
                            ", pszName / ulNameStringId 0x65.");
  // The third record comes from the bad name and carries the address of the new key, which was
  // never copied.
  EXPECT_NE(records[2].msg.find("pszKey " + Hex32(u"new key")), std::string::npos);

  const QN_IPC_HEADER& h = Header();
  // Three faults are counted, and the complement field holds the bitwise inverse of that count.
  EXPECT_EQ(h.dwExceptionCount, 3u);
  EXPECT_EQ(h.dwExceptionCountComplement, ~3u);
  EXPECT_LT(vlt::ToU64(h.ftFirstException), vlt::ToU64(h.ftLastException));
  EXPECT_EQ(h.asFailureGMTOffset[QN_GMT_FIRST_EXCEPTION], -60);
  EXPECT_EQ(h.asFailureGMTOffset[QN_GMT_LAST_EXCEPTION], -60);
  // QNGetFailureCount returns the count and resets it, so the second call returns 0.
  EXPECT_EQ(QNGetFailureCount(), 3);
  EXPECT_EQ(QNGetFailureCount(), 0);
}

// A guard that cannot get the mutex leaves the setter its offline form.
TEST_F(SetterTest, GuardWithoutTheMutexTakesTheOfflineForm) {
  QN_COMPONENT cp;
  QNSetComponentW(&cp, u"name", u"key", 1, 0);
  // Makes the next mutex wait fail with EINVAL.
  vlt::test::FailCall("mutex_wait", 1, EINVAL);
  // With the wait failed the name is emptied, the null key leaves the old key, and the flags are
  // stored, which matches the offline results in OfflineTest.
  QNSetComponentW(&cp, u"new name", nullptr, 0, 3);
  EXPECT_EQ(Text(cp.szName), "");
  EXPECT_EQ(Text(cp.szKey), "key");
  EXPECT_EQ(cp.bEnabled, 0);
  EXPECT_EQ(cp.ulSuppressMask, 3u);
  // The failed wait is counted once in the header and once in the failure count.
  EXPECT_EQ(Header().dwMutexFailureCount, 1u);
  EXPECT_EQ(QNGetFailureCount(), 1);
}

// ---------------------------------------------------------------------------
// Offline: the library is not configured, so it never becomes available.

class OfflineTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // QNInitialize returns false because nothing is configured, so every setter in these tests
    // runs its offline form.
    ASSERT_FALSE(QNInitialize());
  }
};

TEST_F(OfflineTest, NamesAreEmptiedAndFlagsStored) {
  QN_COMPONENT cp = Garbage<QN_COMPONENT>();
  // A terminated key is planted so the null key argument can be seen to leave it alone.
  cp.szKey[0] = u'k';
  cp.szKey[1] = 0;
  QNSetComponentW(&cp, u"name", nullptr, 1, 0);
  // Offline, a given name is emptied instead of copied, while the flags are still stored.
  EXPECT_EQ(cp.szName[0], 0);
  EXPECT_EQ(Text(cp.szKey), "k");
  EXPECT_EQ(cp.bEnabled, 1);
  EXPECT_EQ(cp.ulSuppressMask, 0u);

  // A resource name is always emptied; a given key too.
  QN_COMPONENT cpRes = Garbage<QN_COMPONENT>();
  QNSetComponentResA(&cpRes, IDS_NAME, g_strings.module(), "key", 0, 5);
  EXPECT_EQ(cpRes.szName[0], 0);
  EXPECT_EQ(cpRes.szKey[0], 0);
  EXPECT_EQ(cpRes.bEnabled, 0);
  EXPECT_EQ(cpRes.ulSuppressMask, 5u);

  QN_CONTEXT cx = Garbage<QN_CONTEXT>();
  // A null context name offline leaves the field as it was (0x4141); the resource form below
  // empties it.
  QNSetContextA(&cx, nullptr, 1, 6);
  EXPECT_EQ(cx.szName[0], 0x4141);
  QNSetContextRes(&cx, IDS_NAME, g_strings.module(), 1, 6);
  EXPECT_EQ(cx.szName[0], 0);
  EXPECT_EQ(cx.ulSuppressMask, 6u);

  // Defaults have no offline form.
  EXPECT_EQ(QNSetDefaultComponent(&cp, QN_DEFAULT_PROCESS), nullptr);
  // Neither setting nor clearing stores anything, so the process default stays null.
  EXPECT_EQ(QNSetDefaultComponent(nullptr, QN_DEFAULT_PROCESS), nullptr);
  EXPECT_EQ(g_qnProcess.pcpDefault, nullptr);
}

TEST_F(OfflineTest, AccessViolationIsOnlyCounted) {
  BadPage bad;
  QNSetComponentA(bad.As<QN_COMPONENT>(), "name", "key", 1, 0);
  QNSetContextW(bad.As<QN_CONTEXT>(), u"name", 1, 0);
  QNSetComponentW(nullptr, u"name", u"key", 1, 0);  // nowhere to report it
  // Only the two bad records count; the null-target call adds nothing to the count.
  EXPECT_EQ(QNGetFailureCount(), 2);
  EXPECT_EQ(QNGetFailureCount(), 0);
}

// ---------------------------------------------------------------------------
// Thread and process defaults

class DefaultsTest : public qntest::BufferTest {
 protected:
  // Direct view of the process's table of thread slots.
  static const QNThreadDefault& Slot(int i) { return g_qnProcess.aThreadDefaults[i]; }
  // A slot matches only while its hThread is non-null, so a freed slot with an old thread id is
  // not found; -1 means the thread has no slot.
  static int SlotOf(DWORD dwThreadId) {
    for (int i = 0; i < QN_THREAD_SLOTS; ++i)
      if (Slot(i).hThread != nullptr && Slot(i).dwThreadId == dwThreadId) return i;
    return -1;
  }
  // Counts slots whose hThread is non-null, which these tests treat as a slot in use.
  static int SlotsInUse() {
    return static_cast<int>(std::count_if(std::begin(g_qnProcess.aThreadDefaults),
                                          std::end(g_qnProcess.aThreadDefaults),
                                          [](const QNThreadDefault& s) { return s.hThread; }));
  }
  // Builds an enabled record with an empty key and no mask bits, so records written with it are
  // never filtered.
  static QN_COMPONENT Component(LPCWSTR pszName) {
    QN_COMPONENT cp;
    QNSetComponentW(&cp, pszName, u"", 1, 0);
    return cp;
  }
  static QN_CONTEXT Context(LPCWSTR pszName) {
    QN_CONTEXT cx;
    QNSetContextW(&cx, pszName, 1, 0);
    return cx;
  }
  // The component and context names of a record written with the defaults.
  std::pair<std::string, std::string> DefaultsInRecord() {
    // Writes one type-0 record through the defaults and drains it; anything but exactly one record
    // returns "(no record)" so the pair comparison fails visibly.
    QNLogDefaultW(u"f", 1, 0, u"m");
    std::vector<Record> records = Drain();
    if (records.size() != 1) return {"(no record)", ""};
    return {records[0].component, records[0].context};
  }
};

// Runs FN on a thread of its own and waits for it.
template <class Fn>
void OnThread(Fn fn) {
  // Joining before returning makes the thread's calls finish first, so its records come before any
  // the caller writes afterwards.
  std::thread(fn).join();
}

TEST_F(DefaultsTest, ThreadRequestsSetReplaceAndClear) {
  QN_COMPONENT a = Component(u"A");
  QN_COMPONENT b = Component(u"B");
  // Slot 0 is taken and freed again by another thread first: the lowest free
  // slot is the one reused.
  DWORD dwOther = 0;
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  // The other thread takes a slot, signals step 1 and then waits for step 2 before clearing, so
  // both threads hold slots at the same time.
  std::thread other([&] {
    dwOther = GetCurrentThreadId();
    QNSetDefaultComponent(&a, QN_DEFAULT_THREAD);
    std::unique_lock<std::mutex> lock(m);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    // Clearing returns the default being removed, here a.
    EXPECT_EQ(QNSetDefaultComponent(nullptr, QN_DEFAULT_THREAD), &a);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step == 1; });
  }
  // The other thread asked first and got slot 0, so the main thread's request takes slot 1.
  EXPECT_EQ(SlotOf(dwOther), 0);
  // nullptr because this thread had no default before.
  EXPECT_EQ(QNSetDefaultComponent(&b, QN_DEFAULT_THREAD), nullptr);
  EXPECT_EQ(SlotOf(GetCurrentThreadId()), 1);
  {
    std::lock_guard<std::mutex> lock(m);
    step = 2;
    cv.notify_all();
  }
  other.join();
  // The other thread's clear freed its slot, leaving only the main thread's.
  EXPECT_EQ(SlotsInUse(), 1);
  EXPECT_EQ(QNSetDefaultComponent(nullptr, QN_DEFAULT_THREAD), &b);
  EXPECT_EQ(SlotsInUse(), 0);

  // With the table empty again the lowest free slot, 0, is taken.
  EXPECT_EQ(QNSetDefaultComponent(&a, QN_DEFAULT_THREAD), nullptr);
  EXPECT_EQ(SlotOf(GetCurrentThreadId()), 0);
  EXPECT_EQ(Slot(0).pcp, &a);
  // A component request leaves the slot's context null.
  EXPECT_EQ(Slot(0).pcx, nullptr);
  // Replacing returns the old component; clearing the only default then frees the slot.
  EXPECT_EQ(QNSetDefaultComponent(&b, QN_DEFAULT_THREAD), &a);
  EXPECT_EQ(QNSetDefaultComponent(nullptr, QN_DEFAULT_THREAD), &b);
  EXPECT_EQ(SlotsInUse(), 0);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(DefaultsTest, ClearingTheComponentKeepsTheSlotOfTheContext) {
  QN_COMPONENT process = Component(u"process");
  QN_COMPONENT own = Component(u"own");
  QN_CONTEXT context = Context(u"context");
  // The process component is only used for a thread that has no component of its own.
  EXPECT_EQ(QNSetDefaultComponent(&process, QN_DEFAULT_PROCESS), nullptr);
  QNSetDefaultComponent(&own, QN_DEFAULT_THREAD);
  QNSetDefaultContext(&context, QN_DEFAULT_THREAD);
  EXPECT_EQ(DefaultsInRecord(), std::make_pair(std::string("own"), std::string("context")));

  // The slot stays because its context is still set, and records now fall back to the process
  // component.
  EXPECT_EQ(QNSetDefaultComponent(nullptr, QN_DEFAULT_THREAD), &own);
  EXPECT_EQ(SlotOf(GetCurrentThreadId()), 0);
  EXPECT_EQ(DefaultsInRecord(), std::make_pair(std::string("process"), std::string("context")));

  // Clearing the context as well frees the slot and empties the record's context name.
  EXPECT_EQ(QNSetDefaultContext(nullptr, QN_DEFAULT_THREAD), &context);
  EXPECT_EQ(SlotsInUse(), 0);
  EXPECT_EQ(DefaultsInRecord(), std::make_pair(std::string("process"), std::string("")));
}

TEST_F(DefaultsTest, ProcessDefaultServesThreadsWithoutTheirOwn) {
  QN_COMPONENT p1 = Component(u"p1");
  QN_COMPONENT p2 = Component(u"p2");
  QN_COMPONENT own = Component(u"own");
  EXPECT_EQ(QNSetDefaultComponent(&p1, QN_DEFAULT_PROCESS), nullptr);
  // Setting the process default again returns the one it replaces.
  EXPECT_EQ(QNSetDefaultComponent(&p2, QN_DEFAULT_PROCESS), &p1);
  // A thread request answers for the thread alone.
  EXPECT_EQ(QNSetDefaultComponent(&own, QN_DEFAULT_THREAD), nullptr);
  // NULL on a thread without a slot: nothing happens.
  OnThread([&] {
    // Clearing on a thread without a slot returns nullptr and does not take a slot.
    EXPECT_EQ(QNSetDefaultComponent(nullptr, QN_DEFAULT_THREAD), nullptr);
    EXPECT_EQ(SlotOf(GetCurrentThreadId()), -1);
    // This thread has no default of its own, so its record takes the process component p2;
    // OnThread joins first, so this record comes before the main thread's.
    QNLogDefaultW(u"f", 1, 0, u"m");
  });
  QNLogDefaultW(u"f", 1, 0, u"m");
  const std::vector<Record> records = Drain();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].component, "p2");
  EXPECT_EQ(records[1].component, "own");
  // Both clears return the previous defaults and leave the process and thread defaults empty for
  // the next test.
  EXPECT_EQ(QNSetDefaultComponent(nullptr, QN_DEFAULT_PROCESS), &p2);
  EXPECT_EQ(QNSetDefaultComponent(nullptr, QN_DEFAULT_THREAD), &own);
}

TEST_F(DefaultsTest, InvalidOptionsAreReported) {
  QN_CONTEXT cx = Context(u"cx");
  // Options 0 (QN_DEFAULT_NONE), 3 and 0xFFFFFFFF are each rejected with nullptr, change nothing
  // and write one message 2013.
  EXPECT_EQ(QNSetDefaultContext(&cx, QN_DEFAULT_NONE), nullptr);
  EXPECT_EQ(QNSetDefaultContext(&cx, 3), nullptr);
  EXPECT_EQ(QNSetDefaultComponent(nullptr, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(g_qnProcess.pcxDefault, nullptr);
  EXPECT_EQ(SlotsInUse(), 0);
  const std::vector<Record> records = Drain();
  ASSERT_EQ(records.size(), 3u);
  const std::string text = " specified to QNSetDefaultComponent / QNSetDefaultContext.";
  ExpectInternalMessage(records[0], 2013, "Invalid option 0" + text);
  ExpectInternalMessage(records[1], 2013, "Invalid option 3" + text);
  // 0xFFFFFFFF is printed as the signed value -1.
  ExpectInternalMessage(records[2], 2013, "Invalid option -1" + text);
}

// 64 live threads hold every slot; the 65th gets none until one of them has
// ended and a request's sweep has freed its slot.
TEST_F(DefaultsTest, SixtyFourSlots) {
  QN_COMPONENT cp = Component(u"cp");
  std::mutex m;
  std::condition_variable cv;
  int holding = 0;
  std::vector<DWORD> threadIds(QN_THREAD_SLOTS);
  std::vector<bool> release(QN_THREAD_SLOTS, false);
  std::vector<std::thread> holders;
  // Each holder takes a slot, records its thread id, counts itself and then waits to be released,
  // so all slots are held at once.
  for (int i = 0; i < QN_THREAD_SLOTS; ++i) {
    holders.emplace_back([&, i] {
      QNSetDefaultComponent(&cp, QN_DEFAULT_THREAD);
      std::unique_lock<std::mutex> lock(m);
      threadIds[i] = GetCurrentThreadId();
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return release[i]; });
    });
  }
  // Releases holders first to last-1 under the lock, then joins them outside it so they can take
  // the lock to finish.
  auto let_go = [&](int first, int last) {
    {
      std::lock_guard<std::mutex> lock(m);
      std::fill(release.begin() + first, release.begin() + last, true);
      cv.notify_all();
    }
    for (int i = first; i < last; ++i) holders[i].join();
  };
  {
    std::unique_lock<std::mutex> lock(m);
    // Waits until every holder has taken its slot.
    cv.wait(lock, [&] { return holding == QN_THREAD_SLOTS; });
  }
  EXPECT_EQ(SlotsInUse(), QN_THREAD_SLOTS);
  // With every slot held the request returns nullptr, takes no slot and writes message 2011 once.
  EXPECT_EQ(QNSetDefaultComponent(&cp, QN_DEFAULT_THREAD), nullptr);
  EXPECT_EQ(SlotOf(GetCurrentThreadId()), -1);
  const std::vector<Record> records = Drain();
  ASSERT_EQ(records.size(), 1u);
  ExpectInternalMessage(records[0], 2011,
                        "Request for thread default component or context was not satisfied.  "
                        "Too many concurrent threads.");

  // One holder ends with its default still set: its slot stays taken until
  // the next request sweeps, which then finds it free.
  constexpr int kEnded = 5;
  // Noted before the holder ends so the slot the main thread gets can be compared with it.
  const int slot = SlotOf(threadIds[kEnded]);
  let_go(kEnded, kEnded + 1);
  // The ended thread's slot still counts as used: a thread's exit alone does not free it.
  EXPECT_EQ(SlotsInUse(), QN_THREAD_SLOTS);
  // This request finds that the slot's thread has ended and gives the slot to the main thread,
  // writing no message.
  EXPECT_EQ(QNSetDefaultComponent(&cp, QN_DEFAULT_THREAD), nullptr);
  EXPECT_EQ(SlotOf(GetCurrentThreadId()), slot);
  EXPECT_TRUE(Drain().empty());

  let_go(0, kEnded);
  let_go(kEnded + 1, QN_THREAD_SLOTS);
  // Clearing the main thread's default leaves no slot in use, so this request also freed the slots
  // of the 63 holders that ended with their defaults set.
  EXPECT_EQ(QNSetDefaultComponent(nullptr, QN_DEFAULT_THREAD), &cp);
  EXPECT_EQ(SlotsInUse(), 0);
}

// ---------------------------------------------------------------------------
// The write filter

using FilterTest = qntest::BufferTest;

TEST_F(FilterTest, EnabledFlagsAndMasks) {
  struct Case {
    const char* name;
    BOOL bComponentEnabled;
    ULONG ulComponentMask;
    BOOL bContextEnabled;
    ULONG ulContextMask;
    ULONG ulMsgType;
    bool written;
  };
  // Type 0 is stopped only by a disabled record; any other type is stopped by a disabled record or
  // by its bit in either mask: 0x0C holds 8 and stops it, while 0x04 and 0x10 let it pass, and
  // bits above the low 16 work the same way.
  constexpr auto kCases = std::to_array<Case>({
      {"type 0 passes every mask", 1, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0, true},
      {"a disabled component stops type 0", 0, 0, 1, 0, 0, false},
      {"a disabled context stops an enabled component", 1, 0, 0, 0, 4, false},
      {"a disabled component stops an enabled context", 0, 0, 1, 0, 4, false},
      {"the component's mask", 1, 0x0C, 1, 0, 8, false},
      {"the context's mask", 1, 0, 1, 0x08, 8, false},
      {"other bits pass", 1, 0x04, 1, 0x10, 8, true},
      {"a bit above the low 16", 1, 0x10000, 1, 0, 0x10000, false},
      {"another bit above the low 16", 1, 0x10000, 1, 0, 0x20000, true},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QN_COMPONENT cp;
    QNSetComponentW(&cp, u"cp", u"", c.bComponentEnabled, c.ulComponentMask);
    QN_CONTEXT cx;
    QNSetContextW(&cx, u"cx", c.bContextEnabled, c.ulContextMask);
    QNLogW(&cp, &cx, u"f", 1, c.ulMsgType, u"m");
    EXPECT_EQ(Drain().size(), c.written ? 1u : 0u);
  }
  EXPECT_EQ(Header().dwNoRoomCount, 0u);  // a stopped record is no failure
  // A filtered record is not counted as a failure.
  EXPECT_EQ(QNGetFailureCount(), 0);
}

}  // namespace
