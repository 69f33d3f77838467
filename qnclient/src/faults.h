// Fault reporting (faults.cc), failure accounting (counters.cc) and the
// internal message table (messages.cc).
#pragma once

#include "vlt/types.h"

void QNReportError(DWORD dwEventId, DWORD dwWinError, DWORD dwDetail);
void QNReportEventNT(DWORD dwEventId, WORD wCategory, WORD nStrings, LPCWSTR* apszStrings);
void QNReportEvent9x(DWORD dwEventId, WORD wCategory, WORD nStrings, LPCSTR* apszStrings);
void QNGetWinErrorTextW(DWORD dwError, LPWSTR pszBuffer, DWORD cchBuffer, LPCWSTR pszDefault);
void QNGetWinErrorTextA(DWORD dwError, LPSTR pszBuffer, DWORD cchBuffer, LPCSTR pszDefault);
void QNGetEventLogDirA(LPSTR pszBuffer, DWORD cbBuffer);
// Writes internal message nMessage with the values that follow (mutex held).
void QNLogInternal(int nMessage, ...);

void QNCountMutexFailure(DWORD dwWinError);
void QNCountNoRoom();
void QNCountException();

// The internal message table (messages.cc): entry n is message n's format,
// 2000 + n its line. The first five exist as ANSI texts too.
inline constexpr int QN_INTERNAL_MESSAGES = 16;
extern const LPCWSTR g_apszInternalMessagesW[QN_INTERNAL_MESSAGES];
extern const LPCSTR g_apszInternalMessagesA[5];
// Entry n of the table in the width of CharT (0 to 4 in the ANSI width).
template <class CharT>
const CharT* QNInternalText(int n) {
  if constexpr (sizeof(CharT) == sizeof(WCHAR))
    return g_apszInternalMessagesW[n];
  else
    return g_apszInternalMessagesA[n];
}
inline constexpr ULONG QN_INTERNAL_LINE_BASE = 2000;
inline constexpr ULONG QN_INTERNAL_MSG_TYPE = 0x8000;
// The entries by use.
enum QNInternalMessage : int {
  QN_MSG_FILE = 0,  // the file name of every internal message
  QN_MSG_ENTERING_SCOPE = 1,
  QN_MSG_LEAVING_SCOPE = 2,
  QN_MSG_UNKNOWN_WINDOWS_ERROR = 3,
  QN_MSG_OS_NOT_SUPPORTED = 4,
  QN_MSG_UNKNOWN_PROCESS = 5,
  QN_MSG_UNKNOWN_MODULE = 6,
  QN_MSG_LIBRARY_COMPONENT = 7,
  QN_MSG_EMPTY = 8,  // the library's empty key and context name
  QN_MSG_COMPONENT_FAULT = 9,
  QN_MSG_CONTEXT_FAULT = 10,
  QN_MSG_TOO_MANY_THREADS = 11,
  QN_MSG_DUPLICATE_FAILED = 12,
  QN_MSG_INVALID_OPTION = 13,
  QN_MSG_NULL_TARGET = 14,
  QN_MSG_NO_RESOURCE_STRING = 15,
};
