// Socket Interception: a relay in front of a real echo server on loopback,
// clients talking through it, the records of each chunk and of the close
// read back from the buffer, and the relay's errors.
#include "SocketEvent.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TrackerTest.h"
#include "gtest/gtest.h"
#include "loopback.h"
#include "vlt/msgloop.h"
#include "vlt/testhooks.h"
#include "vlt/text.h"

namespace {

using namespace std::literals;
using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::SecondRecord;
using tq::testing::TrackerTest;
using tq::testing::WriteEventKey;
using vlt::testing::BindLoopback;
using vlt::testing::ConnectToLoopback;
using vlt::testing::LoopbackEchoServer;
using vlt::testing::LoopbackSocket;

// A request with bytes above 127 and a zero byte: the record's text ends at
// the zero, its length and the relay take every byte.
const std::string kRequest = "GET /\xE9t\xE9\0after the zero"s;

constexpr char kClose[] =
    "Received 'close' notification - closing/deleting both client and server interceptor sockets.";

// A client of the relay on a thread of its own: sends each request, reads
// back as many bytes as it sent, and closes (with a reset when asked).
class Client {
 public:
  Client(UINT port, std::vector<std::string> requests, bool bReset = false)
      : m_thread([this, port, requests = std::move(requests), bReset] {
          LoopbackSocket s = ConnectToLoopback(port);
          const int fd = s.fd();
          if (fd >= 0) {
            for (const std::string& request : requests) {
              send(fd, request.data(), request.size(), MSG_NOSIGNAL);
              std::string reply;
              char buffer[65536];
              ssize_t n = 1;
              while (reply.size() < request.size() && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                reply.append(buffer, static_cast<size_t>(n));
              m_replies.push_back(reply);
              if (n <= 0) break;
            }
            if (requests.empty()) {  // waits for the relay to close it
              char c;
              m_bClosedByRelay = recv(fd, &c, 1, 0) == 0;
            }
          }
          if (bReset) {
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          }
          s.Close();
          m_bDone = true;
        }) {}
  ~Client() { m_thread.join(); }
  bool Done() const { return m_bDone.load(); }
  // Only once Done.
  const std::vector<std::string>& Replies() const { return m_replies; }
  bool ClosedByRelay() const { return m_bClosedByRelay; }

 private:
  std::vector<std::string> m_replies;
  bool m_bClosedByRelay = false;
  std::atomic<bool> m_bDone{false};
  std::thread m_thread;
};

// Runs this thread's message loop, which drives the relay, until DONE holds.
void PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  UINT_PTR timer = SetTimer(nullptr, 0, 20, nullptr);  // wakes the wait to look again
  MSG msg;
  while (!done() && std::chrono::steady_clock::now() < deadline &&
         GetMessageW(&msg, nullptr, 0, 0) > 0)
    DispatchMessageW(&msg);
  KillTimer(nullptr, timer);
  EXPECT_TRUE(done()) << "the relay did not finish in time";
}

CSocketEventDef* Relay() {
  for (CEventDef* pEventDef : g_globals.m_aptrEventDefs)
    if (pEventDef->m_strName == u"Relay") return static_cast<CSocketEventDef*>(pEventDef);
  return nullptr;
}

UINT RelayPort() {
  std::u16string strAddress;
  UINT nPort = 0;
  EXPECT_TRUE(Relay()->GetSockName(strAddress, nPort));
  return nPort;
}

// A relayed chunk or close as the record shows it.
struct Chunk {
  DWORD dwConnection;
  DWORD dwTransmission;
  ULONG ulLength;
  std::string msg;
  bool operator==(const Chunk&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Chunk& c) {
  return os << c.dwConnection << "." << c.dwTransmission << " [" << c.ulLength << "] <" << c.msg
            << ">";
}

std::vector<Chunk> Chunks(const std::vector<Record>& records) {
  std::vector<Chunk> chunks;
  for (const Record& r : records)
    if (r.context == "Relay" && r.ulMsgType == 0x2)  // V: the relay's own records
      chunks.push_back({r.dwPID, r.dwTID, r.ulLine, r.msg});
  return chunks;
}

class SocketInterceptionTest : public TrackerTest {
 protected:
  // The relay "Relay" on a free port in front of FORWARDPORT.
  static void ConfigureRelay(UINT nForwardPort, LPCWSTR pszForwardIP = u"127.0.0.1") {
    const std::u16string strPort = vlt::Utf8ToUtf16(std::to_string(nForwardPort));
    WriteEventKey(u"Socket Interception\\Relay", {{u"ListenOnPort", u"0"},
                                                  {u"ForwardToIP", pszForwardIP},
                                                  {u"ForwardToPort", strPort.c_str()}});
  }
};

TEST_F(SocketInterceptionTest, TrafficBothWaysAndTheClose) {
  if (ChildRole() == kWriter) {
    LoopbackEchoServer server;
    ConfigureRelay(server.Port(), u"localhost");  // a host name: its first address
    ASSERT_TRUE(InitEventTracker());
    {
      Client client(RelayPort(), {kRequest, "second"});
      PumpUntil([&] { return client.Done() && server.Ended() == 1; });
      EXPECT_EQ(client.Replies(), (std::vector<std::string>{kRequest, "second"}));
    }
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  const auto ulSize = static_cast<ULONG>(kRequest.size());
  const std::string strSize = std::to_string(ulSize);
  EXPECT_EQ(Chunks(RunChild()), (std::vector<Chunk>{
                                    {1, 1, ulSize, "C==>S[" + strSize + "]:GET /\xC3\xA9t\xC3\xA9"},
                                    {1, 1, ulSize, "C<==S[" + strSize + "]:GET /\xC3\xA9t\xC3\xA9"},
                                    {1, 2, 6, "C==>S[6]:second"},
                                    {1, 2, 6, "C<==S[6]:second"},
                                    {1, 0, 0, std::string("C==>S[0]:") + kClose},
                                }));
}

// A request of more bytes than one receive takes goes through in several
// chunks, each with its record, numbered on; both ways it arrives whole and
// in order.
TEST_F(SocketInterceptionTest, ARequestLargerThanAReceiveGoesInChunks) {
  // Digits and commas, no zero byte: each record holds its chunk's bytes.
  std::string strLarge;
  for (int i = 0; strLarge.size() < 40000; ++i) strLarge += std::to_string(i) + ",";
  if (ChildRole() == kWriter) {
    LoopbackEchoServer server;
    ConfigureRelay(server.Port());
    ASSERT_TRUE(InitEventTracker());
    {
      Client client(RelayPort(), {strLarge});
      PumpUntil([&] { return client.Done() && server.Ended() == 1; });
      EXPECT_EQ(client.Replies(), std::vector<std::string>{strLarge});
    }
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  const std::vector<Chunk> chunks = Chunks(RunChild());
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back(), (Chunk{1, 0, 0, std::string("C==>S[0]:") + kClose}));
  for (const std::string strDirection : {"C==>S", "C<==S"}) {
    SCOPED_TRACE(strDirection);
    std::string strJoined;
    DWORD dwChunks = 0;
    for (const Chunk& c : chunks) {
      if (c.dwTransmission == 0 || !c.msg.starts_with(strDirection)) continue;
      EXPECT_EQ(c.dwTransmission, ++dwChunks);
      EXPECT_LE(c.ulLength, 8191u);
      const std::string strHead = strDirection + "[" + std::to_string(c.ulLength) + "]:";
      ASSERT_TRUE(c.msg.starts_with(strHead)) << c;
      EXPECT_EQ(c.msg.size() - strHead.size(), c.ulLength);
      strJoined += c.msg.substr(strHead.size());
    }
    EXPECT_GE(dwChunks, 5u);  // 40000 bytes in receives of 8191 at most
    EXPECT_EQ(strJoined, strLarge);
  }
}

TEST_F(SocketInterceptionTest, TheServerClosesFirst) {
  if (ChildRole() == kWriter) {
    LoopbackEchoServer server(/*closeAfterFirstChunk=*/true);
    ConfigureRelay(server.Port());
    ASSERT_TRUE(InitEventTracker());
    {
      Client client(RelayPort(), {"bye"});
      PumpUntil([&] { return client.Done() && server.Ended() == 1; });
    }
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  EXPECT_EQ(Chunks(RunChild()), (std::vector<Chunk>{
                                    {1, 1, 3, "C==>S[3]:bye"},
                                    {1, 0, 0, std::string("C<==S[0]:") + kClose},
                                }));
}

TEST_F(SocketInterceptionTest, SeveralConnectionsAtOnce) {
  if (ChildRole() == kWriter) {
    LoopbackEchoServer server;
    ConfigureRelay(server.Port());
    ASSERT_TRUE(InitEventTracker());
    {
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < 4; ++i)
        clients.push_back(
            std::make_unique<Client>(RelayPort(), std::vector<std::string>{"a", "bc"}));
      PumpUntil([&] {
        for (auto& c : clients)
          if (!c->Done()) return false;
        return server.Ended() == 4;
      });
      for (auto& c : clients) EXPECT_EQ(c->Replies(), (std::vector<std::string>{"a", "bc"}));
    }
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  // Each connection has its number and its own chunks in order.
  std::vector<Chunk> chunks = Chunks(RunChild());
  EXPECT_EQ(chunks.size(), 4u * 5);
  for (DWORD dwConnection = 1; dwConnection <= 4; ++dwConnection) {
    SCOPED_TRACE(dwConnection);
    std::vector<Chunk> own;
    for (const Chunk& c : chunks)
      if (c.dwConnection == dwConnection) own.push_back(c);
    EXPECT_EQ(own, (std::vector<Chunk>{
                       {dwConnection, 1, 1, "C==>S[1]:a"},
                       {dwConnection, 1, 1, "C<==S[1]:a"},
                       {dwConnection, 2, 2, "C==>S[2]:bc"},
                       {dwConnection, 2, 2, "C<==S[2]:bc"},
                       {dwConnection, 0, 0, std::string("C==>S[0]:") + kClose},
                   }));
  }
}

TEST_F(SocketInterceptionTest, AForwardAddressThatRefusesClosesTheClient) {
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitEventTracker());
    {
      Client client(RelayPort(), {});
      PumpUntil([&] { return client.Done(); });
      EXPECT_TRUE(client.ClosedByRelay());
    }
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  const LoopbackSocket refusing = BindLoopback(/*listening=*/false);
  ASSERT_GE(refusing.fd(), 0);
  ConfigureRelay(refusing.Port());
  std::vector<Record> records = RunChild();
  EXPECT_TRUE(Chunks(records).empty());
  EXPECT_EQ(ErrorMessages(records),
            std::vector<std::string>{
                SecondRecord("#2163: Could not connect to server: IP=<127.0.0.1> Port=<" +
                             std::to_string(refusing.Port()) + ">.")});
}

TEST_F(SocketInterceptionTest, AResetEndsThePairWithoutACloseRecord) {
  if (ChildRole() == kWriter) {
    LoopbackEchoServer server;
    ConfigureRelay(server.Port());
    ASSERT_TRUE(InitEventTracker());
    {
      Client client(RelayPort(), {"x"}, /*bReset=*/true);
      PumpUntil([&] { return client.Done() && server.Ended() == 1; });
    }
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  std::vector<Record> records = RunChild();
  EXPECT_EQ(Chunks(records),
            (std::vector<Chunk>{{1, 1, 1, "C==>S[1]:x"}, {1, 1, 1, "C<==S[1]:x"}}));
  EXPECT_EQ(
      ErrorMessages(records),
      std::vector<std::string>{SecondRecord("#2172: Notification error on close operation.")});
}

// A failure of the socket layer in the middle of a connection: reported, the
// connection ended or served again, the relay still running.
struct SocketFailureCase {
  const char* pszRole;  // the child's, which injects the failure
  const char* pszCall;
  unsigned nNth;
  int nErr;
  std::vector<std::string> requests;  // none: the client waits for the relay to close it
  std::vector<Chunk> chunks;
  std::string strError;
  DWORD dwNext;  // the number of the connection after it
};

const auto kSocketFailures = std::to_array<SocketFailureCase>({
    // The connection waits in the queue and is taken at the next notification,
    // under the next number.
    {"accept",
     "accept",
     1,
     EMFILE,
     {"x"},
     {{2, 1, 1, "C==>S[1]:x"},
      {2, 1, 1, "C<==S[1]:x"},
      {2, 0, 0, std::string("C==>S[0]:") + kClose}},
     "#2162: Accept operation for client connection request failed.",
     3},
    // The listener's is the first socket made, the server side's the second.
    {"socket", "socket", 2, EMFILE, {}, {}, "#2160: Could not create server side socket.", 2},
    // The chunk is recorded before it is passed on; the pair then ends
    // without a close record.
    {"send",
     "send",
     1,
     EPIPE,
     {"x"},
     {{1, 1, 1, "C==>S[1]:x"}},
     "#2174: Could not forward outgoing data.",
     2},
});

TEST_F(SocketInterceptionTest, AFailureOfTheSocketLayerEndsOnlyItsConnection) {
  for (const SocketFailureCase& c : kSocketFailures) {
    if (ChildRole() != c.pszRole) continue;
    LoopbackEchoServer server;
    ConfigureRelay(server.Port());
    vlt::test::FailCall(c.pszCall, c.nNth, c.nErr);
    ASSERT_TRUE(InitEventTracker());
    const int nServed = c.requests.empty() ? 0 : 1;
    {
      Client client(RelayPort(), c.requests);
      PumpUntil([&] { return client.Done() && server.Ended() == nServed; });
      if (c.requests.empty()) {
        EXPECT_TRUE(client.ClosedByRelay());
      }
    }
    // The relay still serves the next connection.
    {
      Client client(RelayPort(), {"next"});
      PumpUntil([&] { return client.Done() && server.Ended() == nServed + 1; });
      EXPECT_EQ(client.Replies(), std::vector<std::string>{"next"});
    }
    g_globals.m_aptrEventDefs.DeleteAll();
    return;
  }
  for (const SocketFailureCase& c : kSocketFailures) {
    SCOPED_TRACE(c.pszRole);
    std::vector<Record> records = RunChild(c.pszRole);
    std::vector<Chunk> expected = c.chunks;
    for (const Chunk& next :
         std::initializer_list<Chunk>{{c.dwNext, 1, 4, "C==>S[4]:next"},
                                      {c.dwNext, 1, 4, "C<==S[4]:next"},
                                      {c.dwNext, 0, 0, std::string("C==>S[0]:") + kClose}})
      expected.push_back(next);
    EXPECT_EQ(Chunks(records), expected);
    EXPECT_EQ(ErrorMessages(records), std::vector<std::string>{SecondRecord(c.strError)});
  }
}

// A relay that cannot start keeps the service from starting.
TEST_F(SocketInterceptionTest, ARelayThatCannotListen) {
  if (ChildRole() == "noinit") vlt::test::FailCall("socket_init", 1, EIO);
  if (!ChildRole().empty()) {
    EXPECT_FALSE(InitEventTracker());
    return;
  }
  // Another socket listens on the port: the bind fails, not the listen
  // (a port that is only bound elsewhere would be shared, SO_REUSEADDR).
  LoopbackSocket taken = BindLoopback(/*listening=*/true);
  ASSERT_GE(taken.fd(), 0);
  const std::string strPort = std::to_string(taken.Port());
  WriteEventKey(u"Socket Interception\\Relay",
                {{u"ListenOnPort", vlt::Utf8ToUtf16(strPort).c_str()}});
  EXPECT_EQ(
      ErrorMessages(RunChild("fails")),
      std::vector<std::string>{SecondRecord(
          "#2160: Could not create listening socket: IP=<127.0.0.1> Port=<" + strPort + ">.")});
  taken.Close();
  // An address to listen on is never a name.
  WriteEventKey(u"Socket Interception\\Relay",
                {{u"ListenOnIP", u"localhost"}, {u"ListenOnPort", u"0"}});
  EXPECT_EQ(ErrorMessages(RunChild("fails")),
            std::vector<std::string>{SecondRecord(
                "#2160: Could not create listening socket: IP=<localhost> Port=<0>.")});
  EXPECT_EQ(
      ErrorMessages(RunChild("noinit")),
      std::vector<std::string>{SecondRecord("#2150: Could not initialize socket subsystem.")});
}

}  // namespace
