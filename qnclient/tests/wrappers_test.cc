// QNComponent, QNContext, QNLogHandle and QNScope, as the records they
// write and the defaults they hold show them.
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "buffer_fixture.h"
#include "gtest/gtest.h"
#include "quillon.h"
#include "recordstate.h"
#include "vlt/resource.h"
#include "vlt/text.h"

namespace {

using qntest::Record;

// Resource IDs for the test string table; IDS_MISSING has no entry in kStrings, so loading it
// yields the fallback text "Unable to load resource string." that the tests below expect.
constexpr UINT IDS_NAME = 201;
constexpr UINT IDS_FORMAT = 202;
constexpr UINT IDS_MISSING = 999;
constexpr vlt::StringResource kStrings[] = {
    {IDS_NAME, u"Resource name"},
    {IDS_FORMAT, u"format %d"},
};
// Its module() is passed wherever the library loads a string by ID: resource-name constructors,
// SetNameRes and LogRes.
const vlt::StringTable g_strings(kStrings);

// Converts a UTF-16 record buffer to UTF-8 so EXPECT_EQ can compare it with narrow literals.
std::string Text(const WCHAR* psz) { return vlt::Utf16ToUtf8(psz); }

class WrapperTest : public qntest::BufferTest {
 protected:
  // The component and context names of a record written with the defaults.
  std::pair<std::string, std::string> Defaults() {
    // Writes one record with no explicit component or context, so its names show which defaults
    // are in effect; Drain consumes it so later checks start from an empty buffer, and "(no
    // record)" makes a missing record fail the comparison readably instead of indexing an empty
    // vector.
    QNLogDefaultW(u"f", 1, 0, u"m");
    std::vector<Record> records = Drain();
    if (records.size() != 1) return {"(no record)", ""};
    return {records[0].component, records[0].context};
  }
  // Builds the expected pair in the shape Defaults returns, so one EXPECT_EQ checks both names.
  static std::pair<std::string, std::string> Names(const char* component, const char* context) {
    return {component, context};
  }
};

// Constructs an object over bytes that are not zero, as a stack object is.
template <class T, class... Args>
T* OverGarbage(void* p, Args... args) {
  // Filling with a nonzero byte means a constructor that leaves a string unset shows leftover
  // bytes instead of passing on zeroed memory; the caller must end the object with an explicit
  // destructor call, since the storage is not from new.
  std::memset(p, 0x41, sizeof(T));
  return new (p) T(args...);
}

// Each case builds a QNComponent through a different constructor overload; null strings must come
// out empty, a missing resource ID gets the fallback text, and none of the constructors may write
// a record, which the final Drain check confirms.
TEST_F(WrapperTest, ConstructorsSetBothStrings) {
  // One aligned buffer is reused by every case, so each object must be destroyed before the next
  // is built in it.
  alignas(QNComponent) unsigned char buffer[sizeof(QNComponent)];
  struct Case {
    const char* name;
    QNComponent* (*make)(void*);
    const char* expectedName;
    const char* expectedKey;
  };
  const auto kCases = std::to_array<Case>({
      {"UTF-16, null strings",
       [](void* p) {
         // The casts select the UTF-16 overload, since a bare nullptr fits both string types; the
         // trailing arguments are the enabled flag, suppress mask and default option, in the order
         // the later tests use them.
         return OverGarbage<QNComponent>(p, static_cast<LPCWSTR>(nullptr),
                                         static_cast<LPCWSTR>(nullptr), 1, 0, 0);
       },
       "", ""},
      {"ANSI, null strings",
       [](void* p) {
         return OverGarbage<QNComponent>(p, static_cast<LPCSTR>(nullptr),
                                         static_cast<LPCSTR>(nullptr), 1, 0, 0);
       },
       "", ""},
      {"ANSI", [](void* p) { return OverGarbage<QNComponent>(p, "name", "key", 1, 0, 0); }, "name",
       "key"},
      {"resource name, UTF-16 null key",
       [](void* p) {
         // Resource-name overload: string ID plus the module to load it from, then the key as a
         // plain string.
         return OverGarbage<QNComponent>(p, IDS_NAME, g_strings.module(),
                                         static_cast<LPCWSTR>(nullptr), 1, 0, 0);
       },
       "Resource name", ""},
      {"resource name, ANSI key",
       [](void* p) {
         // The name falls back to the library's text while the ANSI key is still copied as given.
         return OverGarbage<QNComponent>(p, IDS_MISSING, g_strings.module(), "key", 1, 0, 0);
       },
       "Unable to load resource string.", "key"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QNComponent* object = c.make(buffer);
    EXPECT_EQ(Text(object->GetRecord()->szName), c.expectedName);
    EXPECT_EQ(Text(object->GetRecord()->szKey), c.expectedKey);
    // Ends this object's lifetime before the next case constructs into the same buffer.
    object->~QNComponent();
  }
  alignas(QNContext) unsigned char contextBuffer[sizeof(QNContext)];
  QNContext* context = OverGarbage<QNContext>(contextBuffer, static_cast<LPCSTR>(nullptr), 1, 0, 0);
  EXPECT_EQ(Text(context->GetRecord()->szName), "");
  context->~QNContext();
  // Constructing and destroying these wrappers must not log anything.
  EXPECT_TRUE(Drain().empty());
}

// While alive, the object's record is the thread default, so a default-logged record carries
// "object" and "key"; after the block the earlier thread default "A" is back.
TEST_F(WrapperTest, ObjectHoldsTheThreadDefaultForItsLifetime) {
  QN_COMPONENT a;
  QNSetComponentW(&a, u"A", u"", 1, 0);
  QNSetDefaultComponent(&a, QN_DEFAULT_THREAD);
  {
    QNComponent object(u"object", u"key", 1, 0, QN_DEFAULT_THREAD);
    QNLogDefaultW(u"f", 1, 0, u"m");
    const std::vector<Record> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].component, "object");
    EXPECT_EQ(records[0].key, "key");
  }
  EXPECT_EQ(Defaults(), Names("A", ""));
}

// Runs once for thread and once for process defaults: each object restores the default it replaced
// when destroyed, so reverse-order destruction unwinds to the outer pair and then to nothing,
// which shows as empty names.
TEST_F(WrapperTest, NestedObjectsHandDefaultsBackInReverseOrder) {
  for (ULONG ulOption : {QN_DEFAULT_THREAD, QN_DEFAULT_PROCESS}) {
    SCOPED_TRACE(ulOption);
    {
      QNComponent outer(u"outer", u"", 1, 0, ulOption);
      QNContext outerContext(u"outer context", 1, 0, ulOption);
      EXPECT_EQ(Defaults(), Names("outer", "outer context"));
      {
        QNComponent inner("inner", "", 1, 0, ulOption);
        QNContext innerContext("inner context", 1, 0, ulOption);
        EXPECT_EQ(Defaults(), Names("inner", "inner context"));
      }
      EXPECT_EQ(Defaults(), Names("outer", "outer context"));
    }
    EXPECT_EQ(Defaults(), Names("", ""));
  }
  // After both passes nothing is left installed: no process default and no thread in the first
  // thread-default slot.
  EXPECT_EQ(g_qnProcess.pcpDefault, nullptr);
  EXPECT_EQ(g_qnProcess.aThreadDefaults[0].hThread, nullptr);
}

// Attaching to a null record with the thread option clears the thread default for the object's
// lifetime, so the process default shows through; when it ends, "own" is the thread default again.
TEST_F(WrapperTest, AttachingToNullClearsTheThreadDefault) {
  QN_COMPONENT process, own;
  QNSetComponentW(&process, u"process", u"", 1, 0);
  QNSetComponentW(&own, u"own", u"", 1, 0);
  QNSetDefaultComponent(&process, QN_DEFAULT_PROCESS);
  QNSetDefaultComponent(&own, QN_DEFAULT_THREAD);
  {
    QNComponent none(static_cast<QN_COMPONENT*>(nullptr), QN_DEFAULT_THREAD);
    EXPECT_EQ(none.GetRecord(), nullptr);
    EXPECT_EQ(Defaults(), Names("process", ""));
    // Without a record the setters do nothing.
    none.SetName(u"name");
    // With no record, both setters return 0.
    EXPECT_EQ(none.SetSuppressMask(4), 0u);
    EXPECT_EQ(none.SetEnabled(0), 0);
  }
  EXPECT_EQ(Defaults(), Names("own", ""));
}

// With QN_DEFAULT_NONE the object changes no default and edits the caller's record in place; the
// flag setters return the previous value, and the name and key setters change only strings.
TEST_F(WrapperTest, AttachedObjectChangesTheRecord) {
  QN_COMPONENT cp;
  // Starts enabled with mask 4, so SetSuppressMask(8) returns 4 and SetEnabled(0) returns 1.
  QNSetComponentW(&cp, u"name", u"key", 1, 4);
  QNComponent component(&cp, QN_DEFAULT_NONE);
  EXPECT_EQ(component.GetRecord(), &cp);
  EXPECT_EQ(component.SetSuppressMask(8), 4u);
  EXPECT_EQ(cp.ulSuppressMask, 8u);
  EXPECT_EQ(component.SetEnabled(0), 1);
  EXPECT_EQ(cp.bEnabled, 0);
  component.SetName("new name");
  component.SetKey(u"new key");
  EXPECT_EQ(Text(cp.szName), "new name");
  EXPECT_EQ(Text(cp.szKey), "new key");
  component.SetNameRes(IDS_NAME, g_strings.module());
  component.SetKey("ansi key");
  EXPECT_EQ(Text(cp.szName), "Resource name");
  EXPECT_EQ(Text(cp.szKey), "ansi key");
  EXPECT_EQ(cp.bEnabled, 0);  // the flags stay as they were
  EXPECT_EQ(cp.ulSuppressMask, 8u);

  QN_CONTEXT cx;
  // Starts disabled with mask 2, so SetSuppressMask(3) returns 2 and SetEnabled(1) returns 0.
  QNSetContextW(&cx, u"name", 0, 2);
  QNContext context(&cx, QN_DEFAULT_NONE);
  EXPECT_EQ(context.SetSuppressMask(3), 2u);
  EXPECT_EQ(context.SetEnabled(1), 0);
  context.SetName(u"new name");
  EXPECT_EQ(Text(cx.szName), "new name");
  context.SetNameRes(IDS_MISSING, g_strings.module());
  EXPECT_EQ(Text(cx.szName), "Unable to load resource string.");
  context.SetName("ansi name");
  EXPECT_EQ(Text(cx.szName), "ansi name");
  EXPECT_EQ(cx.bEnabled, 1);
  EXPECT_EQ(cx.ulSuppressMask, 3u);
  EXPECT_TRUE(Drain().empty());
}

// Option 3 is rejected twice, once when the constructor installs the default and once when the
// destructor restores it, giving two identical error records under the "API" component.
TEST_F(WrapperTest, InvalidOptionIsReportedAtBothEnds) {
  { QNComponent component(u"name", u"key", 1, 0, 3); }
  const std::vector<Record> records = Drain();
  ASSERT_EQ(records.size(), 2u);
  for (const Record& r : records) {
    EXPECT_EQ(r.component, "API");
    EXPECT_EQ(r.ulLine, 2013u);
    EXPECT_EQ(r.msg, "Invalid option 3 specified to QNSetDefaultComponent / QNSetDefaultContext.");
  }
}

// Each case sends all four Log and LogRes overloads through a handle bound to its own component
// and context; the handle's switch and mask decide whether all four are written or none. Type 3 is
// written as type 0, type 1 writes nothing, and a type held in the mask is suppressed.
TEST_F(WrapperTest, LogHandleTestsItsOwnSwitchAndMask) {
  QN_COMPONENT cp;
  QNSetComponentW(&cp, u"handle component", u"handle key", 1, 0);
  QN_CONTEXT cx;
  QNSetContextW(&cx, u"handle context", 1, 0);
  struct Case {
    const char* name;
    BOOL bEnabled;
    ULONG ulMask;
    ULONG ulMsgType;
    // Used as a flag: nonzero means every call must produce a record.
    int written;  // records, or 0
    ULONG ulWrittenType;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"type 3 becomes 0, which no mask stops", 1, 0xFFFFFFFF, 3, 1, 0},
      {"type 1 writes nothing", 1, 0, 1, 0, 0},
      {"the handle's mask", 1, 0x20, 0x20, 0, 0},
      {"a type the mask does not hold", 1, 0x20, 0x10, 1, 0x10},
      {"a disabled handle", 0, 0, 0x10, 0, 0},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QNLogHandle handle(&cp, &cx, c.bEnabled, c.ulMask);
    handle.Log(u"file.cc", 7, c.ulMsgType, u"wide %d", 1);
    handle.Log("file.cc", 8, c.ulMsgType, "ansi %s", "text");
    handle.LogRes(u"file.cc", 9, c.ulMsgType, g_strings.module(), IDS_FORMAT, 2);
    handle.LogRes("file.cc", 10, c.ulMsgType, g_strings.module(), IDS_MISSING);
    const std::vector<Record> records = Drain();
    ASSERT_EQ(records.size(), c.written ? 4u : 0u);
    if (!c.written) continue;
    const std::array<const char*, 4> kTexts = {"wide 1", "ansi text", "format 2",
                                               "Unable to load resource string."};
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].component, "handle component");
      EXPECT_EQ(records[i].key, "handle key");
      EXPECT_EQ(records[i].context, "handle context");
      EXPECT_EQ(records[i].file, "file.cc");
      EXPECT_EQ(records[i].ulLine, 7 + i);
      // The stored type can differ from the requested one, as type 3 becoming 0 shows.
      EXPECT_EQ(records[i].ulMsgType, c.ulWrittenType);
      EXPECT_EQ(records[i].msg, kTexts[i]);
    }
  }
}

// A handle with null records still filters on its own switch and mask, and its setters return the
// previous values. Even when the handle lets a call through, the disabled component stops
// "through", and the null handle's record gets the empty default component.
TEST_F(WrapperTest, LogHandleSwitchesAndRecordFilter) {
  QN_COMPONENT disabled;
  QNSetComponentW(&disabled, u"disabled", u"", 0, 0);
  QNLogHandle handle(nullptr, nullptr, 1, 0);
  EXPECT_EQ(handle.SetEnabled(0), 1);
  handle.Log(u"f", 1, 0, u"switched off");
  EXPECT_EQ(handle.SetEnabled(1), 0);
  EXPECT_EQ(handle.SetSuppressMask(0x10), 0u);
  // 0x10 is in the mask just set, so nothing is written.
  handle.Log(u"f", 1, 0x10, u"masked");
  EXPECT_EQ(handle.SetSuppressMask(0), 0x10u);
  // The handle passes; the writer still applies the defaults and their filter.
  QNLogHandle through(&disabled, nullptr, 1, 0);
  through.Log(u"f", 1, 0, u"stopped by the component");
  handle.Log(u"f", 1, 0, u"written");
  const std::vector<Record> records = Drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "written");
  EXPECT_EQ(records[0].component, "");
}

// Each QNScope writes an entering record when built and a leaving record with the same file, line
// and type when destroyed; destruction runs in reverse, so ansi leaves before wide. A null name
// leaves just the prefix, and a scope with no handle uses the defaults, hence the empty component.
TEST_F(WrapperTest, ScopeWritesEnteringAndLeaving) {
  QN_COMPONENT cp;
  QNSetComponentW(&cp, u"scoped", u"", 1, 0);
  QNLogHandle handle(&cp, nullptr, 1, 0);
  // Disabled, so the scope given this handle writes neither record.
  QNLogHandle off(&cp, nullptr, 0, 0);
  {
    QNScope wide(u"wide.cc", 10, 4, u"wide scope");
    QNScope ansi("ansi.cc", 20, 8, static_cast<LPCSTR>(nullptr), &handle);
    QNScope silent(u"silent.cc", 30, 4, u"silent", &off);
  }
  const std::vector<Record> records = Drain();
  // Two scopes write two records each; the silent one writes none.
  ASSERT_EQ(records.size(), 4u);
  struct Expected {
    const char* component;
    const char* file;
    ULONG ulLine;
    ULONG ulMsgType;
    const char* msg;
  };
  constexpr auto kExpected = std::to_array<Expected>({
      {"", "wide.cc", 10, 4, "Entering scope: wide scope"},
      {"scoped", "ansi.cc", 20, 8, "Entering scope: "},
      {"scoped", "ansi.cc", 20, 8, "Leaving scope: "},
      {"", "wide.cc", 10, 4, "Leaving scope: wide scope"},
  });
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].component, kExpected[i].component);
    EXPECT_EQ(records[i].file, kExpected[i].file);
    EXPECT_EQ(records[i].ulLine, kExpected[i].ulLine);
    EXPECT_EQ(records[i].ulMsgType, kExpected[i].ulMsgType);
    EXPECT_EQ(records[i].msg, kExpected[i].msg);
  }
}

// ---------------------------------------------------------------------------
// The library unavailable: not configured.

class UnavailableWrapperTest : public vlt::testing::MachineRootTest {
 protected:
  // With nothing configured under the machine root, QNInitialize must fail, leaving the library
  // unavailable for these tests.
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_FALSE(QNInitialize());
  }
};

// Unavailable, the constructors still set the flags but leave the strings empty, and neither
// option installs a default.
TEST_F(UnavailableWrapperTest, ObjectsGetEmptyNamesAndNoDefault) {
  QNComponent component("name", "key", 1, 4, QN_DEFAULT_THREAD);
  QN_COMPONENT* pcp = component.GetRecord();
  ASSERT_NE(pcp, nullptr);
  EXPECT_EQ(pcp->szName[0], 0);
  EXPECT_EQ(pcp->szKey[0], 0);
  EXPECT_EQ(pcp->bEnabled, 1);
  EXPECT_EQ(pcp->ulSuppressMask, 4u);
  QNContext context(u"name", 0, 2, QN_DEFAULT_PROCESS);
  EXPECT_EQ(context.GetRecord()->szName[0], 0);
  EXPECT_EQ(context.GetRecord()->bEnabled, 0);
  EXPECT_EQ(g_qnProcess.aThreadDefaults[0].hThread, nullptr);
  EXPECT_EQ(g_qnProcess.pcxDefault, nullptr);

  // SetName empties instead of setting.
  QN_COMPONENT cp = {u"kept", u"kept", 1, 0};
  QNComponent attached(&cp, QN_DEFAULT_NONE);
  attached.SetName(u"new");
  EXPECT_EQ(cp.szName[0], 0);
  EXPECT_EQ(Text(cp.szKey), "kept");
  EXPECT_EQ(attached.SetSuppressMask(6), 0u);
  EXPECT_EQ(cp.ulSuppressMask, 6u);
}

// Unavailable, the setters return fixed values: SetEnabled gives 1 though the handle was made
// disabled, and SetSuppressMask gives 0 though it was made with 0xFF. Logging and scoping through
// the handle leave the failure count at 0.
TEST_F(UnavailableWrapperTest, LogHandleKeepsItsInitialValues) {
  QN_COMPONENT cp = {u"cp", u"", 1, 0};
  QNLogHandle handle(&cp, nullptr, 0, 0xFF);
  EXPECT_EQ(handle.SetEnabled(0), 1);
  EXPECT_EQ(handle.SetSuppressMask(1), 0u);
  handle.Log(u"f", 1, 0, u"nowhere to go");
  QNScope scope("f", 1, 0, "scope", &handle);
  EXPECT_EQ(QNGetFailureCount(), 0);
}

}  // namespace
