// The logging entry points: each drops type 1 before anything else, runs the
// readiness test, normalises the type and hands the call to its writer inside
// the entry guard.
#include "libstate.h"
#include "writer.h"

// Returns the type unchanged when it is zero, one of the eight single bits 0x1 to 0x80, or 0x4000
// or 0x8000. Any other value becomes 0 if any of its low 16 bits is set, and is kept otherwise:
// 0x3 gives 0, 0x10000 stays 0x10000, and 0x10001 gives 0.
ULONG QNNormalizeMsgType(ULONG ulMsgType) {
  switch (ulMsgType) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x4:
    case 0x8:
    case 0x10:
    case 0x20:
    case 0x40:
    case 0x80:
    case 0x4000:
    case 0x8000:
      return ulMsgType;
    default:
      // A value outside the list is kept only when it has no low bit (the
      // types above 0xFFFF, such as U).
      return (ulMsgType & 0xFFFF) != 0 ? 0 : ulMsgType;
  }
}

namespace {

// Every entry point around WRITE: type 1 dropped, the readiness test, the
// type normalised, and WRITE run with the normalised type inside the entry
// guard. bCountMutexFailure: FALSE for the extended forms.
template <class Write>
void LogThroughGuard(ULONG ulMsgType, BOOL bCountMutexFailure, Write write) {
  // The type-1 test looks at the raw value, before normalising, which would keep 1 anyway. When
  // the library is not ready, the call returns before any guard is built, so nothing further
  // happens for this message.
  if (ulMsgType == 1 || !QNIsReady()) return;
  ULONG ulType = QNNormalizeMsgType(ulMsgType);
  // The guard is built only after normalising and receives the flag unchanged. If it does not hold
  // the mutex, WRITE never runs and the message is dropped.
  QNEntryGuard guard(bCountMutexFailure);
  if (guard.HoldsMutex()) write(ulType);
}

}  // namespace

// The lambda captures ARGS by reference and runs at most once, so the writer consumes the caller's
// list a single time. va_start and va_end stay with the caller.
void QNLogVA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
             ULONG ulMsgType, LPCSTR pszFormat, va_list args) {
  LogThroughGuard(ulMsgType, TRUE, [&](ULONG ulType) {
    QNWriteMessageA(pcp, pcx, pszFile, ulLine, ulType, pszFormat, args);
  });
}

void QNLogVW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
             ULONG ulMsgType, LPCWSTR pszFormat, va_list args) {
  LogThroughGuard(ulMsgType, TRUE, [&](ULONG ulType) {
    QNWriteMessageW(pcp, pcx, pszFile, ulLine, ulType, pszFormat, args);
  });
}

// The variadic forms only bracket their arguments with va_start and va_end and hand them to the
// list forms, so both share one path through the guard.
void QNLogA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
            ULONG ulMsgType, LPCSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  QNLogVA(pcp, pcx, pszFile, ulLine, ulMsgType, pszFormat, args);
  va_end(args);
}

void QNLogW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
            ULONG ulMsgType, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  QNLogVW(pcp, pcx, pszFile, ulLine, ulMsgType, pszFormat, args);
  va_end(args);
}

// The default forms pass null for both the component and the context record.
void QNLogDefaultA(LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  QNLogVA(nullptr, nullptr, pszFile, ulLine, ulMsgType, pszFormat, args);
  va_end(args);
}

void QNLogDefaultW(LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  QNLogVW(nullptr, nullptr, pszFile, ulLine, ulMsgType, pszFormat, args);
  va_end(args);
}

void QNLogResA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
               ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId, ...) {
  va_list args;
  va_start(args, ulMsgStringId);
  // The resource forms call LogThroughGuard directly. va_end waits until it returns, so the list
  // stays valid for as long as the writer may use it.
  LogThroughGuard(ulMsgType, TRUE, [&](ULONG ulType) {
    QNWriteMessageResA(pcp, pcx, pszFile, ulLine, ulType, hInstance, ulMsgStringId, args);
  });
  va_end(args);
}

void QNLogResW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
               ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId, ...) {
  va_list args;
  va_start(args, ulMsgStringId);
  LogThroughGuard(ulMsgType, TRUE, [&](ULONG ulType) {
    QNWriteMessageResW(pcp, pcx, pszFile, ulLine, ulType, hInstance, ulMsgStringId, args);
  });
  va_end(args);
}

void QNLogDefaultResA(LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance,
                      ULONG ulMsgStringId, ...) {
  va_list args;
  va_start(args, ulMsgStringId);
  LogThroughGuard(ulMsgType, TRUE, [&](ULONG ulType) {
    QNWriteMessageResA(nullptr, nullptr, pszFile, ulLine, ulType, hInstance, ulMsgStringId, args);
  });
  va_end(args);
}

void QNLogDefaultResW(LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance,
                      ULONG ulMsgStringId, ...) {
  va_list args;
  va_start(args, ulMsgStringId);
  LogThroughGuard(ulMsgType, TRUE, [&](ULONG ulType) {
    QNWriteMessageResW(nullptr, nullptr, pszFile, ulLine, ulType, hInstance, ulMsgStringId, args);
  });
  va_end(args);
}

void QNLogExA(const DWORD* pdwPID, const DWORD* pdwTID, LPCSTR pszProcess, LPCSTR pszModule,
              LPCSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh, LONG sGMTOffset,
              const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
              ULONG ulMsgType, LPCSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // Passing FALSE here is the only difference from the other forms on the way in. The process and
  // thread ids, names, time parts and offset pass to the writer untouched.
  LogThroughGuard(ulMsgType, FALSE, [&](ULONG ulType) {
    QNWriteMessageExA(pdwPID, pdwTID, pszProcess, pszModule, pszMachine, dwTimeLow, dwTimeHigh,
                      sGMTOffset, pcp, pcx, pszFile, ulLine, ulType, pszFormat, args);
  });
  va_end(args);
}

void QNLogExW(const DWORD* pdwPID, const DWORD* pdwTID, LPCWSTR pszProcess, LPCWSTR pszModule,
              LPCWSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh, LONG sGMTOffset,
              const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
              ULONG ulMsgType, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogThroughGuard(ulMsgType, FALSE, [&](ULONG ulType) {
    QNWriteMessageExW(pdwPID, pdwTID, pszProcess, pszModule, pszMachine, dwTimeLow, dwTimeHigh,
                      sGMTOffset, pcp, pcx, pszFile, ulLine, ulType, pszFormat, args);
  });
  va_end(args);
}
