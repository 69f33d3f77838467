// The Quillon client library: log records into the machine-wide shared buffer.
//
// Every call may come first: the library attaches to the shared buffer on
// first use, configured by the registry key HKLM\SOFTWARE\Veltrane\Quillon.
// A process that is not configured, or whose attach failed, logs nothing for
// its whole life and is told nothing. No call ever reports an error to its
// caller or throws; the library's own faults go to the event log under the
// source "Quillon".
//
// Text-taking calls come in an ANSI form (suffix A: 8-bit text in the ANSI
// code page) and a UTF-16 form (suffix W). Formats are printf formats with
// the Microsoft conventions (vlt/text.h): in the W family %s takes a UTF-16
// string, in the A family an 8-bit one.
#pragma once

#include <atomic>
#include <cstdarg>

#include "vlt/seh.h"
#include "vlt/types.h"

inline constexpr DWORD QN_VERSION = 0x01050000;
inline constexpr int QN_NAME_CHARS = 64;  // names and keys: 63 characters and the terminator

// Options of the default operations and of the wrapper objects.
inline constexpr ULONG QN_DEFAULT_NONE = 0;
inline constexpr ULONG QN_DEFAULT_THREAD = 1;
inline constexpr ULONG QN_DEFAULT_PROCESS = 2;

// Bit 0 of QNTerminate's flags: a later use of the library is not reported.
inline constexpr DWORD QN_TERMINATE_QUIET = 0x1;

// A component and a context: owned by the caller, who fills them through the
// setters below. The library keeps pointers to them (never a copy) while they
// are a default, so a default record must outlive its use as one.
struct QN_COMPONENT {
  WCHAR szName[QN_NAME_CHARS];
  WCHAR szKey[QN_NAME_CHARS];
  BOOL bEnabled;         // 0: nothing is written through this component
  ULONG ulSuppressMask;  // message-type bits not written through it
};

struct QN_CONTEXT {
  WCHAR szName[QN_NAME_CHARS];
  BOOL bEnabled;
  ULONG ulSuppressMask;
};

// ---------------------------------------------------------------------------
// Library state

// Attaches now (every other call does so lazily); TRUE when logging works.
BOOL QNInitialize();
// Ends the library for the process, waiting up to dwTimeoutMs for calls in
// progress. Only the first call has an effect.
void QNTerminate(DWORD dwTimeoutMs, DWORD dwFlags);
// The filter installed as the process's unhandled-exception filter while a
// library call runs (default: report the fault and end the program).
void QNSetExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER pfnFilter);
void QNSetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER pfnFilter);
// QN_VERSION, whatever the state of the library.
DWORD QNGetVersion();
// The lowest and highest library versions that used the buffer since its
// last reset. Either pointer may be null.
BOOL QNGetBufferVersions(DWORD* pdwLowest, DWORD* pdwHighest);
// Failed logging operations of this process since the previous call.
LONG QNGetFailureCount();

// ---------------------------------------------------------------------------
// Logging. A null pcp or pcx means the calling thread's default, then the
// process's. Type 1 writes nothing. pszFile and ulLine name the statement.

void QNLogVA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
             ULONG ulMsgType, LPCSTR pszFormat, va_list args);
void QNLogVW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
             ULONG ulMsgType, LPCWSTR pszFormat, va_list args);
void QNLogA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
            ULONG ulMsgType, LPCSTR pszFormat, ...);
void QNLogW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
            ULONG ulMsgType, LPCWSTR pszFormat, ...);
void QNLogDefaultA(LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCSTR pszFormat, ...);
void QNLogDefaultW(LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCWSTR pszFormat, ...);

// The message's format is string ulMsgStringId of hInstance's string table.
void QNLogResA(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
               ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId, ...);
void QNLogResW(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
               ULONG ulMsgType, HINSTANCE hInstance, ULONG ulMsgStringId, ...);
void QNLogDefaultResA(LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance,
                      ULONG ulMsgStringId, ...);
void QNLogDefaultResW(LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance,
                      ULONG ulMsgStringId, ...);

// Every origin field given by the caller: null ids, process and module mean
// the caller's own; time 0:0 the current time; an offset whose low 16 bits
// are 0x8000 (-32768) one computed by the library.
void QNLogExA(const DWORD* pdwPID, const DWORD* pdwTID, LPCSTR pszProcess, LPCSTR pszModule,
              LPCSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh, LONG sGMTOffset,
              const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCSTR pszFile, ULONG ulLine,
              ULONG ulMsgType, LPCSTR pszFormat, ...);
void QNLogExW(const DWORD* pdwPID, const DWORD* pdwTID, LPCWSTR pszProcess, LPCWSTR pszModule,
              LPCWSTR pszMachine, DWORD dwTimeLow, DWORD dwTimeHigh, LONG sGMTOffset,
              const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, LPCWSTR pszFile, ULONG ulLine,
              ULONG ulMsgType, LPCWSTR pszFormat, ...);

// ---------------------------------------------------------------------------
// Components, contexts and defaults. A null string leaves that field as it
// is; names and keys keep at most 63 characters.

void QNSetComponentA(QN_COMPONENT* pcp, LPCSTR pszName, LPCSTR pszKey, BOOL bEnabled,
                     ULONG ulSuppressMask);
void QNSetComponentW(QN_COMPONENT* pcp, LPCWSTR pszName, LPCWSTR pszKey, BOOL bEnabled,
                     ULONG ulSuppressMask);
void QNSetContextA(QN_CONTEXT* pcx, LPCSTR pszName, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextW(QN_CONTEXT* pcx, LPCWSTR pszName, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetComponentResW(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance,
                        LPCWSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetComponentResA(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance, LPCSTR pszKey,
                        BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextRes(QN_CONTEXT* pcx, ULONG ulNameStringId, HINSTANCE hInstance, BOOL bEnabled,
                     ULONG ulSuppressMask);

// Makes pcp (or pcx; null clears) the default of the calling thread
// (QN_DEFAULT_THREAD) or of the process (QN_DEFAULT_PROCESS) and returns the
// previous default of that scope; null on failure.
QN_COMPONENT* QNSetDefaultComponent(QN_COMPONENT* pcp, ULONG ulOption);
QN_CONTEXT* QNSetDefaultContext(QN_CONTEXT* pcx, ULONG ulOption);

// ---------------------------------------------------------------------------
// Wrapper classes: stack objects or plain members, no allocation. None owns
// the strings, records or handles it points to. Not copyable: a copy would
// put the same previous default back twice.

class QNComponent {
 public:
  QNComponent(LPCSTR pszName, LPCSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask, ULONG ulOption);
  QNComponent(LPCWSTR pszName, LPCWSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask, ULONG ulOption);
  QNComponent(ULONG ulNameStringId, HINSTANCE hInstance, LPCSTR pszKey, BOOL bEnabled,
              ULONG ulSuppressMask, ULONG ulOption);
  QNComponent(ULONG ulNameStringId, HINSTANCE hInstance, LPCWSTR pszKey, BOOL bEnabled,
              ULONG ulSuppressMask, ULONG ulOption);
  QNComponent(QN_COMPONENT* pcp, ULONG ulOption);  // attaches to an existing record
  ~QNComponent();
  QNComponent(const QNComponent&) = delete;
  QNComponent& operator=(const QNComponent&) = delete;

  void SetName(LPCSTR pszName);
  void SetName(LPCWSTR pszName);
  void SetNameRes(ULONG ulNameStringId, HINSTANCE hInstance);
  void SetKey(LPCWSTR pszKey);
  void SetKey(LPCSTR pszKey);
  ULONG SetSuppressMask(ULONG ulSuppressMask);
  BOOL SetEnabled(BOOL bEnabled);
  QN_COMPONENT* GetRecord() const { return pcp; }

 private:
  QN_COMPONENT cp;
  QN_COMPONENT* pcp;
  QN_COMPONENT* pcpPrev;
  ULONG ulOption;
};

class QNContext {
 public:
  QNContext(LPCSTR pszName, BOOL bEnabled, ULONG ulSuppressMask, ULONG ulOption);
  QNContext(LPCWSTR pszName, BOOL bEnabled, ULONG ulSuppressMask, ULONG ulOption);
  QNContext(ULONG ulNameStringId, HINSTANCE hInstance, BOOL bEnabled, ULONG ulSuppressMask,
            ULONG ulOption);
  QNContext(QN_CONTEXT* pcx, ULONG ulOption);  // attaches to an existing record
  ~QNContext();
  QNContext(const QNContext&) = delete;
  QNContext& operator=(const QNContext&) = delete;

  void SetName(LPCSTR pszName);
  void SetName(LPCWSTR pszName);
  void SetNameRes(ULONG ulNameStringId, HINSTANCE hInstance);
  ULONG SetSuppressMask(ULONG ulSuppressMask);
  BOOL SetEnabled(BOOL bEnabled);
  QN_CONTEXT* GetRecord() const { return pcx; }

 private:
  QN_CONTEXT cx;
  QN_CONTEXT* pcx;
  QN_CONTEXT* pcxPrev;
  ULONG ulOption;
};

// Binds a component and context to logging calls, with a switch and a mask
// of its own that are tested before the library is touched. One handle may be
// shared by threads and switched while they log.
class QNLogHandle {
 public:
  QNLogHandle(const QN_COMPONENT* pcp, const QN_CONTEXT* pcx, BOOL bEnabled, ULONG ulSuppressMask);
  QNLogHandle(const QNLogHandle&) = delete;
  QNLogHandle& operator=(const QNLogHandle&) = delete;

  ULONG SetSuppressMask(ULONG ulSuppressMask);
  BOOL SetEnabled(BOOL bEnabled);
  void Log(LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCSTR pszFormat, ...);
  void Log(LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCWSTR pszFormat, ...);
  void LogRes(LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance,
              ULONG ulMsgStringId, ...);
  void LogRes(LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance,
              ULONG ulMsgStringId, ...);

 private:
  const QN_COMPONENT* pcp;
  const QN_CONTEXT* pcx;
  std::atomic<BOOL> bEnabled;
  std::atomic<ULONG> ulSuppressMask;
};

// Writes "Entering scope: %s" when made and "Leaving scope: %s" when
// destroyed, both with the constructor's file, line and type.
class QNScope {
 public:
  QNScope(LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCSTR pszScopeName,
          QNLogHandle* pHandle = nullptr);
  QNScope(LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCWSTR pszScopeName,
          QNLogHandle* pHandle = nullptr);
  ~QNScope();
  QNScope(const QNScope&) = delete;
  QNScope& operator=(const QNScope&) = delete;

 private:
  BOOL bWide;
  QNLogHandle* pHandle;
  ULONG ulLine;
  ULONG ulMsgType;
  const void* pszFile;       // LPCSTR or LPCWSTR by bWide
  const void* pszScopeName;  // likewise; never null
};
