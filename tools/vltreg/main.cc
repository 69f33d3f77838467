// vltreg: the registry from the command line, with the verbs, key syntax,
// output layout and exit codes (0 done, 1 failed) of the Windows reg tool.
//
//   vltreg query KEY [/v NAME | /ve] [/s]
//   vltreg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   vltreg delete KEY [/v NAME | /va] [/f]
//   vltreg import FILE
//   vltreg export KEY FILE [/y]
//
// Results go to standard output, errors to standard error. Without /f (/y
// for export) a change that overwrites or deletes something asks first.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vlt/machine.h"
#include "vlt/message.h"
#include "vlt/regfile.h"
#include "vlt/registry.h"
#include "vlt/regtransaction.h"
#include "vlt/text.h"

namespace {

using vlt::RegFile;
using vlt::RegFileKey;
using vlt::RegFileValue;

constexpr int kDone = 0;
constexpr int kFailed = 1;

constexpr char kUsage[] =
    "Usage:\n"
    "  vltreg query KEY [/v NAME | /ve] [/s]\n"
    "  vltreg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "  vltreg delete KEY [/v NAME | /va] [/f]\n"
    "  vltreg import FILE\n"
    "  vltreg export KEY FILE [/y]\n"
    "\n"
    "  KEY    ROOT\\SubKey, ROOT one of HKLM, HKEY_LOCAL_MACHINE, HKCR, HKEY_CLASSES_ROOT\n"
    "  /v     the value NAME          /ve  the default value      /va  all values\n"
    "  /s     the key and every key below it\n"
    "  /t     REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
    "         REG_BINARY or REG_NONE\n"
    "  /d     the data: text; for REG_MULTI_SZ texts separated by \\0; for REG_DWORD\n"
    "         and REG_QWORD a number (decimal or 0x hex); for REG_BINARY and REG_NONE\n"
    "         hex digits, two per byte\n"
    "  /f /y  change or overwrite without asking\n"
    "  FILE   a .reg file (REGEDIT5); export writes UTF-16LE as regedit does, import\n"
    "         also reads UTF-8\n";

std::string Utf8(std::u16string_view s) { return vlt::Utf16ToUtf8(s); }

void PrintError(const std::string& text) { std::fprintf(stderr, "ERROR: %s\n", text.c_str()); }

// FormatMessageA returns the number of characters written; trailing CR and LF are trimmed, and a
// code with no system text becomes "Error N.", for example "Error 87.".
std::string SystemText(DWORD code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  return n > 0 ? std::string(text, n) : "Error " + std::to_string(code) + ".";
}

// Whether the machine root is there; says so on standard error when not.
bool MachineRootExists() {
  const std::string root = vlt::MachineRoot();
  struct stat st;
  // The root counts only when it exists and is a directory.
  if (stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  PrintError("The machine root " + root + " does not exist (VLT_ROOT names it).");
  return false;
}

int Failed(DWORD code) {
  // A missing key or value gets the reg tool's own wording instead of the system text.
  PrintError(code == ERROR_FILE_NOT_FOUND
                 ? "The system was unable to find the specified registry key or value."
                 : SystemText(code));
  return kFailed;
}

int Done() {
  std::printf("The operation completed successfully.\n");
  return kDone;
}

int InvalidSyntax(const char* verb) {
  std::fprintf(stderr, "ERROR: Invalid syntax.\nType \"VLTREG %s /?\" for usage.\n", verb);
  return kFailed;
}

int Canceled() {
  std::printf("The operation was canceled by the user.\n");
  return kFailed;
}

// Asks QUESTION on the terminal; anything but an answer starting with y is no.
bool Confirm(const std::string& question) {
  // The prompt is flushed so it shows before stdin is read. End of input counts as no and finishes
  // the prompt line. Leading blanks and tabs are skipped, so " yes" is yes.
  std::printf("%s (Yes/No)? ", question.c_str());
  std::fflush(stdout);
  char answer[64];
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
    std::printf("\n");
    return false;
  }
  const char* a = answer;
  while (*a == ' ' || *a == '\t') ++a;
  return *a == 'y' || *a == 'Y';
}

struct Key {
  HKEY root;
  std::u16string sub;   // the path below the root, as typed
  std::u16string path;  // the full name to show: HKEY_LOCAL_MACHINE\...
};

// One trailing backslash is dropped, so "HKLM\Software\" gives sub "Software". An empty sub names
// the root itself, and its path is then the root name alone.
bool ParseKey(const char* arg, Key* key) {
  std::u16string text = vlt::Utf8ToUtf16(arg);
  std::u16string_view root_name, sub;
  if (!vlt::SplitRootKey(text, true, &key->root, &root_name, &sub) || !vlt::IsValidKeyPath(sub))
    return false;
  if (!sub.empty() && sub.back() == u'\\') sub.remove_suffix(1);
  key->sub = sub;
  key->path = std::u16string(root_name) + (sub.empty() ? u"" : u"\\" + key->sub);
  return true;
}

int InvalidKey(const char* verb) {
  std::fprintf(stderr, "ERROR: Invalid key name.\nType \"VLTREG %s /?\" for usage.\n", verb);
  return kFailed;
}

// The switches after the key; ALLOWED lists those the verb takes.
struct Options {
  // v, t and d hold the text after their switch; the flags are set by switches that take no text;
  // operands collects every argument that is not a known switch.
  std::optional<std::string> v, t, d;
  bool ve = false, va = false, s = false, f = false, y = false;
  std::vector<std::string> operands;
};

bool IsSwitch(std::string_view name) {
  for (std::string_view known : {"v", "ve", "va", "t", "d", "s", "f", "y"})
    if (name == known) return true;
  return false;
}

// Parsing starts at index FIRST. The leading character is cut and the rest lowercased, so /F, -f
// and /f are the same switch. An empty argument reads arg[0] as NUL and becomes an operand.
bool ParseOptions(int argc, char** argv, int first, std::vector<std::string_view> allowed,
                  Options* o) {
  auto takes = [&](std::string_view name) {
    for (std::string_view a : allowed)
      if (a == name) return true;
    return false;
  };
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg.substr(arg.empty() ? 0 : 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the switches' own names are switches: a path such as /tmp/a.reg is a file.
    if ((arg[0] != '/' && arg[0] != '-') || !IsSwitch(name)) {
      o->operands.push_back(arg);
      continue;
    }
    if (!takes(name)) return false;
    // The name passed IsSwitch, so exactly one of with_text and flag is set.
    std::optional<std::string>* with_text = name == "v"   ? &o->v
                                            : name == "t" ? &o->t
                                            : name == "d" ? &o->d
                                                          : nullptr;
    bool* flag = name == "ve"   ? &o->ve
                 : name == "va" ? &o->va
                 : name == "s"  ? &o->s
                 : name == "f"  ? &o->f
                 : name == "y"  ? &o->y
                                : nullptr;
    if (with_text != nullptr) {
      // Repeating a switch, or giving one with no following argument, is a syntax error.
      if (with_text->has_value() || i + 1 >= argc) return false;
      *with_text = argv[++i];
    } else {
      if (*flag) return false;
      *flag = true;
    }
  }
  // At most one of /v, /ve and /va may be given; "/v A /ve" sums to 2 and fails.
  return (o->v.has_value() + o->ve + o->va) <= 1;
}

// --- showing values as reg query does

struct TypeName {
  DWORD type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},     {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

// A type outside the table prints its number in hex, for example 32 as REG_TYPE_0x20.
std::string NameOfType(DWORD type) {
  for (const TypeName& t : kTypeNames)
    if (t.type == type) return t.name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "REG_TYPE_0x%X", type);
  return buf;
}

// The match ignores case, so reg_dword names REG_DWORD.
std::optional<DWORD> TypeOfName(const std::string& name) {
  std::u16string wide = vlt::Utf8ToUtf16(name);
  for (const TypeName& t : kTypeNames)
    if (vlt::EqualsIgnoreCase(wide, vlt::Utf8ToUtf16(t.name))) return t.type;
  return std::nullopt;
}

// The bytes are read from last to first, so "\x01\x02" gives 0x0201.
uint64_t LittleEndian(const std::string& data) {
  uint64_t v = 0;
  for (size_t i = data.size(); i > 0; --i) v = v << 8 | static_cast<unsigned char>(data[i - 1]);
  return v;
}

// Strings are cut at their first NUL. For REG_MULTI_SZ, trailing NULs are dropped and inner ones
// shown as \0, so a\0b\0\0 prints as a\0b. Numbers print in hex only when their size is exact;
// everything else prints as hex bytes.
std::string DataText(DWORD type, const std::string& data) {
  char buf[32];
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::u16string text = vlt::FromUtf16LeBytes(data);
    return Utf8(text.substr(0, text.find(u'\0')));
  }
  if (type == REG_MULTI_SZ) {
    std::u16string text = vlt::FromUtf16LeBytes(data);
    while (!text.empty() && text.back() == 0) text.pop_back();
    std::string out;
    for (char16_t c : text) out += c == 0 ? std::string("\\0") : Utf8(std::u16string(1, c));
    return out;
  }
  if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, LittleEndian(data));
    return buf;
  }
  std::string out;
  for (unsigned char b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

void PrintValue(const RegFileValue& v) {
  std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : Utf8(v.name).c_str(),
              NameOfType(v.type).c_str(), DataText(v.type, v.data).c_str());
}

// The name is matched ignoring case and the first match wins; the pointer refers into KEY's
// values.
const RegFileValue* FindValue(const RegFileKey& key, std::u16string_view name) {
  for (const RegFileValue& v : key.values)
    if (vlt::EqualsIgnoreCase(v.name, name)) return &v;
  return nullptr;
}

// --- the verbs

int Query(const Key& key, const Options& o) {
  RegFile tree;
  std::u16string where;
  // tree.keys[0] is the key itself. Without /s, only its values are printed, and the keys after it
  // are listed by path alone.
  LSTATUS rc = vlt::ExportRegTree(key.path, &tree, &where, o.s ? SIZE_MAX : 1);
  if (rc != ERROR_SUCCESS) return Failed(rc);
  std::optional<std::u16string> wanted;
  if (o.v) wanted = vlt::Utf8ToUtf16(*o.v);
  if (o.ve) wanted = u"";
  if (!o.s) {
    const RegFileKey& self = tree.keys[0];
    if (wanted) {
      const RegFileValue* v = FindValue(self, *wanted);
      // /ve with no default value set prints "(value not set)" and succeeds, while a missing /v
      // value fails.
      if (v == nullptr && !o.ve) return Failed(ERROR_FILE_NOT_FOUND);
      std::printf("\n%s\n", Utf8(self.path).c_str());
      if (v != nullptr) {
        PrintValue(*v);
      } else {
        std::printf("    (Default)    REG_SZ    (value not set)\n");
      }
      std::printf("\n");
      return kDone;
    }
    std::printf("\n%s\n", Utf8(self.path).c_str());
    for (const RegFileValue& v : self.values) PrintValue(v);
    std::printf("\n");
    for (size_t i = 1; i < tree.keys.size(); ++i)
      std::printf("%s\n", Utf8(tree.keys[i].path).c_str());
    return kDone;
  }
  // With /s and a wanted value, only keys that hold it are printed, and finding none gives exit
  // code 1.
  size_t matches = 0;
  std::printf("\n");
  for (const RegFileKey& k : tree.keys) {
    if (wanted) {
      const RegFileValue* v = FindValue(k, *wanted);
      if (v == nullptr) continue;
      ++matches;
      std::printf("%s\n", Utf8(k.path).c_str());
      PrintValue(*v);
    } else {
      std::printf("%s\n", Utf8(k.path).c_str());
      for (const RegFileValue& v : k.values) PrintValue(v);
    }
    std::printf("\n");
  }
  if (!wanted) return kDone;
  std::printf("End of search: %zu match(es) found.\n", matches);
  return matches > 0 ? kDone : kFailed;
}

// The data of /d for TYPE as the registry stores it; false when it does not
// read as that type.
bool EncodeData(DWORD type, const std::string& text, std::string* out) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      *out = vlt::Utf16LeBytes(vlt::Utf8ToUtf16(text)) + std::string(2, '\0');
      return true;
    case REG_MULTI_SZ: {
      out->clear();
      // The text is split at the two characters backslash and 0, and each piece is terminated.
      // With the final extra terminator, "a\0b" becomes a NUL b NUL NUL in UTF-16; empty text
      // gives just the final terminator.
      for (size_t start = 0; start < text.size();) {
        size_t sep = text.find("\\0", start);
        if (sep == std::string::npos) sep = text.size();
        *out += vlt::Utf16LeBytes(vlt::Utf8ToUtf16(text.substr(start, sep - start)));
        *out += std::string(2, '\0');
        start = sep + 2;
      }
      *out += std::string(2, '\0');
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      const size_t size = type == REG_DWORD ? 4 : 8;
      uint64_t v = 0;
      // Empty text stores 0. A sign or leading blank is refused before strtoull, which would
      // accept it; base 0 takes a 0x prefix as hex.
      if (!text.empty()) {
        if (text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
          return false;
        char* end = nullptr;
        errno = 0;
        v = std::strtoull(text.c_str(), &end, 0);
        if (errno != 0 || *end != 0 || (size == 4 && v > 0xFFFFFFFFu)) return false;
      }
      out->clear();
      // The bytes are written lowest first, so 0x0102 as REG_DWORD stores 02 01 00 00.
      for (size_t i = 0; i < size; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
      return true;
    }
    default: {  // REG_BINARY, REG_NONE
      // Exactly two hex digits make each byte, so "0AFF" gives 0x0A 0xFF, and empty text gives no
      // data.
      if (text.size() % 2 != 0) return false;
      out->clear();
      for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
          return false;
        out->push_back(static_cast<char>(std::strtoul(pair, &end, 16)));
      }
      return true;
    }
  }
}

bool ValueExists(const Key& key, const std::u16string& name) {
  HKEY h;
  // A key that cannot be opened counts as having no such value, so no question is asked.
  if (RegOpenKeyExW(key.root, key.sub.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
    return false;
  bool exists =
      RegQueryValueExW(h, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(h);
  return exists;
}

int Add(const Key& key, const Options& o) {
  DWORD type = REG_SZ;
  if (o.t) {
    std::optional<DWORD> named = TypeOfName(*o.t);
    if (!named) {
      PrintError("Invalid type '" + *o.t +
                 "'. Use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, "
                 "REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE.");
      return kFailed;
    }
    type = *named;
  }
  std::string data;
  // Every type accepts empty text, so a failure here means /d was given and *o.d is set.
  if (!EncodeData(type, o.d.value_or(""), &data)) {
    PrintError("Invalid data '" + *o.d + "' for " + NameOfType(type) +
               (type == REG_DWORD || type == REG_QWORD
                    ? ": a number is expected (decimal, or hex after 0x)."
                    : ": hex digits are expected, two per byte."));
    return kFailed;
  }
  // Without /v or /ve, Add only creates the key; the type and data are checked but not stored.
  bool set_value = o.v || o.ve;
  std::u16string name = o.v ? vlt::Utf8ToUtf16(*o.v) : u"";
  if (set_value && !o.f && ValueExists(key, name) &&
      !Confirm("Value " + (o.v ? *o.v : std::string("(Default)")) + " exists, overwrite"))
    return Canceled();
  HKEY h;
  // RegCreateKeyExW opens the key if it exists and creates it otherwise.
  LSTATUS rc = RegCreateKeyExW(key.root, key.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return Failed(rc);
  if (set_value)
    rc = RegSetValueExW(h, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? Done() : Failed(rc);
}

// Deletes every value of the key open in H, in one transaction.
LSTATUS DeleteAllValues(HKEY h) {
  vlt::RegistryTransaction transaction(vlt::RegistryTransaction::kWrite);
  if (transaction.status() != ERROR_SUCCESS) return transaction.status();
  DWORD max_name = 0;
  LSTATUS rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &max_name, nullptr, nullptr, nullptr);
  // The buffer holds the longest value name plus its NUL.
  std::u16string name(max_name + 1, u'\0');
  while (rc == ERROR_SUCCESS) {
    DWORD cch = max_name + 1;
    // Index 0 each time: a deletion moves the next value to the front. The loop ends with a commit
    // on ERROR_NO_MORE_ITEMS; any other error returns without a commit.
    rc = RegEnumValueW(h, 0, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return transaction.Commit();
    if (rc == ERROR_SUCCESS) rc = RegDeleteValueW(h, name.c_str());
  }
  return rc;
}

int Delete(const Key& key, const Options& o) {
  if (!o.v && !o.va) {
    // A bare root cannot be deleted and is refused as an invalid key.
    if (key.sub.empty()) return InvalidKey("DELETE");
    if (!o.f && !Confirm("Permanently delete the registry key " + Utf8(key.path)))
      return Canceled();
    // SHDeleteKeyW removes the key together with everything below it.
    LSTATUS rc = SHDeleteKeyW(key.root, key.sub.c_str());
    return rc == ERROR_SUCCESS ? Done() : Failed(rc);
  }
  HKEY h;
  LSTATUS rc = RegOpenKeyExW(key.root, key.sub.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &h);
  if (rc != ERROR_SUCCESS) return Failed(rc);
  if (o.v) {
    std::u16string name = vlt::Utf8ToUtf16(*o.v);
    if (!o.f && !Confirm("Delete the registry value " + *o.v)) {
      RegCloseKey(h);
      return Canceled();
    }
    rc = RegDeleteValueW(h, name.c_str());
  } else {
    if (!o.f && !Confirm("Delete all values under the registry key " + Utf8(key.path))) {
      RegCloseKey(h);
      return Canceled();
    }
    rc = DeleteAllValues(h);
  }
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? Done() : Failed(rc);
}

int Import(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    PrintError("Cannot open " + file + ": " + std::strerror(errno) + ".");
    return kFailed;
  }
  // The whole file is read into memory before it is parsed.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RegFile parsed;
  vlt::RegFileError error;
  if (!vlt::ParseRegFile(bytes, &parsed, &error)) {
    PrintError(file + ":" + std::to_string(error.line) + ": " + error.message);
    return kFailed;
  }
  std::u16string where;
  LSTATUS rc = vlt::ImportRegFile(parsed, &where);
  if (rc != ERROR_SUCCESS) {
    // WHERE names the key at which the import stopped, when ImportRegFile gives one.
    PrintError(file + ": nothing imported: " + (where.empty() ? "" : Utf8(where) + ": ") +
               SystemText(rc));
    return kFailed;
  }
  return Done();
}

int Export(const Key& key, const std::string& file, const Options& o) {
  RegFile tree;
  std::u16string where;
  LSTATUS rc = vlt::ExportRegTree(key.path, &tree, &where, SIZE_MAX);
  if (rc != ERROR_SUCCESS) return Failed(rc);
  // A name with a line break is refused before the file is touched.
  std::u16string unwritable = vlt::UnwritableName(tree);
  if (!unwritable.empty()) {
    PrintError(Utf8(unwritable) + ": a name with a line break cannot be written to a .reg file.");
    return kFailed;
  }
  struct stat st;
  // The question is asked only when stat finds FILE already there and /y was not given.
  if (!o.y && stat(file.c_str(), &st) == 0 &&
      !Confirm("File " + file + " already exists. Overwrite"))
    return Canceled();
  std::string bytes = vlt::WriteRegFile(tree);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
    PrintError("Cannot write " + file + ": " + std::strerror(errno) + ".");
    return kFailed;
  }
  return Done();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kFailed;
  }
  std::string verb = argv[1];
  // The verb is uppercased, so its case does not matter.
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto asks_usage = [](std::string_view arg) {
    // "--HELP" is listed because a --help in the verb position has already been uppercased;
    // argv[2] is compared as typed.
    return arg == "/?" || arg == "-?" || arg == "--help" || arg == "--HELP";
  };
  if (asks_usage(verb) || (argc >= 3 && asks_usage(argv[2]))) {
    std::fputs(kUsage, stdout);
    return kDone;
  }
  struct Verb {
    const char* name;
    std::vector<std::string_view> switches;
    // For export, the operand is the file after the key; for import, it is the file alone.
    size_t operands;  // after the key (import: the file, no key)
  };
  const Verb verbs[] = {{"QUERY", {"v", "ve", "s"}, 0},
                        {"ADD", {"v", "ve", "t", "d", "f"}, 0},
                        {"DELETE", {"v", "va", "f"}, 0},
                        {"IMPORT", {}, 1},
                        {"EXPORT", {"y"}, 1}};
  const Verb* v = nullptr;
  for (const Verb& candidate : verbs)
    if (verb == candidate.name) v = &candidate;
  if (v == nullptr) {
    std::fprintf(stderr, "ERROR: Invalid syntax.\n\n%s", kUsage);
    return kFailed;
  }
  Options o;
  bool takes_key = verb != "IMPORT";
  // An argument count below 3 catches a verb with no key or file. Import parses from index 2
  // because it takes no key.
  if (argc < 3 || !ParseOptions(argc, argv, takes_key ? 3 : 2, v->switches, &o) ||
      o.operands.size() != v->operands)
    return InvalidSyntax(v->name);
  if (!takes_key) return Import(o.operands[0]);
  Key key;
  // The key is parsed from argv[2] only after the options, which start at index 3.
  if (!ParseKey(argv[2], &key)) return InvalidKey(v->name);
  // Reading or deleting makes nothing: a mistyped VLT_ROOT must not leave an
  // empty registry behind.
  if (verb != "ADD" && !MachineRootExists()) return kFailed;
  if (verb == "QUERY") return Query(key, o);
  if (verb == "ADD") return Add(key, o);
  if (verb == "DELETE") return Delete(key, o);
  return Export(key, o.operands[0], o);
}
