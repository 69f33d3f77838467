// The record writer: one logging call becomes one record, built in place at
// the buffer's write offset and committed whole, or dropped and counted.
//
// Everything here runs inside the entry guard, with the library mutex held,
// so one cursor per process is enough and nothing needs a lock of its own.
// Strings are copied, converted and formatted straight into the free space;
// the ANSI and resource appenders use the free space beyond the record as
// scratch and overwrite what they left there with a fill byte that tells
// what happened. Nothing is allocated.
#include "writer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "accessviolation.h"
#include "faults.h"
#include "libstate.h"
#include "qnipc.h"
#include "recordstate.h"
#include "viewcopy.h"
#include "vlt/handle.h"
#include "vlt/resource.h"
#include "vlt/sync.h"
#include "vlt/text.h"

QNRecordCursor g_qnCursor;

namespace {

constexpr DWORD kFailed = 0xFFFFFFFF;

// Scratch fill bytes.
constexpr BYTE kFillAnsiConverted = 0x07;
constexpr BYTE kFillAnsiTooLong = 0x08;
constexpr BYTE kFillResFormatted = 0x09;
constexpr BYTE kFillResFormatTooLong = 0x0A;
constexpr BYTE kFillResTooLong = 0x0B;
constexpr BYTE kFillResAnsiFormatFailed = 0x13;
constexpr BYTE kFillLoad9x = 0x17;
constexpr BYTE kFillResAnsiTooLong = 0x2F;

QNRecordCursor& Cursor() { return g_qnCursor; }
BOOL Failed() { return Cursor().cbUsed == kFailed; }
DWORD Fail() {
  Cursor().cbUsed = kFailed;
  return 0;
}

BYTE* DataArea() { return reinterpret_cast<BYTE*>(g_qnState.pHeader) + Cursor().dwDataOffset; }
BYTE* RecordStart() { return DataArea() + Cursor().dwRecordStart; }
// The record's current end, where the next string goes (D).
BYTE* RecordEnd() { return RecordStart() + Cursor().cbUsed; }
// The bytes a request may still take (F), the reserve kept back. Only for a
// live cursor, whose record always leaves the reserve free.
DWORD FreeSpace() {
  const QNRecordCursor& c = Cursor();
  return c.dwDataSize - c.dwRecordStart - c.cbUsed - QN_RECORD_RESERVE;
}

// Overwrites up to cb scratch bytes at p, never past the end of the data area.
void FillScratch(BYTE* p, size_t cb, BYTE bFill) {
  BYTE* pEnd = DataArea() + Cursor().dwDataSize;
  if (p >= pEnd) return;
  QNFillView(p, bFill, std::min<size_t>(cb, static_cast<size_t>(pEnd - p)));
}

// A string for the record: its units and their number, without the NUL.
struct Text {
  LPCWSTR psz;
  size_t cch;
};

// Copies the texts one after the other, each with its NUL, as one space
// request, and returns their offsets (0 when the record failed). When they
// do not fit together the record fails having written none of them; a
// request for each in turn would have failed as well, only after leaving
// the first ones in the free space.
template <size_t N>
std::array<DWORD, N> AppendTexts(const std::array<Text, N>& aText) {
  std::array<DWORD, N> aOff{};
  if (Failed()) return aOff;
  size_t cb = 0;
  for (const Text& t : aText) cb += (t.cch + 1) * sizeof(WCHAR);
  if (cb >= kFailed) {
    Fail();
    return aOff;
  }
  DWORD off = QNAllocRecordSpace(static_cast<DWORD>(cb));
  if (off == 0) return aOff;
  BYTE* p = RecordStart() + off;
  for (size_t i = 0; i < N; ++i) {
    const size_t cbUnits = aText[i].cch * sizeof(WCHAR);
    QNCopyToView(p, aText[i].psz, cbUnits);
    QNFillView(p + cbUnits, 0, sizeof(WCHAR));
    aOff[i] = off;
    p += cbUnits + sizeof(WCHAR);
    off += static_cast<DWORD>(cbUnits + sizeof(WCHAR));
  }
  return aOff;
}

DWORD AppendText(const Text& text) { return AppendTexts(std::array<Text, 1>{text})[0]; }

// A name or key of a caller's record: at most 63 characters are taken, so a
// record that somebody filled without its terminator is not read past.
Text RecordText(const WCHAR (*pszText)[QN_NAME_CHARS]) {
  if (pszText == nullptr) return {u"", 0};
  size_t cch = 0;
  while (cch < QN_NAME_CHARS - 1 && (*pszText)[cch] != 0) ++cch;
  return {*pszText, cch};
}

Text ProcessPath() { return {g_qnProcess.szProcessPath, g_qnProcess.cchProcessPath}; }
Text ModulePath() { return {g_qnProcess.szModulePath, g_qnProcess.cchModulePath}; }

DWORD AppendLoadFailure() {
  return QNAppendStringW(g_apszInternalMessagesW[QN_MSG_NO_RESOURCE_STRING]);
}

DWORD RoundedRecordSize(DWORD cbUsed) { return (cbUsed + 3) & ~DWORD{3}; }

// The header's part of a commit: the record of cbRecord bytes at data offset
// dwRecordStart, whose stored words sum to dwSum, is the newest.
void CommitToHeader(DWORD dwRecordStart, DWORD cbRecord, DWORD dwDataSize, DWORD dwSum,
                    ULONGLONG dwlTime) {
  QN_IPC_HEADER* h = g_qnState.pHeader;
  h->ftLastRecord = vlt::ToFileTime(dwlTime);
  QNSetProtected(h->dwChecksum, h->dwChecksumComplement, h->dwChecksum + dwSum);
  DWORD dwWriteOffset = dwRecordStart + cbRecord;
  QNSetProtected(h->dwWriteOffset, h->dwWriteOffsetComplement, dwWriteOffset);
  QNTakeVersion(h);
  if (dwWriteOffset > static_cast<ULONGLONG>(dwDataSize) * 5 / 10) SetEvent(g_qnState.hLowMemEvent);
}

// The end of every writer: commit and signal the readers, or count the drop.
void FinishRecord() {
  if (QNCommitRecord())
    SetEvent(g_qnState.hNewMsgsEvent);
  else
    QNCountNoRoom();
}

// The fixed fields that every writer fills after the begin.
template <class Record>
void FillFixed(Record& r, ULONG ulLine, ULONG ulMsgType, DWORD dwPID, DWORD dwTID) {
  r.ulLine = ulLine;
  r.ulMsgType = ulMsgType;
  r.dwPID = dwPID;
  r.dwTID = dwTID;
}

// The key, component and context names that every record begins with, and
// EXTRA after them (layout 1: the two paths), in one request. Returns the
// offsets of all of them.
template <class Record, class... Extra>
std::array<DWORD, 3 + sizeof...(Extra)> AppendOrigin(Record& r, const QN_COMPONENT* pcp,
                                                     const QN_CONTEXT* pcx, const Extra&... extra) {
  auto aOff = AppendTexts(std::array<Text, 3 + sizeof...(Extra)>{
      {RecordText(pcp != nullptr ? &pcp->szKey : nullptr),
       RecordText(pcp != nullptr ? &pcp->szName : nullptr),
       RecordText(pcx != nullptr ? &pcx->szName : nullptr), extra...}});
  r.offKey = aOff[0];
  r.offComponent = aOff[1];
  r.offContext = aOff[2];
  return aOff;
}

// A layout-1 record: the shared steps of QNWriteMessageA/W/ResA/ResW.
// appendFile and appendMessage append the two strings in which they differ.
template <class AppendFile, class AppendMessage>
void WriteLayout1(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, ULONG ulLine, ULONG ulMsgType,
                  AppendFile appendFile, AppendMessage appendMessage) {
  BOOL bCompleted = QNCatchAccessViolation([&] {
    if (!QNResolveAndFilter(pcp, pcx, ulMsgType)) return;
    if (BYTE* p = QNBeginRecord(QN_RECORD1_FIXED_SIZE, QN_LAYOUT_1, QN_ENCODING_WORDS)) {
      QN_IPC_RECORD_LAYOUT1& r = reinterpret_cast<QN_IPC_RECORD*>(p)->v1;
      r.sGMTOffset = QNGmtOffset(r.dwlTime);
      FillFixed(r, ulLine, ulMsgType, GetCurrentProcessId(), GetCurrentThreadId());
      const auto aOff = AppendOrigin(r, pcp, pcx, ProcessPath(), ModulePath());
      r.offProcess = aOff[3];
      r.offModule = aOff[4];
      r.offFile = appendFile();
      r.offMsg = appendMessage();
    }
    FinishRecord();
  });
  if (!bCompleted) QNCountException();
}

// A layout-2 record: the shared steps of QNWriteMessageExA/W. appendPaths
// appends process, module and machine; appendFile and appendMessage as above.
template <class AppendPaths, class AppendFile, class AppendMessage>
void WriteLayout2(const DWORD* pdwPID, const DWORD* pdwTID, DWORD dwTimeLow, DWORD dwTimeHigh,
                  LONG sGMTOffset, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, ULONG ulLine,
                  ULONG ulMsgType, AppendPaths appendPaths, AppendFile appendFile,
                  AppendMessage appendMessage) {
  BOOL bCompleted = QNCatchAccessViolation([&] {
    if (!QNResolveAndFilter(pcp, pcx, ulMsgType)) return;
    if (BYTE* p = QNBeginRecord(QN_RECORD2_FIXED_SIZE, QN_LAYOUT_2, QN_ENCODING_WORDS)) {
      QN_IPC_RECORD_LAYOUT2& r = reinterpret_cast<QN_IPC_RECORD*>(p)->v2;
      if (dwTimeLow != 0 || dwTimeHigh != 0)
        r.dwlTime = (static_cast<ULONGLONG>(dwTimeHigh) << 32) | dwTimeLow;
      WORD wOffset = static_cast<WORD>(sGMTOffset);
      r.sGMTOffset = wOffset == 0x8000 ? QNGmtOffset(r.dwlTime) : static_cast<SHORT>(wOffset);
      FillFixed(r, ulLine, ulMsgType, pdwPID != nullptr ? *pdwPID : GetCurrentProcessId(),
                pdwTID != nullptr ? *pdwTID : GetCurrentThreadId());
      AppendOrigin(r, pcp, pcx);
      appendPaths(r);
      r.offFile = appendFile();
      r.offMsg = appendMessage();
    }
    FinishRecord();
  });
  if (!bCompleted) QNCountException();
}

}  // namespace

// ---------------------------------------------------------------------------
// Cursor

BYTE* QNBeginRecord(DWORD cbFixed, WORD wLayout, WORD wEncoding) {
  QNRecordCursor& c = Cursor();
  c.cbUsed = kFailed;
  const QN_IPC_HEADER* h = g_qnState.pHeader;
  if (!QNIsHeaderValid(h)) {
    // A reader that comes repairs it (a writer may have died in a commit).
    SetEvent(g_qnState.hNewMsgsEvent);
    return nullptr;
  }
  c.dwDataSize = h->dwDataSize;
  c.dwRecordStart = h->dwWriteOffset;
  c.dwDataOffset = h->dwDataOffset;
  // A data area that reaches past the view would send the record outside
  // the mapping: such a header is treated like an invalid one.
  if (static_cast<ULONGLONG>(c.dwDataOffset) + c.dwDataSize > g_qnState.dwViewSize) return nullptr;
  if (static_cast<ULONGLONG>(c.dwRecordStart) + cbFixed + QN_RECORD_RESERVE > c.dwDataSize)
    return nullptr;
  BYTE* p = RecordStart();
  QN_IPC_RECORD_LAYOUT1& r = reinterpret_cast<QN_IPC_RECORD*>(p)->v1;
  r.wLayout = wLayout;
  r.wEncoding = wEncoding;
  r.dwlTime = QNStampTime(h);
  c.cbUsed = cbFixed;
  return p;
}

DWORD QNAllocRecordSpace(DWORD cb) {
  if (Failed() || cb > FreeSpace()) return Fail();
  DWORD off = Cursor().cbUsed;
  Cursor().cbUsed += cb;
  return off;
}

BOOL QNCommitRecord() {
  QNRecordCursor& c = Cursor();
  if (c.cbUsed == kFailed) return FALSE;
  BYTE* p = RecordStart();
  QN_IPC_RECORD_LAYOUT1& r = reinterpret_cast<QN_IPC_RECORD*>(p)->v1;
  DWORD cbRecord = RoundedRecordSize(c.cbUsed);
  r.cbRecord = cbRecord;
  DWORD dwSum =
      QNChecksum(p, QN_RECORD_PLAIN_SIZE) +
      QNScrambleAndChecksum(p + QN_RECORD_PLAIN_SIZE, cbRecord - QN_RECORD_PLAIN_SIZE, r.wEncoding);
  CommitToHeader(c.dwRecordStart, cbRecord, c.dwDataSize, dwSum, r.dwlTime);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Appenders

DWORD QNAppendStringW(LPCWSTR psz) {
  if (Failed()) return 0;
  if (psz == nullptr) psz = u"";
  return AppendText({psz, vlt::StrLen(psz)});
}

DWORD QNAppendStringA(LPCSTR psz) {
  if (Failed()) return 0;
  if (psz == nullptr) psz = "";
  int cch =
      MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, psz, -1, reinterpret_cast<LPWSTR>(RecordEnd()),
                          static_cast<int>(FreeSpace() / 2));
  if (cch <= 0) return Fail();
  return QNAllocRecordSpace(static_cast<DWORD>(cch) * 2);
}

DWORD QNAppendFormatW(LPCWSTR pszFormat, va_list args) {
  if (Failed()) return 0;
  if (pszFormat == nullptr || pszFormat[0] == 0) return QNAppendStringW(u"");
  DWORD F = FreeSpace();
  if (F < 4) return Fail();
  LPWSTR pDest = reinterpret_cast<LPWSTR>(RecordEnd());
  int n = _vsnwprintf(pDest, F / 2 - 1, pszFormat, args);
  if (n < 0) return Fail();
  pDest[n] = 0;
  return QNAllocRecordSpace(2 * static_cast<DWORD>(n) + 2);
}

DWORD QNAppendFormatA(LPCSTR pszFormat, va_list args) {
  if (Failed()) return 0;
  if (pszFormat == nullptr || pszFormat[0] == 0) return QNAppendStringW(u"");
  DWORD F = FreeSpace();
  if (F < 6) return Fail();
  BYTE* pEnd = RecordEnd();
  // The ANSI text is formatted into the upper third and converted down to
  // the record's end; the UTF-16 result ends at or below the scratch.
  char* pScratch = reinterpret_cast<char*>(pEnd + 2 * F / 3);
  DWORD cbLimit = F / 3 - 1;
  int n = _vsnprintf(pScratch, cbLimit, pszFormat, args);
  if (n < 0) {
    QNFillView(reinterpret_cast<BYTE*>(pScratch), kFillAnsiTooLong, cbLimit);
    return Fail();
  }
  pScratch[n] = 0;
  int cch = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pScratch, n + 1,
                                reinterpret_cast<LPWSTR>(pEnd), static_cast<int>(F / 3));
  QNFillView(reinterpret_cast<BYTE*>(pScratch), kFillAnsiConverted, static_cast<size_t>(n));
  if (cch <= 0) return Fail();
  return QNAllocRecordSpace(2 * static_cast<DWORD>(cch));
}

DWORD QNAppendResStringA(HINSTANCE hInstance, ULONG ulMsgStringId, va_list args) {
  if (Failed()) return 0;
  DWORD F = FreeSpace();
  if (F < 6) return Fail();
  char* pLoaded = reinterpret_cast<char*>(RecordEnd());
  int cbRoom = static_cast<int>(2 * F / 3);
  int n = LoadStringA(hInstance, ulMsgStringId, pLoaded, cbRoom);
  if (n <= 0) return AppendLoadFailure();
  if (n >= cbRoom - 1) {
    QNFillView(reinterpret_cast<BYTE*>(pLoaded), kFillResAnsiTooLong, static_cast<size_t>(n));
    return Fail();
  }
  if (pLoaded[0] == 0) return QNAppendStringW(u"");
  // The loaded text lies below the formatting scratch, and its UTF-16 result
  // is written over it only once formatting is done.
  DWORD off = QNAppendFormatA(pLoaded, args);
  if (off == 0)
    QNFillView(reinterpret_cast<BYTE*>(pLoaded), kFillResAnsiFormatFailed, static_cast<size_t>(n));
  return off;
}

int QNLoadString9x(HINSTANCE hInstance, ULONG ulMsgStringId) {
  DWORD F = FreeSpace();
  BYTE* pEnd = RecordEnd();
  int cbRoom = static_cast<int>(F / 2);
  int n = LoadStringA(hInstance, ulMsgStringId, reinterpret_cast<char*>(pEnd), cbRoom);
  if (n <= 0) return 0;
  if (n >= cbRoom - 1) return cbRoom;
  DWORD q = F / 4;
  int m = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, reinterpret_cast<char*>(pEnd), -1,
                              reinterpret_cast<LPWSTR>(pEnd + 2 * q), static_cast<int>(q));
  FillScratch(pEnd, m > 0 ? 2 * static_cast<size_t>(m) : static_cast<size_t>(cbRoom), kFillLoad9x);
  return m > 0 ? m - 1 : cbRoom;
}

DWORD QNAppendResStringW(HINSTANCE hInstance, ULONG ulMsgStringId, va_list args) {
  if (Failed()) return 0;
  DWORD F = FreeSpace();
  if (F < 9) return Fail();
  DWORD q = F / 4;
  BYTE* pEnd = RecordEnd();
  LPWSTR pLoaded = reinterpret_cast<LPWSTR>(pEnd + 2 * q);
  int n = g_qnState.bIsNT ? LoadStringW(hInstance, ulMsgStringId, pLoaded, static_cast<int>(q))
                          : QNLoadString9x(hInstance, ulMsgStringId);
  if (n <= 0) return AppendLoadFailure();
  size_t cbLoaded = 2 * static_cast<size_t>(n);
  if (static_cast<DWORD>(n) >= q - 2) {
    FillScratch(reinterpret_cast<BYTE*>(pLoaded), cbLoaded, kFillResTooLong);
    return Fail();
  }
  if (pLoaded[0] == 0) return QNAppendStringW(u"");
  LPWSTR pDest = reinterpret_cast<LPWSTR>(pEnd);
  int r = _vsnwprintf(pDest, q - 1, pLoaded, args);
  if (r < 0) {
    QNFillView(reinterpret_cast<BYTE*>(pLoaded), kFillResFormatTooLong, cbLoaded);
    return Fail();
  }
  pDest[r] = 0;
  QNFillView(reinterpret_cast<BYTE*>(pLoaded), kFillResFormatted, cbLoaded);
  return QNAllocRecordSpace(2 * static_cast<DWORD>(r) + 2);
}

// ---------------------------------------------------------------------------
// The six writers

void QNWriteMessageW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
                     ULONG ulMsgType, LPCWSTR pszFormat, va_list args) {
  WriteLayout1(
      pcp, pcx, ulLine, ulMsgType, [&] { return QNAppendStringW(pszFile); },
      [&] { return QNAppendFormatW(pszFormat, args); });
}

void QNWriteMessageA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
                     ULONG ulMsgType, LPCSTR pszFormat, va_list args) {
  WriteLayout1(
      pcp, pcx, ulLine, ulMsgType, [&] { return QNAppendStringA(pszFile); },
      [&] { return QNAppendFormatA(pszFormat, args); });
}

void QNWriteMessageResW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile,
                        ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId,
                        va_list args) {
  WriteLayout1(
      pcp, pcx, ulLine, ulMsgType, [&] { return QNAppendStringW(pszFile); },
      [&] { return QNAppendResStringW(hInstance, ulMsgStringId, args); });
}

void QNWriteMessageResA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile,
                        ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId,
                        va_list args) {
  WriteLayout1(
      pcp, pcx, ulLine, ulMsgType, [&] { return QNAppendStringA(pszFile); },
      [&] { return QNAppendResStringA(hInstance, ulMsgStringId, args); });
}

void QNWriteMessageExW(const DWORD* pdwPID, const DWORD* pdwTID, LPCWSTR pszProcess,
                       LPCWSTR pszModule, LPCWSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh,
                       LONG sGMTOffset, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx,
                       LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCWSTR pszFormat,
                       va_list args) {
  WriteLayout2(
      pdwPID, pdwTID, dwTimeLow, dwTimeHigh, sGMTOffset, pcp, pcx, ulLine, ulMsgType,
      [&](QN_IPC_RECORD_LAYOUT2& r) {
        r.offProcess =
            pszProcess != nullptr ? QNAppendStringW(pszProcess) : AppendText(ProcessPath());
        r.offModule = pszModule != nullptr ? QNAppendStringW(pszModule) : AppendText(ModulePath());
        r.offMachine = QNAppendStringW(pszMachine);
      },
      [&] { return QNAppendStringW(pszFile); }, [&] { return QNAppendFormatW(pszFormat, args); });
}

void QNWriteMessageExA(const DWORD* pdwPID, const DWORD* pdwTID, LPCSTR pszProcess,
                       LPCSTR pszModule, LPCSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh,
                       LONG sGMTOffset, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx,
                       LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCSTR pszFormat,
                       va_list args) {
  WriteLayout2(
      pdwPID, pdwTID, dwTimeLow, dwTimeHigh, sGMTOffset, pcp, pcx, ulLine, ulMsgType,
      [&](QN_IPC_RECORD_LAYOUT2& r) {
        r.offProcess =
            pszProcess != nullptr ? QNAppendStringA(pszProcess) : AppendText(ProcessPath());
        r.offModule = pszModule != nullptr ? QNAppendStringA(pszModule) : AppendText(ModulePath());
        r.offMachine = QNAppendStringA(pszMachine);
      },
      [&] { return QNAppendStringA(pszFile); }, [&] { return QNAppendFormatA(pszFormat, args); });
}

// ---------------------------------------------------------------------------
// Drafted records

namespace {

// Runs FN; FALSE when any fault ended it: the writer then writes the record
// itself and meets the fault where it always did.
template <class Fn>
BOOL WithoutFault(Fn&& fn) {
  try {
    vlt::SehGuard guard;
    return fn();
  } catch (const SehException&) {
    return FALSE;
  }
}

// The time of a drafted record by the record-time rule. It was read before
// the wait for the mutex: one that lies 0.1 s or more before the latest
// record may come from a long wait rather than a clock set back, so the
// clock is read again, as the begin of a record written in place reads it.
ULONGLONG StampDraftedTime(const QN_IPC_HEADER* h, ULONGLONG ftDrafted) {
  const ULONGLONG last = vlt::ToU64(h->ftLastRecord);
  if (ftDrafted < last && last - ftDrafted >= QN_TIME_BACKSTEP_LIMIT) return QNStampTime(h);
  return QNStampTime(h, ftDrafted);
}

// TRUE when P, a component or context of the caller, looks set to filter
// out the type. Read without the mutex, which its setters hold: only a guess
// that saves drafting a record the writer then ends.
template <class Record>
BOOL LooksSuppressed(const Record* p, ULONG ulMsgType) {
  return p != nullptr && (__atomic_load_n(&p->bEnabled, __ATOMIC_RELAXED) == 0 ||
                          (__atomic_load_n(&p->ulSuppressMask, __ATOMIC_RELAXED) & ulMsgType) != 0);
}

}  // namespace

// The draft formats a copy of the arguments: the writer may need them again.
template <class Build>
void QNRecordDraft::Draft(WORD wLayout, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx,
                          ULONG ulLine, ULONG ulMsgType, va_list args, Build build) {
  m_pcp = pcp;
  m_pcx = pcx;
  m_wLayout = wLayout;
  m_cbFixed = wLayout == QN_LAYOUT_1 ? QN_RECORD1_FIXED_SIZE : QN_RECORD2_FIXED_SIZE;
  m_ulLine = ulLine;
  m_ulMsgType = ulMsgType;
  va_list argsDraft;
  va_copy(argsDraft, args);
  m_bDrafted = WithoutFault([&] {
    return !LooksSuppressed(pcp, ulMsgType) && !LooksSuppressed(pcx, ulMsgType) && build(argsDraft);
  });
  va_end(argsDraft);
}

BOOL QNRecordDraft::Append(LPCWSTR psz, size_t cch) {
  const size_t cb = (cch + 1) * sizeof(WCHAR);
  if (cb > TailRoom()) return FALSE;
  BYTE* p = TailEnd();
  std::memcpy(p, psz, cch * sizeof(WCHAR));
  std::memset(p + cch * sizeof(WCHAR), 0, sizeof(WCHAR));
  m_cbTail += static_cast<DWORD>(cb);
  return TRUE;
}

BOOL QNRecordDraft::AddText(LPCWSTR psz, size_t cch) {
  m_aoffTail[m_cTailOffsets++] = m_cbTail;
  return Append(psz, cch);
}

BOOL QNRecordDraft::AddString(LPCWSTR psz) {
  if (psz == nullptr) psz = u"";
  return AddText(psz, vlt::StrLen(psz));
}

BOOL QNRecordDraft::AddString(LPCSTR psz) {
  if (psz == nullptr) psz = "";
  const int cch =
      MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, psz, -1, reinterpret_cast<LPWSTR>(TailEnd()),
                          static_cast<int>(TailRoom() / sizeof(WCHAR)));
  if (cch <= 0) return FALSE;
  m_aoffTail[m_cTailOffsets++] = m_cbTail;
  m_cbTail += static_cast<DWORD>(cch) * sizeof(WCHAR);
  return TRUE;
}

BOOL QNRecordDraft::AddFormat(LPCWSTR pszFormat, va_list args) {
  // A NULL or empty format appends the empty string, as in place.
  if (pszFormat == nullptr || pszFormat[0] == 0)
    return StartMessage(Message::kEmpty) && Append(u"", 0);
  StartMessage(Message::kFormattedW);
  LPWSTR pDest = reinterpret_cast<LPWSTR>(TailEnd());
  const int n = _vsnwprintf(pDest, TailRoom() / sizeof(WCHAR) - 1, pszFormat, args);
  if (n < 0) return FALSE;
  pDest[n] = 0;
  m_cbTail += 2 * static_cast<DWORD>(n) + 2;
  return TRUE;
}

BOOL QNRecordDraft::AddFormat(LPCSTR pszFormat, va_list args) {
  // A NULL or empty format appends the empty string, as in place.
  if (pszFormat == nullptr || pszFormat[0] == 0)
    return StartMessage(Message::kEmpty) && Append(u"", 0);
  StartMessage(Message::kFormattedA);
  char szAnsi[kAnsiScratch];
  const int n = _vsnprintf(szAnsi, sizeof szAnsi - 1, pszFormat, args);
  if (n < 0) return FALSE;
  szAnsi[n] = 0;
  const int cch = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, szAnsi, n + 1,
                                      reinterpret_cast<LPWSTR>(TailEnd()),
                                      static_cast<int>(TailRoom() / sizeof(WCHAR)));
  if (cch <= 0) return FALSE;
  m_cbAnsiMessage = static_cast<DWORD>(n);
  m_cbTail += 2 * static_cast<DWORD>(cch);
  return TRUE;
}

// The conditions under which the message's appender succeeds in place with
// cbFree bytes (F) left for it.
BOOL QNRecordDraft::MessageFits(DWORD cbFree) const {
  const DWORD cbMessage = m_cbTail - m_cbBeforeMessage;
  switch (m_message) {
    case Message::kEmpty:
      return cbMessage <= cbFree;
    case Message::kFormattedW:
      return cbFree >= 4 && cbMessage / 2 - 1 <= cbFree / 2 - 1;
    case Message::kFormattedA:
      return cbFree >= 6 && m_cbAnsiMessage <= cbFree / 3 - 1 && cbMessage / 2 <= cbFree / 3;
  }
  return FALSE;
}

void QNRecordDraft::TakeTimeAndIds(const DWORD* pdwPID, const DWORD* pdwTID, DWORD dwTimeLow,
                                   DWORD dwTimeHigh) {
  m_ftGiven = (static_cast<ULONGLONG>(dwTimeHigh) << 32) | dwTimeLow;
  if (m_ftGiven == 0) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    m_ftNow = vlt::ToU64(ft);
  }
  m_dwPID = pdwPID != nullptr ? *pdwPID : GetCurrentProcessId();
  m_dwTID = pdwTID != nullptr ? *pdwTID : GetCurrentThreadId();
}

template <class Char>
void QNRecordDraft::Draft1(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, const Char* pszFile,
                           ULONG ulLine, ULONG ulMsgType, const Char* pszFormat, va_list args) {
  Draft(QN_LAYOUT_1, pcp, pcx, ulLine, ulMsgType, args, [&](va_list argsDraft) {
    TakeTimeAndIds(nullptr, nullptr, 0, 0);
    return AddText(ProcessPath().psz, ProcessPath().cch) &&
           AddText(ModulePath().psz, ModulePath().cch) && AddString(pszFile) &&
           AddFormat(pszFormat, argsDraft);
  });
}

template <class Char>
void QNRecordDraft::Draft2(const DWORD* pdwPID, const DWORD* pdwTID, const Char* pszProcess,
                           const Char* pszModule, const Char* pszMachine, DWORD dwTimeLow,
                           DWORD dwTimeHigh, LONG sGMTOffset, const QN_COMPONENT* pcp,
                           const QN_CONTEXT* pcx, const Char* pszFile, ULONG ulLine,
                           ULONG ulMsgType, const Char* pszFormat, va_list args) {
  m_sGMTOffset = sGMTOffset;
  Draft(QN_LAYOUT_2, pcp, pcx, ulLine, ulMsgType, args, [&](va_list argsDraft) {
    TakeTimeAndIds(pdwPID, pdwTID, dwTimeLow, dwTimeHigh);
    return (pszProcess != nullptr ? AddString(pszProcess)
                                  : AddText(ProcessPath().psz, ProcessPath().cch)) &&
           (pszModule != nullptr ? AddString(pszModule)
                                 : AddText(ModulePath().psz, ModulePath().cch)) &&
           AddString(pszMachine) && AddString(pszFile) && AddFormat(pszFormat, argsDraft);
  });
}

void QNRecordDraft::MessageW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile,
                             ULONG ulLine, ULONG ulMsgType, LPCWSTR pszFormat, va_list args) {
  Draft1(pcp, pcx, pszFile, ulLine, ulMsgType, pszFormat, args);
}

void QNRecordDraft::MessageA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile,
                             ULONG ulLine, ULONG ulMsgType, LPCSTR pszFormat, va_list args) {
  Draft1(pcp, pcx, pszFile, ulLine, ulMsgType, pszFormat, args);
}

void QNRecordDraft::MessageExW(const DWORD* pdwPID, const DWORD* pdwTID, LPCWSTR pszProcess,
                               LPCWSTR pszModule, LPCWSTR pszMachine, DWORD dwTimeLow,
                               DWORD dwTimeHigh, LONG sGMTOffset, const QN_COMPONENT* pcp,
                               const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
                               ULONG ulMsgType, LPCWSTR pszFormat, va_list args) {
  Draft2(pdwPID, pdwTID, pszProcess, pszModule, pszMachine, dwTimeLow, dwTimeHigh, sGMTOffset, pcp,
         pcx, pszFile, ulLine, ulMsgType, pszFormat, args);
}

void QNRecordDraft::MessageExA(const DWORD* pdwPID, const DWORD* pdwTID, LPCSTR pszProcess,
                               LPCSTR pszModule, LPCSTR pszMachine, DWORD dwTimeLow,
                               DWORD dwTimeHigh, LONG sGMTOffset, const QN_COMPONENT* pcp,
                               const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType,
                               LPCSTR pszFormat, va_list args) {
  Draft2(pdwPID, pdwTID, pszProcess, pszModule, pszMachine, dwTimeLow, dwTimeHigh, sGMTOffset, pcp,
         pcx, pszFile, ulLine, ulMsgType, pszFormat, args);
}

BOOL QNRecordDraft::Place() {
  if (!m_bDrafted) return FALSE;
  const QN_COMPONENT* pcp = m_pcp;
  const QN_CONTEXT* pcx = m_pcx;
  BOOL bDone = FALSE;
  BOOL bInView = FALSE;
  const BOOL bCompleted = QNCatchAccessViolation([&] {
    if (!QNResolveAndFilter(pcp, pcx, m_ulMsgType)) {
      bDone = TRUE;
      return;
    }
    const std::array<Text, 3> aName = {RecordText(pcp != nullptr ? &pcp->szKey : nullptr),
                                       RecordText(pcp != nullptr ? &pcp->szName : nullptr),
                                       RecordText(pcx != nullptr ? &pcx->szName : nullptr)};
    DWORD cbNames = 0;
    for (const Text& t : aName) cbNames += static_cast<DWORD>(t.cch + 1) * sizeof(WCHAR);

    // Where the record lands, and whether every request of the writer
    // would be granted there: the strings before the message are plain
    // requests, granted together when their sum is.
    const QN_IPC_HEADER* h = g_qnState.pHeader;
    if (!QNIsHeaderValid(h)) return;
    const DWORD dwDataSize = h->dwDataSize;
    const DWORD dwStart = h->dwWriteOffset;
    if (static_cast<ULONGLONG>(h->dwDataOffset) + dwDataSize > g_qnState.dwViewSize) return;
    const ULONGLONG cbHead = static_cast<ULONGLONG>(dwStart) + m_cbFixed + QN_RECORD_RESERVE;
    if (cbHead > dwDataSize) return;
    const DWORD cbFree = dwDataSize - static_cast<DWORD>(cbHead);
    const DWORD cbBeforeMessage = cbNames + m_cbBeforeMessage;
    if (cbBeforeMessage > cbFree || !MessageFits(cbFree - cbBeforeMessage)) return;

    // The record whole in m_ab: the fixed part and the names in front of
    // the tail.
    BYTE* pImage = m_ab + kTailStart - cbNames - m_cbFixed;
    const DWORD offNames = m_cbFixed;
    const DWORD offTail = m_cbFixed + cbNames;
    DWORD aoffName[3];
    BYTE* pName = pImage + offNames;
    for (size_t i = 0; i < aName.size(); ++i) {
      aoffName[i] = static_cast<DWORD>(pName - pImage);
      std::memcpy(pName, aName[i].psz, aName[i].cch * sizeof(WCHAR));
      std::memset(pName + aName[i].cch * sizeof(WCHAR), 0, sizeof(WCHAR));
      pName += (aName[i].cch + 1) * sizeof(WCHAR);
    }
    const DWORD cbUsed = offTail + m_cbTail;
    const DWORD cbRecord = RoundedRecordSize(cbUsed);
    const ULONGLONG dwlTime = m_ftGiven != 0 ? m_ftGiven : StampDraftedTime(h, m_ftNow);
    const WORD wGivenOffset = static_cast<WORD>(m_sGMTOffset);
    const SHORT sOffset = m_wLayout == QN_LAYOUT_2 && wGivenOffset != 0x8000
                              ? static_cast<SHORT>(wGivenOffset)
                              : QNGmtOffset(dwlTime);
    QN_IPC_RECORD fixed = {};
    auto fill = [&](auto& r, DWORD offFile, DWORD offMsg) {
      r.cbRecord = cbRecord;
      r.wLayout = m_wLayout;
      r.wEncoding = QN_ENCODING_WORDS;
      r.dwlTime = dwlTime;
      FillFixed(r, m_ulLine, m_ulMsgType, m_dwPID, m_dwTID);
      r.offKey = aoffName[0];
      r.offComponent = aoffName[1];
      r.offContext = aoffName[2];
      r.offProcess = offTail + m_aoffTail[0];
      r.offModule = offTail + m_aoffTail[1];
      r.offFile = offFile;
      r.offMsg = offMsg;
      r.sGMTOffset = sOffset;
    };
    const DWORD offMsg = offTail + m_cbBeforeMessage;
    if (m_wLayout == QN_LAYOUT_1) {
      fill(fixed.v1, offTail + m_aoffTail[2], offMsg);
    } else {
      fill(fixed.v2, offTail + m_aoffTail[3], offMsg);
      fixed.v2.offMachine = offTail + m_aoffTail[2];
    }
    const DWORD offReserved = m_cbFixed - sizeof(WORD);
    std::memcpy(pImage, &fixed, offReserved);

    // Into the view. The bytes the writer leaves unwritten (the reserved
    // field, the padding) keep what the free space held, after the scratch
    // fill of an ANSI message, which may reach the padding.
    bInView = TRUE;
    BYTE* pRecord = reinterpret_cast<BYTE*>(g_qnState.pHeader) + h->dwDataOffset + dwStart;
    QNCopyFromView(pImage + offReserved, pRecord + offReserved, sizeof(WORD));
    if (m_message == Message::kFormattedA) {
      const DWORD cbMessageFree = cbFree - cbBeforeMessage;
      BYTE* pScratch = pRecord + m_cbFixed + cbBeforeMessage + 2 * cbMessageFree / 3;
      QNFillView(pScratch, kFillAnsiConverted, m_cbAnsiMessage);
      QNFillView(pScratch + m_cbAnsiMessage, 0, 1);
    }
    QNCopyFromView(pImage + cbUsed, pRecord + cbUsed, cbRecord - cbUsed);
    QNCopyToView(pRecord, pImage, QN_RECORD_PLAIN_SIZE);
    const DWORD dwSum =
        QNChecksum(pImage, QN_RECORD_PLAIN_SIZE) +
        QNScrambleWordsInto(pRecord + QN_RECORD_PLAIN_SIZE, pImage + QN_RECORD_PLAIN_SIZE,
                            cbRecord - QN_RECORD_PLAIN_SIZE);
    CommitToHeader(dwStart, cbRecord, dwDataSize, dwSum, dwlTime);
    SetEvent(g_qnState.hNewMsgsEvent);
    bDone = TRUE;
  });
  if (bCompleted) return bDone;
  // A fault before the view was touched is the caller's (a record pointer):
  // the writer meets it again and counts it. One in the view is counted here.
  if (!bInView) return FALSE;
  QNCountException();
  return TRUE;
}
