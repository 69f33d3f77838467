// qndump: the tail of the Quillon log stream. Prints every record of the
// shared buffer, one line each, with lines of their own for the buffer's
// reset reason, each change of its failure counters and each problem found in
// it (printer.h gives the formats).
//
//   qndump [--json] [--follow]
//
// Without --follow it prints what the buffer holds and leaves it as it is,
// but for a header it finds damaged, which it repairs (qnreader.h).
// With --follow it goes on as records arrive until SIGINT or SIGTERM; it
// then ends with 0 between two batches, so its output is whole. While the
// message server runs, the server is the buffer's only reader and qndump
// shows the stream the server reads, from its observer socket (observers.h),
// until the server ends it; otherwise qndump empties the buffer as it reads,
// and a server that starts meanwhile takes the buffer over: qndump goes on
// with the server's stream from where its own reads ended.
//
// Exit codes: 0 done (a damaged buffer is reported in the output), 1 the
// buffer or the server's stream could not be read, or the server
// disconnected qndump for falling behind, 2 wrong usage.
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "observers.h"
#include "printer.h"
#include "qnreader.h"
#include "stop_signals.h"
#include "vlt/error.h"
#include "vlt/message.h"
#include "vlt/sync.h"
#include "vlt/text.h"
#include "vlt/thread.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// How long a viewer waits for a server that holds the reader lock to offer
// its stream or to end.
constexpr auto kServerStartWait = std::chrono::seconds(30);

constexpr char kUsage[] =
    "Usage: qndump [--json] [--follow]\n"
    "Prints the records of the Quillon shared buffer, one line each.\n"
    "  --json    one JSON object per line\n"
    "  --follow  go on as records arrive (from the message server while it runs,\n"
    "            else emptying the buffer until one starts); SIGINT or SIGTERM ends it\n"
    "  --help    this text\n";

// Held while a batch is read and printed, so that a signal ends the program
// only between batches: never inside the library mutex, never with records
// taken from the buffer but not yet printed. A follower that reads the next
// batch while the last one prints holds it from batch to batch; it lets go
// once a stop is asked and what it has taken is printed.
std::mutex g_batchLock;
std::atomic<bool> g_bStopAsked{false};

// A read of at least this many records is printed on the pool's threads:
// fewer would not pay for waking them.
constexpr size_t kPoolRecords = 512;
constexpr unsigned kMostPrintThreads = 4;

std::string ErrorText(DWORD dwError) {
  char sz[512];
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                         FORMAT_MESSAGE_MAX_WIDTH_MASK,
                     nullptr, dwError, 0, sz, sizeof sz, nullptr) == 0)
    return "error " + std::to_string(dwError);
  std::string text = sz;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The buffer file is refused when it is a link, a directory or a special
// file, which the access-denied text alone would not tell.
std::string OpenErrorText(DWORD dwError) {
  std::string text = ErrorText(dwError);
  if (dwError == ERROR_ACCESS_DENIED)
    text +=
        " (QNIPC.qnd must be a regular file, not a link or a special file, that this account "
        "may open)";
  return text;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "qndump: %s\n", text.c_str());
  return kFailed;
}

void Write(const std::string& lines) {
  if (!lines.empty()) std::fwrite(lines.data(), 1, lines.size(), stdout);
}

bool Flush() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

// Writes and flushes one batch's lines.
bool Emit(const std::string& lines) {
  Write(lines);
  return Flush();
}

// The printing of --follow's batches. A large one's records go to a few
// threads (one hardware thread is the reader's), and the caller reads the
// next batch while they print. Only one batch is ever in print, so when
// printing falls behind, the records wait in the buffer and writers that
// find it full count their drops there.
class FollowPrinter {
 public:
  explicit FollowPrinter(QNOutputFormat format) : m_printer(format) {
    const unsigned cHardware = std::thread::hardware_concurrency();
    if (cHardware >= 2)
      m_pool =
          std::make_unique<QNRecordPrinterPool>(format, std::min(cHardware - 1, kMostPrintThreads));
  }

  // Writes the batch in print, then prints BATCH: at once, or, when it is
  // large, on the pool's threads, and BATCH must then stay as it is until
  // the next Print or Finish. FALSE when the output failed.
  bool Print(const QNRecordBatch& batch) {
    if (!Finish()) return false;
    if (m_pool == nullptr || batch.records.size() < kPoolRecords)
      return Emit(m_printer.Print(batch));
    m_printer.PrintAround(batch, m_before, m_after);
    m_pool->Start(batch);
    m_bBusy = true;
    return true;
  }

  // Writes the batch in print, if there is one.
  bool Finish() {
    if (!m_bBusy) return true;
    m_bBusy = false;
    Write(m_before);
    for (const std::string& lines : m_pool->Finish()) Write(lines);
    return Emit(m_after);
  }

  // A batch is in print.
  bool Busy() const { return m_bBusy; }

 private:
  QNStreamPrinter m_printer;
  std::unique_ptr<QNRecordPrinterPool> m_pool;
  std::string m_before, m_after;  // the batch in print's other lines
  bool m_bBusy = false;
};

// No writer holds the buffer: prints what the last ones left in the file.
int DumpFile(LPCWSTR pszDirectory, const std::string& strDirectory, QNStreamPrinter& printer) {
  QNRecordBatch batch;
  DWORD dwError = QNReadBufferFile(pszDirectory, batch);
  if (dwError == ERROR_FILE_NOT_FOUND)
    return Fail("no buffer in " + strDirectory + ": no program has logged there yet");
  if (dwError != ERROR_SUCCESS)
    return Fail("cannot read the buffer in " + strDirectory + ": " + OpenErrorText(dwError));
  return Emit(printer.Print(batch)) ? kDone : Fail("cannot write the output");
}

int LockFailure(const char* pszWhat, int nError) {
  return Fail(std::string("cannot ") + pszWhat + " the reader lock " + QNReaderLockPath() + ": " +
              std::strerror(nError));
}

// Why following the server's stream failed, for an error of
// QNConnectObserver other than ENOENT.
int ObserverFailure(int nError) {
  if (nError == EBUSY)
    return Fail("the message server serves as many viewers as it takes (" +
                std::to_string(QNObservers::kMaxObservers) + "); try again later");
  return Fail(std::string("the message server did not serve this viewer: ") +
              std::strerror(nError));
}

// Copies the stream the running server sends on FD to standard output,
// whole lines at a time, until the server ends it.
int FollowServer(int fd) {
  std::string received;
  char chunk[64 << 10];
  int nReadError = 0;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) nReadError = errno;
    if (got <= 0) break;
    received.append(chunk, static_cast<size_t>(got));
    const size_t end = received.rfind('\n');
    if (end == std::string::npos) continue;
    {
      std::lock_guard<std::mutex> lock(g_batchLock);
      if (!Emit(received.substr(0, end + 1))) return Fail("cannot write the output");
    }
    received.erase(0, end + 1);
  }
  close(fd);
  if (nReadError != 0)
    return Fail(std::string("cannot read the server's stream: ") + std::strerror(nReadError));
  // The server removes its socket when it stops; one that still listens
  // ended only this stream, for falling too far behind.
  if (!QNServerOffersStream()) {
    std::fputs("qndump: the message server stopped\n", stderr);
    return kDone;
  }
  return Fail("the message server disconnected this viewer: it fell more than " +
              std::to_string(QNObservers::kMaxBacklog >> 20) +
              " MB behind the stream; lines were lost");
}

// Woken by the event a starting server sets: connects to its stream. The
// served socket, else -1 with *PNERROR (ENOENT: no server offers one).
int ConnectToStartedServer(QNOutputFormat format, HANDLE hOffered, int* pnError) {
  const int fd = QNConnectObserver(format, pnError);
  if (fd >= 0 || *pnError != ENOENT) return fd;
  // Left set by a server that has ended. A server that sets it after this
  // reset offers its socket before, so the second look finds that socket.
  ResetEvent(hOffered);
  return QNConnectObserver(format, pnError);
}

// The configured buffer directory, and its name for messages; kDone or the
// exit code of the failure, which it reports.
int BufferDirectory(WCHAR (&szDirectory)[QN_BUFFER_DIRECTORY_CHARS], std::string* pstrName) {
  const DWORD dwError = QNGetBufferDirectory(szDirectory);
  if (dwError == ERROR_FILE_NOT_FOUND)
    return Fail(
        "no buffer is configured: \"IPC buffer directory\" under "
        "HKLM\\SOFTWARE\\Veltrane\\Quillon is not set");
  if (dwError != ERROR_SUCCESS)
    return Fail("cannot read \"IPC buffer directory\": " + ErrorText(dwError));
  // An empty directory is each process's current one, as for the writers.
  *pstrName = szDirectory[0] != 0 ? vlt::Utf16ToUtf8(szDirectory) : "the current directory";
  return kDone;
}

int Dump(QNOutputFormat format) {
  WCHAR szDirectory[QN_BUFFER_DIRECTORY_CHARS] = {};
  std::string strDirectory;
  if (const int nResult = BufferDirectory(szDirectory, &strDirectory); nResult != kDone)
    return nResult;
  QNStreamPrinter printer(format);
  QNBufferReader reader;
  const DWORD dwError = reader.Open(szDirectory);
  if (dwError == ERROR_FILE_NOT_FOUND) return DumpFile(szDirectory, strDirectory, printer);
  if (dwError != ERROR_SUCCESS)
    return Fail("cannot open the buffer in " + strDirectory + ": " + OpenErrorText(dwError));
  QNRecordBatch batch;
  std::lock_guard<std::mutex> lock(g_batchLock);
  if (!reader.Read(batch, FALSE))
    return Fail("cannot take the buffer's mutex: " + ErrorText(GetLastError()));
  return Emit(printer.Print(batch)) ? kDone : Fail("cannot write the output");
}

// Takes the reader lock shared into *PLOCK where it has none because no
// server had made it yet: false when a server that started meanwhile holds
// it, true when it is taken or still not there.
bool TakeLockIfMade(int* pLock) {
  if (*pLock >= 0) return true;
  const int lock = QNOpenReaderLock(false);
  if (lock < 0) return true;
  int nResult;
  while ((nResult = flock(lock, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (nResult != 0) {
    close(lock);
    return false;
  }
  *pLock = lock;
  return true;
}

// Reads and empties the buffer, holding the reader lock LOCK shared, until
// a server that starts sets HOFFERED; then follows that server's stream,
// served before the lock goes, so that its first read reaches this viewer.
// Without the lock (-1: no server has made it) it looks for it before every
// read, since a server that starts makes it and takes it before its first.
int FollowBuffer(QNOutputFormat format, HANDLE hOffered, int lock) {
  auto handOver = [&](int* pnResult) {
    int nError = 0;
    const int fd = ConnectToStartedServer(format, hOffered, &nError);
    if (fd < 0 && nError == ENOENT) return false;
    if (fd < 0) {
      *pnResult = ObserverFailure(nError);
      return true;
    }
    if (lock >= 0) close(lock);
    std::fputs("qndump: a message server started: following its stream\n", stderr);
    *pnResult = FollowServer(fd);
    return true;
  };
  int nResult = kDone;
  // A server may have offered its stream before this viewer took the lock.
  if (handOver(&nResult)) return nResult;

  WCHAR szDirectory[QN_BUFFER_DIRECTORY_CHARS] = {};
  std::string strDirectory;
  if (const int nError = BufferDirectory(szDirectory, &strDirectory); nError != kDone)
    return nError;
  QNBufferReader reader(QNBufferReader::kViewerPoll);
  DWORD dwError = reader.Open(szDirectory);
  if (dwError == ERROR_FILE_NOT_FOUND) {
    // The buffer's first user is always a writer: wait for one to log.
    std::fprintf(stderr, "qndump: waiting for a program to log in %s\n", strDirectory.c_str());
    while (dwError == ERROR_FILE_NOT_FOUND) {
      if (!QNBufferReader::WaitForWriter(INFINITE, hOffered)) {
        if (WaitForSingleObject(hOffered, 0) != WAIT_OBJECT_0)
          return Fail("cannot wait for a writer: " + ErrorText(GetLastError()));
        if (handOver(&nResult)) return nResult;
      }
      dwError = reader.Open(szDirectory);
    }
  }
  if (dwError != ERROR_SUCCESS)
    return Fail("cannot open the buffer in " + strDirectory + ": " + OpenErrorText(dwError));

  // The buffer's one reader, as the server is, at the server's priority
  // where this account may have it; the printing threads, made after it,
  // share it.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  // Two batches: the one in print and the one being read.
  FollowPrinter printer(format);
  QNRecordBatch batches[2];
  size_t iBatch = 0;
  std::unique_lock<std::mutex> guard(g_batchLock);
  reader.Reserve(batches[0]);
  reader.Reserve(batches[1]);
  for (;;) {
    if (!TakeLockIfMade(&lock)) {
      if (!printer.Finish()) return Fail("cannot write the output");
      if (handOver(&nResult)) return nResult;
      return Fail("a message server reads the buffer but does not offer its stream");
    }
    QNRecordBatch& batch = batches[iBatch];
    iBatch ^= 1;
    if (!reader.Read(batch, TRUE)) {
      const DWORD dwReadError = GetLastError();
      if (!printer.Finish()) return Fail("cannot write the output");
      return Fail("cannot take the buffer's mutex: " + ErrorText(dwReadError));
    }
    if (!printer.Print(batch)) return Fail("cannot write the output");
    // The next batch is read while this one prints; else, and when a stop
    // is asked, all that was taken is written before the lock goes.
    if (printer.Busy() && !g_bStopAsked.load()) continue;
    if (!printer.Finish()) return Fail("cannot write the output");
    guard.unlock();
    if (!reader.WaitForRecords(INFINITE, hOffered)) {
      if (WaitForSingleObject(hOffered, 0) != WAIT_OBJECT_0)
        return Fail("cannot wait for records: " + ErrorText(GetLastError()));
      if (handOver(&nResult)) return nResult;
    }
    guard.lock();
  }
}

// The stream of the running server, or the buffer itself when none runs;
// the reader lock (observers.h) keeps a server from reading beside it.
int Follow(QNOutputFormat format) {
  // Open before the lock is taken: a server that starts after the look for
  // its socket below then wakes this viewer through it.
  HANDLE hOffered = CreateEventA(nullptr, TRUE, FALSE, kQNStreamOfferedEvent);
  if (hOffered == nullptr)
    return Fail("cannot open the message server's event: " + ErrorText(GetLastError()));
  const int lock = QNOpenReaderLock(false);
  if (lock < 0 && errno != ENOENT) return LockFailure("open", errno);
  const auto deadline = std::chrono::steady_clock::now() + kServerStartWait;
  for (;;) {
    int nError = 0;
    const int fd = QNConnectObserver(format, &nError);
    if (fd >= 0) {
      if (lock >= 0) close(lock);
      std::fputs("qndump: following the stream of the running message server\n", stderr);
      return FollowServer(fd);
    }
    if (nError != ENOENT) return ObserverFailure(nError);
    if (lock < 0 || flock(lock, LOCK_SH | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return LockFailure("take", errno);
    // A server holds the lock: it offers its stream in a moment, or it is
    // ending and lets the lock go.
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail("a message server reads the buffer but does not offer its stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return FollowBuffer(format, hOffered, lock);
}

}  // namespace

int main(int argc, char* argv[]) {
  QNOutputFormat format = QNOutputFormat::kText;
  bool bFollow = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      format = QNOutputFormat::kJson;
    } else if (std::strcmp(argv[i], "--follow") == 0) {
      bFollow = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return kDone;
    } else {
      std::fprintf(stderr, "qndump: unknown argument '%s'\n%s", argv[i], kUsage);
      return kUsageError;
    }
  }
  QNCallOnStopSignal([] {
    g_bStopAsked.store(true);
    g_batchLock.lock();
    std::fflush(stdout);
    _exit(kDone);
  });
  return bFollow ? Follow(format) : Dump(format);
}
