// Load: 8 processes of 4 threads each log into one buffer while a reader
// empties it. Every record arrives once, in each thread's order, the checksum
// holds and nothing is dropped, also on a busy machine: the reader's thread
// has the priority that the message server gives its own (which needs root;
// at a normal priority the 32 writers' share of the processors can leave the
// reader too little on a busy machine). The sanitizer build logs a tenth as
// much.
#include <atomic>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gtest/gtest.h"
#include "libstate.h"
#include "machine_root_test.h"
#include "paths.h"
#include "qnreader.h"
#include "vlt/thread.h"
#include "writer_fixture.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRecordsPerThread = 10000;
#else
constexpr int kRecordsPerThread = 100000;
#endif
constexpr int kProcesses = 8;
constexpr int kThreads = 4;

class LoadTest : public vlt::testing::MachineRootTest {};

// Whether the message is the decimal number N. Nothing is allocated: the
// reader's thread is there to keep up with the writers.
bool IsNumber(LPCWSTR pszMsg, int n) {
  char digits[16];
  const char* pEnd = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  size_t i = 0;
  for (const char* p = digits; p != pEnd; ++p, ++i) {
    if (pszMsg[i] != static_cast<char16_t>(*p)) return false;
  }
  return pszMsg[i] == 0;
}

TEST_F(LoadTest, EightProcessesOfFourThreadsWithAReader) {
  std::string dir = Root() + "/buffer";
  if (vlt::testing::ChildRole() == "writer") {
    ASSERT_TRUE(QNInitialize());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kRecordsPerThread; ++i) QNLogDefaultW(nullptr, 0, 2, u"%d", i);
      });
    }
    for (std::thread& t : threads) t.join();
    return;
  }
  std::filesystem::create_directories(dir);
  qnwriter::SetConfig(QN_REG_BUFFER_DIRECTORY, dir);
  qnwriter::SetConfig(QN_REG_BUFFER_SIZE, "16000000");
  ASSERT_TRUE(QNInitialize());  // the first user makes the buffer
  QNBufferReader reader;
  ASSERT_EQ(reader.Open(nullptr), 0u);

  std::vector<vlt::testing::ChildProcess> writers;
  for (int p = 0; p < kProcesses; ++p) writers.push_back(vlt::testing::StartChild("writer"));
  // After the writers' start, which would pass it on to them.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  std::atomic<bool> bDone{false};
  std::atomic<int> cFailed{0};
  std::thread waiter([&] {
    for (auto& w : writers) cFailed += w.WaitExitCode() != 0;
    bDone = true;
  });

  // Next expected number of each writing thread.
  std::unordered_map<ULONGLONG, int> next;
  size_t cRecords = 0, cOutOfOrder = 0, cProblems = 0;
  QNRecordBatch batch;
  for (bool bLast = false; !bLast;) {
    bLast = bDone.load();
    ASSERT_TRUE(reader.Read(batch, TRUE));
    cProblems += batch.problems.size();
    for (const QN_LOG_MESSAGE& m : batch.records) {
      int& nExpected = next[(ULONGLONG{m.dwPID} << 32) | m.dwTID];
      if (!IsNumber(m.pszMsg, nExpected)) ++cOutOfOrder;
      ++nExpected;
      ++cRecords;
    }
    if (!bLast) reader.WaitForRecords(100);
  }
  waiter.join();
  EXPECT_EQ(cFailed.load(), 0);
  EXPECT_EQ(cProblems, 0u);
  EXPECT_EQ(cOutOfOrder, 0u);
  EXPECT_EQ(cRecords, size_t{kProcesses} * kThreads * kRecordsPerThread);
  EXPECT_EQ(next.size(), size_t{kProcesses} * kThreads);
  EXPECT_EQ(g_qnState.pHeader->dwNoRoomCount, 0u);
  EXPECT_EQ(g_qnState.pHeader->dwMutexFailureCount, 0u);
}

}  // namespace
