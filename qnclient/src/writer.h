// The record writer (writer.cc), the buffer-format rules that only a writer
// needs (format.cc; the validity test, scramble and checksum that readers
// share are declared in qnipc.h) and the type normalisation of the logging
// calls (entry.cc).
#pragma once

#include <cstdarg>

#include "libstate.h"
#include "qnipc.h"
#include "quillon.h"
#include "vlt/types.h"

// ---------------------------------------------------------------------------
// Buffer format (format.cc)

inline constexpr ULONGLONG QN_TIME_BACKSTEP_LIMIT = 1000000;  // 0.1 s in FILETIME units
inline constexpr ULONGLONG QN_TIME_STEP = 50;                 // 5 microseconds
inline constexpr LONGLONG QN_FILETIME_UNITS_PER_MINUTE = 600000000;

// The current time by the record-time rule: moved to ftLastRecord + 50 when
// it is not later than ftLastRecord by less than 0.1 s. Changes nothing.
ULONGLONG QNStampTime(const QN_IPC_HEADER* pHeader);
// The same rule for a time NOW read earlier.
ULONGLONG QNStampTime(const QN_IPC_HEADER* pHeader, ULONGLONG now);
// The word chain (QN_ENCODING_WORDS) of the cbBody bytes of a plain body at
// pPlain, stored at pDest (which may be pPlain); returns their sum as stored.
DWORD QNScrambleWordsInto(BYTE* pDest, const BYTE* pPlain, DWORD cbBody);
// UTC minus local time at FT, in minutes (the platform's cached offset).
SHORT QNGmtOffset(ULONGLONG ft);
// Resets the header of a file of cbFile bytes with the reason given; the
// failure times and their offsets stay as they are.
void QNResetHeader(QN_IPC_HEADER* pHeader, DWORD cbFile, DWORD dwReason);
// Raises the highest version to this library's, or else lowers the lowest
// to it, when the header's range does not hold it.
void QNTakeVersion(QN_IPC_HEADER* pHeader);

// ---------------------------------------------------------------------------
// Record writer (writer.cc)

struct QNRecordCursor {
  DWORD cbUsed;  // 0xFFFFFFFF: the record failed
  DWORD dwRecordStart;
  DWORD dwDataSize;
  DWORD dwDataOffset;
};

extern QNRecordCursor g_qnCursor;

BYTE* QNBeginRecord(DWORD cbFixed, WORD wLayout, WORD wEncoding);
DWORD QNAllocRecordSpace(DWORD cb);
DWORD QNAppendStringW(LPCWSTR psz);
DWORD QNAppendStringA(LPCSTR psz);
DWORD QNAppendFormatW(LPCWSTR pszFormat, va_list args);
DWORD QNAppendFormatA(LPCSTR pszFormat, va_list args);
DWORD QNAppendResStringA(HINSTANCE hInstance, ULONG ulMsgStringId, va_list args);
DWORD QNAppendResStringW(HINSTANCE hInstance, ULONG ulMsgStringId, va_list args);
int QNLoadString9x(HINSTANCE hInstance, ULONG ulMsgStringId);
BOOL QNCommitRecord();

void QNWriteMessageA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
                     ULONG ulMsgType, LPCSTR pszFormat, va_list args);
void QNWriteMessageW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
                     ULONG ulMsgType, LPCWSTR pszFormat, va_list args);
void QNWriteMessageResA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile,
                        ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId,
                        va_list args);
void QNWriteMessageResW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile,
                        ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId,
                        va_list args);
void QNWriteMessageExA(const DWORD* pdwPID, const DWORD* pdwTID, LPCSTR pszProcess,
                       LPCSTR pszModule, LPCSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh,
                       LONG sGMTOffset, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx,
                       LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCSTR pszFormat,
                       va_list args);
void QNWriteMessageExW(const DWORD* pdwPID, const DWORD* pdwTID, LPCWSTR pszProcess,
                       LPCWSTR pszModule, LPCWSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh,
                       LONG sGMTOffset, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx,
                       LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCWSTR pszFormat,
                       va_list args);

// A record of the format writers (QNWriteMessageW/A, QNWriteMessageExW/A)
// drafted before the library mutex is taken, so that the mutex is held only
// to place it: everything but the origin names (they depend on the thread
// defaults, read under the mutex), the time rule and what depends on where
// the record lands. Placing leaves the bytes, counters and events that the
// writer leaves writing in place, scratch fills included. A draft that
// cannot be placed as it stands (too large for the draft, a fault while
// drafting, no room where it lands, an invalid header) is left to the writer
// itself, which then gives the outcome it always gave. On the caller's
// stack: nothing is allocated.
class QNRecordDraft {
 public:
  // Each takes the arguments of its writer and drafts the record (ARGS stay
  // as they are, for the writer). A call
  // that the component or context given looks set to filter out is not
  // drafted: the writer settles it under the mutex.
  void MessageW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
                ULONG ulMsgType, LPCWSTR pszFormat, va_list args);
  void MessageA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
                ULONG ulMsgType, LPCSTR pszFormat, va_list args);
  void MessageExW(const DWORD* pdwPID, const DWORD* pdwTID, LPCWSTR pszProcess, LPCWSTR pszModule,
                  LPCWSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh, LONG sGMTOffset,
                  const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
                  ULONG ulMsgType, LPCWSTR pszFormat, va_list args);
  void MessageExA(const DWORD* pdwPID, const DWORD* pdwTID, LPCSTR pszProcess, LPCSTR pszModule,
                  LPCSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh, LONG sGMTOffset,
                  const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
                  ULONG ulMsgType, LPCSTR pszFormat, va_list args);

  // With the library mutex held: ends the call as the filter says, or
  // writes the record, and returns TRUE; FALSE when the writer must write it
  // itself (nothing was changed).
  BOOL Place();

 private:
  enum class Message : BYTE { kEmpty, kFormattedW, kFormattedA };

  // The fixed part and the names go in front of the tail, so that the
  // record lies whole in m_ab once they are known.
  static constexpr DWORD kTailStart = QN_RECORD2_FIXED_SIZE + 3 * QN_NAME_CHARS * sizeof(WCHAR);
  static constexpr DWORD kCapacity = 4096;
  static constexpr DWORD kPaddingRoom = 2;  // the record may end unaligned in m_ab
  static constexpr DWORD kAnsiScratch = 2048;

  template <class Build>
  void Draft(WORD wLayout, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, ULONG ulLine,
             ULONG ulMsgType, va_list args, Build build);
  template <class Char>
  void Draft1(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, const Char* pszFile, ULONG ulLine,
              ULONG ulMsgType, const Char* pszFormat, va_list args);
  template <class Char>
  void Draft2(const DWORD* pdwPID, const DWORD* pdwTID, const Char* pszProcess,
              const Char* pszModule, const Char* pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh,
              LONG sGMTOffset, const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, const Char* pszFile,
              ULONG ulLine, ULONG ulMsgType, const Char* pszFormat, va_list args);
  BYTE* TailEnd() { return m_ab + kTailStart + m_cbTail; }
  size_t TailRoom() const { return kCapacity - kPaddingRoom - kTailStart - m_cbTail; }
  // Append adds a string to the tail; AddText and the AddString forms also
  // keep its offset.
  BOOL Append(LPCWSTR psz, size_t cch);
  BOOL AddText(LPCWSTR psz, size_t cch);
  BOOL AddString(LPCWSTR psz);
  BOOL AddString(LPCSTR psz);
  BOOL AddFormat(LPCWSTR pszFormat, va_list args);
  BOOL AddFormat(LPCSTR pszFormat, va_list args);
  BOOL StartMessage(Message kind) {
    m_cbBeforeMessage = m_cbTail;
    m_message = kind;
    return TRUE;
  }
  BOOL MessageFits(DWORD cbFree) const;
  void TakeTimeAndIds(const DWORD* pdwPID, const DWORD* pdwTID, DWORD dwTimeLow, DWORD dwTimeHigh);

  BOOL m_bDrafted = FALSE;
  const QN_COMPONENT* m_pcp = nullptr;
  const QN_CONTEXT* m_pcx = nullptr;
  WORD m_wLayout = 0;
  DWORD m_cbFixed = 0;
  ULONG m_ulLine = 0;
  ULONG m_ulMsgType = 0;
  DWORD m_dwPID = 0;
  DWORD m_dwTID = 0;
  ULONGLONG m_ftNow = 0;        // the clock while drafting
  ULONGLONG m_ftGiven = 0;      // layout 2: the caller's time, 0 none
  LONG m_sGMTOffset = 0x8000;   // layout 2: the caller's offset (0x8000: computed)
  DWORD m_cbTail = 0;           // bytes of strings drafted from kTailStart on
  DWORD m_cbBeforeMessage = 0;  // of them, before the message
  DWORD m_cTailOffsets = 0;
  DWORD m_aoffTail[4] = {};  // process, module, [machine,] file: from kTailStart
  Message m_message = Message::kEmpty;
  DWORD m_cbAnsiMessage = 0;  // kFormattedA: bytes of the ANSI text
  alignas(8) BYTE m_ab[kCapacity];
};

// The format writers' way in, once a call has passed its entry point's
// tests: DRAFT(record) drafts it before the entry guard, the guard places
// it, WRITE() writes it in place when the draft cannot be placed.
template <class Draft, class Write>
void QNWriteDrafted(BOOL bCountMutexFailure, Draft draft, Write write) {
  QNRecordDraft record;
  draft(record);
  QNEntryGuard guard(bCountMutexFailure);
  if (guard.HoldsMutex() && !record.Place()) write();
}

// The message-type normalisation of every logging call (entry.cc); 1 stays 1.
ULONG QNNormalizeMsgType(ULONG ulMsgType);
