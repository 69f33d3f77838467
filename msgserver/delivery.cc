/*
 * Runs one route's delivery thread. It shares a deque of record pointers with callers of Room,
 * Enqueue and Finish, all under m_mutex. Run waits for entries and copies up to the batch size
 * into a contiguous array. It binds a handler when none is held, calls OnReceive without the lock,
 * then erases from the front as many entries as were taken. m_bLeftOff stops queuing, m_bFinishing
 * drains until the deadline, and m_bAbort, set by the destructor, ends the thread at once.
 */
#include "delivery.h"

#include <algorithm>

#include "reports.h"

namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::milliseconds(10000);

// Failures of the transport, after which a new object may do better; any
// other failure of OnInitialize is the handler's answer.
bool TransportFailure(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
         hr == HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA) || hr == CO_E_SERVER_EXEC_FAILURE;
}

}  // namespace

QNRouteDelivery::QNRouteDelivery(QNRouteConfig config) : m_config(std::move(config)) {
  // The thread starts in the body, after every member Run uses has been constructed.
  m_thread = std::thread([this] { Run(); });
}

QNRouteDelivery::~QNRouteDelivery() {
  {
    std::lock_guard lock(m_mutex);
    m_bAbort = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

std::optional<size_t> QNRouteDelivery::Room() {
  std::lock_guard lock(m_mutex);
  if (m_bLeftOff) return std::nullopt;
  // The min keeps the subtraction from wrapping: with a size of 1000 and 1200 queued, the room is
  // 0.
  return m_config.dwQueueSize - std::min<size_t>(m_queue.size(), m_config.dwQueueSize);
}

void QNRouteDelivery::Enqueue(const std::shared_ptr<const QNDeliveryBatch>& batch,
                              const std::vector<const QN_LOG_MESSAGE*>& records) {
  {
    std::lock_guard lock(m_mutex);
    if (m_bLeftOff) return;
    // Every entry holds a copy of the batch pointer, keeping its records and strings alive until
    // the last entry leaves the queue.
    for (const QN_LOG_MESSAGE* record : records) m_queue.push_back({record, batch});
  }
  m_cv.notify_one();
}

size_t QNRouteDelivery::Finish(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(m_mutex);
    m_bFinishing = true;
    m_deadline = deadline;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard lock(m_mutex);
  const size_t left = m_queue.size();
  // Clearing releases the batches that the undelivered entries still held.
  m_queue.clear();
  return left;
}

bool QNRouteDelivery::MustEnd() const {
  return m_bAbort || (m_bFinishing && (m_queue.empty() || m_bLeftOff ||
                                       std::chrono::steady_clock::now() >= m_deadline));
}

bool QNRouteDelivery::Pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(m_mutex);
  auto until = std::chrono::steady_clock::now() + pause;
  if (m_bFinishing) until = std::min(until, m_deadline);
  // The predicate waits only for abort, so Finish cuts a pause short only through the deadline
  // clamp: with 800 ms left to pause and the deadline 300 ms away, it wakes after 300 ms and
  // MustEnd holds.
  m_cv.wait_until(lock, until, [this] { return m_bAbort; });
  return !MustEnd();
}

HRESULT QNRouteDelivery::Bind() {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(m_config.strHandler.c_str(), &clsid);
  // An unresolved ProgID returns its own failure, not E_ABORT, so Run retries it.
  if (FAILED(hr)) return hr;
  IQNToMH* pHandler = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IQNToMH,
                        reinterpret_cast<void**>(&pHandler));
  if (FAILED(hr)) return hr;
  hr = pHandler->OnInitialize(m_config.strName.c_str(), m_config.strInitString.c_str());
  if (FAILED(hr)) {
    pHandler->Release();
    if (TransportFailure(hr)) return hr;
    QNReportEvent(QNServerEvent::kRouteLeftOff,
                  u"Route \"" + m_config.strName + u"\" is left off: OnInitialize of \"" +
                      m_config.strInitString + u"\" on " + m_config.strHandler + u" failed with " +
                      QNResultText(hr) + u".");
    return E_ABORT;
  }
  m_pHandler = pHandler;
  return S_OK;
}

void QNRouteDelivery::Run() {
  // The handler object is created, called and released only on this thread.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::vector<QN_LOG_MESSAGE> call;
  auto pause = kFirstPause;
  bool bLost = false;  // reported as unreachable, not back yet
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      // m_bFinishing is in the predicate so that Finish on an empty queue still wakes the thread
      // to end.
      m_cv.wait(lock, [this] { return !m_queue.empty() || m_bAbort || m_bFinishing; });
      if (MustEnd()) break;
      // Only this thread takes entries off the queue, so the records stay
      // where they are while the call runs without the lock.
      const size_t count = std::min<size_t>(m_queue.size(), m_config.dwBatchSize);
      call.clear();
      for (size_t i = 0; i < count; ++i) call.push_back(*m_queue[i].record);
    }
    if (m_pHandler == nullptr) {
      const HRESULT hr = Bind();
      if (hr == E_ABORT) {
        std::lock_guard lock(m_mutex);
        m_bLeftOff = true;
        m_queue.clear();
        break;
      }
      if (FAILED(hr)) {
        // bLost makes each outage report once, and its return once.
        if (!bLost)
          QNReportEvent(QNServerEvent::kHandlerLost,
                        u"Route \"" + m_config.strName + u"\" cannot reach its handler " +
                            m_config.strHandler + u": " + QNResultText(hr) +
                            u". Its records stay queued and are tried again.");
        bLost = true;
        if (!Pause(pause)) break;
        // The pause goes 100, 200, 400 ms and so on, capped at 10000 ms.
        pause = std::min(pause * 2, kLongestPause);
        continue;
      }
      if (bLost)
        QNReportEvent(
            QNServerEvent::kHandlerBack,
            u"Route \"" + m_config.strName + u"\" delivers to " + m_config.strHandler + u" again.");
      bLost = false;
    }
    // usCount goes in as the number of records and is read back as how many were taken; the min
    // ignores a count larger than the call.
    USHORT usCount = static_cast<USHORT>(call.size());
    const HRESULT hr = m_pHandler->OnReceive(&usCount, call.data());
    // Any failure counts as none taken, so the whole call stays queued and is given again.
    const size_t taken = SUCCEEDED(hr) ? std::min<size_t>(usCount, call.size()) : 0;
    {
      std::lock_guard lock(m_mutex);
      // The taken records are the front ones, since Enqueue only appends and only this thread
      // removes.
      m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<ptrdiff_t>(taken));
    }
    if (hr == S_OK) {
      // A handler that took part of the call gets the rest in its next one;
      // one that took none is given a pause first.
      if (taken != 0) {
        pause = kFirstPause;
        continue;
      }
    } else {
      // Stopping (S_FALSE), gone or unbound: a new object takes the rest.
      m_pHandler->Release();
      m_pHandler = nullptr;
    }
    if (!Pause(pause)) break;
    pause = std::min(pause * 2, kLongestPause);
  }
  // A handler still bound when the loop ends is released before COM is uninitialized.
  if (m_pHandler != nullptr) m_pHandler->Release();
  m_pHandler = nullptr;
  CoUninitialize();
}
