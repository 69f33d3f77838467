// The message server: routes read from the registry, where the systemd units
// run the programs, and qnserver as a real process delivering to handler
// objects of the test handler service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buffer_fixture.h"
#include "eventlog_capture.h"
#include "follower.h"
#include "observers.h"
#include "qnipc.h"
#include "quillon.h"
#include "routes.h"
#include "service_root_test.h"
#include "test_handler.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ChildProcess;
using vlt::testing::ChildRole;
using vlt::testing::ProgramPath;
using vlt::testing::Signal;
using vlt::testing::StartChild;

std::u16string GuidText(REFGUID guid) {
  WCHAR sz[39];
  StringFromGUID2(guid, sz, 39);
  return sz;
}

void SetString(HKEY hRoot, const std::u16string& strKey, LPCWSTR pszValue,
               const std::u16string& strData) {
  HKEY hKey;
  ASSERT_EQ(
      RegCreateKeyExW(hRoot, strKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExW(hKey, pszValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(strData.c_str()),
                     static_cast<DWORD>((strData.size() + 1) * sizeof(WCHAR))),
      ERROR_SUCCESS);
  RegCloseKey(hKey);
}

void SetDword(HKEY hRoot, const std::u16string& strKey, LPCWSTR pszValue, DWORD dw) {
  HKEY hKey;
  ASSERT_EQ(
      RegCreateKeyExW(hRoot, strKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExW(hKey, pszValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), sizeof dw),
      ERROR_SUCCESS);
  RegCloseKey(hKey);
}

std::u16string RouteKey(const std::u16string& strName) {
  return std::u16string(kRoutesKey) + u"\\" + strName;
}

// A route's values: name and text (a DWORD when the text is empty and the
// number is given).
struct RouteValue {
  const WCHAR* name;
  const WCHAR* text;
  DWORD number = 0;
};

void AddRoute(const std::u16string& strName, const std::vector<RouteValue>& values) {
  for (const RouteValue& v : values) {
    if (v.text != nullptr) {
      SetString(HKEY_LOCAL_MACHINE, RouteKey(strName), v.name, v.text);
    } else {
      SetDword(HKEY_LOCAL_MACHINE, RouteKey(strName), v.name, v.number);
    }
  }
}

QN_COMPONENT g_component = {u"Billing", u"key", TRUE, 0};
QN_CONTEXT g_context = {u"Nightly", TRUE, 0};

void Log(ULONG ulType, const std::u16string& strMsg) {
  QNLogW(&g_component, &g_context, u"test.cc", 1, ulType, u"%s", strMsg.c_str());
}

// Polls CONDITION until it holds or a generous deadline has passed.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Routes

class RouteTest : public vlt::testing::MachineRootTest {};

TEST_F(RouteTest, FiltersOnEveryField) {
  struct Case {
    const char* name;
    std::vector<RouteValue> filters;
    ULONG type;
    const WCHAR* component;
    const WCHAR* message;
    bool matches;
  };
  const auto cases = std::to_array<Case>({
      {"no filter", {}, 0x4, u"Billing", u"anything", true},
      {"type letter", {{u"Types", u"we"}}, 0x20, u"Billing", u"x", true},
      {"type not listed", {{u"Types", u"WE"}}, 0x4, u"Billing", u"x", false},
      {"value without letter is U", {{u"Types", u"U"}}, 0x200, u"Billing", u"x", true},
      {"component pattern", {{u"Components", u"bill*"}}, 0x4, u"Billing", u"x", true},
      {"second pattern", {{u"Components", u"Pay;B?LLING"}}, 0x4, u"billing", u"x", true},
      {"component mismatch", {{u"Components", u"Pay*"}}, 0x4, u"Billing", u"x", false},
      {"null component and empty pattern", {{u"Components", u""}}, 0x4, nullptr, u"x", true},
      {"message", {{u"Message", u"*disk*full"}}, 0x4, u"C", u"the DISK is full", true},
      {"message mismatch", {{u"Message", u"*disk*full"}}, 0x4, u"C", u"disk fine", false},
      {"every filter must pass", {{u"Types", u"E"}, {u"Message", u"*"}}, 0x4, u"C", u"x", false},
      {"context and process",
       {{u"Contexts", u"Night*"}, {u"Processes", u"*qn*"}},
       0x4,
       u"C",
       u"x",
       true},
      {"context mismatch", {{u"Contexts", u"Day*;Week?y"}}, 0x4, u"C", u"x", false},
      {"process mismatch", {{u"Processes", u"*/qndump"}}, 0x4, u"C", u"x", false},
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::u16string strName = u"R" + vlt::Utf8ToUtf16(std::to_string(i));
    std::vector<RouteValue> values = {{u"Handler", u"Skerra"}, {u"Init string", u"X\\Y:INC"}};
    values.insert(values.end(), c.filters.begin(), c.filters.end());
    AddRoute(strName, values);
    HKEY hKey;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, RouteKey(strName).c_str(), 0, KEY_READ, &hKey),
              ERROR_SUCCESS);
    QNRouteConfig route;
    std::u16string strReason;
    ASSERT_TRUE(QNReadRoute(hKey, strName, &route, &strReason)) << vlt::Utf16ToUtf8(strReason);
    RegCloseKey(hKey);
    QN_LOG_MESSAGE m = {};
    m.ulMsgType = c.type;
    m.pszComponent = const_cast<LPWSTR>(c.component);
    m.pszContext = const_cast<LPWSTR>(u"Nightly");
    m.pszProcess = const_cast<LPWSTR>(u"/usr/bin/qnargs");
    m.pszMsg = const_cast<LPWSTR>(c.message);
    EXPECT_EQ(route.Matches(m), c.matches);
  }
}

TEST_F(RouteTest, UnusableRoutesAreListedAndTheOthersLoaded) {
  AddRoute(u"Good", {{u"Handler", u"Skerra"}, {u"Init string", u"X\\Y:INC"}});
  AddRoute(u"NoHandler", {{u"Init string", u"X"}});
  AddRoute(u"BadType", {{u"Handler", u"Skerra"}, {u"Init string", u"X"}, {u"Types", u"EQ"}});
  AddRoute(u"BadBatch",
           {{u"Handler", u"Skerra"}, {u"Init string", u"X"}, {u"Batch size", nullptr, 70000}});
  AddRoute(u"ZeroQueue",
           {{u"Handler", u"Skerra"}, {u"Init string", u"X"}, {u"Queue size", nullptr, 0}});
  AddRoute(u"Small",
           {{u"Handler", u"Skerra"}, {u"Init string", u"X"}, {u"Batch size", nullptr, 10}});
  std::vector<QNRouteConfig> routes;
  std::vector<QNRouteError> errors;
  ASSERT_EQ(QNLoadRoutes(&routes, &errors), ERROR_SUCCESS);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].strName, u"Good");
  EXPECT_EQ(routes[0].dwBatchSize, 65535u);
  EXPECT_EQ(routes[1].strName, u"Small");
  EXPECT_EQ(routes[1].dwBatchSize, 10u);
  std::vector<std::string> names;
  for (const QNRouteError& e : errors) names.push_back(vlt::Utf16ToUtf8(e.strName));
  EXPECT_EQ(names, (std::vector<std::string>{"BadBatch", "BadType", "NoHandler", "ZeroQueue"}));
}

TEST_F(RouteTest, TheReadmeExampleLoads) {
  ASSERT_EQ(
      vlt::testing::RunProgram({ProgramPath("vltreg"), "import", QN_EXAMPLE_ROUTES}).exit_code, 0);
  std::vector<QNRouteConfig> routes;
  std::vector<QNRouteError> errors;
  ASSERT_EQ(QNLoadRoutes(&routes, &errors), ERROR_SUCCESS);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].strName, u"Ceilings");
  EXPECT_EQ(routes[0].dwBatchSize, 1024u);
  EXPECT_EQ(routes[1].strInitString, u"Message Counting\\Disk errors:INC");
}

// The systemd units run their programs from where the README's install
// steps put them.
TEST(PackagingTest, UnitsRunTheProgramsWhereTheReadmeInstallsThem) {
  const std::string strInstall = "install build/release/bin/* ";
  std::string strDirectory;
  std::ifstream readme(QN_SOURCE_ROOT "/README.md");
  for (std::string line; std::getline(readme, line);)
    if (const size_t at = line.find(strInstall); at != std::string::npos)
      strDirectory = line.substr(at + strInstall.size());
  ASSERT_FALSE(strDirectory.empty()) << "no install step in README.md";
  if (!strDirectory.ends_with("/")) strDirectory += "/";
  for (const auto& [unit, program] :
       {std::pair{"TQ.service", "TQ"}, std::pair{"qnserver.service", "qnserver"}}) {
    SCOPED_TRACE(unit);
    std::ifstream in(std::string(QN_SOURCE_ROOT "/packaging/") + unit);
    std::string strExec;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("ExecStart=")) strExec = line.substr(std::strlen("ExecStart="));
    EXPECT_EQ(strExec, strDirectory + program);
  }
}

// ---------------------------------------------------------------------------
// The server

class QNServerTest : public vlt::testing::ServiceRootTest {
 protected:
  void SetUp() override {
    ServiceRootTest::SetUp();
    ASSERT_TRUE(qntest::ConfigureBufferDirectory(Root()));
    // Room for the bursts of the tests, so that no writer drops a record.
    SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Quillon", u"IPC buffer size", u"20000000");
    if (!ChildRole().empty()) return;
    events_.emplace(Root() + "/eventlog.sock");
    const std::u16string strClsid = GuidText(CLSID_TestHandler);
    const std::u16string strAppId = GuidText(APPID_TestHandler);
    SetString(HKEY_CLASSES_ROOT, std::u16string(kTestHandlerProgId) + u"\\CLSID", nullptr,
              strClsid);
    SetString(HKEY_CLASSES_ROOT, u"CLSID\\" + strClsid, u"AppID", strAppId);
    SetString(HKEY_CLASSES_ROOT, u"AppID\\" + strAppId, u"LocalService", kTestHandlerService);
    handler_ = Install(kTestHandlerService,
                       vlt::Utf8ToUtf16("\"" + ProgramPath("qnserver_test_handler") + "\""));
    ASSERT_NE(handler_, nullptr);
  }

  void TearDown() override {
    if (server_.pid() > 0) StopServer();
    ServiceRootTest::TearDown();
  }

  static void AddHandlerRoute(const std::u16string& strName, const std::u16string& strInit,
                              std::vector<RouteValue> filters = {}) {
    filters.push_back({u"Handler", kTestHandlerProgId});
    filters.push_back({u"Init string", strInit.c_str()});
    AddRoute(strName, filters);
  }

  // Starts qnserver with extra ENV settings and waits until it reports that
  // it started.
  void StartServer(const std::vector<std::string>& env = {}) {
    server_ = vlt::testing::StartProgram({ProgramPath("qnserver"), "--foreground"}, env);
    ASSERT_TRUE(WaitForEvent(0x400003E8));
  }

  // A qndump --follow started before the server, then the server, while
  // records flow (the test of the hand-over below).
  void ExpectAFollowerHandsTheBufferOver();

  // Stops the server as systemd does and expects a clean end.
  void StopServer() {
    kill(server_.pid(), SIGTERM);
    EXPECT_EQ(server_.WaitExitCode(), 0);
    server_ = ChildProcess();
  }

  // The text of the next event-log entry of event DWID; none when 60 s
  // pass first or, with DWUNTIL, an entry of event DWUNTIL comes first.
  std::optional<std::string> WaitForEvent(DWORD dwId, DWORD dwUntil = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<vlt::testing::EventLogEntry> entry = events_->Next(1000);
      if (!entry) continue;
      seen_.push_back(entry->msg);
      if (entry->params["id"] == std::to_string(dwId)) return entry->msg;
      if (dwUntil != 0 && entry->params["id"] == std::to_string(dwUntil)) return std::nullopt;
    }
    return std::nullopt;
  }

  // The lines the handler objects wrote, in order.
  std::vector<std::string> HandlerLines() const {
    std::ifstream in(Root() + "/handler.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The records route NAME received ("MESSAGE|MACHINE"), in order.
  std::vector<std::string> Delivered(const std::string& strName) const {
    std::vector<std::string> records;
    for (const std::string& line : HandlerLines())
      if (line.starts_with(strName + "|")) records.push_back(line.substr(strName.size() + 1));
    return records;
  }

  // The texts of the event-log entries so far, one a line.
  std::string Events() {
    while (std::optional<vlt::testing::EventLogEntry> entry = events_->Next(100))
      seen_.push_back(entry->msg);
    std::string text;
    for (const std::string& line : seen_) text += line + "\n";
    return text;
  }

  bool WaitForDelivered(const std::string& strName, size_t count) const {
    return WaitUntil([&] { return Delivered(strName).size() >= count; });
  }

  // The counts route NAME's calls were given, in order, and how many
  // objects it bound.
  std::vector<int> Calls(const std::string& strName) const {
    std::vector<int> counts;
    for (const std::string& line : HandlerLines())
      if (line.starts_with("call " + strName + "|"))
        counts.push_back(std::stoi(line.substr(strName.size() + 6)));
    return counts;
  }
  size_t Inits(const std::string& strName) const {
    size_t inits = 0;
    for (const std::string& line : HandlerLines())
      inits += line.starts_with("init " + strName + "|") ? 1 : 0;
    return inits;
  }

  std::optional<vlt::testing::EventLogCapture> events_;
  std::vector<std::string> seen_;  // texts of the entries read so far
  SC_HANDLE handler_ = nullptr;
  ChildProcess server_;
};

std::string Machine() {
  const char* psz = std::getenv("COMPUTERNAME");
  return psz != nullptr ? psz : "";
}

TEST_F(QNServerTest, DeliversEachRecordToTheRoutesThatTakeIt) {
  AddHandlerRoute(u"All", u"every");
  AddHandlerRoute(u"DiskErrors", u"disk", {{u"Types", u"E"}, {u"Message", u"*disk*"}});
  StartServer();  // the handler's service is not running: activation starts it
  Log(0x4, u"hello");
  Log(0x20, u"disk full");
  Log(0x20, u"other error");
  ASSERT_TRUE(WaitForDelivered("All", 3));
  ASSERT_TRUE(WaitForDelivered("DiskErrors", 1));
  const std::string strSuffix = "|" + Machine();
  EXPECT_EQ(Delivered("All"),
            (std::vector<std::string>{"hello" + strSuffix, "disk full" + strSuffix,
                                      "other error" + strSuffix}));
  EXPECT_EQ(Delivered("DiskErrors"), std::vector<std::string>{"disk full" + strSuffix});
  // Each route bound its own object once.
  size_t inits = 0;
  for (const std::string& line : HandlerLines()) inits += line.starts_with("init ") ? 1 : 0;
  EXPECT_EQ(inits, 2u);
}

// Records logged before the server starts come in its first read, so each
// route's first call is given at once everything of them it takes.
TEST_F(QNServerTest, BatchesAndTheCountTakenBack) {
  constexpr int kRecords = 10;
  std::vector<std::string> expected;
  for (int i = 0; i < kRecords; ++i) {
    expected.push_back("r" + std::to_string(i) + "|" + Machine());
    Log(0x4, u"r" + vlt::Utf8ToUtf16(std::to_string(i)));
  }
  AddHandlerRoute(u"All", u"every");
  AddHandlerRoute(u"Capped", u"every", {{u"Batch size", nullptr, 4}});
  AddHandlerRoute(u"Part", u"take 3");  // takes 3 of each call, with S_OK
  StartServer();
  for (const char* name : {"All", "Capped", "Part"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WaitForDelivered(name, kRecords)) << Events();
    EXPECT_EQ(Delivered(name), expected);  // each once, in order
    EXPECT_EQ(Inits(name), 1u);
  }
  EXPECT_EQ(Calls("All"), std::vector<int>{kRecords});
  EXPECT_EQ(Calls("Capped"), (std::vector<int>{4, 4, 2}));
  // What a call left goes to the same object in its next call.
  EXPECT_EQ(Calls("Part"), (std::vector<int>{10, 7, 4, 1}));
}

// The server fills in its machine's name (COMPUTERNAME) for a record that
// has none and leaves a record's own.
TEST_F(QNServerTest, MachineNameFilledInForARecordWithoutOne) {
  AddHandlerRoute(u"All", u"every");
  StartServer({"COMPUTERNAME=qnserver-host"});
  Log(0x4, u"plain");  // QNLogW writes no machine
  DWORD dwPID = 1, dwTID = 2;
  QNLogExW(&dwPID, &dwTID, u"/p", u"/m", u"host1", 0, 0, 0, &g_component, &g_context, u"t.cc", 1,
           0x4, u"%s", u"own");
  ASSERT_TRUE(WaitForDelivered("All", 2)) << Events();
  EXPECT_EQ(Delivered("All"), (std::vector<std::string>{"plain|qnserver-host", "own|host1"}));
}

// A route that queues a small share of a read gets a copy of its own
// records, the others share one copy of the read: both deliver the same
// records, every field, with the machine name filled in.
TEST_F(QNServerTest, RoutesTakingASmallOrALargeShareGetTheSameRecords) {
  constexpr int kRecords = 100;
  DWORD dwPID = 4242, dwTID = 17;
  QN_COMPONENT other = {u"Other", u"o", TRUE, 0};
  for (int i = 0; i < kRecords; ++i) {
    const std::u16string strMsg = u"r" + vlt::Utf8ToUtf16(std::to_string(i));
    if (i % 3 == 0) {
      Log(0x4, strMsg);  // no machine
    } else {
      QNLogExW(&dwPID, &dwTID, u"/usr/bin/p", u"/usr/lib/m.so", u"host1", 0, 0, 0, &other, nullptr,
               u"o.cc", static_cast<ULONG>(i), 0x20, u"%s", strMsg.c_str());
    }
  }
  AddHandlerRoute(u"All", u"fields");
  AddHandlerRoute(u"Rare", u"fields", {{u"Message", u"*7"}});
  StartServer({"COMPUTERNAME=qnserver-host"});
  ASSERT_TRUE(WaitForDelivered("All", kRecords)) << Events();
  ASSERT_TRUE(WaitForDelivered("Rare", kRecords / 10)) << Events();
  std::vector<std::string> expected;
  for (const std::string& record : Delivered("All"))
    if (record.ends_with("7")) expected.push_back(record);
  ASSERT_EQ(expected.size(), static_cast<size_t>(kRecords / 10));
  const std::vector<std::string> rare = Delivered("Rare");
  EXPECT_EQ(rare, expected);
  ASSERT_GE(rare.size(), 3u);
  EXPECT_EQ(rare[0], "32|4242|17|Other||host1|/usr/bin/p|/usr/lib/m.so|o.cc|7|r7");
  EXPECT_NE(rare[2].find("|Billing|Nightly|qnserver-host|"), std::string::npos) << rare[2];
}

TEST_F(QNServerTest, HandlerServiceRestartedWhileRecordsFlow) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  if (ChildRole() == "writer") {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i)
          Log(0x4, vlt::Utf8ToUtf16(std::to_string(t) + ":" + std::to_string(i)));
      });
    for (std::thread& thread : threads) thread.join();
    Signal("written");
    _exit(0);
  }
  AddHandlerRoute(u"All", u"every");
  StartServer();
  ChildProcess writer = StartChild("writer");
  ASSERT_TRUE(WaitForDelivered("All", 100)) << Events();
  ASSERT_TRUE(Stop(handler_));  // as the console restarts the service
  ASSERT_TRUE(Run(handler_));
  ASSERT_TRUE(writer.WaitFor("written"));
  ASSERT_TRUE(WaitForDelivered("All", kThreads * kPerThread)) << Events();
  // Every record once, in order per source thread.
  std::array<int, kThreads> next = {};
  const std::vector<std::string> records = Delivered("All");
  EXPECT_EQ(records.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const std::string& record : records) {
    const int t = std::stoi(record);
    const int i = std::stoi(record.substr(record.find(':') + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST_F(QNServerTest, SlowRouteDelaysOnlyItselfAndDropsWhatItsQueueCannotHold) {
  constexpr int kRecords = 20;
  constexpr DWORD kQueue = 5;
  AddHandlerRoute(u"Slow", u"hold", {{u"Queue size", nullptr, kQueue}});
  AddHandlerRoute(u"Fast", u"every");
  StartServer();
  Log(0x4, u"first");
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : HandlerLines())
      if (line == "init Slow|hold") return true;
    return false;
  }));
  for (int i = 1; i < kRecords; ++i) Log(0x4, vlt::Utf8ToUtf16(std::to_string(i)));
  ASSERT_TRUE(WaitForDelivered("Fast", kRecords));  // while Slow is held in its first call
  EXPECT_TRUE(Delivered("Slow").empty());
  HANDLE hRelease = CreateEventW(nullptr, FALSE, FALSE, kTestHandlerRelease);
  SetEvent(hRelease);
  StopServer();
  CloseHandle(hRelease);
  // The queue holds the record of the call in progress and what came after
  // it, up to its size; the rest is dropped, counted and reported.
  // The drops may be told in more than one report: the first at once, the
  // rest when they are due or at the stop, which comes after all of them.
  const size_t delivered = Delivered("Slow").size();
  EXPECT_EQ(delivered, kQueue);
  size_t reported = 0;
  for (std::optional<std::string> event; (event = WaitForEvent(0x800004B2, 0x400003E9));) {
    const std::string kDropped = "\"Slow\" dropped ";
    const size_t at = event->find(kDropped);
    ASSERT_NE(at, std::string::npos) << *event;
    reported += std::stoul(event->substr(at + kDropped.size()));
  }
  EXPECT_EQ(reported, kRecords - delivered) << Events();
}

// Drops counted within the report interval of the last report are reported
// once it is up, also when no record comes after them.
TEST_F(QNServerTest, DropsAreReportedWithoutALaterRecord) {
  AddHandlerRoute(u"Slow", u"hold", {{u"Queue size", nullptr, 1}});
  StartServer();
  Log(0x4, u"first");  // held in the first call, it fills the queue
  // The held call returns before the server stops, whatever fails here.
  struct Release {
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, kTestHandlerRelease);
    ~Release() {
      SetEvent(hEvent);
      CloseHandle(hEvent);
    }
  } release;
  ASSERT_TRUE(WaitUntil([&] { return Inits("Slow") == 1; }));
  for (const char16_t* pszMsg : {u"one", u"two"}) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(pszMsg));
    Log(0x4, pszMsg);
    const std::optional<std::string> dropped = WaitForEvent(0x800004B2);
    ASSERT_TRUE(dropped) << Events();
    EXPECT_NE(dropped->find("\"Slow\" dropped 1 records"), std::string::npos) << *dropped;
  }
}

TEST_F(QNServerTest, UnusableRoutesAreReportedAndTheOthersRun) {
  AddHandlerRoute(u"BadType", u"every", {{u"Types", u"Q"}});
  AddHandlerRoute(u"Refused", u"fail");
  AddHandlerRoute(u"Good", u"every");
  StartServer();
  Log(0x4, u"one");
  ASSERT_TRUE(WaitForDelivered("Good", 1));
  std::optional<std::string> refused = WaitForEvent(0xC00004B0);
  ASSERT_TRUE(refused);
  bool bBadType = false;
  for (const std::string& text : seen_)
    bBadType = bBadType || text.find("\"BadType\"") != std::string::npos;
  EXPECT_TRUE(bBadType);
  Log(0x4, u"two");
  ASSERT_TRUE(WaitForDelivered("Good", 2));
  EXPECT_TRUE(Delivered("Refused").empty());
}

TEST_F(QNServerTest, StopDeliversWhatWasTakenAndLeavesTheRestInTheBuffer) {
  constexpr int kRecords = 2000;
  AddHandlerRoute(u"All", u"every");
  StartServer();
  for (int i = 0; i < kRecords; ++i) Log(0x4, vlt::Utf8ToUtf16(std::to_string(i)));
  StopServer();
  // Delivered, then what stayed in the buffer: every record once, in order.
  std::vector<std::string> messages;
  for (const std::string& record : Delivered("All"))
    messages.push_back(record.substr(0, record.find('|')));
  for (const qntest::Record& record : qntest::DrainBuffer()) messages.push_back(record.msg);
  ASSERT_EQ(messages.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(messages[i], std::to_string(i));
}

TEST_F(QNServerTest, HeaderLeftByAWriterKilledInACommitIsRepaired) {
  if (ChildRole() == "dying") {
    // Attaches, then dies inside a commit: the mutex held, the write offset
    // changed without its complement.
    Log(0x4, u"child");
    HANDLE hMutex = OpenMutexA(SYNCHRONIZE, FALSE, QN_MUTEX_NAME);
    if (hMutex == nullptr || WaitForSingleObject(hMutex, INFINITE) != WAIT_OBJECT_0) _exit(1);
    const int fd = open((Root() + "/buffer/QNIPC.qnd").c_str(), O_RDWR);
    void* pView = mmap(nullptr, sizeof(QN_IPC_HEADER), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pView == MAP_FAILED) _exit(2);
    static_cast<QN_IPC_HEADER*>(pView)->dwWriteOffset += 4;
    _exit(0);
  }
  AddHandlerRoute(u"All", u"every");
  StartServer();
  Log(0x4, u"before");
  ASSERT_TRUE(WaitForDelivered("All", 1));
  ChildProcess dying = StartChild("dying");
  ASSERT_EQ(dying.WaitExitCode(), 0);
  std::optional<std::string> repair;
  while ((repair = WaitForEvent(0x8000044C)) && repair->find("died holding") == std::string::npos) {
  }
  ASSERT_TRUE(repair) << Events();
  Log(0x4, u"after");  // logging goes on at once
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& record : Delivered("All"))
      if (record.starts_with("after|")) return true;
    return false;
  }));
}

// Connects an observer and logs one record, which the observer must see:
// once QNConnectObserver has returned, the observer is served.
void ExpectObserverSeesTheStream() {
  const int fd = QNConnectObserver(QNOutputFormat::kText);
  ASSERT_GE(fd, 0);
  Log(0x4, u"watched");
  std::string text;
  while (text.find("msg=\"watched\"") == std::string::npos) {
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << text;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
}

// The buffer as mapped by a writer, for damaging it.
class MappedBuffer {
 public:
  explicit MappedBuffer(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st = {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
      m_cb = static_cast<size_t>(st.st_size);
      m_p = mmap(nullptr, m_cb, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (fd >= 0) close(fd);
    if (m_p == MAP_FAILED) m_p = nullptr;
    EXPECT_NE(m_p, nullptr) << path;
  }
  ~MappedBuffer() {
    if (m_p != nullptr) munmap(m_p, m_cb);
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  QN_IPC_HEADER& Header() const { return *static_cast<QN_IPC_HEADER*>(m_p); }
  BYTE* Data() const { return static_cast<BYTE*>(m_p) + Header().dwDataOffset; }

 private:
  void* m_p = nullptr;
  size_t m_cb = 0;
};

// A damaged record ends the read: the server reports where it is and what
// it took with it, and goes on.
TEST_F(QNServerTest, ADamagedRecordIsReportedWithWhatItTook) {
  AddHandlerRoute(u"All", u"every");
  StartServer();
  Log(0x4, u"before");
  ASSERT_TRUE(WaitForDelivered("All", 1));
  MappedBuffer buffer(Root() + "/buffer/QNIPC.qnd");
  ASSERT_NE(&buffer.Header(), nullptr);
  HANDLE hMutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, QN_MUTEX_NAME);
  ASSERT_NE(hMutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(hMutex, INFINITE), WAIT_OBJECT_0);
  Log(0x4, u"one");
  const DWORD dwDamaged = buffer.Header().dwWriteOffset;
  Log(0x4, u"two");
  Log(0x4, u"three");
  const DWORD dwEnd = buffer.Header().dwWriteOffset;
  buffer.Data()[dwDamaged + 4] ^= 0x4;  // wLayout
  ReleaseMutex(hMutex);
  CloseHandle(hMutex);
  std::optional<std::string> notice;
  while ((notice = WaitForEvent(0x8000044C)) &&
         notice->find("unknown layout") == std::string::npos) {
  }
  ASSERT_TRUE(notice) << Events();
  EXPECT_EQ(*notice, "Quillon buffer: " + qntest::DamagedLayoutProblem(buffer.Header().dwDataOffset,
                                                                       dwDamaged, dwEnd, 2));
  Log(0x4, u"after");
  ASSERT_TRUE(WaitForDelivered("All", 3));
  EXPECT_EQ(Delivered("All"), (std::vector<std::string>{"before|" + Machine(), "one|" + Machine(),
                                                        "after|" + Machine()}));
}

// A special file in the buffer file's place is reported, and once it is
// gone the server reads the buffer that the next writer makes.
TEST_F(QNServerTest, ARefusedBufferFileIsReportedAndTriedAgain) {
  AddHandlerRoute(u"All", u"every");
  const std::string path = Root() + "/buffer/QNIPC.qnd";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  StartServer();
  const std::optional<std::string> text = WaitForEvent(0xC00004B5);
  ASSERT_TRUE(text) << Events();
  EXPECT_NE(text->find("The Quillon buffer cannot be opened: "), std::string::npos) << *text;
  ASSERT_TRUE(std::filesystem::remove(path));
  Log(0x4, u"after");
  ASSERT_TRUE(WaitForDelivered("All", 1));
  EXPECT_EQ(Delivered("All"), std::vector<std::string>{"after|" + Machine()});
}

// A drain that may not raise its priority says so and reads all the same.
TEST_F(QNServerTest, ADrainAtANormalPriorityIsReportedAndReads) {
  AddHandlerRoute(u"All", u"every");
  StartServer({"VLT_FAIL_CALLS=setpriority:1:13"});
  Log(0x4, u"after");
  ASSERT_TRUE(WaitForDelivered("All", 1));
  EXPECT_EQ(Delivered("All"), std::vector<std::string>{"after|" + Machine()});
  EXPECT_NE(Events().find("The Quillon buffer is read at a normal priority ("), std::string::npos)
      << Events();
}

// A second server beside the running one ends at once and says why; the
// first goes on delivering every record.
TEST_F(QNServerTest, ASecondServerOnTheMachineRootRefusesToRun) {
  AddHandlerRoute(u"All", u"every");
  StartServer();
  EXPECT_EQ(vlt::testing::RunProgram({ProgramPath("qnserver"), "--foreground"}).exit_code, 1);
  const std::optional<std::string> text = WaitForEvent(0xC00004B5);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Another Quillon message server runs"), std::string::npos) << *text;
  Log(0x4, u"after");
  ASSERT_TRUE(WaitForDelivered("All", 1));
  EXPECT_EQ(Delivered("All"), std::vector<std::string>{"after|" + Machine()});
}

// A writer that logs and ends before the server opens the buffer takes the
// mutex with it; its records stay in the file and are delivered, and a
// later writer's records follow them.
TEST_F(QNServerTest, RecordsOfAWriterThatEndedBeforeTheServerAreDelivered) {
  if (ChildRole() == "first") {
    for (int i = 0; i < 3; ++i) Log(0x4, u"first " + vlt::Utf8ToUtf16(std::to_string(i)));
    return;
  }
  AddHandlerRoute(u"All", u"every");
  ASSERT_EQ(StartChild("first").WaitExitCode(), 0);
  StartServer();
  ASSERT_TRUE(WaitForDelivered("All", 3));
  Log(0x4, u"later");
  ASSERT_TRUE(WaitForDelivered("All", 4));
  const std::vector<std::string> records = Delivered("All");
  ASSERT_EQ(records.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(records[i].starts_with("first " + std::to_string(i)));
  EXPECT_TRUE(records[3].starts_with("later|"));
}

TEST_F(QNServerTest, ObserversSeeTheStreamTheServerReads) {
  AddHandlerRoute(u"All", u"every");
  StartServer();
  ExpectObserverSeesTheStream();
  ASSERT_TRUE(WaitForDelivered("All", 1));  // the observer took nothing from the route
}

TEST_F(QNServerTest, ObserversAreServedByTheServiceQNServer) {
  AddHandlerRoute(u"All", u"every");
  SC_HANDLE server = Install(u"QNServer", vlt::Utf8ToUtf16("\"" + ProgramPath("qnserver") + "\""));
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(Run(server));
  ASSERT_TRUE(WaitForEvent(0x400003E8));
  ExpectObserverSeesTheStream();
  ASSERT_TRUE(WaitForDelivered("All", 1));
  ASSERT_TRUE(Stop(server));
}

void QNServerTest::ExpectAFollowerHandsTheBufferOver() {
  AddHandlerRoute(u"All", u"every");
  qntest::Follower follower({"--follow"});
  std::vector<std::string> logged;
  auto logSome = [&](int n) {
    for (int i = 0; i < n; ++i) {
      logged.push_back("n" + std::to_string(logged.size()));
      Log(0x4, vlt::Utf8ToUtf16(logged.back()));
    }
  };
  logSome(1);
  ASSERT_TRUE(follower.WaitFor("msg=\"n0\"")) << follower.Output();
  server_ = vlt::testing::StartProgram({ProgramPath("qnserver"), "--foreground"});
  // Records go on while the server starts and takes over; the follower
  // shows each group before the next is logged.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int nAfter = 0; nAfter < 20; nAfter += Delivered("All").empty() ? 0 : 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Events();
    logSome(10);
    ASSERT_TRUE(follower.WaitFor("msg=\"" + logged.back() + "\"")) << follower.Output();
  }
  StopServer();
  EXPECT_EQ(follower.WaitExit(), 0);
  EXPECT_EQ(follower.Errors(),
            "qndump: a message server started: following its stream\n"
            "qndump: the message server stopped\n");
  EXPECT_EQ(qntest::Messages(follower.Output(), "n"), logged);
  std::vector<std::string> delivered;
  for (const std::string& record : Delivered("All"))
    delivered.push_back(record.substr(0, record.find('|')));
  ASSERT_FALSE(delivered.empty());
  const auto first = std::find(logged.begin(), logged.end(), delivered.front());
  EXPECT_NE(first, logged.begin());  // n0 was qndump's
  EXPECT_EQ(delivered, std::vector<std::string>(first, logged.end()));
}

// A qndump --follow that started first reads the buffer itself; a server
// that starts takes the buffer over from it. qndump shows every record
// once, first from its own reads, then from the server's stream, and the
// server delivers every record from its first read on: what qndump took
// before is qndump's alone.
TEST_F(QNServerTest, AFollowerThatStartedFirstHandsTheBufferOver) {
  // The installation makes the reader lock, as an earlier server would.
  ASSERT_EQ(vlt::testing::RunProgram({ProgramPath("qnserver"), "--install"}).exit_code, 0);
  ASSERT_TRUE(std::filesystem::is_regular_file(QNReaderLockPath()));
  ExpectAFollowerHandsTheBufferOver();
}

// The same where no server has ever run, so that the viewer found no reader
// lock and reads without it until the starting server makes it.
TEST_F(QNServerTest, AFollowerThatFoundNoReaderLockHandsTheBufferOver) {
  ASSERT_FALSE(std::filesystem::exists(QNReaderLockPath()));
  ExpectAFollowerHandsTheBufferOver();
}

// A reader that holds the reader lock and never hands the buffer over
// delays the server's first read only for a while; the server then says so
// and reads.
TEST_F(QNServerTest, AReaderThatKeepsTheBufferDelaysTheServerOnlyForAWhile) {
  AddHandlerRoute(u"All", u"every");
  const int lock = QNOpenReaderLock(true);  // as an earlier server left it
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_SH), 0);
  StartServer();
  Log(0x4, u"kept");
  const std::optional<std::string> text = WaitForEvent(0x800004B7);
  ASSERT_TRUE(text) << Events();
  EXPECT_NE(text->find("did not hand it over within 10 s"), std::string::npos) << *text;
  ASSERT_TRUE(WaitForDelivered("All", 1));
  close(lock);
}

}  // namespace
