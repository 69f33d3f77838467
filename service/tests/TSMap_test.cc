// The thread-safe instance map: ownership, exact keys, the lock.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "RecordTest.h"
#include "TECommon.h"
#include "gtest/gtest.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::RecordTest;

// Counts the instances alive.
struct Instance {
  // Each construction raises the caller's counter and each destruction lowers it, so the counter
  // shows how many instances the map has not yet deleted; the counter must outlive every instance.
  explicit Instance(int* pnAlive) : pnAlive(pnAlive) { ++*pnAlive; }
  ~Instance() { --*pnAlive; }
  int* pnAlive;
};

TEST(TSMapTest, OwnsItsInstances) {
  int nAlive = 0;
  {
    CTSMap<Instance> map;
    // The map takes ownership of each new'd instance, since the map's destructor and delete calls
    // free them.
    map.SetAt(u"Job1", new Instance(&nAlive));
    map.SetAt(u"job1", new Instance(&nAlive));
    map.SetAt(u"Job2", new Instance(&nAlive));
    EXPECT_EQ(nAlive, 3);
    // Keys are exact: Job1 and job1 are two entries.
    EXPECT_NE(map.Lookup(u"Job1"), map.Lookup(u"job1"));
    // Lookups compare keys case-sensitively, so a third casing finds nothing.
    EXPECT_EQ(map.Find(u"JOB1"), nullptr);
    map.RemoveAndDelete(u"job1");
    EXPECT_EQ(nAlive, 2);
    EXPECT_EQ(map.Lookup(u"job1"), nullptr);
    EXPECT_NE(map.Lookup(u"Job1"), nullptr);
  }
  // The destructor frees what is left.
  EXPECT_EQ(nAlive, 0);

  CTSMap<Instance> map;
  map.SetAt(u"a", new Instance(&nAlive));
  map.DeleteAll();
  EXPECT_EQ(nAlive, 0);
  EXPECT_EQ(map.Find(u"a"), nullptr);
}

TEST(TSMapTest, TheLockIsReentrantAndKeepsOthersOut) {
  int nAlive = 0;
  CTSMap<Instance> map;
  map.SetAt(u"Job1", new Instance(&nAlive));
  std::atomic<bool> bOtherDone = false;
  std::thread other;
  {
    // Holding the map's own critical section keeps other threads out of its operations, while this
    // thread's calls still get through.
    CSingleLock lock(map.m_cs);
    // The holder uses the locking operations itself, as a record's handling does.
    EXPECT_NE(map.Lookup(u"Job1"), nullptr);
    std::atomic<pid_t> tidOther = 0;
    // The other thread publishes its thread id first, so the main thread knows which thread to
    // wait on.
    other = std::thread([&] {
      tidOther.store(gettid());
      map.Lookup(u"Job1");
      bOtherDone = true;
    });
    while (tidOther.load() == 0) std::this_thread::yield();
    vlt::testing::WaitUntilAsleep(getpid(), tidOther.load());  // on the lock
    // Because the other thread is asleep on the lock, its lookup cannot have finished.
    EXPECT_FALSE(bOtherDone);
    map.RemoveAndDelete(u"Job1");
    EXPECT_EQ(nAlive, 0);
  }
  // The join comes after the lock's scope ends; joining while holding the lock would wait forever.
  other.join();
  EXPECT_TRUE(bOtherDone);
}

class TSMapRecordTest : public RecordTest {};

TEST_F(TSMapRecordTest, RemovingAMissingKeyIsReported) {
  if (ChildRole() == kWriter) {
    int nAlive = 0;
    CTSMap<Instance> map;
    map.SetAt(u"Job1", new Instance(&nAlive));
    // Removing a missing key deletes nothing and leaves the other entries in place.
    map.RemoveAndDelete(u"Job2");
    EXPECT_EQ(nAlive, 1);
    EXPECT_NE(map.Find(u"Job1"), nullptr);
    return;
  }
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 1u);
  // The debug switch makes the failed removal write one ENSURE record of type 0x20.
  EXPECT_EQ(records[0].msg, "ENSURE(RemoveKey(pszKey)) == FALSE.");
  EXPECT_EQ(records[0].file, "TSTQ");
  EXPECT_EQ(records[0].ulMsgType, 0x20u);
}

}  // namespace
