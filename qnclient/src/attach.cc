// Library state: the readiness test, the attach to the machine-wide buffer
// and the exception filters. The entry guard lives in guard.cc, the
// termination in terminate.cc.
//
// One QNBufferState per process. Every process of the machine writes into
// one buffer file, serialised by one named mutex; the attach that creates
// that mutex is the buffer's first user and alone follows a roll-over, sizes
// the file and resets an invalid header. The state fields that other threads
// read without the mutex change only by atomic operations; the handles and
// the view change only with the mutex held.
//
// The attach works in UTF-16 on Windows NT and in ANSI on Windows 9x (the
// registry, the file calls); one template over the character type serves
// both.
#include <algorithm>
#include <string>

#include "faults.h"
#include "libstate.h"
#include "paths.h"
#include "qnipc.h"
#include "recordstate.h"
#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/registry.h"
#include "vlt/security.h"
#include "vlt/sync.h"
#include "vlt/text.h"
#include "writer.h"

QNBufferState g_qnState;

namespace {

constexpr DWORD kDefaultBufferSize = 1000000;
constexpr DWORD kMinBufferSize = 10000;
constexpr DWORD kMaxBufferSize = 100000000;
// Room for a directory value: 258 less the 9 characters of "QNIPC.qnd", so
// that directory, backslash, file name and terminator fit in MAX_PATH.
constexpr DWORD kDirectoryChars = 249;
constexpr DWORD kBufferFileFlags =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kSizeCharsW = 40;
constexpr DWORD kSizeCharsA = 80;

// Event ids of the attach.
constexpr DWORD kEvtSecurity = 0xC0000065;
constexpr DWORD kEvtMutexCreate = 0xC0000066;
constexpr DWORD kEvtOtherAttachFailed = 0xC0000067;
constexpr DWORD kEvtAttachException = 0xC0000068;
constexpr DWORD kEvtMutexWait = 0xC0000069;
constexpr DWORD kEvtEventCreate = 0xC000006A;
constexpr DWORD kEvtFileOpen = 0xC000006B;
constexpr DWORD kEvtFileMissing = 0xC000006C;
constexpr DWORD kEvtFileSize = 0xC000006D;
constexpr DWORD kEvtFileResize = 0xC000006E;
constexpr DWORD kEvtMapping = 0xC000006F;
constexpr DWORD kEvtView = 0xC0000070;
constexpr DWORD kEvtDirectoryTooLong = 0xC0000073;
constexpr DWORD kEvtUnsupported = 0xC0000074;
constexpr DWORD kEvtUnhandledException = 0xC00001F6;
constexpr DWORD kWarnBufferSize = 0x80000096;
constexpr DWORD kWarnNextUnreadable = 0x80000097;
constexpr DWORD kWarnRollOverOpen = 0x80000098;
constexpr DWORD kWarnRollOverRegistry = 0x80000099;

// ---------------------------------------------------------------------------
// The calls of the attach in both widths.

struct ConfigValue {
  LPCSTR pszA;
  LPCWSTR pszW;
};
constexpr ConfigValue kValueDirectory = {QN_REG_BUFFER_DIRECTORY, QN_W(QN_REG_BUFFER_DIRECTORY)};
constexpr ConfigValue kValueNext = {QN_REG_NEXT_BUFFER_DIRECTORY,
                                    QN_W(QN_REG_NEXT_BUFFER_DIRECTORY)};
constexpr ConfigValue kValuePrevious = {QN_REG_PREVIOUS_BUFFER_DIRECTORY,
                                        QN_W(QN_REG_PREVIOUS_BUFFER_DIRECTORY)};
constexpr ConfigValue kValueSize = {QN_REG_BUFFER_SIZE, QN_W(QN_REG_BUFFER_SIZE)};

// Reads a string value into cch units of psz, always terminated.
LONG ReadConfig(const ConfigValue& value, LPWSTR psz, DWORD cch) {
  DWORD cb = cch * sizeof(WCHAR);
  psz[0] = 0;
  LONG lResult = QNRegReadValueW(reinterpret_cast<LPBYTE>(psz), HKEY_LOCAL_MACHINE,
                                 QN_W(QN_REG_KEY), value.pszW, &cb);
  psz[lResult == ERROR_SUCCESS ? std::min<DWORD>(cb / sizeof(WCHAR), cch - 1) : 0] = 0;
  psz[cch - 1] = 0;
  return lResult;
}
LONG ReadConfig(const ConfigValue& value, LPSTR psz, DWORD cch) {
  DWORD cb = cch;
  psz[0] = 0;
  LONG lResult = QNRegReadValueA(reinterpret_cast<LPBYTE>(psz), HKEY_LOCAL_MACHINE, QN_REG_KEY,
                                 value.pszA, &cb);
  psz[lResult == ERROR_SUCCESS ? std::min<DWORD>(cb, cch - 1) : 0] = 0;
  psz[cch - 1] = 0;
  return lResult;
}
LONG WriteConfig(const ConfigValue& value, LPCWSTR psz) {
  return QNRegWriteStringW(HKEY_LOCAL_MACHINE, QN_W(QN_REG_KEY), value.pszW, psz, TRUE);
}
LONG WriteConfig(const ConfigValue& value, LPCSTR psz) {
  return QNRegWriteStringA(HKEY_LOCAL_MACHINE, QN_REG_KEY, value.pszA, psz, TRUE);
}

int CompareNoCase(LPCWSTR a, LPCWSTR b) { return lstrcmpiW(a, b); }
int CompareNoCase(LPCSTR a, LPCSTR b) { return lstrcmpiA(a, b); }

void BufferFilePath(LPWSTR pszPath, LPCWSTR pszDirectory) {
  std::char_traits<WCHAR>::copy(pszPath, pszDirectory, vlt::StrLen(pszDirectory) + 1);
  QNAppendFileNameW(pszPath, QN_IPC_FILE_NAME_W);
}
void BufferFilePath(LPSTR pszPath, LPCSTR pszDirectory) {
  std::char_traits<char>::copy(pszPath, pszDirectory,
                               std::char_traits<char>::length(pszDirectory) + 1);
  QNAppendFileNameA(pszPath, QN_IPC_FILE_NAME);
}

// The buffer file as the named objects are opened: never through a link, a
// regular file only (a link planted in the directory would have every
// writer extend and overwrite the link's target).
HANDLE OpenFileAt(LPCWSTR pszPath, LPSECURITY_ATTRIBUTES pSa) {
  return CreateFileW(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, pSa,
                     OPEN_ALWAYS, kBufferFileFlags, nullptr);
}
HANDLE OpenFileAt(LPCSTR pszPath, LPSECURITY_ATTRIBUTES pSa) {
  return CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, pSa,
                     OPEN_ALWAYS, kBufferFileFlags, nullptr);
}
void DeleteFileAt(LPCWSTR pszPath) { DeleteFileW(pszPath); }
void DeleteFileAt(LPCSTR pszPath) { DeleteFileA(pszPath); }

template <class CharT>
DWORD ConfiguredBufferSize(DWORD cchRoom) {
  CharT szSize[kSizeCharsA];
  if (ReadConfig(kValueSize, szSize, cchRoom) != ERROR_SUCCESS) return kDefaultBufferSize;
  DWORD dwSize = static_cast<DWORD>(QNParseDecimal(szSize));
  if (dwSize >= kMinBufferSize && dwSize <= kMaxBufferSize) return dwSize;
  QNReportError(kWarnBufferSize, 0, 0);
  return kDefaultBufferSize;
}

// ---------------------------------------------------------------------------
// The attach: configuration, objects, file, view and header, then its end.

enum AttachResult : int {
  kNotConfigured = -1,
  kFailed = 0,
  kAttached = 1,
  kOtherThreadAttached = 2,
  kTerminated = 3,
};

template <class CharT>
class QNAttach {
 public:
  // lSupported: the result of QNDetectOS, which decides the width.
  explicit QNAttach(LONG lSupported) : m_lSupported(lSupported) {}

  BOOL Run() {
    g_qnState.lActiveCallers.fetch_add(1);
    if (g_qnState.lState.load() == QN_STATE_TERMINATED) {
      m_r = kTerminated;
    } else {
      try {
        vlt::SehGuard guard;
        Attach();
      } catch (...) {
        m_r = kFailed;
        m_dwEventId = kEvtAttachException;
        m_dwWinError = 0;
      }
    }
    End();
    return m_r >= kAttached;
  }

 private:
  // Each failing step names its event; the Windows error is the thread's
  // last error unless the step gives another.
  void Fail(DWORD dwEventId) { Fail(dwEventId, GetLastError()); }
  void Fail(DWORD dwEventId, DWORD dwWinError) {
    m_r = kFailed;
    m_dwEventId = dwEventId;
    m_dwWinError = dwWinError;
  }

  void Attach() {
    if (m_lSupported != 0) return Fail(kEvtUnsupported, static_cast<DWORD>(-1));
    if (!ReadDirectory()) return;
    if (!m_security.Build()) return Fail(kEvtSecurity);
    LPSECURITY_ATTRIBUTES pSa = m_security.Attributes();

    m_hOpenedMutex = CreateMutexA(pSa, TRUE, QNObjectName(QN_MUTEX_NAME));
    if (m_hOpenedMutex == nullptr) return Fail(kEvtMutexCreate);
    m_bCreated = GetLastError() != ERROR_ALREADY_EXISTS;
    if (!m_bCreated && !QNAcquired(WaitForSingleObject(m_hOpenedMutex, INFINITE)))
      return Fail(kEvtMutexWait);
    m_bOwnsMutex = TRUE;

    if (g_qnState.lState.load() == QN_STATE_READY) {
      m_r = kOtherThreadAttached;
      return;
    }
    if (g_qnState.lState.load() == QN_STATE_OFF) return Fail(kEvtOtherAttachFailed, 0);

    g_qnState.pfnCallFilter.store(&QNDefaultExceptionFilter);
    g_qnState.pfnSavedFilter.store(QN_NO_SAVED_FILTER);
    g_qnState.hMutex = m_hOpenedMutex;
    m_pfnKeptFilter = SetUnhandledExceptionFilter(&QNDefaultExceptionFilter);
    m_bFilterInstalled = TRUE;

    QNInitProcessInfo(g_qnState.bIsNT.load());

    g_qnState.hNewMsgsEvent = CreateEventA(pSa, FALSE, FALSE, QNObjectName(QN_NEW_MSGS_EVENT_NAME));
    if (g_qnState.hNewMsgsEvent == nullptr) return Fail(kEvtEventCreate);
    g_qnState.hLowMemEvent = CreateEventA(pSa, FALSE, FALSE, QNObjectName(QN_LOW_MEM_EVENT_NAME));
    if (g_qnState.hLowMemEvent == nullptr) return Fail(kEvtEventCreate);

    if (m_bCreated) TestRollOver();
    if (!OpenFile(pSa)) return;

    m_bExisted = m_bRolled || m_bOpenFoundFile;
    if (!m_bCreated && !m_bExisted) return Fail(kEvtFileMissing, 0);

    DWORD dwFileSize = GetFileSize(g_qnState.hFile, nullptr);
    if (dwFileSize == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS)
      return Fail(kEvtFileSize);
    DWORD dwSizeToUse = dwFileSize;
    if (m_bCreated) {
      dwSizeToUse = QNGetConfiguredBufferSize();
      if (dwSizeToUse != dwFileSize &&
          (SetFilePointer(g_qnState.hFile, static_cast<LONG>(dwSizeToUse), nullptr, FILE_BEGIN) ==
               INVALID_SET_FILE_POINTER ||
           !SetEndOfFile(g_qnState.hFile)))
        return Fail(kEvtFileResize);
    }

    g_qnState.hMapping = CreateFileMappingA(g_qnState.hFile, pSa, PAGE_READWRITE, 0, 0,
                                            QNObjectName(QN_MAPPING_NAME));
    if (g_qnState.hMapping == nullptr) return Fail(kEvtMapping);
    g_qnState.pHeader =
        static_cast<QN_IPC_HEADER*>(MapViewOfFile(g_qnState.hMapping, FILE_MAP_WRITE, 0, 0, 0));
    if (g_qnState.pHeader == nullptr) return Fail(kEvtView);
    g_qnState.dwViewSize = dwSizeToUse;
    QN_IPC_HEADER* h = g_qnState.pHeader;

    BOOL bValid = m_bExisted && QNIsHeaderValid(h) &&
                  dwFileSize == static_cast<ULONGLONG>(h->dwDataOffset) + h->dwDataSize;
    if (bValid) QNTakeVersion(h);
    if (!m_bCreated) {
      if (!bValid) SetEvent(g_qnState.hNewMsgsEvent);
      m_r = kAttached;
      return;
    }
    if (dwFileSize > dwSizeToUse || !bValid) {
      DWORD dwReason;
      if (bValid)
        dwReason = h->dwWriteOffset != 0 ? QN_RESET_SHRUNK : QN_RESET_NONE;
      else if (!m_bExisted)
        dwReason = QN_RESET_NEW_FILE;
      else
        dwReason = m_bRolled ? QN_RESET_NONE : QN_RESET_INVALID_HEADER;
      QNResetHeader(h, dwSizeToUse, dwReason);
      if (dwReason != QN_RESET_NONE) SetEvent(g_qnState.hNewMsgsEvent);
    } else if (dwFileSize < dwSizeToUse) {
      QNSetProtected(h->dwDataSize, h->dwDataSizeComplement, dwSizeToUse - QN_IPC_HEADER_SIZE);
    }
    if (h->dwWriteOffset != 0) SetEvent(g_qnState.hNewMsgsEvent);
    m_r = kAttached;
  }

  // The buffer directory from the registry: FALSE when the attach ends here.
  BOOL ReadDirectory() {
    LONG lResult = ReadConfig(kValueDirectory, m_szDirectory, kDirectoryChars);
    if (lResult == ERROR_MORE_DATA) {
      Fail(kEvtDirectoryTooLong, 0);
      return FALSE;
    }
    if (lResult != ERROR_SUCCESS) {
      m_r = kNotConfigured;
      return FALSE;
    }
    return TRUE;
  }

  // Whether a roll-over to the next buffer directory is due (first user only).
  void TestRollOver() {
    LONG lResult = ReadConfig(kValueNext, m_szNext, kDirectoryChars);
    if (lResult == ERROR_SUCCESS) {
      if (m_szNext[0] != 0 && CompareNoCase(m_szNext, m_szDirectory) != 0)
        m_bRolled = TRUE;
      else
        QNRegDeleteValueA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_NEXT_BUFFER_DIRECTORY);
    } else if (lResult != ERROR_FILE_NOT_FOUND) {
      QNReportError(kWarnNextUnreadable, GetLastError(), 0);
    }
  }

  // Opens the buffer file, in the next directory after a roll-over: FALSE
  // when the attach ends here.
  BOOL OpenFile(LPSECURITY_ATTRIBUTES pSa) {
    if (m_bRolled) {
      OpenIn(m_szNext, pSa);
      if (g_qnState.hFile != INVALID_HANDLE_VALUE || m_szDirectory[0] == 0) {
        DWORD dwOpenError = GetLastError();
        RecordRollOver();
        SetLastError(dwOpenError);
      } else {
        m_bRolled = FALSE;
        QNReportError(kWarnRollOverOpen, GetLastError(), 0);
        OpenIn(m_szDirectory, pSa);
      }
    } else {
      OpenIn(m_szDirectory, pSa);
    }
    if (g_qnState.hFile == INVALID_HANDLE_VALUE) {
      g_qnState.hFile = nullptr;
      Fail(kEvtFileOpen);
      return FALSE;
    }
    return TRUE;
  }

  void OpenIn(const CharT* pszDirectory, LPSECURITY_ATTRIBUTES pSa) {
    QNOpenBufferFile(pszDirectory, pSa);
    BOOL bOpened = g_qnState.hFile != INVALID_HANDLE_VALUE;
    m_bOpenFoundFile = bOpened && GetLastError() == ERROR_ALREADY_EXISTS;
    m_pszCreatedIn = bOpened && !m_bOpenFoundFile ? pszDirectory : nullptr;
  }

  // The registry after a roll-over; the first write that fails ends it.
  void RecordRollOver() {
    LONG lResult = WriteConfig(kValuePrevious, m_szDirectory);
    if (lResult == ERROR_SUCCESS) lResult = WriteConfig(kValueDirectory, m_szNext);
    if (lResult == ERROR_SUCCESS)
      lResult = QNRegDeleteValueA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_NEXT_BUFFER_DIRECTORY);
    if (lResult != ERROR_SUCCESS) QNReportError(kWarnRollOverRegistry, GetLastError(), 0);
  }

  void End() {
    switch (m_r) {
      case kAttached:
        g_qnState.lState.store(QN_STATE_READY);
        SetUnhandledExceptionFilter(m_pfnKeptFilter);
        ReleaseMutex(g_qnState.hMutex);
        break;
      case kOtherThreadAttached:
        ReleaseMutex(m_hOpenedMutex);
        CloseHandle(m_hOpenedMutex);
        break;
      case kNotConfigured:
        g_qnState.lState.store(QN_STATE_OFF);
        break;
      case kTerminated:
        break;
      default:
        CleanUpFailure();
        break;
    }
    QNLeaveActiveCall();
    if (g_qnState.lState.load() == QN_STATE_TERMINATED) QNWarnIfUsedAfterTerminate();
  }

  void CleanUpFailure() {
    QNReportError(m_dwEventId, m_dwWinError, 0);
    g_qnState.lState.store(QN_STATE_OFF);
    if (g_qnState.pHeader != nullptr) UnmapViewOfFile(g_qnState.pHeader);
    g_qnState.pHeader = nullptr;
    g_qnState.dwViewSize = 0;
    CloseAndClear(g_qnState.hMapping);
    CloseAndClear(g_qnState.hFile);
    // A file this attach created is removed again, unless it lies in the
    // process's current directory.
    if (m_pszCreatedIn != nullptr && m_pszCreatedIn[0] != 0) {
      CharT szPath[MAX_PATH];
      BufferFilePath(szPath, m_pszCreatedIn);
      DeleteFileAt(szPath);
    }
    CloseAndClear(g_qnState.hNewMsgsEvent);
    CloseAndClear(g_qnState.hLowMemEvent);
    if (m_bFilterInstalled) SetUnhandledExceptionFilter(m_pfnKeptFilter);
    if (m_hOpenedMutex != nullptr && m_hOpenedMutex != g_qnState.hMutex) {
      if (m_bOwnsMutex) ReleaseMutex(m_hOpenedMutex);
      CloseHandle(m_hOpenedMutex);
    }
    if (g_qnState.hMutex != nullptr) {
      ReleaseMutex(g_qnState.hMutex);
      CloseAndClear(g_qnState.hMutex);
    }
  }

  static void CloseAndClear(HANDLE& h) {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }

  const LONG m_lSupported;
  int m_r = kFailed;
  DWORD m_dwEventId = kEvtAttachException;
  DWORD m_dwWinError = 0;
  BOOL m_bCreated = FALSE;
  BOOL m_bExisted = FALSE;
  BOOL m_bRolled = FALSE;
  BOOL m_bOpenFoundFile = FALSE;
  BOOL m_bOwnsMutex = FALSE;
  BOOL m_bFilterInstalled = FALSE;
  HANDLE m_hOpenedMutex = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER m_pfnKeptFilter = nullptr;
  CharT m_szDirectory[kDirectoryChars] = {};
  CharT m_szNext[kDirectoryChars] = {};
  // The directory whose buffer file this attach created, if any.
  const CharT* m_pszCreatedIn = nullptr;
  QNObjectSecurity m_security;
};

}  // namespace

void QNOpenBufferFile(LPCWSTR pszDirectory, LPSECURITY_ATTRIBUTES pSa) {
  WCHAR szPath[MAX_PATH];
  BufferFilePath(szPath, pszDirectory);
  g_qnState.hFile = OpenFileAt(szPath, pSa);
}

void QNOpenBufferFile(LPCSTR pszDirectory, LPSECURITY_ATTRIBUTES pSa) {
  CHAR szPath[MAX_PATH];
  BufferFilePath(szPath, pszDirectory);
  g_qnState.hFile = OpenFileAt(szPath, pSa);
}

DWORD QNGetConfiguredBufferSize() {
  return g_qnState.bIsNT.load() ? ConfiguredBufferSize<WCHAR>(kSizeCharsW)
                                : ConfiguredBufferSize<CHAR>(kSizeCharsA);
}

// ---------------------------------------------------------------------------
// Object security

BOOL QNObjectSecurity::Build() {
  if (!InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION)) return FALSE;
  if (!InitializeAcl(reinterpret_cast<PACL>(m_abAcl), sizeof m_abAcl, ACL_REVISION)) return FALSE;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  constexpr DWORD kUserAccess =
      SYNCHRONIZE | MUTEX_MODIFY_STATE | EVENT_MODIFY_STATE | GENERIC_READ | GENERIC_WRITE;
  if (!Allow(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, GENERIC_ALL) ||
      !Allow(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, GENERIC_ALL) ||
      !Allow(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, kUserAccess))
    return FALSE;
  if (!SetSecurityDescriptorDacl(&m_sd, TRUE, reinterpret_cast<PACL>(m_abAcl), FALSE)) return FALSE;
  m_sa = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &m_sd, FALSE};
  return TRUE;
}

BOOL QNObjectSecurity::Allow(SID_IDENTIFIER_AUTHORITY* pAuthority, BYTE nRids, DWORD dwRid0,
                             DWORD dwRid1, DWORD dwAccess) {
  PSID pSid = nullptr;
  if (!AllocateAndInitializeSid(pAuthority, nRids, dwRid0, dwRid1, 0, 0, 0, 0, 0, 0, &pSid))
    return FALSE;
  BOOL bOk = AddAccessAllowedAce(reinterpret_cast<PACL>(m_abAcl), ACL_REVISION, dwAccess, pSid);
  FreeSid(pSid);
  return bOk;
}

// ---------------------------------------------------------------------------
// Readiness and attach

BOOL QNAttachBuffer() {
  // The platform decides the width of everything after it, so it is
  // detected before the attach proper begins.
  LONG lSupported = QNDetectOS();
  return g_qnState.bIsNT.load() ? QNAttach<WCHAR>(lSupported).Run()
                                : QNAttach<CHAR>(lSupported).Run();
}

BOOL QNIsReady() {
  LONG lState = g_qnState.lState.load(std::memory_order_acquire);
  if (lState == QN_STATE_READY) return TRUE;
  if (lState == QN_STATE_TERMINATED) {
    QNWarnIfUsedAfterTerminate();
    return FALSE;
  }
  if (lState < 0) return FALSE;
  return QNAttachBuffer();
}

// ---------------------------------------------------------------------------
// Exception filters

LONG WINAPI QNDefaultExceptionFilter(EXCEPTION_POINTERS* pExceptionInfo) {
  DWORD dwCode = pExceptionInfo != nullptr && pExceptionInfo->ExceptionRecord != nullptr
                     ? pExceptionInfo->ExceptionRecord->ExceptionCode
                     : 0;
  QNReportError(kEvtUnhandledException, 0, dwCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

void QNSetExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER pfnFilter) {
  if (pfnFilter == nullptr || !QNIsReady()) return;
  g_qnState.pfnCallFilter.exchange(pfnFilter);
}

void QNSetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER pfnFilter) {
  QNSetExceptionFilter(pfnFilter);
}

// ---------------------------------------------------------------------------
// Public state operations

BOOL QNInitialize() { return QNIsReady(); }

DWORD QNGetVersion() { return QN_VERSION; }

BOOL QNGetBufferVersions(DWORD* pdwLowest, DWORD* pdwHighest) {
  if (!QNIsReady()) return FALSE;
  QNEntryGuard guard(FALSE);
  if (!guard.HoldsMutex()) return FALSE;
  if (pdwLowest != nullptr) *pdwLowest = g_qnState.pHeader->dwLowestVersion;
  if (pdwHighest != nullptr) *pdwHighest = g_qnState.pHeader->dwHighestVersion;
  return TRUE;
}
