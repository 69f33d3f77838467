// The shared reader: records written by the library read back whole, damaged
// buffers reported with offset and reason, the live buffer drained and
// emptied.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buffer_fixture.h"
#include "faults.h"
#include "gtest/gtest.h"
#include "libstate.h"
#include "machine_root_test.h"
#include "paths.h"
#include "qnreader.h"
#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/sync.h"
#include "vlt/text.h"
#include "vlt/time.h"
#include "writer_fixture.h"

namespace {

using qnwriter::BufferKind;
using qnwriter::SetField;

std::string Utf8(LPCWSTR psz) { return psz != nullptr ? vlt::Utf16ToUtf8(psz) : "<null>"; }

class ReaderTest : public qnwriter::WriterTest {
 protected:
  // Three records: layout 1, layout 2, layout 1; returns their data offsets.
  std::vector<DWORD> WriteThree() {
    std::vector<DWORD> offsets;
    QN_COMPONENT cp = {u"comp", u"key", 1, 0};
    QN_CONTEXT cx = {u"ctx", 1, 0};
    offsets.push_back(Header()->dwWriteOffset);
    QNLogW(&cp, &cx, u"one.cc", 11, 0x10, u"first %d", 1);
    offsets.push_back(Header()->dwWriteOffset);
    DWORD dwPID = 5, dwTID = 6;
    QNLogExW(&dwPID, &dwTID, u"proc", u"mod", u"machine", 0x11111111, 0x01D00000, 90, &cp, nullptr,
             u"two.cc", 22, 0x20, u"second \x00e9");
    offsets.push_back(Header()->dwWriteOffset);
    QNLogA(nullptr, &cx, "three.cc", 33, 0x40, "third");
    return offsets;
  }
  std::vector<BYTE> FileBytes() const {
    const BYTE* p = reinterpret_cast<const BYTE*>(Header());
    return std::vector<BYTE>(p, p + g_qnState.dwViewSize);
  }
};

TEST_P(ReaderTest, RecordsReadBackWhole) {
  std::vector<DWORD> offsets = WriteThree();
  QNRecordBatch& batch = Records();
  EXPECT_TRUE(batch.bHeaderValid);
  EXPECT_TRUE(batch.problems.empty());
  ASSERT_EQ(batch.records.size(), 3u);

  const QN_LOG_MESSAGE& one = batch.records[0];
  EXPECT_EQ(batch.details[0].dwFileOffset, QN_IPC_HEADER_SIZE + offsets[0]);
  EXPECT_EQ(batch.details[0].wLayout, QN_LAYOUT_1);
  EXPECT_EQ(batch.details[0].wEncoding, QN_ENCODING_WORDS);
  EXPECT_EQ(Utf8(batch.details[0].pszKey), "key");
  EXPECT_EQ(Utf8(one.pszComponent), "comp");
  EXPECT_EQ(Utf8(one.pszContext), "ctx");
  EXPECT_EQ(one.pszMachine, nullptr);
  EXPECT_EQ(Utf8(one.pszProcess), "p");
  EXPECT_EQ(Utf8(one.pszModule), "m");
  EXPECT_EQ(Utf8(one.pszFile), "one.cc");
  EXPECT_EQ(Utf8(one.pszMsg), "first 1");
  EXPECT_EQ(one.ulLine, 11u);
  EXPECT_EQ(one.ulMsgType, 0x10u);
  EXPECT_EQ(one.dwPID, GetCurrentProcessId());
  EXPECT_EQ(one.dwTID, GetCurrentThreadId());

  const QN_LOG_MESSAGE& two = batch.records[1];
  EXPECT_EQ(batch.details[1].wLayout, QN_LAYOUT_2);
  EXPECT_EQ(two.dwlTime, 0x01D0000011111111ULL);
  EXPECT_EQ(two.sGMTOffset, -90);  // the minutes to add for the time at the source
  EXPECT_EQ(batch.details[1].sStoredGMTOffset, 90);
  EXPECT_EQ(two.dwPID, 5u);
  EXPECT_EQ(two.dwTID, 6u);
  EXPECT_EQ(Utf8(two.pszMachine), "machine");
  EXPECT_EQ(Utf8(two.pszContext), "");
  EXPECT_EQ(Utf8(two.pszMsg), "second \xC3\xA9");

  const QN_LOG_MESSAGE& three = batch.records[2];
  EXPECT_EQ(Utf8(three.pszComponent), "");
  EXPECT_EQ(Utf8(three.pszContext), "ctx");
  EXPECT_EQ(Utf8(three.pszMsg), "third");
  EXPECT_EQ(three.ulLine, 33u);
}

// Damage to a buffer with three good records, and what the reader says.
TEST_P(ReaderTest, DamageIsReportedWhereItIs) {
  std::vector<DWORD> offsets = WriteThree();
  const std::vector<BYTE> good = FileBytes();
  const DWORD dwThird = QN_IPC_HEADER_SIZE + offsets[2];
  const DWORD cbThird = Header()->dwWriteOffset - offsets[2];
  struct Case {
    const char* name;
    std::function<void(std::vector<BYTE>&)> damage;
    bool bHeaderValid;
    size_t cRecords;
    DWORD dwOffset;  // of the first problem
    const char* pszReason;
    // What a bad record takes with it: bytes, and records where the lengths
    // from there on add up to the write offset.
    DWORD cbLost = 0;
    DWORD cRecordsLost = 0;
  };
  auto word = [](std::vector<BYTE>& f, size_t at) -> DWORD& {
    return *reinterpret_cast<DWORD*>(f.data() + at);
  };
  auto setProtected = [&](std::vector<BYTE>& f, size_t at, DWORD v) {
    word(f, at) = v;
    word(f, at + 4) = ~v;
  };
  const auto kCases = std::to_array<Case>({
      {"signature", [&](auto& f) { f[0] ^= 1; }, false, 0, 0x00, "bad signature"},
      {"one complement bit", [&](auto& f) { f[0x35] ^= 0x10; }, false, 0, 0x34,
       "complement does not match its value"},
      {"major versions", [&](auto& f) { setProtected(f, 0x08, 0x02000000); }, false, 0, 0x08,
       "major versions differ"},
      {"data area past the file", [&](auto& f) { setProtected(f, 0x28, word(f, 0x28) + 4); }, false,
       0, 0x28, "data area does not end with the file"},
      {"data offset inside the header", [&](auto& f) { setProtected(f, 0x20, 0x200); }, false, 0,
       0x20, "data offset inside the header or not a multiple of 4"},
      {"write offset past the data area",
       [&](auto& f) { setProtected(f, 0x30, word(f, 0x28) + 4); }, false, 0, 0x30,
       "write offset outside the data area or not a multiple of 4"},
      {"checksum", [&](auto& f) { setProtected(f, 0x38, word(f, 0x38) + 1); }, true, 3, 0x38,
       "checksum does not match the records"},
      {"third record's layout", [&](auto& f) { word(f, dwThird + 4) ^= 0x4; }, true, 2, dwThird + 4,
       "unknown layout", cbThird, 1},
      {"third record's length", [&](auto& f) { word(f, dwThird) += 2; }, true, 2, dwThird,
       "record length not a multiple of 4", cbThird, 0},
      {"third record runs past", [&](auto& f) { word(f, dwThird) += 4; }, true, 2, dwThird,
       "record runs past the write offset", cbThird, 0},
      {"third record shorter than fixed", [&](auto& f) { word(f, dwThird) = 0x20; }, true, 2,
       dwThird, "record shorter than its fixed part", cbThird, 0},
      // A changed body word unscrambles into garbage from there on.
      {"third record's body", [&](auto& f) { word(f, dwThird + 0x20) += 1; }, true, 2,
       dwThird + 0x20, "offKey is not where the strings begin", cbThird, 1},
      // The second record's damage takes the third with it.
      {"second record's layout",
       [&](auto& f) { word(f, QN_IPC_HEADER_SIZE + offsets[1] + 4) ^= 0x4; }, true, 1,
       QN_IPC_HEADER_SIZE + offsets[1] + 4, "unknown layout", Header()->dwWriteOffset - offsets[1],
       2},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> file = good;
    c.damage(file);
    QNRecordBatch batch;
    batch.DecodeFile(file.data(), file.size());
    EXPECT_EQ(batch.bHeaderValid, c.bHeaderValid);
    EXPECT_EQ(batch.records.size(), c.cRecords);
    // A damaged record also breaks the checksum; look for the record's own.
    auto it = std::find_if(batch.problems.begin(), batch.problems.end(),
                           [&](const auto& p) { return std::string(p.pszReason) == c.pszReason; });
    ASSERT_NE(it, batch.problems.end());
    EXPECT_EQ(it->dwFileOffset, c.dwOffset);
    EXPECT_EQ(it->cbLost, c.cbLost);
    EXPECT_EQ(it->cRecordsLost, c.cRecordsLost);
    if (c.cbLost != 0) {
      EXPECT_EQ(it->dwLostFrom + c.cbLost, QN_IPC_HEADER_SIZE + Header()->dwWriteOffset);
    }
  }
}

TEST(ReaderDecodeTest, EmptyFile) {
  QNRecordBatch batch;
  batch.DecodeFile(nullptr, 0);
  EXPECT_FALSE(batch.bHeaderValid);
  ASSERT_EQ(batch.problems.size(), 1u);
  EXPECT_STREQ(batch.problems[0].pszReason, "file shorter than the header");
}

TEST_P(ReaderTest, StringsMustFollowEachOtherAndEnd) {
  QNLogW(nullptr, nullptr, u"f", 0, 2, u"msg");
  std::vector<BYTE> plain = FileBytes();
  BYTE* pRecord = plain.data() + QN_IPC_HEADER_SIZE;
  DWORD cbRecord;
  std::memcpy(&cbRecord, pRecord, 4);
  QNUnscrambleRecord(pRecord + 16, cbRecord - 16, QN_ENCODING_WORDS);
  struct Case {
    const char* name;
    std::function<void(BYTE*)> damage;
    const char* pszReason;
  };
  const auto kCases = std::to_array<Case>({
      {"offset out of order", [](BYTE* r) { r[0x24] += 2; },
       "offComponent does not follow the key"},
      {"message not terminated",
       [cbRecord](BYTE* r) {
         for (DWORD at = 0x52; at < cbRecord; at += 2) r[at] = 'x';
       },
       "message not terminated"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> file = plain;
    BYTE* r = file.data() + QN_IPC_HEADER_SIZE;
    c.damage(r);
    // Stored plain (encoding 0), with a checksum that fits.
    r[6] = 0;
    r[7] = 0;
    auto* h = reinterpret_cast<QN_IPC_HEADER*>(file.data());
    SetField(h->dwChecksum, h->dwChecksumComplement, QNChecksum(r, cbRecord));
    QNRecordBatch batch;
    batch.DecodeFile(file.data(), file.size());
    EXPECT_TRUE(batch.records.empty());
    ASSERT_EQ(batch.problems.size(), 1u);
    EXPECT_STREQ(batch.problems[0].pszReason, c.pszReason);
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, ReaderTest, testing::ValuesIn(qnwriter::kBufferKinds),
                         qnwriter::BufferKindName);

// The live reader beside the library, on the mapped file.
class LiveReaderTest : public qnwriter::WriterTest {};

TEST_P(LiveReaderTest, DrainsEmptiesAndWaits) {
  QNBufferReader reader;
  ASSERT_EQ(reader.Open(vlt::Utf8ToUtf16(m_directory).c_str()), static_cast<DWORD>(ERROR_SUCCESS));
  for (int i = 0; i < 5; ++i) QNLogW(nullptr, nullptr, nullptr, 0, 2, u"r%d", i);
  QNRecordBatch batch;
  ASSERT_TRUE(reader.Read(batch, FALSE));
  EXPECT_EQ(batch.records.size(), 5u);
  EXPECT_NE(Header()->dwWriteOffset, 0u);

  ASSERT_TRUE(reader.Read(batch, TRUE));
  EXPECT_EQ(batch.records.size(), 5u);
  EXPECT_TRUE(batch.problems.empty());
  EXPECT_EQ(Header()->dwWriteOffset, 0u);
  EXPECT_EQ(Header()->dwChecksum, 0u);
  EXPECT_TRUE(QNIsHeaderValid(Header()));

  // Writing goes on from the start, and the checksum holds again.
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"again");
  ASSERT_TRUE(reader.Read(batch, TRUE));
  ASSERT_EQ(batch.records.size(), 1u);
  EXPECT_TRUE(batch.problems.empty());
  EXPECT_EQ(vlt::Utf16ToUtf8(batch.records[0].pszMsg), "again");

  // Nothing waiting: the wait times out; a record from another thread, once
  // this one sleeps on the event, ends it.
  EXPECT_FALSE(reader.WaitForRecords(30));
  const pid_t tidReader = gettid();
  std::thread writer([tidReader] {
    vlt::testing::WaitUntilAsleep(getpid(), tidReader);
    QNLogW(nullptr, nullptr, nullptr, 0, 2, u"late");
  });
  EXPECT_TRUE(reader.WaitForRecords(10000));
  writer.join();
  ASSERT_TRUE(reader.Read(batch, TRUE));
  EXPECT_EQ(batch.records.size(), 1u);
}

// A record dropped for lack of room sets only the low-room event, which wakes
// the reader too; a stop event ends the wait of a reader with nothing to read.
TEST_P(LiveReaderTest, WakesForADropAndForItsStopEvent) {
  QNBufferReader reader;
  ASSERT_EQ(reader.Open(vlt::Utf8ToUtf16(m_directory).c_str()), static_cast<DWORD>(ERROR_SUCCESS));
  QNRecordBatch batch;
  ASSERT_TRUE(reader.Read(batch, TRUE));
  const pid_t tidReader = gettid();
  std::thread dropper([tidReader] {
    vlt::testing::WaitUntilAsleep(getpid(), tidReader);
    QNCountNoRoom();
  });
  EXPECT_TRUE(reader.WaitForRecords(INFINITE));
  dropper.join();
  ASSERT_TRUE(reader.Read(batch, TRUE));
  EXPECT_EQ(batch.header.dwNoRoomCount, 1u);

  HANDLE hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread stopper([tidReader, hStop] {
    vlt::testing::WaitUntilAsleep(getpid(), tidReader);
    SetEvent(hStop);
  });
  EXPECT_FALSE(reader.WaitForRecords(INFINITE, hStop));
  stopper.join();
  EXPECT_FALSE(QNBufferReader::WaitForWriter(INFINITE, hStop));
  CloseHandle(hStop);
}

// A header that a writer left half written, or whose fields cannot describe
// the buffer, is repaired by the reader that finds it: what still reads is
// delivered, the rest reported lost, the counters kept, and writing goes on.
TEST_P(LiveReaderTest, RepairsAnInvalidHeader) {
  struct Case {
    const char* name;
    // Damages the header after three records; dwBeforeThird is the write
    // offset before the third, dwSumOfTwo the checksum of the first two.
    std::function<void(QN_IPC_HEADER*, DWORD dwBeforeThird, DWORD dwSumOfTwo)> damage;
    size_t cRecords;
    std::vector<std::pair<DWORD, std::string>> repairs;
    bool bLost;  // a problem says where records were lost
  };
  using Repairs = std::vector<std::pair<DWORD, std::string>>;
  const std::string kComplement = "complement rewritten from its value";
  const auto kCases = std::to_array<Case>({
      {"killed between the write offset and its complement",
       [](QN_IPC_HEADER* h, DWORD dwBeforeThird, DWORD) {
         h->dwWriteOffsetComplement = ~dwBeforeThird;
       },
       3, Repairs{{0x34, kComplement}}, false},
      {"killed between the checksum and its complement",
       [](QN_IPC_HEADER* h, DWORD dwBeforeThird, DWORD dwSumOfTwo) {
         SetField(h->dwWriteOffset, h->dwWriteOffsetComplement, dwBeforeThird);
         h->dwChecksumComplement = ~dwSumOfTwo;
       },
       2, Repairs{{0x3C, kComplement}, {0x38, "checksum recomputed over the records"}}, false},
      {"data offset inside the header",
       [](QN_IPC_HEADER* h, DWORD, DWORD) {
         SetField(h->dwDataOffset, h->dwDataOffsetComplement, 0x200);
         SetField(h->dwDataSize, h->dwDataSizeComplement, h->dwDataSize + 0x200);
       },
       3,
       Repairs{{0x20, "data offset set to the end of the header"},
               {0x28, "data size set to the end of the file"}},
       false},
      {"write offset beyond the data area",
       [](QN_IPC_HEADER* h, DWORD, DWORD) {
         SetField(h->dwWriteOffset, h->dwWriteOffsetComplement, h->dwDataSize + 4);
       },
       0,
       Repairs{{0x30, "write offset outside the data area: its records are lost"},
               {0x38, "checksum recomputed over the records"}},
       false},
      {"write offset not a multiple of 4 in a broken pair",
       [](QN_IPC_HEADER* h, DWORD dwBeforeThird, DWORD) {
         h->dwWriteOffset = dwBeforeThird + 2;
         h->dwWriteOffsetComplement = ~dwBeforeThird;
       },
       2,
       Repairs{{0x34, kComplement},
               {0x30, "write offset taken from its complement"},
               {0x38, "checksum recomputed over the records"}},
       false},
      {"third record damaged behind a broken pair",
       [](QN_IPC_HEADER* h, DWORD dwBeforeThird, DWORD) {
         reinterpret_cast<BYTE*>(h)[QN_IPC_HEADER_SIZE + dwBeforeThird + 4] ^= 0x4;  // wLayout
         h->dwSignatureComplement ^= 1;
       },
       2, Repairs{{0x04, kComplement}, {0x38, "checksum recomputed over the records"}}, true},
  });
  QNBufferReader reader;
  ASSERT_EQ(reader.Open(nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  for (BOOL bEmpty : {TRUE, FALSE}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (bEmpty ? ", emptied" : ", kept"));
      QNRecordBatch batch;
      ASSERT_TRUE(reader.Read(batch, TRUE));
      QNLogW(nullptr, nullptr, nullptr, 0, 2, u"one");
      QNLogW(nullptr, nullptr, nullptr, 0, 2, u"two");
      const DWORD dwBeforeThird = Header()->dwWriteOffset;
      const DWORD dwSumOfTwo = Header()->dwChecksum;
      QNLogW(nullptr, nullptr, nullptr, 0, 2, u"three");
      SetField(Header()->dwNoRoomCount, Header()->dwNoRoomCountComplement, 7);
      c.damage(Header(), dwBeforeThird, dwSumOfTwo);
      ASSERT_FALSE(QNIsHeaderValid(Header()));
      EXPECT_TRUE(reader.WaitForRecords(10000));

      ASSERT_TRUE(reader.Read(batch, bEmpty));
      EXPECT_TRUE(batch.bHeaderValid);
      ASSERT_EQ(batch.records.size(), c.cRecords);
      if (c.cRecords >= 2) {
        EXPECT_EQ(Utf8(batch.records[1].pszMsg), "two");
      }
      Repairs repairs;
      for (const QNReadProblem& r : batch.repairs)
        repairs.emplace_back(r.dwFileOffset, r.pszReason);
      EXPECT_EQ(repairs, c.repairs);
      const bool bLost =
          std::any_of(batch.problems.begin(), batch.problems.end(), [](const QNReadProblem& p) {
            return std::string(p.pszReason) == "records from here on lost in the repair";
          });
      EXPECT_EQ(bLost, c.bLost);
      EXPECT_EQ(batch.header.dwNoRoomCount, 7u);

      // The live header holds again, with its counters, and records that
      // were kept read back without a problem.
      EXPECT_TRUE(QNIsHeaderValid(Header()));
      EXPECT_EQ(Header()->dwDataOffset, QN_IPC_HEADER_SIZE);
      EXPECT_EQ(Header()->dwNoRoomCount, 7u);
      QNLogW(nullptr, nullptr, nullptr, 0, 2, u"after");
      ASSERT_TRUE(reader.Read(batch, TRUE));
      EXPECT_TRUE(batch.problems.empty());
      EXPECT_TRUE(batch.repairs.empty());
      ASSERT_EQ(batch.records.size(), (bEmpty ? 0 : c.cRecords) + 1);
      EXPECT_EQ(Utf8(batch.records.back().pszMsg), "after");
    }
  }
}

// A writer that died holding the mutex may have left the header whole but
// the checksum ahead of the records; the reader that gets the mutex
// abandoned recomputes it, and says why.
TEST_P(LiveReaderTest, AbandonedMutexIsRepairedAfter) {
  QNBufferReader reader;
  ASSERT_EQ(reader.Open(nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  QNLogW(nullptr, nullptr, nullptr, 0, 2, u"one");
  std::thread dying([] {
    ASSERT_EQ(WaitForSingleObject(g_qnState.hMutex, INFINITE), WAIT_OBJECT_0);
    QN_IPC_HEADER* h = g_qnState.pHeader;
    SetField(h->dwChecksum, h->dwChecksumComplement, h->dwChecksum + 0x1234);
  });
  dying.join();
  QNRecordBatch batch;
  ASSERT_TRUE(reader.Read(batch, FALSE));
  ASSERT_EQ(batch.records.size(), 1u);
  EXPECT_TRUE(batch.problems.empty());
  ASSERT_EQ(batch.repairs.size(), 2u);
  EXPECT_STREQ(batch.repairs[0].pszReason, "a writer died holding the mutex");
  EXPECT_STREQ(batch.repairs[1].pszReason, "checksum recomputed over the records");
  ASSERT_TRUE(reader.Read(batch, TRUE));
  EXPECT_EQ(batch.records.size(), 1u);
  EXPECT_TRUE(batch.problems.empty());
  EXPECT_TRUE(batch.repairs.empty());
}

// A buffer file cut to nothing under the reader: the copy faults and is
// reported as a file too short, nothing read from a null copy.
TEST_P(LiveReaderTest, FileCutUnderTheView) {
  QNBufferReader reader;
  ASSERT_EQ(reader.Open(nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  std::filesystem::resize_file(m_directory + "/QNIPC.qnd", 0);
  QNRecordBatch batch;
  ASSERT_TRUE(reader.Read(batch, TRUE));
  EXPECT_FALSE(batch.bHeaderValid);
  ASSERT_EQ(batch.problems.size(), 1u);
  EXPECT_STREQ(batch.problems[0].pszReason, "file shorter than the header");
}

INSTANTIATE_TEST_SUITE_P(Buffers, LiveReaderTest, testing::Values(BufferKind::kMapped),
                         qnwriter::BufferKindName);

class ReaderOpenTest : public vlt::testing::MachineRootTest {};

TEST_F(ReaderOpenTest, NoWriterNoBuffer) {
  QNBufferReader reader;
  EXPECT_EQ(reader.Open(u"/nonexistent"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A link or special file in the buffer file's place is refused as it is by
// the writers, not taken for a buffer that a writer is yet to make.
TEST_F(ReaderOpenTest, LinksAndSpecialFilesAreRefused) {
  for (size_t i = 0; i < qntest::kPlantedFiles.size(); ++i) {
    const qntest::PlantedFile& c = qntest::kPlantedFiles[i];
    SCOPED_TRACE(c.name);
    const std::string dir = Root() + "/planted" + std::to_string(i);
    std::filesystem::create_directories(dir);
    const std::string victim = Root() + "/victim" + std::to_string(i);
    std::ofstream(victim) << "precious";
    c.plant(dir + "/QNIPC.qnd", victim);
    EXPECT_EQ(QNBufferReader().Open(vlt::Utf8ToUtf16(dir).c_str()),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST_F(ReaderOpenTest, WaitsWhileTheFirstUserMakesTheFile) {
  // A first user owns the mutex from its creation until the file is sized;
  // a reader that came in between must not find the empty file.
  QNDetectOS();
  HANDLE hFirstUser = CreateMutexA(nullptr, TRUE, QNObjectName(QN_MUTEX_NAME));
  ASSERT_NE(hFirstUser, nullptr);
  HANDLE hFile = CreateFileA((Root() + "/QNIPC.qnd").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
  DWORD dwOpened = ERROR_GEN_FAILURE;
  std::atomic<pid_t> tidReader = 0;
  std::thread reader([&] {
    tidReader.store(gettid());
    dwOpened = QNBufferReader().Open(vlt::Utf8ToUtf16(Root()).c_str());
  });
  while (tidReader.load() == 0) std::this_thread::yield();
  vlt::testing::WaitUntilAsleep(getpid(), tidReader.load());
  EXPECT_NE(SetFilePointer(hFile, 10000, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_TRUE(SetEndOfFile(hFile));
  EXPECT_TRUE(ReleaseMutex(hFirstUser));
  reader.join();
  EXPECT_EQ(dwOpened, static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(hFile);
  CloseHandle(hFirstUser);
}

}  // namespace
