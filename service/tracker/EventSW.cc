// Message Timing: the processing of START and STOP records, the stopwatch,
// the expiry check of the run loop, time deltas and the span's text.
//
// A definition handles one record at a time under its map's lock, held from
// before the record is tokenized until its stopwatch is stored or removed,
// generated records included; the expiry check holds it for its whole walk.
// The lock is re-entrant, so the map's own operations lock it again inside.
#include "EventSW.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "TSTQ.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"EventSW";
// The generated records' traces name the file of the type's shared parts.
constexpr WCHAR kEventsFile[] = u"Events";

constexpr size_t kMaxSpanChars = 128;
// 30 December 1899 00:00 UTC, the origin of a span's date, in Unix seconds.
constexpr long long kSpanOrigin = -2209161600LL;

// The tokens a record can bring beside its own: pairs of a message that
// holds the word.
bool CarriesTokenPairs(const tagQN_LOG_MESSAGE& lm) {
  // Measured by the platform's loop, where a fault in the text unwinds to
  // the handler's guard.
  return lm.pszMsg != nullptr &&
         std::u16string_view(lm.pszMsg, vlt::StrLen(lm.pszMsg)).find(u"LMVARS") !=
             std::u16string_view::npos;
}

bool NamesAToken(LPCWSTR pszTemplate) {
  return pszTemplate != nullptr &&
         std::u16string_view(pszTemplate).find(u'$') != std::u16string_view::npos;
}

// A part's leading digits as atoi reads them, or with bFraction the seconds
// and their fraction as atof reads them (a second point ends the number);
// without atoi's limit. Nothing to read is 0, and so is a fraction too
// small for a double; a number beyond a double's range has no value.
std::optional<double> ReadNumber(std::u16string_view part, bool bFraction) {
  std::string strNumber;
  bool bPoint = false;
  for (char16_t ch : part) {
    if (ch == u'.') {
      if (!bFraction || bPoint) break;
      bPoint = true;
    } else if (ch < u'0' || ch > u'9') {
      break;
    }
    strNumber += static_cast<char>(ch);
  }
  // A range error leaves the value 0; it is an overflow only where a digit
  // before the point is not 0.
  double dValue = 0;
  if (std::from_chars(strNumber.data(), strNumber.data() + strNumber.size(), dValue).ec ==
          std::errc::result_out_of_range &&
      strNumber.substr(0, strNumber.find('.')).find_first_not_of('0') != std::string::npos)
    return std::nullopt;
  return dValue;
}

// The eight bytes of a record's time from its 16 hexadecimal digits, in the
// order the tokenizer writes them.
bool ReadRecordTime(LPCWSTR pszText, ULONGLONG* pft) {
  const std::u16string_view text(pszText);
  if (text.size() != 16) return false;
  for (char16_t ch : text)
    if (!((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f') || (ch >= u'A' && ch <= u'F')))
      return false;
  BYTE ab[sizeof(ULONGLONG)];
  HexToBytes(pszText, ab, 16);
  std::memcpy(pft, ab, sizeof ab);
  return true;
}

// A record time on this machine's clock, cut to whole seconds.
bool LocalSeconds(ULONGLONG ft, LONGLONG* pllSeconds) {
  const FILETIME ftUtc = vlt::ToFileTime(ft);
  FILETIME ftLocal;
  if (!FileTimeToLocalFileTime(&ftUtc, &ftLocal)) return false;
  *pllSeconds = static_cast<LONGLONG>(vlt::ToU64(ftLocal) / vlt::kFileTimeUnitsPerSecond);
  return true;
}

// Whether "%c" (after an E or O modifier when cModifier is one) is a
// conversion of the C standard's strftime.
bool IsStandardConversion(char16_t cModifier, char16_t ch) {
  std::u16string_view conversions;
  if (cModifier == u'E')
    conversions = u"cCxXyY";
  else if (cModifier == u'O')
    conversions = u"deHImMSuUVwWy";
  else
    conversions = u"aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";
  return conversions.find(ch) != std::u16string_view::npos;
}

// A template that expands to itself: no token, quote or escape.
bool IsPlainText(LPCWSTR pszTemplate) {
  return pszTemplate != nullptr &&
         std::u16string_view(pszTemplate).find_first_of(u"$^\"") == std::u16string_view::npos;
}

// The deadline and the expiration after ftStart stay representable.
bool FitsAfter(ULONGLONG ftStart, const TimingDeltas& deltas) {
  const ULONGLONG ullLongest = std::max(deltas.ullTimeout, deltas.ullExpiration);
  return ftStart <= ~0ULL - kExpirationGrace && ullLongest <= ~0ULL - kExpirationGrace - ftStart;
}

enum class DeltaReading { kRead, kMalformed, kOutOfRange };

// The time delta of an expanded text, in 100-ns units; out of range when
// the deadline and the expiration after ullFrom would not be representable.
DeltaReading ReadTimeDelta(std::u16string_view text, ULONGLONG ullFrom, ULONGLONG* pullDelta) {
  if (text.empty() || text.find_first_not_of(u"0123456789.:") != std::u16string_view::npos)
    return DeltaReading::kMalformed;
  // Seconds last; before them minutes, hours and days; earlier parts count
  // for nothing.
  std::vector<std::u16string_view> aParts;
  for (size_t nStart = 0;;) {
    const size_t nColon = text.find(u':', nStart);
    aParts.push_back(text.substr(nStart, nColon - nStart));
    if (nColon == std::u16string_view::npos) break;
    nStart = nColon + 1;
  }
  // Days, hours, minutes and seconds, summed in that order as the
  // definition's author would compute them by hand.
  constexpr double kUnitSeconds[] = {86400, 3600, 60, 1};
  const size_t cParts = std::min<size_t>(aParts.size(), 4);
  double dSeconds = 0;
  for (size_t i = 0; i < cParts; ++i) {
    const bool bSeconds = i + 1 == cParts;
    const std::optional<double> dPart = ReadNumber(aParts[aParts.size() - cParts + i], bSeconds);
    if (!dPart) return DeltaReading::kOutOfRange;
    dSeconds += *dPart * kUnitSeconds[4 - cParts + i];
  }
  const double dUnits = dSeconds * static_cast<double>(vlt::kFileTimeUnitsPerSecond);
  if (!(dUnits < 0x1p64)) return DeltaReading::kOutOfRange;
  const ULONGLONG ullDelta = static_cast<ULONGLONG>(dUnits);
  if (!FitsAfter(ullFrom, {ullDelta, ullDelta})) return DeltaReading::kOutOfRange;
  *pullDelta = ullDelta;
  return DeltaReading::kRead;
}

}  // namespace

// ---------------------------------------------------------------------------
// The type and the run loop's check

BOOL InitTimingEventType() {
  // The record-token defaults make the plain tokens of a stopwatch's chain
  // those of its START record.
  static constexpr EventTypeDefault kDefaults[] = {
      {u"LMMT#Timeout", u"E"},
      {u"LMMSG#Timeout",
       u"Timer <$EventName$> timed out. Time span: $LMSRC1$ -> $LMSRC2$ = $TimeSpan$"},
      {u"LMMT#Expiration", u"E"},
      {u"LMMSG#Expiration", u"Timer <$EventName$> expired."},
      {u"TimespanFmt", u"%H:%M:%S.%s"},
      {u"LMMT", u"$LMMT1$"},
      {u"LMFT", u"$LMFT1$"},
      {u"LMOffset", u"$LMOffset1$"},
      {u"LMSRC", u"$LMSRC1$"},
      {u"LMLCL", u"$LMLCL1$"},
      {u"LMGMT", u"$LMGMT1$"},
      {u"LMPID", u"$LMPID1$"},
      {u"LMTID", u"$LMTID1$"},
      {u"LMCP", u"$LMCP1$"},
      {u"LMCX", u"$LMCX1$"},
      {u"LMMACH", u"$LMMACH1$"},
      {u"LMPROC", u"$LMPROC1$"},
      {u"LMMOD", u"$LMMOD1$"},
      {u"LMFile", u"$LMFile1$"},
      {u"LMLine", u"$LMLine1$"},
      {u"LMMSG", u"$LMMSG1$"},
  };
  return InitEventType(EDB_SW, kEventTypeNames[kMessageTiming], kDefaults, std::size(kDefaults));
}

void CheckTimingEvents() {
  for (CEventDef* pEventDef : g_globals.m_aptrEventDefs) {
    if (g_globals.m_bStop) return;
    if (auto* pTimingDef = dynamic_cast<CTimingEventDef*>(pEventDef)) pTimingDef->CheckExpired();
  }
}

// ---------------------------------------------------------------------------
// The definition

BOOL CTimingEventDef::Start() {
  LPCWSTR pszTimeout = m_vars.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"Timeout");
  LPCWSTR pszExpiration = m_vars.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"Expiration");
  if (!IsPlainText(pszTimeout) || (pszExpiration != nullptr && !IsPlainText(pszExpiration)))
    return TRUE;
  TimingDeltas deltas;
  if (ReadTimeDelta(pszTimeout, 0, &deltas.ullTimeout) != DeltaReading::kRead) return TRUE;
  deltas.ullExpiration = deltas.ullTimeout;
  if (pszExpiration != nullptr &&
      ReadTimeDelta(pszExpiration, 0, &deltas.ullExpiration) != DeltaReading::kRead)
    return TRUE;
  m_fixedDeltas = deltas;
  m_bFixedDeltas = true;
  return TRUE;
}

void CTimingEventDef::ProcessEvent(const tagQN_LOG_MESSAGE& lm, LPCWSTR pszQualifier) {
  CContextScope scope(u"ED_SW", m_strName.c_str(), u"do");
  CLogVariableSet vs(u"LM", &m_vars);
  CSingleLock lock(m_mapEvents.m_cs);
  const bool bStart = lstrcmpiW(pszQualifier, u"START") == 0;
  std::u16string strEventId;
  if (!ExpandEventId(THIS_FILE, __LINE__, vs, lm, &strEventId)) return;

  CTimingEvent* pRunning = m_mapEvents.Find(strEventId.c_str());
  if (pRunning != nullptr) {
    // A record at the deadline itself is in time.
    if (lm.dwlTime > pRunning->m_ftDeadline) pRunning->TimedOut(lm);
    LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"%s event: <%s>",
                       bStart ? u"Resetting" : u"Closing", strEventId.c_str());
    Remove(strEventId.c_str(), pRunning);
  }
  if (bStart) {
    if (pRunning == nullptr)
      LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Creating event: <%s>",
                         strEventId.c_str());
    auto pEvent = std::make_unique<CTimingEvent>(strEventId.c_str(), &m_vars);
    if (pEvent->Start(lm, m_bFixedDeltas ? &m_fixedDeltas : nullptr)) Store(std::move(pEvent));
  } else if (pRunning == nullptr) {
    LogThroughDefaults(THIS_FILE, __LINE__, MT_WARNING, u"Event not found: <%s>",
                       strEventId.c_str());
  }
}

void CTimingEventDef::CheckExpired() {
  CObjectContext object(KIND_EVENT_TRACKER, TypeName(), m_strName.c_str());
  CServiceComponent component(
      ComponentName(KIND_EVENT_TRACKER, TypeName(), m_strName.c_str()).c_str(), QN_DEFAULT_THREAD);
  CContextScope scope(u"ED_SW", m_strName.c_str(), u"ce");
  CSingleLock lock(m_mapEvents.m_cs);
  LogThroughDefaults(THIS_FILE, __LINE__, MT_INFO, u"Number of events: <%d>",
                     static_cast<int>(m_mapEvents.GetCount()));
  // One reading of the clock serves the whole walk. An ended stopwatch's
  // place takes the last one, which is looked at next.
  const ULONGLONG ftNow = vlt::Now();
  for (size_t i = 0; i < m_aExpiries.size();) {
    if (ftNow <= m_aExpiries[i].ftExpiration) {
      ++i;
      continue;
    }
    CTimingEvent* pEvent = m_aExpiries[i].pEvent;
    pEvent->Expired();
    const std::u16string strEventId = pEvent->m_strId;
    LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Closing event: <%s>", strEventId.c_str());
    Remove(strEventId.c_str(), pEvent);
  }
}

void CTimingEventDef::Store(std::unique_ptr<CTimingEvent> pEvent) {
  CSingleLock lock(m_mapEvents.m_cs);
  pEvent->m_iExpiry = m_aExpiries.size();
  m_aExpiries.push_back({pEvent->m_ftExpiration, pEvent.get()});
  CTimingEvent* pStored = pEvent.release();
  m_mapEvents.SetAt(pStored->m_strId.c_str(), pStored);
}

void CTimingEventDef::Remove(LPCWSTR pszEventId, CTimingEvent* pEvent) {
  CSingleLock lock(m_mapEvents.m_cs);
  Expiry& slot = m_aExpiries[pEvent->m_iExpiry];
  slot = m_aExpiries.back();
  slot.pEvent->m_iExpiry = pEvent->m_iExpiry;
  m_aExpiries.pop_back();
  m_mapEvents.RemoveAndDelete(pszEventId);
}

// ---------------------------------------------------------------------------
// The stopwatch

CStoredRecord::CStoredRecord(const tagQN_LOG_MESSAGE& lm) : m_lm(lm) {
  LPWSTR tagQN_LOG_MESSAGE::*const kTexts[] = {
      &tagQN_LOG_MESSAGE::pszComponent, &tagQN_LOG_MESSAGE::pszContext,
      &tagQN_LOG_MESSAGE::pszMachine,   &tagQN_LOG_MESSAGE::pszProcess,
      &tagQN_LOG_MESSAGE::pszModule,    &tagQN_LOG_MESSAGE::pszFile,
      &tagQN_LOG_MESSAGE::pszMsg};
  size_t cchAll = 0;
  for (auto pText : kTexts)
    if (lm.*pText != nullptr) cchAll += vlt::StrLen(lm.*pText) + 1;
  m_pTexts = std::make_unique<WCHAR[]>(cchAll);
  LPWSTR pch = m_pTexts.get();
  for (auto pText : kTexts) {
    if (lm.*pText == nullptr) continue;
    const size_t cch = vlt::StrLen(lm.*pText) + 1;
    std::memcpy(pch, lm.*pText, cch * sizeof(WCHAR));
    m_lm.*pText = pch;
    pch += cch;
  }
}

CTimingEvent::CTimingEvent(LPCWSTR pszEventId, CVariableSet* pParent)
    : m_strId(pszEventId), m_pParent(pParent) {}

BOOL CTimingEvent::AddStartTokens(CLogVariableSet& vs) const {
  return vs.TokenizeLogMessage(THIS_FILE, __LINE__, m_pStartRecord->Get(), u"1");
}

BOOL CTimingEvent::FillSet(CLogVariableSet& vs) const {
  vs.AddToken(u"EventId", m_strId.c_str(), TRUE);
  return AddStartTokens(vs);
}

BOOL CTimingEvent::Start(const tagQN_LOG_MESSAGE& lm, const TimingDeltas* pFixed) {
  CContextScope scope(u"E_SW", m_strId.c_str(), u"i");
  m_pStartRecord = std::make_unique<CStoredRecord>(lm);
  // Only pairs that the record brings can redefine the deltas; without them
  // the record's tokens matter only to a delta that names a token.
  const bool bPairs = CarriesTokenPairs(lm);
  TimingDeltas deltas;
  if (pFixed != nullptr && !bPairs && FitsAfter(lm.dwlTime, *pFixed)) {
    deltas = *pFixed;
  } else {
    CLogVariableSet vs(u"E_SW", m_pParent);
    vs.AddToken(u"EventId", m_strId.c_str(), TRUE);
    if (bPairs && !AddStartTokens(vs)) return FALSE;
    LPCWSTR pszTimeout = vs.GetToken(THIS_FILE, __LINE__, MT_CONFIG_ERROR, u"Timeout");
    LPCWSTR pszExpiration = vs.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"Expiration");
    if (pszTimeout == nullptr) return FALSE;
    if (!bPairs && (NamesAToken(pszTimeout) || NamesAToken(pszExpiration)) && !AddStartTokens(vs))
      return FALSE;
    if (!ParseTimeDelta(deltas.ullTimeout, pszTimeout, vs, lm.dwlTime)) return FALSE;
    deltas.ullExpiration = deltas.ullTimeout;
    if (pszExpiration != nullptr &&
        !ParseTimeDelta(deltas.ullExpiration, pszExpiration, vs, lm.dwlTime))
      return FALSE;
  }
  m_ftDeadline = lm.dwlTime + deltas.ullTimeout;
  m_ftExpiration = lm.dwlTime + deltas.ullExpiration + kExpirationGrace;
  return m_ftExpiration >= m_ftDeadline;
}

void CTimingEvent::TimedOut(const tagQN_LOG_MESSAGE& lmLate) {
  CContextScope scope(u"E_SW", m_strId.c_str(), u"log(to)");
  LogThroughDefaults(kEventsFile, __LINE__, MT_STATUS, u"Event timed out: <%s>", m_strId.c_str());
  CLogVariableSet vs(u"E_SW", m_pParent);
  if (!FillSet(vs) || !vs.TokenizeLogMessage(kEventsFile, __LINE__, lmLate, u"2")) return;
  Fire(vs, TRUE);
}

void CTimingEvent::Expired() {
  CContextScope scope(u"E_SW", m_strId.c_str(), u"log(exp)");
  LogThroughDefaults(kEventsFile, __LINE__, MT_STATUS, u"Event expired: <%s>", m_strId.c_str());
  CLogVariableSet vs(u"E_SW", m_pParent);
  if (!FillSet(vs)) return;
  Fire(vs, FALSE);
}

void CTimingEvent::Fire(CLogVariableSet& vs, BOOL bTimeout) {
  CContextScope scope(u"E_SW", m_strId.c_str(), u"log");
  if (bTimeout && !AddTimespan(vs)) return;
  // A record template defined anywhere in the chain serves both records.
  if (vs.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"LMMT#") == nullptr)
    vs.AddToken(u"LMMT#", bTimeout ? u"$LMMT#Timeout$" : u"$LMMT#Expiration$", TRUE);
  if (vs.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"LMMSG#") == nullptr)
    vs.AddToken(u"LMMSG#", bTimeout ? u"$LMMSG#Timeout$" : u"$LMMSG#Expiration$", TRUE);
  GenerateLogMessage(vs);
}

BOOL CTimingEvent::AddTimespan(CLogVariableSet& vs) {
  CContextScope scope(u"E_SW", m_strId.c_str(), u"ats");
  if (vs.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"Timespan") != nullptr) {
    LogThroughDefaults(THIS_FILE, __LINE__, MT_CONFIG_ERROR, u"<%s> already defined.", u"Timespan");
    return FALSE;
  }
  // Both are there unless the late record's pairs redefine them.
  ULONGLONG aft[2];
  LPCWSTR apszNames[] = {u"LMFT1", u"LMFT2"};
  for (int i = 0; i < 2; ++i) {
    LPCWSTR pszText = vs.GetToken(THIS_FILE, __LINE__, MT_ERROR, apszNames[i]);
    if (pszText == nullptr) return FALSE;
    if (!ReadRecordTime(pszText, &aft[i])) {
      ReportError(THIS_FILE, __LINE__, MT_ERROR, 2001,
                  u"Improperly formatted record time: <%s>=<%s>", apszNames[i], pszText);
      return FALSE;
    }
  }
  LPCWSTR pszFormat = vs.GetToken(THIS_FILE, __LINE__, MT_CONFIG_ERROR, u"TimespanFmt");
  std::u16string strFormat;
  if (pszFormat == nullptr || !vs.ExpandTokens(THIS_FILE, __LINE__, strFormat, pszFormat))
    return FALSE;
  LONGLONG allSeconds[2];
  const bool bConverted =
      LocalSeconds(aft[0], &allSeconds[0]) && LocalSeconds(aft[1], &allSeconds[1]);
  const std::u16string strSpan =
      bConverted ? FormatTimespan(strFormat, allSeconds[1] - allSeconds[0]) : std::u16string();
  vs.AddToken(u"Timespan", strSpan.c_str(), TRUE);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Time deltas and spans

BOOL ParseTimeDelta(ULONGLONG& ullDelta, LPCWSTR pszTemplate, CVariableSet& vs, ULONGLONG ullFrom) {
  std::u16string strDelta;
  if (!vs.ExpandTokens(THIS_FILE, __LINE__, strDelta, pszTemplate)) return FALSE;
  switch (ReadTimeDelta(strDelta, ullFrom, &ullDelta)) {
    case DeltaReading::kRead:
      return TRUE;
    case DeltaReading::kMalformed:
      ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 2000,
                  u"Improperly formatted time delta specification: <%s>", strDelta.c_str());
      return FALSE;
    case DeltaReading::kOutOfRange:
      break;
  }
  ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 2000,
              u"Time delta specification out of range: <%s>", strDelta.c_str());
  return FALSE;
}

std::u16string FormatTimespan(std::u16string_view strFormat, LONGLONG llSeconds) {
  if (llSeconds < 0) return {};
  const time_t tSpan = static_cast<time_t>(kSpanOrigin + llSeconds);
  struct tm tmSpan;
  if (gmtime_r(&tSpan, &tmSpan) == nullptr) return {};
  const std::u16string strDays = vlt::Utf8ToUtf16(std::to_string(llSeconds / 86400));

  std::u16string strOut;
  for (size_t i = 0; i < strFormat.size() && strOut.size() <= kMaxSpanChars; ++i) {
    if (strFormat[i] != u'%') {
      strOut += strFormat[i];
      continue;
    }
    if (i + 1 == strFormat.size()) break;
    const char16_t chFirst = strFormat[++i];
    const bool bModifier = (chFirst == u'E' || chFirst == u'O') && i + 1 < strFormat.size();
    const char16_t chConversion = bModifier ? strFormat[++i] : chFirst;
    if (!bModifier && chConversion == u'D') {
      strOut += strDays;
      continue;
    }
    if (!IsStandardConversion(bModifier ? chFirst : 0, chConversion)) continue;
    const char szConversion[] = {'%', static_cast<char>(bModifier ? chFirst : chConversion),
                                 static_cast<char>(bModifier ? chConversion : 0), 0};
    char szText[256];
    const size_t cch = strftime(szText, sizeof szText, szConversion, &tmSpan);
    strOut += vlt::Utf8ToUtf16(std::string_view(szText, cch));
  }
  if (strOut.size() > kMaxSpanChars) {
    // Never half of a surrogate pair.
    size_t nCut = kMaxSpanChars;
    if (strOut[nCut - 1] >= 0xD800 && strOut[nCut - 1] <= 0xDBFF) --nCut;
    strOut.resize(nCut);
  }
  return strOut;
}
