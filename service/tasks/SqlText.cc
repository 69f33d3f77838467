// Record values in SQL statements and connect strings.
//
// Record values are data. In the statement each value the record set
// produced becomes a parameter marker and is bound, so the database never
// reads it as statement text. The scan follows the configured text's quoted
// literals ('...' with '' inside), quoted names ("...") and comments (-- to
// the end of the line, /* ... */), so that a marker stands only where a
// value can: in plain statement text, or in place of a literal that the
// reference fills on its own.
//
// In the connect string a value cannot become a parameter. The drivers read
// braces differently (SQLite's reads none, PostgreSQL's only in PWD) and a
// driver that reads no braces would split a braced value at its semicolon,
// so a value that needs braces cannot be kept one attribute value for every
// driver: only values that need none are accepted.
#include "SqlText.h"

#include <string_view>

#include "ConnectString.h"
#include "vlt/text.h"

namespace {

using Span = CTokenSpans::Span;

// ---------------------------------------------------------------------------
// Statements

class CStatementScan {
 public:
  CStatementScan(const std::u16string& strCommand, std::u16string& strOut)
      : m_strCommand(strCommand), m_strOut(strOut) {}

  // Copies configured text up to iEnd, following its state. What follows
  // iEnd is a record value: a quote right before it is not doubled by it.
  void CopyTo(size_t iEnd);
  // Puts a marker in place of the value; FALSE where none can stand.
  // iNextValue: where the next value starts (the command's end when none
  // follows), since only configured text before it can close a literal.
  BOOL Mark(const Span& span, size_t iNextValue);

 private:
  enum class State { kPlain, kLiteral, kName, kLineComment, kBlockComment };

  const std::u16string& m_strCommand;
  std::u16string& m_strOut;
  size_t m_i = 0;  // the next character of the command to copy
  State m_state = State::kPlain;
  size_t m_iLiteralOpen = 0;  // in the output: the quote that opened the literal
};

void CStatementScan::CopyTo(size_t iEnd) {
  while (m_i < iEnd) {
    const WCHAR ch = m_strCommand[m_i];
    const WCHAR chNext = m_i + 1 < iEnd ? m_strCommand[m_i + 1] : u'\0';
    m_strOut += ch;
    ++m_i;
    switch (m_state) {
      case State::kPlain:
        if (ch == u'\'') {
          m_state = State::kLiteral;
          m_iLiteralOpen = m_strOut.size() - 1;
        } else if (ch == u'"') {
          m_state = State::kName;
        } else if (ch == u'-' && chNext == u'-') {
          m_state = State::kLineComment;
        } else if (ch == u'/' && chNext == u'*') {
          m_strOut += chNext;
          ++m_i;
          m_state = State::kBlockComment;
        }
        break;
      case State::kLiteral:
        if (ch == u'\'' && chNext == u'\'') {
          m_strOut += chNext;
          ++m_i;
        } else if (ch == u'\'') {
          m_state = State::kPlain;
        }
        break;
      case State::kName:
        if (ch == u'"') m_state = State::kPlain;
        break;
      case State::kLineComment:
        if (ch == u'\n') m_state = State::kPlain;
        break;
      case State::kBlockComment:
        if (ch == u'*' && chNext == u'/') {
          m_strOut += chNext;
          ++m_i;
          m_state = State::kPlain;
        }
        break;
    }
  }
}

BOOL CStatementScan::Mark(const Span& span, size_t iNextValue) {
  const size_t iAfter = span.nStart + span.nLength;
  if (m_state == State::kPlain) {
    m_strOut += u'?';
    m_i = iAfter;
    return TRUE;
  }
  // The literal holds the value alone: the marker takes its place. A quote
  // doubled after the value would continue the literal.
  const bool bAlone = m_state == State::kLiteral && m_iLiteralOpen + 1 == m_strOut.size() &&
                      iAfter < iNextValue && m_strCommand[iAfter] == u'\'' &&
                      (iAfter + 1 == iNextValue || m_strCommand[iAfter + 1] != u'\'');
  if (!bAlone) return FALSE;
  m_strOut.back() = u'?';
  m_i = iAfter + 1;
  m_state = State::kPlain;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Connect strings

// The driver manager's attributes whose value names a driver library or a
// file it reads or writes.
bool NamesCodeOrFile(const std::u16string& strName) {
  return strName == u"DRIVER" || strName == u"FILEDSN" || strName == u"SAVEFILE";
}

std::vector<std::u16string> AttributeNames(std::u16string_view conn) {
  std::vector<std::u16string> astrNames;
  for (const CConnectAttribute& attribute : ParseConnectAttributes(conn))
    astrNames.push_back(ConnectAttributeName(conn, attribute));
  return astrNames;
}

}  // namespace

BOOL BindRecordValues(const std::u16string& strCommand, const std::vector<Span>& aSpans,
                      std::u16string& strStatement, std::vector<std::u16string>& astrValues) {
  std::u16string strOut;
  std::vector<std::u16string> astrBound;
  CStatementScan scan(strCommand, strOut);
  for (size_t i = 0; i < aSpans.size(); ++i) {
    const Span& span = aSpans[i];
    scan.CopyTo(span.nStart);
    if (!scan.Mark(span, i + 1 < aSpans.size() ? aSpans[i + 1].nStart : strCommand.size()))
      return FALSE;
    astrBound.push_back(strCommand.substr(span.nStart, span.nLength));
  }
  scan.CopyTo(strCommand.size());
  strStatement = std::move(strOut);
  astrValues = std::move(astrBound);
  return TRUE;
}

BOOL RecordValuesKeepAttributes(const std::u16string& strConnect, const std::vector<Span>& aSpans) {
  const std::u16string_view conn(strConnect);
  for (const Span& span : aSpans)
    if (conn.substr(span.nStart, span.nLength).find_first_of(u";{}") != std::u16string_view::npos)
      return FALSE;
  // The attributes must be those of the configured text with a plain word in
  // place of each value (an empty or blank value must not let a configured
  // brace open the value).
  std::u16string strPlain;
  size_t iCopied = 0;
  for (const Span& span : aSpans) {
    strPlain.append(conn.substr(iCopied, span.nStart - iCopied)).append(u"v");
    iCopied = span.nStart + span.nLength;
  }
  strPlain.append(conn.substr(iCopied));
  if (AttributeNames(conn) != AttributeNames(strPlain)) return FALSE;
  const std::vector<CConnectAttribute> aAttributes = ParseConnectAttributes(conn);
  for (const Span& span : aSpans) {
    bool bInValue = false;
    for (const CConnectAttribute& attribute : aAttributes) {
      if (span.nStart < attribute.nStart || span.nStart > attribute.nEnd) continue;
      bInValue = attribute.nEquals != std::u16string_view::npos &&
                 span.nStart > attribute.nEquals && span.nStart + span.nLength <= attribute.nEnd &&
                 !NamesCodeOrFile(ConnectAttributeName(conn, attribute));
      break;
    }
    if (!bInValue) return FALSE;
  }
  return TRUE;
}

void DescribeDiagnostics(const std::vector<COdbcDiagnostic>& aDiags, std::u16string& strError,
                         std::u16string& strOdbcError) {
  for (const COdbcDiagnostic& diag : aDiags) {
    std::u16string strMessage = vlt::Utf8ToUtf16(diag.strMessage);
    // Each leading "[...]" goes, with one blank that follows it.
    std::u16string strOrigin;
    size_t i = 0;
    while (i < strMessage.size() && strMessage[i] == u'[') {
      const size_t nClose = strMessage.find(u']', i);
      if (nClose == std::u16string::npos) break;
      strOrigin.append(strMessage, i, nClose + 1 - i);
      i = nClose + 1;
      if (i < strMessage.size() && strMessage[i] == u' ') ++i;
    }
    strError += strMessage.substr(i) + u"\n";
    strOdbcError += u"State:" + vlt::Utf8ToUtf16(diag.strState) + u",Native:" +
                    vlt::Utf8ToUtf16(std::to_string(diag.nNative)) + u",Origin:" + strOrigin +
                    u"\n";
  }
}
