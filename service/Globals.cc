// The service's diagnostics and process-wide objects: the current object of
// each thread, the debug switch, the service's logging components and its
// ReportError, the type codes, the building of variable sets, the global
// object with its lists, and the static objects in their fixed order.
#include "Globals.h"

#include <cstdarg>

#include "ConnectString.h"
#include "TextCopy.h"
#include "vlt/text.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"Globals";

struct CurrentObject {
  int nKind;
  LPCWSTR pszType;
  LPCWSTR pszName;
};
thread_local CurrentObject t_current = {KIND_SERVICE, nullptr, nullptr};

// By kind.
constexpr LPCWSTR kComponentPrefixes[] = {u"VLT.TZ", u"VLT.TORVIK", u"VLT.SK"};
constexpr LPCWSTR kProcessNames[] = {u"Torvik / Skerra", u"Torvik", u"Skerra"};

constexpr LPCWSTR kTaskTypeCodes[kNumTaskTypes] = {u"CE", u"SE", u"EL", u"EN"};
constexpr LPCWSTR kEventTypeCodes[kNumEventTypes] = {u"SW", u"CTR", u"FI", u"SI"};

// QNLogExW's offset that the library computes.
constexpr LONG kComputedGMTOffset = -32768;

}  // namespace

// ---------------------------------------------------------------------------
// Current object

CObjectContext::CObjectContext(int nKind, LPCWSTR pszType, LPCWSTR pszName)
    : m_nKindPrev(t_current.nKind),
      m_pszTypePrev(t_current.pszType),
      m_pszNamePrev(t_current.pszName) {
  t_current = {nKind, pszType, pszName};
}

CObjectContext::~CObjectContext() { t_current = {m_nKindPrev, m_pszTypePrev, m_pszNamePrev}; }

// ---------------------------------------------------------------------------
// Debug switch and components

BOOL IsDebugEnabled() {
  static const BOOL bEnabled = [] {
    const BOOL bExists = RegKeyExists(HKEY_LOCAL_MACHINE, kDebugSwitchKey);
    // Every component of the service is made with this answer: without the
    // switch no record through the defaults can pass.
    SetDefaultRecordsEnabled(bExists);
    return bExists;
  }();
  return bEnabled;
}

LPCWSTR TypeCode(LPCWSTR pszTypeName) {
  int i = FindStringIndex(pszTypeName, kTaskTypeNames, kNumTaskTypes);
  if (i >= 0) return kTaskTypeCodes[i];
  i = FindStringIndex(pszTypeName, kEventTypeNames, kNumEventTypes);
  return i >= 0 ? kEventTypeCodes[i] : nullptr;
}

std::u16string ComponentName(int nKind, LPCWSTR pszType, LPCWSTR pszName) {
  LPCWSTR pszPrefix = kComponentPrefixes[nKind];
  if (pszType == nullptr) return pszPrefix;
  if (pszName == nullptr) return FormatString(u"%s.%s", pszPrefix, TypeCode(pszType));
  return FormatString(u"%s.%s.%s", pszPrefix, TypeCode(pszType), pszName);
}

std::u16string HandlerComponentName(int nKind, LPCWSTR pszHandlerName) {
  return FormatString(u"%s.<%s>", kComponentPrefixes[nKind], pszHandlerName);
}

CServiceComponent::CServiceComponent(LPCWSTR pszName, ULONG ulOption)
    : QNComponent(pszName, kServiceComponentKey, IsDebugEnabled(), 0, ulOption) {}

// ---------------------------------------------------------------------------
// The service's error report

void ReportError(LPCWSTR pszFile, int nLine, ULONG ulMsgType, DWORD dwMsgId, LPCWSTR pszFormat,
                 ...) {
  const CurrentObject current = t_current;
  const std::u16string strComponent =
      ComponentName(current.nKind, current.pszType, current.pszName);
  va_list args;
  va_start(args, pszFormat);
  const std::u16string strText = vlt::FormatV(pszFormat, args);
  va_end(args);

  // Through the defaults: written only with the debug switch on.
  LogThroughDefaults(pszFile, nLine, ulMsgType, u"#%d: %s", dwMsgId, strText.c_str());

  // Always written: its component has the service's name but an empty key
  // and is always enabled; the origin fields name the current object. The
  // text is data, never a format, so a "%" in it stays as it is.
  const std::u16string strMessage =
      FormatString(u"#%d: %s  See error appendix in online help.", dwMsgId, strText.c_str());
  LPCWSTR pszName = current.pszName != nullptr ? current.pszName : u"";
  QN_CONTEXT cx;
  QNSetContextW(&cx, pszName, TRUE, 0);
  QN_COMPONENT cp;
  QNSetComponentW(&cp, strComponent.c_str(), u"", TRUE, 0);
  const DWORD dwNoId = 0;
  QNLogExW(&dwNoId, &dwNoId, kProcessNames[current.nKind],
           current.pszType != nullptr ? current.pszType : u"", nullptr, 0, 0, kComputedGMTOffset,
           &cp, &cx, pszName, dwMsgId, ulMsgType, u"%s", strMessage.c_str());
}

void ReportGuardedException(LPCWSTR pszFile, int nLine, DWORD dwExceptionCode) {
  ReportError(pszFile, nLine, MT_ERROR, 1,
              u"An exception of type 0x%X has occurred in the Torvik and Skerra NT service.",
              dwExceptionCode);
}

// ---------------------------------------------------------------------------
// Building variable sets

CVariableSet::CVariableSet(LPCWSTR pszName, CVariableSet* pParent, WCHAR chListSep,
                           WCHAR chListEscape, WCHAR chListQuote, WCHAR chTokenDelim,
                           WCHAR chTokenEscape, WCHAR chTokenQuote)
    : CVariableSet(std::pmr::new_delete_resource(), pszName, pParent, chListSep, chListEscape,
                   chListQuote, chTokenDelim, chTokenEscape, chTokenQuote) {}

CVariableSet::CVariableSet(std::pmr::memory_resource* pResource, LPCWSTR pszName,
                           CVariableSet* pParent, WCHAR chListSep, WCHAR chListEscape,
                           WCHAR chListQuote, WCHAR chTokenDelim, WCHAR chTokenEscape,
                           WCHAR chTokenQuote)
    : m_szListSep{chListSep, 0},
      m_szListEscape{chListEscape, 0},
      m_szListQuote{chListQuote, 0},
      m_pParent(pParent),
      m_szTokenDelim{chTokenDelim, 0},
      m_szTokenEscape{chTokenEscape, 0},
      m_szTokenQuote{chTokenQuote, 0},
      m_strName(pszName != nullptr ? pszName : u""),
      m_mapTokens(pResource) {}

void CVariableSet::AddToken(LPCWSTR pszName, LPCWSTR pszValue, BOOL bOverwrite) {
  CContextScope scope(u"TS", m_strName.c_str(), u"+");
  if (pszName == nullptr) pszName = u"";
  // A delivered record's text that cannot be read faults in our own loop,
  // which unwinds to the handler's guard; inside the standard library's
  // noexcept helpers the fault would end the process.
  const std::u16string_view value(pszValue, vlt::StrLen(pszValue));
  // Masking costs a pass and a string: only for a trace that can be written.
  if (AreDefaultRecordsEnabled())
    LogThroughDefaults(THIS_FILE, __LINE__, MT_TRACE, u"Adding token: <%s>=<%s>", pszName,
                       MaskPasswords(value).c_str());
  // bOverwrite decides only whether the environment suppresses the value;
  // an entry of the set is replaced either way.
  if (!bOverwrite && EnvironmentValue(pszName) != nullptr) return;
  std::pmr::u16string strName(pszName, m_mapTokens.get_allocator());
  ToUpperInPlace(strName.data(), strName.size());
  auto [it, bAdded] = m_mapTokens.try_emplace(std::move(strName), value);
  if (!bAdded) it->second = value;
}

// ---------------------------------------------------------------------------
// The global object and its lists

void CTaskList::DeleteAll() {
  for (CTask* pTask : *this) delete pTask;
  clear();
}

void CEventDef::ProcessEvent(const tagQN_LOG_MESSAGE&, LPCWSTR) {
  ReportError(u"Events", __LINE__, MT_CONFIG_ERROR, 1, u"Virtual method called for event: <%s>.",
              FullName().c_str());
}

void CEventDefList::DeleteAll() {
  for (CEventDef* pEventDef : *this) delete pEventDef;
  clear();
}

CGlobals::CGlobals()
    : m_apszTaskTypes(kTaskTypeNames),
      m_apszEventTypes(kEventTypeNames),
      m_vsRoot(u"TRK", nullptr),
      m_bStop(FALSE) {}

CGlobals::~CGlobals() {
  m_aptrTasks.DeleteAll();
  m_aptrEventDefs.DeleteAll();
}

// ---------------------------------------------------------------------------
// Static objects (see the order in Globals.h)

TQ_INIT_ORDER(kInitServiceComponent) CServiceComponent g_compService(u"VLT.TZ", QN_DEFAULT_PROCESS);
TQ_INIT_ORDER(kInitGlobals) CGlobals g_globals;
