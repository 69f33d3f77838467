// The stream viewer's lines.
//
// Every text taken from the buffer is written quoted with JSON's escapes, in
// both formats: a record can hold any UTF-16, and a newline, an escape
// sequence or an unpaired surrogate must neither break the one-line-per-
// record rule nor reach the terminal or a JSON parser raw. Times are written
// from the FILETIME value itself, so every value a record can hold (the
// caller of QNLogEx chooses it) has a date.
//
// A record's line is written straight into the batch's output, piece after
// piece, without a string of its own for any of them: qndump --follow has
// to print as fast as a writer logs. The date of a time is worked out once
// for each second the times show, and ASCII, most of what records hold,
// goes out one unit at a time while other letters are converted in runs.
#include "printer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "vlt/text.h"

namespace {

constexpr ULONGLONG kUnitsPerSecond = 10000000;
constexpr LONGLONG kSecondsPerDay = 86400;
constexpr LONGLONG kDaysFrom1601To1970 = 134774;

struct MsgTypeLetter {
  ULONG ulMsgType;
  char cLetter;
};
constexpr MsgTypeLetter kMsgTypeLetters[] = {
    {0x0, 'X'},  {0x1, 'N'},  {0x2, 'V'},  {0x4, 'I'},    {0x8, 'S'},    {0x10, 'W'},
    {0x20, 'E'}, {0x40, 'B'}, {0x80, 'R'}, {0x4000, 'C'}, {0x8000, 'P'}, {0x10000, 'U'},
};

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

// ullValue in decimal at P, with zeros in front up to cMinDigits digits.
char* PutPadded(char* p, ULONGLONG ullValue, size_t cMinDigits) {
  size_t cDigits = 1;
  for (ULONGLONG ull = ullValue; ull >= 10; ull /= 10) ++cDigits;
  char* const pEnd = p + std::max(cDigits, cMinDigits);
  for (char* q = pEnd; q != p; ullValue /= 10) *--q = static_cast<char>('0' + ullValue % 10);
  return pEnd;
}

// The text of the second llSecond (from 1601-01-01) into SECOND.
void SetSecond(QNSecondText& second, LONGLONG llSecond) {
  LONGLONG llDays = llSecond / kSecondsPerDay;
  if (llSecond % kSecondsPerDay < 0) --llDays;
  const auto uSecondOfDay = static_cast<unsigned>(llSecond - llDays * kSecondsPerDay);
  LONGLONG llYear;
  unsigned uMonth, uDay;
  CivilFromDays(llDays - kDaysFrom1601To1970, &llYear, &uMonth, &uDay);
  // The earliest time, 1601 moved west by the largest offset a record can
  // hold (some 22 days), still has a positive year.
  char* p = PutPadded(second.szText, static_cast<ULONGLONG>(llYear), 4);
  *p++ = '-';
  p = PutPadded(p, uMonth, 2);
  *p++ = '-';
  p = PutPadded(p, uDay, 2);
  *p++ = 'T';
  p = PutPadded(p, uSecondOfDay / 3600, 2);
  *p++ = ':';
  p = PutPadded(p, uSecondOfDay / 60 % 60, 2);
  *p++ = ':';
  p = PutPadded(p, uSecondOfDay % 60, 2);
  second.cchText = static_cast<size_t>(p - second.szText);
  second.llSecond = llSecond;
}

char* PutUnicodeEscape(char* p, char16_t c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kDigits[c >> 12];
  p[3] = kDigits[(c >> 8) & 0xF];
  p[4] = kDigits[(c >> 4) & 0xF];
  p[5] = kDigits[c & 0xF];
  return p + 6;
}

// An ASCII unit that a JSON string cannot hold as it is.
char* PutEscapedAscii(char* p, char16_t c) {
  char cEscape = 0;
  switch (c) {
    case u'"':
      cEscape = '"';
      break;
    case u'\\':
      cEscape = '\\';
      break;
    case u'\n':
      cEscape = 'n';
      break;
    case u'\r':
      cEscape = 'r';
      break;
    case u'\t':
      cEscape = 't';
      break;
    default:
      return PutUnicodeEscape(p, c);  // the other C0 controls and DEL
  }
  p[0] = '\\';
  p[1] = cEscape;
  return p + 2;
}

// The ASCII units that a JSON string holds as they are.
constexpr auto kPlainAscii = [] {
  std::array<bool, 0x80> plain = {};
  for (char16_t c = 0x20; c < 0x7F; ++c) plain[c] = c != u'"' && c != u'\\';
  return plain;
}();

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// How many of the units at S, from the first and up to cMost, are letters
// beyond ASCII that go out as they are (UTF-8): not the C1 controls, not a
// surrogate without its other half. A pair counts whole, also when its low
// half lies beyond cMost. S is NUL-terminated.
size_t LettersBeyondAscii(const char16_t* s, size_t cMost) {
  size_t n = 0;
  while (n < cMost) {
    const char16_t c = s[n];
    if (c < 0xA0 || IsLowSurrogate(c)) break;
    if (!IsHighSurrogate(c)) {
      ++n;
    } else if (IsLowSurrogate(s[n + 1])) {
      n += 2;
    } else {
      break;
    }
  }
  return n;
}

// Appends to a string through a pointer: room is made once for the longest
// form of a piece instead of being checked for every character. The string
// has its final size when the writer goes.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : m_out(out), m_cch(out.size()) {}
  ~LineWriter() { m_out.resize(m_cch); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Char(char c) {
    *Room(1) = c;
    ++m_cch;
  }

  template <size_t N>
  void Text(const char (&szText)[N]) {
    std::memcpy(Room(N - 1), szText, N - 1);
    m_cch += N - 1;
  }

  void Number(ULONGLONG ullValue) {
    constexpr size_t kMostDigits = 20;
    char* p = Room(kMostDigits);
    Done(std::to_chars(p, p + kMostDigits, ullValue).ptr);
  }

  // "0x" and the value in upper-case hexadecimal.
  void Hex(DWORD dwValue) {
    char* p = Room(10);
    *p++ = '0';
    *p++ = 'x';
    char* const pEnd = std::to_chars(p, p + 8, dwValue, 16).ptr;
    for (; p != pEnd; ++p)
      if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
    Done(pEnd);
  }

  // The letter of a message type, or its value when it has none.
  void Type(ULONG ulMsgType) {
    for (const MsgTypeLetter& entry : kMsgTypeLetters)
      if (entry.ulMsgType == ulMsgType) return Char(entry.cLetter);
    Hex(ulMsgType);
  }

  // FT moved by nOffsetMinutes in ISO 8601 with 100-ns digits, ended by that
  // offset ("+01:00"), or by "Z" when bUtc. SECOND holds the text of the
  // second of the time before, and then of this one.
  void Time(ULONGLONG ft, int nOffsetMinutes, bool bUtc, QNSecondText& second) {
    const LONGLONG llSecond =
        static_cast<LONGLONG>(ft / kUnitsPerSecond) + LONGLONG{nOffsetMinutes} * 60;
    if (llSecond != second.llSecond) SetSecond(second, llSecond);
    char* p = Room(sizeof second.szText + 16);
    std::memcpy(p, second.szText, sizeof second.szText);  // a fixed size: no call
    p += second.cchText;
    *p++ = '.';
    p = PutPadded(p, ft % kUnitsPerSecond, 7);
    if (bUtc) {
      *p++ = 'Z';
    } else {
      const int nAbs = nOffsetMinutes < 0 ? -nOffsetMinutes : nOffsetMinutes;
      *p++ = nOffsetMinutes < 0 ? '-' : '+';
      p = PutPadded(p, static_cast<unsigned>(nAbs / 60), 2);
      *p++ = ':';
      p = PutPadded(p, static_cast<unsigned>(nAbs % 60), 2);
    }
    Done(p);
  }

  // PSZ as a quoted JSON string in UTF-8; a null text is empty.
  void Quoted(LPCWSTR psz) {
    // Some units at a time, with room for the longest form of each
    // ("\u001B") and the quotes; a pair across the end of a round counts
    // whole.
    constexpr size_t kRoundUnits = 64;
    constexpr size_t kRoundRoom = (kRoundUnits + 1) * 6 + 2;
    const char16_t* s = psz != nullptr ? psz : u"";
    char* p = Room(kRoundRoom);
    *p++ = '"';
    for (;;) {
      size_t i = 0;
      while (i < kRoundUnits) {
        const char16_t c = s[i];
        if (c < 0x80 && kPlainAscii[c]) {
          *p++ = static_cast<char>(c);
          ++i;
        } else if (c == 0) {
          break;
        } else if (c < 0x80) {
          p = PutEscapedAscii(p, c);
          ++i;
        } else if (const size_t n = LettersBeyondAscii(s + i, kRoundUnits - i); n != 0) {
          const auto cUnits = static_cast<int>(n);
          p += WideCharToMultiByte(CP_UTF8, 0, s + i, cUnits, p, cUnits * 3, nullptr, nullptr);
          i += n;
        } else {
          p = PutUnicodeEscape(p, c);
          ++i;
        }
      }
      s += i;
      if (*s == 0) break;
      Done(p);
      p = Room(kRoundRoom);
    }
    *p++ = '"';
    Done(p);
  }

  // ` name=` in text, `,"name":` in JSON: what comes before a field's value.
  template <size_t N>
  void Name(const char (&szName)[N], bool bJson) {
    char* p = Room(N - 1 + 4);
    *p++ = bJson ? ',' : ' ';
    if (bJson) *p++ = '"';
    std::memcpy(p, szName, N - 1);
    p += N - 1;
    if (bJson) *p++ = '"';
    *p++ = bJson ? ':' : '=';
    Done(p);
  }

  // A record's field: ` name=value` in text, `,"name":value` in JSON.
  template <size_t N>
  void Field(const char (&szName)[N], ULONGLONG ullValue, bool bJson) {
    Name(szName, bJson);
    Number(ullValue);
  }
  template <size_t N>
  void Field(const char (&szName)[N], LPCWSTR pszValue, bool bJson) {
    Name(szName, bJson);
    Quoted(pszValue);
  }

 private:
  // Room for at least cch characters at the end.
  char* Room(size_t cch) {
    if (m_out.size() - m_cch < cch) Grow(cch);
    return m_out.data() + m_cch;
  }
  // Twice the size: resize writes zeros that the text then overwrites, so
  // growing to the whole capacity of a string used before would write
  // more of them than there is text.
  void Grow(size_t cch) {
    constexpr size_t kLeastRoom = 4096;
    m_out.resize(std::max({m_cch + cch, 2 * m_out.size(), kLeastRoom}));
  }
  void Done(const char* pEnd) { m_cch = static_cast<size_t>(pEnd - m_out.data()); }

  std::string& m_out;
  size_t m_cch;  // written so far
};

std::string HexText(DWORD dw) {
  std::string text;
  LineWriter(text).Hex(dw);
  return text;
}

std::string TimeText(ULONGLONG ft, int nOffsetMinutes, bool bUtc) {
  std::string text;
  QNSecondText second;
  LineWriter(text).Time(ft, nOffsetMinutes, bUtc, second);
  return text;
}

std::string Quoted(const char* psz) {
  std::string text;
  LineWriter(text).Quoted(vlt::Utf8ToUtf16(psz).c_str());
  return text;
}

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

void QNRecordPrinter::Print(const QNRecordBatch& batch, size_t iFirst, size_t iEnd,
                            std::string& out) {
  const bool bJson = m_format == QNOutputFormat::kJson;
  LineWriter line(out);
  for (size_t i = iFirst; i < iEnd; ++i) {
    const QN_LOG_MESSAGE& m = batch.records[i];
    const QNRecordDetail& detail = batch.details[i];
    if (bJson) line.Text(R"({"kind":"record","time":")");
    line.Time(m.dwlTime, SourceOffset(detail.sStoredGMTOffset), false, m_local);
    if (bJson)
      line.Text(R"(","utc":")");
    else
      line.Char(' ');
    line.Time(m.dwlTime, 0, true, m_utc);
    if (bJson)
      line.Text(R"(","type":")");
    else
      line.Char(' ');
    line.Type(m.ulMsgType);
    if (bJson) {
      line.Text(R"(","msgType":)");
      line.Number(m.ulMsgType);
    }
    line.Field("pid", m.dwPID, bJson);
    line.Field("tid", m.dwTID, bJson);
    line.Field("component", m.pszComponent, bJson);
    line.Field("key", detail.pszKey, bJson);
    line.Field("context", m.pszContext, bJson);
    // Layout 1 has no machine: left out of the text, null in JSON.
    if (m.pszMachine != nullptr) {
      line.Field("machine", m.pszMachine, bJson);
    } else if (bJson) {
      line.Name("machine", bJson);
      line.Text("null");
    }
    line.Field("process", m.pszProcess, bJson);
    line.Field("module", m.pszModule, bJson);
    line.Field("file", m.pszFile, bJson);
    line.Field("line", m.ulLine, bJson);
    line.Field("msg", m.pszMsg, bJson);
    if (bJson) line.Char('}');
    line.Char('\n');
  }
}

std::string QNStreamPrinter::Print(const QNRecordBatch& batch) {
  std::string out, after;
  PrintAround(batch, out, after);
  m_records.Print(batch, 0, batch.records.size(), out);
  out += after;
  return out;
}

std::string QNStreamPrinter::PrintNotices(const QNRecordBatch& batch) {
  std::string out, after;
  PrintAround(batch, out, after);
  out += after;
  return out;
}

void QNStreamPrinter::PrintAround(const QNRecordBatch& batch, std::string& before,
                                  std::string& after) {
  before.clear();
  after.clear();
  if (!batch.bHeaderValid) {
    std::vector<std::pair<DWORD, std::string>> problems;
    for (const QNReadProblem& problem : batch.problems)
      problems.emplace_back(problem.dwFileOffset, problem.pszReason);
    if (problems != m_headerProblems) {
      for (const QNReadProblem& problem : batch.problems) PrintProblem(problem, before);
      m_headerProblems = std::move(problems);
    }
    // The counters as found: a drop is never hidden behind a bad header.
    PrintCounterChanges(batch.header, before);
    return;
  }
  m_headerProblems.clear();
  for (const QNReadProblem& repair : batch.repairs) PrintRepair(repair, before);
  PrintResetReason(batch.header, before);
  PrintCounterChanges(batch.header, before);
  for (const QNReadProblem& problem : batch.problems) PrintProblem(problem, after);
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
      const std::string strTime = TimeText(ft, SourceOffset(h.asFailureGMTOffset[iOffset]), false);
      const std::string strUtc = TimeText(ft, 0, true);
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

QNRecordPrinterPool::QNRecordPrinterPool(QNOutputFormat format, size_t cThreads)
    : m_printers(cThreads, QNRecordPrinter(format)), m_slices(cThreads) {
  for (size_t i = 0; i < cThreads; ++i) m_threads.emplace_back(&QNRecordPrinterPool::Run, this, i);
}

QNRecordPrinterPool::~QNRecordPrinterPool() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bStop = true;
  }
  m_started.notify_all();
  for (std::thread& thread : m_threads) thread.join();
}

void QNRecordPrinterPool::Start(const QNRecordBatch& batch) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pBatch = &batch;
    ++m_uStarts;
    m_cBusy = m_printers.size();
  }
  m_started.notify_all();
}

const std::vector<std::string>& QNRecordPrinterPool::Finish() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_finished.wait(lock, [this] { return m_cBusy == 0; });
  return m_slices;
}

void QNRecordPrinterPool::Run(size_t iThread) {
  unsigned uSeen = 0;
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_started.wait(lock, [&] { return m_bStop || m_uStarts != uSeen; });
    if (m_bStop) return;
    uSeen = m_uStarts;
    const QNRecordBatch& batch = *m_pBatch;
    lock.unlock();
    const size_t cRecords = batch.records.size(), cThreads = m_printers.size();
    std::string& slice = m_slices[iThread];
    slice.clear();
    m_printers[iThread].Print(batch, cRecords * iThread / cThreads,
                              cRecords * (iThread + 1) / cThreads, slice);
    lock.lock();
    if (--m_cBusy == 0) m_finished.notify_one();
  }
}
