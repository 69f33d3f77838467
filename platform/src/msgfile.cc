// Message module files: the message compiler's source text, read line by
// line into the texts a message table would hold. Nothing in the file is
// run; everything that is not the subset of vlt/message.h is refused.
#include "internal/msgfile.h"

#include <cctype>
#include <charconv>
#include <map>

#include "vlt/text.h"

namespace vlt::internal {
namespace {

// Names of severities, facilities and languages: compared without regard to
// case, as the message compiler does.
using NameTable = std::map<std::string, DWORD>;

// Lowers ASCII letters one byte at a time; the cast to unsigned char keeps bytes above 0x7F valid
// for tolower. Keywords and table names go through it, so lookups ignore case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into S without leading and trailing whitespace; all-blank input gives an empty
// view.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A decimal or 0x-hexadecimal number up to LIMIT, the whole of TEXT.
bool ParseNumber(std::string_view text, DWORD limit, DWORD* value) {
  // The 0x prefix is taken only when a digit may follow it, so "0x" alone stays decimal and fails
  // at the 'x'; "0x1F" gives 31.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // Refuses empty text, anything after the digits, a sign, and values above LIMIT: with the
  // severity limit of 3, "4" fails.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > limit)
    return false;
  *value = static_cast<DWORD>(v);
  return true;
}

// Splits the content into line views once, then reads statements from them in order, filling
// MESSAGES as each Language block ends. The views point into CONTENT, so it must outlive the
// parser. OPEN_ and HAS_TEXT_ require every MessageId to get at least one Language block before
// the next one or the end.
class Parser {
 public:
  Parser(std::string_view content, MessageTexts* messages, MessageFileError* error)
      : messages_(messages), error_(error) {
    // A UTF-8 byte order mark is skipped.
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    size_t pos = 0;
    while (pos < content.size()) {
      size_t nl = content.find('\n', pos);
      size_t end = nl == std::string_view::npos ? content.size() : nl;
      std::string_view line = content.substr(pos, end - pos);
      // CRLF and LF lines both work; a final newline adds no empty line.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      pos = end + 1;
    }
  }

  bool Run() {
    while (next_ < lines_.size()) {
      std::string_view line = Trim(lines_[next_++]);
      // After trimming, blank lines and lines starting with ';' are comments; every other line
      // must be keyword=value.
      if (line.empty() || line[0] == ';') continue;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return Fail("expected keyword=value");
      if (!Statement(Lower(Trim(line.substr(0, eq))), Trim(line.substr(eq + 1)))) return false;
    }
    if (open_ && !has_text_) return Fail("message without text");
    return true;
  }

 private:
  // LINE 0: the line just read.
  bool Fail(std::string reason, size_t line = 0) {
    // After Run's increment, NEXT_ is the 1-based number of the line just read; within a
    // multi-line list it is the last line taken.
    error_->line = line != 0 ? line : next_;
    error_->reason = std::move(reason);
    return false;
  }

  bool Statement(const std::string& keyword, std::string_view value) {
    // MessageIdTypedef and OutputBase are accepted and ignored; SymbolicName is ignored too, but
    // only inside a message.
    if (keyword == "messageidtypedef" || keyword == "outputbase") return true;
    // Limits follow the bits of a message id: severity 0..3, facility 0..0xFFF, language
    // 0..0xFFFF.
    if (keyword == "severitynames") return NameList(value, 3, false, &severities_);
    if (keyword == "facilitynames") return NameList(value, 0xFFF, false, &facilities_);
    if (keyword == "languagenames") return NameList(value, 0xFFFF, true, &languages_);
    if (keyword == "messageid") return MessageId(value);
    if (!open_ && (keyword == "severity" || keyword == "facility" || keyword == "symbolicname" ||
                   keyword == "language"))
      return Fail(keyword + " outside a message");
    if (keyword == "severity") return Name(value, severities_, "severity", &severity_);
    if (keyword == "facility") return Name(value, facilities_, "facility", &facility_);
    if (keyword == "symbolicname") return true;
    if (keyword == "language") return Language(value);
    return Fail("unknown keyword '" + keyword + "'");
  }

  // (name=number[:symbol] ...), perhaps over several lines. The severities
  // and facilities replace the defaults; languages add to them.
  bool NameList(std::string_view value, DWORD limit, bool add, NameTable* names) {
    // Raw following lines are joined with blanks until a ')' turns up. Items are split at
    // whitespace, so each must be written without blanks, e.g. "Error=0x3:Sev" gives "error" → 3.
    if (value.empty() || value[0] != '(') return Fail("expected a list in parentheses");
    std::string list(value.substr(1));
    while (list.find(')') == std::string::npos) {
      if (next_ >= lines_.size()) return Fail("list without its ')'");
      list += ' ';
      list += lines_[next_++];
    }
    size_t close = list.find(')');
    if (!Trim(std::string_view(list).substr(close + 1)).empty())
      return Fail("text after the list's ')'");
    list.resize(close);
    // Severities and facilities are replaced wholesale by the new list.
    if (!add) names->clear();
    std::string_view rest = list;
    while (!(rest = Trim(rest)).empty()) {
      size_t end = 0;
      while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
      std::string_view item = rest.substr(0, end);
      rest.remove_prefix(end);
      size_t eq = item.find('=');
      DWORD number;
      std::string_view digits = eq == std::string_view::npos ? "" : item.substr(eq + 1);
      // Anything after ':' is a symbol name and is dropped.
      digits = digits.substr(0, digits.find(':'));
      // EQ 0 means an empty name; a missing '=' or bad number is refused.
      if (eq == 0 || eq == std::string_view::npos || !ParseNumber(digits, limit, &number))
        return Fail("bad list item '" + std::string(item) + "'");
      (*names)[Lower(item.substr(0, eq))] = number;
    }
    return true;
  }

  bool Name(std::string_view value, const NameTable& names, const char* what, DWORD* out) {
    auto it = names.find(Lower(value));
    if (it == names.end())
      return Fail(std::string("unknown ") + what + " '" + std::string(value) + "'");
    *out = it->second;
    return true;
  }

  bool MessageId(std::string_view value) {
    // An empty value or "+N" counts from the previous id: after 5, "+2" gives 7 and empty gives 6;
    // the first empty one gives 1. "+" alone is refused.
    if (open_ && !has_text_) return Fail("message without text");
    DWORD number = 1;
    bool relative = value.empty() || value[0] == '+';
    if (!value.empty() && !ParseNumber(relative ? value.substr(1) : value, 0xFFFF, &number))
      return Fail("bad message id '" + std::string(value) + "'");
    if (relative) number += previous_;
    // Relative ids can pass 0xFFFF: after 0xFFFF an empty value gives 0x10000, refused here.
    if (number > 0xFFFF) return Fail("message id beyond 0xFFFF");
    previous_ = number;
    // SEVERITY_ and FACILITY_ are not reset, so later messages keep the last ones set.
    open_ = true;
    has_text_ = false;
    return true;
  }

  bool Language(std::string_view value) {
    DWORD language;
    if (!Name(value, languages_, "language", &language)) return false;
    size_t first = next_;  // the 1-based number of the Language line
    std::u16string text;
    for (;;) {
      if (next_ >= lines_.size()) return Fail("message text without its closing '.'", first);
      std::string_view line = lines_[next_++];
      // Text lines are taken untrimmed, and only a line that is exactly "." ends them; each gets
      // CRLF, so "Hi" becomes "Hi\r\n".
      if (line == ".") break;
      text += vlt::Utf8ToUtf16(line);
      text += u"\r\n";
    }
    // Severity in bits 30–31, facility in 16–27, id below: severity 3, facility 0xFFF, id 1 gives
    // 0xCFFF0001.
    DWORD id = severity_ << 30 | facility_ << 16 | previous_;
    // One message may get several Language blocks, each for a different language.
    std::vector<MessageText>& texts = (*messages_)[id];
    for (const MessageText& t : texts)
      if (t.language == language) return Fail("message given twice for one language", first);
    texts.push_back(MessageText{language, std::move(text)});
    has_text_ = true;
    return true;
  }

  MessageTexts* messages_;
  MessageFileError* error_;
  std::vector<std::string_view> lines_;
  size_t next_ = 0;  // index of the next line; the 1-based number of the current one
  // The tables a file starts with; lists in the file replace or extend them.
  NameTable severities_{{"success", 0}, {"informational", 1}, {"warning", 2}, {"error", 3}};
  NameTable facilities_{{"system", 0x0FF}, {"application", 0xFFF}};
  NameTable languages_{{"english", 0x409}};
  DWORD severity_ = 0;
  DWORD facility_ = 0;
  DWORD previous_ = 0;
  bool open_ = false;
  bool has_text_ = false;
};

}  // namespace

// Adds to whatever MESSAGES holds already; ERROR is written only when false is returned.
bool ParseMessageFile(std::string_view content, MessageTexts* messages, MessageFileError* error) {
  return Parser(content, messages, error).Run();
}

}  // namespace vlt::internal
