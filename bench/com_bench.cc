// IQNToMH::OnReceive across two processes, with batches of 1, 64 and 1,000
// typical records and an empty batch, beside a bare round trip on a Unix
// stream socket between the same two processes (a request the size of an
// empty call, and one the size of a batch of 1,000, each answered by a
// 12-byte reply), measured in the same run. Times and rates are wall-clock;
// --benchmark_enable_random_interleaving=true spreads the machine's load
// over all of them alike.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QNToMHMarshal.h"

namespace {

// {5B0E7C1A-3D42-4E8F-9A61-2C7D8E4F1B40}
DEFINE_GUID(CLSID_BenchHandler, 0x5B0E7C1A, 0x3D42, 0x4E8F, 0x9A, 0x61, 0x2C, 0x7D, 0x8E, 0x4F,
            0x1B, 0x40);

constexpr size_t kEmptyCallBytes = 8 + 28 + 2;  // header, call prefix, a count of 0
// Both peers use this reply size: the bare peer sends this many zero bytes per request.
constexpr size_t kReplyBytes = 12;

// Takes every record, reading each message's first unit as a handler would.
class CBenchHandler final : public IQNToMH, public IClassFactory {
 public:
  // One static object serves as both the handler and its own class factory. IUnknown and IQNToMH
  // map to the same pointer, so identity comparisons agree.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IQNToMH || riid == IID_IUnknown)
      *ppv = static_cast<IQNToMH*>(this);
    else if (riid == IID_IClassFactory)
      *ppv = static_cast<IClassFactory*>(this);
    else
      return *ppv = nullptr, E_NOINTERFACE;
    return S_OK;
  }
  // The counts are fixed because the object lives for the whole server process and is never
  // deleted; references are not tracked.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Every client gets the same static object; the outer IUnknown is ignored.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    return QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInitialize(LPCWSTR, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnReceive(USHORT* pusNumLogMessages,
                                      const tagQN_LOG_MESSAGE* plms) override {
    for (USHORT i = 0; i < *pusNumLogMessages; ++i) sink_ += plms[i].pszMsg[0];
    return S_OK;
  }

 private:
  // The sink is atomic because a multithreaded apartment can deliver calls on several threads at
  // once.
  std::atomic<unsigned> sink_{0};
};

// recv on a stream socket can return fewer bytes than asked, so the loop continues: an 8-byte
// header may arrive as 3 and then 5 bytes. A return of 0 (peer closed) or an error gives false.
bool ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t got = recv(fd, b, n, 0);
    if (got <= 0) return false;
    b += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the process.
bool WriteFull(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t sent = send(fd, b, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    b += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

sockaddr_un BareAddress(const std::string& root) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/bare.sock", root.c_str());
  return addr;
}

// The bare peer: reads a header and its body, answers 12 bytes.
void ServeBare(int listen_fd) {
  for (;;) {
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      std::vector<char> body;
      char reply[kReplyBytes] = {};
      for (;;) {
        uint32_t header[2];
        if (!ReadFull(fd, header, sizeof header)) break;
        body.resize(header[0]);
        if (!ReadFull(fd, body.data(), body.size()) || !WriteFull(fd, reply, sizeof reply)) break;
      }
      close(fd);
    }).detach();
  }
}

// Runs in the forked child. It registers the class object so the parent's CoCreateInstance reaches
// this process, and binds the bare socket. Only then does it write one byte to ready_fd, so the
// parent never connects before both are ready. Exit codes 1 to 3 tell which step failed, and _exit
// skips the handlers inherited from the parent.
[[noreturn]] void RunServer(const std::string& root, int ready_fd) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  static CBenchHandler handler;
  DWORD cookie;
  if (FAILED(CoRegisterClassObject(CLSID_BenchHandler, static_cast<IClassFactory*>(&handler),
                                   CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    _exit(1);
  int listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = BareAddress(root);
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd, 16) != 0)
    _exit(2);
  char ok = 1;
  if (write(ready_fd, &ok, 1) != 1) _exit(3);
  ServeBare(listen_fd);
  _exit(0);
}

// This state is shared between main and the benchmark functions through ThePeer.
struct Peer {
  std::string root;
  pid_t pid = -1;
  IQNToMH* handler = nullptr;
  int bare_fd = -1;
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

// The records point into these static arrays, so the arrays outlive every batch built from them.
WCHAR kComponent[] = u"VLT.TORVIK.EN";
WCHAR kContext[] = u"T_EN";
WCHAR kMachine[] = u"BUILDHOST";
WCHAR kProcess[] = u"TQ.exe";
WCHAR kModule[] = u"TQ";
WCHAR kFile[] = u"Tasks";
WCHAR kMsg[] = u"Outbound email message could not be sent and was queued for later retry.";

// Records differ only in their first field, which goes up by one per record.
std::vector<tagQN_LOG_MESSAGE> TypicalRecords(size_t count) {
  std::vector<tagQN_LOG_MESSAGE> records(count);
  for (size_t i = 0; i < count; ++i)
    records[i] = {133500000000000000ull + i,
                  60,
                  0x10,
                  4242,
                  17,
                  kComponent,
                  kContext,
                  kMachine,
                  kProcess,
                  kModule,
                  kFile,
                  1151,
                  kMsg};
  return records;
}

void BM_BareRoundTrip(benchmark::State& state) {
  const int fd = ThePeer().bare_fd;
  std::vector<char> request(static_cast<size_t>(state.range(0)));
  // The request's length field covers everything after the 8-byte header, matching ServeBare:
  // kEmptyCallBytes, 38, gives 30. Each iteration is one whole write followed by one 12-byte read.
  const uint32_t header[2] = {static_cast<uint32_t>(request.size() - 8), 7};
  std::memcpy(request.data(), header, sizeof header);
  char reply[kReplyBytes];
  for (auto _ : state) {
    if (!WriteFull(fd, request.data(), request.size()) || !ReadFull(fd, reply, sizeof reply))
      return state.SkipWithError("bare peer gone");
  }
}

void BM_OnReceive(benchmark::State& state) {
  IQNToMH* handler = ThePeer().handler;
  const std::vector<tagQN_LOG_MESSAGE> records = TypicalRecords(size_t(state.range(0)));
  for (auto _ : state) {
    // The count is set again on every iteration because OnReceive takes it through a non-const
    // pointer.
    USHORT count = static_cast<USHORT>(records.size());
    if (handler->OnReceive(&count, records.data()) != S_OK) return state.SkipWithError("call");
  }
  // Items are iterations times batch size, so the empty batch reports 0 items.
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// The size of an encoded batch of 1,000 typical records, the bare peer's
// large request.
int64_t BatchOf1000Bytes() {
  const std::vector<tagQN_LOG_MESSAGE> records = TypicalRecords(1000);
  vlt::com::MessageWriter args;
  EncodeOnReceive(args, 1000, records.data());
  // The same 8-byte header and 28-byte prefix as kEmptyCallBytes are added, so the bare request
  // matches the size of the 1,000-record call.
  return static_cast<int64_t>(8 + 28 + args.size());
}

}  // namespace

int main(int argc, char** argv) {
  char root_template[] = "/tmp/vlt-com-bench-XXXXXX";
  Peer& peer = ThePeer();
  peer.root = mkdtemp(root_template);
  // VLT_ROOT is set before the fork so both processes inherit the same root.
  setenv("VLT_ROOT", peer.root.c_str(), 1);
  int ready[2];
  if (pipe(ready) != 0) return 1;
  peer.pid = fork();
  if (peer.pid == 0) {
    close(ready[0]);
    RunServer(peer.root, ready[1]);
  }
  // The parent closes its write end, so if the child exits before signalling, read sees end of
  // file and main returns 1.
  close(ready[1]);
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1) return 1;

  // COM is started only after the server reports ready, so the class is already registered.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(CoCreateInstance(CLSID_BenchHandler, nullptr, CLSCTX_LOCAL_SERVER, IID_IQNToMH,
                              reinterpret_cast<void**>(&peer.handler))))
    return 1;
  peer.bare_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = BareAddress(peer.root);
  if (connect(peer.bare_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;

  benchmark::RegisterBenchmark("BM_BareRoundTrip", BM_BareRoundTrip)
      ->Arg(int64_t(kEmptyCallBytes))
      ->Arg(BatchOf1000Bytes())
      ->UseRealTime()
      ->Repetitions(9);
  benchmark::RegisterBenchmark("BM_OnReceive", BM_OnReceive)
      ->Arg(0)
      ->Arg(1)
      ->Arg(64)
      ->Arg(1000)
      ->UseRealTime()
      ->Repetitions(9);
  // Initialize parses flags such as --benchmark_enable_random_interleaving, so it must run after
  // registration and before the run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  peer.handler->Release();
  close(peer.bare_fd);
  // The server's accept loop never returns on its own, so it is killed and then reaped before its
  // temporary root is removed.
  kill(peer.pid, SIGKILL);
  waitpid(peer.pid, nullptr, 0);
  std::filesystem::remove_all(peer.root);
  return 0;
}
