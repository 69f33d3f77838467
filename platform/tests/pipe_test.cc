/*
 * Tests the platform's named pipes, which follow the Windows calls but support only an inbound,
 * byte-mode, blocking pipe with one instance. The helpers make the server end, a writing client,
 * whole writes, and a read to end of data. Each test drives these through connect, peek,
 * disconnect, wait and cancel, using a client thread or a child process wherever a call would
 * block. Names are checked to stay inside the pipe directory and to match without regard to case.
 * Child processes cover a client of another account and a server killed while holding its pipe.
 */
#include "vlt/pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ChildRole;
using vlt::testing::MachineRootTest;
using vlt::testing::Signal;
using vlt::testing::StartChild;

constexpr char kName[] = "\\\\.\\pipe\\TestPipe";
constexpr DWORD kForever = NMPWAIT_WAIT_FOREVER;

// The descriptor the event tracker builds: full control for LocalSystem and
// the administrators, the right to write for every authenticated account.
class EveryoneMayWrite {
 public:
  // The three SIDs go into three allowed entries of acl_ in this order. The DACL lives inside
  // acl_, sd_ points at it, and sa_ points at sd_. A copy of this object would therefore still
  // point into the original.
  EveryoneMayWrite() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system_);
    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                             0, 0, 0, &admins_);
    AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &users_);
    InitializeAcl(reinterpret_cast<PACL>(acl_), sizeof acl_, ACL_REVISION);
    AddAccessAllowedAce(reinterpret_cast<PACL>(acl_), ACL_REVISION, GENERIC_ALL, system_);
    AddAccessAllowedAce(reinterpret_cast<PACL>(acl_), ACL_REVISION, GENERIC_ALL, admins_);
    AddAccessAllowedAce(reinterpret_cast<PACL>(acl_), ACL_REVISION, GENERIC_WRITE, users_);
    InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
    // TRUE marks the DACL as present, so its three entries decide access instead of default
    // security.
    SetSecurityDescriptorDacl(&sd_, TRUE, reinterpret_cast<PACL>(acl_), FALSE);
    sa_ = {sizeof sa_, &sd_, FALSE};
  }
  ~EveryoneMayWrite() {
    FreeSid(system_);
    FreeSid(admins_);
    FreeSid(users_);
  }
  // The pointer is valid only while this object lives.
  LPSECURITY_ATTRIBUTES get() { return &sa_; }

 private:
  PSID system_ = nullptr, admins_ = nullptr, users_ = nullptr;
  alignas(4) BYTE acl_[256];
  SECURITY_DESCRIPTOR sd_;
  SECURITY_ATTRIBUTES sa_;
};

// Makes the server end: inbound, byte type and read mode, blocking, one instance, 0 out buffer,
// 1000 in buffer, and a default wait of 5000 ms unless one is given. A null sa means default
// security.
HANDLE CreatePipe(LPCSTR name = kName, LPSECURITY_ATTRIBUTES sa = nullptr, DWORD timeout = 5000) {
  return CreateNamedPipeA(name, PIPE_ACCESS_INBOUND,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 1000, timeout, sa);
}

// Opens a client end that may only write, shares nothing, and requires the pipe to exist already.
HANDLE OpenClient(LPCSTR name = kName) {
  return CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// True only if WriteFile succeeds and takes every byte; on failure, GetLastError holds the pipe's
// reason.
bool Write(HANDLE h, const std::string& text) {
  DWORD written = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

// Reads until the client's end of data; what came, and the last error.
std::string ReadToEnd(HANDLE server, DWORD* error) {
  std::string all;
  // Reads take up to 1000 bytes at a time. Since the pipe is a byte stream, one read may join
  // several writes or take part of one.
  char buffer[1000];
  DWORD got;
  while (ReadFile(server, buffer, sizeof buffer, &got, nullptr)) all.append(buffer, got);
  *error = GetLastError();
  return all;
}

using PipeTest = MachineRootTest;

TEST_F(PipeTest, ServerReadsWhatTheClientWroteThenTheEndOfData) {
  HANDLE server = CreatePipe();
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  // The client runs on a thread, so its open may come before or after ConnectNamedPipe. The writes
  // split a CR LF and add a 5000-byte run longer than the read buffer, yet they must join into one
  // stream in order.
  std::thread client([] {
    HANDLE h = OpenClient();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(Write(h, "first\r"));
    EXPECT_TRUE(Write(h, "\nsecond"));
    EXPECT_TRUE(Write(h, std::string(5000, 'x')));
    CloseHandle(h);
  });
  BOOL connected = ConnectNamedPipe(server, nullptr);
  // ERROR_PIPE_CONNECTED means the client got in first, which also counts as connected.
  EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
  DWORD error;
  EXPECT_EQ(ReadToEnd(server, &error), "first\r\nsecond" + std::string(5000, 'x'));
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  client.join();
  // After the client has closed, disconnecting and closing still succeed.
  EXPECT_TRUE(DisconnectNamedPipe(server));
  EXPECT_TRUE(CloseHandle(server));
}

TEST_F(PipeTest, AClientThatCameFirstCountsAsConnected) {
  HANDLE server = CreatePipe();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(Write(client, "hello"));
  char buffer[16];
  DWORD got = 0, available = 0;
  // A peek shows what waits and leaves it there.
  ASSERT_TRUE(PeekNamedPipe(server, buffer, 3, &got, &available, nullptr));
  EXPECT_EQ(std::string(buffer, got), "hel");
  // available counts all five waiting bytes, not just the three copied.
  EXPECT_EQ(available, 5u);
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "hello");
  // Disconnected, the server drops the client: its writes fail, and nobody
  // gets in before the next ConnectNamedPipe.
  EXPECT_TRUE(DisconnectNamedPipe(server));
  EXPECT_FALSE(Write(client, "more"));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  // After the disconnect the peek still succeeds, but it shows nothing.
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 0u);
  // The one instance still belongs to the disconnected server, so a new client is told the pipe is
  // busy, not that it is missing.
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  CloseHandle(client);
  CloseHandle(server);
}

// What a client wrote before it closed is still counted until it is read.
TEST_F(PipeTest, APeekCountsWhatAClosedClientLeft) {
  HANDLE server = CreatePipe();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(Write(client, "last words"));
  CloseHandle(client);
  DWORD available = 0;
  // 10 is the length of the client's one write, still counted after the client closed.
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 10u);
  DWORD error;
  EXPECT_EQ(ReadToEnd(server, &error), "last words");
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  // Once the data is read out, the count is back to 0, though the peek itself still succeeds.
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 0u);
  CloseHandle(server);
}

TEST_F(PipeTest, ASecondClientIsBusyThenWaitsAndIsServed) {
  HANDLE server = CreatePipe();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE first = OpenClient();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // The one instance is taken by the first client, so a second open is refused as busy.
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // A wait shorter than the first client's stay runs out.
  EXPECT_FALSE(WaitNamedPipeA(kName, 1));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  // Waits until the instance is free, which happens only after DisconnectNamedPipe drops the first
  // client; then it opens and writes.
  std::thread second([] {
    ASSERT_TRUE(WaitNamedPipeA(kName, kForever)) << GetLastError();
    HANDLE h = OpenClient();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(Write(h, "second"));
    CloseHandle(h);
  });
  // The first client is already connected, so ConnectNamedPipe does not wait.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(Write(first, "first"));
  CloseHandle(first);
  DWORD error;
  EXPECT_EQ(ReadToEnd(server, &error), "first");
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  // Disconnecting frees the instance for the waiting thread, and the connect that follows accepts
  // it whether it arrives before or after.
  DisconnectNamedPipe(server);
  BOOL connected = ConnectNamedPipe(server, nullptr);
  EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
  EXPECT_EQ(ReadToEnd(server, &error), "second");
  second.join();
  CloseHandle(server);
}

TEST_F(PipeTest, NamesAreNamesNeverPaths) {
  struct Case {
    const char* name;
    DWORD error;
  };
  // Every name here is refused with ERROR_INVALID_NAME: an empty name, . or .. parts, empty parts
  // from doubled or leading separators, a trailing separator, another device prefix, or no prefix
  // at all.
  constexpr auto kCases = std::to_array<Case>({
      {"\\\\.\\pipe\\", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\..", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\.", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\..\\registry.db", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\..\\x", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\a/../../b", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\../x", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\App\\.\\Feed", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\App\\\\Feed", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\App\\", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\/App", ERROR_INVALID_NAME},
      {"\\\\.\\mailslot\\name", ERROR_INVALID_NAME},
      {"pipe", ERROR_INVALID_NAME},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreatePipe(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A name of 80 characters after the prefix fits; 81 are refused with ERROR_FILENAME_EXCED_RANGE.
  std::string longest = std::string("\\\\.\\pipe\\") + std::string(80, 'n');
  HANDLE fits = CreatePipe(longest.c_str());
  EXPECT_NE(fits, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(fits);
  EXPECT_EQ(CreatePipe((longest + "n").c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  // Nothing was made outside the pipe directory.
  struct stat st;
  // These are the files that names with .. would have reached one level above the pipe directory.
  EXPECT_NE(stat((Root() + "/registry.db").c_str(), &st), 0);
  EXPECT_NE(stat((Root() + "/b").c_str(), &st), 0);
  EXPECT_NE(stat((Root() + "/x").c_str(), &st), 0);
}

// A name may have parts, as on Windows: one pipe of the pipe directory, a
// slash the same as a backslash, and no other pipe than the whole name's.
TEST_F(PipeTest, ANameWithPartsIsOnePipe) {
  HANDLE server = CreatePipe("\\\\.\\pipe\\App\\Feed");
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  // The same name in another case and with a slash is the same pipe, so making it again is refused
  // as busy.
  EXPECT_EQ(CreatePipe("\\\\.\\pipe\\app/feed"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // A leading part alone names no pipe.
  EXPECT_EQ(OpenClient("\\\\.\\pipe\\App"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE client = OpenClient("\\\\.\\pipe\\App/Feed");
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  BOOL connected = ConnectNamedPipe(server, nullptr);
  EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
  EXPECT_TRUE(Write(client, "fed"));
  CloseHandle(client);
  DWORD error;
  EXPECT_EQ(ReadToEnd(server, &error), "fed");
  // Its socket is one file of the pipe directory, with nothing beside it.
  std::vector<std::string> files;
  // The whole name maps to one socket file and its lock file in the pipe directory, both
  // upper-cased as the expected list shows.
  for (const auto& entry : std::filesystem::directory_iterator(Root() + "/pipe"))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"APP%5CFEED", "APP%5CFEED.lock"}));
  CloseHandle(server);
}

TEST_F(PipeTest, NamesMatchWithoutRegardToCase) {
  // The prefix may differ in case too.
  HANDLE server = CreatePipe("\\\\.\\PIPE\\Mixed.Case-Name");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreatePipe("\\\\.\\pipe\\mixed.case-name"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // The UTF-16 call finds the pipe made through the 8-bit call, despite the different case.
  HANDLE client = CreateFileW(u"\\\\.\\pipe\\MIXED.CASE-NAME", GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(PipeTest, ClientErrors) {
  // Before any server exists, both opening and waiting report the name as not found.
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(WaitNamedPipeA(kName, kForever));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE server = CreatePipe();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // The pipe is inbound: a client cannot read, the server cannot write.
  EXPECT_EQ(CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A client may only open an existing pipe; CREATE_ALWAYS is refused as a parameter error.
  EXPECT_EQ(CreateFileA(kName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  char buffer[4];
  DWORD done;
  // With no client connected yet, the server cannot read and gets ERROR_PIPE_LISTENING.
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
  EXPECT_FALSE(WriteFile(server, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // ConnectNamedPipe belongs to the server end; on a client handle it reports an invalid handle.
  EXPECT_FALSE(ConnectNamedPipe(client, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The server's end goes away: the client's writes fail, the name is gone.
  CloseHandle(server);
  EXPECT_FALSE(Write(client, "late"));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(client);
  // With the server end closed, the name no longer exists.
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeTest, ParametersBeyondTheOneInboundByteInstanceAreRefused) {
  struct Case {
    DWORD open_mode, pipe_mode, instances;
  };
  constexpr auto kCases = std::to_array<Case>({
      {PIPE_ACCESS_DUPLEX, 0, 1},
      {PIPE_ACCESS_OUTBOUND, 0, 1},
      {PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1},
      {PIPE_ACCESS_INBOUND, PIPE_NOWAIT, 1},
      {PIPE_ACCESS_INBOUND, 0, 2},
      {PIPE_ACCESS_INBOUND, 0, PIPE_UNLIMITED_INSTANCES},
  });
  for (const Case& c : kCases) {
    // Folds the three fields into one number, only to tell the failing row apart in the trace.
    SCOPED_TRACE(c.open_mode * 100 + c.pipe_mode * 10 + c.instances);
    // Each row departs from the inbound, byte, blocking, single-instance pipe in one way, and each
    // is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CreateNamedPipeA(kName, c.open_mode, c.pipe_mode, c.instances, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(PipeTest, CancelEndsAWaitOrReadInProgressOrTheNextOne) {
  HANDLE server = CreatePipe();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Before the call: the call fails at once, and only that one.
  ASSERT_TRUE(CancelIoEx(server, nullptr));
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  // The waiter blocks in ConnectNamedPipe with no client until the cancel ends it. A cancel that
  // landed first would fail its call just the same, as the previous step shows, so the order of
  // the two threads does not matter.
  std::thread waiter([server] {
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  });
  ASSERT_TRUE(CancelIoEx(server, nullptr));
  waiter.join();

  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // The read waits for data that never comes until the cancel ends it; as with the connect, the
  // cancel may land before or during the call.
  std::thread reader([server] {
    char buffer[8];
    DWORD got;
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  });
  ASSERT_TRUE(CancelIoEx(server, nullptr));
  reader.join();
  // The client stays connected after a cancelled read.
  ASSERT_TRUE(Write(client, "kept"));
  char buffer[8];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "kept");
  // A client there already answers a cancelled ConnectNamedPipe, which waits
  // for nothing; the cancel then fails the next read.
  ASSERT_TRUE(CancelIoEx(server, nullptr));
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  // CancelIoEx belongs to the server end; on a client handle it fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CancelIoEx(client, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(client);
  CloseHandle(server);
}

// A client of another account may write where the descriptor lets every
// account write, and may never make a second instance of the pipe.
TEST_F(PipeTest, AnotherAccountWritesButCannotMakeAnInstance) {
  constexpr uid_t kNobody = 65534;
  // The same test program, started as the child with role other, drops to kNobody's group and
  // user. It then writes through the descriptor that lets every authenticated account write, and
  // is refused both making the pipe and opening one with default security.
  if (ChildRole() == "other") {
    ASSERT_EQ(setgid(kNobody), 0);
    ASSERT_EQ(setuid(kNobody), 0);
    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(Write(client, "from nobody"));
    // The descriptor gives this account only the right to write, so making an instance is denied
    // rather than reported busy.
    EXPECT_EQ(CreatePipe(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Default security keeps other accounts out.
    EXPECT_EQ(OpenClient("\\\\.\\pipe\\Private"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(client);
    return;
  }
  // setgid and setuid in the child need root; without root the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(chmod(Root().c_str(), 0755), 0);  // the other account must reach the pipes
  EveryoneMayWrite sa;
  HANDLE server = CreatePipe(kName, sa.get());
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE private_pipe = CreatePipe("\\\\.\\pipe\\Private");
  ASSERT_NE(private_pipe, INVALID_HANDLE_VALUE);
  // The child starts only after both pipes exist, so its opens find them.
  vlt::testing::ChildProcess other = StartChild("other");
  BOOL connected = ConnectNamedPipe(server, nullptr);
  EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
  DWORD error;
  EXPECT_EQ(ReadToEnd(server, &error), "from nobody");
  EXPECT_EQ(other.WaitExitCode(), 0);
  // The creator's own account is told the one instance is taken.
  EXPECT_EQ(CreatePipe(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  CloseHandle(private_pipe);
  CloseHandle(server);
}

TEST_F(PipeTest, ThePipeOfAKilledServerCanBeMadeAgain) {
  // As the server child, it makes the pipe, signals ready, and waits in pause until it is killed,
  // so the pipe ends with its process and never sees CloseHandle.
  if (ChildRole() == "server") {
    HANDLE server = CreatePipe();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    Signal("ready");
    pause();
    return;
  }
  vlt::testing::ChildProcess server = StartChild("server");
  ASSERT_TRUE(server.WaitFor("ready"));
  // While the child lives, its pipe is taken.
  EXPECT_EQ(CreatePipe(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  server.Kill();
  server.Wait();
  // Once the child is killed and reaped, the name is not found, and the pipe can be made and
  // opened again.
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE again = CreatePipe();
  ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE client = OpenClient();
  EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(client);
  CloseHandle(again);
}

}  // namespace
