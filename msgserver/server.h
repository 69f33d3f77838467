// The message server: drains the shared buffer, reports what it finds about
// the buffer to the event log, and hands each record to the routes that
// take it (delivery.h) and to the observers of the stream (observers.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery.h"
#include "observers.h"
#include "printer.h"
#include "qnreader.h"

class QNMessageServer {
 public:
  QNMessageServer();
  ~QNMessageServer();

  // Reads the routes, starts their deliveries, the observer socket and the
  // thread that drains the buffer. A Win32 code, ERROR_SERVICE_ALREADY_RUNNING
  // when another server runs on the machine root; routes that cannot be used
  // are reported and left off, the others run.
  DWORD Start();
  // Stops draining, delivers what was taken from the buffer (for up to
  // kStopTimeout; what is left then is reported as lost) and ends every
  // thread.
  void Stop();

  static constexpr auto kStopTimeout = std::chrono::seconds(20);
  // How long the first read waits for a `qndump --follow` that reads the
  // buffer to hand it over (observers.h).
  static constexpr auto kHandOverTimeout = std::chrono::seconds(10);

 private:
  DWORD LockInstance();
  // Takes the reader lock before the first read, waiting for a viewer that
  // reads the buffer to hand it over, until kHandOverTimeout or a stop.
  void TakeReaderLock();
  void Drain();
  // Copies RECORDS with their strings, the machine name filled in where a
  // record has none.
  std::shared_ptr<const QNDeliveryBatch> Copy(
      const std::vector<const QN_LOG_MESSAGE*>& records) const;
  void Route(const QNRecordBatch& batch);
  void ReportBufferNotices(const QNRecordBatch& batch);
  // Reports the drops counted since the last report once kDropReportInterval
  // has passed since then; the drain's wait until then, INFINITE when no
  // drop waits.
  DWORD ReportDropsWhenDue();
  // Reports the drops of route I counted since its last report.
  void ReportDrops(size_t i);

  std::u16string m_strMachine;
  std::vector<std::unique_ptr<QNRouteDelivery>> m_routes;
  std::vector<size_t> m_dropsToReport;  // per route, since the last report
  std::chrono::steady_clock::time_point m_lastDropReport;
  QNStreamPrinter m_notices{QNOutputFormat::kText};
  QNObservers m_observers;
  std::atomic<bool> m_bStopping{false};
  HANDLE m_hStop = nullptr;  // set with m_bStopping: ends the drain thread's waits
  int m_instanceLock = -1;   // held while this server runs
  int m_readerLock = -1;     // held while the drain thread reads
  std::thread m_drain;
};
