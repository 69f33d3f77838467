// The reader of the shared buffer, shared by the tests, the message server
// and its stream viewer.
//
// A reader takes the library mutex only to copy the header and the records
// out of the buffer and, when asked, to empty it; everything else (checks,
// unscrambling, building the delivered records) runs on the copy afterwards,
// so writers wait for a memory copy at most. The checks never read outside
// the file and stop at the first thing that is not a record: every problem
// comes back with its offset in the file and its reason, and the records
// before it are delivered.
//
// Typical use by a tail of the stream:
//
//   QNBufferReader reader;
//   if (reader.Open(nullptr) != ERROR_SUCCESS) ...;   // the configured buffer
//   QNRecordBatch batch;
//   for (;;) {
//     if (!reader.Read(batch, TRUE)) ...;              // drain and empty
//     ...batch.records, batch.details, batch.problems, batch.header...
//     reader.WaitForRecords(INFINITE);
//   }
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "qnipc.h"
#include "qnlogmessage.h"
#include "vlt/types.h"

// One check that failed.
struct QNReadProblem {
  DWORD dwFileOffset;     // where, from the first byte of the file
  const char* pszReason;  // a fixed text
  // What a bad record takes with it, since nothing behind it can be read:
  // the bytes from its first one (at dwLostFrom) to the write offset, and
  // how many records they held, as far as their lengths tell (0 when they
  // do not add up to the write offset). cbLost is 0 for other problems.
  DWORD dwLostFrom = 0;
  DWORD cbLost = 0;
  DWORD cRecordsLost = 0;
};

// What a delivered record does not carry.
struct QNRecordDetail {
  DWORD dwFileOffset;  // of the record's first byte
  WORD wLayout;
  WORD wEncoding;
  SHORT sStoredGMTOffset;  // UTC minus local time, as the writer stored it
  LPCWSTR pszKey;          // the component key
};

// The result of one read: the header as found and the records that passed
// every check, in buffer order. The strings of the records point into the
// batch, valid until its next use.
class QNRecordBatch {
 public:
  QNRecordBatch() = default;
  QNRecordBatch(const QNRecordBatch&) = delete;
  QNRecordBatch& operator=(const QNRecordBatch&) = delete;

  // Checks and decodes a copy of a whole buffer file (cbFile bytes at pFile).
  void DecodeFile(const BYTE* pFile, size_t cbFile);

  QN_IPC_HEADER header = {};  // as found (zero when the file is too short)
  BOOL bHeaderValid = FALSE;  // the header passed its checks, records were read
  // Contiguous, as a message handler takes them; details[i] belongs to
  // records[i]. pszMachine is null in layout-1 records, which have none.
  std::vector<QN_LOG_MESSAGE> records;
  std::vector<QNRecordDetail> details;
  std::vector<QNReadProblem> problems;
  // What a live Read repaired in a header that a writer left half written
  // or that could not describe the buffer, each where it was (the header
  // above is then the repaired one).
  std::vector<QNReadProblem> repairs;

 private:
  friend class QNBufferReader;
  // Makes room for a copy of cb bytes ahead of the copy, so that the copy
  // under the mutex neither allocates nor touches a page the first time.
  void Reserve(size_t cb);
  // Room for the first cb bytes of a file, DWORD-aligned; its bytes are
  // left as they are, for the copy to overwrite.
  BYTE* Prepare(size_t cb);
  // Decodes the copy that Prepare made room for: the header, and the data
  // area up to the write offset when the header passed (cbFile: the file's
  // size). Returns the bytes of the data area that held whole records.
  DWORD Decode(size_t cbFile);
  DWORD DecodeRecords();
  // Fills in what PROBLEM, found in the record at dwFrom of the cbData
  // bytes of records at pData, takes with it.
  void NoteLoss(QNReadProblem& problem, const BYTE* pData, DWORD dwFrom, DWORD cbData) const;
  BOOL DecodeRecord(BYTE* pRecord, DWORD dwFileOffset, DWORD cbLeft, DWORD* pcbRecord);
  void Clear();

  std::unique_ptr<DWORD[]> m_storage;
  size_t m_cbStorage = 0;
};

// Checks the header of a file of cbFile bytes: the validity test, and that
// the data area lies inside the file behind the header, word-aligned, with
// the write offset inside it. Appends what fails to *pProblems.
BOOL QNCheckHeader(const QN_IPC_HEADER& header, size_t cbFile,
                   std::vector<QNReadProblem>* pProblems);

// Room for a buffer directory with its terminator: the directory, a
// backslash and "QNIPC.qnd" fit in MAX_PATH.
inline constexpr DWORD QN_BUFFER_DIRECTORY_CHARS = 249;

// The configured "IPC buffer directory" into pszDirectory (room for
// QN_BUFFER_DIRECTORY_CHARS units). Returns a Win32 code:
// ERROR_FILE_NOT_FOUND when none is configured.
DWORD QNGetBufferDirectory(LPWSTR pszDirectory);

// Reads "QNIPC.qnd" in pszDirectory (null: the configured one) as the last
// writers left it and decodes it into BATCH: for when no writer holds the
// buffer (Open gives ERROR_FILE_NOT_FOUND). The read takes no mutex, since
// only a writer may create it, so a writer that starts meanwhile can make
// the copy fail its checks. Returns a Win32 code.
DWORD QNReadBufferFile(LPCWSTR pszDirectory, QNRecordBatch& batch);

// The machine-wide buffer, opened beside the writers.
class QNBufferReader {
 public:
  // How often WaitForRecords looks at the write offset while records flow.
  // Each read costs the writers the cache lines that the reader's processor
  // took from them (the header, the mutex, the records, which the next ones
  // overwrite), some microseconds a read: a server that delivers looks every
  // 50 microseconds, so that a record reaches its handler within a fraction
  // of a millisecond; a viewer every millisecond, which costs writers at a
  // steady pace a twentieth as many reads. A buffer more than half full
  // ends a look of a millisecond or more at once.
  static constexpr std::chrono::microseconds kDeliveryPoll{50};
  static constexpr std::chrono::microseconds kViewerPoll{1000};

  explicit QNBufferReader(std::chrono::microseconds poll = kDeliveryPoll) : m_poll(poll) {}
  ~QNBufferReader();
  QNBufferReader(const QNBufferReader&) = delete;
  QNBufferReader& operator=(const QNBufferReader&) = delete;

  // Opens the library mutex, the new-records and low-room events and, under
  // the mutex, "QNIPC.qnd" in pszDirectory (null: the configured "IPC buffer
  // directory"). When no writer holds the buffer, the mutex is made only for
  // a file that a first user sized (the records of writers that have all
  // ended are then read, and the next writer keeps them). Returns a Win32
  // code; ERROR_FILE_NOT_FOUND also when no writer has made the buffer yet
  // (the reader never becomes the buffer's first user: that one sizes and
  // resets the file); ERROR_ACCESS_DENIED for a link or a special file in
  // the buffer file's place, which no writer takes either.
  DWORD Open(LPCWSTR pszDirectory);
  void Close();

  // Under the library mutex, copies the header and the records into BATCH
  // and, when bEmpty and the header passed its checks, empties the buffer
  // (write offset and checksum 0, with their complements); then decodes the
  // copy. FALSE when the mutex could not be had (last error set).
  //
  // A header that fails its checks, or any header when the mutex came
  // abandoned (a writer died holding it, perhaps between a value and its
  // complement), is repaired before the mutex goes, so that writing goes on
  // at once: each value is kept and its complement rewritten, a data offset
  // or write offset that cannot describe the buffer is replaced, the
  // records that still read whole are delivered and the rest reported as
  // lost, and the buffer is emptied (bEmpty) or keeps exactly those records
  // with their checksum. The failure counters stay as they are. What was
  // changed is listed in batch.repairs.
  BOOL Read(QNRecordBatch& batch, BOOL bEmpty);

  // Makes in BATCH the room for a whole copy of this buffer that the
  // batch's first Read would make (zeroed, some milliseconds for a large
  // buffer): a follower that reads into two batches makes both before its
  // first read, so that writers at full speed do not fill the buffer
  // meanwhile.
  void Reserve(QNRecordBatch& batch) const { batch.Reserve(m_cbView); }

  // Waits until records may be waiting, up to dwTimeoutMs or until hStop
  // (an event, or null for none) is signalled. While records flow it looks
  // at the write offset twenty times, a poll interval apart, before it
  // sleeps on the new-records and low-room events (a record dropped for
  // lack of room sets only the latter), so that writers set events nobody
  // waits on and pay no wake-up per record. TRUE when records may be waiting, a failure counter
  // moved since the last Read, or the header passes or fails its checks
  // where the last Read found the opposite; a header that still fails them
  // is no news, since a Read would only report it again. FALSE when the
  // time ran out or hStop was signalled.
  BOOL WaitForRecords(DWORD dwTimeoutMs, HANDLE hStop = nullptr);

  // For a reader whose Open found no writer: waits up to dwTimeoutMs, or
  // until hStop (an event, or null) is signalled, for a writer to set the
  // new-records event. TRUE when one may have come (Open tells).
  static BOOL WaitForWriter(DWORD dwTimeoutMs, HANDLE hStop = nullptr);

 private:
  // Opens and maps the buffer file at pszPath; a Win32 code.
  DWORD MapBufferFile(LPCWSTR pszPath);
  // The repair that Read describes, with the mutex held; h is the live
  // header as copied.
  void Repair(QNRecordBatch& batch, const QN_IPC_HEADER& h, BOOL bEmpty, BOOL bAbandoned);
  BOOL RecordsWaiting() const;

  const std::chrono::microseconds m_poll;
  HANDLE m_hMutex = nullptr;
  HANDLE m_hNewMsgsEvent = nullptr;
  HANDLE m_hLowRoomEvent = nullptr;
  HANDLE m_hFile = nullptr;
  HANDLE m_hMapping = nullptr;
  BYTE* m_pView = nullptr;
  DWORD m_cbView = 0;
  // The header as the last Read found it.
  BOOL m_bHeaderValid = TRUE;
  DWORD m_dwNoRoomCount = 0;
  DWORD m_dwMutexFailureCount = 0;
  DWORD m_dwExceptionCount = 0;
};
