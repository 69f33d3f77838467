// Record values in a command line.
//
// Record values are data. The expansions mark what the record set produced,
// and each such value enters the command line quoted in place, by the rules
// of whatever reads that part of the line:
//  - When the program is the platform's command interpreter (the very file,
//    whatever names it, or a program of COMSPEC's file name), the rest of
//    the line is a POSIX shell command. The configured text stands as it is
//    and each value becomes one single-quoted word, closing and reopening
//    the quotes of the configured text around it when it stands inside
//    them; so the value is part of one word, and can neither end it nor
//    start, redirect or expand anything. The scan follows command
//    substitutions, backquotes and parameter braces to their close; a value
//    inside one of them, or after a here-document, a comment or anything
//    else the scan cannot be sure of, refuses the record.
//  - Any other program gets its arguments from the C run-time's splitting of
//    the line. A value may stand anywhere in an argument after the program:
//    outside the configuration's quotes it becomes a quoted section of its
//    own, inside them it joins theirs, escaped by the run-time's rules; so
//    it stays within its argument and arrives unchanged. A value right next
//    to another, or whose own section would touch a configured quoted one,
//    is refused: the run-time reads "" as a quote.
// The program is always the configuration's: a line whose program part holds
// a record value is refused.
#include "CommandLine.h"

#include <algorithm>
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

bool Contains(std::u16string_view set, WCHAR ch) {
  return set.find(ch) != std::u16string_view::npos;
}

// Follows the configured text of a shell command far enough to tell how a
// value may be written where the text has got to.
class CShellScan {
 public:
  enum class Place { kNone, kPlain, kSingle, kDouble };

  void Feed(WCHAR ch);
  // Where a value may stand now: at the top level, plain or in the
  // configuration's single or double quotes; kNone where it may not.
  Place ValuePlace() const;
  // A value was written: a word that ends in a single quote.
  void AfterValue() {
    m_chPrev = u'\'';
    m_bDollar = false;
  }

 private:
  enum class Kind { kTop, kSingle, kDouble, kBackquote, kSubstitution, kBrace };
  struct Frame {
    Kind kind;
    size_t iStart = 0;   // in m_strText, for a substitution
    size_t nParens = 0;  // open parentheses inside a substitution
  };

  Kind Top() const { return m_aFrames.back().kind; }
  bool InBackquote() const;
  bool InDoubleQuotes() const;  // from the innermost command on
  void FeedCommand(WCHAR ch, WCHAR chBefore);
  void FeedExpansions(WCHAR ch);
  void CloseSubstitution();

  std::vector<Frame> m_aFrames{{Kind::kTop}};
  std::u16string m_strText;  // the configured text fed so far
  bool m_bLost = false;      // nothing further can be followed
  bool m_bEscaped = false;   // the last character was an escaping backslash
  bool m_bDollar = false;    // the last character was a $ that may expand
  WCHAR m_chPrev = u' ';
};

bool CShellScan::InBackquote() const {
  for (const Frame& frame : m_aFrames)
    if (frame.kind == Kind::kBackquote) return true;
  return false;
}

bool CShellScan::InDoubleQuotes() const {
  for (auto it = m_aFrames.rbegin(); it != m_aFrames.rend(); ++it) {
    if (it->kind == Kind::kDouble) return true;
    if (it->kind != Kind::kBrace) return false;
  }
  return false;
}

CShellScan::Place CShellScan::ValuePlace() const {
  if (m_bLost || m_bEscaped || m_bDollar || m_aFrames.size() > 2) return Place::kNone;
  switch (Top()) {
    case Kind::kTop:
      return Place::kPlain;
    case Kind::kSingle:
      return Place::kSingle;
    case Kind::kDouble:
      return Place::kDouble;
    default:
      return Place::kNone;
  }
}

void CShellScan::Feed(WCHAR ch) {
  m_strText += ch;
  const WCHAR chBefore = m_chPrev;
  m_chPrev = ch;
  const bool bDollar = m_bDollar;
  m_bDollar = false;
  if (m_bLost) return;
  if (m_bEscaped) {
    m_bEscaped = false;
    return;
  }
  // Backquotes end at the first backquote whatever stands between; their
  // nesting and escapes are read differently by different shells.
  if (ch == u'`' && InBackquote()) {
    if (Top() == Kind::kBackquote)
      m_aFrames.pop_back();
    else
      m_bLost = true;
    return;
  }
  if (Top() == Kind::kSingle) {
    if (ch == u'\'') m_aFrames.pop_back();
    return;
  }
  if (ch == u'\\') {
    if (InBackquote())
      m_bLost = true;
    else
      m_bEscaped = true;
    return;
  }
  if (bDollar) {
    // $( and ${ open an expansion; $' quotes by rules of its own.
    if (ch == u'(') {
      m_aFrames.push_back({Kind::kSubstitution, m_strText.size()});
      return;
    }
    if (ch == u'{') {
      m_aFrames.push_back({Kind::kBrace});
      return;
    }
    if (ch == u'\'' && Top() != Kind::kDouble) {
      m_bLost = true;
      return;
    }
    if (ch == u'$') return;  // $$, the shell's process id
  }
  switch (Top()) {
    case Kind::kTop:
    case Kind::kSubstitution:
    case Kind::kBackquote:
      FeedCommand(ch, chBefore);
      break;
    case Kind::kDouble:
      if (ch == u'"')
        m_aFrames.pop_back();
      else
        FeedExpansions(ch);
      break;
    case Kind::kBrace:
      if (ch == u'}') {
        m_aFrames.pop_back();
      } else if (ch == u'{' || ((ch == u'\'' || ch == u'"') && InDoubleQuotes())) {
        m_bLost = true;  // read differently by different shells
      } else if (ch == u'\'') {
        m_aFrames.push_back({Kind::kSingle});
      } else if (ch == u'"') {
        m_aFrames.push_back({Kind::kDouble});
      } else {
        FeedExpansions(ch);
      }
      break;
    case Kind::kSingle:
      break;
  }
}

// Text that the shell reads as commands.
void CShellScan::FeedCommand(WCHAR ch, WCHAR chBefore) {
  if (ch == u'\'') {
    m_aFrames.push_back({Kind::kSingle});
  } else if (ch == u'"') {
    m_aFrames.push_back({Kind::kDouble});
  } else if ((chBefore == u'<' && ch == u'<') ||
             (ch == u'#' && Contains(u" \t\n;&|()<>`", chBefore))) {
    m_bLost = true;  // a here-document or a comment
  } else if (Top() == Kind::kSubstitution && ch == u'(') {
    ++m_aFrames.back().nParens;
  } else if (Top() == Kind::kSubstitution && ch == u')') {
    if (m_aFrames.back().nParens == 0)
      CloseSubstitution();
    else
      --m_aFrames.back().nParens;
  } else {
    FeedExpansions(ch);
  }
}

// What starts an expansion wherever expansions happen.
void CShellScan::FeedExpansions(WCHAR ch) {
  if (ch == u'`')
    m_aFrames.push_back({Kind::kBackquote});
  else if (ch == u'$')
    m_bDollar = true;
}

// A case pattern's parenthesis closes nothing, but would look as if it did.
void CShellScan::CloseSubstitution() {
  const std::u16string_view text = std::u16string_view(m_strText).substr(m_aFrames.back().iStart);
  auto isWordChar = [](WCHAR ch) {
    return (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9') ||
           ch == u'_';
  };
  for (size_t i = text.find(u"case"); i != std::u16string_view::npos;
       i = text.find(u"case", i + 1)) {
    if ((i == 0 || !isWordChar(text[i - 1])) &&
        (i + 4 == text.size() || !isWordChar(text[i + 4]))) {
      m_bLost = true;
      return;
    }
  }
  m_aFrames.pop_back();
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
  size_t AppendQuotedBody(size_t nBackslashesBefore, std::u16string_view value, bool bQuoteAfter);

  const std::u16string& m_strLine;
  const std::vector<Span>& m_aSpans;
  std::u16string m_strOut;
  size_t m_i;  // the next character of m_strLine to copy
};

BOOL CQuotedLine::ForShell() {
  CShellScan scan;
  auto copyTo = [&](size_t iEnd) {
    for (; m_i < iEnd; ++m_i) {
      m_strOut += m_strLine[m_i];
      scan.Feed(m_strLine[m_i]);
    }
  };
  for (const Span& span : m_aSpans) {
    copyTo(span.nStart);
    const std::u16string strWord = vlt::QuoteShellValue(Value(span));
    switch (scan.ValuePlace()) {
      case CShellScan::Place::kNone:
        return FALSE;
      case CShellScan::Place::kPlain:
        m_strOut += strWord;
        break;
      case CShellScan::Place::kSingle:
        m_strOut += u"'" + strWord + u"'";
        break;
      case CShellScan::Place::kDouble:
        m_strOut += u"\"" + strWord + u"\"";
        break;
    }
    m_i = span.nStart + span.nLength;
    scan.AfterValue();
  }
  copyTo(m_strLine.size());
  return TRUE;
}

// The value as the inside of a quoted section: backslashes before a quote
// doubled and the quote escaped, by the run-time's rules. The
// NBACKSLASHESBEFORE backslashes written just before it count with its first
// run; its last run is doubled when the configured text goes on with a quote
// (after backslashes of its own, which keep their meaning). Returns the
// backslashes it leaves at the end of the line, doubled ones not counted.
size_t CQuotedLine::AppendQuotedBody(size_t nBackslashesBefore, std::u16string_view value,
                                     bool bQuoteAfter) {
  value = value.substr(0, value.find(u'\0'));
  size_t nRun = nBackslashesBefore;
  for (WCHAR ch : value) {
    if (ch == u'\\') {
      m_strOut += ch;
      ++nRun;
      continue;
    }
    if (ch == u'"') m_strOut.append(nRun + 1, u'\\');
    m_strOut += ch;
    nRun = 0;
  }
  if (!bQuoteAfter) return nRun;
  m_strOut.append(nRun, u'\\');
  return 0;
}

BOOL CQuotedLine::ForProgram() {
  bool bQuoted = false;
  bool bClosed = false;     // the last character ended a quoted section
  size_t nBackslashes = 0;  // the backslashes that end the line so far
  size_t iLimit = 0;        // the end of the configured text being copied
  auto feed = [&](WCHAR ch) {
    m_strOut += ch;
    bClosed = false;
    if (ch == u'\\') {
      ++nBackslashes;
      return;
    }
    if (ch == u'"' && nBackslashes % 2 == 0) {
      // Inside quotes "" is one literal quote and quoting goes on.
      if (bQuoted && m_i < iLimit && m_strLine[m_i] == u'"') {
        m_strOut += m_strLine[m_i++];
      } else {
        bClosed = bQuoted;
        bQuoted = !bQuoted;
      }
    }
    nBackslashes = 0;
  };
  for (size_t iSpan = 0; iSpan < m_aSpans.size(); ++iSpan) {
    const Span& span = m_aSpans[iSpan];
    iLimit = span.nStart;
    while (m_i < iLimit) feed(m_strLine[m_i++]);
    const size_t iAfter = span.nStart + span.nLength;
    const size_t iAfterBackslashes =
        std::min(m_strLine.find_first_not_of(u'\\', iAfter), m_strLine.size());
    const bool bQuoteAfter =
        iAfterBackslashes < m_strLine.size() && m_strLine[iAfterBackslashes] == u'"';
    const bool bNextSpan = iSpan + 1 < m_aSpans.size() && m_aSpans[iSpan + 1].nStart == iAfter;
    // A quoted section of its own must neither follow nor precede another
    // one directly: the run-time would read the "" between them as a quote.
    if (bNextSpan || (!bQuoted && (bClosed || (bQuoteAfter && iAfterBackslashes == iAfter))))
      return FALSE;
    if (bQuoted) {
      nBackslashes = AppendQuotedBody(nBackslashes, Value(span), bQuoteAfter);
    } else {
      // The configured backslashes now stand before a quote.
      m_strOut.append(nBackslashes, u'\\');
      m_strOut += u'"';
      AppendQuotedBody(0, Value(span), true);
      m_strOut += u'"';
      bClosed = true;
      nBackslashes = 0;
    }
    m_i = iAfter;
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
