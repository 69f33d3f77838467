// The shared reader of the buffer file.
//
// The live reader copies under the library mutex and decodes afterwards, so
// the checks below only ever see a private copy: a writer or a damaged file
// cannot change bytes between a check and their use. Every length and offset
// is tested against the copy before it is followed, in 64-bit arithmetic, and
// the first record that fails a check ends the walk: what lies behind it
// cannot be told apart from garbage.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

#include "accessviolation.h"
#include "paths.h"
#include "qnreader.h"
#include "viewcopy.h"
#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace {

// How many times a reader looks at the write offset after the buffer ran
// dry before it sleeps on the events: records some poll intervals apart
// cost their writers no wake-up.
constexpr int kLingerPolls = 20;

// The buffer file is opened as the writers open it: never through a link,
// a regular file only, without waiting (a FIFO in its place).
constexpr DWORD kBufferFileFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

template <class T>
T Load(const BYTE* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The offset of the first NUL unit at or after dwAt in the cbEnd bytes at
// p; when there is none, an offset with less than a unit left before cbEnd.
// Four units a load: the lowest lane flagged by the zero test is always a
// NUL (a borrow only flags lanes above one), and the first unit in memory
// is the lowest lane.
DWORD FindNul(const BYTE* p, DWORD dwAt, DWORD cbEnd) {
  static_assert(std::endian::native == std::endian::little);
  constexpr ULONGLONG kOnes = 0x0001000100010001;
  constexpr ULONGLONG kHighs = 0x8000800080008000;
  for (; dwAt + sizeof(ULONGLONG) <= cbEnd; dwAt += sizeof(ULONGLONG)) {
    const auto units = Load<ULONGLONG>(p + dwAt);
    const ULONGLONG nuls = (units - kOnes) & ~units & kHighs;
    if (nuls != 0) return dwAt + static_cast<DWORD>(std::countr_zero(nuls)) / 16 * 2;
  }
  while (dwAt + 2 <= cbEnd && Load<WCHAR>(p + dwAt) != 0) dwAt += 2;
  return dwAt;
}

// The string fields of a record in file order, with the texts of their two
// failures.
struct StringField {
  DWORD dwOffsetField;  // offset of the off* field in the fixed part
  const char* pszMisplaced;
  const char* pszUnterminated;
};

constexpr StringField kKey = {0x20, "offKey is not where the strings begin",
                              "key string not terminated"};
constexpr StringField kComponent = {0x24, "offComponent does not follow the key",
                                    "component name not terminated"};
constexpr StringField kContext = {0x28, "offContext does not follow the component name",
                                  "context name not terminated"};
constexpr StringField kProcess = {0x2C, "offProcess does not follow the context name",
                                  "process path not terminated"};
constexpr StringField kModule = {0x30, "offModule does not follow the process path",
                                 "module path not terminated"};
constexpr StringField kMachine = {0x34, "offMachine does not follow the module path",
                                  "machine name not terminated"};
constexpr StringField kFile1 = {0x34, "offFile does not follow the module path",
                                "file name not terminated"};
constexpr StringField kFile2 = {0x38, "offFile does not follow the machine name",
                                "file name not terminated"};
constexpr StringField kMsg1 = {0x38, "offMsg does not follow the file name",
                               "message not terminated"};
constexpr StringField kMsg2 = {0x3C, "offMsg does not follow the file name",
                               "message not terminated"};

constexpr StringField kLayout1Strings[] = {kKey,    kComponent, kContext, kProcess,
                                           kModule, kFile1,     kMsg1};
constexpr StringField kLayout2Strings[] = {kKey,    kComponent, kContext, kProcess,
                                           kModule, kMachine,   kFile2,   kMsg2};

// Offset of each complement field, for the problem it reports.
DWORD ComplementOffset(const QNProtectedField& field) {
  static const QN_IPC_HEADER kProbe = {};
  return static_cast<DWORD>(reinterpret_cast<const BYTE*>(&(kProbe.*field.pComplement)) -
                            reinterpret_cast<const BYTE*>(&kProbe));
}

// The minutes to add to dwlTime for the time at the source: the stored
// offset is UTC minus local time.
SHORT DeliveredOffset(SHORT sStored) {
  return sStored == -32768 ? SHORT{32767} : static_cast<SHORT>(-sStored);
}

// The path of "QNIPC.qnd" in pszDirectory (null: the configured directory).
DWORD BufferFilePath(LPCWSTR pszDirectory, WCHAR (&szPath)[MAX_PATH]) {
  std::memset(szPath, 0, sizeof szPath);
  if (pszDirectory == nullptr) {
    DWORD dwResult = QNGetBufferDirectory(szPath);
    if (dwResult != ERROR_SUCCESS) return dwResult;
  } else {
    size_t cch = vlt::StrLen(pszDirectory);
    if (cch >= QN_BUFFER_DIRECTORY_CHARS) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(szPath, pszDirectory, cch * sizeof(WCHAR));
  }
  QNAppendFileNameW(szPath, QN_IPC_FILE_NAME_W);
  return ERROR_SUCCESS;
}

// ERROR_SUCCESS for a buffer file that a first user has sized (its header
// passes the checks for the file's size), ERROR_FILE_NOT_FOUND for none yet
// (absent, its directory too, or not sized), and the error of a file that
// cannot be opened, such as a link or special file in its place, which no
// writer takes either.
DWORD SizedBufferError(LPCWSTR pszPath) {
  HANDLE hFile = CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, kBufferFileFlags, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    const DWORD dwError = GetLastError();
    return dwError == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : dwError;
  }
  QN_IPC_HEADER h = {};
  DWORD cbRead = 0;
  const DWORD cbFile = GetFileSize(hFile, nullptr);
  const BOOL bRead = ReadFile(hFile, &h, sizeof h, &cbRead, nullptr) && cbRead == sizeof h;
  CloseHandle(hFile);
  std::vector<QNReadProblem> ignored;
  return bRead && cbFile != INVALID_FILE_SIZE && QNCheckHeader(h, cbFile, &ignored)
             ? ERROR_SUCCESS
             : ERROR_FILE_NOT_FOUND;
}

// The header a repair writes back, its pairs and offsets made to describe
// the buffer; what it changed goes to *pRepairs. The checksum is left to the
// caller, which knows the records.
QN_IPC_HEADER RepairedHeader(const QN_IPC_HEADER& h, DWORD cbFile, BOOL bAbandoned,
                             std::vector<QNReadProblem>* pRepairs) {
  auto note = [&](DWORD dwOffset, const char* pszWhat) {
    pRepairs->push_back({dwOffset, pszWhat});
  };
  if (bAbandoned) note(0x00, "a writer died holding the mutex");
  QN_IPC_HEADER r = h;
  // A writer stores a value before its complement: the value is the newer.
  for (const QNProtectedField& field : QN_PROTECTED_FIELDS) {
    if (r.*field.pComplement != ~(r.*field.pValue))
      note(ComplementOffset(field), "complement rewritten from its value");
  }
  if (r.dwSignature != QN_IPC_SIGNATURE) {
    note(0x00, "signature restored");
    r.dwSignature = QN_IPC_SIGNATURE;
  }
  if ((r.dwHighestVersion & QN_IPC_MAJOR_VERSION_MASK) !=
      (r.dwLowestVersion & QN_IPC_MAJOR_VERSION_MASK)) {
    note(0x10, "lowest version set to the highest");
    r.dwLowestVersion = r.dwHighestVersion;
  }
  if (r.dwDataOffset < sizeof(QN_IPC_HEADER) || r.dwDataOffset % 4 != 0 ||
      r.dwDataOffset > cbFile) {
    note(0x20, "data offset set to the end of the header");
    r.dwDataOffset = QN_IPC_HEADER_SIZE;
  }
  const DWORD cbData = cbFile - r.dwDataOffset;
  if (r.dwDataSize != cbData) {
    note(0x28, "data size set to the end of the file");
    r.dwDataSize = cbData;
  }
  auto fits = [&](DWORD dwOffset) { return dwOffset <= cbData && dwOffset % 4 == 0; };
  if (!fits(r.dwWriteOffset)) {
    const DWORD dwFromComplement = ~h.dwWriteOffsetComplement;
    if (fits(dwFromComplement)) {
      note(0x30, "write offset taken from its complement");
      r.dwWriteOffset = dwFromComplement;
    } else {
      note(0x30, "write offset outside the data area: its records are lost");
      r.dwWriteOffset = 0;
    }
  }
  for (const QNProtectedField& field : QN_PROTECTED_FIELDS)
    r.*field.pComplement = ~(r.*field.pValue);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks

BOOL QNCheckHeader(const QN_IPC_HEADER& h, size_t cbFile, std::vector<QNReadProblem>* pProblems) {
  auto fail = [&](DWORD dwOffset, const char* pszReason) {
    pProblems->push_back({dwOffset, pszReason});
    return FALSE;
  };
  if (cbFile < sizeof(QN_IPC_HEADER)) return fail(0, "file shorter than the header");
  if (h.dwSignature != QN_IPC_SIGNATURE) return fail(0x00, "bad signature");
  for (const QNProtectedField& field : QN_PROTECTED_FIELDS) {
    if (h.*field.pComplement != ~(h.*field.pValue))
      return fail(ComplementOffset(field), "complement does not match its value");
  }
  if ((h.dwHighestVersion & QN_IPC_MAJOR_VERSION_MASK) !=
      (h.dwLowestVersion & QN_IPC_MAJOR_VERSION_MASK))
    return fail(0x08, "major versions differ");
  if (h.dwDataOffset < sizeof(QN_IPC_HEADER) || h.dwDataOffset % 4 != 0)
    return fail(0x20, "data offset inside the header or not a multiple of 4");
  if (static_cast<ULONGLONG>(h.dwDataOffset) + h.dwDataSize != cbFile)
    return fail(0x28, "data area does not end with the file");
  if (h.dwWriteOffset > h.dwDataSize || h.dwWriteOffset % 4 != 0)
    return fail(0x30, "write offset outside the data area or not a multiple of 4");
  return TRUE;
}

// ---------------------------------------------------------------------------
// Decoding

void QNRecordBatch::Reserve(size_t cb) {
  if (cb <= m_cbStorage) return;
  const size_t cWords = (cb + 3) / 4;
  // Zeroed here, outside any mutex: the pages are the process's from now on.
  m_storage = std::make_unique<DWORD[]>(cWords);
  m_cbStorage = cWords * 4;
}

BYTE* QNRecordBatch::Prepare(size_t cb) {
  Reserve(cb);
  return reinterpret_cast<BYTE*>(m_storage.get());
}

void QNRecordBatch::Clear() {
  header = QN_IPC_HEADER{};
  bHeaderValid = FALSE;
  records.clear();
  details.clear();
  problems.clear();
  repairs.clear();
}

void QNRecordBatch::DecodeFile(const BYTE* pFile, size_t cbFile) {
  // Only the header and the records up to the write offset are needed.
  size_t cbCopy = std::min(cbFile, sizeof(QN_IPC_HEADER));
  QN_IPC_HEADER h = {};
  // An empty file may come as a null pointer, which memcpy must not see.
  if (cbCopy != 0) std::memcpy(&h, pFile, cbCopy);
  std::vector<QNReadProblem> ignored;
  if (QNCheckHeader(h, cbFile, &ignored)) cbCopy = size_t{h.dwDataOffset} + h.dwWriteOffset;
  BYTE* pCopy = Prepare(cbCopy);
  if (cbCopy != 0) std::memcpy(pCopy, pFile, cbCopy);
  Decode(cbFile);
}

DWORD QNRecordBatch::Decode(size_t cbFile) {
  Clear();
  // Nothing was copied where cbFile is 0 (an empty file, a copy that faulted).
  if (cbFile != 0) std::memcpy(&header, m_storage.get(), std::min(cbFile, sizeof header));
  bHeaderValid = QNCheckHeader(header, cbFile, &problems);
  return bHeaderValid ? DecodeRecords() : 0;
}

DWORD QNRecordBatch::DecodeRecords() {
  BYTE* pData = reinterpret_cast<BYTE*>(m_storage.get()) + header.dwDataOffset;
  DWORD cbData = header.dwWriteOffset;
  // The checksum covers the records as stored, before they are unscrambled.
  if (QNChecksum(pData, cbData) != header.dwChecksum)
    problems.push_back({0x38, "checksum does not match the records"});
  DWORD off = 0;
  while (off < cbData) {
    DWORD cbRecord = 0;
    if (!DecodeRecord(pData + off, header.dwDataOffset + off, cbData - off, &cbRecord)) {
      NoteLoss(problems.back(), pData, off, cbData);
      break;
    }
    off += cbRecord;
  }
  return off;
}

void QNRecordBatch::NoteLoss(QNReadProblem& problem, const BYTE* pData, DWORD dwFrom,
                             DWORD cbData) const {
  problem.dwLostFrom = header.dwDataOffset + dwFrom;
  problem.cbLost = cbData - dwFrom;
  // The length fields lie before the scrambled part, so they read as
  // written even where the rest does not.
  DWORD cRecords = 0;
  DWORD off = dwFrom;
  while (off < cbData) {
    const DWORD cbRecord = Load<DWORD>(pData + off);
    if (cbRecord % 4 != 0 || cbRecord < QN_RECORD1_FIXED_SIZE || cbRecord > cbData - off) return;
    off += cbRecord;
    ++cRecords;
  }
  problem.cRecordsLost = cRecords;
}

BOOL QNRecordBatch::DecodeRecord(BYTE* p, DWORD dwFileOffset, DWORD cbLeft, DWORD* pcbRecord) {
  auto fail = [&](DWORD dwAt, const char* pszReason) {
    problems.push_back({dwFileOffset + dwAt, pszReason});
    return FALSE;
  };
  if (cbLeft < QN_RECORD_PLAIN_SIZE) return fail(0, "record runs past the write offset");
  DWORD cbRecord = Load<DWORD>(p);
  WORD wLayout = Load<WORD>(p + 4);
  WORD wEncoding = Load<WORD>(p + 6);
  if (wLayout != QN_LAYOUT_1 && wLayout != QN_LAYOUT_2) return fail(4, "unknown layout");
  DWORD cbFixed = wLayout == QN_LAYOUT_1 ? QN_RECORD1_FIXED_SIZE : QN_RECORD2_FIXED_SIZE;
  if (cbRecord % 4 != 0) return fail(0, "record length not a multiple of 4");
  if (cbRecord < cbFixed) return fail(0, "record shorter than its fixed part");
  if (cbRecord > cbLeft) return fail(0, "record runs past the write offset");
  QNUnscrambleRecord(p + QN_RECORD_PLAIN_SIZE, cbRecord - QN_RECORD_PLAIN_SIZE, wEncoding);

  // The strings follow the fixed part in field order without gaps, each
  // ended by the first NUL; 0 or 2 bytes of padding follow the message.
  const auto& fields = wLayout == QN_LAYOUT_1 ? std::span<const StringField>(kLayout1Strings)
                                              : std::span<const StringField>(kLayout2Strings);
  LPWSTR apsz[std::size(kLayout2Strings)] = {};
  DWORD dwExpected = cbFixed;
  for (size_t i = 0; i < fields.size(); ++i) {
    DWORD offString = Load<DWORD>(p + fields[i].dwOffsetField);
    if (offString != dwExpected) return fail(fields[i].dwOffsetField, fields[i].pszMisplaced);
    const DWORD dwAt = FindNul(p, offString, cbRecord);
    if (dwAt + 2 > cbRecord) return fail(offString, fields[i].pszUnterminated);
    apsz[i] = reinterpret_cast<LPWSTR>(p + offString);
    dwExpected = dwAt + 2;
  }
  if (cbRecord - dwExpected >= 4) return fail(dwExpected, "bytes after the message");

  BOOL bLayout2 = wLayout == QN_LAYOUT_2;
  SHORT sStored = Load<SHORT>(p + (bLayout2 ? 0x40 : 0x3C));
  QN_LOG_MESSAGE m = {};
  m.dwlTime = Load<ULONGLONG>(p + 0x08);
  m.sGMTOffset = DeliveredOffset(sStored);
  m.ulMsgType = Load<ULONG>(p + 0x10);
  m.ulLine = Load<ULONG>(p + 0x14);
  m.dwPID = Load<DWORD>(p + 0x18);
  m.dwTID = Load<DWORD>(p + 0x1C);
  m.pszComponent = apsz[1];
  m.pszContext = apsz[2];
  m.pszProcess = apsz[3];
  m.pszModule = apsz[4];
  m.pszMachine = bLayout2 ? apsz[5] : nullptr;
  m.pszFile = apsz[bLayout2 ? 6 : 5];
  m.pszMsg = apsz[bLayout2 ? 7 : 6];
  records.push_back(m);
  details.push_back({dwFileOffset, wLayout, wEncoding, sStored, apsz[0]});
  *pcbRecord = cbRecord;
  return TRUE;
}

// ---------------------------------------------------------------------------
// The live buffer

QNBufferReader::~QNBufferReader() { Close(); }

void QNBufferReader::Close() {
  if (m_pView != nullptr) UnmapViewOfFile(m_pView);
  m_pView = nullptr;
  m_cbView = 0;
  for (HANDLE* ph : {&m_hMapping, &m_hFile, &m_hLowRoomEvent, &m_hNewMsgsEvent, &m_hMutex}) {
    if (*ph != nullptr) CloseHandle(*ph);
    *ph = nullptr;
  }
}

DWORD QNGetBufferDirectory(LPWSTR pszDirectory) {
  DWORD cb = QN_BUFFER_DIRECTORY_CHARS * sizeof(WCHAR);
  LONG lResult = QNRegReadValueW(reinterpret_cast<LPBYTE>(pszDirectory), HKEY_LOCAL_MACHINE,
                                 QN_W(QN_REG_KEY), QN_W(QN_REG_BUFFER_DIRECTORY), &cb);
  if (lResult != ERROR_SUCCESS) return static_cast<DWORD>(lResult);
  pszDirectory[QN_BUFFER_DIRECTORY_CHARS - 1] = 0;
  return ERROR_SUCCESS;
}

DWORD QNReadBufferFile(LPCWSTR pszDirectory, QNRecordBatch& batch) {
  WCHAR szPath[MAX_PATH];
  DWORD dwError = BufferFilePath(pszDirectory, szPath);
  if (dwError != ERROR_SUCCESS) return dwError;
  HANDLE hFile = CreateFileW(szPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, kBufferFileFlags, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    const DWORD dwError = GetLastError();
    return dwError == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : dwError;
  }
  std::vector<BYTE> file;
  DWORD cbFile = GetFileSize(hFile, nullptr);
  DWORD cbRead = 0;
  BOOL bRead = cbFile != INVALID_FILE_SIZE;
  if (bRead) {
    file.resize(cbFile);
    bRead = ReadFile(hFile, file.data(), cbFile, &cbRead, nullptr);
  }
  dwError = bRead ? ERROR_SUCCESS : GetLastError();
  CloseHandle(hFile);
  // A file cut meanwhile is decoded as far as it goes, like a short one.
  if (bRead) batch.DecodeFile(file.data(), cbRead);
  return dwError;
}

DWORD QNBufferReader::Open(LPCWSTR pszDirectory) {
  Close();
  WCHAR szPath[MAX_PATH];
  DWORD dwPathResult = BufferFilePath(pszDirectory, szPath);
  if (dwPathResult != ERROR_SUCCESS) return dwPathResult;

  // The names as the writers of this platform use them.
  QNDetectOS();
  // No mutex: no writer holds the buffer. The reader never makes the mutex
  // for a file that no first user has sized, since a writer attaching then
  // would be a later user, which neither sizes nor resets the file. A sized
  // file may hold the records of writers that have all ended: the reader
  // makes the mutex and takes them, and the next writer attaches as a later
  // user of that file.
  m_hMutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, QNObjectName(QN_MUTEX_NAME));
  if (m_hMutex == nullptr) {
    if (const DWORD dwError = GetLastError(); dwError != ERROR_FILE_NOT_FOUND) return dwError;
    if (const DWORD dwError = SizedBufferError(szPath); dwError != ERROR_SUCCESS) return dwError;
    m_hMutex = CreateMutexA(nullptr, FALSE, QNObjectName(QN_MUTEX_NAME));
    if (m_hMutex == nullptr) return GetLastError();
  }
  m_hNewMsgsEvent = CreateEventA(nullptr, FALSE, FALSE, QNObjectName(QN_NEW_MSGS_EVENT_NAME));
  m_hLowRoomEvent = m_hNewMsgsEvent != nullptr
                        ? CreateEventA(nullptr, FALSE, FALSE, QNObjectName(QN_LOW_MEM_EVENT_NAME))
                        : nullptr;
  DWORD dwError = m_hLowRoomEvent != nullptr ? ERROR_SUCCESS : GetLastError();
  // The first user creates the mutex owned and sizes the file before it lets
  // go: the file is looked at only under the mutex, never half made.
  if (dwError == ERROR_SUCCESS) {
    DWORD dwWait = WaitForSingleObject(m_hMutex, INFINITE);
    if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED) {
      dwError = MapBufferFile(szPath);
      ReleaseMutex(m_hMutex);
    } else {
      dwError = GetLastError();
    }
  }
  if (dwError != ERROR_SUCCESS) Close();
  return dwError;
}

DWORD QNBufferReader::MapBufferFile(LPCWSTR pszPath) {
  m_hFile = CreateFileW(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, kBufferFileFlags, nullptr);
  if (m_hFile == INVALID_HANDLE_VALUE) {
    m_hFile = nullptr;
    return GetLastError();
  }
  m_cbView = GetFileSize(m_hFile, nullptr);
  m_hMapping = m_cbView != INVALID_FILE_SIZE
                   ? CreateFileMappingA(m_hFile, nullptr, PAGE_READWRITE, 0, 0, nullptr)
                   : nullptr;
  if (m_hMapping != nullptr)
    m_pView = static_cast<BYTE*>(MapViewOfFile(m_hMapping, FILE_MAP_WRITE, 0, 0, 0));
  return m_pView != nullptr ? ERROR_SUCCESS : GetLastError();
}

BOOL QNBufferReader::Read(QNRecordBatch& batch, BOOL bEmpty) {
  // The file keeps its size while mapped: room for all of it is made before
  // the mutex, which is then held for the copy alone.
  batch.Reserve(m_cbView);
  DWORD dwWait = WaitForSingleObject(m_hMutex, INFINITE);
  if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED) return FALSE;
  // A file cut under the view makes the copy fault: that is reported like a
  // file too short, never followed.
  size_t cbFile = m_cbView;
  BOOL bDecoded = FALSE;
  BOOL bCopied = QNCatchAccessViolation([&] {
    QN_IPC_HEADER h = {};
    size_t cbHeader = std::min(cbFile, sizeof h);
    QNCopyFromView(reinterpret_cast<BYTE*>(&h), m_pView, cbHeader);
    std::vector<QNReadProblem> ignored;
    BOOL bValid = QNCheckHeader(h, cbFile, &ignored);
    // A file shorter than the header was never sized by a first user: there
    // is nothing to repair it into.
    if (cbHeader == sizeof h && (!bValid || dwWait == WAIT_ABANDONED)) {
      Repair(batch, h, bEmpty, dwWait == WAIT_ABANDONED);
      bDecoded = TRUE;
      return;
    }
    size_t cbCopy = bValid ? size_t{h.dwDataOffset} + h.dwWriteOffset : cbHeader;
    QNCopyFromView(batch.Prepare(cbCopy), m_pView, cbCopy);
    if (bValid && bEmpty) {
      auto* pLive = reinterpret_cast<QN_IPC_HEADER*>(m_pView);
      QNSetProtected(pLive->dwWriteOffset, pLive->dwWriteOffsetComplement, 0);
      QNSetProtected(pLive->dwChecksum, pLive->dwChecksumComplement, 0);
    }
  });
  ReleaseMutex(m_hMutex);
  if (!bCopied) {
    cbFile = 0;
    bDecoded = FALSE;
  }
  if (!bDecoded) batch.Decode(cbFile);
  m_bHeaderValid = batch.bHeaderValid;
  if (batch.bHeaderValid) {
    m_dwNoRoomCount = batch.header.dwNoRoomCount;
    m_dwMutexFailureCount = batch.header.dwMutexFailureCount;
    m_dwExceptionCount = batch.header.dwExceptionCount;
  }
  return TRUE;
}

void QNBufferReader::Repair(QNRecordBatch& batch, const QN_IPC_HEADER& h, BOOL bEmpty,
                            BOOL bAbandoned) {
  std::vector<QNReadProblem> repairs;
  QN_IPC_HEADER r = RepairedHeader(h, m_cbView, bAbandoned, &repairs);
  // The records are decoded with the mutex still held, so that the header
  // written back keeps exactly those that read whole.
  const BYTE* pData = m_pView + r.dwDataOffset;
  r.dwChecksum = QNChecksum(pData, r.dwWriteOffset);
  if (r.dwChecksum != h.dwChecksum)
    repairs.push_back({0x38, "checksum recomputed over the records"});
  r.dwChecksumComplement = ~r.dwChecksum;
  const size_t cbCopy = size_t{r.dwDataOffset} + r.dwWriteOffset;
  BYTE* pCopy = batch.Prepare(cbCopy);
  QNCopyFromView(pCopy, m_pView, cbCopy);
  std::memcpy(pCopy, &r, sizeof r);
  const DWORD cbKept = batch.Decode(m_cbView);
  if (cbKept < r.dwWriteOffset)
    batch.problems.push_back({r.dwDataOffset + cbKept, "records from here on lost in the repair"});
  batch.repairs = std::move(repairs);

  const DWORD cbLeft = bEmpty ? 0 : cbKept;
  r.dwWriteOffset = cbLeft;
  r.dwChecksum = QNChecksum(pData, cbLeft);
  auto* pLive = reinterpret_cast<QN_IPC_HEADER*>(m_pView);
  for (const QNProtectedField& field : QN_PROTECTED_FIELDS)
    QNSetProtected(pLive->*field.pValue, pLive->*field.pComplement, r.*field.pValue);
}

BOOL QNBufferReader::RecordsWaiting() const {
  // A hint, read without the mutex: the protected fields, which are all that
  // the header checks look at. Writers also set the new-records event when
  // they count a failure or attach to an invalid header, so a moved counter
  // and a header that became invalid are news as well.
  if (m_cbView < sizeof(QN_IPC_HEADER)) return FALSE;
  BOOL bWaiting = FALSE;
  QNCatchAccessViolation([&] {
    QN_IPC_HEADER h = {};
    auto* pLive = reinterpret_cast<DWORD*>(m_pView);
    auto* pCopy = reinterpret_cast<DWORD*>(&h);
    for (size_t i = 0; i < offsetof(QN_IPC_HEADER, ftLastRecord) / sizeof(DWORD); ++i)
      pCopy[i] = std::atomic_ref<DWORD>(pLive[i]).load(std::memory_order_relaxed);
    std::vector<QNReadProblem> ignored;
    BOOL bValid = QNCheckHeader(h, m_cbView, &ignored);
    bWaiting = bValid != m_bHeaderValid ||
               (bValid && (h.dwWriteOffset != 0 || h.dwNoRoomCount != m_dwNoRoomCount ||
                           h.dwMutexFailureCount != m_dwMutexFailureCount ||
                           h.dwExceptionCount != m_dwExceptionCount));
  });
  return bWaiting;
}

BOOL QNBufferReader::WaitForRecords(DWORD dwTimeoutMs, HANDLE hStop) {
  const ULONGLONG ullStart = GetTickCount64();
  auto left = [&]() -> DWORD {
    if (dwTimeoutMs == INFINITE) return INFINITE;
    ULONGLONG ullWaited = GetTickCount64() - ullStart;
    return ullWaited >= dwTimeoutMs ? 0 : static_cast<DWORD>(dwTimeoutMs - ullWaited);
  };
  const HANDLE ahPoll[] = {m_hLowRoomEvent, hStop};
  const DWORD cPoll = hStop != nullptr ? 2 : 1;
  const auto pollMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_poll).count();
  for (int nPolls = 0; nPolls < kLingerPolls && left() > 0; ++nPolls) {
    if (RecordsWaiting()) return TRUE;
    if (pollMs == 0) {
      if (hStop != nullptr && WaitForSingleObject(hStop, 0) == WAIT_OBJECT_0) return FALSE;
      std::this_thread::sleep_for(m_poll);
      continue;
    }
    // A look of milliseconds ends early when the buffer is half full.
    const DWORD dwPoll = std::min(static_cast<DWORD>(pollMs), left());
    const DWORD dwWait = WaitForMultipleObjects(cPoll, ahPoll, FALSE, dwPoll);
    if (dwWait == WAIT_OBJECT_0 + 1) return FALSE;  // stopped
    if (dwWait == WAIT_OBJECT_0) return TRUE;
  }
  const HANDLE ahWait[] = {m_hNewMsgsEvent, m_hLowRoomEvent, hStop};
  const DWORD cWait = hStop != nullptr ? 3 : 2;
  // An event may still be set from records already taken: a wake that finds
  // nothing waits again for the rest of the time.
  for (;;) {
    if (RecordsWaiting()) return TRUE;
    DWORD dwLeft = left();
    if (dwLeft == 0) return FALSE;
    DWORD dwWait = WaitForMultipleObjects(cWait, ahWait, FALSE, dwLeft);
    if (dwWait == WAIT_OBJECT_0 + 2) return FALSE;  // stopped
    if (dwWait > WAIT_OBJECT_0 + 1) return RecordsWaiting();
  }
}

BOOL QNBufferReader::WaitForWriter(DWORD dwTimeoutMs, HANDLE hStop) {
  // Opening the event makes no first user: only the mutex decides that.
  QNDetectOS();
  HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, QNObjectName(QN_NEW_MSGS_EVENT_NAME));
  if (hEvent == nullptr) return FALSE;
  const HANDLE ahWait[] = {hEvent, hStop};
  const DWORD dwWait = WaitForMultipleObjects(hStop != nullptr ? 2 : 1, ahWait, FALSE, dwTimeoutMs);
  CloseHandle(hEvent);
  return dwWait == WAIT_OBJECT_0;
}
