// The record writer (writer.cc), the buffer-format rules that only a writer
// needs (format.cc; the validity test, scramble and checksum that readers
// share are declared in qnipc.h) and the type normalisation of the logging
// calls (entry.cc).
#pragma once

#include <cstdarg>

#include "quillon.h"
#include "vlt/types.h"

struct QN_IPC_HEADER;  // qnipc.h

// ---------------------------------------------------------------------------
// Buffer format (format.cc)

inline constexpr ULONGLONG QN_TIME_BACKSTEP_LIMIT = 1000000;  // 0.1 s in FILETIME units
inline constexpr ULONGLONG QN_TIME_STEP = 50;                 // 5 microseconds
inline constexpr LONGLONG QN_FILETIME_UNITS_PER_MINUTE = 600000000;

// The current time by the record-time rule: moved to ftLastRecord + 50 when
// it is not later than ftLastRecord by less than 0.1 s. Changes nothing.
ULONGLONG QNStampTime(const QN_IPC_HEADER* pHeader);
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

// The message-type normalisation of every logging call (entry.cc); 1 stays 1.
ULONG QNNormalizeMsgType(ULONG ulMsgType);
