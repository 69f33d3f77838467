// Message Counting: the type's defaults, the start of a definition (ceiling
// and floor), the counting of one record and the counter's record.
//
// A definition counts its records one at a time under its map's lock, held
// from before the record is tokenized until the counter is removed, the
// generated record included; the lock is re-entrant, so the map's own
// operations lock it again inside.
#include "EventCTR.h"

#include <climits>

#include "TSTQ.h"
#include "vlt/text.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"EventCTR";

// Counts move by one in two's complement, as a 32-bit counter does: past
// the largest count comes the smallest.
LONG Step(LONG nCount, bool bIncrement) {
  const ULONG ulCount = static_cast<ULONG>(nCount) + (bIncrement ? 1u : ULONG(-1));
  return static_cast<LONG>(ulCount);
}

}  // namespace

BOOL InitCountingEventType() {
  static constexpr EventTypeDefault kDefaults[] = {
      {u"LMMT#Ceiling", u"W"},
      {u"LMMSG#Ceiling", u"Counter <$EventName$> reached ceiling <$Ceiling$>."},
      {u"LMMT#Floor", u"I"},
      {u"LMMSG#Floor", u"Counter <$EventName$> reached floor <$Floor$>."},
  };
  return InitEventType(EDB_CTR, kEventTypeNames[kMessageCounting], kDefaults, std::size(kDefaults));
}

// ---------------------------------------------------------------------------
// The definition

BOOL CCountingEventDef::Start() {
  LPCWSTR pszCeiling = m_vars.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"Ceiling");
  LPCWSTR pszFloor = m_vars.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"Floor");
  if (pszCeiling == nullptr && pszFloor == nullptr) {
    ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 2050, u"Floor and ceiling both undefined.");
    return FALSE;
  }
  std::u16string strCeiling;
  if (pszCeiling != nullptr && !m_vars.ExpandTokens(THIS_FILE, __LINE__, strCeiling, pszCeiling))
    return FALSE;
  std::u16string strFloor;
  if (pszFloor != nullptr && !m_vars.ExpandTokens(THIS_FILE, __LINE__, strFloor, pszFloor))
    return FALSE;
  m_nCeiling = pszCeiling != nullptr ? ReadDecimal(strCeiling) : INT_MAX;
  m_nFloor = pszFloor != nullptr ? ReadDecimal(strFloor) : INT_MIN;
  return TRUE;
}

void CCountingEventDef::ProcessEvent(const tagQN_LOG_MESSAGE& lm, LPCWSTR pszQualifier) {
  CContextScope scope(u"ED_CTR", m_strName.c_str(), u"do");
  CLogVariableSet vs(u"LM", &m_vars);
  CSingleLock lock(m_mapEvents.m_cs);
  const bool bIncrement = lstrcmpiW(pszQualifier, u"INC") == 0;
  std::u16string strEventId;
  if (!ExpandEventId(THIS_FILE, __LINE__, vs, lm, &strEventId)) return;
  CCountingEvent* pEvent = GetOrCreateEvent(strEventId.c_str());
  if (pEvent == nullptr) return;
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"%s event: <%s>",
                     bIncrement ? u"Incrementing" : u"Decrementing", strEventId.c_str());
  pEvent->m_nCount = Step(pEvent->m_nCount, bIncrement);
  // Only reaching the limit fires: an increment never looks at the floor.
  if (bIncrement && pEvent->m_nCount == m_nCeiling) pEvent->Fire(lm, TRUE);
  if (!bIncrement && pEvent->m_nCount == m_nFloor) pEvent->Fire(lm, FALSE);
  if (pEvent->m_nCount == 0) {
    LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Closing event: <%s>", strEventId.c_str());
    m_mapEvents.RemoveAndDelete(strEventId.c_str());
  }
}

CCountingEvent* CCountingEventDef::GetOrCreateEvent(LPCWSTR pszEventId) {
  CCountingEvent* pEvent = m_mapEvents.Lookup(pszEventId);
  if (pEvent != nullptr) return pEvent;
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Creating event: <%s>", pszEventId);
  pEvent = new CCountingEvent(pszEventId, &m_vars);
  CSingleLock lock(m_mapEvents.m_cs);
  m_mapEvents.SetAt(pszEventId, pEvent);
  return pEvent;
}

// ---------------------------------------------------------------------------
// The counter

CCountingEvent::CCountingEvent(LPCWSTR pszEventId, CVariableSet* pParent)
    : m_vars(u"E_CTR", pParent), m_nCount(0) {
  LPCWSTR pszEventName = m_vars.GetToken(u"Events", __LINE__, MT_CONFIG_ERROR, u"EventName");
  m_strName = FormatString(u"%s:%s", pszEventName != nullptr ? pszEventName : u"", pszEventId);
  CContextScope scope(u"E_CTR", m_strName.c_str(), u"!");
  m_vars.AddToken(u"EventId", pszEventId, TRUE);
}

void CCountingEvent::Fire(const tagQN_LOG_MESSAGE& lm, BOOL bCeiling) {
  CContextScope scope(u"E_CTR", m_strName.c_str(), u"log(%s)", bCeiling ? u"inc" : u"dec");
  CLogVariableSet vs(u"E_CTR", &m_vars);
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Counter <%s> reached %s.", m_strName.c_str(),
                     bCeiling ? u"ceiling" : u"floor");
  if (!vs.TokenizeLogMessage(THIS_FILE, __LINE__, lm, nullptr)) return;
  WCHAR szCount[12];
  vs.AddToken(u"Count", IntToText(m_nCount, szCount), TRUE);
  // A record template defined anywhere in the chain serves both limits.
  if (vs.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"LMMT#") == nullptr)
    vs.AddToken(u"LMMT#", bCeiling ? u"$LMMT#Ceiling$" : u"$LMMT#Floor$", TRUE);
  if (vs.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"LMMSG#") == nullptr)
    vs.AddToken(u"LMMSG#", bCeiling ? u"$LMMSG#Ceiling$" : u"$LMMSG#Floor$", TRUE);
  GenerateLogMessage(vs);
}
