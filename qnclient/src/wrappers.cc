// QNComponent, QNContext, QNLogHandle and QNScope: the library's plain
// interface as objects that live on the stack or as members.
//
// A component or context object made with a default option holds that
// default for exactly its lifetime and puts back what it replaced, so nested
// objects hand the defaults back in reverse order. A log handle's switch and
// mask are atomics tested before the library is touched, so a handle shared
// by threads can be switched while they log.
#include <type_traits>

#include "accessviolation.h"
#include "faults.h"
#include "libstate.h"
#include "recordstate.h"
#include "writer.h"

namespace {

// The flags of a record as they are now, read under the same guard as the
// setters write them: a bad record attached to an object then reaches the
// setter, whose handler counts and reports it, instead of faulting here.
struct Flags {
  // These zeros are what CurrentFlags returns when the guarded read of the record does not
  // complete, so a setter called afterwards writes the record as disabled with an empty mask.
  BOOL bEnabled = 0;
  ULONG ulSuppressMask = 0;
};

template <class Record>
Flags CurrentFlags(const Record* p) {
  Flags flags;
  // Both fields are read into a temporary before flags is assigned, so a fault on the second read
  // leaves flags at its zero values rather than half filled.
  QNCatchAccessViolation([&] { flags = {p->bEnabled, p->ulSuppressMask}; });
  return flags;
}

// The naming constructors' steps: the record setter with the mutex held and
// the default; while the library is unavailable, an empty name and key and
// no default.
template <class Record>
constexpr BOOL kIsComponent = std::is_same_v<Record, QN_COMPONENT>;

// Returns the default that QNSetDefault replaced, or nullptr when no default was installed; the
// caller keeps the result as its previous default and hands it back in its destructor.
template <class Record, class SetRecord>
Record* NameRecord(Record* p, ULONG ulOption, BOOL bEnabled, ULONG ulSuppressMask,
                   SetRecord setRecord) {
  // If the library is not ready, or the entry guard does not get the mutex, control falls through
  // to the offline setter below.
  if (QNIsReady()) {
    QNEntryGuard guard;
    if (guard.HoldsMutex()) {
      setRecord();
      // With QN_DEFAULT_NONE the record is named but no default is touched, and the destructor
      // skips the restore for this option.
      if (ulOption == QN_DEFAULT_NONE) return nullptr;
      return static_cast<Record*>(QNSetDefault(p, ulOption, kIsComponent<Record>));
    }
  }
  // The offline setters take u"" literals through const void*, so the name and key are set empty
  // while the caller's bEnabled and ulSuppressMask are still stored in the record.
  if constexpr (kIsComponent<Record>)
    QNSetComponentOffline(p, u"", u"", bEnabled, ulSuppressMask);
  else
    QNSetContextOffline(p, u"", bEnabled, ulSuppressMask);
  // The offline path installs no default, so pcpPrev or pcxPrev stays null, and for an option
  // other than QN_DEFAULT_NONE the destructor later passes that null to the default setter.
  return nullptr;
}

// The attaching constructors' default; the record itself is left alone.
template <class Record>
Record* AttachRecord(Record* p, ULONG ulOption) {
  // Attaching never writes the caller's record; only the default is set, and only when an option
  // is given, the library is ready and the guard holds the mutex.
  if (ulOption == QN_DEFAULT_NONE || !QNIsReady()) return nullptr;
  QNEntryGuard guard;
  if (!guard.HoldsMutex()) return nullptr;
  return static_cast<Record*>(QNSetDefault(p, ulOption, kIsComponent<Record>));
}

template <class CharT>
const CharT* OrEmpty(const CharT* psz) {
  // One static empty string per character type, so OrEmpty can return a pointer that outlives the
  // call.
  static constexpr CharT szEmpty[1] = {};
  return psz != nullptr ? psz : szEmpty;
}

}  // namespace

// ---------------------------------------------------------------------------
// QNComponent

QNComponent::QNComponent(LPCSTR pszName, LPCSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask,
                         ULONG ulOption)
    : pcp(&cp), pcpPrev(nullptr), ulOption(ulOption) {
  // The lambda runs only inside NameRecord while the guard holds the mutex; pcp points at the
  // member cp, so the object names its own record.
  pcpPrev = NameRecord(pcp, ulOption, bEnabled, ulSuppressMask, [&] {
    QNSetComponentRecordA(pcp, OrEmpty(pszName), OrEmpty(pszKey), bEnabled, ulSuppressMask);
  });
}

QNComponent::QNComponent(LPCWSTR pszName, LPCWSTR pszKey, BOOL bEnabled, ULONG ulSuppressMask,
                         ULONG ulOption)
    : pcp(&cp), pcpPrev(nullptr), ulOption(ulOption) {
  pcpPrev = NameRecord(pcp, ulOption, bEnabled, ulSuppressMask, [&] {
    QNSetComponentRecordW(pcp, OrEmpty(pszName), OrEmpty(pszKey), bEnabled, ulSuppressMask);
  });
}

QNComponent::QNComponent(ULONG ulNameStringId, HINSTANCE hInstance, LPCSTR pszKey, BOOL bEnabled,
                         ULONG ulSuppressMask, ULONG ulOption)
    : pcp(&cp), pcpPrev(nullptr), ulOption(ulOption) {
  pcpPrev = NameRecord(pcp, ulOption, bEnabled, ulSuppressMask, [&] {
    QNSetComponentRecordResA(pcp, ulNameStringId, hInstance, OrEmpty(pszKey), bEnabled,
                             ulSuppressMask);
  });
}

QNComponent::QNComponent(ULONG ulNameStringId, HINSTANCE hInstance, LPCWSTR pszKey, BOOL bEnabled,
                         ULONG ulSuppressMask, ULONG ulOption)
    : pcp(&cp), pcpPrev(nullptr), ulOption(ulOption) {
  pcpPrev = NameRecord(pcp, ulOption, bEnabled, ulSuppressMask, [&] {
    QNSetComponentRecordResW(pcp, ulNameStringId, hInstance, OrEmpty(pszKey), bEnabled,
                             ulSuppressMask);
  });
}

// The attached record is the caller's and must outlive this object; with a null pcpAttach every
// setter below returns at once, and the two that return values return 0.
QNComponent::QNComponent(QN_COMPONENT* pcpAttach, ULONG ulOption)
    : pcp(pcpAttach), pcpPrev(nullptr), ulOption(ulOption) {
  pcpPrev = AttachRecord(pcp, ulOption);
}

// Putting back pcpPrev with the same option is what lets nested objects restore defaults in
// reverse order of construction.
QNComponent::~QNComponent() {
  if (ulOption != QN_DEFAULT_NONE) QNSetDefaultComponent(pcpPrev, ulOption);
}

// The flags are read back first and passed again unchanged, with null for the key, so that only
// the name is meant to change.
void QNComponent::SetName(LPCSTR pszName) {
  if (pcp == nullptr) return;
  const Flags flags = CurrentFlags(pcp);
  QNSetComponentA(pcp, pszName, nullptr, flags.bEnabled, flags.ulSuppressMask);
}

void QNComponent::SetName(LPCWSTR pszName) {
  if (pcp == nullptr) return;
  const Flags flags = CurrentFlags(pcp);
  QNSetComponentW(pcp, pszName, nullptr, flags.bEnabled, flags.ulSuppressMask);
}

// The resource name always goes through the ANSI resource setter, with a null key and the current
// flags.
void QNComponent::SetNameRes(ULONG ulNameStringId, HINSTANCE hInstance) {
  if (pcp == nullptr) return;
  const Flags flags = CurrentFlags(pcp);
  QNSetComponentResA(pcp, ulNameStringId, hInstance, nullptr, flags.bEnabled, flags.ulSuppressMask);
}

void QNComponent::SetKey(LPCWSTR pszKey) {
  if (pcp == nullptr) return;
  const Flags flags = CurrentFlags(pcp);
  QNSetComponentW(pcp, nullptr, pszKey, flags.bEnabled, flags.ulSuppressMask);
}

void QNComponent::SetKey(LPCSTR pszKey) {
  if (pcp == nullptr) return;
  const Flags flags = CurrentFlags(pcp);
  QNSetComponentA(pcp, nullptr, pszKey, flags.bEnabled, flags.ulSuppressMask);
}

// Returns the mask read just before the change, or 0 without a record; the write goes through the
// wide setter with both strings null.
ULONG QNComponent::SetSuppressMask(ULONG ulSuppressMask) {
  if (pcp == nullptr) return 0;
  const Flags flags = CurrentFlags(pcp);
  QNSetComponentW(pcp, nullptr, nullptr, flags.bEnabled, ulSuppressMask);
  return flags.ulSuppressMask;
}

// Returns the switch as it was before, read under the guard; 0 when there is no record.
BOOL QNComponent::SetEnabled(BOOL bEnabled) {
  if (pcp == nullptr) return 0;
  const Flags flags = CurrentFlags(pcp);
  QNSetComponentW(pcp, nullptr, nullptr, bEnabled, flags.ulSuppressMask);
  return flags.bEnabled;
}

// ---------------------------------------------------------------------------
// QNContext

QNContext::QNContext(LPCSTR pszName, BOOL bEnabled, ULONG ulSuppressMask, ULONG ulOption)
    : pcx(&cx), pcxPrev(nullptr), ulOption(ulOption) {
  pcxPrev = NameRecord(pcx, ulOption, bEnabled, ulSuppressMask, [&] {
    QNSetContextRecordA(pcx, OrEmpty(pszName), bEnabled, ulSuppressMask);
  });
}

QNContext::QNContext(LPCWSTR pszName, BOOL bEnabled, ULONG ulSuppressMask, ULONG ulOption)
    : pcx(&cx), pcxPrev(nullptr), ulOption(ulOption) {
  pcxPrev = NameRecord(pcx, ulOption, bEnabled, ulSuppressMask, [&] {
    QNSetContextRecordW(pcx, OrEmpty(pszName), bEnabled, ulSuppressMask);
  });
}

QNContext::QNContext(ULONG ulNameStringId, HINSTANCE hInstance, BOOL bEnabled, ULONG ulSuppressMask,
                     ULONG ulOption)
    : pcx(&cx), pcxPrev(nullptr), ulOption(ulOption) {
  pcxPrev = NameRecord(pcx, ulOption, bEnabled, ulSuppressMask, [&] {
    QNSetContextRecordRes(pcx, ulNameStringId, hInstance, bEnabled, ulSuppressMask);
  });
}

// Same steps as the attaching component constructor: the caller's context is left as it is and
// only the default may change.
QNContext::QNContext(QN_CONTEXT* pcxAttach, ULONG ulOption)
    : pcx(pcxAttach), pcxPrev(nullptr), ulOption(ulOption) {
  pcxPrev = AttachRecord(pcx, ulOption);
}

// Hands back the context default this object replaced, in reverse order of nesting.
QNContext::~QNContext() {
  if (ulOption != QN_DEFAULT_NONE) QNSetDefaultContext(pcxPrev, ulOption);
}

// As for the component setters: the current flags are written again so that only the name changes.
void QNContext::SetName(LPCSTR pszName) {
  if (pcx == nullptr) return;
  const Flags flags = CurrentFlags(pcx);
  QNSetContextA(pcx, pszName, flags.bEnabled, flags.ulSuppressMask);
}

void QNContext::SetName(LPCWSTR pszName) {
  if (pcx == nullptr) return;
  const Flags flags = CurrentFlags(pcx);
  QNSetContextW(pcx, pszName, flags.bEnabled, flags.ulSuppressMask);
}

void QNContext::SetNameRes(ULONG ulNameStringId, HINSTANCE hInstance) {
  if (pcx == nullptr) return;
  const Flags flags = CurrentFlags(pcx);
  QNSetContextRes(pcx, ulNameStringId, hInstance, flags.bEnabled, flags.ulSuppressMask);
}

// Returns the previous mask; a null name keeps the wide setter to flags only.
ULONG QNContext::SetSuppressMask(ULONG ulSuppressMask) {
  if (pcx == nullptr) return 0;
  const Flags flags = CurrentFlags(pcx);
  QNSetContextW(pcx, nullptr, flags.bEnabled, ulSuppressMask);
  return flags.ulSuppressMask;
}

// Returns the previous switch, or 0 with no record attached.
BOOL QNContext::SetEnabled(BOOL bEnabled) {
  if (pcx == nullptr) return 0;
  const Flags flags = CurrentFlags(pcx);
  QNSetContextW(pcx, nullptr, bEnabled, flags.ulSuppressMask);
  return flags.bEnabled;
}

// ---------------------------------------------------------------------------
// QNLogHandle

QNLogHandle::QNLogHandle(const QN_COMPONENT* pcpLog, const QN_CONTEXT* pcxLog, BOOL bEnabledLog,
                         ULONG ulSuppressMaskLog)
    : pcp(nullptr), pcx(nullptr), bEnabled(1), ulSuppressMask(0) {
  // Until the library is ready and the mutex is held, the handle keeps null records, enabled and
  // mask 0, so the writer resolves its records to the thread's or process's defaults.
  if (!QNIsReady()) return;
  QNEntryGuard guard;
  if (!guard.HoldsMutex()) return;
  pcp = pcpLog;
  pcx = pcxLog;
  bEnabled = bEnabledLog;
  ulSuppressMask = ulSuppressMaskLog;
}

// exchange returns the old mask and is atomic, so threads logging through the handle see either
// the old or the new mask, never a mix.
ULONG QNLogHandle::SetSuppressMask(ULONG ulNewMask) { return ulSuppressMask.exchange(ulNewMask); }

BOOL QNLogHandle::SetEnabled(BOOL bNewEnabled) { return bEnabled.exchange(bNewEnabled); }

namespace {

// The handle's own test, before anything of the library is touched, then the
// writer with the normalised type inside the entry guard.
template <class Write>
void WriteThroughHandle(ULONG ulMsgType, BOOL bEnabled, ULONG ulSuppressMask, Write write) {
  // The handle filters on the normalised type, the same value the writer later receives.
  const ULONG ulType = QNNormalizeMsgType(ulMsgType);
  // A normalised type of 1 is never written; otherwise, for example, a mask of 0x4 drops type 0x4
  // but lets type 0x2 through.
  if (ulType == 1 || !bEnabled || (ulType & ulSuppressMask) != 0) return;
  if (!QNIsReady()) return;
  QNEntryGuard guard;
  // When the guard does not get the mutex the record is dropped without any report.
  if (guard.HoldsMutex()) write(ulType);
}

}  // namespace

void QNLogHandle::Log(LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCSTR pszFormat, ...) {
  // args is used only inside the lambda, which runs before va_end, so the list is never read after
  // it ends.
  va_list args;
  va_start(args, pszFormat);
  WriteThroughHandle(ulMsgType, bEnabled, ulSuppressMask, [&](ULONG ulType) {
    QNWriteMessageA(pcp, pcx, pszFile, ulLine, ulType, pszFormat, args);
  });
  va_end(args);
}

void QNLogHandle::Log(LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  WriteThroughHandle(ulMsgType, bEnabled, ulSuppressMask, [&](ULONG ulType) {
    QNWriteMessageW(pcp, pcx, pszFile, ulLine, ulType, pszFormat, args);
  });
  va_end(args);
}

void QNLogHandle::LogRes(LPCSTR pszFile, ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance,
                         ULONG ulMsgStringId, ...) {
  va_list args;
  va_start(args, ulMsgStringId);
  WriteThroughHandle(ulMsgType, bEnabled, ulSuppressMask, [&](ULONG ulType) {
    QNWriteMessageResA(pcp, pcx, pszFile, ulLine, ulType, hInstance, ulMsgStringId, args);
  });
  va_end(args);
}

void QNLogHandle::LogRes(LPCWSTR pszFile, ULONG ulLine, ULONG ulMsgType, HINSTANCE hInstance,
                         ULONG ulMsgStringId, ...) {
  va_list args;
  va_start(args, ulMsgStringId);
  WriteThroughHandle(ulMsgType, bEnabled, ulSuppressMask, [&](ULONG ulType) {
    QNWriteMessageResW(pcp, pcx, pszFile, ulLine, ulType, hInstance, ulMsgStringId, args);
  });
  va_end(args);
}

// ---------------------------------------------------------------------------
// QNScope

namespace {

// One of the two scope records, in the width the scope was made with.
template <class CharT>
void LogScope(QNLogHandle* pHandle, const void* pszFile, ULONG ulLine, ULONG ulMsgType,
              QNInternalMessage nText, const void* pszScopeName) {
  // The file and scope name are stored as const void*, so the width chosen by the template decides
  // how they are read.
  const auto psz = static_cast<const CharT*>(pszFile);
  const CharT* pszFormat = QNInternalText<CharT>(nText);
  const auto pszName = static_cast<const CharT*>(pszScopeName);
  // Without a handle the record goes to the default log functions, so no handle switch or mask is
  // tested here.
  if (pHandle != nullptr)
    pHandle->Log(psz, ulLine, ulMsgType, pszFormat, pszName);
  else if constexpr (std::is_same_v<CharT, WCHAR>)
    QNLogDefaultW(psz, ulLine, ulMsgType, pszFormat, pszName);
  else
    QNLogDefaultA(psz, ulLine, ulMsgType, pszFormat, pszName);
}

}  // namespace

// The scope name is replaced by an empty string when null, so the format's argument is always a
// valid string; the file pointer is passed as given.
QNScope::QNScope(LPCSTR pszFileScope, ULONG ulLineScope, ULONG ulMsgTypeScope, LPCSTR pszName,
                 QNLogHandle* pHandleScope)
    : bWide(0),
      pHandle(pHandleScope),
      ulLine(ulLineScope),
      ulMsgType(ulMsgTypeScope),
      pszFile(pszFileScope),
      pszScopeName(OrEmpty(pszName)) {
  // The entering record is written as the constructor finishes, with the same file, line and type
  // that the leaving record reuses.
  LogScope<char>(pHandle, pszFile, ulLine, ulMsgType, QN_MSG_ENTERING_SCOPE, pszScopeName);
}

QNScope::QNScope(LPCWSTR pszFileScope, ULONG ulLineScope, ULONG ulMsgTypeScope, LPCWSTR pszName,
                 QNLogHandle* pHandleScope)
    : bWide(1),
      pHandle(pHandleScope),
      ulLine(ulLineScope),
      ulMsgType(ulMsgTypeScope),
      pszFile(pszFileScope),
      pszScopeName(OrEmpty(pszName)) {
  LogScope<WCHAR>(pHandle, pszFile, ulLine, ulMsgType, QN_MSG_ENTERING_SCOPE, pszScopeName);
}

// bWide, set by the constructor, picks the width again because the stored pointers have lost their
// type.
QNScope::~QNScope() {
  if (bWide)
    LogScope<WCHAR>(pHandle, pszFile, ulLine, ulMsgType, QN_MSG_LEAVING_SCOPE, pszScopeName);
  else
    LogScope<char>(pHandle, pszFile, ulLine, ulMsgType, QN_MSG_LEAVING_SCOPE, pszScopeName);
}
