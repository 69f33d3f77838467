/*
 * Runs the message server. Start takes the per-machine lock file, turns the loaded routes into
 * deliveries, offers the observer socket and starts the drain thread. That thread takes the reader
 * lock and opens the buffer, retrying until it can, then loops: read a batch, report buffer
 * notices, route the records and publish them to observers, then wait. Route copies the records
 * into batches that the route queues share, and counts each route's drops, which are reported at
 * most once per interval. Stop sets the flag and event that the drain thread checks and joins it,
 * then gives all routes one shared deadline to deliver.
 */
#include "server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "reports.h"
#include "vlt/sync.h"
#include "vlt/text.h"
#include "vlt/thread.h"

namespace {

// Drops are gathered and reported at most once per this interval, not once per read.
constexpr auto kDropReportInterval = std::chrono::seconds(5);
// How often a buffer that cannot be opened is looked at again.
constexpr auto kReopenInterval = std::chrono::milliseconds(5000);

// Units a string takes in a copy, terminator included; a null string takes none and stays null in
// the copy. For example, u"abc" takes 4.
size_t StringUnits(LPCWSTR psz) { return psz != nullptr ? vlt::StrLen(psz) + 1 : 0; }

}  // namespace

QNMessageServer::QNMessageServer()
    : m_lastDropReport(std::chrono::steady_clock::now() - kDropReportInterval) {
  // An unset COMPUTERNAME gives an empty name, which Copy still gives to records that have none.
  const char* pszMachine = std::getenv("COMPUTERNAME");
  m_strMachine = vlt::Utf8ToUtf16(pszMachine != nullptr ? pszMachine : "");
}

QNMessageServer::~QNMessageServer() {
  // Stop does nothing when no drain thread was started, so a server whose Start failed only closes
  // what it opened.
  Stop();
  if (m_hStop != nullptr) CloseHandle(m_hStop);
  if (m_instanceLock >= 0) close(m_instanceLock);
}

void QNMessageServer::TakeReaderLock() {
  const std::u16string strPath = vlt::Utf8ToUtf16(QNReaderLockPath());
  auto failed = [&](int err) {
    QNReportEvent(QNServerEvent::kReaderBeside,
                  u"The reader lock " + strPath + u" cannot be taken: " +
                      vlt::Utf8ToUtf16(std::strerror(err)) +
                      u". A qndump --follow that reads the buffer may take records from the "
                      u"routes.");
  };
  // Every failure here only reports an event: the drain goes on and reads without the lock.
  m_readerLock = QNOpenReaderLock(true);
  if (m_readerLock < 0) {
    failed(errno);
    return;
  }
  // A viewer holds the lock only until the server serves it, which the
  // event Start set asks of it: the wait is short, and a stop ends it.
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  // LOCK_NB lets the loop poll every 10 ms so that the deadline or a stop can end the wait; EINTR
  // retries at once.
  while (flock(m_readerLock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      failed(errno);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      QNReportEvent(QNServerEvent::kReaderBeside,
                    u"A qndump --follow reads the buffer and did not hand it over within " +
                        vlt::Utf8ToUtf16(std::to_string(kHandOverTimeout.count())) +
                        u" s (it holds " + strPath +
                        u"); the server reads beside it, so records may reach it instead of "
                        u"the routes.");
      // Past the deadline the server reads without the lock, beside the viewer.
      break;
    }
    // A stop returns without the lock; Drain then opens the buffer but reads nothing, since
    // m_bStopping is already set.
    if (WaitForSingleObject(m_hStop, 10) == WAIT_OBJECT_0) return;
  }
}

// One server drains a machine root's buffer: a second would split the stream
// between two sets of handler objects and take the observer socket over. The
// kernel drops the lock with the process, however it ends.
DWORD QNMessageServer::LockInstance() {
  const std::string path = QNServerDirectory(true) + "/qnserver.lock";
  // O_NOFOLLOW refuses a symbolic link in place of the lock file; O_CLOEXEC keeps the descriptor,
  // and so the lock, out of programs this process executes.
  m_instanceLock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_instanceLock >= 0 && flock(m_instanceLock, LOCK_EX | LOCK_NB) == 0) return ERROR_SUCCESS;
  // errno is saved before close, which may change it.
  const int err = errno;
  if (m_instanceLock >= 0) close(m_instanceLock);
  m_instanceLock = -1;
  // EWOULDBLOCK means another process holds the lock; any other error, a failed open included, is
  // reported with its text.
  if (err == EWOULDBLOCK) {
    QNReportEvent(QNServerEvent::kServerFailed,
                  u"Another Quillon message server runs on this machine; this one ends.");
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  QNReportEvent(QNServerEvent::kServerFailed, u"The lock file " + vlt::Utf8ToUtf16(path) +
                                                  u" cannot be taken: " +
                                                  vlt::Utf8ToUtf16(std::strerror(err)) + u".");
  return ERROR_OPEN_FAILED;
}

DWORD QNMessageServer::Start() {
  // The instance lock comes first, so a second server ends before it reads routes or touches the
  // observer socket.
  if (const DWORD dwError = LockInstance(); dwError != ERROR_SUCCESS) return dwError;
  // Manual reset: once set, the event stays signalled for every later wait of the drain thread.
  m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (m_hStop == nullptr) return GetLastError();
  std::vector<QNRouteConfig> routes;
  std::vector<QNRouteError> errors;
  const LONG lResult = QNLoadRoutes(&routes, &errors);
  if (lResult != ERROR_SUCCESS) {
    QNReportEvent(QNServerEvent::kServerFailed, u"The routes cannot be read from HKLM\\" +
                                                    std::u16string(kRoutesKey) + u": " +
                                                    QNResultText(HRESULT_FROM_WIN32(lResult)));
    return static_cast<DWORD>(lResult);
  }
  for (const QNRouteError& error : errors)
    QNReportEvent(QNServerEvent::kRouteLeftOff,
                  u"Route \"" + error.strName + u"\" is left off: " + error.strReason + u".");
  std::u16string strNames;
  for (QNRouteConfig& route : routes) {
    strNames += (strNames.empty() ? u"" : u", ") + route.strName;
    // Each delivery takes its config by move; m_dropsToReport below is indexed like m_routes.
    m_routes.push_back(std::make_unique<QNRouteDelivery>(std::move(route)));
  }
  m_dropsToReport.assign(m_routes.size(), 0);
  // A failed observer socket is reported and the start goes on; the hand-over event is set only
  // when the socket is offered.
  if (const int err = m_observers.Start(); err != 0) {
    QNReportEvent(QNServerEvent::kServerFailed,
                  u"The observer socket " + vlt::Utf8ToUtf16(QNObserverSocketPath(false)) +
                      u" cannot be offered: " + vlt::Utf8ToUtf16(std::strerror(err)) +
                      u". The stream goes on without observers.");
  } else if (HANDLE hOffered = CreateEventA(nullptr, TRUE, FALSE, kQNStreamOfferedEvent)) {
    // Wakes a qndump --follow that reads the buffer, to hand it over.
    SetEvent(hOffered);
    CloseHandle(hOffered);
  }
  // The thread starts only once m_routes and m_dropsToReport are filled, since it reads both
  // without a lock.
  m_drain = std::thread([this] { Drain(); });
  QNReportEvent(QNServerEvent::kStarted, u"The Quillon message server started with " +
                                             vlt::Utf8ToUtf16(std::to_string(m_routes.size())) +
                                             u" routes" +
                                             (strNames.empty() ? u"" : u": " + strNames) + u".");
  return ERROR_SUCCESS;
}

void QNMessageServer::Stop() {
  // Not joinable means Start never got this far or Stop already ran, so a second call does
  // nothing.
  if (!m_drain.joinable()) return;
  // The flag ends the loops between waits; the event wakes a wait in progress.
  m_bStopping = true;
  SetEvent(m_hStop);
  // Joined before the routes finish, so nothing is queued after Finish begins.
  m_drain.join();
  m_observers.Stop();
  // One deadline for every route: a slow route leaves less time to the later ones, and the whole
  // delivery takes at most kStopTimeout.
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  size_t lost = 0;
  for (size_t i = 0; i < m_routes.size(); ++i) {
    const size_t left = m_routes[i]->Finish(deadline);
    if (left != 0)
      QNReportEvent(QNServerEvent::kRecordsLost,
                    u"Route \"" + m_routes[i]->config().strName + u"\": " +
                        vlt::Utf8ToUtf16(std::to_string(left)) +
                        u" records taken from the buffer could not be delivered before the "
                        u"server stopped.");
    lost += left;
  }
  // Drops whose report was not yet due are reported now, before the routes are destroyed.
  for (size_t i = 0; i < m_routes.size(); ++i) ReportDrops(i);
  m_routes.clear();
  QNReportEvent(QNServerEvent::kStopped,
                lost == 0 ? u"The Quillon message server stopped; every record it took was "
                            u"delivered."
                          : u"The Quillon message server stopped.");
}

void QNMessageServer::Drain() {
  // Every program's records wait in the buffer for this thread alone: on a
  // busy machine, at the writers' priority, the many writers' share of the
  // processors leaves it too little to empty the buffer before it is full.
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST))
    QNReportEvent(QNServerEvent::kNormalPriority,
                  u"The Quillon buffer is read at a normal priority (" +
                      QNResultText(HRESULT_FROM_WIN32(GetLastError())) +
                      u"): on a busy machine records may be dropped for lack of room.");
  TakeReaderLock();
  QNBufferReader reader;
  DWORD dwError = reader.Open(nullptr);
  DWORD dwReported = ERROR_SUCCESS;
  while (dwError != ERROR_SUCCESS && !m_bStopping) {
    // The buffer's first user is always a writer. A buffer that cannot be
    // opened (a link or special file in its place, which the writers refuse
    // as well) is reported once and looked at again now and then.
    if (dwError != ERROR_FILE_NOT_FOUND && dwError != dwReported)
      QNReportEvent(QNServerEvent::kServerFailed,
                    u"The Quillon buffer cannot be opened: " +
                        QNResultText(HRESULT_FROM_WIN32(dwError)) + u". It is tried again every " +
                        vlt::Utf8ToUtf16(std::to_string(kReopenInterval.count() / 1000)) +
                        u" s and whenever a program logs.");
    dwReported = dwError;
    // A missing buffer waits with no timeout, for a writer or the stop; any other error is retried
    // every kReopenInterval.
    QNBufferReader::WaitForWriter(
        dwError == ERROR_FILE_NOT_FOUND ? INFINITE : static_cast<DWORD>(kReopenInterval.count()),
        m_hStop);
    dwError = reader.Open(nullptr);
  }
  QNRecordBatch batch;
  while (dwError == ERROR_SUCCESS && !m_bStopping) {
    // A failed read ends the drain; what the routes already queued is still delivered by Stop.
    if (!reader.Read(batch, TRUE)) {
      QNReportEvent(QNServerEvent::kServerFailed,
                    u"The Quillon buffer's mutex cannot be had: " +
                        QNResultText(HRESULT_FROM_WIN32(GetLastError())) + u".");
      break;
    }
    ReportBufferNotices(batch);
    if (!batch.records.empty()) Route(batch);
    // Observers get every read, including records no route took and reads with no record.
    m_observers.Publish(batch);
    // The wait ends when a drop report falls due, so drops are reported even when no record
    // arrives.
    reader.WaitForRecords(ReportDropsWhenDue(), m_hStop);
  }
  // What is left to deliver no longer needs the buffer.
  if (m_readerLock >= 0) close(m_readerLock);
  m_readerLock = -1;
}

std::shared_ptr<const QNDeliveryBatch> QNMessageServer::Copy(
    const std::vector<const QN_LOG_MESSAGE*>& records) const {
  auto copy = std::make_shared<QNDeliveryBatch>();
  // One buffer holds every string, the machine name first. It is sized before any pointer into it
  // is handed out and never grows after. For example, the name u"PC" (3 units) and one record with
  // only the message u"hi" (3) give 6 units.
  size_t units = m_strMachine.size() + 1;
  for (const QN_LOG_MESSAGE* p : records) {
    const QN_LOG_MESSAGE& m = *p;
    units += StringUnits(m.pszComponent) + StringUnits(m.pszContext) + StringUnits(m.pszMachine) +
             StringUnits(m.pszProcess) + StringUnits(m.pszModule) + StringUnits(m.pszFile) +
             StringUnits(m.pszMsg);
  }
  copy->strings.resize(units);
  WCHAR* next = copy->strings.data();
  auto place = [&next](LPWSTR psz) -> LPWSTR {
    if (psz == nullptr) return nullptr;
    const size_t n = vlt::StrLen(psz) + 1;
    std::memcpy(next, psz, n * sizeof(WCHAR));
    LPWSTR placed = next;
    next += n;
    return placed;
  };
  LPWSTR pszMachine = place(const_cast<LPWSTR>(m_strMachine.c_str()));
  copy->records.reserve(records.size());
  for (const QN_LOG_MESSAGE* p : records) {
    const QN_LOG_MESSAGE& m = *p;
    // Copies the other fields; each string pointer is then replaced by one into the copy's own
    // buffer.
    QN_LOG_MESSAGE r = m;
    r.pszComponent = place(m.pszComponent);
    r.pszContext = place(m.pszContext);
    // Records without a machine share the single copy of the server's name.
    r.pszMachine = m.pszMachine != nullptr ? place(m.pszMachine) : pszMachine;
    r.pszProcess = place(m.pszProcess);
    r.pszModule = place(m.pszModule);
    r.pszFile = place(m.pszFile);
    r.pszMsg = place(m.pszMsg);
    copy->records.push_back(r);
  }
  return copy;
}

void QNMessageServer::Route(const QNRecordBatch& batch) {
  const size_t count = batch.records.size();
  std::shared_ptr<const QNDeliveryBatch> whole;  // made for the first route that takes most
  std::vector<const QN_LOG_MESSAGE*> taken, queued;
  for (size_t i = 0; i < m_routes.size(); ++i) {
    QNRouteDelivery& route = *m_routes[i];
    const std::optional<size_t> room = route.Room();
    // A route for which Room gives no value is skipped: none of its records are queued or counted
    // as dropped.
    if (!room) continue;
    taken.clear();
    for (const QN_LOG_MESSAGE& record : batch.records)
      if (route.config().Matches(record)) taken.push_back(&record);
    const size_t fits = std::min(taken.size(), *room);
    // Matches beyond the room are dropped, the last ones of the read, since taken keeps read
    // order. For example, 10 matches with room 4 queue 4 and count 6.
    m_dropsToReport[i] += taken.size() - fits;
    if (fits == 0) continue;
    taken.resize(fits);
    // A queue keeps alive what its entries' copies hold: a route that
    // queues most of the read shares one copy of it, one that queues a
    // small share gets a copy of its own records, so that rare records
    // waiting for a stalled handler do not keep whole reads.
    queued.clear();
    // More than half the read shares the whole copy: 60 of 100 do, while 50 of 100 get their own.
    if (fits * 2 > count) {
      // The whole copy is made at most once per read and shared by every route that takes most of
      // it.
      if (!whole) {
        std::vector<const QN_LOG_MESSAGE*> all;
        all.reserve(count);
        for (const QN_LOG_MESSAGE& record : batch.records) all.push_back(&record);
        whole = Copy(all);
      }
      for (const QN_LOG_MESSAGE* record : taken)
        queued.push_back(&whole->records[static_cast<size_t>(record - batch.records.data())]);
      route.Enqueue(whole, queued);
    } else {
      const std::shared_ptr<const QNDeliveryBatch> own = Copy(taken);
      for (const QN_LOG_MESSAGE& record : own->records) queued.push_back(&record);
      route.Enqueue(own, queued);
    }
  }
}

DWORD QNMessageServer::ReportDropsWhenDue() {
  if (std::all_of(m_dropsToReport.begin(), m_dropsToReport.end(),
                  [](size_t dropped) { return dropped == 0; }))
    return INFINITE;
  const auto now = std::chrono::steady_clock::now();
  const auto due = m_lastDropReport + kDropReportInterval;
  // Rounded up so the wait does not end just short of due. For example, 1.2 ms left waits 2 ms.
  if (now < due)
    return static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
  m_lastDropReport = now;
  // Reports every route that has drops and starts a new interval.
  for (size_t i = 0; i < m_routes.size(); ++i) ReportDrops(i);
  return INFINITE;
}

void QNMessageServer::ReportDrops(size_t i) {
  if (m_dropsToReport[i] == 0) return;
  QNReportEvent(QNServerEvent::kRecordsDropped,
                u"Route \"" + m_routes[i]->config().strName + u"\" dropped " +
                    vlt::Utf8ToUtf16(std::to_string(m_dropsToReport[i])) +
                    u" records: its queue was full.");
  m_dropsToReport[i] = 0;
}

void QNMessageServer::ReportBufferNotices(const QNRecordBatch& batch) {
  const std::string lines = m_notices.PrintNotices(batch);
  // Each line of the printer's text becomes one event. A final newline adds no empty event, and a
  // leading "-- " is stripped.
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    if (line.starts_with("-- ")) line.erase(0, 3);
    QNReportEvent(QNServerEvent::kBufferNotice, u"Quillon buffer: " + vlt::Utf8ToUtf16(line));
    start = end + 1;
  }
}
