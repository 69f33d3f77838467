// The running service TQ as the message server drives it: handler objects
// created through COM by their ProgIDs from a service started on the test's
// machine root, records delivered to them, and what the configured event
// definitions and tasks make of them: a counter's ceiling record, a
// command's effect, an expiry found by the service's tick, the lines of a
// pipe's client and the traffic through a relay, each read back from the
// real buffer; and a relay whose forward server stops reading or never
// answers.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "MessageHandler.h"
#include "TQService.h"
#include "buffer_fixture.h"
#include "gtest/gtest.h"
#include "loopback.h"
#include "machine_root_test.h"
#include "vlt/com.h"
#include "vlt/pipe.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace {

using namespace std::literals;
using qntest::Record;
using tq::testing::kEventsKey;
using tq::testing::kTasksKey;
using tq::testing::WriteMachineKey;
using vlt::testing::LoopbackSocket;
using vlt::testing::ProgramPath;

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr int kDeadlineMs = 60000;

std::u16string U16(const std::string& str) { return vlt::Utf8ToUtf16(str); }

// What the tests compare of a generated record: the ids (a connection, a
// transmission), the line (a line number, a length) and the message.
struct Fields {
  DWORD dwPID;
  DWORD dwTID;
  ULONG ulLine;
  std::string msg;
  bool operator==(const Fields&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << f.dwPID << "." << f.dwTID << " [" << f.ulLine << "] <" << f.msg << ">";
}

std::vector<Fields> FieldsOf(const std::vector<Record>& records) {
  std::vector<Fields> fields;
  for (const Record& r : records) fields.push_back({r.dwPID, r.dwTID, r.ulLine, r.msg});
  return fields;
}

// Polls CONDITION until it holds or the deadline has passed; whether it holds.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A record as a program logged it, as the message server hands it on.
struct Delivered {
  std::u16string context;
  std::u16string msg;
  ULONGLONG ftTime = vlt::Now();
};

// A handler object of the running TQ, created by its ProgID as the message
// server creates it, and bound.
class Handler {
 public:
  Handler(LPCWSTR pszProgId, LPCWSTR pszInitString) {
    CLSID clsid = {};
    EXPECT_EQ(CLSIDFromProgID(pszProgId, &clsid), S_OK);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IQNToMH,
                               reinterpret_cast<void**>(&m_pHandler)),
              S_OK);
    if (m_pHandler != nullptr) m_hrInit = m_pHandler->OnInitialize(u"Route", pszInitString);
  }
  ~Handler() {
    if (m_pHandler != nullptr) m_pHandler->Release();
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  HRESULT Initialized() const { return m_hrInit; }

  // Delivers RECORDS in one call; OnReceive's result. *pusHandled: the
  // count that the call gives back.
  HRESULT Deliver(std::vector<Delivered> records, USHORT* pusHandled = nullptr) {
    std::vector<tagQN_LOG_MESSAGE> alm;
    for (Delivered& r : records) {
      tagQN_LOG_MESSAGE lm = {};
      lm.dwlTime = r.ftTime;
      lm.ulMsgType = 0x10;
      lm.dwPID = 4312;
      lm.dwTID = 5120;
      lm.pszComponent = m_strComponent.data();
      lm.pszContext = r.context.data();
      lm.pszMachine = m_strMachine.data();
      lm.pszProcess = m_strProcess.data();
      lm.pszMsg = r.msg.data();
      alm.push_back(lm);
    }
    USHORT usCount = static_cast<USHORT>(alm.size());
    const HRESULT hr = m_pHandler->OnReceive(&usCount, alm.data());
    if (pusHandled != nullptr) *pusHandled = usCount;
    return hr;
  }

 private:
  IQNToMH* m_pHandler = nullptr;
  HRESULT m_hrInit = E_FAIL;
  std::u16string m_strComponent = u"VLT.APP.Storage";
  std::u16string m_strMachine = u"FILESERVER01";
  std::u16string m_strProcess = u"/opt/storage/monitor";
};

class RunningTQTest : public qntest::BufferTest {
 protected:
  void SetUp() override {
    BufferTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    EXPECT_TRUE(tq::testing::StopTQ());
    CoUninitialize();
    BufferTest::TearDown();
  }

  // Installs TQ as a service and starts it: it loads the configuration
  // written so far. True when it runs. With BDEBUG, the service's debug
  // switch is on (its components write the first record of each error).
  static bool StartService(bool bDebug = false) {
    return tq::testing::RunTQ({"-Service"}) == 0 &&
           (!bDebug || tq::testing::RunTQ({"-Debug"}) == 0) && tq::testing::StartTQ();
  }

  // The records of CONTEXT that have reached the buffer, once there are at
  // least COUNT of them (all there are when the deadline passes first).
  std::vector<Record> RecordsOf(std::string_view context, size_t count) {
    std::vector<Record> matching;
    WaitUntil([&] {
      for (Record& r : Drain())
        if (r.context == context) matching.push_back(std::move(r));
      return matching.size() >= count;
    });
    return matching;
  }

  std::string Path(std::string_view name) const { return Root() + "/" + std::string(name); }

  // A relay "Relay" on a free port in front of 127.0.0.1 at FORWARDPORT.
  static void ConfigureRelay(UINT nForwardPort) {
    WriteMachineKey(std::u16string(kEventsKey) + u"\\Socket Interception\\Relay",
                    {{u"ListenOnPort", u"0"},
                     {u"ForwardToIP", u"127.0.0.1"},
                     {u"ForwardToPort", U16(std::to_string(nForwardPort)).c_str()}});
  }

  // A stopwatch "Job" that expires 5 seconds after its START.
  static void ConfigureStopwatch() {
    WriteMachineKey(std::u16string(kEventsKey) + u"\\Message Timing\\Job",
                    {{u"EventId", u"$LMCX$"}, {u"Timeout", u"5"}});
  }

  // Starts it with a START of a minute ago, long past its expiry, so that
  // nothing waits for the clock: the service's next tick finds it expired.
  static void StartExpiredStopwatch() {
    Handler handler(u"Skerra", u"Message Timing\\Job:START");
    ASSERT_EQ(handler.Initialized(), S_OK);
    EXPECT_EQ(
        handler.Deliver({{u"backup", u"begins", vlt::Now() - 60 * vlt::kFileTimeUnitsPerSecond}}),
        S_OK);
  }
};

// A counting definition with a ceiling counts what a Skerra object is given
// across its calls, per event id: one ceiling record, from the service.
TEST_F(RunningTQTest, ACountingDefinitionReachesItsCeiling) {
  WriteMachineKey(std::u16string(kEventsKey) + u"\\Message Counting\\Disk",
                  {{u"EventId", u"$LMCX$"}, {u"Ceiling", u"3"}});
  ASSERT_TRUE(StartService());
  {
    Handler handler(u"Skerra", u"Message Counting\\Disk:INC");
    ASSERT_EQ(handler.Initialized(), S_OK);
    // "C:" counts to 2, then on to 3 (the ceiling) and 4; "D:" stays at 2.
    const std::vector<Delivered> batch = {{u"C:", u"full"}, {u"D:", u"full"}, {u"C:", u"full"}};
    USHORT usHandled = 0;
    EXPECT_EQ(handler.Deliver(batch, &usHandled), S_OK);
    EXPECT_EQ(usHandled, batch.size());
    EXPECT_EQ(handler.Deliver(batch, &usHandled), S_OK);
    EXPECT_EQ(usHandled, batch.size());
  }
  ASSERT_TRUE(tq::testing::StopTQ());  // everything it writes is in the buffer

  const std::vector<Record> records = RecordsOf("Disk", 1);
  ASSERT_EQ(FieldsOf(records),
            (std::vector<Fields>{{0, 0, 0, "Counter <Disk> reached ceiling <3>."}}));
  EXPECT_EQ(records[0].process, "Skerra");
  EXPECT_EQ(records[0].component, "Message Counting");
  EXPECT_EQ(records[0].module, "Message Counting");
  EXPECT_EQ(records[0].file, "Disk");
}

// A command task runs its command for every record a Torvik object is given;
// a record's message reaches the command as one argument, whatever shell
// syntax it holds, and runs nothing.
TEST_F(RunningTQTest, ACommandTaskRunsForEveryRecord) {
  const std::string strOut = Path("out");
  const std::string strMarker = Path("marker");
  WriteMachineKey(std::u16string(kTasksKey) + u"\\Command Execution\\Append",
                  {{u"CmdLine", U16("printf '%s\\n' $LMMSG:@$ >> " + strOut).c_str()}});
  ASSERT_TRUE(StartService());
  const std::vector<std::string> messages = {
      "disk full",
      "a; touch " + strMarker,
      "$(touch " + strMarker + ") `touch " + strMarker + "` | touch " + strMarker + " > " +
          strMarker,
  };
  {
    Handler handler(u"Torvik", u"Command Execution\\Append");
    ASSERT_EQ(handler.Initialized(), S_OK);
    std::vector<Delivered> batch;
    for (const std::string& strMessage : messages) batch.push_back({u"job", U16(strMessage)});
    USHORT usHandled = 0;
    EXPECT_EQ(handler.Deliver(batch, &usHandled), S_OK);
    EXPECT_EQ(usHandled, batch.size());
  }

  // The commands run on their own, in no set order: one line each.
  std::vector<std::string> lines;
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream out(strOut);
    lines.clear();
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines.size() >= messages.size();
  }));
  std::vector<std::string> expected = messages;
  std::sort(expected.begin(), expected.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected);
  struct stat st;
  EXPECT_NE(stat(strMarker.c_str(), &st), 0);
}

// A START with no STOP: the service's tick finds the stopwatch expired. The
// tick is shortened by the platform's timer scale.
TEST_F(RunningTQTest, AStopwatchWithoutStopExpiresAtTheServicesTick) {
  ConfigureStopwatch();
  ASSERT_EQ(setenv("VLT_TIMER_SCALE", "1000", 1), 0);  // its 5-second tick every 5 ms
  const bool bStarted = StartService();
  unsetenv("VLT_TIMER_SCALE");
  ASSERT_TRUE(bStarted);
  StartExpiredStopwatch();
  const std::vector<Record> records = RecordsOf("Job", 1);
  ASSERT_EQ(FieldsOf(records), (std::vector<Fields>{{0, 0, 0, "Timer <Job> expired."}}));
  EXPECT_EQ(records[0].ulMsgType, 0x20u);  // E
  EXPECT_EQ(records[0].process, "Skerra");
}

// A File Interception definition's pipe, fed from a shell through vltpipe:
// every line is a record, the text left at the end too, with its
// connection and line number and its text as it came.
TEST_F(RunningTQTest, LinesWrittenToTheDefinitionsPipeBecomeRecords) {
  WriteMachineKey(std::u16string(kEventsKey) + u"\\File Interception\\Feed",
                  {{u"Pipename", u"Feed"}, {u"LMPID#", u"$Connection$"}});
  ASSERT_TRUE(StartService());
  // The pipe is made by the definition's own thread, soon after the start.
  EXPECT_TRUE(WaitUntil([] {
    return WaitNamedPipeA("\\\\.\\pipe\\Feed", kDeadlineMs) ||
           GetLastError() != ERROR_FILE_NOT_FOUND;
  }));
  const vlt::testing::ProgramResult fed = vlt::testing::RunProgram(
      {"/bin/sh", "-c", "printf 'one\\r\\ntwo $LMMSG$ ^$\\r\\ntail' | \"$0\" Feed",
       ProgramPath("vltpipe")});
  ASSERT_EQ(fed.exit_code, 0);

  const std::vector<Record> records = RecordsOf("Feed", 3);
  EXPECT_EQ(
      FieldsOf(records),
      (std::vector<Fields>{{1, 0, 1, "one"}, {1, 0, 2, "two $LMMSG$ ^$"}, {1, 0, 3, "tail"}}));
}

// Waits until FD can be read; false after the deadline.
bool Readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, kDeadlineMs) == 1;
}

LoopbackSocket AcceptOn(const LoopbackSocket& listening) {
  return LoopbackSocket(
      Readable(listening.fd()) ? accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
}

// Reads until SIZE bytes have come, the peer closed or the deadline passed.
std::string Receive(const LoopbackSocket& s, size_t size) {
  std::string received;
  char buffer[4096];
  ssize_t n = 1;
  while (received.size() < size && n > 0 && Readable(s.fd())) {
    n = recv(s.fd(), buffer, sizeof buffer, 0);
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

// Whether the peer closes S (nothing more comes) before the deadline.
bool PeerCloses(const LoopbackSocket& s) {
  char c;
  return Readable(s.fd()) && recv(s.fd(), &c, 1, 0) == 0;
}

// A TCP socket of a process: its state as the kernel's table writes it
// ("0A" listening, "02" connecting) and its ports.
struct TcpSocket {
  std::string state;
  UINT nLocalPort;
  UINT nRemotePort;
};

// The TCP sockets of process PID, from its descriptors and the kernel's
// socket table.
std::vector<TcpSocket> TcpSocketsOf(pid_t pid) {
  const std::string strProc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(strProc + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  auto port = [](const std::string& address) {
    return static_cast<UINT>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  std::ifstream table(strProc + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::vector<TcpSocket> sockets;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (inodes.contains(inode)) sockets.push_back({state, port(local), port(remote)});
  }
  return sockets;
}

// The TCP port that process PID listens on; 0 unless it listens on exactly
// one.
UINT ListeningPort(pid_t pid) {
  std::vector<UINT> ports;
  for (const TcpSocket& s : TcpSocketsOf(pid))
    if (s.state == "0A") ports.push_back(s.nLocalPort);
  return ports.size() == 1 ? ports[0] : 0;
}

pid_t TQProcess() { return static_cast<pid_t>(tq::testing::TQStatus().dwProcessId); }

// A Socket Interception relay in the running service, between a client and
// a server of the test: bytes pass both ways (a zero byte too), the client's
// close closes the server's side, and each chunk and the close is a record.
TEST_F(RunningTQTest, ARelayPassesAndRecordsTheTrafficBothWays) {
  const LoopbackSocket server = vlt::testing::BindLoopback(/*listening=*/true);
  ASSERT_GE(server.fd(), 0);
  ConfigureRelay(server.Port());
  ASSERT_TRUE(StartService());
  const UINT nRelayPort = ListeningPort(TQProcess());
  ASSERT_NE(nRelayPort, 0u);

  LoopbackSocket client = vlt::testing::ConnectToLoopback(nRelayPort);
  ASSERT_GE(client.fd(), 0);
  const LoopbackSocket relayed = AcceptOn(server);  // the relay's own connection
  ASSERT_GE(relayed.fd(), 0);
  const std::string strRequest = "ping\0pong?"s;
  ASSERT_EQ(send(client.fd(), strRequest.data(), strRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(strRequest.size()));
  EXPECT_EQ(Receive(relayed, strRequest.size()), strRequest);
  ASSERT_EQ(send(relayed.fd(), "pong", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(Receive(client, 4), "pong");
  client.Close();
  EXPECT_TRUE(PeerCloses(relayed));

  const std::vector<Record> records = RecordsOf("Relay", 3);
  EXPECT_EQ(FieldsOf(records),
            (std::vector<Fields>{
                {1, 1, 10, "C==>S[10]:ping"},
                {1, 1, 4, "C<==S[4]:pong"},
                {1, 0, 0,
                 "C==>S[0]:Received 'close' notification - closing/deleting both client and "
                 "server interceptor sockets."},
            }));
}

// Sends zero bytes on S, a megabyte at a time, until a send fails because
// the relay closed the connection (true) or the relay has held it for the
// deadline or a gigabyte went (false).
bool SendUntilClosed(const LoopbackSocket& s) {
  const timeval limit{kDeadlineMs / 1000, 0};
  setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string strPiece(1 << 20, '\0');
  for (int i = 0; i < 1024; ++i)
    if (send(s.fd(), strPiece.data(), strPiece.size(), MSG_NOSIGNAL) < 0) return errno != EAGAIN;
  return false;
}

// A forward server that stops reading holds the relay, and with it the run
// thread, only for the send's bound (shortened here): that pair is closed
// with error 2174, and the other connections and the ticks go on.
TEST_F(RunningTQTest, AForwardServerThatStopsReadingHoldsTheRelayOnlyForABound) {
  const LoopbackSocket server = vlt::testing::BindLoopback(/*listening=*/true);
  ASSERT_GE(server.fd(), 0);
  ConfigureRelay(server.Port());
  ConfigureStopwatch();
  ASSERT_EQ(setenv("VLT_TIMER_SCALE", "1000", 1), 0);
  ASSERT_EQ(setenv("VLT_SOCKET_SEND_TIMEOUT", "200", 1), 0);
  const bool bStarted = StartService();
  unsetenv("VLT_TIMER_SCALE");
  unsetenv("VLT_SOCKET_SEND_TIMEOUT");
  ASSERT_TRUE(bStarted);
  const UINT nRelayPort = ListeningPort(TQProcess());
  ASSERT_NE(nRelayPort, 0u);

  const LoopbackSocket flooding = vlt::testing::ConnectToLoopback(nRelayPort);
  ASSERT_GE(flooding.fd(), 0);
  const LoopbackSocket stuck = AcceptOn(server);  // never read
  ASSERT_GE(stuck.fd(), 0);
  bool bClosed = false;
  std::jthread flood([&] { bClosed = SendUntilClosed(flooding); });
  // Another connection, relayed once the relay is free again.
  const LoopbackSocket client = vlt::testing::ConnectToLoopback(nRelayPort);
  ASSERT_GE(client.fd(), 0);
  ASSERT_EQ(send(client.fd(), "ping", 4, MSG_NOSIGNAL), 4);
  const LoopbackSocket relayed = AcceptOn(server);
  ASSERT_GE(relayed.fd(), 0);
  EXPECT_EQ(Receive(relayed, 4), "ping");
  ASSERT_EQ(send(relayed.fd(), "pong", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(Receive(client, 4), "pong");
  flood.join();
  EXPECT_TRUE(bClosed);
  // The ticks go on.
  StartExpiredStopwatch();
  std::vector<Record> records;
  EXPECT_TRUE(WaitUntil([&] {
    for (Record& r : Drain()) records.push_back(std::move(r));
    return std::any_of(records.begin(), records.end(),
                       [](const Record& r) { return r.context == "Job"; });
  }));
  // Without the debug switch only an error's second record is written; the
  // flood's chunk records would fill the buffer with the switch's traces.
  std::vector<std::string> errors;
  for (const Record& r : records)
    if (r.msg.starts_with("#")) errors.push_back(r.msg);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "#2174: Could not forward outgoing data.  See error appendix in online "
                        "help."});
}

// A STOP while the relay waits on the run thread (here for a connection that
// the forward address never answers: its queue of connections is full, so
// the system drops the relay's requests) ends the wait, and the service
// stops at once.
TEST_F(RunningTQTest, AStopEndsAWaitOfTheRelay) {
  LoopbackSocket full = vlt::testing::BindLoopback(/*listening=*/false);
  ASSERT_GE(full.fd(), 0);
  ASSERT_EQ(listen(full.fd(), 0), 0);  // one connection fills its queue
  const LoopbackSocket filler = vlt::testing::ConnectToLoopback(full.Port());
  ASSERT_GE(filler.fd(), 0);
  ASSERT_TRUE(Readable(full.fd()));  // the filler is queued
  ConfigureRelay(full.Port());
  ASSERT_TRUE(StartService(/*bDebug=*/true));
  const pid_t pid = TQProcess();
  const UINT nRelayPort = ListeningPort(pid);
  ASSERT_NE(nRelayPort, 0u);
  const LoopbackSocket client = vlt::testing::ConnectToLoopback(nRelayPort);
  ASSERT_GE(client.fd(), 0);
  // The relay's connection waits for an answer that never comes (the system
  // would give up only after two minutes).
  ASSERT_TRUE(WaitUntil([&] {
    for (const TcpSocket& s : TcpSocketsOf(pid))
      if (s.state == "02" && s.nRemotePort == full.Port()) return true;
    return false;
  }));
  ASSERT_TRUE(tq::testing::StopTQ());
  EXPECT_TRUE(PeerCloses(client));

  std::vector<std::string> errors;
  for (const Record& r : Drain())
    if (r.msg.starts_with("#") || r.msg.starts_with("ENSURE")) errors.push_back(r.msg);
  const std::string strError = "#2163: Could not connect to server: IP=<127.0.0.1> Port=<" +
                               std::to_string(full.Port()) + ">.";
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "ENSURE(psockServer->Connect(m_strFTIP, _wtoi(m_strFTPort))) == FALSE, "
                        "last error 10004.",
                        strError,
                        strError + "  See error appendix in online help.",
                    }));
}

}  // namespace
