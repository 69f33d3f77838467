// Load: 8 processes of 4 threads each log into one buffer while a reader
// empties it. Every record arrives once, in each thread's order, the checksum
// holds and nothing is dropped, also on a busy machine: the reader's thread
// has the priority that the message server gives its own. That needs root;
// at a normal priority the 32 writers' share of the processors can leave the
// reader too little on a busy machine, as it would the server, so there a
// record that did not arrive need only be counted as dropped. The sanitizer
// build logs a tenth as much.
#include <atomic>
#include <filesystem>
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

// The decimal number the message holds, or -1 when it holds none. Nothing is
// allocated: the reader's thread is there to keep up with the writers.
int NumberOf(LPCWSTR pszMsg) {
  if (*pszMsg == 0) return -1;
  int n = 0;
  for (; *pszMsg != 0; ++pszMsg) {
    if (*pszMsg < u'0' || *pszMsg > u'9' || n > kRecordsPerThread) return -1;
    n = n * 10 + (*pszMsg - u'0');
  }
  return n;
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
  const bool bServersPriority = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  std::atomic<bool> bDone{false};
  std::atomic<int> cFailed{0};
  std::thread waiter([&] {
    for (auto& w : writers) cFailed += w.WaitExitCode() != 0;
    bDone = true;
  });

  // Last number seen of each writing thread: each thread's records arrive
  // at most once and in order, so with all of them there none is missing.
  std::unordered_map<ULONGLONG, int> last;
  size_t cRecords = 0, cOutOfOrder = 0, cProblems = 0;
  QNRecordBatch batch;
  for (bool bLast = false; !bLast;) {
    bLast = bDone.load();
    ASSERT_TRUE(reader.Read(batch, TRUE));
    cProblems += batch.problems.size();
    for (const QN_LOG_MESSAGE& m : batch.records) {
      auto it = last.try_emplace((ULONGLONG{m.dwPID} << 32) | m.dwTID, -1).first;
      const int n = NumberOf(m.pszMsg);
      if (n <= it->second || n >= kRecordsPerThread) ++cOutOfOrder;
      it->second = n;
      ++cRecords;
    }
    if (!bLast) reader.WaitForRecords(100);
  }
  waiter.join();
  EXPECT_EQ(cFailed.load(), 0);
  EXPECT_EQ(cProblems, 0u);
  EXPECT_EQ(cOutOfOrder, 0u);
  const size_t cLogged = size_t{kProcesses} * kThreads * kRecordsPerThread;
  EXPECT_EQ(cRecords + g_qnState.pHeader->dwNoRoomCount, cLogged);
  if (bServersPriority) {
    EXPECT_EQ(cRecords, cLogged);
    EXPECT_EQ(last.size(), size_t{kProcesses} * kThreads);
  }
  EXPECT_EQ(g_qnState.pHeader->dwMutexFailureCount, 0u);
}

}  // namespace
