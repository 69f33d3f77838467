// The records the event tracker generates: the record templates of a set's
// chain expanded, checked and posted through the logging library with every
// origin field given. The record's time is always the time of posting.
#include <array>
#include <string>
#include <string_view>

#include "Events.h"
#include "TSTQ.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"Events";

// A generated record keeps the library's time stamp and GMT offset: no
// template may give them.
constexpr LPCWSTR kForbiddenTemplates[] = {u"LMSRC#", u"LMFT#", u"LMLCL#", u"LMOffset#", u"LMGMT#"};

enum RequiredTemplate {
  kKey,
  kMsgType,
  kPID,
  kTID,
  kComponent,
  kContext,
  kMachine,
  kProcess,
  kModule,
  kFile,
  kLine,
  kMessage,
  kNumRequired
};
constexpr LPCWSTR kRequiredTemplates[kNumRequired] = {u"LMMK#",  u"LMMT#",   u"LMPID#",  u"LMTID#",
                                                      u"LMCP#",  u"LMCX#",   u"LMMACH#", u"LMPROC#",
                                                      u"LMMOD#", u"LMFile#", u"LMLine#", u"LMMSG#"};

// QNLogExW's offset that the library computes.
constexpr LONG kComputedGMTOffset = -32768;

int DigitValue(WCHAR ch) {
  if (ch >= u'0' && ch <= u'9') return ch - u'0';
  if (ch >= u'a' && ch <= u'f') return ch - u'a' + 10;
  if (ch >= u'A' && ch <= u'F') return ch - u'A' + 10;
  return -1;
}

}  // namespace

BOOL ReadRecordNumber(LPCWSTR pszText, DWORD* pdwValue) {
  const std::u16string_view text(pszText);
  if (text.empty() || text.find_first_not_of(u"x0123456789abcdefABCDEF") != text.npos) return FALSE;
  int nBase = 10;
  size_t i = 0;
  if (text.starts_with(u"0x")) {
    nBase = 16;
    i = 2;
  } else if (text[0] == u'0') {
    nBase = 8;
    i = 1;
  }
  DWORD dwValue = 0;
  size_t nDigits = 0;
  for (; i < text.size(); ++i, ++nDigits) {
    const int nDigit = DigitValue(text[i]);
    if (nDigit < 0 || nDigit >= nBase) break;
    dwValue = dwValue * nBase + nDigit;  // modulo 2^32
  }
  // The leading 0 of an octal or hexadecimal text is a number of its own:
  // "0x" alone reads as 0.
  if (nDigits == 0 && nBase == 10) return FALSE;
  *pdwValue = dwValue;
  return TRUE;
}

void GenerateLogMessage(CVariableSet& vs) {
  CContextScope scope(u"TRK", nullptr, u"le");
  for (LPCWSTR pszForbidden : kForbiddenTemplates) {
    if (vs.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, pszForbidden) != nullptr) {
      ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 950,
                  u"Variable set <%s> contains definition of <%s>.  Timestamps of generated log "
                  u"messages cannot be overridden.",
                  vs.GetName().c_str(), pszForbidden);
      return;
    }
  }

  std::array<std::u16string, kNumRequired> astr;
  for (int i = 0; i < kNumRequired; ++i) {
    LPCWSTR pszTemplate = vs.GetToken(THIS_FILE, __LINE__, MT_CONFIG_ERROR, kRequiredTemplates[i]);
    if (pszTemplate == nullptr || !vs.ExpandTokens(THIS_FILE, __LINE__, astr[i], pszTemplate))
      return;
  }

  // X (0) and P (0x8000) name no record a program writes.
  ULONG ulMsgType = 0;
  if (!MsgTypeFromLetter(&ulMsgType, astr[kMsgType].empty() ? WCHAR(0) : astr[kMsgType][0]) ||
      ulMsgType == 0 || ulMsgType == 0x8000) {
    ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 951,
                u"Variable set <%s> contains invalid message type <%s>", vs.GetName().c_str(),
                astr[kMsgType].c_str());
    return;
  }
  DWORD dwPID = 0;
  if (!ReadRecordNumber(astr[kPID].c_str(), &dwPID)) {
    ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 952,
                u"Variable set <%s> contains invalid PID <%s>", vs.GetName().c_str(),
                astr[kPID].c_str());
    return;
  }
  DWORD dwTID = 0;
  if (!ReadRecordNumber(astr[kTID].c_str(), &dwTID)) {
    ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 953,
                u"Variable set <%s> contains invalid TID <%s>", vs.GetName().c_str(),
                astr[kTID].c_str());
    return;
  }
  DWORD dwLine = 0;
  if (!ReadRecordNumber(astr[kLine].c_str(), &dwLine)) {
    ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 954,
                u"Variable set <%s> contains invalid line number <%s>", vs.GetName().c_str(),
                astr[kLine].c_str());
    return;
  }

  // Records for this one call: enabled and unmasked, so that a generated
  // record never depends on the debug switch.
  QN_COMPONENT cp;
  QNSetComponentW(&cp, astr[kComponent].c_str(), astr[kKey].c_str(), TRUE, 0);
  QN_CONTEXT cx;
  QNSetContextW(&cx, astr[kContext].c_str(), TRUE, 0);
  // The message is data: its percent signs reach the record as they are.
  QNLogExW(&dwPID, &dwTID, astr[kProcess].c_str(), astr[kModule].c_str(), astr[kMachine].c_str(), 0,
           0, kComputedGMTOffset, &cp, &cx, astr[kFile].c_str(), dwLine, ulMsgType, u"%s",
           astr[kMessage].c_str());
}
