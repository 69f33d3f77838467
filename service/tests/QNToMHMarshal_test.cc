// IQNToMH across processes: a server process publishing a handler class that
// reports what it received, and the client's proxy.
#include "QNToMHMarshal.h"

#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "machine_root_test.h"
#include "vlt/atlbase.h"
#include "vlt/text.h"

namespace {

using vlt::testing::ChildProcess;
using vlt::testing::ChildRole;
using vlt::testing::Signal;
using vlt::testing::StartChild;

// {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B30}
DEFINE_GUID(CLSID_TestHandler, 0x5B0E7C1A, 0x3D42, 0x4E8F, 0x9A, 0x61, 0x2C, 0x7D, 0x8E, 0x4F, 0x1B,
            0x30);

// Null becomes "<null>" and an empty text becomes "[]". A proxy that turned one into the other
// would change the line the server reports.
std::string Field(LPCWSTR psz) {
  return psz == nullptr ? "<null>" : "[" + vlt::Utf16ToUtf8(psz) + "]";
}

// A digest of the records, the same on both sides when nothing was changed.
std::string Digest(USHORT count, const tagQN_LOG_MESSAGE* plms) {
  // Gathers every field of each record into one text, then hashes it. With a count of 0 the loop
  // never reads PLMS, so Digest(0, nullptr) is valid.
  std::string text;
  for (USHORT i = 0; i < count; ++i) {
    const tagQN_LOG_MESSAGE& r = plms[i];
    text += std::to_string(r.dwlTime) + "," + std::to_string(r.sGMTOffset) + "," +
            std::to_string(r.ulMsgType) + "," + std::to_string(r.dwPID) + "," +
            std::to_string(r.dwTID) + "," + Field(r.pszComponent) + Field(r.pszContext) +
            Field(r.pszMachine) + Field(r.pszProcess) + Field(r.pszModule) + Field(r.pszFile) +
            std::to_string(r.ulLine) + Field(r.pszMsg) + ";";
  }
  // Hashing keeps the reported line short even for a 70000-character message, while any changed
  // field still changes it.
  unsigned long long hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return std::to_string(count) + ":" + std::to_string(hash);
}

// Reports each call as a line; takes records up to one whose message is
// "stop", then answers S_FALSE, as a stopping handler does.
class CTestHandler : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CTestHandler, &CLSID_TestHandler>,
                     public IQNToMH {
 public:
  // The map lists IQNToMH only, so QueryInterface on this object answers no other interface but
  // IUnknown.
  BEGIN_COM_MAP(CTestHandler)
  COM_INTERFACE_ENTRY(IQNToMH)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE OnInitialize(LPCWSTR pszName, LPCWSTR pszInitString) override {
    // Reports before returning, so the client can wait for this line after the call comes back.
    Signal("init " + Field(pszName) + " " + Field(pszInitString));
    // An init string of "fail" gives E_FAIL, so the tests can check that a failing result crosses
    // the process boundary.
    return pszInitString != nullptr && std::u16string(pszInitString) == u"fail" ? E_FAIL : S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnReceive(USHORT* pusNumLogMessages,
                                      const tagQN_LOG_MESSAGE* plms) override {
    // The array is contiguous: the digest walks it as one.
    Signal("receive " + Digest(*pusNumLogMessages, plms));
    // Finds the first record whose message is "stop" and gives back how many came before it. With
    // three records and "stop" third, i is 2, the count becomes 2 and the answer is S_FALSE. The
    // digest above was taken before this, so it covers all the records.
    for (USHORT i = 0; i < *pusNumLogMessages; ++i) {
      if (plms[i].pszMsg != nullptr && std::u16string(plms[i].pszMsg) == u"stop") {
        *pusNumLogMessages = i;
        return S_FALSE;
      }
    }
    return S_OK;
  }
};

class QNToMHMarshalTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Both roles initialize COM, since the server child runs the same SetUp.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (ChildRole() == "server") {
      // One factory registered for multiple use serves every CoCreateInstance of the client. The
      // loop below keeps this process alive until the parent ends it, and _exit(3) ends the server
      // when registration fails.
      static CComClassFactory factory(&CTestHandler::_CreatorClass::CreateInstance);
      DWORD cookie;
      if (FAILED(CoRegisterClassObject(CLSID_TestHandler, &factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &cookie)))
        _exit(3);
      Signal("ready");
      for (;;) pause();
    }
    server_ = StartChild("server");
    // Waiting for "ready" keeps CoCreateInstance from racing the server's registration.
    ASSERT_TRUE(server_.WaitFor("ready"));
    ASSERT_EQ(CoCreateInstance(CLSID_TestHandler, nullptr, CLSCTX_LOCAL_SERVER, IID_IQNToMH,
                               reinterpret_cast<void**>(&handler_)),
              S_OK);
  }
  void TearDown() override {
    // Released before CoUninitialize, while COM is still up.
    if (handler_ != nullptr) handler_->Release();
    CoUninitialize();
    MachineRootTest::TearDown();
  }

  ChildProcess server_;
  IQNToMH* handler_ = nullptr;
};

TEST_F(QNToMHMarshalTest, InitStringsKeepNullApartFromEmpty) {
  struct Case {
    LPCWSTR pszName;
    LPCWSTR pszInit;
    HRESULT hr;
    const char* line;
  };
  // Null and empty strings appear in both positions, so a marshaller that merged them would fail
  // the expected line.
  constexpr auto kCases = std::to_array<Case>({
      {u"Mail", u"Email Notification\\Alert", S_OK, "init [Mail] [Email Notification\\Alert]"},
      {nullptr, u"", S_OK, "init <null> []"},
      {u"", nullptr, S_OK, "init [] <null>"},
      {u"x", u"fail", E_FAIL, "init [x] [fail]"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(handler_->OnInitialize(c.pszName, c.pszInit), c.hr);
    EXPECT_TRUE(server_.WaitFor(c.line));
  }
}

TEST_F(QNToMHMarshalTest, RecordsArriveWholeAndTheCountComesBack) {
  // The message is longer than a USHORT can count. The one non-ASCII character checks that UTF-16
  // content arrives unchanged.
  std::u16string long_text(70000, u'x');
  long_text[12345] = u'\u00e9';
  WCHAR component[] = u"VLT.TORVIK.EN";
  WCHAR empty[] = u"";
  WCHAR stop[] = u"stop";
  tagQN_LOG_MESSAGE records[3] = {
      {133500000000000000ull, -120, 0x8, 4242, 17, component, nullptr, empty, nullptr, empty,
       nullptr, 99, long_text.data()},
      {1, 60, 0x20, 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
      {2, 0, 0x1, 3, 4, component, component, component, component, component, component, 7, stop},
  };

  USHORT count = 0;
  // A zero count with no array is a valid call: S_OK, the count unchanged, and the digest of
  // nothing.
  EXPECT_EQ(handler_->OnReceive(&count, nullptr), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(server_.WaitFor("receive " + Digest(0, nullptr)));

  // The array holds three records, but only the first two are sent.
  count = 2;
  EXPECT_EQ(handler_->OnReceive(&count, records), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(server_.WaitFor("receive " + Digest(2, records)));

  // The handler stops at the third record: S_FALSE and the count it took.
  count = 3;
  EXPECT_EQ(handler_->OnReceive(&count, records), S_FALSE);
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(server_.WaitFor("receive " + Digest(3, records)));

  count = 1;
  // These calls wait for no line: the handler dereferences both pointers, so the test expects them
  // to be refused before reaching it.
  EXPECT_EQ(handler_->OnReceive(nullptr, records), E_POINTER);
  EXPECT_EQ(handler_->OnReceive(&count, nullptr), E_POINTER);
}

TEST(QNToMHDecodeTest, TruncatedAndOverstatedBatchesAreRefused) {
  WCHAR msg[] = u"text";
  tagQN_LOG_MESSAGE record = {1, 2, 3, 4, 5, msg, msg, msg, msg, msg, msg, 6, msg};
  vlt::com::MessageWriter args;
  EncodeOnReceive(args, 1, &record);
  std::vector<tagQN_LOG_MESSAGE> decoded;
  USHORT count = 0;
  {
    vlt::com::MessageReader whole(args.data(), args.size());
    ASSERT_TRUE(DecodeOnReceive(whole, &count, &decoded));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::u16string(decoded[0].pszMsg), u"text");
  }
  // Every strict prefix of the encoded message, from empty to one byte short, must be refused.
  for (size_t cut = 0; cut < args.size(); ++cut) {
    SCOPED_TRACE(cut);
    vlt::com::MessageReader truncated(args.data(), cut);
    EXPECT_FALSE(DecodeOnReceive(truncated, &count, &decoded));
  }
  // A count of 65535 in a message that holds one record is refused before
  // anything is allocated for it.
  std::vector<BYTE> overstated(args.data(), args.data() + args.size());
  overstated[0] = overstated[1] = 0xFF;
  vlt::com::MessageReader reader(overstated.data(), overstated.size());
  EXPECT_FALSE(DecodeOnReceive(reader, &count, &decoded));
}

}  // namespace
