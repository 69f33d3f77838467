// Fault reports and internal messages of the client library.
//
// A fault of the library itself never reaches the program that logs. On
// Windows NT it becomes one event of the source "Quillon" whose insertion
// strings are fixed per event id by the table below; the texts that go with
// the ids live in the message server's message module, not here. On Windows
// 9x, which has no event log, the same report is appended as text to
// "QN9x.log". Misuse that the library can describe goes into the shared
// buffer instead, as a record of its own component "API" (QNLogInternal).
#include "faults.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "libstate.h"
#include "paths.h"
#include "recordstate.h"
#include "vlt/debug.h"
#include "vlt/error.h"
#include "vlt/eventlog.h"
#include "vlt/file.h"
#include "vlt/message.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "vlt/text.h"
#include "vlt/time.h"
#include "writer.h"

namespace {

// Bits 30 and 31 of an event id.
constexpr DWORD kSeverityError = 3;
constexpr DWORD kSeverityWarning = 2;
constexpr DWORD kSeverityInfo = 1;
constexpr DWORD Severity(DWORD dwEventId) { return dwEventId >> 30; }

// The system's text of an error: inserts ignored, no line breaks of its own,
// in the user's default language.
constexpr DWORD kSystemTextFlags =
    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
constexpr DWORD kUserLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

template <class CharT>
void CopyText(CharT* pszTarget, const CharT* pszSource, DWORD cchTarget) {
  DWORD i = 0;
  for (; i + 1 < cchTarget && pszSource[i] != 0; ++i) pszTarget[i] = pszSource[i];
  pszTarget[i] = 0;
}

DWORD FormatSystemMessage(DWORD dwError, LPWSTR pszBuffer, DWORD cchBuffer) {
  return FormatMessageW(kSystemTextFlags, nullptr, dwError, kUserLanguage, pszBuffer, cchBuffer,
                        nullptr);
}
DWORD FormatSystemMessage(DWORD dwError, LPSTR pszBuffer, DWORD cchBuffer) {
  return FormatMessageA(kSystemTextFlags, nullptr, dwError, kUserLanguage, pszBuffer, cchBuffer,
                        nullptr);
}

template <class CharT>
void GetWinErrorText(DWORD dwError, CharT* pszBuffer, DWORD cchBuffer, const CharT* pszDefault) {
  if (cchBuffer == 0) return;
  pszBuffer[0] = 0;
  // ERROR_ALREADY_EXISTS is what a successful open of an existing object
  // leaves behind, so it says nothing about a failure.
  DWORD cch = 0;
  if (dwError != ERROR_SUCCESS && dwError != ERROR_ALREADY_EXISTS) {
    cch = FormatSystemMessage(dwError, pszBuffer, cchBuffer);
    pszBuffer[cchBuffer - 1] = 0;
  }
  if (cch == 0) {
    pszBuffer[0] = 0;
    if (pszDefault != nullptr) CopyText(pszBuffer, pszDefault, cchBuffer);
  }
}

// ---------------------------------------------------------------------------
// The event table and the insertion strings

// What one insertion string of an event holds.
enum class Insert : BYTE {
  kProcessPath,
  kModulePath,
  kErrorText,
  // Registry value names as literals, not their contents.
  kBufferDirectoryName,
  kBufferSizeName,
  kNextBufferDirectoryName,
  kDefaultBufferSize,
  kNotSupported,   // the fixed text for Windows error -1, else the error text
  kExceptionCode,  // the detail as "0x%X"
};

constexpr int kMaxInserts = 5;

struct EventRow {
  DWORD dwEventId;
  WORD nStrings;
  Insert aInserts[kMaxInserts];
};

using enum Insert;

constexpr auto kEvents = std::to_array<EventRow>({
    {0xC0000065, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC0000066, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC0000067, 2, {kProcessPath, kModulePath}},
    {0xC0000068, 2, {kProcessPath, kModulePath}},
    {0xC0000069, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC000006A, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC000006B, 4, {kProcessPath, kModulePath, kBufferDirectoryName, kErrorText}},
    {0xC000006C, 3, {kProcessPath, kModulePath, kBufferDirectoryName}},
    {0xC000006D, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC000006E, 5, {kProcessPath, kModulePath, kBufferDirectoryName, kBufferSizeName, kErrorText}},
    {0xC000006F, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC0000070, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC0000073, 2, {kProcessPath, kModulePath}},
    {0xC0000074, 3, {kProcessPath, kModulePath, kNotSupported}},
    {0xC00001F6, 3, {kProcessPath, kModulePath, kExceptionCode}},
    {0xC00002BD, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC00002BE, 2, {kProcessPath, kModulePath}},
    {0xC00002BF, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC00002C1, 3, {kProcessPath, kModulePath, kErrorText}},
    {0xC00002C2, 3, {kProcessPath, kModulePath, kErrorText}},
    {0x80000096, 2, {kBufferSizeName, kDefaultBufferSize}},
    {0x80000097, 2, {kNextBufferDirectoryName, kErrorText}},
    {0x80000098, 2, {kNextBufferDirectoryName, kErrorText}},
    {0x80000099, 2, {kNextBufferDirectoryName, kErrorText}},
    {0x800002EE, 2, {kProcessPath, kModulePath}},
});

// Every id the table does not hold is reported as this one.
constexpr DWORD kUnknownEventId = 0xC0000068;

const EventRow& FindEvent(DWORD dwEventId) {
  for (const EventRow& row : kEvents)
    if (row.dwEventId == dwEventId) return row;
  return FindEvent(kUnknownEventId);
}

// A fixed text of the reports in both widths.
struct Text {
  LPCSTR pszA;
  LPCWSTR pszW;
};

constexpr Text kBufferDirectoryText{QN_REG_BUFFER_DIRECTORY, QN_W(QN_REG_BUFFER_DIRECTORY)};
constexpr Text kBufferSizeText{QN_REG_BUFFER_SIZE, QN_W(QN_REG_BUFFER_SIZE)};
constexpr Text kNextBufferDirectoryText{QN_REG_NEXT_BUFFER_DIRECTORY,
                                        QN_W(QN_REG_NEXT_BUFFER_DIRECTORY)};
constexpr Text kDefaultBufferSizeText{"1000000", u"1000000"};

template <class CharT>
const CharT* Pick(LPCSTR pszA, LPCWSTR pszW) {
  if constexpr (std::is_same_v<CharT, WCHAR>)
    return pszW;
  else
    return pszA;
}

template <class CharT>
const CharT* Pick(const Text& text) {
  return Pick<CharT>(text.pszA, text.pszW);
}

// The calls that differ by width: UTF-16 on Windows NT, ANSI on Windows 9x.
void GetProcessPath(LPWSTR psz) { QNGetProcessPathW(psz, MAX_PATH); }
void GetProcessPath(LPSTR psz) { QNGetProcessPathA(psz, MAX_PATH); }
void GetModulePath(LPWSTR psz) {
  QNGetModulePathW(psz, reinterpret_cast<const void*>(&QNReportError), MAX_PATH);
}
void GetModulePath(LPSTR psz) {
  QNGetModulePathA(psz, reinterpret_cast<const void*>(&QNReportError), MAX_PATH);
}
void GetErrorText(DWORD dwError, LPWSTR psz) {
  QNGetWinErrorTextW(dwError, psz, MAX_PATH, QNInternalText<WCHAR>(QN_MSG_UNKNOWN_WINDOWS_ERROR));
}
void GetErrorText(DWORD dwError, LPSTR psz) {
  QNGetWinErrorTextA(dwError, psz, MAX_PATH, QNInternalText<char>(QN_MSG_UNKNOWN_WINDOWS_ERROR));
}
template <size_t N>
void FormatExceptionCode(DWORD dwCode, WCHAR (&sz)[N]) {
  _snwprintf(sz, N, u"0x%X", dwCode);
}
template <size_t N>
void FormatExceptionCode(DWORD dwCode, char (&sz)[N]) {
  _snprintf(sz, N, "0x%X", dwCode);
}
void ReportByPlatform(DWORD dwEventId, WORD wCategory, WORD nStrings, LPCWSTR* apsz) {
  QNReportEventNT(dwEventId, wCategory, nStrings, apsz);
}
void ReportByPlatform(DWORD dwEventId, WORD wCategory, WORD nStrings, LPCSTR* apsz) {
  QNReportEvent9x(dwEventId, wCategory, nStrings, apsz);
}

template <class CharT>
void Report(DWORD dwEventId, DWORD dwWinError, DWORD dwDetail) {
  CharT szProcess[MAX_PATH];
  CharT szModule[MAX_PATH];
  CharT szError[MAX_PATH];
  CharT szCode[16];
  GetProcessPath(szProcess);
  GetModulePath(szModule);
  GetErrorText(dwWinError, szError);
  FormatExceptionCode(dwDetail, szCode);

  const EventRow& row = FindEvent(dwEventId);
  const CharT* apszStrings[kMaxInserts];
  for (int i = 0; i < row.nStrings; ++i) {
    const CharT*& psz = apszStrings[i];
    switch (row.aInserts[i]) {
      case kProcessPath:
        psz = szProcess;
        break;
      case kModulePath:
        psz = szModule;
        break;
      case kErrorText:
        psz = szError;
        break;
      case kBufferDirectoryName:
        psz = Pick<CharT>(kBufferDirectoryText);
        break;
      case kBufferSizeName:
        psz = Pick<CharT>(kBufferSizeText);
        break;
      case kNextBufferDirectoryName:
        psz = Pick<CharT>(kNextBufferDirectoryText);
        break;
      case kDefaultBufferSize:
        psz = Pick<CharT>(kDefaultBufferSizeText);
        break;
      case kNotSupported:
        psz = dwWinError == static_cast<DWORD>(-1) ? QNInternalText<CharT>(QN_MSG_OS_NOT_SUPPORTED)
                                                   : szError;
        break;
      case kExceptionCode:
        psz = szCode;
        break;
    }
  }
  const WORD wCategory = static_cast<WORD>((row.dwEventId & 0xFFFF) / 100);
  ReportByPlatform(row.dwEventId, wCategory, row.nStrings, apszStrings);
}

// ---------------------------------------------------------------------------
// The Windows 9x report: the text appended to "QN9x.log".

constexpr DWORD kReportText = 4096;  // bytes of the text buffer
constexpr DWORD kMessageModulePath = 260;
constexpr DWORD kCategoryText = 260;
constexpr DWORD kLogDirectory = 251;
constexpr DWORD kBodyLineWidth = 80;
constexpr LPCSTR kIndent = "\r\n        ";

// The message server's module, loaded as data for its texts; null without.
HMODULE LoadMessageModule() {
  // At most 259 characters: with the terminator the value may fill the buffer.
  char szPath[kMessageModulePath];
  DWORD cbPath = sizeof szPath;
  if (QNRegReadValueA(reinterpret_cast<LPBYTE>(szPath), HKEY_LOCAL_MACHINE, QN_REG_KEY,
                      QN_REG_MESSAGE_SERVER_PATH, &cbPath) != ERROR_SUCCESS)
    return nullptr;
  szPath[std::min<DWORD>(cbPath, sizeof szPath - 1)] = 0;
  return LoadLibraryExA(szPath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

LPCSTR SeverityWord(DWORD dwEventId) {
  switch (Severity(dwEventId)) {
    case kSeverityError:
      return "Error";
    case kSeverityWarning:
      return "Warning";
    case kSeverityInfo:
      return "Info";
    default:
      return "";
  }
}

// Appends PIECE while the text stays within 4095 characters; FALSE once the
// text has reached 4094, when nothing more is appended.
BOOL AppendPiece(LPSTR pszText, DWORD& cchText, LPCSTR pszPiece) {
  constexpr DWORD kMaxChars = kReportText - 1;
  for (DWORD i = 0; cchText < kMaxChars && pszPiece[i] != 0; ++i) pszText[cchText++] = pszPiece[i];
  pszText[cchText] = 0;
  return cchText < kMaxChars - 1;
}

constexpr DWORD kMaxMessageInserts = 99;

// Builds the report's text into szText and returns its length.
DWORD FormatReport9x(DWORD dwEventId, WORD wCategory, WORD nStrings, LPCSTR* apszStrings,
                     char (&szText)[kReportText]) {
  HMODULE hModule = LoadMessageModule();

  char szCategory[kCategoryText];
  if (hModule == nullptr ||
      FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS |
                         FORMAT_MESSAGE_MAX_WIDTH_MASK,
                     hModule, wCategory, 0, szCategory, sizeof szCategory, nullptr) == 0)
    _snprintf(szCategory, sizeof szCategory, "%d", wCategory);

  SYSTEMTIME st;
  GetLocalTime(&st);
  int cch =
      _snprintf(szText, sizeof szText, "\r\n%s #%d, category %s:  %hd/%hd/%hd %hd:%02hd:%02hd.\r\n",
                SeverityWord(dwEventId), static_cast<int>(dwEventId & 0x3FFFFFFF), szCategory,
                st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute, st.wSecond);
  DWORD cchText = cch < 0 ? 0 : static_cast<DWORD>(cch);
  szText[cchText] = 0;

  // A module's text may name more inserts than the event has strings, and
  // nothing tells FormatMessage the array's length: pad it with empty
  // strings up to the highest insert a text can name (%99).
  // FORMAT_MESSAGE_ARGUMENT_ARRAY reads the inserts as an array of DWORD_PTR.
  DWORD_PTR apszInserts[kMaxMessageInserts];
  for (DWORD i = 0; i < kMaxMessageInserts; ++i)
    apszInserts[i] = reinterpret_cast<DWORD_PTR>(i < nStrings ? apszStrings[i] : "");
  const DWORD cchBody =
      hModule == nullptr
          ? 0
          : FormatMessageA(
                FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | kBodyLineWidth,
                hModule, dwEventId, 0, szText + cchText, kReportText - 3 - cchText,
                reinterpret_cast<va_list*>(apszInserts));
  if (cchBody != 0) {
    cchText += cchBody;
    AppendPiece(szText, cchText, "\r\n");
  } else if (nStrings > 0 && AppendPiece(szText, cchText, "Parameters:") &&
             AppendPiece(szText, cchText, kIndent)) {
    for (WORD i = 0; i < nStrings; ++i)
      if (!AppendPiece(szText, cchText, apszStrings[i]) || !AppendPiece(szText, cchText, kIndent))
        break;
  }

  if (hModule != nullptr) FreeLibrary(hModule);
  return cchText;
}

// Appends the text to "QN9x.log" under the mutex that every writer of the
// file takes. FALSE with the last error when it was not written.
BOOL AppendToLogFile(LPCSTR pszText, DWORD cchText) {
  HANDLE hMutex = CreateMutexA(nullptr, FALSE, "QN9x_MTX");
  if (hMutex == nullptr) return FALSE;
  const DWORD dwWait = WaitForSingleObject(hMutex, INFINITE);
  if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED) {
    const DWORD dwError = GetLastError();
    CloseHandle(hMutex);
    SetLastError(dwError);
    return FALSE;
  }

  char szPath[MAX_PATH];
  QNGetEventLogDirA(szPath, kLogDirectory);
  QNAppendFileNameA(szPath, "QN9x.log");
  // The directory may be the shared temporary one: the file is opened as the
  // buffer file is, never through a link, a regular file only, no waiting.
  constexpr DWORD kLogFileFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE hFile = CreateFileA(szPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, kLogFileFlags, nullptr);
  if (hFile == INVALID_HANDLE_VALUE)
    hFile = CreateFileA(szPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, kLogFileFlags,
                        nullptr);
  BOOL bWritten = FALSE;
  DWORD dwError = GetLastError();
  if (hFile != INVALID_HANDLE_VALUE) {
    if (SetFilePointer(hFile, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER) {
      DWORD cbWritten = 0;
      bWritten = WriteFile(hFile, pszText, cchText, &cbWritten, nullptr);
    }
    dwError = GetLastError();
    CloseHandle(hFile);
  }
  ReleaseMutex(hMutex);
  CloseHandle(hMutex);
  SetLastError(dwError);
  return bWritten;
}

}  // namespace

void QNReportError(DWORD dwEventId, DWORD dwWinError, DWORD dwDetail) {
  if (g_qnState.bIsNT)
    Report<WCHAR>(dwEventId, dwWinError, dwDetail);
  else
    Report<char>(dwEventId, dwWinError, dwDetail);
}

void QNGetWinErrorTextW(DWORD dwError, LPWSTR pszBuffer, DWORD cchBuffer, LPCWSTR pszDefault) {
  GetWinErrorText(dwError, pszBuffer, cchBuffer, pszDefault);
}

void QNGetWinErrorTextA(DWORD dwError, LPSTR pszBuffer, DWORD cchBuffer, LPCSTR pszDefault) {
  GetWinErrorText(dwError, pszBuffer, cchBuffer, pszDefault);
}

void QNReportEventNT(DWORD dwEventId, WORD wCategory, WORD nStrings, LPCWSTR* apszStrings) {
  HANDLE hSource = RegisterEventSourceW(nullptr, u"Quillon");
  if (hSource == nullptr) return;
  WORD wType;
  switch (Severity(dwEventId)) {
    case kSeverityError:
      wType = EVENTLOG_ERROR_TYPE;
      break;
    case kSeverityWarning:
      wType = EVENTLOG_WARNING_TYPE;
      break;
    default:
      wType = EVENTLOG_INFORMATION_TYPE;
      break;
  }
  ReportEventW(hSource, wType, wCategory, dwEventId, nullptr, nStrings, 0, apszStrings, nullptr);
  DeregisterEventSource(hSource);
}

void QNGetEventLogDirA(LPSTR pszBuffer, DWORD cbBuffer) {
  if (cbBuffer == 0) return;
  DWORD cbData = cbBuffer;
  if (QNRegReadValueA(reinterpret_cast<LPBYTE>(pszBuffer), HKEY_LOCAL_MACHINE, QN_REG_KEY,
                      QN_REG_EVENT_LOG_DIRECTORY, &cbData) == ERROR_SUCCESS) {
    pszBuffer[std::min(cbData, cbBuffer - 1)] = 0;  // a value stored without its terminator
    return;
  }
  const DWORD cch = GetTempPathA(cbBuffer, pszBuffer);
  if (cch == 0 || cch >= cbBuffer) pszBuffer[0] = 0;
}

void QNReportEvent9x(DWORD dwEventId, WORD wCategory, WORD nStrings, LPCSTR* apszStrings) {
  char szText[kReportText];
  const DWORD cchText = FormatReport9x(dwEventId, wCategory, nStrings, apszStrings, szText);
  if (AppendToLogFile(szText, cchText)) return;
  // Nowhere else to say it: the debugger may be listening.
  const DWORD dwError = GetLastError();
  _snprintf(szText, sizeof szText, "Unable to log error %d, windows error %d.\n",
            static_cast<int>(dwEventId), static_cast<int>(dwError));
  OutputDebugStringA(szText);
}

void QNLogInternal(int nMessage, ...) {
  va_list args;
  va_start(args, nMessage);
  try {
    vlt::SehGuard guard;
    QNWriteMessageW(&g_qnProcess.cpLibrary, &g_qnProcess.cxLibrary,
                    g_apszInternalMessagesW[QN_MSG_FILE], QN_INTERNAL_LINE_BASE + nMessage,
                    QN_INTERNAL_MSG_TYPE, g_apszInternalMessagesW[nMessage], args);
  } catch (const SehException& e) {
    if (e.code() != EXCEPTION_ACCESS_VIOLATION) {
      va_end(args);
      throw;
    }
    QNCountException();
  }
  va_end(args);
}
