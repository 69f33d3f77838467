// TSTQ text utilities: the tokenizer, table lookups, formatting, message-type
// letters, hexadecimal text, the ENSURE record and the last-error record.
//
// TSstrtok works in place: it reads ahead of the position it writes, so the
// characters it drops (escapes, quotes) close up and whatever follows the
// token is never moved. Its state is on the stack. The process-wide state of
// this file is the switch of the records through the defaults, set once as
// the program starts, and the HexToBytes ring, which callers on several
// threads avoid by passing their own buffers.
#include "TSTQ.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "ConnectString.h"
#include "GenericText.h"
#include "vlt/message.h"
#include "vlt/text.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"TSTQ";

// One of TSstrtok's character sets (null: empty). Its ASCII members are
// bits, tested at the cost of a shift, since every character of a text is
// tested against each set.
class CCharSet {
 public:
  explicit CCharSet(LPCWSTR pszSet) : m_pszSet(pszSet) {
    for (LPCWSTR pch = pszSet; pch != nullptr && *pch != 0; ++pch) {
      if (*pch < 128)
        m_auAscii[*pch >> 6] |= uint64_t{1} << (*pch & 63);
      else
        m_bOthers = true;
    }
  }

  bool Contains(WCHAR ch) const {
    if (ch < 128) return (m_auAscii[ch >> 6] >> (ch & 63)) & 1;
    if (!m_bOthers) return false;
    for (LPCWSTR pch = m_pszSet; *pch != 0; ++pch)
      if (*pch == ch) return true;
    return false;
  }

 private:
  LPCWSTR m_pszSet;
  uint64_t m_auAscii[2] = {0, 0};
  bool m_bOthers = false;
};

struct MsgTypeLetter {
  WCHAR chLetter;
  ULONG ulMsgType;
};
constexpr MsgTypeLetter kMsgTypeLetters[] = {
    {u'X', 0x0},  {u'N', 0x1},  {u'V', 0x2},  {u'I', 0x4},    {u'S', 0x8},    {u'W', 0x10},
    {u'E', 0x20}, {u'B', 0x40}, {u'R', 0x80}, {u'C', 0x4000}, {u'P', 0x8000}, {u'U', 0x10000},
};

constexpr WCHAR kHexDigits[] = u"0123456789ABCDEF";

// Set once before the program's threads start; read on every record.
std::atomic<BOOL> g_bDefaultRecordsEnabled{TRUE};

constexpr int kBytesToHexRing = 10;
constexpr int kBytesToHexMaxBytes = 8;
thread_local WCHAR t_aszHexRing[kBytesToHexRing][2 * kBytesToHexMaxBytes + 1];
thread_local int t_iHexRingNext = 0;

constexpr int kHexToBytesRing = 5;
constexpr int kHexToBytesMaxBytes = 8;
BYTE g_abBytesRing[kHexToBytesRing][kHexToBytesMaxBytes];
std::atomic<unsigned> g_uBytesRingNext{0};

// A digit's value; a character that is no hexadecimal digit gives a value
// without meaning, as the rule for a checked pair says.
unsigned HexDigitValue(WCHAR ch) {
  if (ch >= u'0' && ch <= u'9') return ch - u'0';
  if (ch >= u'A' && ch <= u'Z') ch = static_cast<WCHAR>(ch - u'A' + u'a');
  return static_cast<unsigned>(ch) - u'a' + 10;
}

// The tokenizer's trace of a text, its passwords masked; the masking costs a
// pass and a string, so it is done only for a trace that can be written.
void TraceMasked(int nLine, LPCWSTR pszFormat, LPCWSTR pszText) {
  if (AreDefaultRecordsEnabled())
    LogThroughDefaults(THIS_FILE, nLine, MT_TRACE, pszFormat, MaskPasswords(pszText).c_str());
}

}  // namespace

void SetDefaultRecordsEnabled(BOOL bEnabled) {
  g_bDefaultRecordsEnabled.store(bEnabled, std::memory_order_relaxed);
}

BOOL AreDefaultRecordsEnabled() { return g_bDefaultRecordsEnabled.load(std::memory_order_relaxed); }

void LogThroughDefaults(LPCWSTR pszFile, int nLine, ULONG ulMsgType, LPCWSTR pszFormat, ...) {
  if (!AreDefaultRecordsEnabled()) return;
  va_list args;
  va_start(args, pszFormat);
  QNLogVW(nullptr, nullptr, pszFile, static_cast<ULONG>(nLine), ulMsgType, pszFormat, args);
  va_end(args);
}

BOOL LogEnsureFailure(LPCWSTR pszFile, int nLine, LPCWSTR pszExpression) {
  DWORD dwLastError = GetLastError();
  LogThroughDefaults(pszFile, nLine, MT_ERROR, u"ENSURE(%s) == FALSE.", pszExpression);
  SetLastError(dwLastError);
  return FALSE;
}

BOOL LogEnsureFailureLastError(LPCWSTR pszFile, int nLine, LPCWSTR pszExpression,
                               DWORD dwLastError) {
  LogThroughDefaults(pszFile, nLine, MT_ERROR, u"ENSURE(%s) == FALSE, last error %d.",
                     pszExpression, dwLastError);
  SetLastError(dwLastError);
  return FALSE;
}

BOOL TSstrtok(LPWSTR pchBegin, LPWSTR* ppchNext, LPCWSTR pszDelimiters, LPCWSTR pszEscapes,
              LPCWSTR pszQuotes, BOOL bAllowEnd) {
  CContextScope scope(u"#", nullptr, u"st");
  if (!ENSURE(pchBegin)) return FALSE;
  TraceMasked(__LINE__, u"TSstrtok>> (%s)", pchBegin);

  const CCharSet delimiters(pszDelimiters), escapes(pszEscapes), quotes(pszQuotes);
  bool bEscaped = false;
  bool bQuoted = false;
  LPWSTR pchOut = pchBegin;
  for (LPWSTR pch = pchBegin;; ++pch) {
    const WCHAR ch = *pch;
    if (bEscaped) {
      if (ch == 0) {
        ReportError(THIS_FILE, __LINE__, MT_ERROR, 200,
                    u"Orphaned escape character at end of string.");
        return FALSE;
      }
      if (escapes.Contains(ch) || (!bQuoted && delimiters.Contains(ch)) || quotes.Contains(ch)) {
        *pchOut++ = ch;
        bEscaped = false;
        continue;
      }
      ReportError(THIS_FILE, __LINE__, MT_ERROR, 201, u"Invalid escape char at %s.", pch);
      return FALSE;
    }
    if (ch == 0) {
      if (bQuoted) {
        ReportError(THIS_FILE, __LINE__, MT_ERROR, 202, u"Reached end of string in quoted region.");
        return FALSE;
      }
      *pchOut = 0;
      if (bAllowEnd)
        TraceMasked(__LINE__, u"TSstrtok<< (%s)", pchBegin);
      else
        ReportError(THIS_FILE, __LINE__, MT_ERROR, 203, u"Unexpectedly reached end of string.");
      if (ppchNext != nullptr) *ppchNext = nullptr;
      return bAllowEnd;
    }
    if (escapes.Contains(ch)) {
      bEscaped = true;
    } else if (quotes.Contains(ch)) {
      bQuoted = !bQuoted;
    } else if (!bQuoted && delimiters.Contains(ch)) {
      *pchOut = 0;
      TraceMasked(__LINE__, u"TSstrtok<< (%s)", pchBegin);
      // Without bAllowEnd a delimiter at the very end ends the sequence.
      if (ppchNext != nullptr) *ppchNext = !bAllowEnd && pch[1] == 0 ? nullptr : pch + 1;
      return TRUE;
    } else {
      *pchOut++ = ch;
    }
  }
}

BOOL TSstrtokArray(std::vector<std::u16string>& astrTokens, LPCWSTR pszText, LPCWSTR pszDelimiters,
                   LPCWSTR pszEscapes, LPCWSTR pszQuotes, BOOL bAllowEnd) {
  std::u16string strScratch(pszText != nullptr ? pszText : u"");
  LPWSTR pch = pszText != nullptr ? strScratch.data() : nullptr;
  for (;;) {
    LPWSTR pchNext = nullptr;
    if (!TSstrtok(pch, &pchNext, pszDelimiters, pszEscapes, pszQuotes, bAllowEnd)) return FALSE;
    astrTokens.emplace_back(pch);
    if (pchNext == nullptr) return TRUE;
    pch = pchNext;
  }
}

int FindStringIndex(LPCWSTR psz, const LPCWSTR* apsz, int nCount) {
  for (int i = 0; i < nCount && apsz[i] != nullptr; ++i)
    if (lstrcmpiW(psz, apsz[i]) == 0) return i;
  return -1;
}

int FindStringIndexV(LPCWSTR psz, ...) {
  va_list args;
  va_start(args, psz);
  int iFound = -1;
  for (int i = 0;; ++i) {
    LPCWSTR pszEntry = va_arg(args, LPCWSTR);
    if (pszEntry == nullptr) break;
    if (lstrcmpiW(psz, pszEntry) == 0) {
      iFound = i;
      break;
    }
  }
  va_end(args);
  return iFound;
}

std::u16string FormatString(LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  std::u16string str = vlt::FormatV(pszFormat, args);
  va_end(args);
  return str;
}

BOOL MsgTypeFromLetter(ULONG* pulMsgType, WCHAR ch) {
  const char32_t chUpper = vlt::ToUpper(static_cast<char32_t>(ch));
  for (const MsgTypeLetter& entry : kMsgTypeLetters) {
    if (entry.chLetter == chUpper) {
      *pulMsgType = entry.ulMsgType;
      return TRUE;
    }
  }
  return FALSE;
}

WCHAR MsgTypeToLetter(ULONG ulMsgType) {
  // N is read but never written: 1 shows as U like every value without a letter.
  if (ulMsgType == 0x1) return u'U';
  for (const MsgTypeLetter& entry : kMsgTypeLetters)
    if (entry.ulMsgType == ulMsgType) return entry.chLetter;
  return u'U';
}

LPWSTR BytesToHex(const BYTE* pb, int cb, LPWSTR pszBuffer) {
  if (pszBuffer == nullptr) {
    pszBuffer = t_aszHexRing[t_iHexRingNext];
    t_iHexRingNext = (t_iHexRingNext + 1) % kBytesToHexRing;
    if (cb > kBytesToHexMaxBytes) cb = kBytesToHexMaxBytes;
  }
  LPWSTR pch = pszBuffer;
  for (int i = 0; i < cb; ++i) {
    *pch++ = kHexDigits[pb[i] >> 4];
    *pch++ = kHexDigits[pb[i] & 0xF];
  }
  *pch = 0;
  return pszBuffer;
}

BYTE* HexToBytes(LPCWSTR pszText, BYTE* pbBuffer, int iStrlen) {
  const bool bRing = pbBuffer == nullptr;
  if (bRing) pbBuffer = g_abBytesRing[g_uBytesRingNext.fetch_add(1) % kHexToBytesRing];
  if (iStrlen < 0) iStrlen = static_cast<int>(vlt::StrLen(pszText));
  // The checks' texts are those of the log: keep them as written.
  // clang-format off
  ENSURE(iStrlen%2==0);
  // clang-format on
  // A ring buffer holds 16 digits' worth; more would run past it.
  if (bRing && iStrlen > 2 * kHexToBytesMaxBytes) iStrlen = 2 * kHexToBytesMaxBytes;
  BYTE* pbOut = pbBuffer;
  for (LPCWSTR pszEnd = pszText + iStrlen / 2 * 2; pszText < pszEnd; pszText += 2) {
    ENSURE(_istxdigit(pszText[0]) && _istxdigit(pszText[1]));
    *pbOut++ = static_cast<BYTE>((HexDigitValue(pszText[0]) << 4) + HexDigitValue(pszText[1]));
  }
  return pbBuffer;
}

void LogLastError() {
  const DWORD dwError = GetLastError();
  LPWSTR pszMessage = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, dwError, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPWSTR>(&pszMessage), 0, nullptr);
  LogThroughDefaults(THIS_FILE, __LINE__, MT_ERROR, u"%s = GetLastError().",
                     pszMessage != nullptr ? pszMessage : u"");
  LocalFree(pszMessage);
}
