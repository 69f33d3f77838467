// Delivery of one route: a thread of its own with a bounded queue, so that
// a slow handler delays only its own route.
//
// The thread binds a handler object (CoCreateInstance of the route's ProgID,
// which starts the service when it is not running, then OnInitialize once)
// and hands it everything queued, up to the route's batch size, as soon as
// records are there. What the handler did not take stays queued: a handler
// that returns S_OK having taken part of a call gets the rest in its next
// one (after a pause when it took none); S_FALSE (the service is stopping)
// or a broken connection release the object, and after a pause that
// doubles from 100 ms up to 10 s a new object gets the records. Only when
// the queue is full are records dropped (the server queues what it has room
// for and counts the rest). A route whose OnInitialize fails is left off:
// reported, its queue emptied, nothing more queued.
//
// A broken connection cannot tell how far the handler got, so the records
// of the call it broke are given again: a handler killed inside a call may
// see them twice, never none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "MessageHandler.h"
#include "routes.h"

// Records copied out of one read of the buffer, with their strings: the
// whole read, shared by the queues of the routes that take most of it, or
// the records of one route that takes a small share, so that a queue holds
// little more than its own records alive.
struct QNDeliveryBatch {
  std::vector<QN_LOG_MESSAGE> records;
  std::vector<WCHAR> strings;
};

class QNRouteDelivery {
 public:
  explicit QNRouteDelivery(QNRouteConfig config);
  ~QNRouteDelivery();  // stops at once: what is queued is lost
  QNRouteDelivery(const QNRouteDelivery&) = delete;
  QNRouteDelivery& operator=(const QNRouteDelivery&) = delete;

  const QNRouteConfig& config() const { return m_config; }

  // How many records the queue has room for; none once the route is left
  // off, when it queues nothing more. Only the drain thread queues, so the
  // room can only grow until its next Enqueue.
  std::optional<size_t> Room();

  // Queues RECORDS, which lie in BATCH, no more than Room() gave; nothing
  // when the route was left off meanwhile.
  void Enqueue(const std::shared_ptr<const QNDeliveryBatch>& batch,
               const std::vector<const QN_LOG_MESSAGE*>& records);

  // Delivers what is queued until DEADLINE, then ends the thread; returns
  // how many records were left undelivered.
  size_t Finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    const QN_LOG_MESSAGE* record;
    std::shared_ptr<const QNDeliveryBatch> batch;  // keeps the record's strings
  };

  void Run();
  // Binds a handler object: S_OK, a failure to retry, or E_ABORT when the
  // route is left off.
  HRESULT Bind();
  // Waits for PAUSE or until the thread must end now; false then.
  bool Pause(std::chrono::milliseconds pause);
  bool MustEnd() const;  // under m_mutex

  const QNRouteConfig m_config;
  IQNToMH* m_pHandler = nullptr;  // the thread's own

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Entry> m_queue;
  bool m_bLeftOff = false;
  bool m_bFinishing = false;
  bool m_bAbort = false;
  std::chrono::steady_clock::time_point m_deadline;
  std::thread m_thread;
};
