// Record state: the process's and the threads' defaults, the paths every
// record copies, the failure count and the library's own component and
// context (process.cc: the read side and the process information;
// components.cc: the setters and QNSetDefault).
//
// One object per process, zero at program start.
#pragma once

#include <atomic>

#include "quillon.h"
#include "vlt/types.h"

inline constexpr int QN_THREAD_SLOTS = 64;

struct QNThreadDefault {
  HANDLE hThread;  // null: the slot is free
  DWORD dwThreadId;
  QN_COMPONENT* pcp;
  QN_CONTEXT* pcx;
};

struct QNProcessState {
  QN_COMPONENT* pcpDefault;
  QN_CONTEXT* pcxDefault;
  QNThreadDefault aThreadDefaults[QN_THREAD_SLOTS];
  std::atomic<LONG> lFailureCount;
  WCHAR szModulePath[MAX_PATH];
  WCHAR szProcessPath[MAX_PATH];
  QN_COMPONENT cpLibrary;
  QN_CONTEXT cxLibrary;
  // Lengths of the two paths, measured once: every record copies both.
  DWORD cchModulePath;
  DWORD cchProcessPath;
};

extern QNProcessState g_qnProcess;

// process.cc
void QNInitProcessInfo(BOOL bIsNT);
void QNCloseThreadDefaults();
// The default resolution and the write filter of the record writers (mutex
// held): resolves null pcp and pcx to the thread's and then the process's
// defaults and returns FALSE when the resolved component or context stops a
// record of type ulMsgType.
BOOL QNResolveAndFilter(const QN_COMPONENT*& pcp, const QN_CONTEXT*& pcx, ULONG ulMsgType);
// The calling thread's slot: the lowest-index slot in use with that id.
QNThreadDefault* QNFindThreadSlot(DWORD dwThreadId);

// components.cc
void QNSetComponentRecordA(QN_COMPONENT* pcp, LPCSTR pszName, LPCSTR pszKey, BOOL bEnabled,
                           ULONG ulSuppressMask);
void QNSetComponentRecordW(QN_COMPONENT* pcp, LPCWSTR pszName, LPCWSTR pszKey, BOOL bEnabled,
                           ULONG ulSuppressMask);
void QNSetComponentRecordResW(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance,
                              LPCWSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetComponentRecordResA(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance,
                              LPCSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextRecordA(QN_CONTEXT* pcx, LPCSTR pszName, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextRecordW(QN_CONTEXT* pcx, LPCWSTR pszName, BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextRecordRes(QN_CONTEXT* pcx, ULONG ulNameStringId, HINSTANCE hInstance,
                           BOOL bEnabled, ULONG ulSuppressMask);
void QNSetComponentOffline(QN_COMPONENT* pcp, const void* pszName, const void* pszKey,
                           BOOL bEnabled, ULONG ulSuppressMask);
void QNSetContextOffline(QN_CONTEXT* pcx, const void* pszName, BOOL bEnabled, ULONG ulSuppressMask);
// bComponent TRUE: pRecord is a QN_COMPONENT*, else a QN_CONTEXT*.
void* QNSetDefault(void* pRecord, ULONG ulOption, BOOL bComponent);
