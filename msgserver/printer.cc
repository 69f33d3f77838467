// The stream viewer's lines.
//
// Every text taken from the buffer is written quoted with JSON's escapes, in
// both formats: a record can hold any UTF-16, and a newline, an escape
// sequence or an unpaired surrogate must neither break the one-line-per-
// record rule nor reach the terminal or a JSON parser raw. Times are written
// from the FILETIME value itself, so every value a record can hold (the
// caller of QNLogEx chooses it) has a date.
#include "printer.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "vlt/text.h"

namespace {

constexpr ULONGLONG kUnitsPerSecond = 10000000;
constexpr LONGLONG kSecondsPerDay = 86400;
constexpr LONGLONG kDaysFrom1601To1970 = 134774;

struct MsgTypeLetter {
  ULONG ulMsgType;
  const char* pszLetter;
};
constexpr MsgTypeLetter kMsgTypeLetters[] = {
    {0x0, "X"},  {0x1, "N"},  {0x2, "V"},  {0x4, "I"},    {0x8, "S"},    {0x10, "W"},
    {0x20, "E"}, {0x40, "B"}, {0x80, "R"}, {0x4000, "C"}, {0x8000, "P"}, {0x10000, "U"},
};

std::string HexText(DWORD dw) {
  char sz[16];
  std::snprintf(sz, sizeof sz, "0x%" PRIX32, static_cast<uint32_t>(dw));
  return sz;
}

// The letter of a message type, or its value when it has none.
std::string TypeText(ULONG ulMsgType) {
  for (const MsgTypeLetter& entry : kMsgTypeLetters)
    if (entry.ulMsgType == ulMsgType) return entry.pszLetter;
  return HexText(ulMsgType);
}

// Minutes to add to a stored time for the time at its source: the writers
// store UTC minus local time.
int SourceOffset(SHORT sStored) { return -static_cast<int>(sStored); }

// The proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's
// civil_from_days), for any count.
void CivilFromDays(LONGLONG z, LONGLONG* pYear, unsigned* pMonth, unsigned* pDay) {
  z += 719468;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *pDay = doy - (153 * mp + 2) / 5 + 1;
  *pMonth = mp < 10 ? mp + 3 : mp - 9;
  *pYear = static_cast<LONGLONG>(yoe) + era * 400 + (*pMonth <= 2);
}

// FT moved by nOffsetMinutes in ISO 8601 with 100-ns digits, ended by that
// offset ("+01:00"), or by "Z" when bUtc.
std::string FormatTime(ULONGLONG ft, int nOffsetMinutes, bool bUtc) {
  const LONGLONG llSeconds =
      static_cast<LONGLONG>(ft / kUnitsPerSecond) + LONGLONG{nOffsetMinutes} * 60;
  LONGLONG llDays = llSeconds / kSecondsPerDay;
  if (llSeconds % kSecondsPerDay < 0) --llDays;
  const LONGLONG llSecondOfDay = llSeconds - llDays * kSecondsPerDay;
  LONGLONG llYear;
  unsigned uMonth, uDay;
  CivilFromDays(llDays - kDaysFrom1601To1970, &llYear, &uMonth, &uDay);
  char sz[80];
  const auto uSecondOfDay = static_cast<unsigned>(llSecondOfDay);
  int cch = std::snprintf(sz, sizeof sz, "%04lld-%02u-%02uT%02u:%02u:%02u.%07u",
                          static_cast<long long>(llYear), uMonth, uDay, uSecondOfDay / 3600,
                          uSecondOfDay / 60 % 60, uSecondOfDay % 60,
                          static_cast<unsigned>(ft % kUnitsPerSecond));
  if (bUtc) {
    std::snprintf(sz + cch, sizeof sz - cch, "Z");
  } else {
    const int nAbs = nOffsetMinutes < 0 ? -nOffsetMinutes : nOffsetMinutes;
    std::snprintf(sz + cch, sizeof sz - cch, "%c%02d:%02d", nOffsetMinutes < 0 ? '-' : '+',
                  nAbs / 60, nAbs % 60);
  }
  return sz;
}

void AppendUnicodeEscape(std::string& out, unsigned uCodeUnit) {
  char sz[8];
  std::snprintf(sz, sizeof sz, "\\u%04X", uCodeUnit);
  out += sz;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// TEXT as a quoted JSON string in UTF-8; a null text is empty.
std::string Quoted(std::u16string_view text) {
  std::string out = "\"";
  size_t iRun = 0;  // start of the units that go out converted as they are
  auto flush = [&](size_t iEnd) { out += vlt::Utf16ToUtf8(text.substr(iRun, iEnd - iRun)); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      ++i;
      continue;
    }
    const char* pszEscape = nullptr;
    switch (c) {
      case u'"':
        pszEscape = "\\\"";
        break;
      case u'\\':
        pszEscape = "\\\\";
        break;
      case u'\n':
        pszEscape = "\\n";
        break;
      case u'\r':
        pszEscape = "\\r";
        break;
      case u'\t':
        pszEscape = "\\t";
        break;
      default:
        break;
    }
    // C0 and C1 controls, DEL, and surrogates without their other half.
    const bool bUnicodeEscape =
        c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsHighSurrogate(c) || IsLowSurrogate(c);
    if (pszEscape == nullptr && !bUnicodeEscape) continue;
    flush(i);
    if (pszEscape != nullptr)
      out += pszEscape;
    else
      AppendUnicodeEscape(out, c);
    iRun = i + 1;
  }
  flush(text.size());
  out += '"';
  return out;
}

std::string Quoted(LPCWSTR psz) { return Quoted(std::u16string_view(psz != nullptr ? psz : u"")); }
std::string Quoted(const char* psz) { return Quoted(vlt::Utf8ToUtf16(psz)); }

const char* ResetReasonText(DWORD dwReason) {
  switch (dwReason) {
    case QN_RESET_NONE:
      return "nothing to report";
    case QN_RESET_SHRUNK:
      return "the configured size was smaller than the file while records were waiting";
    case QN_RESET_INVALID_HEADER:
      return "the existing file's header was invalid";
    case QN_RESET_NEW_FILE:
      return "the file was new";
    default:
      return "unknown reason";
  }
}

// A failure counter of the header with its first and latest times.
struct FailureCounter {
  const char* pszName;
  DWORD QN_IPC_HEADER::*pCount;
  FILETIME QN_IPC_HEADER::*pFirst;
  FILETIME QN_IPC_HEADER::*pLatest;
  int iFirstOffset;  // into asFailureGMTOffset
  int iLatestOffset;
  bool bLastError;  // dwLastMutexError belongs to it
};
constexpr FailureCounter kFailureCounters[] = {
    {"no-room", &QN_IPC_HEADER::dwNoRoomCount, &QN_IPC_HEADER::ftFirstNoRoom,
     &QN_IPC_HEADER::ftLastNoRoom, QN_GMT_FIRST_NO_ROOM, QN_GMT_LAST_NO_ROOM, false},
    {"mutex-failure", &QN_IPC_HEADER::dwMutexFailureCount, &QN_IPC_HEADER::ftFirstMutexFailure,
     &QN_IPC_HEADER::ftLastMutexFailure, QN_GMT_FIRST_MUTEX_FAILURE, QN_GMT_LAST_MUTEX_FAILURE,
     true},
    {"exception", &QN_IPC_HEADER::dwExceptionCount, &QN_IPC_HEADER::ftFirstException,
     &QN_IPC_HEADER::ftLastException, QN_GMT_FIRST_EXCEPTION, QN_GMT_LAST_EXCEPTION, false},
};
static_assert(std::size(kFailureCounters) == 3);

}  // namespace

std::string QNStreamPrinter::Print(const QNRecordBatch& batch) { return PrintBatch(batch, TRUE); }

std::string QNStreamPrinter::PrintNotices(const QNRecordBatch& batch) {
  return PrintBatch(batch, FALSE);
}

std::string QNStreamPrinter::PrintBatch(const QNRecordBatch& batch, BOOL bRecords) {
  std::string out;
  if (!batch.bHeaderValid) {
    std::vector<std::pair<DWORD, std::string>> problems;
    for (const QNReadProblem& problem : batch.problems)
      problems.emplace_back(problem.dwFileOffset, problem.pszReason);
    if (problems != m_headerProblems) {
      for (const QNReadProblem& problem : batch.problems) PrintProblem(problem, out);
      m_headerProblems = std::move(problems);
    }
    // The counters as found: a drop is never hidden behind a bad header.
    PrintCounterChanges(batch.header, out);
    return out;
  }
  m_headerProblems.clear();
  for (const QNReadProblem& repair : batch.repairs) PrintRepair(repair, out);
  PrintResetReason(batch.header, out);
  PrintCounterChanges(batch.header, out);
  if (bRecords)
    for (size_t i = 0; i < batch.records.size(); ++i)
      PrintRecord(batch.records[i], batch.details[i], out);
  for (const QNReadProblem& problem : batch.problems) PrintProblem(problem, out);
  return out;
}

void QNStreamPrinter::PrintResetReason(const QN_IPC_HEADER& h, std::string& out) {
  const bool bJson = m_format == QNOutputFormat::kJson;
  if (!m_bHeaderSeen || h.dwResetReason != m_dwResetReason) {
    const std::string strReason = std::to_string(h.dwResetReason);
    const char* pszText = ResetReasonText(h.dwResetReason);
    out += bJson
               ? R"({"kind":"reset","reason":)" + strReason + R"(,"text":)" + Quoted(pszText) + "}"
               : "-- reset reason " + strReason + ": " + pszText;
    out += '\n';
  }
  m_bHeaderSeen = TRUE;
  m_dwResetReason = h.dwResetReason;
}

void QNStreamPrinter::PrintCounterChanges(const QN_IPC_HEADER& h, std::string& out) {
  const bool bJson = m_format == QNOutputFormat::kJson;
  for (size_t i = 0; i < std::size(kFailureCounters); ++i) {
    const FailureCounter& counter = kFailureCounters[i];
    const DWORD dwCount = h.*counter.pCount;
    const DWORD dwWas = m_adwCounts[i];
    if (dwCount == dwWas) continue;
    // A first time means something from a count of 1 on, a latest one from 2.
    auto time = [&](FILETIME QN_IPC_HEADER::*pTime, int iOffset) {
      const ULONGLONG ft = vlt::ToU64(h.*pTime);
      const std::string strTime =
          FormatTime(ft, SourceOffset(h.asFailureGMTOffset[iOffset]), false);
      const std::string strUtc = FormatTime(ft, 0, true);
      return bJson ? R"({"time":")" + strTime + R"(","utc":")" + strUtc + R"("})"
                   : strTime + " (" + strUtc + ")";
    };
    const std::string strCount = std::to_string(dwCount), strWas = std::to_string(dwWas);
    if (bJson) {
      out += R"({"kind":"counter","counter":")" + std::string(counter.pszName) + R"(","count":)" +
             strCount + R"(,"was":)" + strWas;
      if (dwCount >= 1) out += R"(,"first":)" + time(counter.pFirst, counter.iFirstOffset);
      if (dwCount >= 2) out += R"(,"latest":)" + time(counter.pLatest, counter.iLatestOffset);
      if (counter.bLastError) out += R"(,"lastError":)" + std::to_string(h.dwLastMutexError);
      out += '}';
    } else {
      out += "-- " + std::string(counter.pszName) + " count " + strCount + " (was " + strWas + ")";
      if (dwCount >= 1) out += ", first " + time(counter.pFirst, counter.iFirstOffset);
      if (dwCount >= 2) out += ", latest " + time(counter.pLatest, counter.iLatestOffset);
      if (counter.bLastError) out += ", last error " + std::to_string(h.dwLastMutexError);
    }
    out += '\n';
  }
  for (size_t i = 0; i < std::size(kFailureCounters); ++i)
    m_adwCounts[i] = h.*kFailureCounters[i].pCount;
}

void QNStreamPrinter::PrintRecord(const QN_LOG_MESSAGE& m, const QNRecordDetail& detail,
                                  std::string& out) const {
  const std::string strTime = FormatTime(m.dwlTime, SourceOffset(detail.sStoredGMTOffset), false);
  const std::string strUtc = FormatTime(m.dwlTime, 0, true);
  const std::string strType = TypeText(m.ulMsgType);
  // An empty value: the field is not there (the machine of layout 1).
  const std::pair<const char*, std::string> fields[] = {
      {"pid", std::to_string(m.dwPID)},
      {"tid", std::to_string(m.dwTID)},
      {"component", Quoted(m.pszComponent)},
      {"key", Quoted(detail.pszKey)},
      {"context", Quoted(m.pszContext)},
      {"machine", m.pszMachine != nullptr ? Quoted(m.pszMachine) : std::string()},
      {"process", Quoted(m.pszProcess)},
      {"module", Quoted(m.pszModule)},
      {"file", Quoted(m.pszFile)},
      {"line", std::to_string(m.ulLine)},
      {"msg", Quoted(m.pszMsg)},
  };
  if (m_format == QNOutputFormat::kJson) {
    out += R"({"kind":"record","time":")" + strTime + R"(","utc":")" + strUtc + R"(","type":")" +
           strType + R"(","msgType":)" + std::to_string(m.ulMsgType);
    for (const auto& [pszName, strValue] : fields)
      out += ",\"" + std::string(pszName) + "\":" + (strValue.empty() ? "null" : strValue);
    out += '}';
  } else {
    out += strTime + ' ' + strUtc + ' ' + strType;
    for (const auto& [pszName, strValue] : fields)
      if (!strValue.empty()) out += ' ' + std::string(pszName) + '=' + strValue;
  }
  out += '\n';
}

void QNStreamPrinter::PrintProblem(const QNReadProblem& problem, std::string& out) const {
  PrintAtOffset("problem", "reason", "bad input", problem, out);
}

void QNStreamPrinter::PrintRepair(const QNReadProblem& repair, std::string& out) const {
  PrintAtOffset("repair", "text", "repaired", repair, out);
}

void QNStreamPrinter::PrintAtOffset(const char* pszKind, const char* pszField, const char* pszWhat,
                                    const QNReadProblem& item, std::string& out) const {
  const std::string strRecords = std::to_string(item.cRecordsLost);
  if (m_format == QNOutputFormat::kJson) {
    out += R"({"kind":")" + std::string(pszKind) + R"(","offset":)" +
           std::to_string(item.dwFileOffset) + R"(,")" + pszField + R"(":)" +
           Quoted(item.pszReason);
    if (item.cbLost != 0)
      out += R"(,"lostFrom":)" + std::to_string(item.dwLostFrom) + R"(,"lostBytes":)" +
             std::to_string(item.cbLost) +
             (item.cRecordsLost != 0 ? R"(,"lostRecords":)" + strRecords : "");
    out += "}\n";
  } else {
    out += "-- " + std::string(pszWhat) + " at offset " + HexText(item.dwFileOffset) + ": " +
           item.pszReason;
    if (item.cbLost != 0)
      out += "; " + std::to_string(item.cbLost) + " bytes lost from offset " +
             HexText(item.dwLostFrom) + " to the write offset" +
             (item.cRecordsLost == 0   ? ""
              : item.cRecordsLost == 1 ? " (1 record)"
                                       : " (" + strRecords + " records)");
    out += "\n";
  }
}
