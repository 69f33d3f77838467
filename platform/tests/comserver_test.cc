// Local servers: a server process publishing the test class, clients in
// this process and in others.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "com_test_object.h"
#include "internal/com.h"
#include "internal/comwire.h"
#include "machine_root_test.h"
#include "vlt/com.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ChildProcess;
using vlt::testing::ChildRole;
using vlt::testing::Signal;
using vlt::testing::StartChild;
namespace wire = vlt::internal::wire;

// User and group id that the "nobody" child switches to.
constexpr uid_t kNobody = 65534;

// Passed to the server's factory, so the test can wait for "objects N" after releases and for "in
// call" once Block is entered.
void SignalCount(LONG count) { Signal("objects " + std::to_string(count)); }
void SignalBlocked() { Signal("in call"); }

// The server's part: publishes the test class, allowing the account named by
// COM_TEST_ALLOW besides the defaults, and serves until killed.
[[noreturn]] void RunServer() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  // RunServer never returns, so the ACL buffer and the SID stay valid for as long as the server
  // runs.
  alignas(DWORD) BYTE acl_buffer[256];
  BYTE sid[64];
  const char* allow = std::getenv("COM_TEST_ALLOW");
  // When COM_TEST_ALLOW names an account, the DACL holds a single allow entry with access mask 1
  // for its SID; otherwise the null descriptor leaves the default security.
  if (allow != nullptr) {
    DWORD sid_size = sizeof sid;
    WCHAR domain[64];
    DWORD domain_size = 64;
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, vlt::Utf8ToUtf16(allow).c_str(), sid, &sid_size, domain,
                            &domain_size, &use))
      _exit(3);
    auto* acl = reinterpret_cast<ACL*>(acl_buffer);
    InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION);
    AddAccessAllowedAce(acl, ACL_REVISION, 1, sid);
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  }
  if (FAILED(CoInitializeSecurity(allow != nullptr ? &sd : nullptr, -1, nullptr, nullptr,
                                  RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                  EOAC_NONE, nullptr)))
    _exit(4);
  IClassFactory* factory = NewTestObjectFactory(SignalCount, SignalBlocked);
  DWORD cookie;
  if (FAILED(CoRegisterClassObject(CLSID_TestObject, factory, CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie)))
    _exit(5);
  // Signalled only after registration, so a client that has seen "ready" finds the class
  // published.
  Signal("ready");
  // Serves until the test kills the process.
  for (;;) pause();
}

class ComServerTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The server child diverts here before CoInitializeEx, since RunServer initializes COM itself
    // and never returns.
    if (ChildRole() == "server") RunServer();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    CoUninitialize();
    MachineRootTest::TearDown();
  }

  // env holds extra NAME=value entries for the child, such as COM_TEST_ALLOW in the peer test.
  ChildProcess StartServer(const std::vector<std::string>& env = {}) {
    ChildProcess server = StartChild("server", env);
    EXPECT_TRUE(server.WaitFor("ready"));
    return server;
  }

  // On failure this records a failed expectation and returns null, so callers assert on the
  // result.
  static ITestObject* Create() {
    ITestObject* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    return object;
  }
};

// Shows null as "<null>", so a null result never compares equal to an empty string.
std::u16string Text(BSTR b) {
  return b == nullptr ? u"<null>" : std::u16string(b, SysStringLen(b));
}

TEST_F(ComServerTest, CallsAcrossProcesses) {
  ChildProcess server = StartServer();
  ITestObject* object = Create();
  ASSERT_NE(object, nullptr);

  BSTR out = nullptr;
  LONG l = 0;
  EXPECT_EQ(object->Echo(u"hello", 7, &out, &l), S_OK);
  EXPECT_EQ(Text(out), u"hello");
  EXPECT_EQ(l, 7);
  SysFreeString(out);
  // A null string stays null, an empty one empty.
  EXPECT_EQ(object->Echo(nullptr, 0, &out, &l), S_FALSE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(object->Echo(u"", 0, &out, &l), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(SysStringLen(out), 0u);
  SysFreeString(out);

  // Identity and the object's other interface across the connection.
  ITestCounter* counter = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  LONG live = 0;
  EXPECT_EQ(counter->LiveObjects(&live), S_OK);
  EXPECT_EQ(live, 1);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  // The two IUnknown pointers must match for both proxies to count as the one object.
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  void* none = nullptr;
  // The object's map lists only ITestObject and ITestCounter besides IUnknown, so any other
  // interface is refused.
  EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);

  // Eight threads on the one proxy, each with payloads of its own.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 200; ++i) {
        // Each thread's text and number are its own, so a reply crossed with another thread's
        // shows up: thread 2 at i = 10 sends 103 'c' characters and expects 2010 back.
        const std::u16string text = vlt::Utf8ToUtf16(std::string(t * 50 + i % 7, 'a' + t));
        BSTR got = nullptr;
        LONG n = 0;
        if (object->Echo(text.c_str(), t * 1000 + i, &got, &n) != S_OK || Text(got) != text ||
            n != t * 1000 + i)
          ++wrong;
        SysFreeString(got);
      }
      CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);

  // Releasing the counter leaves the object's own reference, hence 1; the last release makes the
  // server destroy the object and report "objects 0".
  EXPECT_EQ(counter->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(server.WaitFor("objects 0"));
}

TEST_F(ComServerTest, DeadClientsObjectsAreReleased) {
  if (ChildRole() == "client") {
    // The three objects are never released; the client dies holding them.
    for (int i = 0; i < 3; ++i) Create();  // held until the process dies
    Signal("holding");
    for (;;) pause();
  }
  ChildProcess server = StartServer();
  ChildProcess client = StartChild("client");
  ASSERT_TRUE(client.WaitFor("holding"));
  ITestObject* object = Create();
  ITestCounter* counter = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  LONG live = 0;
  EXPECT_EQ(counter->LiveObjects(&live), S_OK);
  // Three objects from the client plus the one created here.
  EXPECT_EQ(live, 4);
  client.Kill();
  client.Wait();
  // Killing the client makes the server drop its three objects, leaving the one held here.
  EXPECT_TRUE(server.WaitFor("objects 1"));
  EXPECT_EQ(counter->LiveObjects(&live), S_OK);
  EXPECT_EQ(live, 1);
  counter->Release();
  object->Release();
  EXPECT_TRUE(server.WaitFor("objects 0"));
}

TEST_F(ComServerTest, DeadServerDisconnectsCalls) {
  ChildProcess server = StartServer();
  ITestObject* object = Create();
  ASSERT_NE(object, nullptr);
  HRESULT blocked = S_OK;
  std::thread caller([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Block never returns on the server, so this call stays pending until the server dies.
    blocked = object->Block();
    CoUninitialize();
  });
  // Waiting for "in call" ensures that the call reached the server before the server is killed.
  ASSERT_TRUE(server.WaitFor("in call"));
  server.Kill();
  server.Wait();
  caller.join();
  EXPECT_EQ(blocked, RPC_E_DISCONNECTED);
  BSTR out = nullptr;
  LONG l;
  // Once disconnected, later calls on the proxy fail the same way, yet its release still completes
  // locally with a count of 0.
  EXPECT_EQ(object->Echo(u"x", 1, &out, &l), RPC_E_DISCONNECTED);
  EXPECT_EQ(object->Release(), 0u);
  void* again = nullptr;
  // With the server gone, nobody publishes the class.
  EXPECT_EQ(
      CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject, &again),
      REGDB_E_CLASSNOTREG);
}

TEST_F(ComServerTest, PeerAccountsAgainstTheDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another account";
  if (ChildRole() == "nobody") {
    // The group is changed first, because after setuid the process could no longer change it.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    void* object = nullptr;
    HRESULT hr =
        CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject, &object);
    Signal(hr == S_OK ? "allowed" : hr == E_ACCESSDENIED ? "refused" : "other");
    if (object != nullptr) static_cast<IUnknown*>(object)->Release();
    _exit(0);
  }
  ASSERT_EQ(chmod(Root().c_str(), 0755), 0);  // the other account reaches the sockets
  struct Case {
    const char* allow;
    const char* outcome;
  };
  // Without COM_TEST_ALLOW the default security refuses the other account; naming that account in
  // the server's DACL lets it in.
  constexpr auto kCases = std::to_array<Case>({{nullptr, "refused"}, {"nobody", "allowed"}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.outcome);
    std::vector<std::string> env;
    if (c.allow != nullptr) env.push_back(std::string("COM_TEST_ALLOW=") + c.allow);
    ChildProcess server = StartServer(env);
    ChildProcess client = StartChild("nobody");
    EXPECT_TRUE(client.WaitFor(c.outcome));
    EXPECT_EQ(client.WaitExitCode(), 0);
    // Each case gets its own server, which is killed before the next case starts one with other
    // settings.
    server.Kill();
    server.Wait();
  }
}

// A raw connection to the test class's socket, past the greeting and hello.
class RawConnection {
 public:
  // Reads the greeting that the server sends on connect, accepting bodies of up to 64 bytes,
  // before any test traffic.
  RawConnection() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string path = vlt::internal::ClassEndpointPath(CLSID_TestObject, false);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval timeout{60, 0};  // a server that failed to close would fail the test, not hang it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    wire::Kind kind;
    std::vector<BYTE> body;
    EXPECT_TRUE(wire::ReceiveMessage(fd_, 64, &kind, &body));
    EXPECT_EQ(kind, wire::kGreeting);
  }
  ~RawConnection() { close(fd_); }

  void Hello() {
    // The body is 4 bytes followed by a token of kTokenSize bytes; only bytes 0 and 4 are
    // non-zero.
    BYTE hello[4 + wire::kTokenSize] = {1};
    hello[4] = 0x5A;
    ASSERT_TRUE(wire::SendMessage(fd_, wire::kHello, hello, sizeof hello));
  }
  void Send(const std::vector<BYTE>& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Creates an object; its id.
  ULONGLONG Create() {
    EXPECT_TRUE(wire::SendMessage(fd_, wire::kCreateInstance, &IID_ITestObject, sizeof(IID)));
    wire::Kind kind;
    std::vector<BYTE> body;
    EXPECT_TRUE(wire::ReceiveMessage(fd_, 64, &kind, &body));
    ULONGLONG id = 0;
    // The reply body is expected to be 12 bytes with the id at offset 4; any other size yields id
    // 0.
    if (body.size() == 12) std::memcpy(&id, body.data() + 4, 8);
    return id;
  }
  // True when the server closed the connection (end of data).
  bool Closed() {
    BYTE b;
    // Under the receive timeout, a server that keeps the connection open makes recv fail rather
    // than return 0, so this reports false.
    return recv(fd_, &b, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

// Builds the 8-byte header (declared body size, then kind) followed by the body; size is separate
// from the body so that a case can declare a length the bytes lack, as the oversized-body case
// declares 0xFFFFFFF0 with no body.
std::vector<BYTE> Message(ULONG kind, const std::vector<BYTE>& body, ULONG size) {
  std::vector<BYTE> m(8 + body.size());
  std::memcpy(m.data(), &size, 4);
  std::memcpy(m.data() + 4, &kind, 4);
  std::copy(body.begin(), body.end(), m.begin() + 8);
  return m;
}

// A kCall of Echo on object ID with the string's count COUNT and UNITS.
std::vector<BYTE> EchoCall(ULONGLONG id, ULONG count, const std::vector<WCHAR>& units) {
  // Layout: object id (8), interface id (16), method slot (4), unit count (4), then the units at 2
  // bytes each and the LONG argument (4); with count 2 and {'a', 0} the body is 32 + 4 + 4 = 40
  // bytes.
  std::vector<BYTE> body(8 + 16 + 4 + 4);
  std::memcpy(body.data(), &id, 8);
  std::memcpy(body.data() + 8, &IID_ITestObject, 16);
  const ULONG method = 3;
  std::memcpy(body.data() + 24, &method, 4);
  std::memcpy(body.data() + 28, &count, 4);
  const auto* bytes = reinterpret_cast<const BYTE*>(units.data());
  body.insert(body.end(), bytes, bytes + units.size() * 2);
  const LONG l = 1;
  body.insert(body.end(), reinterpret_cast<const BYTE*>(&l), reinterpret_cast<const BYTE*>(&l) + 4);
  return Message(wire::kCall, body, static_cast<ULONG>(body.size()));
}

TEST_F(ComServerTest, MalformedMessagesCloseTheirConnection) {
  ChildProcess server = StartServer();
  struct Case {
    const char* what;
    bool hello;
    bool object;
    std::vector<BYTE> (*message)(ULONGLONG id);
  };
  const auto kCases = std::to_array<Case>({
      {"call before hello", false, false,
       [](ULONGLONG) {
         // In a well-formed call the count includes the terminator, as 2 does for {'a', 0}; this
         // case fails only for coming before the hello.
         return EchoCall(1, 2, {u'a', 0});
       }},
      {"oversized body", true, false,
       [](ULONGLONG) { return Message(wire::kCall, {}, 0xFFFFFFF0); }},
      {"unknown kind", true, false, [](ULONGLONG) { return Message(99, {}, 0); }},
      {"short create", true, false,
       [](ULONGLONG) {
         return Message(wire::kCreateInstance, {1, 2, 3, 4}, 4);
       }},
      {"unknown object", true, true,
       [](ULONGLONG id) {
         // An id the server never handed out on this connection.
         return EchoCall(id + 100, 2, {u'a', 0});
       }},
      {"string past the end", true, true,
       [](ULONGLONG id) {
         // A count of 1000 reaches past the 2 units sent.
         return EchoCall(id, 1000, {u'a', 0});
       }},
      {"string without terminator", true, true,
       [](ULONGLONG id) {
         // Both counted units are characters, and neither is a terminator.
         return EchoCall(id, 2, {u'a', u'b'});
       }},
      {"string that ends before its terminator", true, true,
       [](ULONGLONG id) {
         // The terminator falls at the second unit, before the last counted one.
         return EchoCall(id, 3, {u'a', 0, 0});
       }},
      {"release beyond hand-outs", true, true,
       [](ULONGLONG id) {
         // A kRelease body holds the object id (8) and a release count of 2, more than the single
         // reference that Create handed out.
         std::vector<BYTE> body(12);
         std::memcpy(body.data(), &id, 8);
         const ULONG refs = 2;
         std::memcpy(body.data() + 8, &refs, 4);
         return Message(wire::kRelease, body, 12);
       }},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case uses a new connection, so one closed connection cannot mask another.
    RawConnection raw;
    if (c.hello) raw.Hello();
    const ULONGLONG id = c.object ? raw.Create() : 0;
    raw.Send(c.message(id));
    EXPECT_TRUE(raw.Closed());
  }
  // The server goes on: a proper client is served, and the objects of the
  // closed connections are gone.
  ITestObject* object = Create();
  ASSERT_NE(object, nullptr);
  ITestCounter* counter = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  LONG live = 0;
  EXPECT_EQ(counter->LiveObjects(&live), S_OK);
  // Only the object just created is alive, so the five objects made over raw connections went away
  // with their connections.
  EXPECT_EQ(live, 1);
  counter->Release();
  object->Release();
}

TEST_F(ComServerTest, PublishOnceAndRevoke) {
  // This test publishes the class from its own process, with no callbacks.
  IClassFactory* factory = NewTestObjectFactory(nullptr, nullptr);
  DWORD first = 0, second = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestObject, factory, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &first),
            S_OK);
  // A second local-server registration of the class is refused while the first stands; an
  // in-process registration is rejected as a bad argument.
  EXPECT_EQ(CoRegisterClassObject(CLSID_TestObject, factory, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &second),
            CO_E_OBJISREG);
  EXPECT_EQ(CoRegisterClassObject(CLSID_TestObject, factory, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &second),
            E_INVALIDARG);
  // Created from the class that this process published.
  ITestObject* object = Create();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(CoRevokeClassObject(first), S_OK);
  // A cookie that was already revoked is no longer valid.
  EXPECT_EQ(CoRevokeClassObject(first), E_INVALIDARG);
  // Revoking takes the class away from new clients; objects go on.
  void* none = nullptr;
  EXPECT_EQ(
      CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject, &none),
      REGDB_E_CLASSNOTREG);
  BSTR out = nullptr;
  LONG l = 0;
  EXPECT_EQ(object->Echo(u"still", 2, &out, &l), S_OK);
  SysFreeString(out);
  object->Release();
  // After revocation the class can be published again, with a fresh cookie stored in first.
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestObject, factory, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &first),
            S_OK);
  EXPECT_EQ(CoRevokeClassObject(first), S_OK);
  factory->Release();
}

}  // namespace
