// Record values in a command line.
//
// Record values are data. The expansions mark what the record set produced,
// and each such value enters the command line quoted in place, by the rules
// of whatever reads that part of the line:
//  - When the program is the platform's command interpreter (the very file,
//    whatever names it, or a program of COMSPEC's file name), the rest of
//    the line is a POSIX shell command. The configured text stands as it is and
//    each value becomes one single-quoted word, closing and reopening the
//    quotes of the configured text around it when it stands inside them; so
//    the value is part of one word, and can neither end it nor start,
//    redirect or expand anything. Where the configured text is in a state
//    that this scan does not follow (after a command substitution,
//    backquote, parameter brace, here-document or comment, or right after a
//    backslash or dollar sign), the record is refused.
//  - Any other program gets its arguments from the C run-time's splitting of
//    the line. A value must stand there as an argument of its own (between
//    blanks, or between the double quotes the configuration put around the
//    reference, which it replaces) and is quoted by the run-time's rules, so
//    it arrives as exactly one argument.
// The program is always the configuration's: a line whose program part holds
// a record value is refused.
#include "CommandLine.h"

#include <string_view>

#include "vlt/process.h"
#include "vlt/text.h"

namespace {

using Span = CTokenSpans::Span;

bool IsBlank(WCHAR ch) { return ch == u' ' || ch == u'\t'; }

// The end of the program name (the C run-time's first argument: quotes
// group, nothing escapes) and the name without its quotes.
size_t ProgramEnd(std::u16string_view line, std::u16string& strProgram) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  bool bQuoted = false;
  for (; i < line.size() && (bQuoted || !IsBlank(line[i])); ++i) {
    if (line[i] == u'"')
      bQuoted = !bQuoted;
    else
      strProgram += line[i];
  }
  return i;
}

std::u16string_view FileName(std::u16string_view path) {
  const size_t nSlash = path.find_last_of(u"/\\");
  return nSlash == std::u16string_view::npos ? path : path.substr(nSlash + 1);
}

// The command line with every record value quoted for the program that
// reads it, built from the configured text around the spans.
class CQuotedLine {
 public:
  CQuotedLine(const std::u16string& strLine, const std::vector<Span>& aSpans, size_t iProgramEnd)
      : m_strLine(strLine), m_aSpans(aSpans), m_strOut(strLine, 0, iProgramEnd), m_i(iProgramEnd) {}

  // FALSE when a value stands where it cannot be kept one argument.
  BOOL ForShell();
  BOOL ForProgram();
  const std::u16string& Text() const { return m_strOut; }

 private:
  std::u16string_view Value(const Span& span) const {
    return std::u16string_view(m_strLine).substr(span.nStart, span.nLength);
  }

  const std::u16string& m_strLine;
  const std::vector<Span>& m_aSpans;
  std::u16string m_strOut;
  size_t m_i;  // the next character of m_strLine to copy
};

BOOL CQuotedLine::ForShell() {
  enum class State { kPlain, kSingle, kDouble, kUnfollowed };
  State state = State::kPlain;
  bool bEscaped = false;       // the last character was an unquoted backslash
  WCHAR chPrev = u' ';         // the last configured character
  auto feed = [&](WCHAR ch) {  // follows the configured text
    m_strOut += ch;
    const WCHAR chBefore = chPrev;
    chPrev = ch;
    if (bEscaped) {
      bEscaped = false;
      return;
    }
    switch (state) {
      case State::kPlain:
        if (ch == u'\\') bEscaped = true;
        if (ch == u'\'') state = State::kSingle;
        if (ch == u'"') state = State::kDouble;
        if (ch == u'`' || (chBefore == u'$' && (ch == u'(' || ch == u'{')) ||
            (chBefore == u'<' && ch == u'<') ||
            (ch == u'#' &&
             std::u16string_view(u" \t\n;&|()<>").find(chBefore) != std::u16string_view::npos))
          state = State::kUnfollowed;
        break;
      case State::kSingle:
        if (ch == u'\'') state = State::kPlain;
        break;
      case State::kDouble:
        if (ch == u'\\') bEscaped = true;
        if (ch == u'"') state = State::kPlain;
        if (ch == u'`' || (chBefore == u'$' && (ch == u'(' || ch == u'{')))
          state = State::kUnfollowed;
        break;
      case State::kUnfollowed:
        break;
    }
  };
  for (const Span& span : m_aSpans) {
    while (m_i < span.nStart) feed(m_strLine[m_i++]);
    if (bEscaped || state == State::kUnfollowed || (chPrev == u'$' && state != State::kSingle))
      return FALSE;
    const std::u16string strWord = vlt::QuoteShellValue(Value(span));
    if (state == State::kPlain) m_strOut += strWord;
    if (state == State::kSingle) m_strOut += u"'" + strWord + u"'";
    if (state == State::kDouble) m_strOut += u"\"" + strWord + u"\"";
    m_i = span.nStart + span.nLength;
    // What follows continues the configured text's state; a word ends in a
    // quote, which escapes nothing.
    chPrev = u'\'';
  }
  while (m_i < m_strLine.size()) feed(m_strLine[m_i++]);
  return TRUE;
}

BOOL CQuotedLine::ForProgram() {
  bool bQuoted = false;
  size_t nBackslashes = 0;
  WCHAR chPrev = u'x';  // the program name ends just before
  size_t iLimit = 0;    // the end of the configured text being copied
  auto feed = [&](WCHAR ch) {
    m_strOut += ch;
    chPrev = ch;
    if (ch == u'\\') {
      ++nBackslashes;
      return;
    }
    if (ch == u'"' && nBackslashes % 2 == 0) {
      // Inside quotes "" is one literal quote and quoting goes on.
      if (bQuoted && m_i < iLimit && m_strLine[m_i] == u'"')
        m_strOut += m_strLine[m_i++];
      else
        bQuoted = !bQuoted;
    }
    nBackslashes = 0;
  };
  for (size_t iSpan = 0; iSpan < m_aSpans.size(); ++iSpan) {
    const Span& span = m_aSpans[iSpan];
    const size_t iEnd = span.nStart + span.nLength;
    // A pair of quotes the configuration put right around the reference.
    const bool bOpening = span.nStart > m_i && m_strLine[span.nStart - 1] == u'"';
    iLimit = span.nStart - (bOpening ? 1 : 0);
    while (m_i < iLimit) feed(m_strLine[m_i++]);
    size_t iAfter = iEnd;
    if (bOpening) {
      if (!bQuoted && nBackslashes == 0 && IsBlank(chPrev) && iEnd < m_strLine.size() &&
          m_strLine[iEnd] == u'"') {
        ++m_i;
        ++iAfter;
      } else {
        iLimit = span.nStart;
        feed(m_strLine[m_i++]);
      }
    }
    // An argument of its own: between blanks, outside configured quotes.
    const bool bNextSpan = iSpan + 1 < m_aSpans.size() && m_aSpans[iSpan + 1].nStart == iAfter;
    if (bQuoted || !IsBlank(chPrev) || bNextSpan ||
        (iAfter < m_strLine.size() && !IsBlank(m_strLine[iAfter])))
      return FALSE;
    m_strOut += vlt::QuoteArgument(Value(span));
    m_i = iAfter;
    chPrev = u'"';
  }
  iLimit = m_strLine.size();
  while (m_i < iLimit) feed(m_strLine[m_i++]);
  return TRUE;
}

}  // namespace

CommandQuoting QuoteRecordValues(const std::u16string& strLine, const std::vector<Span>& aSpans,
                                 LPCWSTR pszComspec, std::u16string& strOut) {
  std::u16string strProgram;
  const size_t iProgramEnd = ProgramEnd(strLine, strProgram);
  // A value that touches the name could change it.
  if (!aSpans.empty() && aSpans.front().nStart <= iProgramEnd)
    return CommandQuoting::kRecordProgram;
  const bool bInterpreter =
      !strProgram.empty() &&
      (vlt::IsCommandInterpreter(vlt::Utf16ToUtf8(strProgram)) ||
       (pszComspec != nullptr && FileName(strProgram) == FileName(pszComspec)));
  CQuotedLine quoted(strLine, aSpans, iProgramEnd);
  if (!(bInterpreter ? quoted.ForShell() : quoted.ForProgram())) return CommandQuoting::kUnquotable;
  strOut = quoted.Text();
  return CommandQuoting::kQuoted;
}
