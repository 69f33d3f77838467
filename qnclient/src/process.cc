// The record state as the writers read it: the process information filled
// at attach, the lookup of the calling thread's defaults and the write
// filter. The setters that change the defaults live in components.cc.
#include <cstring>

#include "faults.h"
#include "paths.h"
#include "recordstate.h"
#include "vlt/handle.h"
#include "vlt/text.h"

QNProcessState g_qnProcess;

namespace {

template <size_t N>
void StoreText(WCHAR (&szTarget)[N], LPCWSTR psz) {
  std::memcpy(szTarget, psz, (vlt::StrLen(psz) + 1) * sizeof(WCHAR));
}

// A path into a 260-unit record field: the module that holds pAddress, or
// the program when it is null. UTF-16 on NT; on Windows 9x the ANSI path,
// converted. pszUnknown when there is none. Returns its length.
DWORD StorePath(WCHAR (&szPath)[MAX_PATH], BOOL bIsNT, const void* pAddress, LPCWSTR pszUnknown) {
  if (bIsNT) {
    if (pAddress != nullptr)
      QNGetModulePathW(szPath, pAddress, MAX_PATH);
    else
      QNGetProcessPathW(szPath, MAX_PATH);
  } else {
    CHAR szAnsi[MAX_PATH];
    if (pAddress != nullptr)
      QNGetModulePathA(szAnsi, pAddress, MAX_PATH);
    else
      QNGetProcessPathA(szAnsi, MAX_PATH);
    if (MultiByteToWideChar(CP_ACP, MB_COMPOSITE, szAnsi, -1, szPath, MAX_PATH) == 0) szPath[0] = 0;
  }
  if (szPath[0] == 0) StoreText(szPath, pszUnknown);
  return static_cast<DWORD>(vlt::StrLen(szPath));
}

}  // namespace

void QNInitProcessInfo(BOOL bIsNT) {
  g_qnProcess.cchProcessPath = StorePath(g_qnProcess.szProcessPath, bIsNT, nullptr,
                                         g_apszInternalMessagesW[QN_MSG_UNKNOWN_PROCESS]);
  // The module that holds this code: the program itself when the library is
  // linked into it, a shared library when it lives in one.
  g_qnProcess.cchModulePath =
      StorePath(g_qnProcess.szModulePath, bIsNT, reinterpret_cast<const void*>(&QNInitialize),
                g_apszInternalMessagesW[QN_MSG_UNKNOWN_MODULE]);

  QN_COMPONENT& cp = g_qnProcess.cpLibrary;
  StoreText(cp.szName, g_apszInternalMessagesW[QN_MSG_LIBRARY_COMPONENT]);
  StoreText(cp.szKey, g_apszInternalMessagesW[QN_MSG_EMPTY]);
  cp.bEnabled = 1;
  cp.ulSuppressMask = 0;
  QN_CONTEXT& cx = g_qnProcess.cxLibrary;
  StoreText(cx.szName, g_apszInternalMessagesW[QN_MSG_EMPTY]);
  cx.bEnabled = 1;
  cx.ulSuppressMask = 0;
}

void QNCloseThreadDefaults() {
  for (QNThreadDefault& slot : g_qnProcess.aThreadDefaults) {
    if (slot.hThread == nullptr) continue;
    CloseHandle(slot.hThread);
    slot = QNThreadDefault{};
  }
}

QNThreadDefault* QNFindThreadSlot(DWORD dwThreadId) {
  for (QNThreadDefault& slot : g_qnProcess.aThreadDefaults) {
    if (slot.hThread != nullptr && slot.dwThreadId == dwThreadId) return &slot;
  }
  return nullptr;
}

namespace {

template <class Record>
BOOL Passes(const Record* p, ULONG ulMsgType) {
  return p == nullptr || (p->bEnabled != 0 && (p->ulSuppressMask & ulMsgType) == 0);
}

}  // namespace

BOOL QNResolveAndFilter(const QN_COMPONENT*& pcp, const QN_CONTEXT*& pcx, ULONG ulMsgType) {
  if (pcp == nullptr || pcx == nullptr) {
    // One lookup serves both: the first matching slot is the same for each.
    const QNThreadDefault* slot = QNFindThreadSlot(GetCurrentThreadId());
    if (pcp == nullptr)
      pcp = slot != nullptr && slot->pcp != nullptr ? slot->pcp : g_qnProcess.pcpDefault;
    if (pcx == nullptr)
      pcx = slot != nullptr && slot->pcx != nullptr ? slot->pcx : g_qnProcess.pcxDefault;
  }
  return Passes(pcp, ulMsgType) && Passes(pcx, ulMsgType);
}
