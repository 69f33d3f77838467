// The .reg file format, REGEDIT5.
//
// The parser decodes the whole file to UTF-16 lines first (UTF-16LE after a
// byte-order mark, else UTF-8, which must be valid), then reads it line by
// line into a RegFile, a plain list of keys and values with their data as
// the registry stores them. The writer makes the layout regedit makes, so
// that an exported file reads like Windows' own and parses back to the same
// RegFile. Import and export go through the public registry calls inside one
// RegistryTransaction.
#include "vlt/regfile.h"

#include <algorithm>
#include <cstdio>

#include "internal/utf.h"
#include "vlt/regtransaction.h"
#include "vlt/text.h"

namespace vlt {
namespace {

using internal::DecodeUtf8;
using internal::EncodeUtf16;
using internal::kInvalidChar;

// The first line must equal this after blanks are trimmed; the writer emits it followed by one
// blank line.
constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
constexpr size_t kWrapColumn = 76;  // a hex line is continued once it reaches this

// One predefined root: the full name written in files and stored in RegFileKey paths, the
// abbreviation SplitRootKey accepts only when asked, and the handle to open from.
struct Root {
  std::u16string_view name;
  std::u16string_view short_name;
  HKEY key;
};

const Root* Roots() {
  // The empty last entry has a null key and ends the scan in SplitRootKey.
  static const Root roots[] = {{u"HKEY_LOCAL_MACHINE", u"HKLM", HKEY_LOCAL_MACHINE},
                               {u"HKEY_CLASSES_ROOT", u"HKCR", HKEY_CLASSES_ROOT},
                               {}};
  return roots;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII keywords (dword:, hex) in any letter case.
bool StartsWithWord(std::u16string_view s, std::u16string_view word) {
  // Only ASCII capitals are folded, so WORD must be given in lower case; a match is only a prefix
  // test, and the caller skips word.size() units itself.
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char16_t c = s[i];
    if (c >= u'A' && c <= u'Z') c = c - u'A' + u'a';
    if (c != word[i]) return false;
  }
  return true;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 1 to MAX_DIGITS hex digits making up all of S.
bool ParseHex(std::u16string_view s, size_t max_digits, uint32_t* out) {
  // With at most 8 digits the result always fits in 32 bits; an empty string fails, so "dword:"
  // alone and an empty hex item are rejected. For example, "12c" gives 0x12c.
  if (s.empty() || s.size() > max_digits) return false;
  uint32_t v = 0;
  for (char16_t c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

std::string Quote(std::u16string_view s) {
  std::string out = "'";
  // Cuts excerpts in error messages to 40 UTF-16 units and marks the cut with "...".
  out += vlt::Utf16ToUtf8(s.substr(0, 40));
  if (s.size() > 40) out += "...";
  return out + "'";
}

// Fills *file_ key by key as lines are read, so after a failure it holds everything parsed before
// the failing line, and *error_ holds a 1-based line number and a message.
class Parser {
 public:
  Parser(RegFile* file, RegFileError* error) : file_(file), error_(error) {}

  bool Parse(std::string_view bytes) {
    if (!Decode(bytes)) return false;
    if (lines_.empty() || Trim(lines_[0]) != kHeader)
      return Error(1, "the file does not begin with \"Windows Registry Editor Version 5.00\"");
    for (line_ = 1; line_ < lines_.size(); ++line_) {
      std::u16string_view t = Trim(lines_[line_]);
      // Comments are whole lines only, starting with ';' after leading blanks; a ';' later in a
      // line is part of the data.
      if (t.empty() || t[0] == u';') continue;
      if (!(t[0] == u'[' ? KeyLine(t) : ValueLine(t))) return false;
    }
    return true;
  }

 private:
  // Returns false so that every check can end with return Error(...); the one-argument form
  // reports the current line.
  bool Error(size_t line, std::string message) {
    error_->line = line;
    error_->message = std::move(message);
    return false;
  }
  bool Error(std::string message) { return Error(line_ + 1, std::move(message)); }

  // Splits the file into lines of UTF-16 text.
  bool Decode(std::string_view bytes) {
    std::u16string text;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The FF FE mark selects UTF-16LE, and then the byte count must be even; big-endian FE FF is
    // refused; anything else is UTF-8, after an EF BB BF mark is dropped.
    if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
      if (bytes.size() % 2 != 0)
        return Error(1, "the UTF-16 text ends in the middle of a character");
      text = FromUtf16LeBytes(bytes.substr(2));
    } else if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
      return Error(1, "UTF-16 big-endian files are not supported (use UTF-16LE or UTF-8)");
    } else {
      if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
        bytes.remove_prefix(3);
      // Counts the LFs decoded so far, so that an invalid UTF-8 sequence is reported on the line
      // where it occurs.
      size_t line = 1;
      for (size_t i = 0, used = 0; i < bytes.size(); i += used) {
        char32_t c = DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes.data()) + i,
                                bytes.size() - i, &used);
        if (c == kInvalidChar) return Error(line, "the text is not valid UTF-8");
        if (c == u'\n') ++line;
        char16_t units[2];
        text.append(units, EncodeUtf16(c, units));
      }
    }
    // Splits on LF and drops one CR before it, so CRLF and LF files read alike; the <= makes a
    // trailing LF yield one empty last line, which Parse skips.
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find(u'\n', start);
      if (end == std::u16string::npos) end = text.size();
      std::u16string_view line(text.data() + start, end - start);
      if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
      lines_.emplace_back(line);
      start = end + 1;
    }
    return true;
  }

  bool KeyLine(std::u16string_view t) {
    // Parse passes only non-empty trimmed text, so t.back() is safe; "[" alone fails the first
    // test because its last character is '['.
    if (t.back() != u']' || t.size() < 2) return Error("a key line must end with ']'");
    std::u16string_view path = t.substr(1, t.size() - 2);
    // A '-' right after the opening bracket marks the key for deletion; the dash is removed before
    // the root is looked up.
    bool remove = !path.empty() && path[0] == u'-';
    if (remove) path.remove_prefix(1);
    HKEY root;
    std::u16string_view root_name, sub;
    if (!SplitRootKey(path, false, &root, &root_name, &sub))
      return Error("unknown root key in " + Quote(path) +
                   " (HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT)");
    if (!IsValidKeyPath(sub) || sub.find(u'\0') != std::u16string_view::npos)
      return Error("invalid key path " + Quote(path) +
                   " (empty name, or a name longer than 255 characters)");
    if (remove && sub.empty()) return Error("a root key cannot be deleted");
    // A single trailing backslash passes IsValidKeyPath and is dropped here, so a path ending in
    // '\' is stored the same as without it; the stored root is always the full name.
    if (!sub.empty() && sub.back() == u'\\') sub.remove_suffix(1);
    RegFileKey key;
    key.path = std::u16string(root_name);
    if (!sub.empty()) key.path += u'\\' + std::u16string(sub);
    key.remove = remove;
    file_->keys.push_back(std::move(key));
    return true;
  }

  bool ValueLine(std::u16string_view t) {
    // Values attach to the last key line read, which must not be a deletion line.
    if (file_->keys.empty()) return Error("a value line before the first key line");
    if (file_->keys.back().remove) return Error("a value line under a key being deleted");
    RegFileValue value;
    size_t pos = 0;
    // '@' names the default value, kept as an empty name, which AppendValue writes back as '@'.
    if (t[0] == u'@') {
      pos = 1;
    } else if (t[0] == u'"') {
      if (!QuotedText(t, &pos, &value.name)) return false;
      if (value.name.find(u'\0') != std::u16string::npos)
        return Error("a value name must not contain a NUL character");
      if (value.name.size() > kMaxValueNameLength)
        return Error("a value name longer than 16383 characters");
    } else {
      return Error("expected '[', '@' or a quoted value name");
    }
    while (pos < t.size() && IsBlank(t[pos])) ++pos;
    if (pos >= t.size() || t[pos] != u'=') return Error("expected '=' after the value name");
    std::u16string_view rest = Trim(t.substr(pos + 1));
    if (rest == u"-") {
      value.remove = true;
    } else if (!rest.empty() && rest[0] == u'"') {
      std::u16string text;
      size_t end = 0;
      if (!QuotedText(rest, &end, &text)) return false;
      if (end != rest.size()) return Error("unexpected text after the closing quote");
      value.type = REG_SZ;
      // REG_SZ data is stored as the registry holds it: UTF-16LE units plus a two-byte NUL
      // terminator, so "ab" becomes 61 00 62 00 00 00.
      value.data = Utf16LeBytes(text) + std::string(2, '\0');
    } else if (StartsWithWord(rest, u"dword:")) {
      uint32_t v;
      if (!ParseHex(rest.substr(6), 8, &v)) return Error("dword: needs 1 to 8 hex digits");
      value.type = REG_DWORD;
      // Stored little-endian: dword:0000012c gives the bytes 2c 01 00 00.
      for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<char>(v >> (8 * i)));
    } else if (StartsWithWord(rest, u"hex")) {
      if (!HexValue(rest.substr(3), &value)) return false;
    } else {
      return Error("unknown value data " + Quote(rest) +
                   " (expected a quoted string, dword:, hex:, hex(N): or -)");
    }
    file_->keys.back().values.push_back(std::move(value));
    return true;
  }

  // A quoted text starting at s[*pos]; *pos ends after the closing quote.
  bool QuotedText(std::u16string_view s, size_t* pos, std::u16string* out) {
    for (size_t i = *pos + 1; i < s.size(); ++i) {
      if (s[i] == u'"') {
        *pos = i + 1;
        return true;
      }
      if (s[i] == u'\\') {
        if (i + 1 >= s.size() || (s[i + 1] != u'\\' && s[i + 1] != u'"'))
          return Error("unknown escape in a quoted text (only \\\\ and \\\" are allowed)");
        ++i;
      }
      out->push_back(s[i]);
    }
    return Error("a quoted text has no closing quote");
  }

  // After "hex": an optional (N), ':', then byte list, maybe over several lines.
  bool HexValue(std::u16string_view s, RegFileValue* value) {
    // Plain hex: means REG_BINARY; hex(N): sets the type to N read as hex, so hex(2): gives type
    // 2.
    value->type = REG_BINARY;
    if (!s.empty() && s[0] == u'(') {
      size_t close = s.find(u')');
      uint32_t type;
      if (close == std::u16string_view::npos || !ParseHex(s.substr(1, close - 1), 8, &type))
        return Error("hex(N): needs a type of 1 to 8 hex digits");
      value->type = type;
      s.remove_prefix(close + 1);
    }
    if (s.empty() || s[0] != u':') return Error("expected ':' after hex");
    size_t first_line = line_;
    std::u16string list(Trim(s.substr(1)));
    // A trailing backslash continues the list on the next line, whose blanks are trimmed;
    // advancing line_ here makes Parse resume after the last line consumed, and errors in the list
    // name its first line.
    while (!list.empty() && list.back() == u'\\') {
      list.pop_back();
      if (++line_ >= lines_.size())
        return Error(first_line + 1, "the hex list goes on past the end of the file");
      list += Trim(lines_[line_]);
    }
    std::u16string_view rest = list;
    // Items are split on commas; a trailing comma ends the list cleanly, an empty item between two
    // commas fails ParseHex, and "hex:" with nothing after it yields empty data.
    while (!Trim(rest).empty()) {
      size_t comma = rest.find(u',');
      std::u16string_view item = Trim(rest.substr(0, comma));
      uint32_t byte;
      if (!ParseHex(item, 2, &byte))
        return Error(first_line + 1, "invalid byte " + Quote(item) + " in a hex list");
      value->data.push_back(static_cast<char>(byte));
      rest = comma == std::u16string_view::npos ? std::u16string_view() : rest.substr(comma + 1);
    }
    return true;
  }

  RegFile* file_;
  RegFileError* error_;
  std::vector<std::u16string> lines_;
  // Index into lines_ of the line being read, 0-based; Error adds 1.
  size_t line_ = 0;
};

// A REG_SZ whose data is one terminated text that fits on a quoted line.
bool WritesAsString(const RegFileValue& v) {
  // Any other REG_SZ, such as one without a terminator or with an embedded NUL, CR or LF, goes out
  // as hex(1): so that parsing it back gives the same bytes.
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  std::u16string text = FromUtf16LeBytes(v.data);
  if (text.back() != 0) return false;
  text.pop_back();
  return text.find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string::npos;
}

void AppendQuoted(std::u16string* out, std::u16string_view text) {
  *out += u'"';
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') *out += u'\\';
    *out += c;
  }
  *out += u'"';
}

void AppendAscii(std::u16string* out, const char* text) {
  while (*text != 0) *out += static_cast<char16_t>(*text++);
}

void AppendValue(std::u16string* out, const RegFileValue& v) {
  // Remembers where this value's line starts, so that the wrap test measures the current line
  // only.
  size_t line_start = out->size();
  if (v.name.empty()) {
    *out += u'@';
  } else {
    AppendQuoted(out, v.name);
  }
  *out += u'=';
  char buf[24];
  if (v.remove) {
    *out += u'-';
  } else if (WritesAsString(v)) {
    std::u16string text = FromUtf16LeBytes(v.data);
    text.pop_back();
    AppendQuoted(out, text);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d = 0;
    // Reassembles the little-endian bytes; %08x pads to eight digits, the width regedit writes.
    for (int i = 3; i >= 0; --i) d = d << 8 | static_cast<unsigned char>(v.data[i]);
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    AppendAscii(out, buf);
  } else {
    if (v.type == REG_BINARY) {
      AppendAscii(out, "hex:");
    } else {
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
      AppendAscii(out, buf);
    }
    for (size_t i = 0; i < v.data.size(); ++i) {
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(v.data[i]));
      AppendAscii(out, buf);
      if (i + 1 == v.data.size()) break;
      *out += u',';
      // Wraps after a comma once the line has reached kWrapColumn; continuation lines start with
      // two blanks, and line_start is set before them so that they count. With "@=hex:" the first
      // line takes 24 bytes (6 + 24*3 = 78) and each later line takes 25.
      if (out->size() - line_start >= kWrapColumn) {
        AppendAscii(out, "\\\r\n  ");
        line_start = out->size() - 2;
      }
    }
  }
  AppendAscii(out, "\r\n");
}

// Appends the key open in H, at PATH, and DEPTH levels below it.
LSTATUS ExportKey(HKEY h, const std::u16string& path, size_t depth, RegFile* file,
                  std::u16string* where) {
  *where = path;
  // The lengths returned leave out the terminator, so the name buffer gets one more unit, and it
  // serves both value names and subkey names.
  DWORD subkeys = 0, max_subkey = 0, values = 0, max_name = 0, max_data = 0;
  LSTATUS rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr,
                                &values, &max_name, &max_data, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  RegFileKey key;
  key.path = path;
  std::u16string name(std::max(max_name, max_subkey) + 1, u'\0');
  std::string data(max_data, '\0');
  for (DWORD i = 0; i < values; ++i) {
    // cch and cb are reset every round because each call overwrites them with the lengths it
    // found.
    DWORD cch = static_cast<DWORD>(name.size()), cb = max_data, type = 0;
    rc = RegEnumValueW(h, i, name.data(), &cch, nullptr, &type,
                       reinterpret_cast<BYTE*>(data.data()), &cb);
    if (rc != ERROR_SUCCESS) return rc;
    key.values.push_back(RegFileValue{name.substr(0, cch), false, type, data.substr(0, cb)});
  }
  file->keys.push_back(std::move(key));
  // depth counts the levels still to descend: 0 exports only this key's values, and each child
  // gets depth - 1.
  if (depth == 0) return ERROR_SUCCESS;
  // Keys come out parent first, then each child's whole subtree in enumeration order before the
  // next child.
  std::vector<std::u16string> children;
  for (DWORD i = 0; i < subkeys; ++i) {
    DWORD cch = static_cast<DWORD>(name.size());
    rc = RegEnumKeyExW(h, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    children.push_back(name.substr(0, cch));
  }
  for (const std::u16string& child : children) {
    HKEY sub;
    rc = RegOpenKeyExW(h, child.c_str(), 0, KEY_READ, &sub);
    // A child that cannot be opened ends the export with that code, as does any failure below it;
    // *where then names the key reached.
    if (rc == ERROR_SUCCESS) {
      rc = ExportKey(sub, path + u"\\" + child, depth - 1, file, where);
      RegCloseKey(sub);
    }
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

LSTATUS ImportKey(const RegFileKey& key, std::u16string* where) {
  *where = key.path;
  HKEY root;
  std::u16string_view root_name, sub;
  // Paths come from the parser or ExportRegTree, both of which store full root names, so short
  // names are not accepted here.
  if (!SplitRootKey(key.path, false, &root, &root_name, &sub)) return ERROR_INVALID_PARAMETER;
  std::u16string sub_key(sub);
  if (key.remove) {
    LSTATUS rc = SHDeleteKeyW(root, sub_key.c_str());
    // Deleting a key that is absent counts as success, and so does deleting an absent value below.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
  }
  HKEY h;
  // Missing keys along the path are created; the handle only needs the right to set values.
  LSTATUS rc = RegCreateKeyExW(root, sub_key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  for (const RegFileValue& v : key.values) {
    *where = key.path + u"\\" + (v.name.empty() ? u"@" : v.name);
    if (v.remove) {
      rc = RegDeleteValueW(h, v.name.c_str());
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    } else {
      rc =
          RegSetValueExW(h, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                         static_cast<DWORD>(v.data.size()));
    }
    // Stops at the first failed value; the handle is still closed, and the code goes back to the
    // caller.
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(h);
  return rc;
}

}  // namespace

bool ParseRegFile(std::string_view bytes, RegFile* file, RegFileError* error) {
  *file = RegFile();
  return Parser(file, error).Parse(bytes);
}

std::string WriteRegFile(const RegFile& file) {
  std::u16string text(kHeader);
  // Every key block, like the header, is followed by one blank line, with CRLF throughout.
  AppendAscii(&text, "\r\n\r\n");
  for (const RegFileKey& key : file.keys) {
    text += key.remove ? u"[-" : u"[";
    text += key.path;
    AppendAscii(&text, "]\r\n");
    for (const RegFileValue& v : key.values) AppendValue(&text, v);
    AppendAscii(&text, "\r\n");
  }
  // UTF-16LE with an FF FE mark, the form Decode checks for first.
  return "\xFF\xFE" + Utf16LeBytes(text);
}

// A CR or LF in a name would split its line and parse back differently, so this finds the first
// key path or value path that has one, returning an empty string when none does.
std::u16string UnwritableName(const RegFile& file) {
  auto has_break = [](const std::u16string& s) {
    return s.find_first_of(u"\r\n") != std::u16string::npos;
  };
  for (const RegFileKey& key : file.keys) {
    if (has_break(key.path)) return key.path;
    for (const RegFileValue& v : key.values)
      if (has_break(v.name)) return key.path + u"\\" + v.name;
  }
  return {};
}

bool SplitRootKey(std::u16string_view path, bool short_names, HKEY* root,
                  std::u16string_view* root_name, std::u16string_view* sub_key) {
  // The head is the text before the first backslash, or the whole path; it is matched without
  // regard to case, and *root_name is always the full name even when the short one matched.
  size_t slash = path.find(u'\\');
  std::u16string_view head = path.substr(0, slash);
  for (const Root* r = Roots(); r->key != nullptr; ++r) {
    if (vlt::EqualsIgnoreCase(head, r->name) ||
        (short_names && vlt::EqualsIgnoreCase(head, r->short_name))) {
      *root = r->key;
      *root_name = r->name;
      *sub_key =
          slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
      return true;
    }
  }
  return false;
}

LSTATUS ExportRegTree(std::u16string_view path, RegFile* file, std::u16string* where,
                      size_t max_depth) {
  *file = RegFile();
  *where = std::u16string(path);
  HKEY root;
  std::u16string_view root_name, sub;
  if (!SplitRootKey(path, false, &root, &root_name, &sub)) return ERROR_INVALID_PARAMETER;
  // Runs the whole tree walk inside one read transaction of the registry.
  RegistryTransaction transaction(RegistryTransaction::kRead);
  if (transaction.status() != ERROR_SUCCESS) return transaction.status();
  HKEY h;
  LSTATUS rc = RegOpenKeyExW(root, std::u16string(sub).c_str(), 0, KEY_READ, &h);
  if (rc != ERROR_SUCCESS) return rc;
  std::u16string full(root_name);
  if (!sub.empty()) full += u'\\' + std::u16string(sub);
  // Drops a trailing backslash left by input such as a root followed by '\', so that exported
  // paths have the form the parser stores.
  if (!full.empty() && full.back() == u'\\') full.pop_back();
  rc = ExportKey(h, full, max_depth, file, where);
  RegCloseKey(h);
  return rc;
}

LSTATUS ImportRegFile(const RegFile& file, std::u16string* where) {
  where->clear();
  RegistryTransaction transaction(RegistryTransaction::kWrite);
  if (transaction.status() != ERROR_SUCCESS) return transaction.status();
  for (const RegFileKey& key : file.keys) {
    LSTATUS rc = ImportKey(key, where);
    // Returning without Commit leaves the transaction to roll back in its destructor, so a failed
    // import changes nothing.
    if (rc != ERROR_SUCCESS) return rc;
  }
  where->clear();
  return transaction.Commit();
}

}  // namespace vlt
