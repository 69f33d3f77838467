// Token lookup and template expansion on variable sets, and the record
// tokens of CLogVariableSet.
//
// Expansion depth: a set may be expanded on by several threads at once, so
// the depth is not kept in the set. Each expansion pushes a frame on a
// thread-local list; its depth is one more than that of the innermost frame
// of the same set on the thread, or 1. Nested references are expanded on the
// starting set, so the frames of one set sit next to each other and the walk
// is short.
//
// Environment values come from the C library's environment, which is in
// UTF-8; GetToken hands out pointers, so each value is converted once and
// kept for the life of the process (the process never changes its
// environment).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TECommon.h"
#include "TextCopy.h"
#include "vlt/text.h"
#include "vlt/time.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"Parsing";

struct ExpansionFrame {
  const CVariableSet* pSet;
  int nDepth;
  ExpansionFrame* pOuter;
};
thread_local ExpansionFrame* t_pExpansions = nullptr;

// The nesting depth of one expansion on the calling thread, for its lifetime.
class CExpansionDepth {
 public:
  explicit CExpansionDepth(const CVariableSet* pSet) : m_frame{pSet, 1, t_pExpansions} {
    for (const ExpansionFrame* p = t_pExpansions; p != nullptr; p = p->pOuter) {
      if (p->pSet == pSet) {
        m_frame.nDepth = p->nDepth + 1;
        break;
      }
    }
    t_pExpansions = &m_frame;
  }
  ~CExpansionDepth() { t_pExpansions = m_frame.pOuter; }
  CExpansionDepth(const CExpansionDepth&) = delete;
  CExpansionDepth& operator=(const CExpansionDepth&) = delete;

  int Depth() const { return m_frame.nDepth; }

 private:
  ExpansionFrame m_frame;
};

constexpr int kTextRing = 10;
constexpr int kTextRingChars = 30;
thread_local WCHAR t_aszTextRing[kTextRing][kTextRingChars];
thread_local int t_iTextRingNext = 0;

LPWSTR NextRingText() {
  LPWSTR psz = t_aszTextRing[t_iTextRingNext];
  t_iTextRingNext = (t_iTextRingNext + 1) % kTextRing;
  return psz;
}

using std::chrono::sys_seconds;

sys_seconds CalendarTime(const SYSTEMTIME& st) {
  using namespace std::chrono;
  return sys_days(year(st.wYear) / st.wMonth / st.wDay) + hours(st.wHour) + minutes(st.wMinute) +
         seconds(st.wSecond);
}

// The text of a calendar time with its offset from UTC (for %z). The
// default is the user-default form of the United States locale, as
// "11/5/2001 2:03:09 PM"; a format is strftime's. Times outside the years 100
// to 9999 have no text. The text stays valid while the object lives.
class CTimeText {
 public:
  CTimeText(sys_seconds tm, std::chrono::seconds offset) : m_tm(tm), m_offset(offset) {}
  CTimeText(const CTimeText&) = delete;
  CTimeText& operator=(const CTimeText&) = delete;

  // Whether a time of its years has a text: the default format gives one.
  static bool HasText(sys_seconds tm) {
    using namespace std::chrono;
    const year y = year_month_day(floor<std::chrono::days>(tm)).year();
    return y >= year(100) && y <= year(9999);
  }

  LPCWSTR Format(const std::u16string* pstrFormat) {
    using namespace std::chrono;
    if (!HasText(m_tm)) return u"";
    const sys_days days = floor<std::chrono::days>(m_tm);
    const year_month_day ymd(days);
    const hh_mm_ss hms(m_tm - days);
    if (pstrFormat == nullptr) return DefaultText(ymd, hms);

    struct tm tmFields = {};
    tmFields.tm_year = static_cast<int>(ymd.year()) - 1900;
    tmFields.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tmFields.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tmFields.tm_hour = static_cast<int>(hms.hours().count());
    tmFields.tm_min = static_cast<int>(hms.minutes().count());
    tmFields.tm_sec = static_cast<int>(hms.seconds().count());
    tmFields.tm_wday = static_cast<int>(weekday(days).c_encoding());
    tmFields.tm_yday = static_cast<int>((days - sys_days(ymd.year() / January / 1)).count());
    tmFields.tm_gmtoff = m_offset.count();
    const std::string strFormat = vlt::Utf16ToUtf8(*pstrFormat);
    if (strFormat.empty()) return u"";
    // Room for the longest text any conversion gives.
    std::string strText(256 + 16 * strFormat.size(), '\0');
    strText.resize(strftime(strText.data(), strText.size(), strFormat.c_str(), &tmFields));
    m_strFormatted = vlt::Utf8ToUtf16(strText);
    return m_strFormatted.c_str();
  }

 private:
  template <class Duration>
  LPCWSTR DefaultText(const std::chrono::year_month_day& ymd,
                      const std::chrono::hh_mm_ss<Duration>& hms) {
    const unsigned uHour = static_cast<unsigned>(hms.hours().count());
    m_nDefault = 0;
    AppendNumber(static_cast<unsigned>(ymd.month()), 1);
    Append(u'/');
    AppendNumber(static_cast<unsigned>(ymd.day()), 1);
    Append(u'/');
    AppendNumber(static_cast<unsigned>(static_cast<int>(ymd.year())), 1);
    Append(u' ');
    AppendNumber(uHour % 12 == 0 ? 12 : uHour % 12, 1);
    Append(u':');
    AppendNumber(static_cast<unsigned>(hms.minutes().count()), 2);
    Append(u':');
    AppendNumber(static_cast<unsigned>(hms.seconds().count()), 2);
    Append(u' ');
    Append(uHour < 12 ? u'A' : u'P');
    Append(u'M');
    m_szDefault[m_nDefault] = 0;
    return m_szDefault;
  }

  void Append(WCHAR ch) { m_szDefault[m_nDefault++] = ch; }
  void AppendNumber(unsigned u, int nMinDigits) {
    WCHAR szDigits[10];
    int n = 0;
    do {
      szDigits[n++] = static_cast<WCHAR>(u'0' + u % 10);
      u /= 10;
    } while (u != 0 || n < nMinDigits);
    while (n > 0) Append(szDigits[--n]);
  }

  sys_seconds m_tm;
  std::chrono::seconds m_offset;
  WCHAR m_szDefault[32];  // "12/31/9999 12:59:59 PM" and the terminator
  size_t m_nDefault = 0;
  std::u16string m_strFormatted;
};

char AsciiUpper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }
WCHAR AsciiUpper16(WCHAR ch) {
  return ch >= u'a' && ch <= u'z' ? static_cast<WCHAR>(ch - u'a' + u'A') : ch;
}

// The value of the environment variable, its name matched as Windows
// matches it, without regard to the case of its ASCII letters (so
// $ComputerName$ finds COMPUTERNAME); a variable of exactly that name comes
// first.
const char* FindEnvironmentVariable(const std::string& strName) {
  // Every lookup that the chain misses ends here (TimeFmt for every record):
  // one pass, a character at a time, the exact match ahead of the first in
  // another case.
  const char* pszFound = nullptr;
  for (char** ppsz = environ; *ppsz != nullptr; ++ppsz) {
    const char* pszEntry = *ppsz;
    bool bExact = true;
    size_t i = 0;
    for (; i < strName.size(); ++i) {
      const char ch = pszEntry[i];
      if (ch == strName[i]) continue;
      if (ch == 0 || AsciiUpper(ch) != AsciiUpper(strName[i])) break;
      bExact = false;
    }
    if (i < strName.size() || pszEntry[i] != '=') continue;
    if (bExact) return pszEntry + i + 1;
    if (pszFound == nullptr) pszFound = pszEntry + i + 1;
  }
  return pszFound;
}

}  // namespace

// ---------------------------------------------------------------------------
// Variable sets

LPCWSTR CVariableSet::EnvironmentValue(LPCWSTR pszName) {
  const char* pszValue = FindEnvironmentVariable(vlt::Utf16ToUtf8(pszName));
  if (pszValue == nullptr) return nullptr;
  // Never destroyed: pointers into it are handed out until the process ends.
  static auto* pConverted = new std::unordered_map<std::string, std::u16string>;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = pConverted->find(pszValue);
  if (it == pConverted->end()) it = pConverted->emplace(pszValue, vlt::Utf8ToUtf16(pszValue)).first;
  return it->second.c_str();
}

BOOL CVariableSet::AddTokenPair(LPCWSTR pszFile, int nLine, LPCWSTR pszPair) {
  CContextScope scope(u"TS", m_strName.c_str(), u"+=");
  CTextCopy pair(pszPair != nullptr ? pszPair : u"");
  const size_t nEquals = pair.View().find(u'=');
  if (nEquals == std::u16string_view::npos) {
    ReportError(pszFile, nLine, MT_ERROR, 204,
                u"Token name=value pair must contain '=' symbol: <%s>", pair.Data());
    return FALSE;
  }
  pair.Data()[nEquals] = 0;
  AddToken(pair.Data(), pair.Data() + nEquals + 1, TRUE);
  return TRUE;
}

BOOL CVariableSet::LoadFromRegistry(LPCWSTR pszFile, int nLine, LPCWSTR pszKey) {
  CContextScope scope(u"TS", m_strName.c_str(), u"++rk");
  LogThroughDefaults(THIS_FILE, __LINE__, MT_INFO, u"Adding defaults: <HKLM\\%s>", pszKey);
  std::vector<std::u16string> astrNames;
  if (EnumRegValuesAt(pszFile, nLine, MT_ERROR, astrNames, HKEY_LOCAL_MACHINE, pszKey) !=
      ERROR_SUCCESS)
    return FALSE;
  for (const std::u16string& strName : astrNames) {
    std::u16string strValue;
    if (GetRegStringAt(pszFile, nLine, MT_ERROR, strValue, HKEY_LOCAL_MACHINE, pszKey,
                       strName.c_str()) != ERROR_SUCCESS)
      return FALSE;
    AddToken(strName.c_str(), strValue.c_str(), TRUE);
  }
  return TRUE;
}

LPCWSTR CVariableSet::GetToken(LPCWSTR pszFile, int nLine, ULONG ulMsgType, LPCWSTR pszName) {
  const CVariableSet* pOwner = nullptr;
  return GetTokenOwned(pszFile, nLine, ulMsgType, pszName, &pOwner);
}

LPCWSTR CVariableSet::GetTokenOwned(LPCWSTR pszFile, int nLine, ULONG ulMsgType, LPCWSTR pszName,
                                    const CVariableSet** ppOwner) {
  CContextScope scope(u"TS", m_strName.c_str(), u"gv");
  if (pszName == nullptr) pszName = u"";
  // One upper-cased copy of the name serves every set of the chain.
  CTextCopy name(pszName);
  name.ToUpper();
  for (CVariableSet* pSet = this; pSet != nullptr; pSet = pSet->m_pParent) {
    if (LPCWSTR pszValue = pSet->FindOwnToken(name.View())) {
      *ppOwner = pSet;
      return pszValue;
    }
  }

  // The chain's last set looks in the environment for all of them.
  *ppOwner = nullptr;
  if (LPCWSTR pszValue = EnvironmentValue(pszName)) return pszValue;

  if (ulMsgType != MT_OPTIONAL) {
    ReportError(pszFile, nLine, ulMsgType, 210, u"Token not defined: <%s>", pszName);
    DumpTokens(TRUE);
  }
  return nullptr;
}

LPCWSTR CVariableSet::FindOwnToken(std::u16string_view upperName) {
  auto it = m_mapTokens.find(upperName);
  if (it == m_mapTokens.end() && m_nTokensOnDemand > 0 && AddTokenOnDemand(upperName))
    it = m_mapTokens.find(upperName);
  return it != m_mapTokens.end() ? it->second.c_str() : nullptr;
}

BOOL CVariableSet::ExpandTokens(LPCWSTR pszFile, int nLine, std::u16string& strOut, LPCWSTR pszIn,
                                CTokenSpans* pSpans) {
  CContextScope scope(u"TS", m_strName.c_str(), u"st");
  CExpansionDepth depth(this);
  if (depth.Depth() > static_cast<int>(GetCount()) + 1) {
    ReportError(pszFile, nLine, MT_CONFIG_ERROR, 211, u"Tokens recursively defined.");
    DumpTokens(TRUE);
    return FALSE;
  }
  if (!ENSURE(pszIn)) return FALSE;
  // Most templates and values are plain text, which the tokenizer would only
  // copy; while its trace can be written it still runs, for the trace.
  const WCHAR szSpecial[] = {m_szTokenDelim[0], m_szTokenEscape[0], m_szTokenQuote[0], 0};
  if (!AreDefaultRecordsEnabled() &&
      std::u16string_view(pszIn).find_first_of(szSpecial) == std::u16string_view::npos) {
    strOut += pszIn;
    return TRUE;
  }

  CTextCopy text(pszIn);
  bool bReference = false;
  for (LPWSTR pch = text.Data(); pch != nullptr; bReference = !bReference) {
    LPWSTR pchNext = nullptr;
    // A reference must be closed by its delimiter; a literal may end the text.
    if (!TSstrtok(pch, &pchNext, m_szTokenDelim, m_szTokenEscape, m_szTokenQuote, !bReference))
      return FALSE;
    if (!bReference)
      strOut += pch;
    else if (!ExpandReference(pszFile, nLine, strOut, pch, pSpans))
      return FALSE;
    pch = pchNext;
  }
  return TRUE;
}

// Appends the value of one reference: name, or name:@ for the raw value.
BOOL CVariableSet::ExpandReference(LPCWSTR pszFile, int nLine, std::u16string& strOut,
                                   LPWSTR pszReference, CTokenSpans* pSpans) {
  LPWSTR pchColon = pszReference;
  while (*pchColon != 0 && *pchColon != u':') ++pchColon;
  const bool bRaw = *pchColon == u':';
  if (bRaw) {
    *pchColon = 0;
    LPCWSTR pszModifier = pchColon + 1;
    CTextCopy modifier(pszModifier);
    if (modifier.ToUpper().View() != u"@") {
      ReportError(pszFile, nLine, MT_ERROR, 212, u"Invalid modifier: <%s>", pszModifier);
      return FALSE;
    }
  }
  const CVariableSet* pOwner = nullptr;
  LPCWSTR pszValue = GetTokenOwned(pszFile, nLine, MT_CONFIG_ERROR, pszReference, &pOwner);
  if (pszValue == nullptr) return FALSE;
  const size_t nKept = strOut.size();
  const bool bSpan = pSpans != nullptr && !pSpans->m_bInSpan && pOwner == pSpans->m_pSource;
  if (bRaw) {
    strOut += pszValue;
  } else {
    // The value is a template of its own, expanded on this set; what a failed
    // expansion of it appended does not stay.
    if (bSpan) pSpans->m_bInSpan = true;
    const BOOL bExpanded = ExpandTokens(pszFile, nLine, strOut, pszValue, pSpans);
    if (bSpan) pSpans->m_bInSpan = false;
    if (!bExpanded) {
      strOut.resize(nKept);
      return FALSE;
    }
  }
  if (bSpan) pSpans->m_aSpans.push_back({nKept, strOut.size() - nKept});
  return TRUE;
}

BOOL CVariableSet::AddTokenOnDemand(std::u16string_view) { return FALSE; }

void CVariableSet::DumpTokens(BOOL bRecursive) {
  CContextScope scope(u"TS", m_strName.c_str(), u"dp");
  if (bRecursive && m_pParent != nullptr) m_pParent->DumpTokens(TRUE);
  LogThroughDefaults(THIS_FILE, __LINE__, MT_TRACE, u"Dumping %d tokens for <%s>...",
                     static_cast<int>(m_mapTokens.size()), m_strName.c_str());
  for (const auto& [strName, strValue] : m_mapTokens)
    LogThroughDefaults(THIS_FILE, __LINE__, MT_TRACE, u"<%s>=<%s>", strName.c_str(),
                       strValue.c_str());
}

// ---------------------------------------------------------------------------
// Record tokens

LPWSTR IntToText(LONG nValue, LPWSTR pszBuffer) {
  if (pszBuffer == nullptr) pszBuffer = NextRingText();
  _snwprintf(pszBuffer, 12, u"%d", nValue);
  return pszBuffer;
}

LPWSTR DwordToHexText(DWORD dwValue, LPWSTR pszBuffer) {
  if (pszBuffer == nullptr) pszBuffer = NextRingText();
  pszBuffer[0] = u'0';
  pszBuffer[1] = u'x';
  BytesToHex(ReverseBytes(reinterpret_cast<BYTE*>(&dwValue), sizeof dwValue), sizeof dwValue,
             pszBuffer + 2);
  return pszBuffer;
}

LONG ReadDecimal(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  const bool bNegative = i < text.size() && text[i] == u'-';
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) ++i;
  long long llValue = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    llValue = llValue * 10 + (text[i] - u'0');
    if (llValue > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (bNegative) llValue = -llValue;
  if (llValue > INT_MAX) return INT_MAX;
  if (llValue < INT_MIN) return INT_MIN;
  return static_cast<LONG>(llValue);
}

BYTE* ReverseBytes(BYTE* pb, int cb) {
  for (int i = 0, j = cb - 1; i < j; ++i, --j) std::swap(pb[i], pb[j]);
  return pb;
}

sys_seconds AddSpan(sys_seconds tm, std::chrono::seconds span) { return tm + span; }

namespace {

// The message of a record, measured as AddToken measures a value: a text
// that cannot be read faults where the fault unwinds.
std::u16string_view MessageText(const tagQN_LOG_MESSAGE& lm) {
  return {lm.pszMsg, vlt::StrLen(lm.pszMsg)};
}

// The field tokens of a record, in their order, each with its text: null
// for a null text field, number texts in the caller's buffer of 24 units.
struct RecordField {
  LPCWSTR pszName;
  LPCWSTR (*pfnText)(const tagQN_LOG_MESSAGE& lm, LPWSTR pszBuffer);
};
constexpr RecordField kRecordFields[] = {
    {u"LMMT",
     [](const tagQN_LOG_MESSAGE& lm, LPWSTR psz) -> LPCWSTR {
       psz[0] = MsgTypeToLetter(lm.ulMsgType);
       psz[1] = 0;
       return psz;
     }},
    {u"LMFT",
     [](const tagQN_LOG_MESSAGE& lm, LPWSTR psz) -> LPCWSTR {
       const ULONGLONG dwlTime = lm.dwlTime;
       return BytesToHex(reinterpret_cast<const BYTE*>(&dwlTime), sizeof dwlTime, psz);
     }},
    {u"LMOffset",
     [](const tagQN_LOG_MESSAGE& lm, LPWSTR psz) -> LPCWSTR {
       return IntToText(lm.sGMTOffset, psz);
     }},
    {u"LMPID",
     [](const tagQN_LOG_MESSAGE& lm, LPWSTR psz) -> LPCWSTR {
       return DwordToHexText(lm.dwPID, psz);
     }},
    {u"LMTID",
     [](const tagQN_LOG_MESSAGE& lm, LPWSTR psz) -> LPCWSTR {
       return DwordToHexText(lm.dwTID, psz);
     }},
    {u"LMCP", [](const tagQN_LOG_MESSAGE& lm, LPWSTR) -> LPCWSTR { return lm.pszComponent; }},
    {u"LMCX", [](const tagQN_LOG_MESSAGE& lm, LPWSTR) -> LPCWSTR { return lm.pszContext; }},
    {u"LMMACH", [](const tagQN_LOG_MESSAGE& lm, LPWSTR) -> LPCWSTR { return lm.pszMachine; }},
    {u"LMPROC", [](const tagQN_LOG_MESSAGE& lm, LPWSTR) -> LPCWSTR { return lm.pszProcess; }},
    {u"LMMOD", [](const tagQN_LOG_MESSAGE& lm, LPWSTR) -> LPCWSTR { return lm.pszModule; }},
    {u"LMFile", [](const tagQN_LOG_MESSAGE& lm, LPWSTR) -> LPCWSTR { return lm.pszFile; }},
    {u"LMLine",
     [](const tagQN_LOG_MESSAGE& lm, LPWSTR psz) -> LPCWSTR {
       // The line is unsigned: decimal without a sign.
       _snwprintf(psz, 24, u"%u", lm.ulLine);
       return psz;
     }},
    {u"LMMSG", [](const tagQN_LOG_MESSAGE& lm, LPWSTR) -> LPCWSTR { return lm.pszMsg; }},
};
constexpr size_t kNumRecordFields = std::size(kRecordFields);

// The time tokens after the fields: the time at the source, on this machine
// and in UTC.
constexpr LPCWSTR kTimeTokenNames[] = {u"LMSRC", u"LMLCL", u"LMGMT"};
constexpr size_t kNumTimeTokens = std::size(kTimeTokenNames);

// A record's time to whole seconds as its three time tokens show it, each
// with its offset from UTC; the local one exists only when this machine's
// offset does not move it before 1601.
struct RecordTimes {
  sys_seconds atm[kNumTimeTokens];
  std::chrono::seconds aOffsets[kNumTimeTokens];
  bool bLocal;
};

// FALSE when the record's time has no calendar time.
bool ReadRecordTimes(const tagQN_LOG_MESSAGE& lm, RecordTimes* pTimes) {
  const FILETIME ft = vlt::ToFileTime(lm.dwlTime);
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return false;
  const sys_seconds tmUtc = CalendarTime(st);
  const std::chrono::seconds offsetSource = std::chrono::minutes(lm.sGMTOffset);
  // This machine's offset now, applied to any time.
  FILETIME ftLocal;
  SYSTEMTIME stLocal;
  pTimes->bLocal =
      FileTimeToLocalFileTime(&ft, &ftLocal) && FileTimeToSystemTime(&ftLocal, &stLocal);
  const sys_seconds tmLocal = pTimes->bLocal ? CalendarTime(stLocal) : tmUtc;
  pTimes->atm[0] = AddSpan(tmUtc, offsetSource);
  pTimes->aOffsets[0] = offsetSource;
  pTimes->atm[1] = tmLocal;
  pTimes->aOffsets[1] = tmLocal - tmUtc;
  pTimes->atm[2] = tmUtc;
  pTimes->aOffsets[2] = std::chrono::seconds(0);
  return true;
}

// Position of the record token of an upper-cased name among the fields and
// then the time tokens, or -1.
int RecordTokenPosition(std::u16string_view upperName) {
  auto isNamed = [&](LPCWSTR pszName) {
    size_t i = 0;
    for (; i < upperName.size() && pszName[i] != 0; ++i)
      if (upperName[i] != AsciiUpper16(pszName[i])) return false;
    return i == upperName.size() && pszName[i] == 0;
  };
  for (size_t i = 0; i < kNumRecordFields; ++i)
    if (isNamed(kRecordFields[i].pszName)) return static_cast<int>(i);
  for (size_t i = 0; i < kNumTimeTokens; ++i)
    if (isNamed(kTimeTokenNames[i])) return static_cast<int>(kNumRecordFields + i);
  return -1;
}

}  // namespace

void CLogVariableSet::AddSuffixed(LPCWSTR pszBase, LPCWSTR pszSuffix, LPCWSTR pszValue) {
  if (pszSuffix == nullptr || *pszSuffix == 0) return AddToken(pszBase, pszValue, TRUE);
  AddToken((std::u16string(pszBase) + pszSuffix).c_str(), pszValue, TRUE);
}

BOOL CLogVariableSet::TokenizeLogMessage(LPCWSTR pszFile, int nLine, const tagQN_LOG_MESSAGE& lm,
                                         LPCWSTR pszSuffix) {
  CContextScope scope(u"LTS", GetName().c_str(), u"++");
  LogThroughDefaults(pszFile, nLine, MT_INFO, u"Tokenizing log message.");
  WCHAR szText[24];
  for (const RecordField& field : kRecordFields)
    AddSuffixed(field.pszName, pszSuffix, field.pfnText(lm, szText));
  if (!AddTimeTokens(pszFile, nLine, lm, pszSuffix)) return FALSE;

  const std::u16string_view message = MessageText(lm);
  const size_t nVars = message.find(u"LMVARS");
  if (nVars == std::u16string_view::npos) return TRUE;
  // From the word to the opening brace, then the list to the closing brace.
  CTextCopy text(message.substr(nVars));
  LPWSTR pchList = nullptr;
  if (!TSstrtok(text.Data(), &pchList, u"{", u"~", u"`", FALSE)) return FALSE;
  // A brace that ends the message opens an empty list without its end.
  if (pchList == nullptr) pchList = text.End();
  LPWSTR pchAfter = nullptr;
  if (!TSstrtok(pchList, &pchAfter, u"}", u"~", u"`", FALSE)) return FALSE;
  return AddTokenList(pszFile, nLine, pchList);
}

BOOL CLogVariableSet::TokenizeOnDemand(LPCWSTR pszFile, int nLine, const tagQN_LOG_MESSAGE& lm) {
  const std::u16string_view message = MessageText(lm);
  if (GetCount() != 0 || AreDefaultRecordsEnabled() ||
      message.find(u"LMVARS") != std::u16string_view::npos ||
      GetToken(pszFile, nLine, MT_OPTIONAL, u"TimeFmt") != nullptr)
    return TokenizeLogMessage(pszFile, nLine, lm, nullptr);

  // The checks of AddTimeTokens with the default format, which gives a text
  // for every time of the years it shows.
  RecordTimes times;
  if (!ReadRecordTimes(lm, &times)) {
    ReportError(pszFile, nLine, MT_ERROR, 1, u"Internal time conversion failed.");
    return FALSE;
  }
  bool bTexts = times.bLocal;
  for (sys_seconds tm : times.atm) bTexts = bTexts && CTimeText::HasText(tm);
  if (!bTexts) {
    ReportError(pszFile, nLine, MT_ERROR, 220, u"Invalid time format string: <%s>", u"");
    return FALSE;
  }
  m_lmOnDemand = lm;
  m_uOnDemand = (1u << (kNumRecordFields + kNumTimeTokens)) - 1;
  m_nTokensOnDemand = kNumRecordFields + kNumTimeTokens;
  return TRUE;
}

BOOL CLogVariableSet::AddTokenOnDemand(std::u16string_view upperName) {
  const int iToken = RecordTokenPosition(upperName);
  if (iToken < 0 || (m_uOnDemand & (1u << iToken)) == 0) return FALSE;
  m_uOnDemand &= ~(1u << iToken);
  --m_nTokensOnDemand;
  const size_t i = static_cast<size_t>(iToken);
  if (i < kNumRecordFields) {
    WCHAR szText[24];
    AddToken(kRecordFields[i].pszName, kRecordFields[i].pfnText(m_lmOnDemand, szText), TRUE);
    return TRUE;
  }
  // Checked when the set took the record.
  RecordTimes times;
  ReadRecordTimes(m_lmOnDemand, &times);
  const size_t iTime = i - kNumRecordFields;
  CTimeText text(times.atm[iTime], times.aOffsets[iTime]);
  AddToken(kTimeTokenNames[iTime], text.Format(nullptr), TRUE);
  return TRUE;
}

BOOL CLogVariableSet::AddTimeTokens(LPCWSTR pszFile, int nLine, const tagQN_LOG_MESSAGE& lm,
                                    LPCWSTR pszSuffix) {
  CContextScope scope(u"LTS", GetName().c_str(), u"+tms");
  LPCWSTR pszTimeFmt = GetToken(pszFile, nLine, MT_OPTIONAL, u"TimeFmt");
  std::u16string strTimeFmt;
  if (pszTimeFmt != nullptr && !ExpandTokens(pszFile, nLine, strTimeFmt, pszTimeFmt)) return FALSE;
  const std::u16string* pstrFormat = pszTimeFmt != nullptr ? &strTimeFmt : nullptr;

  RecordTimes times;
  if (!ReadRecordTimes(lm, &times)) {
    ReportError(pszFile, nLine, MT_ERROR, 1, u"Internal time conversion failed.");
    return FALSE;
  }
  CTimeText source(times.atm[0], times.aOffsets[0]);
  LPCWSTR pszSource = source.Format(pstrFormat);
  CTimeText local(times.atm[1], times.aOffsets[1]);
  LPCWSTR pszLocal = times.bLocal ? local.Format(pstrFormat) : u"";
  CTimeText gmt(times.atm[2], times.aOffsets[2]);
  LPCWSTR pszGmt = gmt.Format(pstrFormat);

  // A format that expands to nothing may give empty texts.
  if ((*pszSource == 0 || *pszLocal == 0 || *pszGmt == 0) &&
      (pstrFormat == nullptr || !strTimeFmt.empty())) {
    ReportError(pszFile, nLine, MT_ERROR, 220, u"Invalid time format string: <%s>",
                strTimeFmt.c_str());
    return FALSE;
  }
  AddSuffixed(kTimeTokenNames[0], pszSuffix, pszSource);
  AddSuffixed(kTimeTokenNames[1], pszSuffix, pszLocal);
  AddSuffixed(kTimeTokenNames[2], pszSuffix, pszGmt);
  return TRUE;
}

BOOL CLogVariableSet::AddTokenList(LPCWSTR pszFile, int nLine, LPCWSTR pszTokens) {
  CContextScope scope(u"LTS", GetName().c_str(), u"almvs");
  if (!ENSURE(pszTokens)) return FALSE;
  CTextCopy text(pszTokens);
  for (LPWSTR pch = text.Data(); pch != nullptr;) {
    LPWSTR pchNext = nullptr;
    if (!TSstrtok(pch, &pchNext, m_szListSep, m_szListEscape, m_szListQuote, TRUE)) return FALSE;
    if (*pch != 0 && !AddTokenPair(pszFile, nLine, pch)) return FALSE;
    pch = pchNext;
  }
  return TRUE;
}
