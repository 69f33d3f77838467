#include "vlt/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/socket.h"
#include "loopback.h"
#include "vlt/handle.h"
#include "vlt/msgloop.h"
#include "vlt/testhooks.h"

namespace {

using vlt::testing::LoopbackSocket;

// A plain loopback client of the test: a peer of the sockets under test.
LoopbackSocket ConnectedPeer(UINT port) {
  LoopbackSocket peer = vlt::testing::ConnectToLoopback(port);
  EXPECT_GE(peer.fd(), 0) << errno;
  return peer;
}

void SendFrom(const LoopbackSocket& peer, const std::string& data) {
  ASSERT_EQ(send(peer.fd(), data.data(), data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()));
}

// Closes PEER with a reset instead of a graceful close.
void Reset(LoopbackSocket& peer) {
  linger abort{1, 0};
  setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  peer.Close();
}

// Dispatches this thread's messages until DONE holds; false when 30 seconds
// pass first. A timer wakes the wait now and then to look again. A WM_APP
// thread message sets *MARKER.
bool PumpUntil(const std::function<bool()>& done, bool* marker = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  UINT_PTR timer = SetTimer(nullptr, 0, 20, nullptr);
  MSG msg;
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline || GetMessageW(&msg, nullptr, 0, 0) <= 0) {
      ok = false;
      break;
    }
    if (msg.message == WM_APP && marker != nullptr) *marker = true;
    DispatchMessageW(&msg);
  }
  KillTimer(nullptr, timer);
  return ok;
}

// A connected socket that reads everything it is told of and keeps a log of
// its notifications.
class Recorder : public CSocket {
 public:
  void OnReceive(int nErrorCode) override {
    log += "R";
    char buffer[8192];
    int got = Receive(buffer, sizeof buffer);
    if (got > 0) data.append(buffer, static_cast<size_t>(got));
    if (then) then();
  }
  void OnSend(int nErrorCode) override { log += "W"; }
  void OnConnect(int nErrorCode) override { log += "N" + std::to_string(nErrorCode); }
  void OnClose(int nErrorCode) override {
    log += "C" + std::to_string(nErrorCode);
    closed = true;
  }
  std::string log, data;
  bool closed = false;
  std::function<void()> then;  // after each receive
};

class Listener : public CAsyncSocket {
 public:
  void OnAccept(int nErrorCode) override {
    EXPECT_EQ(nErrorCode, 0);
    accepted.push_back(std::make_unique<Recorder>());
    EXPECT_TRUE(Accept(*accepted.back())) << GetLastError();
  }
  UINT Port() {
    std::u16string address;
    UINT port = 0;
    EXPECT_TRUE(GetSockName(address, port));
    return port;
  }
  std::vector<std::unique_ptr<Recorder>> accepted;
};

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AfxSocketInit());
    ASSERT_TRUE(listener_.Create(0, SOCK_STREAM,
                                 FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT | FD_OOB,
                                 u"127.0.0.1"));
    ASSERT_TRUE(listener_.Listen());
  }
  Listener listener_;
};

TEST_F(SocketTest, EverythingSentIsToldBeforeTheClose) {
  LoopbackSocket client = ConnectedPeer(listener_.Port());
  ASSERT_TRUE(PumpUntil([&] { return !listener_.accepted.empty(); }));
  Recorder& server = *listener_.accepted[0];
  // More than one receive takes, then the close right behind it.
  const std::string sent(100000, 'd');
  SendFrom(client, sent);
  client.Close();
  ASSERT_TRUE(PumpUntil([&] { return server.closed; }));
  EXPECT_EQ(server.data, sent);
  EXPECT_EQ(std::count(server.log.begin(), server.log.end(), 'W'), 1);  // once it was accepted
  EXPECT_EQ(server.log.substr(server.log.size() - 2), "C0");
  EXPECT_EQ(server.log.find('C'), server.log.size() - 2);  // told once
}

TEST_F(SocketTest, AResetIsToldAsAnError) {
  LoopbackSocket client = ConnectedPeer(listener_.Port());
  ASSERT_TRUE(PumpUntil([&] { return !listener_.accepted.empty(); }));
  Reset(client);
  Recorder& server = *listener_.accepted[0];
  ASSERT_TRUE(PumpUntil([&] { return server.closed; }));
  EXPECT_EQ(server.log.substr(server.log.size() - 6), "C" + std::to_string(WSAECONNRESET));
}

TEST_F(SocketTest, ABlockingConnectWaitsForItsEnd) {
  UINT refusing_port;
  {
    LoopbackSocket bound = vlt::testing::BindLoopback(false);  // never listening
    ASSERT_GE(bound.fd(), 0) << errno;
    refusing_port = bound.Port();
    CSocket refused;
    ASSERT_TRUE(refused.Create());
    EXPECT_FALSE(refused.Connect(u"127.0.0.1", refusing_port));
    EXPECT_EQ(CAsyncSocket::GetLastError(), WSAECONNREFUSED);
  }
  // A host name: its first address.
  Recorder client;
  ASSERT_TRUE(client.Create());
  ASSERT_TRUE(client.Connect(u"localhost", listener_.Port())) << CAsyncSocket::GetLastError();
  ASSERT_TRUE(PumpUntil([&] { return !listener_.accepted.empty(); }));
  EXPECT_EQ(client.Send("ping", 4), 4);
  Recorder& server = *listener_.accepted[0];
  ASSERT_TRUE(PumpUntil([&] { return server.data == "ping"; }));
  client.Close();
  ASSERT_TRUE(PumpUntil([&] { return server.closed; }));
  EXPECT_EQ(client.log.find('C'), std::string::npos);  // nothing told after its own Close
}

TEST_F(SocketTest, AnAsynchronousConnectIsToldWhenItEnds) {
  Recorder client;
  ASSERT_TRUE(client.Create());
  if (!client.CAsyncSocket::Connect(u"127.0.0.1", listener_.Port())) {
    ASSERT_EQ(CAsyncSocket::GetLastError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(PumpUntil([&] { return client.log.find('W') != std::string::npos; }));
    EXPECT_EQ(client.log, "N0W");
  }
  ASSERT_TRUE(PumpUntil([&] { return !listener_.accepted.empty(); }));
}

TEST_F(SocketTest, CreateAndListenRefuseWhatTheyCannotHave) {
  LoopbackSocket busy = vlt::testing::BindLoopback(true);
  ASSERT_GE(busy.fd(), 0) << errno;
  const UINT busy_port = busy.Port();
  struct Case {
    LPCWSTR address;
    UINT port;
    int error;
  };
  const auto cases = std::to_array<Case>({
      {u"localhost", 0, WSAEINVAL},  // no name is looked up
      {u"127.0.0.1", 65536, WSAEINVAL},
      {u"127.0.0.1", busy_port, WSAEADDRINUSE},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CAsyncSocket s;
    EXPECT_FALSE(s.Create(c.port, SOCK_STREAM, FD_ACCEPT, c.address));
    EXPECT_EQ(CAsyncSocket::GetLastError(), c.error);
    EXPECT_EQ(s.m_hSocket, INVALID_SOCKET);
  }
  // A port another socket has bound to (and may listen on): bound here as
  // well, but not listened on.
  LoopbackSocket bound(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(bound.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = vlt::testing::LoopbackAddress(0);
  ASSERT_EQ(bind(bound.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  CAsyncSocket second;
  ASSERT_TRUE(second.Create(bound.Port(), SOCK_STREAM, FD_ACCEPT, u"127.0.0.1"));
  ASSERT_EQ(listen(bound.fd(), 5), 0);
  EXPECT_FALSE(second.Listen());
  EXPECT_EQ(CAsyncSocket::GetLastError(), WSAEADDRINUSE);
}

// A socket deleted by another's handler has its messages dropped.
TEST_F(SocketTest, NotificationsOfADeletedSocketAreDropped) {
  LoopbackSocket first = ConnectedPeer(listener_.Port());
  LoopbackSocket second = ConnectedPeer(listener_.Port());
  ASSERT_TRUE(PumpUntil([&] {
    return listener_.accepted.size() == 2 && listener_.accepted[0]->log == "W" &&
           listener_.accepted[1]->log == "W";
  }));
  bool marker_seen = false;
  listener_.accepted[0]->then = [&] {
    listener_.accepted[1].reset();
    // Behind the second's notification, which came in the same round.
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
  };
  // Both have data before the loop looks again, so both are told at once.
  SendFrom(first, "one");
  SendFrom(second, "two");
  ASSERT_TRUE(PumpUntil([&] { return marker_seen; }, &marker_seen));
  EXPECT_EQ(listener_.accepted[0]->data, "one");
}

// A blocking socket of this thread connected to a peer that never reads
// (its connection is never even accepted).
class StuckPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AfxSocketInit());
    ASSERT_GE(peer_.fd(), 0) << errno;
    ASSERT_TRUE(socket_.Create());
    ASSERT_TRUE(socket_.Connect(u"127.0.0.1", peer_.Port())) << CAsyncSocket::GetLastError();
  }
  void TearDown() override { unsetenv("VLT_SOCKET_SEND_TIMEOUT"); }

  // Sends megabytes until a Send fails; its error (0 when a gigabyte went).
  int SendUntilItFails() {
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 1024; ++i)
      if (socket_.Send(piece.data(), static_cast<int>(piece.size())) == SOCKET_ERROR)
        return CAsyncSocket::GetLastError();
    return 0;
  }

  LoopbackSocket peer_ = vlt::testing::BindLoopback(/*listening=*/true);
  CSocket socket_;
};

TEST_F(StuckPeerTest, ASendWhosePeerTakesNothingFailsAfterTheBound) {
  ASSERT_EQ(setenv("VLT_SOCKET_SEND_TIMEOUT", "100", 1), 0);
  EXPECT_EQ(SendUntilItFails(), WSAETIMEDOUT);
}

// Whether thread TID of this process sleeps in poll (as the kernel shows
// the system call it is in).
bool SleepsInPoll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;  // "running"
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// A WM_QUIT for the thread, posted by another thread while the send sleeps,
// or by the thread itself before it, cancels the send and stays in the
// queue for the loop. The bound is the default, so only the WM_QUIT can end
// the send before it.
TEST_F(StuckPeerTest, AWaitingQuitMessageCancelsTheSend) {
  for (bool bFromAnotherThread : {true, false}) {
    SCOPED_TRACE(bFromAnotherThread ? "posted by another thread" : "PostQuitMessage");
    std::thread poster;
    if (bFromAnotherThread) {
      poster = std::thread([thread = GetCurrentThreadId(), tid = gettid()] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!SleepsInPoll(tid) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        PostThreadMessageW(thread, WM_QUIT, 7, 0);
      });
    } else {
      PostQuitMessage(7);
    }
    EXPECT_EQ(SendUntilItFails(), WSAEINTR);
    if (poster.joinable()) poster.join();
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message != WM_QUIT)
      DispatchMessageW(&msg);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
  }
}

// The real failures are tested above with real sockets; here only what no
// errno may do: come out as anything but a Windows Sockets code.
TEST(SocketErrorTest, EveryErrnoBecomesAWindowsSocketsCode) {
  for (int err = 1; err < 134; ++err) {
    SCOPED_TRACE(err);
    const int wsa = vlt::internal::WsaErrorFromErrno(err);
    EXPECT_GE(wsa, 10000);  // the Windows Sockets range
    EXPECT_LT(wsa, 12000);
  }
  EXPECT_EQ(vlt::internal::WsaErrorFromErrno(EROFS), WSAEINVAL);  // one it does not know
}

TEST(SocketInitTest, AFailedStartIsReported) {
  vlt::test::FailCall("socket_init", 1, EIO);
  EXPECT_FALSE(AfxSocketInit());
  EXPECT_EQ(WSAGetLastError(), WSASYSNOTREADY);
  WSADATA data;
  EXPECT_TRUE(AfxSocketInit(&data));
  EXPECT_EQ(data.wVersion, 0x0101);  // 1.1
}

}  // namespace
