// The record writer against a buffer image and against the mapped file:
// layout, space, time, fill bytes, limits, filter, failures.
#include "writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "libstate.h"
#include "recordstate.h"
#include "vlt/handle.h"
#include "vlt/resource.h"
#include "vlt/sync.h"
#include "vlt/text.h"
#include "vlt/time.h"
#include "writer_fixture.h"

namespace {

using qnwriter::BufferKind;
using qnwriter::InitHeader;
using qnwriter::SetField;
using qnwriter::TakeEvent;

constexpr UINT kIdJob = 1;      // "job %d"
constexpr UINT kIdOneChar = 2;  // "x"
constexpr UINT kIdExpands = 3;  // five numbers: formats far longer than it is
constexpr UINT kId30 = 4;       // 30 characters
constexpr UINT kId80 = 5;       // 80 characters
constexpr UINT kIdMissing = 99;

constexpr vlt::StringResource kStrings[] = {
    {kIdJob, u"job %d"},
    {kIdOneChar, u"x"},
    {kIdExpands, u"%d%d%d%d%d"},
    {kId30, u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {kId80, u"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
};
const vlt::StringTable g_strings(kStrings);

std::string Utf8(LPCWSTR psz) { return psz != nullptr ? vlt::Utf16ToUtf8(psz) : "<null>"; }

// Bytes in front of the message of a record without component, context and
// file, and with the fixture's one-character paths.
constexpr DWORD kBeforeMessage = 0x50;

class RecordWriterTest : public qnwriter::WriterTest {
 protected:
  // Puts the write offset where the message of the next such record finds F
  // bytes free; returns the data offset of the message (D).
  DWORD PlaceForMessage(DWORD dwFree) {
    DWORD dwStart = kDataSize - QN_RECORD_RESERVE - kBeforeMessage - dwFree;
    SetWriteOffset(dwStart);
    return dwStart + kBeforeMessage;
  }
  // The bytes of the data area from dwFrom, cb of them.
  std::vector<BYTE> DataBytes(DWORD dwFrom, DWORD cb) const {
    return std::vector<BYTE>(Data() + dwFrom, Data() + dwFrom + cb);
  }
  // The first record's fixed part and strings, unscrambled.
  std::vector<BYTE> PlainRecord(DWORD dwAt = 0) const {
    DWORD cb;
    std::memcpy(&cb, Data() + dwAt, 4);
    std::vector<BYTE> r = DataBytes(dwAt, cb);
    QNUnscrambleRecord(r.data() + 16, cb - 16, QN_ENCODING_WORDS);
    return r;
  }
  static DWORD Word(const std::vector<BYTE>& r, size_t at) {
    DWORD v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
  }
};

TEST_P(RecordWriterTest, FieldOffsetsAndPadding) {
  struct Case {
    LPCWSTR pszMsg;
    DWORD cbRecord;
  };
  constexpr auto kCases = std::to_array<Case>({{u"hi", 0x58}, {u"hi!", 0x5C}});
  QN_COMPONENT cp = {u"", u"k", 1, 0};
  for (const Case& c : kCases) {
    SCOPED_TRACE(Utf8(c.pszMsg));
    SetWriteOffset(0);
    QNLogW(&cp, nullptr, u"", 7, 2, c.pszMsg);
    std::vector<BYTE> r = PlainRecord();
    EXPECT_EQ(Word(r, 0x00), c.cbRecord);
    EXPECT_EQ(Word(r, 0x04), 0x00110001u);  // layout 1, encoding 0x11
    const DWORD kOffsets[] = {0x40, 0x44, 0x46, 0x48, 0x4C, 0x50, 0x52};
    for (size_t i = 0; i < std::size(kOffsets); ++i)
      EXPECT_EQ(Word(r, 0x20 + 4 * i), kOffsets[i]) << "field " << i;
    EXPECT_EQ(Header()->dwWriteOffset, c.cbRecord);
    ASSERT_EQ(RecordsFrom(0).records.size(), 1u);
    EXPECT_EQ(Utf8(m_batch.records[0].pszMsg), Utf8(c.pszMsg));
    EXPECT_EQ(Utf8(m_batch.details[0].pszKey), "k");
  }
}

TEST_P(RecordWriterTest, SizeOfAnEmptyRecordFollowsThePaths) {
  for (size_t p : {1, 2, 5}) {
    for (size_t m : {0, 3}) {
      SCOPED_TRACE(testing::Message() << "p " << p << " m " << m);
      qnwriter::SetPaths(std::u16string(p, u'P'), std::u16string(m, u'M'));
      SetWriteOffset(0);
      QNLogW(nullptr, nullptr, nullptr, 0, 2, nullptr);
      EXPECT_EQ(Header()->dwWriteOffset, (0x40 + 2 * (7 + p + m) + 3) & ~size_t{3});
    }
  }
}

TEST_P(RecordWriterTest, ReserveOfFourBytes) {
  // "x" makes a record of 0x54 bytes; at this offset it leaves exactly 4
  // bytes free. "xy" needs 2 more and would leave 2.
  const DWORD dwStart = kDataSize - 0x54 - 4;
  SetWriteOffset(dwStart);
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"x");
  EXPECT_EQ(Header()->dwWriteOffset, kDataSize - 4);
  EXPECT_EQ(Header()->dwNoRoomCount, 0u);

  SetWriteOffset(dwStart);
  TakeEvents();
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"xy");
  EXPECT_EQ(Header()->dwWriteOffset, dwStart);
  EXPECT_EQ(Header()->dwNoRoomCount, 1u);
  EXPECT_TRUE(QNIsHeaderValid(Header()));
  EXPECT_TRUE(TakeEvent(g_qnState.hLowMemEvent));
  EXPECT_FALSE(TakeEvent(g_qnState.hNewMsgsEvent));
  EXPECT_EQ(QNGetFailureCount(), 1);
}

TEST_P(RecordWriterTest, TimesIncreaseAndOffsetFollowsTheTime) {
  FILETIME ftNow;
  GetSystemTimeAsFileTime(&ftNow);
  ULONGLONG last = vlt::ToU64(ftNow) + 900000;
  Header()->ftLastRecord = vlt::ToFileTime(last);
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"a");
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"b");
  QNRecordBatch& batch = Records();
  ASSERT_EQ(batch.records.size(), 2u);
  EXPECT_EQ(batch.records[0].dwlTime, last + 50);
  EXPECT_EQ(batch.records[1].dwlTime, last + 100);
  EXPECT_EQ(vlt::ToU64(Header()->ftLastRecord), last + 100);
  EXPECT_EQ(batch.details[0].sStoredGMTOffset, QNGmtOffset(last + 50));
  EXPECT_EQ(batch.records[0].sGMTOffset, -QNGmtOffset(last + 50));
}

TEST_P(RecordWriterTest, ExtendedRecordTakesTheCallersOrigin) {
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"first");
  ULONGLONG previous = vlt::ToU64(Header()->ftLastRecord);

  QNLogExW(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, -32768, nullptr, nullptr, nullptr, 3,
           4, u"own");
  const DWORD dwPID = 77, dwTID = 88;
  const ULONGLONG given = previous - 123456789;  // earlier than the previous record
  QNLogExW(&dwPID, &dwTID, u"proc", u"mod", u"host", static_cast<DWORD>(given),
           static_cast<DWORD>(given >> 32), 0x10078, nullptr, nullptr, u"file.cc", 5, 8,
           u"given %d", 9);
  QNLogExA(nullptr, nullptr, "procA", nullptr, "hostA", 0, 0, 0, nullptr, nullptr, "a.cc", 6, 8,
           "ansi %s", "text");

  QNRecordBatch& batch = Records();
  ASSERT_EQ(batch.records.size(), 4u);
  const QN_LOG_MESSAGE& own = batch.records[1];
  EXPECT_EQ(batch.details[1].wLayout, QN_LAYOUT_2);
  EXPECT_EQ(own.dwPID, GetCurrentProcessId());
  EXPECT_EQ(own.dwTID, GetCurrentThreadId());
  EXPECT_GT(own.dwlTime, previous);
  EXPECT_EQ(batch.details[1].sStoredGMTOffset, QNGmtOffset(own.dwlTime));
  EXPECT_EQ(Utf8(own.pszProcess), "p");
  EXPECT_EQ(Utf8(own.pszMachine), "");

  const QN_LOG_MESSAGE& given_record = batch.records[2];
  EXPECT_EQ(given_record.dwlTime, given);
  EXPECT_EQ(batch.details[2].sStoredGMTOffset, 120);
  EXPECT_EQ(given_record.sGMTOffset, -120);
  EXPECT_EQ(given_record.dwPID, 77u);
  EXPECT_EQ(given_record.dwTID, 88u);
  EXPECT_EQ(Utf8(given_record.pszProcess), "proc");
  EXPECT_EQ(Utf8(given_record.pszModule), "mod");
  EXPECT_EQ(Utf8(given_record.pszMachine), "host");
  EXPECT_EQ(Utf8(given_record.pszFile), "file.cc");
  EXPECT_EQ(Utf8(given_record.pszMsg), "given 9");

  const QN_LOG_MESSAGE& ansi = batch.records[3];
  EXPECT_EQ(batch.details[3].sStoredGMTOffset, 0);
  EXPECT_EQ(Utf8(ansi.pszProcess), "procA");
  EXPECT_EQ(Utf8(ansi.pszModule), "m");
  EXPECT_EQ(Utf8(ansi.pszMachine), "hostA");
  EXPECT_EQ(Utf8(ansi.pszMsg), "ansi text");
  // The given time is taken as it is, and ftLastRecord follows the last record.
  EXPECT_LE(ansi.dwlTime, previous + 1000000);
}

TEST_P(RecordWriterTest, MessageLimitsOfBothWidths) {
  // With F = 120 bytes free at the message: UTF-16 takes F/2 - 1 = 59 code
  // units, ANSI F/3 - 1 = 39 bytes.
  constexpr DWORD kFree = 120;
  struct Case {
    bool bWide;
    size_t cch;
    bool bWritten;
  };
  constexpr auto kCases = std::to_array<Case>({
      {true, 59, true},
      {true, 60, false},
      {false, 39, true},
      {false, 40, false},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.bWide ? "UTF-16 " : "ANSI ") << c.cch);
    DWORD dwMessage = PlaceForMessage(kFree);
    DWORD dwStart = Header()->dwWriteOffset;
    std::string text(c.cch, 'z');
    if (c.bWide)
      QNLogW(nullptr, nullptr, nullptr, 0, 2, vlt::Utf8ToUtf16(text).c_str());
    else
      QNLogA(nullptr, nullptr, nullptr, 0, 2, text.c_str());
    EXPECT_EQ(Header()->dwWriteOffset != dwStart, c.bWritten);
    if (c.bWritten) {
      ASSERT_EQ(RecordsFrom(dwStart).records.size(), 1u);
      EXPECT_EQ(Utf8(m_batch.records[0].pszMsg), text);
    }
    if (!c.bWide) {
      // The ANSI text was formatted in the upper third and then filled.
      std::vector<BYTE> scratch = DataBytes(dwMessage + 2 * kFree / 3, kFree / 3 - 1);
      BYTE bFill = c.bWritten ? 0x07 : 0x08;
      size_t cbFilled = c.bWritten ? c.cch : kFree / 3 - 1;
      EXPECT_EQ(std::vector<BYTE>(scratch.begin(), scratch.begin() + cbFilled),
                std::vector<BYTE>(cbFilled, bFill));
    }
  }
}

TEST_P(RecordWriterTest, NullAndEmptyFormatsWriteEmptyMessages) {
  QNLogW(nullptr, nullptr, nullptr, 0, 2, nullptr);
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"");
  QNLogA(nullptr, nullptr, nullptr, 0, 2, nullptr);
  QNLogA(nullptr, nullptr, nullptr, 0, 2, "");
  QNRecordBatch& batch = Records();
  ASSERT_EQ(batch.records.size(), 4u);
  for (const QN_LOG_MESSAGE& m : batch.records) {
    EXPECT_EQ(Utf8(m.pszMsg), "");
    EXPECT_EQ(Utf8(m.pszFile), "");
  }
}

// Resource messages with F = 120 at the message: q = 30 UTF-16 units of
// loaded text below a scratch at D + 60 (NT and 9x), the ANSI text loaded at
// D into 80 bytes and formatted at D + 80.
TEST_P(RecordWriterTest, ResourceMessagesAndTheirFillBytes) {
  constexpr DWORD kFree = 120;
  struct Fill {
    DWORD dwAt;  // from D
    DWORD cb;
    BYTE b;
  };
  struct Case {
    const char* name;
    bool bWide;
    bool bNT;
    UINT uID;
    const char* pszMsg;  // null: dropped
    Fill fills[2];
  };
  constexpr auto kCases = std::to_array<Case>({
      {"W formatted", true, true, kIdJob, "job 1000000000", {{60, 12, 0x09}, {0, 0, 0}}},
      {"W missing", true, true, kIdMissing, "Unable to load resource string.", {}},
      {"W one character", true, true, kIdOneChar, "x", {{60, 2, 0x09}, {0, 0, 0}}},
      {"W format too long", true, true, kIdExpands, nullptr, {{60, 20, 0x0A}, {0, 0, 0}}},
      {"W text too long", true, true, kId30, nullptr, {{60, 58, 0x0B}, {0, 0, 0}}},
      {"9x formatted", true, false, kIdJob, "job 1000000000", {{60, 12, 0x09}, {0, 0, 0}}},
      {"9x one character", true, false, kIdOneChar, "x", {}},
      {"9x missing", true, false, kIdMissing, "Unable to load resource string.", {}},
      // The ANSI text does not fit the UTF-16 scratch: all of the load area
      // is filled, and the too-long fill runs to the end of the data area.
      {"9x text too long", true, false, kId30, nullptr, {{0, 60, 0x17}, {60, 64, 0x0B}}},
      {"A formatted", false, true, kIdJob, "job 1000000000", {{80, 14, 0x07}, {0, 0, 0}}},
      {"A missing", false, true, kIdMissing, "Unable to load resource string.", {}},
      {"A format too long", false, true, kIdExpands, nullptr, {{0, 10, 0x13}, {80, 39, 0x08}}},
      {"A text too long", false, true, kId80, nullptr, {{0, 79, 0x2F}, {0, 0, 0}}},
  });
  HINSTANCE hInstance = g_strings.module();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    g_qnState.bIsNT.store(c.bNT);
    DWORD dwMessage = PlaceForMessage(kFree);
    DWORD dwStart = Header()->dwWriteOffset;
    std::memset(Data() + dwMessage, 0, kFree + QN_RECORD_RESERVE);
    const int n = 1000000000;
    if (c.bWide)
      QNLogResW(nullptr, nullptr, nullptr, 0, 2, hInstance, c.uID, n, n, n, n, n);
    else
      QNLogResA(nullptr, nullptr, nullptr, 0, 2, hInstance, c.uID, n, n, n, n, n);
    if (c.pszMsg != nullptr) {
      ASSERT_NE(Header()->dwWriteOffset, dwStart);
      ASSERT_EQ(RecordsFrom(dwStart).records.size(), 1u);
      EXPECT_EQ(Utf8(m_batch.records[0].pszMsg), c.pszMsg);
    } else {
      EXPECT_EQ(Header()->dwWriteOffset, dwStart);
    }
    for (const Fill& f : c.fills) {
      if (f.cb == 0) continue;
      EXPECT_EQ(DataBytes(dwMessage + f.dwAt, f.cb), std::vector<BYTE>(f.cb, f.b))
          << "fill 0x" << std::hex << int{f.b};
    }
  }
}

TEST_P(RecordWriterTest, FilteredRecordsLeaveEverythingAlone) {
  QN_COMPONENT cpOn = {u"on", u"", 1, 0};
  QN_COMPONENT cpOff = {u"off", u"", 0, 0};
  QN_COMPONENT cpMaskW = {u"mask", u"", 1, 0x10};
  QN_COMPONENT cpMaskAll = {u"all", u"", 1, 0xFFFFFFFF};
  QN_COMPONENT cpHighBit = {u"high", u"", 1, 0x10000};
  QN_CONTEXT cxOn = {u"on", 1, 0};
  QN_CONTEXT cxOff = {u"off", 0, 0};
  struct Case {
    const char* name;
    const QN_COMPONENT* pcp;
    const QN_CONTEXT* pcx;
    ULONG ulType;
    bool bWritten;
  };
  const auto kCases = std::to_array<Case>({
      {"disabled component", &cpOff, &cxOn, 0, false},
      {"disabled context", &cpOn, &cxOff, 0, false},
      {"masked type", &cpMaskW, nullptr, 0x10, false},
      {"other type passes", &cpMaskW, nullptr, 0x20, true},
      {"type 0 passes every mask", &cpMaskAll, nullptr, 0, true},
      {"high mask bit", &cpHighBit, nullptr, 0x10000, false},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TakeEvents();
    QN_IPC_HEADER before = *Header();
    QNLogW(c.pcp, c.pcx, nullptr, 0, c.ulType, u"m");
    if (c.bWritten) {
      EXPECT_NE(Header()->dwWriteOffset, before.dwWriteOffset);
      EXPECT_TRUE(TakeEvent(g_qnState.hNewMsgsEvent));
    } else {
      EXPECT_EQ(std::memcmp(&before, Header(), sizeof before), 0);
      EXPECT_FALSE(TakeEvent(g_qnState.hNewMsgsEvent));
      EXPECT_FALSE(TakeEvent(g_qnState.hLowMemEvent));
    }
  }
}

TEST_P(RecordWriterTest, DefaultsOfThreadAndProcess) {
  QN_COMPONENT cpThread = {u"thread", u"tk", 1, 0};
  QN_COMPONENT cpProcess = {u"process", u"pk", 1, 0};
  QN_CONTEXT cxProcess = {u"pctx", 1, 0};
  QNLogDefaultW(nullptr, 0, 2, u"none");

  g_qnProcess.pcpDefault = &cpProcess;
  g_qnProcess.pcxDefault = &cxProcess;
  QNLogDefaultW(nullptr, 0, 2, u"process");

  // A slot of this thread with a component only: its context comes from
  // the process default.
  HANDLE hThread = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                              &hThread, 0, FALSE, DUPLICATE_SAME_ACCESS));
  g_qnProcess.aThreadDefaults[3] = {hThread, GetCurrentThreadId(), &cpThread, nullptr};
  QNLogDefaultW(nullptr, 0, 2, u"thread");

  QNRecordBatch& batch = Records();
  ASSERT_EQ(batch.records.size(), 3u);
  struct Expected {
    const char* key;
    const char* component;
    const char* context;
  };
  constexpr Expected kExpected[] = {
      {"", "", ""}, {"pk", "process", "pctx"}, {"tk", "thread", "pctx"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(Utf8(batch.records[i].pszMsg));
    EXPECT_EQ(Utf8(batch.details[i].pszKey), kExpected[i].key);
    EXPECT_EQ(Utf8(batch.records[i].pszComponent), kExpected[i].component);
    EXPECT_EQ(Utf8(batch.records[i].pszContext), kExpected[i].context);
  }
}

TEST_P(RecordWriterTest, UnreadableComponentCountsAnException) {
  void* pPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pPage, MAP_FAILED);
  QNLogW(static_cast<const QN_COMPONENT*>(pPage), nullptr, nullptr, 0, 2, u"never");
  QNLogA(nullptr, nullptr, static_cast<LPCSTR>(pPage), 0, 2, "never");
  munmap(pPage, 4096);
  EXPECT_EQ(Header()->dwWriteOffset, 0u);
  EXPECT_EQ(Header()->dwExceptionCount, 2u);
  EXPECT_TRUE(QNIsHeaderValid(Header()));
  EXPECT_TRUE(TakeEvent(g_qnState.hNewMsgsEvent));
  EXPECT_EQ(QNGetFailureCount(), 2);
  // The library goes on writing.
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"after");
  EXPECT_EQ(Records().records.size(), 1u);
}

// A buffer file cut under the writer's view (by someone else; here the
// writer itself, in a child process) makes the record's stores fault where
// the file ends: the record is counted as an exception, as one through a bad
// pointer of the caller is, and the program goes on, whichever writer it
// is. A record may begin in the part that is left and run past the cut, in
// its strings or in its message, which the platform formats or loads.
TEST_P(RecordWriterTest, FileCutUnderTheViewCountsAnException) {
  if (GetParam() != BufferKind::kMapped) GTEST_SKIP() << "a file to cut";
  if (vlt::testing::ChildRole() != "cut") {
    vlt::testing::ChildProcess child = vlt::testing::StartChild("cut");
    EXPECT_EQ(child.WaitExitCode(), 0);
    return;
  }
  constexpr DWORD kCut = 0x2000;  // file size after the cut: the header's page and one more
  constexpr DWORD kDataAtCut = kCut - QN_IPC_HEADER_SIZE;
  ASSERT_EQ(truncate((m_directory + "/QNIPC.qnd").c_str(), kCut), 0);
  QN_COMPONENT cp = {u"component", u"key", 1, 0};
  const auto kCalls = std::to_array<std::pair<const char*, std::function<void()>>>({
      {"QNLogW", [&] { QNLogW(&cp, nullptr, u"f.cc", 1, 2, u"record %d", 1); }},
      {"QNLogA", [&] { QNLogA(&cp, nullptr, "f.cc", 1, 2, "record %d", 2); }},
      {"QNLogExW",
       [&] {
         QNLogExW(nullptr, nullptr, nullptr, nullptr, u"box", 0, 0, -32768, &cp, nullptr, u"f.cc",
                  1, 2, u"record %d", 3);
       }},
      {"QNLogResW", [&] { QNLogResW(&cp, nullptr, u"f.cc", 1, 2, g_strings.module(), kIdJob, 4); }},
      {"QNLogResA", [&] { QNLogResA(&cp, nullptr, "f.cc", 1, 2, g_strings.module(), kIdJob, 5); }},
      {"an internal message", [&] { QNSetDefaultComponent(&cp, 7); }},
  });
  struct Start {
    const char* name;
    DWORD dwWriteOffset;
  };
  // Bytes in front of a layout-1 message with cp, no context, "f.cc" and
  // the paths set here.
  constexpr DWORD kBeforeMessageHere = 0x70;
  qnwriter::SetPaths(u"p", u"m");
  constexpr auto kStarts = std::to_array<Start>({
      {"the fixed part before the cut, the strings past it",
       kDataAtCut - QN_RECORD2_FIXED_SIZE - 4},
      {"the strings before the cut, the message past it", kDataAtCut - kBeforeMessageHere},
      {"past the cut", kDataAtCut + 0x100},
  });
  QNGetFailureCount();  // takes the count back to 0
  DWORD dwExceptions = Header()->dwExceptionCount;
  for (const Start& start : kStarts) {
    for (const auto& [name, call] : kCalls) {
      SCOPED_TRACE(testing::Message() << name << ", " << start.name);
      SetWriteOffset(start.dwWriteOffset);
      call();
      EXPECT_EQ(Header()->dwExceptionCount, ++dwExceptions);
      EXPECT_EQ(QNGetFailureCount(), 1);
      EXPECT_EQ(Header()->dwWriteOffset, start.dwWriteOffset);
      EXPECT_TRUE(QNIsHeaderValid(Header()));
    }
  }
  // What is left of the file still takes records.
  SetWriteOffset(0);
  SetField(Header()->dwChecksum, Header()->dwChecksumComplement, 0);
  QNLogW(&cp, nullptr, u"f.cc", 1, 2, u"after the cut");
  EXPECT_NE(Header()->dwWriteOffset, 0u);
  EXPECT_EQ(Header()->dwExceptionCount, dwExceptions);
}

TEST_P(RecordWriterTest, InvalidHeaderDropsEveryRecord) {
  // A broken pair, and fields whose pairs hold but that cannot describe a
  // buffer: records there would be misaligned, over the header, or nowhere.
  struct Case {
    const char* name;
    std::function<void(QN_IPC_HEADER*)> damage;
  };
  const auto kCases = std::to_array<Case>({
      {"a complement", [](QN_IPC_HEADER* h) { h->dwSignatureComplement ^= 0x100; }},
      {"write offset not a multiple of 4",
       [](QN_IPC_HEADER* h) { SetField(h->dwWriteOffset, h->dwWriteOffsetComplement, 0x102); }},
      {"data offset inside the header",
       [](QN_IPC_HEADER* h) { SetField(h->dwDataOffset, h->dwDataOffsetComplement, 0x200); }},
      {"write offset beyond the data area",
       [](QN_IPC_HEADER* h) {
         SetField(h->dwWriteOffset, h->dwWriteOffsetComplement, h->dwDataSize + 4);
       }},
  });
  const BYTE* pFile = reinterpret_cast<const BYTE*>(Header());
  // Everything behind the counters and their times.
  auto untouched = [&] {
    return std::vector<BYTE>(pFile + offsetof(QN_IPC_HEADER, abReserved), pFile + kFileSize);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InitHeader(Header(), kFileSize);
    c.damage(Header());
    const DWORD dwWriteOffset = Header()->dwWriteOffset;
    const std::vector<BYTE> before = untouched();
    for (int i = 1; i <= 3; ++i) {
      TakeEvents();
      QNLogW(nullptr, nullptr, nullptr, 0, 2, u"dropped");
      EXPECT_EQ(Header()->dwNoRoomCount, static_cast<DWORD>(i));
      EXPECT_TRUE(TakeEvent(g_qnState.hLowMemEvent));
      // A reader is called to repair the header.
      EXPECT_TRUE(TakeEvent(g_qnState.hNewMsgsEvent));
    }
    EXPECT_EQ(untouched(), before);
    EXPECT_EQ(Header()->dwWriteOffset, dwWriteOffset);
  }
}

TEST_P(RecordWriterTest, DataAreaBeyondTheViewIsNotWritten) {
  // A header that passes the validity test but claims more than the file.
  SetField(Header()->dwDataSize, Header()->dwDataSizeComplement, kDataSize * 2);
  SetWriteOffset(kDataSize - 8);
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"outside");
  EXPECT_EQ(Header()->dwWriteOffset, kDataSize - 8);
  EXPECT_EQ(Header()->dwNoRoomCount, 1u);
  // A smaller data area than the file is fine.
  SetField(Header()->dwDataSize, Header()->dwDataSizeComplement, kDataSize / 2);
  SetWriteOffset(0);
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"inside");
  EXPECT_NE(Header()->dwWriteOffset, 0u);
}

TEST_P(RecordWriterTest, ChecksumLowRoomAndVersions) {
  SetField(Header()->dwHighestVersion, Header()->dwHighestVersionComplement, 0x01040000);
  SetField(Header()->dwLowestVersion, Header()->dwLowestVersionComplement, 0x01040000);
  for (int i = 0; i < 3; ++i) QNLogW(nullptr, nullptr, nullptr, 0, 2, u"record %d", i);
  EXPECT_EQ(Header()->dwChecksum, QNChecksum(Data(), Header()->dwWriteOffset));
  EXPECT_EQ(Header()->dwHighestVersion, QN_VERSION);
  EXPECT_EQ(Header()->dwLowestVersion, 0x01040000u);
  EXPECT_FALSE(TakeEvent(g_qnState.hLowMemEvent));

  SetField(Header()->dwHighestVersion, Header()->dwHighestVersionComplement, 0x01070000);
  SetField(Header()->dwLowestVersion, Header()->dwLowestVersionComplement, 0x01060000);
  // The first commit past half of the data area sets the low-room event.
  const DWORD dwHalf = kDataSize * 5 / 10;
  SetWriteOffset(dwHalf - 0x54);
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"x");  // ends exactly at half
  EXPECT_FALSE(TakeEvent(g_qnState.hLowMemEvent));
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"x");
  EXPECT_TRUE(TakeEvent(g_qnState.hLowMemEvent));
  EXPECT_EQ(Header()->dwLowestVersion, QN_VERSION);
  EXPECT_EQ(Header()->dwHighestVersion, 0x01070000u);
}

INSTANTIATE_TEST_SUITE_P(Buffers, RecordWriterTest, testing::ValuesIn(qnwriter::kBufferKinds),
                         qnwriter::BufferKindName);

}  // namespace
