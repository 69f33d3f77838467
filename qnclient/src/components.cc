// Component and context records: their setters, and the thread and process
// defaults.
//
// The records belong to the program; the library writes into them only here,
// with the library mutex held, and catches the access violations of a bad
// record or string pointer instead of letting them end the program. While
// the library is unavailable a setter takes its offline form, which cannot
// log and so only stores the flags and empties the names it was given.
//
// Thread defaults live in a fixed table of 64 slots. A slot holds a real
// handle of its thread, so that every thread request can first sweep the
// table and free the slots of threads that have ended.
#include <type_traits>
#include <utility>

#include "accessviolation.h"
#include "faults.h"
#include "libstate.h"
#include "recordstate.h"
#include "vlt/error.h"
#include "vlt/handle.h"
#include "vlt/resource.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace {

DWORD Low32(const void* p) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(p)); }

// Names and keys keep at most 63 characters; the last code unit is always
// made the terminator, so a record that held anything at all ends up
// terminated.
void StoreName(WCHAR (&szTarget)[QN_NAME_CHARS], LPCSTR psz) {
  if (psz != nullptr) mbstowcs(szTarget, psz, QN_NAME_CHARS);
  szTarget[QN_NAME_CHARS - 1] = 0;
}

void StoreName(WCHAR (&szTarget)[QN_NAME_CHARS], LPCWSTR psz) {
  if (psz != nullptr)
    for (int i = 0; i < QN_NAME_CHARS && (szTarget[i] = psz[i]) != 0; ++i) {
    }
  szTarget[QN_NAME_CHARS - 1] = 0;
}

// A name from the module's string table: UTF-16 on Windows NT; on Windows 9x
// ANSI text, converted like any other ANSI name.
void LoadName(WCHAR (&szName)[QN_NAME_CHARS], ULONG ulNameStringId, HINSTANCE hInstance) {
  LPCWSTR pszMissing = g_apszInternalMessagesW[QN_MSG_NO_RESOURCE_STRING];
  if (g_qnState.bIsNT) {
    if (LoadStringW(hInstance, ulNameStringId, szName, QN_NAME_CHARS) == 0)
      StoreName(szName, pszMissing);
    return;
  }
  char szLoaded[128];
  if (LoadStringA(hInstance, ulNameStringId, szLoaded, sizeof szLoaded) == 0 ||
      mbstowcs(szName, szLoaded, QN_NAME_CHARS) == static_cast<size_t>(-1)) {
    StoreName(szName, pszMissing);
    return;
  }
  szName[QN_NAME_CHARS - 1] = 0;
}

template <class Record>
void StoreFlags(Record* p, BOOL bEnabled, ULONG ulSuppressMask) {
  p->ulSuppressMask = ulSuppressMask;
  p->bEnabled = bEnabled;
}

void ReportComponentFault(const QN_COMPONENT* pcp, DWORD dwName, const void* pszKey) {
  QNCountException();
  QNLogInternal(QN_MSG_COMPONENT_FAULT, Low32(pcp), dwName, Low32(pszKey));
}

void ReportContextFault(const QN_CONTEXT* pcx, DWORD dwName) {
  QNCountException();
  QNLogInternal(QN_MSG_CONTEXT_FAULT, Low32(pcx), dwName);
}

template <class CharT>
void SetComponentRecord(QN_COMPONENT* pcp, const CharT* pszName, const CharT* pszKey, BOOL bEnabled,
                        ULONG ulSuppressMask) {
  if (!QNCatchAccessViolation([&] {
        StoreFlags(pcp, bEnabled, ulSuppressMask);
        StoreName(pcp->szName, pszName);
        StoreName(pcp->szKey, pszKey);
      }))
    ReportComponentFault(pcp, Low32(pszName), pszKey);
}

template <class CharT>
void SetComponentRecordRes(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance,
                           const CharT* pszKey, BOOL bEnabled, ULONG ulSuppressMask) {
  if (!QNCatchAccessViolation([&] {
        StoreFlags(pcp, bEnabled, ulSuppressMask);
        LoadName(pcp->szName, ulNameStringId, hInstance);
        StoreName(pcp->szKey, pszKey);
      }))
    ReportComponentFault(pcp, ulNameStringId, pszKey);
}

template <class CharT>
void SetContextRecord(QN_CONTEXT* pcx, const CharT* pszName, BOOL bEnabled, ULONG ulSuppressMask) {
  if (!QNCatchAccessViolation([&] {
        StoreFlags(pcx, bEnabled, ulSuppressMask);
        StoreName(pcx->szName, pszName);
      }))
    ReportContextFault(pcx, Low32(pszName));
}

// Misuse found before the entry guard is written through QNLogW, which takes
// the guard itself.
template <class... Args>
void LogBeforeGuard(QNInternalMessage nMessage, Args... args) {
  QNLogW(&g_qnProcess.cpLibrary, &g_qnProcess.cxLibrary, g_apszInternalMessagesW[QN_MSG_FILE],
         QN_INTERNAL_LINE_BASE + nMessage, QN_INTERNAL_MSG_TYPE, g_apszInternalMessagesW[nMessage],
         args...);
}

// The steps every public setter shares: a null record is reported; the
// record setter runs with the mutex held; otherwise the offline form.
template <class Record, class Online, class Offline>
void RunSetter(Record* pRecord, Online online, Offline offline) {
  if (pRecord == nullptr) {
    LogBeforeGuard(QN_MSG_NULL_TARGET);
    return;
  }
  if (QNIsReady()) {
    QNEntryGuard guard;
    if (guard.HoldsMutex()) {
      online();
      return;
    }
  }
  offline();
}

template <class Record>
Record* SetDefaultRecord(Record* pRecord, ULONG ulOption) {
  if (ulOption == QN_DEFAULT_NONE) {
    LogBeforeGuard(QN_MSG_INVALID_OPTION, 0);
    return nullptr;
  }
  if (!QNIsReady()) return nullptr;
  QNEntryGuard guard;
  if (!guard.HoldsMutex()) return nullptr;
  constexpr BOOL bComponent = std::is_same_v<Record, QN_COMPONENT>;
  return static_cast<Record*>(QNSetDefault(pRecord, ulOption, bComponent));
}

void FreeSlot(QNThreadDefault& slot) {
  CloseHandle(slot.hThread);
  slot = QNThreadDefault{};
}

// Frees the slots of threads that have ended: their handles are signalled.
void SweepEndedThreads() {
  for (QNThreadDefault& slot : g_qnProcess.aThreadDefaults)
    if (slot.hThread != nullptr && WaitForSingleObject(slot.hThread, 0) == WAIT_OBJECT_0)
      FreeSlot(slot);
}

QNThreadDefault* FindFreeSlot() {
  for (QNThreadDefault& slot : g_qnProcess.aThreadDefaults)
    if (slot.hThread == nullptr) return &slot;
  return nullptr;
}

void* SetThreadDefault(void* pRecord, BOOL bComponent) {
  SweepEndedThreads();
  const DWORD dwThreadId = GetCurrentThreadId();
  if (QNThreadDefault* pSlot = QNFindThreadSlot(dwThreadId)) {
    void* pPrevious;
    if (bComponent)
      pPrevious = std::exchange(pSlot->pcp, static_cast<QN_COMPONENT*>(pRecord));
    else
      pPrevious = std::exchange(pSlot->pcx, static_cast<QN_CONTEXT*>(pRecord));
    if (pSlot->pcp == nullptr && pSlot->pcx == nullptr) FreeSlot(*pSlot);
    return pPrevious;
  }
  if (pRecord == nullptr) return nullptr;
  QNThreadDefault* pSlot = FindFreeSlot();
  if (pSlot == nullptr) {
    QNLogInternal(QN_MSG_TOO_MANY_THREADS);
    return nullptr;
  }
  HANDLE hThread = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &hThread, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    QNLogInternal(QN_MSG_DUPLICATE_FAILED);
    return nullptr;
  }
  *pSlot = QNThreadDefault{hThread, dwThreadId,
                           bComponent ? static_cast<QN_COMPONENT*>(pRecord) : nullptr,
                           bComponent ? nullptr : static_cast<QN_CONTEXT*>(pRecord)};
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record setters (mutex held)

void QNSetComponentRecordA(QN_COMPONENT* pcp, LPCSTR pszName, LPCSTR pszKey, BOOL bEnabled,
                           ULONG ulSuppressMask) {
  SetComponentRecord(pcp, pszName, pszKey, bEnabled, ulSuppressMask);
}

void QNSetComponentRecordW(QN_COMPONENT* pcp, LPCWSTR pszName, LPCWSTR pszKey, BOOL bEnabled,
                           ULONG ulSuppressMask) {
  SetComponentRecord(pcp, pszName, pszKey, bEnabled, ulSuppressMask);
}

void QNSetComponentRecordResW(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance,
                              LPCWSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask) {
  SetComponentRecordRes(pcp, ulNameStringId, hInstance, pszKey, bEnabled, ulSuppressMask);
}

void QNSetComponentRecordResA(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance,
                              LPCSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask) {
  SetComponentRecordRes(pcp, ulNameStringId, hInstance, pszKey, bEnabled, ulSuppressMask);
}

void QNSetContextRecordA(QN_CONTEXT* pcx, LPCSTR pszName, BOOL bEnabled, ULONG ulSuppressMask) {
  SetContextRecord(pcx, pszName, bEnabled, ulSuppressMask);
}

void QNSetContextRecordW(QN_CONTEXT* pcx, LPCWSTR pszName, BOOL bEnabled, ULONG ulSuppressMask) {
  SetContextRecord(pcx, pszName, bEnabled, ulSuppressMask);
}

void QNSetContextRecordRes(QN_CONTEXT* pcx, ULONG ulNameStringId, HINSTANCE hInstance,
                           BOOL bEnabled, ULONG ulSuppressMask) {
  if (!QNCatchAccessViolation([&] {
        StoreFlags(pcx, bEnabled, ulSuppressMask);
        LoadName(pcx->szName, ulNameStringId, hInstance);
      }))
    ReportContextFault(pcx, ulNameStringId);
}

// ---------------------------------------------------------------------------
// Offline setters: the library is not attached, so a fault is only counted
// in the process.

void QNSetComponentOffline(QN_COMPONENT* pcp, const void* pszName, const void* pszKey,
                           BOOL bEnabled, ULONG ulSuppressMask) {
  if (pcp == nullptr) return;
  if (!QNCatchAccessViolation([&] {
        if (pszName != nullptr) pcp->szName[0] = 0;
        if (pszKey != nullptr) pcp->szKey[0] = 0;
        pcp->bEnabled = bEnabled;
        pcp->ulSuppressMask = ulSuppressMask;
      }))
    g_qnProcess.lFailureCount.fetch_add(1);
}

void QNSetContextOffline(QN_CONTEXT* pcx, const void* pszName, BOOL bEnabled,
                         ULONG ulSuppressMask) {
  if (pcx == nullptr) return;
  if (!QNCatchAccessViolation([&] {
        if (pszName != nullptr) pcx->szName[0] = 0;
        pcx->bEnabled = bEnabled;
        pcx->ulSuppressMask = ulSuppressMask;
      }))
    g_qnProcess.lFailureCount.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Public setters

void QNSetComponentA(QN_COMPONENT* pcp, LPCSTR pszName, LPCSTR pszKey, BOOL bEnabled,
                     ULONG ulSuppressMask) {
  RunSetter(
      pcp, [&] { QNSetComponentRecordA(pcp, pszName, pszKey, bEnabled, ulSuppressMask); },
      [&] { QNSetComponentOffline(pcp, pszName, pszKey, bEnabled, ulSuppressMask); });
}

void QNSetComponentW(QN_COMPONENT* pcp, LPCWSTR pszName, LPCWSTR pszKey, BOOL bEnabled,
                     ULONG ulSuppressMask) {
  RunSetter(
      pcp, [&] { QNSetComponentRecordW(pcp, pszName, pszKey, bEnabled, ulSuppressMask); },
      [&] { QNSetComponentOffline(pcp, pszName, pszKey, bEnabled, ulSuppressMask); });
}

void QNSetContextA(QN_CONTEXT* pcx, LPCSTR pszName, BOOL bEnabled, ULONG ulSuppressMask) {
  RunSetter(
      pcx, [&] { QNSetContextRecordA(pcx, pszName, bEnabled, ulSuppressMask); },
      [&] { QNSetContextOffline(pcx, pszName, bEnabled, ulSuppressMask); });
}

void QNSetContextW(QN_CONTEXT* pcx, LPCWSTR pszName, BOOL bEnabled, ULONG ulSuppressMask) {
  RunSetter(
      pcx, [&] { QNSetContextRecordW(pcx, pszName, bEnabled, ulSuppressMask); },
      [&] { QNSetContextOffline(pcx, pszName, bEnabled, ulSuppressMask); });
}

// Offline, a resource setter always empties the name: it passes an empty
// string in place of the name it cannot load.
void QNSetComponentResW(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance,
                        LPCWSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask) {
  RunSetter(
      pcp,
      [&] {
        QNSetComponentRecordResW(pcp, ulNameStringId, hInstance, pszKey, bEnabled, ulSuppressMask);
      },
      [&] { QNSetComponentOffline(pcp, u"", pszKey, bEnabled, ulSuppressMask); });
}

void QNSetComponentResA(QN_COMPONENT* pcp, ULONG ulNameStringId, HINSTANCE hInstance, LPCSTR pszKey,
                        BOOL bEnabled, ULONG ulSuppressMask) {
  RunSetter(
      pcp,
      [&] {
        QNSetComponentRecordResA(pcp, ulNameStringId, hInstance, pszKey, bEnabled, ulSuppressMask);
      },
      [&] { QNSetComponentOffline(pcp, "", pszKey, bEnabled, ulSuppressMask); });
}

void QNSetContextRes(QN_CONTEXT* pcx, ULONG ulNameStringId, HINSTANCE hInstance, BOOL bEnabled,
                     ULONG ulSuppressMask) {
  RunSetter(
      pcx, [&] { QNSetContextRecordRes(pcx, ulNameStringId, hInstance, bEnabled, ulSuppressMask); },
      [&] { QNSetContextOffline(pcx, u"", bEnabled, ulSuppressMask); });
}

// ---------------------------------------------------------------------------
// Defaults

QN_COMPONENT* QNSetDefaultComponent(QN_COMPONENT* pcp, ULONG ulOption) {
  return SetDefaultRecord(pcp, ulOption);
}

QN_CONTEXT* QNSetDefaultContext(QN_CONTEXT* pcx, ULONG ulOption) {
  return SetDefaultRecord(pcx, ulOption);
}

void* QNSetDefault(void* pRecord, ULONG ulOption, BOOL bComponent) {
  QNProcessState& process = g_qnProcess;
  switch (ulOption) {
    case QN_DEFAULT_PROCESS:
      if (bComponent) return std::exchange(process.pcpDefault, static_cast<QN_COMPONENT*>(pRecord));
      return std::exchange(process.pcxDefault, static_cast<QN_CONTEXT*>(pRecord));
    case QN_DEFAULT_THREAD:
      return SetThreadDefault(pRecord, bComponent);
    default:
      QNLogInternal(QN_MSG_INVALID_OPTION, static_cast<int>(ulOption));
      return nullptr;
  }
}
