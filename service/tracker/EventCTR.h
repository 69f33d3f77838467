// Message Counting: one counter per event id. Records of handlers bound with
// INC add one to the counter of their id, those of DEC handlers subtract
// one; a counter that becomes exactly the ceiling (on INC) or the floor (on
// DEC) generates a record, and one back at 0 is discarded.
#pragma once

#include <string>

#include "Events.h"
#include "TECommon.h"
#include "qnlogmessage.h"
#include "vlt/types.h"

// The counter of one event id.
class CCountingEvent {
 public:
  // The counter's set "E_CTR" (parent pParent, the definition's set) holds
  // EventId = pszEventId; the count is 0.
  CCountingEvent(LPCWSTR pszEventId, CVariableSet* pParent);
  CCountingEvent(const CCountingEvent&) = delete;
  CCountingEvent& operator=(const CCountingEvent&) = delete;

  // Generates the ceiling (bCeiling) or floor record from the record that
  // reached the limit, with the token Count.
  void Fire(const tagQN_LOG_MESSAGE& lm, BOOL bCeiling);

  // EventName, a colon and the event id.
  std::u16string m_strName;
  // One token per counter: a plain set, whose tokens live on the heap, keeps
  // a counter small (a record set carries a 4 KB arena).
  CVariableSet m_vars;
  LONG m_nCount;
};

class CCountingEventDef : public CEventDefImpl<kMessageCounting> {
 public:
  explicit CCountingEventDef(LPCWSTR pszName) : CEventDefImpl(pszName) {}

  // Reads Ceiling and Floor (expanded, as atoi reads); FALSE (error 2050)
  // when neither is defined or when one cannot be expanded.
  BOOL Start() override;
  // Counts the record under the map's lock: INC (pszQualifier, any case)
  // increments the counter of the record's EventId, anything else
  // decrements it.
  void ProcessEvent(const tagQN_LOG_MESSAGE& lm, LPCWSTR pszQualifier) override;
  // The counter of the id, made when absent. Called with the map's lock held.
  CCountingEvent* GetOrCreateEvent(LPCWSTR pszEventId);

  CTSMap<CCountingEvent> m_mapEvents;
  LONG m_nCeiling = 0;
  LONG m_nFloor = 0;
};
