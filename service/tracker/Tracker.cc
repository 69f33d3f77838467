// The event tracker's start-up and its handler objects.
#include "Tracker.h"

#include <memory>
#include <vector>

#include "EventCTR.h"
#include "EventSW.h"
#include "Events.h"
#include "FileEvent.h"
#include "SocketEvent.h"
#include "TSTQ.h"
#include "vlt/seh.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"Tracker";

// A STOP handler holds every batch this long before its first record.
constexpr DWORD kStopWaitMs = 3000;

// Either a backslash or a colon separates two parts, so "Message Counting\Two:INC" and "Message
// Counting:Two:DEC" both split into type, name and qualifier.
constexpr WCHAR kInitStringDelimiters[] = u"\\:";

// The qualifiers of a handler of Message Timing and of Message Counting, and
// the error of an init string without one of them.
struct QualifierRule {
  DWORD dwError;
  LPCWSTR pszFirst;
  LPCWSTR pszSecond;
};
// Indexed by event type: a Message Timing handler needs START or STOP (error 910 otherwise), a
// Message Counting handler INC or DEC (error 920).
constexpr QualifierRule kQualifierRules[] = {{910, u"START", u"STOP"}, {920, u"INC", u"DEC"}};
// OnInitialize indexes kQualifierRules with the type position, so this assertion ties the table's
// order to the two type positions at compile time.
static_assert(kMessageTiming == 0 && kMessageCounting == 1, "kQualifierRules is by type");

// Defaults of the generated-record templates, in the order they are added.
constexpr EventTypeDefault kRootDefaults[] = {
    {u"LMMK#", u""},
    {u"LMPID#", u"0x00000000"},
    {u"LMTID#", u"0x00000000"},
    {u"LMCP#", u"$EventType$"},
    {u"LMCX#", u"$EventName$"},
    {u"LMMACH#", u"$ComputerName$"},
    {u"LMPROC#", u"Skerra"},
    {u"LMMOD#", u"$EventType$"},
    {u"LMFile#", u"$EventName$"},
    {u"LMLine#", u"0"},
};

// The definition of the type at position nType named pszName.
std::unique_ptr<CEventDef> NewEventDef(int nType, LPCWSTR pszName) {
  // Any position other than the three named makes a socket definition; the default case is what
  // serves Socket Interception.
  switch (nType) {
    case kMessageTiming:
      return std::make_unique<CTimingEventDef>(pszName);
    case kMessageCounting:
      return std::make_unique<CCountingEventDef>(pszName);
    case kFileInterception:
      return std::make_unique<CFileEventDef>(pszName);
    default:
      return std::make_unique<CSocketEventDef>(pszName);
  }
}

// Builds, loads and appends the definitions of one type; FALSE when the
// type key cannot be enumerated or a definition fails to load.
BOOL AddEventDefs(int nType) {
  LPCWSTR pszTypeName = kEventTypeNames[nType];
  CObjectContext object(KIND_EVENT_TRACKER, pszTypeName, nullptr);
  CServiceComponent component(ComponentName(KIND_EVENT_TRACKER, pszTypeName, nullptr).c_str(),
                              QN_DEFAULT_THREAD);
  const std::u16string strTypeKey = FormatString(u"%s\\%s", kEventRootKey, pszTypeName);
  // A type with no key under the event root simply has no definitions, which counts as success.
  if (!RegKeyExists(HKEY_LOCAL_MACHINE, strTypeKey.c_str())) return TRUE;
  std::vector<std::u16string> astrNames;
  // Failure to enumerate the definitions' keys ends the tracker's start-up with FALSE.
  if (EnumRegKeysAt(THIS_FILE, __LINE__, MT_ERROR, astrNames, HKEY_LOCAL_MACHINE,
                    strTypeKey.c_str()) != ERROR_SUCCESS)
    return FALSE;
  for (const std::u16string& strName : astrNames) {
    // The context and component are set per definition, so what Load logs is attributed to that
    // definition.
    CObjectContext definition(KIND_EVENT_TRACKER, pszTypeName, strName.c_str());
    CServiceComponent definitionComponent(
        ComponentName(KIND_EVENT_TRACKER, pszTypeName, strName.c_str()).c_str(), QN_DEFAULT_THREAD);
    std::unique_ptr<CEventDef> pEventDef = NewEventDef(nType, strName.c_str());
    // If Load fails, the unique_ptr deletes the definition, and definitions appended earlier stay
    // in the list; only a loaded definition is released into g_globals.m_aptrEventDefs, which
    // holds it from then on.
    if (!pEventDef->Load()) return FALSE;
    g_globals.m_aptrEventDefs.push_back(pEventDef.release());
  }
  return TRUE;
}

}  // namespace

BOOL InitEventTracker() {
  CObjectContext object(KIND_EVENT_TRACKER, nullptr, nullptr);
  CServiceComponent component(ComponentName(KIND_EVENT_TRACKER, nullptr, nullptr).c_str(),
                              QN_DEFAULT_THREAD);
  CContextScope scope(u"TRK", nullptr, u"i");
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Initializing Skerra...");
  // The root defaults are added with FALSE before any type initialises; they are the templates
  // every generated record falls back on.
  for (const EventTypeDefault& entry : kRootDefaults)
    g_globals.m_vsRoot.AddToken(entry.pszName, entry.pszValue, FALSE);

  // Types initialise in this order and the first failure skips the rest; InitSocketEventType, for
  // one, fails when the socket subsystem cannot start.
  if (!InitTimingEventType() || !InitCountingEventType() || !InitFileEventType() ||
      !InitSocketEventType())
    return FALSE;

  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Adding event defs...");
  // The loop runs in position order, so m_aptrEventDefs holds its definitions grouped by type, and
  // the first failing type stops the loading.
  for (int nType = 0; nType < kNumEventTypes; ++nType)
    if (!AddEventDefs(nType)) return FALSE;
  return TRUE;
}

// ---------------------------------------------------------------------------
// The handler object

HRESULT CTracker::OnInitialize(LPCWSTR pszName, LPCWSTR pszInitString) {
  const CHandlerCall call;
  // When the guard refuses entry, E_FAIL is returned before any member changes.
  if (!call.Entered()) return E_FAIL;
  m_strName = pszName != nullptr ? pszName : u"";
  if (pszInitString == nullptr) pszInitString = u"";
  CObjectContext object(KIND_EVENT_TRACKER, nullptr, m_strName.c_str());
  CServiceComponent component(HandlerComponentName(KIND_EVENT_TRACKER, m_strName.c_str()).c_str(),
                              QN_DEFAULT_THREAD);
  CContextScope scope(u"TRK", nullptr, u"oi");
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Initializing message handler: <%s>",
                     pszInitString);

  // No escape or quote characters: every delimiter separates two parts.
  std::vector<std::u16string> astrParts;
  if (!ENSURE(
          TSstrtokArray(astrParts, pszInitString, kInitStringDelimiters, nullptr, nullptr, TRUE)))
    return E_FAIL;
  LPCWSTR pszType = astrParts[0].c_str();
  const size_t nParts = astrParts.size();
  // Only a three-part string has a qualifier; any other count leaves it empty, which then fails
  // the rule check below.
  LPCWSTR pszQualifier = nParts == 3 ? astrParts[2].c_str() : u"";
  // File and Socket Interception definitions run on their own: only the
  // two types that take records can be bound.
  const int nType = FindStringIndex(pszType, kEventTypeNames, kNumEventTypes);
  // File and Socket Interception names are rejected just like unknown names, with error 900.
  if (nType != kMessageTiming && nType != kMessageCounting) {
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 900, u"Invalid event type: <%s>", pszType);
    return E_FAIL;
  }
  const QualifierRule& rule = kQualifierRules[nType];
  // The tests bind with "inc" and "DEC", so the qualifier match ignores case; m_strQualifier keeps
  // the spelling given, and OnReceive compares it with lstrcmpiW.
  if (FindStringIndexV(pszQualifier, rule.pszFirst, rule.pszSecond, nullptr) < 0) {
    ReportError(THIS_FILE, __LINE__, MT_ERROR, rule.dwError,
                u"Initialization string <%s> must have '%s' or '%s' qualifier.", pszInitString,
                rule.pszFirst, rule.pszSecond);
    return E_FAIL;
  }
  m_strQualifier = pszQualifier;

  // The full name is rebuilt with a backslash whatever delimiter was used and then compared with
  // each FullName regardless of case, so "Message Counting:Two:DEC" binds Message Counting\Two.
  const std::u16string strFullName = FormatString(u"%s\\%s", pszType, astrParts[1].c_str());
  for (CEventDef* pEventDef : g_globals.m_aptrEventDefs) {
    if (lstrcmpiW(pEventDef->FullName().c_str(), strFullName.c_str()) == 0) {
      // The first match binds; the definition is borrowed, not owned.
      m_pEventDef = pEventDef;
      return S_OK;
    }
  }
  ReportError(THIS_FILE, __LINE__, MT_ERROR, 901, u"Event not found: <%s>", strFullName.c_str());
  return E_FAIL;
}

HRESULT CTracker::OnReceive(USHORT* pusNumLogMessages, const tagQN_LOG_MESSAGE* plms) {
  // E_POINTER comes before the guard: without a count pointer there is nowhere to report a count.
  if (pusNumLogMessages == nullptr) return E_POINTER;
  const CHandlerCall call;
  // A refused entry reports no record handled and returns S_FALSE, as a stop does.
  if (!call.Entered()) {
    *pusNumLogMessages = 0;
    return S_FALSE;
  }
  CEventDef* pEventDef = m_pEventDef;
  if (pEventDef == nullptr) {
    *pusNumLogMessages = 0;
    return E_FAIL;
  }
  const USHORT nRecords = *pusNumLogMessages;
  // An empty batch may come with a null array.
  if (nRecords != 0 && plms == nullptr) return E_POINTER;
  CObjectContext object(KIND_EVENT_TRACKER, pEventDef->TypeName(), pEventDef->m_strName.c_str());
  CServiceComponent component(
      ComponentName(KIND_EVENT_TRACKER, pEventDef->TypeName(), pEventDef->m_strName.c_str())
          .c_str(),
      QN_DEFAULT_THREAD);
  const std::u16string strScope =
      FormatString(u"TRK<%s>.OnReceive(%d)", m_strName.c_str(), static_cast<int>(nRecords));
  QNScope traceScope(THIS_FILE, __LINE__, MT_TRACE, strScope.c_str());

  // The wait precedes the loop and its stop check, so a STOP batch waits 3000 ms even while the
  // service is stopping.
  if (lstrcmpiW(m_strQualifier.c_str(), u"STOP") == 0) Sleep(kStopWaitMs);
  USHORT nHandled = 0;
  for (; nHandled < nRecords; ++nHandled) {
    // The stop is checked before each record: for a batch of 5 with the stop set during the third,
    // nHandled is 3.
    if (g_globals.m_bStop) break;
    CContextScope scope(u"TRK", nullptr, u"or[%d]", static_cast<int>(nHandled));
    // A fault in one record is reported and the loop goes on with the next record; the faulted
    // record is still counted as handled.
    GuardedProcessEvent(pEventDef, plms[nHandled], m_strQualifier.c_str());
  }
  *pusNumLogMessages = nHandled;
  // Read again: a stop during the last record is a stop too.
  return g_globals.m_bStop ? S_FALSE : S_OK;
}

void CTracker::GuardedProcessEvent(CEventDef* pEventDef, const tagQN_LOG_MESSAGE& lm,
                                   LPCWSTR pszQualifier) {
  // RunGuarded gives 0 when ProcessEvent returns normally and the exception code otherwise, such
  // as 0xC0000005, which is reported as error #1.
  const DWORD dwCode = vlt::RunGuarded([&] { pEventDef->ProcessEvent(lm, pszQualifier); });
  if (dwCode != 0) ReportGuardedException(THIS_FILE, __LINE__, dwCode);
}
