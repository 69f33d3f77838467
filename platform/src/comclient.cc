// The client's side of local servers: channels, proxies and activation,
// which starts the class's service when nobody publishes the class.
//
// A channel is this process's link to one published class: a session token
// (random, the client's secret) and a set of connections, each carrying one
// call at a time; a call takes an idle connection or opens another, up to
// kMaxConnections, so calls from several threads run at the same time. Idle
// connections stay open while the channel lives, which keeps the session,
// and so the objects, alive in the server. When a connection breaks the
// server is taken for gone: the channel is broken and every call on it fails
// with RPC_E_DISCONNECTED from then on.
//
// A RemoteObject is the client's side of one object (the proxy manager): one
// reference count and one identity for all its interface proxies. It counts
// the times the server handed the object out and gives them all back with
// one kRelease when its last reference goes, so an object handed out again
// while an earlier release is on its way is not lost.
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/com.h"
#include "internal/comwire.h"
#include "internal/syscall.h"
#include "vlt/atlbase.h"
#include "vlt/commarshal.h"
#include "vlt/service.h"

namespace {

namespace wire = vlt::internal::wire;

constexpr int kMaxConnections = 64;

// What connecting to a class's socket found.
enum class Reach { kConnected, kNoServer, kFailed };

Reach ConnectTo(const std::string& path, int* fd) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Reach::kFailed;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) return Reach::kFailed;
  const int rc = vlt::internal::RetryOnInterrupt(
      [&] { return connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr); });
  if (rc == 0) return Reach::kConnected;
  const int err = errno;
  close(*fd);
  *fd = -1;
  return err == ENOENT || err == ECONNREFUSED ? Reach::kNoServer : Reach::kFailed;
}

class RemoteObject;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(std::string path) : path_(std::move(path)) {
    if (getrandom(token_, sizeof token_, 0) != sizeof token_) broken_ = true;
  }
  ~Channel() {
    for (int fd : idle_) close(fd);
  }

  // Opens the first connection. S_OK, E_ACCESSDENIED when the server refuses
  // this account, REGDB_E_CLASSNOTREG when nobody publishes the class.
  HRESULT Open() {
    int fd;
    HRESULT hr = OpenConnection(&fd);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    ++open_;
    idle_.push_back(fd);
    return S_OK;
  }

  // Sends MESSAGE (its body after kHeaderSize bytes) as KIND and receives
  // the whole reply (header, HRESULT, results).
  // Returns the reply's HRESULT, or RPC_E_DISCONNECTED.
  HRESULT Transact(vlt::com::MessageWriter* message, wire::Kind kind, std::vector<BYTE>* reply) {
    int fd = -1;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return broken_ || !idle_.empty() || open_ < kMaxConnections; });
      if (broken_) return RPC_E_DISCONNECTED;
      if (!idle_.empty()) {
        fd = idle_.back();
        idle_.pop_back();
      } else {
        ++open_;
      }
    }
    if (fd < 0 && FAILED(OpenConnection(&fd))) return Break(-1);
    wire::FrameMessage(message->data(), message->size(), kind);
    wire::Kind reply_kind;
    if (!wire::SendFramed(fd, message->data(), message->size()) ||
        !wire::ReceiveReply(fd, vlt::com::kMaxMessageSize - wire::kHeaderSize, &reply_kind,
                            reply) ||
        reply_kind != wire::kReply || reply->size() < wire::kReplyPrefixSize)
      return Break(fd);
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(fd);
    }
    cv_.notify_one();
    HRESULT hr;
    std::memcpy(&hr, reply->data() + wire::kHeaderSize, sizeof hr);
    return hr;
  }

  // The proxy manager of object ID, one more hand-out of it counted; null
  // when out of memory.
  RemoteObject* Unmarshal(ULONGLONG id);
  // Forgets OBJECT when it is still the one of its id.
  void Forget(ULONGLONG id, RemoteObject* object) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(id);
    if (it != objects_.end() && it->second == object) objects_.erase(it);
  }

 private:
  HRESULT OpenConnection(int* fd) {
    if (ConnectTo(path_, fd) != Reach::kConnected) return REGDB_E_CLASSNOTREG;
    wire::Kind kind;
    std::vector<BYTE> body;
    HRESULT greeting = RPC_E_DISCONNECTED;
    if (wire::ReceiveMessage(*fd, 64, &kind, &body) && kind == wire::kGreeting &&
        body.size() == sizeof greeting)
      std::memcpy(&greeting, body.data(), sizeof greeting);
    if (SUCCEEDED(greeting)) {
      BYTE hello[4 + wire::kTokenSize];
      const ULONG version = wire::kProtocolVersion;
      std::memcpy(hello, &version, sizeof version);
      std::memcpy(hello + 4, token_, sizeof token_);
      if (!wire::SendMessage(*fd, wire::kHello, hello, sizeof hello)) greeting = RPC_E_DISCONNECTED;
    }
    if (FAILED(greeting)) {
      close(*fd);
      *fd = -1;
    }
    return greeting;
  }

  HRESULT Break(int fd) {
    if (fd >= 0) close(fd);
    {
      std::lock_guard lock(mutex_);
      --open_;
      broken_ = true;
    }
    cv_.notify_all();
    return RPC_E_DISCONNECTED;
  }

  const std::string path_;
  BYTE token_[wire::kTokenSize];
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> idle_;
  int open_ = 0;
  bool broken_ = false;
  std::unordered_map<ULONGLONG, RemoteObject*> objects_;
};

class RemoteObject final : public IUnknown, public vlt::com::ProxyOwner {
 public:
  RemoteObject(std::shared_ptr<Channel> channel, ULONGLONG id)
      : channel_(std::move(channel)), id_(id) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (riid == IID_IUnknown) {
      AddRef();
      *ppvObject = static_cast<IUnknown*>(this);
      return S_OK;
    }
    if (IUnknown* itf = FindProxy(riid)) {
      AddRef();
      *ppvObject = itf;
      return S_OK;
    }
    if (vlt::com::FindMarshaler(riid) == nullptr) return E_NOINTERFACE;
    vlt::com::MessageWriter args({}, wire::kHeaderSize);
    args.PutU64(id_);
    args.PutGuid(riid);
    std::vector<BYTE> reply;
    HRESULT hr = channel_->Transact(&args, wire::kQueryInterface, &reply);
    if (FAILED(hr)) return hr;
    return AddProxy(riid, ppvObject);
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }

  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      channel_->Forget(id_, this);
      vlt::com::MessageWriter args({}, wire::kHeaderSize);
      args.PutU64(id_);
      args.PutU32(static_cast<ULONG>(handed_out_));
      std::vector<BYTE> reply;
      channel_->Transact(&args, wire::kRelease, &reply);  // a gone server released all
      delete this;
    }
    return left;
  }

  // Takes one more reference unless the last one is already gone.
  bool TryAddRef() {
    ULONG n = references_.load();
    while (n != 0)
      if (references_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void CountHandOut() { ++handed_out_; }

  // The proxy of IID, made when first asked for: one reference on *ppv.
  HRESULT AddProxy(REFIID iid, void** ppv) {
    std::lock_guard lock(mutex_);
    for (auto& proxy : proxies_)
      if (proxy.first == iid) {
        ++references_;
        *ppv = proxy.second->Interface();
        return S_OK;
      }
    const vlt::com::InterfaceMarshaler* marshaler = vlt::com::FindMarshaler(iid);
    if (marshaler == nullptr) return E_NOINTERFACE;
    std::unique_ptr<vlt::com::ProxyBase> proxy(marshaler->create_proxy(this));
    if (!proxy) return E_OUTOFMEMORY;
    ++references_;
    *ppv = proxy->Interface();
    proxies_.emplace_back(iid, std::move(proxy));
    return S_OK;
  }

  HRESULT Call(vlt::com::MessageWriter* message, std::vector<BYTE>* reply) {
    return channel_->Transact(message, wire::kCall, reply);
  }
  ULONGLONG id() const { return id_; }

 private:
  IUnknown* FindProxy(REFIID iid) {
    std::lock_guard lock(mutex_);
    for (auto& proxy : proxies_)
      if (proxy.first == iid) return proxy.second->Interface();
    return nullptr;
  }

  const std::shared_ptr<Channel> channel_;
  const ULONGLONG id_;
  std::atomic<ULONG> references_{0};
  ULONGLONG handed_out_ = 0;  // under the channel's lock
  std::mutex mutex_;
  std::vector<std::pair<IID, std::unique_ptr<vlt::com::ProxyBase>>> proxies_;
};

RemoteObject* Channel::Unmarshal(ULONGLONG id) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(id);
  if (it != objects_.end() && it->second->TryAddRef()) {
    it->second->CountHandOut();
    return it->second;
  }
  auto* object = new (std::nothrow) RemoteObject(shared_from_this(), id);
  if (object == nullptr) return nullptr;
  object->AddRef();
  object->CountHandOut();
  objects_[id] = object;
  return object;
}

// The class object of a local server as the client sees it; made as a
// CComObjectNoLock, since a client's proxy keeps no server of its own
// program running.
class ClassObjectProxy : public CComObjectRootEx<CComMultiThreadModel>, public IClassFactory {
 public:
  BEGIN_COM_MAP(ClassObjectProxy)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  explicit ClassObjectProxy(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                           void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (!vlt::internal::ThreadInCom()) return CO_E_NOTINITIALIZED;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    if (riid != IID_IUnknown && vlt::com::FindMarshaler(riid) == nullptr) return E_NOINTERFACE;
    vlt::com::MessageWriter args({}, wire::kHeaderSize);
    args.PutGuid(riid);
    std::vector<BYTE> reply;
    HRESULT hr = channel_->Transact(&args, wire::kCreateInstance, &reply);
    if (FAILED(hr)) return hr;
    vlt::com::MessageReader results(reply.data() + wire::kReplyPrefixSize,
                                    reply.size() - wire::kReplyPrefixSize);
    ULONGLONG id;
    if (!results.GetU64(&id) || !results.AtEnd()) return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    RemoteObject* object = channel_->Unmarshal(id);
    if (object == nullptr) return E_OUTOFMEMORY;
    if (riid == IID_IUnknown) {
      *ppvObject = static_cast<IUnknown*>(object);
      return S_OK;
    }
    hr = object->AddProxy(riid, ppvObject);
    object->Release();  // the proxy holds its own reference
    return hr;
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
    if (!vlt::internal::ThreadInCom()) return CO_E_NOTINITIALIZED;
    vlt::com::MessageWriter args({}, wire::kHeaderSize);
    args.PutU32(fLock ? 1 : 0);
    std::vector<BYTE> reply;
    return channel_->Transact(&args, wire::kLockServer, &reply);
  }

 private:
  const std::shared_ptr<Channel> channel_;
};

// How long an activation waits for a started service to publish the class.
constexpr auto kActivationTimeout = std::chrono::seconds(30);

// The service that serves CLSID, as COM finds it: the class's AppID, and
// that AppID's LocalService. False when the class names none.
bool ClassService(REFCLSID clsid, std::u16string* service) {
  std::u16string app_id;
  return vlt::internal::ReadClassesRootString(u"CLSID\\" + vlt::internal::GuidText(clsid), u"AppID",
                                              &app_id) &&
         vlt::internal::ReadClassesRootString(u"AppID\\" + app_id, u"LocalService", service) &&
         !service->empty();
}

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<SC_HANDLE__, ServiceHandleCloser>;

// Starts the service of CLSID and waits until OPEN reaches its class object:
// OPEN's result once it is anything but REGDB_E_CLASSNOTREG (nobody
// publishes yet). A service that is already running counts as started, so
// that two activations at once start one server. CO_E_SERVER_EXEC_FAILURE
// when the service cannot be started, stops before publishing, or has not
// published within kActivationTimeout.
HRESULT StartClassServer(REFCLSID clsid, const std::function<HRESULT()>& open) {
  std::u16string name;
  if (!ClassService(clsid, &name)) return REGDB_E_CLASSNOTREG;
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return CO_E_SERVER_EXEC_FAILURE;
  ServiceHandle service(
      OpenServiceW(manager.get(), name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
  if (!service)
    return GetLastError() == ERROR_ACCESS_DENIED ? E_ACCESSDENIED : CO_E_SERVER_EXEC_FAILURE;
  if (!StartServiceW(service.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return CO_E_SERVER_EXEC_FAILURE;
  // The class appears when the server binds its socket; the server's state
  // changes in files of the service manager. Neither gives a wake-up, so
  // both are looked at with a pause that grows from 1 ms to 50 ms: a start
  // takes a few milliseconds when the machine is idle, far more when not.
  const auto deadline = std::chrono::steady_clock::now() + kActivationTimeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const HRESULT hr = open();
    if (hr != REGDB_E_CLASSNOTREG) return hr;
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service.get(), &status) || status.dwCurrentState == SERVICE_STOPPED ||
        std::chrono::steady_clock::now() >= deadline)
      return CO_E_SERVER_EXEC_FAILURE;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Buffers of the calls a thread makes, kept between calls.
thread_local std::vector<BYTE> t_call_message;
thread_local std::vector<BYTE> t_call_reply;

}  // namespace

namespace vlt::internal {

HRESULT GetLocalClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  auto channel = std::make_shared<Channel>(ClassEndpointPath(rclsid, false));
  HRESULT hr = channel->Open();
  if (hr == REGDB_E_CLASSNOTREG) hr = StartClassServer(rclsid, [&] { return channel->Open(); });
  if (FAILED(hr)) return hr;
  auto* proxy = new (std::nothrow) CComObjectNoLock<ClassObjectProxy>(std::move(channel));
  if (proxy == nullptr) return E_OUTOFMEMORY;
  proxy->AddRef();
  hr = proxy->QueryInterface(riid, ppv);
  proxy->Release();
  return hr;
}

}  // namespace vlt::internal

namespace vlt::com {

ProxyCall::ProxyCall(ProxyOwner* owner, REFIID iid, ULONG method)
    : owner_(owner),
      iid_(iid),
      method_(method),
      args_(std::move(t_call_message), wire::kHeaderSize) {
  reply_ = std::move(t_call_reply);
  auto* object = static_cast<RemoteObject*>(owner_);
  args_.PutU64(object->id());
  args_.PutGuid(iid_);
  args_.PutU32(method_);
}

ProxyCall::~ProxyCall() {
  t_call_message = args_.TakeStorage();
  t_call_reply = std::move(reply_);
}

HRESULT ProxyCall::Invoke() {
  if (!vlt::internal::ThreadInCom()) return CO_E_NOTINITIALIZED;
  if (args_.size() > kMaxMessageSize) return E_INVALIDARG;
  HRESULT hr = static_cast<RemoteObject*>(owner_)->Call(&args_, &reply_);
  if (SUCCEEDED(hr))
    results_ = MessageReader(reply_.data() + wire::kReplyPrefixSize,
                             reply_.size() - wire::kReplyPrefixSize);
  return hr;
}

}  // namespace vlt::com
