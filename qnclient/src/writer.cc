// The record writer: one logging call becomes one record, built in place at
// the buffer's write offset and committed whole, or dropped and counted.
//
// Everything here runs inside the entry guard, with the library mutex held,
// so one cursor per process is enough and nothing needs a lock of its own.
// Strings are copied, converted and formatted straight into the free space
// (what the platform formats or loads comes in pieces that the writer's own
// copies put there, so that a fault in a cut file reaches its handler);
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

// The platform's formatting and loading hand their text to these in pieces
// and the guarded copies put it into the view: a fault where the file was
// cut then leaves through the writer's handler.
template <class Char>
struct ViewPieces {
  BYTE* p;
  static void Put(void* context, const Char* units, size_t n) {
    auto* into = static_cast<ViewPieces*>(context);
    QNCopyToView(into->p, units, n * sizeof(Char));
    into->p += n * sizeof(Char);
  }
};

// The count-limited formatting into the view at P: at most CCH_LIMIT units,
// no terminator; its result.
template <class Char>
int FormatIntoView(BYTE* p, size_t cchLimit, const Char* pszFormat, va_list args) {
  ViewPieces<Char> into{p};
  return vlt::FormatInPieces({&ViewPieces<Char>::Put, &into, cchLimit}, pszFormat, args);
}

// LoadStringW into the view at P, with room for CCH_MAX units: the string
// is found in place and copied.
int LoadStringIntoView(HINSTANCE hInstance, ULONG ulMsgStringId, BYTE* p, int cchMax) {
  LPCWSTR pszText = nullptr;
  const int cch = LoadStringW(hInstance, ulMsgStringId, reinterpret_cast<LPWSTR>(&pszText), 0);
  const size_t n = pszText != nullptr ? std::min(cch, cchMax - 1) : 0;
  QNCopyToView(p, pszText, n * sizeof(WCHAR));
  QNFillView(p + n * sizeof(WCHAR), 0, sizeof(WCHAR));
  return static_cast<int>(n);
}

// LoadStringA into the view at P, with room for CB_MAX bytes.
int LoadStringIntoView(HINSTANCE hInstance, ULONG ulMsgStringId, char* p, int cbMax) {
  ViewPieces<char> into{reinterpret_cast<BYTE*>(p)};
  const int n = vlt::LoadStringAInPieces(
      hInstance, ulMsgStringId, {&ViewPieces<char>::Put, &into, static_cast<size_t>(cbMax) - 1});
  QNFillView(reinterpret_cast<BYTE*>(p) + n, 0, 1);
  return n;
}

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
  BYTE* pDest = RecordEnd();
  int n = FormatIntoView(pDest, F / 2 - 1, pszFormat, args);
  if (n < 0) return Fail();
  QNFillView(pDest + 2 * static_cast<size_t>(n), 0, sizeof(WCHAR));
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
  int n = FormatIntoView(reinterpret_cast<BYTE*>(pScratch), cbLimit, pszFormat, args);
  if (n < 0) {
    QNFillView(reinterpret_cast<BYTE*>(pScratch), kFillAnsiTooLong, cbLimit);
    return Fail();
  }
  QNFillView(reinterpret_cast<BYTE*>(pScratch) + n, 0, 1);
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
  int n = LoadStringIntoView(hInstance, ulMsgStringId, pLoaded, cbRoom);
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
  int n = LoadStringIntoView(hInstance, ulMsgStringId, reinterpret_cast<char*>(pEnd), cbRoom);
  if (n <= 0) return 0;
  if (n >= cbRoom - 1) return cbRoom;
  DWORD q = F / 4;
  int m = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, reinterpret_cast<char*>(pEnd), n + 1,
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
  int n = g_qnState.bIsNT
              ? LoadStringIntoView(hInstance, ulMsgStringId, reinterpret_cast<BYTE*>(pLoaded),
                                   static_cast<int>(q))
              : QNLoadString9x(hInstance, ulMsgStringId);
  if (n <= 0) return AppendLoadFailure();
  size_t cbLoaded = 2 * static_cast<size_t>(n);
  if (static_cast<DWORD>(n) >= q - 2) {
    FillScratch(reinterpret_cast<BYTE*>(pLoaded), cbLoaded, kFillResTooLong);
    return Fail();
  }
  if (pLoaded[0] == 0) return QNAppendStringW(u"");
  int r = FormatIntoView(pEnd, q - 1, pLoaded, args);
  if (r < 0) {
    QNFillView(reinterpret_cast<BYTE*>(pLoaded), kFillResFormatTooLong, cbLoaded);
    return Fail();
  }
  QNFillView(pEnd + 2 * static_cast<size_t>(r), 0, sizeof(WCHAR));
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
