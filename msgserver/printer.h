// The lines of the stream viewer: one per record, and one of its own for the
// buffer's reset reason, for each change of a failure counter, for each
// problem the reader found and for each repair it made; as text, or as one
// JSON object per line.
//
// Text, a record (layout-1 records have no machine, so no machine field):
//   2024-02-29T13:34:56.1234567+01:00 2024-02-29T12:34:56.1234567Z V pid=42 tid=7
//   component="C" key="K" context="X" machine="M" process="/p" module="/m" file="f.cc"
//   line=10 msg="text"
// (one line): the time at the source with its offset from UTC, the time in
// UTC, the type letter (or the value in hexadecimal when it has none), then
// the fields. The other lines begin with "-- ". Strings are quoted and
// escaped as JSON strings are, and so are the C1 controls, so that no record
// can move the terminal's cursor or fake a line; other letters stay as they
// are (UTF-8).
//
// A bad record ends the read, so its problem line also says what it took
// with it: "-- bad input at offset 0x458: unknown layout; 428 bytes lost from
// offset 0x454 to the write offset (3 records)", the count where the records'
// lengths tell it.
//
// JSON: {"kind":"record",...} with the same names and "msgType" (the value),
// machine null in layout 1; {"kind":"reset"}, {"kind":"counter"},
// {"kind":"problem"} (with "lostFrom", "lostBytes" and "lostRecords" for a
// bad record) and {"kind":"repair"} for the other lines.
#pragma once

#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qnreader.h"

enum class QNOutputFormat { kText, kJson };

// The date and time of day of the second a time showed last: the records
// of one read mostly share theirs, so the date is worked out once a second.
struct QNSecondText {
  LONGLONG llSecond = LLONG_MIN;  // none yet
  char szText[24] = {};           // "2024-02-29T13:34:56", up to a five-digit year
  size_t cchText = 0;
};

// The records' own lines. It keeps the text of the second its times showed
// last, so each thread that prints needs one of its own.
class QNRecordPrinter {
 public:
  explicit QNRecordPrinter(QNOutputFormat format) : m_format(format) {}

  // Appends the lines of the records [iFirst, iEnd) of BATCH to OUT.
  void Print(const QNRecordBatch& batch, size_t iFirst, size_t iEnd, std::string& out);

 private:
  QNOutputFormat m_format;
  QNSecondText m_local;  // the time at the source
  QNSecondText m_utc;
};

class QNStreamPrinter {
 public:
  explicit QNStreamPrinter(QNOutputFormat format) : m_format(format), m_records(format) {}

  // The lines for one read of the buffer, each ended by a newline. The
  // header is compared with the one of the previous batch: the first valid
  // header reports its reset reason and each counter that is not 0, later
  // ones what changed. What a reader repaired comes first. Problems of an
  // invalid header are printed when they differ from the previous batch's,
  // since a header left alone reads the same every time; its failure
  // counters are printed as they were found, so that no drop is hidden.
  std::string Print(const QNRecordBatch& batch);
  // The same lines without the records' own: what a read tells about the
  // buffer (the message server reports these to the event log).
  std::string PrintNotices(const QNRecordBatch& batch);
  // The lines of Print but the records' own, in the two parts that go
  // before and after those: for a caller that prints the records itself
  // (QNRecordPrinterPool). Sets BEFORE and AFTER.
  void PrintAround(const QNRecordBatch& batch, std::string& before, std::string& after);

 private:
  void PrintResetReason(const QN_IPC_HEADER& header, std::string& out);
  void PrintCounterChanges(const QN_IPC_HEADER& header, std::string& out);
  void PrintProblem(const QNReadProblem& problem, std::string& out) const;
  void PrintRepair(const QNReadProblem& repair, std::string& out) const;
  void PrintAtOffset(const char* pszKind, const char* pszField, const char* pszWhat,
                     const QNReadProblem& item, std::string& out) const;

  QNOutputFormat m_format;
  QNRecordPrinter m_records;
  BOOL m_bHeaderSeen = FALSE;
  DWORD m_dwResetReason = 0;
  DWORD m_adwCounts[3] = {};
  std::vector<std::pair<DWORD, std::string>> m_headerProblems;
};

// Prints the records of a batch on threads of its own, each a contiguous
// slice of them into a buffer of its own, while the caller goes on (qndump
// --follow reads the next batch meanwhile).
class QNRecordPrinterPool {
 public:
  QNRecordPrinterPool(QNOutputFormat format, size_t cThreads);
  ~QNRecordPrinterPool();
  QNRecordPrinterPool(const QNRecordPrinterPool&) = delete;
  QNRecordPrinterPool& operator=(const QNRecordPrinterPool&) = delete;

  // Starts on the records of BATCH, which must stay as it is until Finish.
  void Start(const QNRecordBatch& batch);
  // Waits for the lines of the batch started last: one piece per thread,
  // in the records' order, valid until the next Start.
  const std::vector<std::string>& Finish();

 private:
  void Run(size_t iThread);

  std::vector<QNRecordPrinter> m_printers;
  std::vector<std::string> m_slices;
  std::mutex m_lock;
  std::condition_variable m_started;
  std::condition_variable m_finished;
  // Under m_lock: the batch started last, how many Starts there were (each
  // thread prints its slice once for each) and how many slices of the last
  // one are not done.
  const QNRecordBatch* m_pBatch = nullptr;
  unsigned m_uStarts = 0;
  size_t m_cBusy = 0;
  bool m_bStop = false;
  std::vector<std::thread> m_threads;
};
