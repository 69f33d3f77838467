// Observers of the stream: while the server runs it is the buffer's only
// reader, and `qndump --follow` watches the stream through a local socket
// instead of emptying the buffer itself.
//
// The socket is quillon/observers under the machine root. An observer
// connects and sends one line, "text" or "json"; the server answers "ok"
// and a newline once the observer is served, and from then on it receives
// the lines qndump would print (printer.h) for every read of the buffer
// after that, in that format. An observer that does not read and falls more
// than kMaxBacklog bytes behind is disconnected: it never slows the server.
// Every account may connect, so the server bounds what connections can
// take: it serves at most kMaxObservers at once and answers "busy" to one
// more, and closes a connection that has not sent its line within
// kHelloTimeout.
//
// A `qndump --follow` that started before the server reads the buffer
// itself; the two must not both read it. The reader lock decides: qndump
// holds it shared while it reads the buffer, the server takes it
// exclusively before its first read and keeps it. A starting server first
// offers its socket and then sets the event kQNStreamOfferedEvent; qndump,
// woken by it, connects to the socket and, once served, lets the lock go,
// so that the server's first read already reaches it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printer.h"
#include "qnreader.h"

// The server's directory under the machine root; made when MAKE_DIRECTORY.
std::string QNServerDirectory(bool bMakeDirectory);

// The socket's path; the directory is made when MAKE_DIRECTORY.
std::string QNObserverSocketPath(bool bMakeDirectory);

// Set by a server once its socket is offered (manual reset); each reader
// that finds no server behind it resets it.
inline constexpr char kQNStreamOfferedEvent[] = "Global\\QNServerStreamOffered";

// Opens the reader lock quillon/reader.lock: the server (bMake) makes it,
// with its directory, readable by every account; a viewer only opens it,
// and finds none (ENOENT) where no server has run yet. A descriptor, else
// -1 with errno set.
int QNOpenReaderLock(bool bMake);
std::string QNReaderLockPath();

// For an observer: connects to the running server, asks for FORMAT and
// waits for its answer, so that every record logged after the return is
// seen. The connected socket; else -1 and, where PNERROR is given, in it
// ENOENT when no server offers the stream, EBUSY when the server serves as
// many observers as it takes, ETIMEDOUT when it did not answer in time, or
// the errno of what else failed. Only ENOENT means that no server reads the
// buffer.
int QNConnectObserver(QNOutputFormat format, int* pnError = nullptr);

// Whether a server offers the stream now; nothing is asked of it.
bool QNServerOffersStream();

class QNObservers {
 public:
  QNObservers() = default;
  ~QNObservers();
  QNObservers(const QNObservers&) = delete;
  QNObservers& operator=(const QNObservers&) = delete;

  // Binds the socket and starts the thread that serves it; 0 or the errno
  // of what failed.
  int Start();
  void Stop();

  // Passes one read of the buffer to every observer.
  void Publish(const QNRecordBatch& batch);

  static constexpr size_t kMaxBacklog = 16 << 20;
  static constexpr size_t kMaxObservers = 64;
  static constexpr std::chrono::seconds kHelloTimeout{5};

 private:
  struct Observer {
    int fd;             // -1 once closed
    std::string hello;  // read so far, until its newline
    std::chrono::steady_clock::time_point helloDeadline;
    // Once the hello came; set by the serving thread, then used and reset
    // by Publish only.
    std::unique_ptr<QNStreamPrinter> printer;
    std::string pending;  // lines not sent yet, from `sent` on
    size_t sent = 0;
    size_t Backlog() const { return pending.size() - sent; }
  };

  void Serve();
  void Accept();
  // Closes the observers whose hello is overdue; the time until the next
  // one is, or -1 when none waits for its hello.
  int CloseSilentObservers();
  // Reads the hello or sees the end; false when the observer is done.
  bool Receive(Observer& observer);
  // Sends what is pending; false when the observer is gone.
  static bool Send(Observer& observer);
  void Wake();

  int m_listen = -1;
  int m_wake = -1;  // eventfd
  std::mutex m_mutex;
  // Shared with a Publish that prints outside the lock.
  std::vector<std::shared_ptr<Observer>> m_observers;
  bool m_bStopping = false;
  std::thread m_thread;
};
