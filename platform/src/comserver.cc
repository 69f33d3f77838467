// Local servers: class objects published on Unix stream sockets.
//
// A published class has a socket com/{CLSID} under the machine root and a
// lock file beside it (com/{CLSID}.lock, an flock held while published), so
// that one process of the machine publishes a class and a socket left by a
// dead server is known to be stale. An acceptor thread takes connections;
// each connection is served by a thread of its own, which reads one request
// at a time, makes the call and writes the reply, so a call costs the two
// wake-ups of a plain round trip. At most kWorkers calls into objects run at
// once (a counting semaphore: the bounded worker pool); a call beyond that
// waits for one to end.
//
// The objects a client holds belong to its session (the token of its
// hello), shared by all connections of that client. When the last
// connection of a session closes (the client released everything, or died),
// the server releases what the session still holds. A message that breaks
// the protocol closes its connection, and the server goes on.
//
// The state that server threads use (endpoints, sessions) is reference-
// counted and never static, so threads still draining at process exit do
// not meet destroyed objects.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unordered_map>

#include "internal/com.h"
#include "internal/comwire.h"
#include "internal/error.h"
#include "internal/syscall.h"
#include "vlt/commarshal.h"

namespace {

namespace wire = vlt::internal::wire;

// The most connections one published class serves at once.
constexpr int kMaxConnections = 4096;

int WorkerBound() {
  const char* text = std::getenv("VLT_COM_WORKERS");
  int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 && n <= 1024 ? n : 32;
}

std::counting_semaphore<>& Workers() {
  static auto* workers = new std::counting_semaphore<>(WorkerBound());
  return *workers;
}

// A call into object code holds a worker for its duration.
class WorkerSlot {
 public:
  WorkerSlot() { Workers().acquire(); }
  ~WorkerSlot() { Workers().release(); }
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
};

// An object that a session holds: its identity, the interface pointers the
// client has asked for (each one reference), and how many times it has been
// handed to the client (the client gives them back with kRelease).
struct ExportedObject {
  IUnknown* identity = nullptr;
  std::vector<std::pair<IID, IUnknown*>> interfaces;
  ULONGLONG handed_out = 0;

  IUnknown* Find(REFIID iid) const {
    for (const auto& [id, itf] : interfaces)
      if (id == iid) return itf;
    return nullptr;
  }
  void ReleaseAll() {
    for (auto& [id, itf] : interfaces) itf->Release();
    identity->Release();
  }
};

struct Session {
  uid_t uid = 0;
  std::mutex mutex;
  int connections = 0;
  ULONGLONG next_id = 1;
  std::unordered_map<ULONGLONG, ExportedObject> objects;
  int server_locks = 0;
};

// One published class object.
struct Endpoint {
  CLSID clsid{};
  IClassFactory* factory = nullptr;  // one reference, released with the endpoint
  std::atomic<bool> revoked{false};
  std::atomic<int> connections{0};
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Session>> sessions;  // by token

  ~Endpoint() { factory->Release(); }
};

struct Registration {
  std::shared_ptr<Endpoint> endpoint;
  IUnknown* class_object = nullptr;
  int listen_fd = -1;
  int lock_fd = -1;
  std::string path;
  std::thread acceptor;
};

struct RegistrationTable {
  std::mutex mutex;
  DWORD next_cookie = 1;
  std::map<DWORD, std::unique_ptr<Registration>> registrations;
};

RegistrationTable& Registrations() {
  static auto* table = new RegistrationTable;
  return *table;
}

// Releases what a finished session still holds: its objects and the server
// locks it took.
void EndSession(Endpoint& endpoint, Session& session) {
  std::unordered_map<ULONGLONG, ExportedObject> objects;
  int locks;
  {
    std::lock_guard lock(session.mutex);
    objects.swap(session.objects);
    locks = session.server_locks;
    session.server_locks = 0;
  }
  for (auto& [id, object] : objects) object.ReleaseAll();
  for (; locks > 0; --locks) endpoint.factory->LockServer(FALSE);
}

class Connection {
 public:
  Connection(std::shared_ptr<Endpoint> endpoint, int fd)
      : endpoint_(std::move(endpoint)), fd_(fd) {}
  ~Connection() { close(fd_); }

  void Serve() {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    const bool known = getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    const bool allowed = known && vlt::internal::PeerAllowed(cred.uid, cred.gid);
    const HRESULT greeting = allowed ? S_OK : E_ACCESSDENIED;
    if (!wire::SendMessage(fd_, wire::kGreeting, &greeting, sizeof greeting) || !allowed) return;
    if (!Join(cred.uid)) return;
    while (HandleOne()) {
    }
    Leave();
  }

 private:
  bool Join(uid_t uid) {
    wire::Kind kind;
    if (!wire::ReceiveMessage(fd_, 64, &kind, &in_) || kind != wire::kHello ||
        in_.size() != 4 + wire::kTokenSize)
      return false;
    ULONG version;
    std::memcpy(&version, in_.data(), sizeof version);
    if (version != wire::kProtocolVersion) return false;
    const std::string token(reinterpret_cast<const char*>(in_.data() + 4), wire::kTokenSize);
    std::lock_guard lock(endpoint_->mutex);
    auto& session = endpoint_->sessions[token];
    if (!session) {
      session = std::make_shared<Session>();
      session->uid = uid;
    }
    // A token is the client's secret; another account presenting it is refused.
    if (session->uid != uid) return false;
    session_ = session;
    token_ = token;
    std::lock_guard session_lock(session_->mutex);
    ++session_->connections;
    return true;
  }

  void Leave() {
    bool last;
    {
      std::lock_guard lock(endpoint_->mutex);
      std::lock_guard session_lock(session_->mutex);
      last = --session_->connections == 0;
      if (last) endpoint_->sessions.erase(token_);
    }
    if (last) EndSession(*endpoint_, *session_);
  }

  // Reads and answers one request; false closes the connection.
  bool HandleOne() {
    wire::Kind kind;
    if (!wire::ReceiveMessage(fd_, vlt::com::kMaxMessageSize - wire::kHeaderSize, &kind, &in_))
      return false;
    vlt::com::MessageReader args(in_.data(), in_.size());
    vlt::com::MessageWriter results(std::move(out_), wire::kReplyPrefixSize);
    HRESULT hr = S_OK;
    bool ok = false;
    switch (kind) {
      case wire::kCreateInstance:
        ok = CreateInstance(args, results, &hr);
        break;
      case wire::kLockServer:
        ok = LockServer(args, &hr);
        break;
      case wire::kQueryInterface:
        ok = QueryInterface(args, &hr);
        break;
      case wire::kRelease:
        ok = Release(args, &hr);
        break;
      case wire::kCall:
        ok = Call(args, results, &hr);
        break;
      default:
        break;
    }
    if (!ok) return false;
    std::memcpy(results.data() + wire::kHeaderSize, &hr, sizeof hr);
    wire::FrameMessage(results.data(), results.size(), wire::kReply);
    const bool sent = wire::SendFramed(fd_, results.data(), results.size());
    out_ = results.TakeStorage();
    return sent;
  }

  // Hands OBJECT (one reference, already QueryInterface'd for IID) to the
  // session; *ID is the object id the client knows it by.
  void Export(IUnknown* object, REFIID iid, ULONGLONG* id) {
    IUnknown* identity = nullptr;
    object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    std::lock_guard lock(session_->mutex);
    for (auto& [existing_id, existing] : session_->objects) {
      if (existing.identity != identity) continue;
      identity->Release();
      if (existing.Find(iid) == nullptr)
        existing.interfaces.emplace_back(iid, object);
      else
        object->Release();
      ++existing.handed_out;
      *id = existing_id;
      return;
    }
    *id = session_->next_id++;
    ExportedObject& exported = session_->objects[*id];
    exported.identity = identity;
    exported.interfaces.emplace_back(iid, object);
    exported.handed_out = 1;
  }

  static bool Marshalable(REFIID iid) {
    return iid == IID_IUnknown || vlt::com::FindMarshaler(iid) != nullptr;
  }

  bool CreateInstance(vlt::com::MessageReader& args, vlt::com::MessageWriter& results,
                      HRESULT* hr) {
    IID iid;
    if (!args.GetGuid(&iid) || !args.AtEnd()) return false;
    ULONGLONG id = 0;
    if (endpoint_->revoked) {
      *hr = RPC_E_DISCONNECTED;
    } else if (!Marshalable(iid)) {
      *hr = E_NOINTERFACE;
    } else {
      void* object = nullptr;
      {
        WorkerSlot slot;
        *hr = endpoint_->factory->CreateInstance(nullptr, iid, &object);
      }
      if (SUCCEEDED(*hr)) Export(static_cast<IUnknown*>(object), iid, &id);
    }
    results.PutU64(id);
    return true;
  }

  bool LockServer(vlt::com::MessageReader& args, HRESULT* hr) {
    ULONG lock;
    if (!args.GetU32(&lock) || !args.AtEnd()) return false;
    {
      std::lock_guard guard(session_->mutex);
      if (lock == 0 && session_->server_locks == 0) return false;
      session_->server_locks += lock != 0 ? 1 : -1;
    }
    *hr = endpoint_->factory->LockServer(lock != 0);
    return true;
  }

  bool QueryInterface(vlt::com::MessageReader& args, HRESULT* hr) {
    ULONGLONG id;
    IID iid;
    if (!args.GetU64(&id) || !args.GetGuid(&iid) || !args.AtEnd()) return false;
    IUnknown* identity;
    {
      std::lock_guard lock(session_->mutex);
      auto it = session_->objects.find(id);
      if (it == session_->objects.end()) return false;
      if (it->second.Find(iid) != nullptr) {
        *hr = S_OK;
        return true;
      }
      identity = it->second.identity;
      identity->AddRef();
    }
    void* itf = nullptr;
    *hr = Marshalable(iid) ? identity->QueryInterface(iid, &itf) : E_NOINTERFACE;
    if (SUCCEEDED(*hr)) {
      std::lock_guard lock(session_->mutex);
      auto it = session_->objects.find(id);
      if (it != session_->objects.end() && it->second.Find(iid) == nullptr) {
        it->second.interfaces.emplace_back(iid, static_cast<IUnknown*>(itf));
        itf = nullptr;
      }
    }
    if (itf != nullptr) static_cast<IUnknown*>(itf)->Release();
    identity->Release();
    return true;
  }

  bool Release(vlt::com::MessageReader& args, HRESULT* hr) {
    ULONGLONG id;
    ULONG references;
    if (!args.GetU64(&id) || !args.GetU32(&references) || !args.AtEnd()) return false;
    ExportedObject released;
    {
      std::lock_guard lock(session_->mutex);
      auto it = session_->objects.find(id);
      if (it == session_->objects.end() || references == 0 || references > it->second.handed_out)
        return false;
      it->second.handed_out -= references;
      if (it->second.handed_out > 0) {
        *hr = S_OK;
        return true;
      }
      released = std::move(it->second);
      session_->objects.erase(it);
    }
    released.ReleaseAll();
    *hr = S_OK;
    return true;
  }

  bool Call(vlt::com::MessageReader& args, vlt::com::MessageWriter& results, HRESULT* hr) {
    ULONGLONG id;
    IID iid;
    ULONG method;
    if (!args.GetU64(&id) || !args.GetGuid(&iid) || !args.GetU32(&method)) return false;
    const vlt::com::InterfaceMarshaler* marshaler = vlt::com::FindMarshaler(iid);
    if (marshaler == nullptr) return false;
    IUnknown* itf;
    {
      std::lock_guard lock(session_->mutex);
      auto it = session_->objects.find(id);
      if (it == session_->objects.end() || (itf = it->second.Find(iid)) == nullptr) return false;
      itf->AddRef();  // another connection of the client may release it meanwhile
    }
    bool ok;
    {
      WorkerSlot slot;
      ok = marshaler->invoke_stub(itf, method, args, results);
    }
    itf->Release();
    *hr = S_OK;
    return ok;
  }

  std::shared_ptr<Endpoint> endpoint_;
  int fd_;
  std::shared_ptr<Session> session_;
  std::string token_;
  std::vector<BYTE> in_;
  std::vector<BYTE> out_;
};

void ServeConnection(std::shared_ptr<Endpoint> endpoint, int fd) {
  Connection(endpoint, fd).Serve();
  --endpoint->connections;
}

void Accept(std::shared_ptr<Endpoint> endpoint, int listen_fd) {
  for (;;) {
    const int fd = vlt::internal::RetryOnInterrupt(
        [&] { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); });
    if (endpoint->revoked) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: wait for a connection to end rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    if (++endpoint->connections > kMaxConnections) {
      --endpoint->connections;
      close(fd);
      continue;
    }
    try {
      std::thread(ServeConnection, endpoint, fd).detach();
    } catch (const std::system_error&) {
      --endpoint->connections;
      close(fd);
    }
  }
}

// Takes the class's lock file and binds its socket. CO_E_OBJISREG when
// another process (or this one) publishes the class.
HRESULT Listen(Registration* reg) {
  reg->path = vlt::internal::ClassEndpointPath(reg->endpoint->clsid, true);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (reg->path.size() >= sizeof addr.sun_path)
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(addr.sun_path, reg->path.c_str(), reg->path.size() + 1);
  const std::string lock_path = reg->path + ".lock";
  // Read-only is enough for flock, and lets a server of another account
  // lock a file that root made.
  reg->lock_fd = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (reg->lock_fd < 0) return HRESULT_FROM_WIN32(vlt::internal::ErrorFromErrno(errno));
  if (flock(reg->lock_fd, LOCK_EX | LOCK_NB) != 0) return CO_E_OBJISREG;
  unlink(reg->path.c_str());  // left by a server that died
  reg->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (reg->listen_fd < 0) return HRESULT_FROM_WIN32(vlt::internal::ErrorFromErrno(errno));
  // Every account may reach the socket; who may call is the access rule's.
  if (bind(reg->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(reg->path.c_str(), 0666) != 0 || listen(reg->listen_fd, SOMAXCONN) != 0)
    return HRESULT_FROM_WIN32(vlt::internal::ErrorFromErrno(errno));
  return S_OK;
}

void Close(Registration* reg) {
  if (reg->acceptor.joinable()) {
    reg->endpoint->revoked = true;
    shutdown(reg->listen_fd, SHUT_RDWR);  // wakes the acceptor
    reg->acceptor.join();
  }
  if (reg->listen_fd >= 0) {
    unlink(reg->path.c_str());
    close(reg->listen_fd);
  }
  if (reg->lock_fd >= 0) close(reg->lock_fd);  // after the unlink: the next server binds afresh
  if (reg->class_object != nullptr) reg->class_object->Release();
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
  if (lpdwRegister == nullptr || pUnk == nullptr) return E_INVALIDARG;
  *lpdwRegister = 0;
  if (!vlt::internal::ThreadInCom()) return CO_E_NOTINITIALIZED;
  if ((dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) == 0 ||
      (dwClsContext & ~(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) != 0)
    return E_INVALIDARG;
  if (flags != REGCLS_MULTIPLEUSE && flags != REGCLS_MULTI_SEPARATE) return E_INVALIDARG;
  IClassFactory* factory = nullptr;
  if (FAILED(pUnk->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory))))
    return E_INVALIDARG;
  auto reg = std::make_unique<Registration>();
  reg->endpoint = std::make_shared<Endpoint>();
  reg->endpoint->clsid = rclsid;
  reg->endpoint->factory = factory;
  pUnk->AddRef();
  reg->class_object = pUnk;
  HRESULT hr = Listen(reg.get());
  if (FAILED(hr)) {
    Close(reg.get());
    return hr;
  }
  try {
    reg->acceptor = std::thread(Accept, reg->endpoint, reg->listen_fd);
  } catch (const std::system_error&) {
    Close(reg.get());
    return E_OUTOFMEMORY;
  }
  RegistrationTable& table = Registrations();
  std::lock_guard lock(table.mutex);
  *lpdwRegister = table.next_cookie++;
  table.registrations[*lpdwRegister] = std::move(reg);
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  std::unique_ptr<Registration> reg;
  {
    RegistrationTable& table = Registrations();
    std::lock_guard lock(table.mutex);
    auto it = table.registrations.find(dwRegister);
    if (it == table.registrations.end()) return E_INVALIDARG;
    reg = std::move(it->second);
    table.registrations.erase(it);
  }
  Close(reg.get());
  return S_OK;
}
