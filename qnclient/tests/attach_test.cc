// The attach, its configuration, roll-over and failures, the termination and
// the mutex of a killed process. Reports are read back from the event log.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buffer_fixture.h"
#include "eventlog_capture.h"
#include "gtest/gtest.h"
#include "libstate.h"
#include "machine_root_test.h"
#include "paths.h"
#include "qnreader.h"
#include "vlt/file.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "vlt/testhooks.h"
#include "vlt/text.h"
#include "writer.h"
#include "writer_fixture.h"

namespace {

using vlt::testing::ChildProcess;
using vlt::testing::ChildRole;
using vlt::testing::Signal;
using vlt::testing::StartChild;
namespace fs = std::filesystem;

class AttachTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    qnwriter::ResetLibrary();
    if (ChildRole().empty())
      m_capture = std::make_unique<vlt::testing::EventLogCapture>(Root() + "/eventlog.sock");
  }
  void TearDown() override {
    qnwriter::ResetLibrary();
    vlt::test::ClearFailures();
    m_capture.reset();
    MachineRootTest::TearDown();
  }

  std::string Dir(const std::string& name) {
    std::string dir = Root() + "/" + name;
    fs::create_directories(dir);
    return dir;
  }
  static std::string FileIn(const std::string& dir) { return dir + "/QNIPC.qnd"; }
  static void Configure(const std::string& dir) {
    qnwriter::SetConfig(QN_REG_BUFFER_DIRECTORY, dir);
  }
  static std::optional<std::string> ConfigValue(LPCSTR pszName) {
    char sz[MAX_PATH] = {};
    DWORD cb = sizeof sz;
    if (QNRegReadValueA(reinterpret_cast<LPBYTE>(sz), HKEY_LOCAL_MACHINE, QN_REG_KEY, pszName,
                        &cb) != ERROR_SUCCESS)
      return std::nullopt;
    return std::string(sz);
  }
  static QN_IPC_HEADER ReadHeader(const std::string& path) {
    QN_IPC_HEADER h = {};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(&h), sizeof h);
    return h;
  }
  // The id of the next report, 0 when none comes.
  DWORD NextReport(int timeout_ms = 2000) {
    std::optional<vlt::testing::EventLogEntry> e = m_capture->Next(timeout_ms);
    if (!e) return 0;
    return static_cast<DWORD>(std::stoul(e->params["id"]));
  }
  // Attaches as the buffer's first user and writes n records.
  static void AttachAndWrite(int n) {
    ASSERT_TRUE(QNInitialize());
    for (int i = 0; i < n; ++i) QNLogDefaultW(nullptr, 0, 2, u"record %d", i);
  }

  std::unique_ptr<vlt::testing::EventLogCapture> m_capture;
};

TEST_F(AttachTest, NotConfiguredIsSilentlyOff) {
  EXPECT_FALSE(QNInitialize());
  QNLogDefaultW(nullptr, 0, 2, u"nothing");
  EXPECT_EQ(g_qnState.lState.load(), QN_STATE_OFF);
  EXPECT_EQ(g_qnState.hMutex, nullptr);
  EXPECT_EQ(NextReport(300), 0u);
  EXPECT_EQ(QNGetVersion(), QN_VERSION);
}

TEST_F(AttachTest, DirectoryOf248CharactersAttachesAnd249Fails) {
  for (size_t cch : {248, 249}) {
    SCOPED_TRACE(cch);
    qnwriter::ResetLibrary();
    std::string dir = Root();
    while (dir.size() < cch)
      dir += "/" + std::string(std::min<size_t>(60, cch - dir.size() - 1), 'd');
    ASSERT_EQ(dir.size(), cch);
    fs::create_directories(dir);
    Configure(dir);
    if (cch == 248) {
      EXPECT_TRUE(QNInitialize());
      EXPECT_TRUE(fs::exists(FileIn(dir)));
    } else {
      EXPECT_FALSE(QNInitialize());
      EXPECT_EQ(NextReport(), 0xC0000073u);
    }
  }
}

TEST_F(AttachTest, EmptyDirectoryMeansTheCurrentOne) {
  std::string dir = Dir("cwd");
  fs::path previous = fs::current_path();
  fs::current_path(dir);
  qnwriter::SetConfig(QN_REG_BUFFER_DIRECTORY, "");
  EXPECT_TRUE(QNInitialize());
  fs::current_path(previous);
  EXPECT_TRUE(fs::exists(FileIn(dir)));
}

TEST_F(AttachTest, ConfiguredSizes) {
  struct Case {
    const char* value;  // null: missing
    DWORD dwSize;
    bool bWarning;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"10000", 10000, false},
      {"100000000", 100000000, false},
      {"  +20000xyz", 20000, false},
      {"9999", 1000000, true},
      {"100000001", 1000000, true},
      {"-5", 1000000, true},
      {"abc", 1000000, true},
      {nullptr, 1000000, false},
  });
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.value != nullptr ? c.value : "missing");
    qnwriter::ResetLibrary();
    std::string dir = Dir("size" + std::to_string(i));
    Configure(dir);
    if (c.value != nullptr)
      qnwriter::SetConfig(QN_REG_BUFFER_SIZE, c.value);
    else
      QNRegDeleteValueA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_BUFFER_SIZE);
    ASSERT_TRUE(QNInitialize());
    EXPECT_EQ(fs::file_size(FileIn(dir)), c.dwSize);
    EXPECT_EQ(g_qnState.pHeader->dwDataSize, c.dwSize - QN_IPC_HEADER_SIZE);
    EXPECT_EQ(g_qnState.pHeader->dwResetReason, QN_RESET_NEW_FILE);
    EXPECT_EQ(NextReport(c.bWarning ? 2000 : 200), c.bWarning ? 0x80000096u : 0u);
  }
}

// What the first user does with the file it finds, each found file left by
// an earlier process (a child) that wrote records and ended.
TEST_F(AttachTest, FirstUserFindsAFile) {
  if (ChildRole() == "writer") {
    AttachAndWrite(3);
    return;
  }
  struct Case {
    const char* name;
    const char* sizeBefore;
    const char* sizeAfter;
    int nDamage;  // 0 none, 1 a complement, 2 the file's size, 3 a field with its complement
    DWORD dwReason;
    bool bRecordsKept;
    DWORD dwFieldAt = 0;  // nDamage 3: the field's offset and its new value
    DWORD dwFieldValue = 0;
  };
  constexpr auto kCases = std::to_array<Case>({
      // No reset: the reason stays that of the writer's new file.
      {"same size", "20000", "20000", 0, QN_RESET_NEW_FILE, true},
      {"larger file", "30000", "20000", 0, QN_RESET_SHRUNK, false},
      {"smaller file", "20000", "30000", 0, QN_RESET_NEW_FILE, true},
      {"invalid header", "20000", "20000", 1, QN_RESET_INVALID_HEADER, false},
      {"file size differs from the header", "20000", "20000", 2, QN_RESET_INVALID_HEADER, false},
      // Fields that pass their complements but cannot describe a buffer.
      {"write offset not a multiple of 4", "20000", "20000", 3, QN_RESET_INVALID_HEADER, false,
       0x30, 0x102},
      {"write offset beyond the data area", "20000", "20000", 3, QN_RESET_INVALID_HEADER, false,
       0x30, 20000},
      {"data offset inside the header", "20000", "20000", 3, QN_RESET_INVALID_HEADER, false, 0x20,
       0x200},
  });
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    qnwriter::ResetLibrary();
    std::string dir = Dir("found" + std::to_string(i));
    Configure(dir);
    qnwriter::SetConfig(QN_REG_BUFFER_SIZE, c.sizeBefore);
    ChildProcess writer = StartChild("writer");
    ASSERT_EQ(writer.WaitExitCode(), 0);
    QN_IPC_HEADER before = ReadHeader(FileIn(dir));
    ASSERT_NE(before.dwWriteOffset, 0u);
    if (c.nDamage == 1) {
      std::fstream f(FileIn(dir), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0x2C);
      f.put(0);
    } else if (c.nDamage == 2) {
      fs::resize_file(FileIn(dir), std::stoul(c.sizeBefore) + 4);
    } else if (c.nDamage == 3) {
      const DWORD adwPair[2] = {c.dwFieldValue, ~c.dwFieldValue};
      std::fstream f(FileIn(dir), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(c.dwFieldAt);
      f.write(reinterpret_cast<const char*>(adwPair), sizeof adwPair);
    }
    qnwriter::SetConfig(QN_REG_BUFFER_SIZE, c.sizeAfter);
    ASSERT_TRUE(QNInitialize());
    HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, QN_NEW_MSGS_EVENT_NAME);
    const QN_IPC_HEADER& h = *g_qnState.pHeader;
    EXPECT_EQ(fs::file_size(FileIn(dir)), std::stoul(c.sizeAfter));
    EXPECT_EQ(h.dwDataSize, std::stoul(c.sizeAfter) - QN_IPC_HEADER_SIZE);
    EXPECT_EQ(h.dwResetReason, c.dwReason);
    EXPECT_TRUE(QNIsHeaderValid(&h));
    EXPECT_EQ(h.dwWriteOffset, c.bRecordsKept ? before.dwWriteOffset : 0u);
    // Waiting records, or a reason to tell, set the new-records event.
    EXPECT_EQ(WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0,
              c.bRecordsKept || c.dwReason != QN_RESET_NONE);
    if (c.bRecordsKept) {
      EXPECT_EQ(h.dwResetReason, before.dwResetReason);
    }
    CloseHandle(hEvent);
    if (c.bRecordsKept) {
      QNRecordBatch batch;
      batch.DecodeFile(reinterpret_cast<const BYTE*>(&h), g_qnState.dwViewSize);
      EXPECT_EQ(batch.records.size(), 3u);
      EXPECT_TRUE(batch.problems.empty());
    }
  }
}

TEST_F(AttachTest, LaterUserTakesTheFileAsItIs) {
  std::string dir = Dir("buffer");
  Configure(dir);
  if (ChildRole() == "later") {
    qnwriter::SetConfig(QN_REG_BUFFER_SIZE, "50000");  // ignored by a later user
    HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, QN_NEW_MSGS_EVENT_NAME);
    WaitForSingleObject(hEvent, 0);
    ASSERT_TRUE(QNInitialize());
    EXPECT_EQ(g_qnState.dwViewSize, 20000u);
    // The header the first user broke stays broken: the event tells the
    // reader, and every record is dropped.
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
    QNLogDefaultW(nullptr, 0, 2, u"dropped");
    EXPECT_EQ(g_qnState.pHeader->dwNoRoomCount, 1u);
    return;
  }
  qnwriter::SetConfig(QN_REG_BUFFER_SIZE, "20000");
  AttachAndWrite(1);
  g_qnState.pHeader->dwChecksumComplement ^= 1;
  ChildProcess later = StartChild("later");
  EXPECT_EQ(later.WaitExitCode(), 0);
  EXPECT_EQ(fs::file_size(FileIn(dir)), 20000u);
}

TEST_F(AttachTest, RollOver) {
  struct Case {
    const char* name;
    const char* current;  // "" for the process's current directory
    const char* next;
    bool bNextExists;
    bool bAttached;
    const char* fileIn;  // where the buffer file is afterwards
    const char* directoryAfter;
    const char* previousAfter;  // null: not written
    bool bNextKept;
    DWORD adwReports[2];
  };
  const auto kCases = std::to_array<Case>({
      {"same directory in other case",
       "CUR",
       "cur",
       true,
       true,
       "CUR",
       "CUR",
       nullptr,
       false,
       {0, 0}},
      {"empty next", "CUR", "", true, true, "CUR", "CUR", nullptr, false, {0, 0}},
      {"other directory", "cur", "next", true, true, "next", "next", "cur", false, {0, 0}},
      {"next cannot be opened",
       "cur",
       "missing",
       false,
       true,
       "cur",
       "cur",
       nullptr,
       true,
       {0x80000098, 0}},
      {"next cannot be opened, current empty",
       "",
       "missing",
       false,
       false,
       nullptr,
       "missing",
       "",
       false,
       {0xC000006B, 0}},
  });
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    qnwriter::ResetLibrary();
    std::string base = Dir("roll" + std::to_string(i));
    auto path = [&](const char* name) { return name[0] == 0 ? std::string() : base + "/" + name; };
    if (c.current[0] != 0) fs::create_directories(path(c.current));
    if (c.bNextExists && c.next[0] != 0) fs::create_directories(path(c.next));
    // Case differs only on a case-insensitive system: compare the names.
    qnwriter::SetConfig(QN_REG_BUFFER_DIRECTORY, path(c.current));
    qnwriter::SetConfig(QN_REG_NEXT_BUFFER_DIRECTORY,
                        c.next[0] == 0 ? std::string() : base + "/" + c.next);
    QNRegDeleteValueA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_PREVIOUS_BUFFER_DIRECTORY);
    fs::path previousCwd = fs::current_path();
    fs::current_path(base);
    EXPECT_EQ(QNInitialize(), c.bAttached);
    fs::current_path(previousCwd);
    if (c.fileIn != nullptr) {
      EXPECT_TRUE(fs::exists(FileIn(path(c.fileIn))));
    }
    std::optional<std::string> directory = ConfigValue(QN_REG_BUFFER_DIRECTORY);
    EXPECT_EQ(directory.value_or("<none>"), path(c.directoryAfter));
    std::optional<std::string> previous = ConfigValue(QN_REG_PREVIOUS_BUFFER_DIRECTORY);
    EXPECT_EQ(previous.has_value(), c.previousAfter != nullptr);
    if (previous && c.previousAfter != nullptr) {
      EXPECT_EQ(*previous, path(c.previousAfter));
    }
    EXPECT_EQ(ConfigValue(QN_REG_NEXT_BUFFER_DIRECTORY).has_value(), c.bNextKept);
    for (DWORD dwId : c.adwReports) EXPECT_EQ(NextReport(dwId != 0 ? 2000 : 200), dwId);
    if (c.bAttached && std::string(c.fileIn) != c.current) {
      EXPECT_EQ(g_qnState.pHeader->dwResetReason, QN_RESET_NONE);  // reached by a roll-over
    }
  }
}

TEST_F(AttachTest, PlatformsAndObjectNames) {
  struct Case {
    const char* version;
    bool bAttached;
    const char* mutexName;  // the name the attach used
  };
  constexpr auto kCases = std::to_array<Case>({
      {"NT10", true, "Global\\QN_MTX"},
      {"NT5", true, "Global\\QN_MTX"},
      {"NT4SP6", true, "QN_MTX"},
      {"WIN98", true, "QN_MTX"},
      {"NT351", false, nullptr},
      {"WIN32S", false, nullptr},
  });
  Configure(Dir("buffer"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    qnwriter::ResetLibrary();
    setenv("VLT_WINDOWS_VERSION", c.version, 1);
    BOOL bAttached = QNInitialize();
    unsetenv("VLT_WINDOWS_VERSION");
    EXPECT_EQ(bAttached, c.bAttached);
    if (c.bAttached) {
      HANDLE hMutex = CreateMutexA(nullptr, FALSE, c.mutexName);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
      CloseHandle(hMutex);
      QNLogDefaultW(nullptr, 0, 2, u"on %S", c.version);
      EXPECT_NE(g_qnState.pHeader->dwWriteOffset, 0u);
    } else if (std::string(c.version) == "NT351") {
      EXPECT_EQ(NextReport(), 0xC0000074u);  // Win32s reports to its own log file instead
    }
  }
}

// Failures that cannot be provoked for real, injected where the platform
// makes the system call.
TEST_F(AttachTest, InjectedFailuresTurnTheLibraryOff) {
  struct Case {
    const char* call;
    unsigned nth;
    int err;
    DWORD dwEvent;
  };
  constexpr auto kCases = std::to_array<Case>({
      {"mutex_create", 1, ENOMEM, 0xC0000066},
      {"event_create", 2, ENOMEM, 0xC000006A},
      {"open", 1, EACCES, 0xC000006B},
      {"fstat", 1, EIO, 0xC000006D},
      {"ftruncate", 1, ENOSPC, 0xC000006E},
      {"fstat", 2, EIO, 0xC000006F},
      {"mmap", 1, ENOMEM, 0xC0000070},
      {"mmap", 1, vlt::test::kFault, 0xC0000068},
  });
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(testing::Message() << c.call << " " << c.nth);
    qnwriter::ResetLibrary();
    std::string dir = Dir("fail" + std::to_string(i));
    Configure(dir);
    vlt::test::FailCall(c.call, c.nth, c.err);
    EXPECT_FALSE(QNInitialize());
    vlt::test::ClearFailures();
    EXPECT_EQ(NextReport(), c.dwEvent);
    // Off for good: no second attach, nothing left behind.
    EXPECT_FALSE(QNInitialize());
    EXPECT_EQ(g_qnState.hMutex, nullptr);
    EXPECT_EQ(g_qnState.pHeader, nullptr);
    EXPECT_EQ(g_qnState.hFile, nullptr);
    EXPECT_FALSE(fs::exists(FileIn(dir)));
    // The library's mutex is gone with this process's handle.
    HANDLE hMutex = CreateMutexA(nullptr, FALSE, QN_MUTEX_NAME);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(hMutex);
  }
}

// A link or a special file planted as the buffer file is refused: no writer
// extends and overwrites what a link names, none waits in the open of a FIFO.
TEST_F(AttachTest, LinksAndSpecialFilesAreRefused) {
  for (size_t i = 0; i < qntest::kPlantedFiles.size(); ++i) {
    const qntest::PlantedFile& c = qntest::kPlantedFiles[i];
    SCOPED_TRACE(c.name);
    qnwriter::ResetLibrary();
    const std::string dir = Dir("planted" + std::to_string(i));
    const std::string victim = Root() + "/victim" + std::to_string(i);
    std::ofstream(victim) << "precious";
    c.plant(FileIn(dir), victim);
    Configure(dir);
    EXPECT_FALSE(QNInitialize());
    EXPECT_EQ(NextReport(), 0xC000006Bu);
    EXPECT_EQ(fs::file_size(victim), 8u);
    EXPECT_FALSE(fs::exists(victim + ".absent"));
  }
}

// A file system with too little room for the buffer fails the attach where
// the file is sized, with its own report; nothing faults later.
TEST_F(AttachTest, FullFileSystemFailsTheAttach) {
  constexpr int kNoSmallFileSystem = 77;
  if (ChildRole() == "small") {
    // A file system of 64 KiB of this process's own, in a mount namespace.
    const std::string dir = Dir("small");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(kNoSmallFileSystem);
    Configure(dir);
    qnwriter::SetConfig(QN_REG_BUFFER_SIZE, "1000000");
    EXPECT_FALSE(QNInitialize());
    EXPECT_FALSE(fs::exists(FileIn(dir)));
    return;
  }
  ChildProcess child = StartChild("small");
  const int nExit = child.WaitExitCode();
  if (nExit == kNoSmallFileSystem) GTEST_SKIP() << "no mount namespace for a small file system";
  ASSERT_EQ(nExit, 0);
  EXPECT_EQ(NextReport(), 0xC000006Eu);
}

TEST_F(AttachTest, MutexWithoutFileAndFailedWait) {
  std::string dir = Dir("buffer");
  Configure(dir);
  // Somebody holds the mutex but there is no file: a later user cannot attach.
  HANDLE hOther = CreateMutexA(nullptr, FALSE, QN_MUTEX_NAME);
  EXPECT_FALSE(QNInitialize());
  EXPECT_EQ(NextReport(), 0xC000006Cu);
  EXPECT_FALSE(fs::exists(FileIn(dir)));

  qnwriter::ResetLibrary();
  vlt::test::FailCall("mutex_wait", 1, EINVAL);
  EXPECT_FALSE(QNInitialize());
  EXPECT_EQ(NextReport(), 0xC0000069u);
  CloseHandle(hOther);
}

TEST_F(AttachTest, SecondThreadFindsTheFirstAttachFailed) {
  Configure(Dir("buffer"));
  // This thread holds the mutex until both attaching threads wait for it;
  // the first to get it fails to open the file.
  HANDLE hHold = CreateMutexA(nullptr, TRUE, QN_MUTEX_NAME);
  vlt::test::FailCall("open", 1, EACCES);
  BOOL abResult[2] = {TRUE, TRUE};
  std::atomic<pid_t> atid[2] = {0, 0};
  auto attach = [&](int i) {
    atid[i].store(gettid());
    abResult[i] = QNInitialize();
  };
  std::thread a(attach, 0);
  std::thread b(attach, 1);
  // Both counted as callers, then both asleep on the mutex.
  while (g_qnState.lActiveCallers.load() < 2) Sleep(1);
  for (const std::atomic<pid_t>& tid : atid) vlt::testing::WaitUntilAsleep(getpid(), tid.load());
  ReleaseMutex(hHold);
  a.join();
  b.join();
  CloseHandle(hHold);
  EXPECT_FALSE(abResult[0]);
  EXPECT_FALSE(abResult[1]);
  std::vector<DWORD> reports = {NextReport(), NextReport()};
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<DWORD>{0xC0000067, 0xC000006B}));
}

TEST_F(AttachTest, TerminateOnceAndTheWarningAfterIt) {
  struct Case {
    DWORD dwFlags;
    DWORD dwWarning;
  };
  for (Case c : {Case{0, 0x800002EE}, Case{QN_TERMINATE_QUIET, 0}}) {
    SCOPED_TRACE(c.dwFlags);
    qnwriter::ResetLibrary();
    std::string dir = Dir("term" + std::to_string(c.dwFlags));
    Configure(dir);
    ASSERT_TRUE(QNInitialize());
    QNTerminate(1000, c.dwFlags);
    EXPECT_EQ(g_qnState.lState.load(), QN_STATE_TERMINATED);
    EXPECT_EQ(g_qnState.pHeader, nullptr);
    EXPECT_EQ(g_qnState.hMutex, nullptr);
    QNTerminate(1000, 0);  // only the first has an effect
    QNLogDefaultW(nullptr, 0, 2, u"after");
    QNLogDefaultW(nullptr, 0, 2, u"after again");
    EXPECT_EQ(NextReport(c.dwWarning != 0 ? 2000 : 300), c.dwWarning);
    EXPECT_EQ(NextReport(300), 0u);  // once
    EXPECT_TRUE(fs::exists(FileIn(dir)));
  }
}

TEST_F(AttachTest, TerminateTimesOutWhileACallIsInside) {
  Configure(Dir("buffer"));
  ASSERT_TRUE(QNInitialize());
  // Holding the mutex keeps another thread's logging call inside its guard.
  ASSERT_EQ(WaitForSingleObject(g_qnState.hMutex, INFINITE), WAIT_OBJECT_0);
  std::thread caller([] { QNLogDefaultW(nullptr, 0, 2, u"inside"); });
  while (g_qnState.lActiveCallers.load() < 1) Sleep(1);
  QNTerminate(0, 0);
  EXPECT_EQ(NextReport(), 0xC00002BEu);
  EXPECT_EQ(g_qnState.lState.load(), QN_STATE_TERMINATED);
  EXPECT_NE(g_qnState.pHeader, nullptr);  // still mapped: nothing closed
  ReleaseMutex(g_qnState.hMutex);
  caller.join();
  EXPECT_NE(g_qnState.hMutex, nullptr);
}

TEST_F(AttachTest, TerminateFailures) {
  Configure(Dir("buffer"));
  ASSERT_TRUE(QNInitialize());
  vlt::test::FailCall("mutex_wait", 1, EINVAL);
  QNTerminate(1000, QN_TERMINATE_QUIET);
  EXPECT_EQ(NextReport(), 0xC00002C1u);
  EXPECT_NE(g_qnState.pHeader, nullptr);

  qnwriter::ResetLibrary();
  ASSERT_TRUE(QNInitialize());
  vlt::test::FailCall("event_create", 1, ENOMEM);
  QNTerminate(1000, 0);
  EXPECT_EQ(NextReport(), 0xC00002C2u);
  EXPECT_EQ(g_qnState.lState.load(), QN_STATE_READY);  // still ready, and done with
  QNTerminate(1000, 0);
  EXPECT_EQ(g_qnState.lState.load(), QN_STATE_READY);
}

// A writer killed while it holds the library mutex inside a logging call:
// the next writer, in another process, gets the abandoned mutex and goes on;
// the header the dead one left is judged by the validity test.
TEST_F(AttachTest, WriterKilledInsideACall) {
  std::string dir = Dir("buffer");
  Configure(dir);
  if (ChildRole() == "half record" || ChildRole() == "half commit") {
    ASSERT_TRUE(QNInitialize());
    QNLogDefaultW(nullptr, 0, 2, u"whole");
    QNEntryGuard guard;
    ASSERT_TRUE(guard.HoldsMutex());
    QNBeginRecord(QN_RECORD1_FIXED_SIZE, QN_LAYOUT_1, QN_ENCODING_WORDS);
    QNAppendStringW(u"half a record");
    // Died between the two words of a protected field.
    if (ChildRole() == "half commit") g_qnState.pHeader->dwWriteOffset += 4;
    Signal("inside");
    for (;;) Sleep(1000);
  }
  for (const char* role : {"half record", "half commit"}) {
    SCOPED_TRACE(role);
    qnwriter::ResetLibrary();
    std::error_code ec;
    fs::remove(FileIn(dir), ec);
    ASSERT_TRUE(QNInitialize());
    ChildProcess child = StartChild(role);
    ASSERT_TRUE(child.WaitFor("inside"));
    child.Kill();
    child.Wait();
    QNLogDefaultW(nullptr, 0, 2, u"next");
    const QN_IPC_HEADER& h = *g_qnState.pHeader;
    EXPECT_EQ(h.dwMutexFailureCount, 0u);
    QNRecordBatch batch;
    batch.DecodeFile(reinterpret_cast<const BYTE*>(&h), g_qnState.dwViewSize);
    if (std::string(role) == "half record") {
      ASSERT_EQ(batch.records.size(), 2u);
      EXPECT_TRUE(batch.problems.empty());
      EXPECT_EQ(vlt::Utf16ToUtf8(batch.records[1].pszMsg), "next");
    } else {
      EXPECT_FALSE(QNIsHeaderValid(&h));
      EXPECT_EQ(h.dwNoRoomCount, 1u);
      EXPECT_FALSE(batch.bHeaderValid);
    }
  }
}

}  // namespace
