// Message Timing: one stopwatch per event id. A record of a handler bound
// with START starts (or restarts) the stopwatch of its id, one of a STOP
// handler ends it. A STOP after the deadline generates the timeout record
// with the measured span; a stopwatch that no STOP ends generates the
// expiration record at the run loop's check after its expiration.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Events.h"
#include "LogVariableSet.h"
#include "TECommon.h"
#include "qnlogmessage.h"
#include "vlt/types.h"

// The grace after Expiration (or Timeout) before a stopwatch expires, in
// 100-ns units: 3 seconds.
inline constexpr ULONGLONG kExpirationGrace = 30000000;

// A delivered record kept past its delivery: its fields and one copy of
// all its texts.
class CStoredRecord {
 public:
  explicit CStoredRecord(const tagQN_LOG_MESSAGE& lm);
  CStoredRecord(const CStoredRecord&) = delete;
  CStoredRecord& operator=(const CStoredRecord&) = delete;

  const tagQN_LOG_MESSAGE& Get() const { return m_lm; }

 private:
  tagQN_LOG_MESSAGE m_lm;
  std::unique_ptr<WCHAR[]> m_pTexts;
};

// Time deltas of a definition read once at its start.
struct TimingDeltas {
  ULONGLONG ullTimeout;
  ULONGLONG ullExpiration;  // Expiration, or Timeout when it is not defined
};

// The stopwatch of one event id. An open stopwatch keeps its START record
// and its two times, no variable set: the set "E_SW" (parent: the
// definition's set) with EventId and the START record's tokens (suffix 1)
// is built when the stopwatch needs it, at its start when the time deltas
// may depend on the record and when it generates a record. Used under the
// definition's map lock.
class CTimingEvent {
 public:
  CTimingEvent(LPCWSTR pszEventId, CVariableSet* pParent);
  CTimingEvent(const CTimingEvent&) = delete;
  CTimingEvent& operator=(const CTimingEvent&) = delete;

  // Sets the deadline and the expiration from the START record's time and
  // the deltas: pFixed when the definition has read them already and the
  // record brings no pairs that could redefine them, else Timeout and
  // Expiration read for the record. FALSE when they cannot be read
  // (reported) or when the expiration comes before the deadline (not
  // reported).
  BOOL Start(const tagQN_LOG_MESSAGE& lm, const TimingDeltas* pFixed);
  // The timeout record, with the late record's tokens (suffix 2) and Timespan.
  void TimedOut(const tagQN_LOG_MESSAGE& lmLate);
  // The expiration record.
  void Expired();

  const std::u16string m_strId;
  ULONGLONG m_ftDeadline = 0;    // START record time plus Timeout
  ULONGLONG m_ftExpiration = 0;  // plus Expiration (or Timeout) plus the grace
  size_t m_iExpiry = 0;          // its place in the definition's m_aExpiries

 private:
  // The START record's tokens (suffix 1), after EventId with FillSet; FALSE
  // when the record cannot be tokenized (reported).
  BOOL AddStartTokens(CLogVariableSet& vs) const;
  BOOL FillSet(CLogVariableSet& vs) const;
  void Fire(CLogVariableSet& vs, BOOL bTimeout);
  // Timespan from LMFT1 and LMFT2, formatted by TimespanFmt. FALSE (no
  // timeout record) when Timespan is defined already or cannot be made.
  BOOL AddTimespan(CLogVariableSet& vs);

  CVariableSet* m_pParent;
  std::unique_ptr<CStoredRecord> m_pStartRecord;
};

class CTimingEventDef : public CEventDefImpl<kMessageTiming> {
 public:
  explicit CTimingEventDef(LPCWSTR pszName) : CEventDefImpl(pszName) {}

  // Reads Timeout and Expiration once when they are plain texts that no
  // record can change; accepts every definition (what cannot be read is
  // reported at each START).
  BOOL Start() override;
  // START (pszQualifier, any case) starts the stopwatch of the record's
  // EventId, anything else stops it; under the map's lock for the whole
  // record.
  void ProcessEvent(const tagQN_LOG_MESSAGE& lm, LPCWSTR pszQualifier) override;
  // Ends every stopwatch past its expiration with the expiration record,
  // under the map's lock held once for the whole walk.
  void CheckExpired();

  CTSMap<CTimingEvent> m_mapEvents;

 private:
  // An open stopwatch's expiration beside it: the expiry check walks this
  // array rather than the map's nodes. Under the map's lock.
  struct Expiry {
    ULONGLONG ftExpiration;
    CTimingEvent* pEvent;
  };

  // A started stopwatch into the map and the array.
  void Store(std::unique_ptr<CTimingEvent> pEvent);
  // A stopwatch out of the array and the map, destroyed; pszEventId is not
  // the stopwatch's own text.
  void Remove(LPCWSTR pszEventId, CTimingEvent* pEvent);

  std::vector<Expiry> m_aExpiries;
  bool m_bFixedDeltas = false;
  TimingDeltas m_fixedDeltas = {};
};

// The run loop's check at every tick: CheckExpired of each Message Timing
// definition, in the list's order, while the service is not stopping.
void CheckTimingEvents();

// Reads the time delta (days:hours:minutes:seconds.fraction, each part but
// the seconds optional from the left) that pszTemplate expands to in vs,
// in 100-ns units. FALSE when the expansion fails, when the text is
// malformed or when ullFrom plus the delta and the expiration grace would
// pass the last representable time (error 2000).
BOOL ParseTimeDelta(ULONGLONG& ullDelta, LPCWSTR pszTemplate, CVariableSet& vs,
                    ULONGLONG ullFrom = 0);

// A span of llSeconds formatted by strFormat: "%D" gives the whole days, the
// C standard's strftime conversions the span read as a time from 30
// December 1899 00:00 (so %H, %M and %S give the part below a day); any
// other conversion gives nothing. At most 128 characters; empty for a
// negative span.
std::u16string FormatTimespan(std::u16string_view strFormat, LONGLONG llSeconds);
