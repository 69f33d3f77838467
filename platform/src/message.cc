// FormatMessage: finding a message text, expanding its escapes and inserts,
// breaking its lines; message modules loaded as data files.
//
// Every text is worked on in UTF-16 as a message table stores it; the A form
// converts its string inserts to UTF-16 first and the result to UTF-8 last,
// so both forms share one expansion. Texts come from three places: the
// system's (error.cc's table, with the "\r\n" every system text ends in),
// tables declared in code (kept by module like string tables), and message
// module files, which LoadLibraryExA reads whole into a table of their own;
// the handle of such a table is its address with the low bit set, as
// Windows marks the handles of data files, so it is never a module's.
#include "vlt/message.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/error.h"
#include "internal/module.h"
#include "internal/msgfile.h"
#include "internal/resource.h"
#include "internal/syscall.h"
#include "vlt/debug.h"
#include "vlt/error.h"
#include "vlt/text.h"

namespace {

using vlt::internal::MessageText;
using vlt::internal::MessageTexts;
using vlt::internal::ModuleTextTables;

constexpr DWORD kEnglishUs = 0x409;  // MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)

ModuleTextTables& DeclaredTables() {
  static ModuleTextTables* tables = new ModuleTextTables;
  return *tables;
}

// ---------------------------------------------------------------------------
// Message modules loaded as data files.

std::mutex& DataModuleLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::unordered_map<HMODULE, std::shared_ptr<const MessageTexts>>& DataModules() {
  static auto* modules = new std::unordered_map<HMODULE, std::shared_ptr<const MessageTexts>>;
  return *modules;
}

std::shared_ptr<const MessageTexts> FindDataModule(HMODULE module) {
  std::lock_guard<std::mutex> lock(DataModuleLock());
  auto it = DataModules().find(module);
  return it == DataModules().end() ? nullptr : it->second;
}

bool ReadWholeFile(const char* path, std::string* content) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_MOD_NOT_FOUND : vlt::internal::ErrorFromErrno(errno));
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = vlt::internal::RetryOnInterrupt([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) {
      vlt::internal::SetLastErrorFromErrno(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// ---------------------------------------------------------------------------
// Finding the text.

bool IsDefaultLanguage(DWORD language) {
  return language == 0 || PRIMARYLANGID(static_cast<WORD>(language)) == LANG_NEUTRAL;
}

// A text in English (United States), the only language of the system's
// texts and of tables declared in code.
bool EnglishAccepted(DWORD language, DWORD* error) {
  if (IsDefaultLanguage(language) || language == kEnglishUs) return true;
  *error = ERROR_RESOURCE_LANG_NOT_FOUND;
  return false;
}

const std::u16string* PickLanguage(const std::vector<MessageText>& texts, DWORD language,
                                   DWORD* error) {
  bool any = IsDefaultLanguage(language);
  if (any) language = kEnglishUs;
  for (const MessageText& t : texts)
    if (t.language == language) return &t.text;
  if (any && !texts.empty()) return &texts.front().text;
  *error = ERROR_RESOURCE_LANG_NOT_FOUND;
  return nullptr;
}

bool FindInModule(HMODULE module, DWORD id, DWORD language, std::u16string* text, DWORD* error) {
  if (module == nullptr) module = vlt::internal::ProgramModule();
  if (std::shared_ptr<const MessageTexts> file = FindDataModule(module)) {
    auto it = file->find(id);
    if (it == file->end()) {
      *error = ERROR_MR_MID_NOT_FOUND;
      return false;
    }
    const std::u16string* found = PickLanguage(it->second, language, error);
    if (found != nullptr) *text = *found;
    return found != nullptr;
  }
  const WCHAR* declared = nullptr;
  switch (DeclaredTables().Find(module, id, &declared)) {
    case ModuleTextTables::Found::kText:
      if (!EnglishAccepted(language, error)) return false;
      *text = declared;
      return true;
    case ModuleTextTables::Found::kNoText:
      *error = ERROR_MR_MID_NOT_FOUND;
      return false;
    case ModuleTextTables::Found::kNoTable:
      break;
  }
  *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
  return false;
}

bool FindInSystem(DWORD id, DWORD language, std::u16string* text, DWORD* error) {
  const char* system = vlt::internal::SystemMessageText(id);
  if (system == nullptr) {
    *error = ERROR_MR_MID_NOT_FOUND;
    return false;
  }
  if (!EnglishAccepted(language, error)) return false;
  *text = vlt::Utf8ToUtf16(system);
  *text += u"\r\n";
  return true;
}

bool FindMessage(DWORD dwFlags, LPCVOID lpSource, DWORD id, DWORD language, std::u16string* text) {
  DWORD error = ERROR_INVALID_PARAMETER;  // no source named
  if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) == 0) {
    if ((dwFlags & FORMAT_MESSAGE_FROM_HMODULE) != 0 &&
        FindInModule(static_cast<HMODULE>(const_cast<void*>(lpSource)), id, language, text, &error))
      return true;
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) != 0 && FindInSystem(id, language, text, &error))
      return true;
  }
  SetLastError(error);
  return false;
}

// ---------------------------------------------------------------------------
// Expanding escapes and inserts.

struct Insert {
  unsigned number;           // 1 to 99
  std::u16string_view spec;  // the printf conversion between '!', or empty
  size_t length;             // of the whole escape, from its '%'
};

// The insert whose '%' is at text[at]; the character after it is 1 to 9.
Insert ParseInsert(std::u16string_view text, size_t at) {
  Insert insert{static_cast<unsigned>(text[at + 1] - u'0'), {}, 2};
  if (at + 2 < text.size() && text[at + 2] >= u'0' && text[at + 2] <= u'9') {
    insert.number = insert.number * 10 + static_cast<unsigned>(text[at + 2] - u'0');
    insert.length = 3;
  }
  size_t bang = at + insert.length;
  if (bang < text.size() && text[bang] == u'!') {
    size_t close = text.find(u'!', bang + 1);
    if (close != std::u16string_view::npos) {
      insert.spec = text.substr(bang + 1, close - bang - 1);
      insert.length = close + 1 - at;
    }
  }
  return insert;
}

bool IsInsertStart(std::u16string_view text, size_t at) {
  return at + 1 < text.size() && text[at] == u'%' && text[at + 1] >= u'1' && text[at + 1] <= u'9';
}

unsigned HighestInsert(std::u16string_view text) {
  unsigned highest = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (text[i + 1] == u'0') break;
    if (!IsInsertStart(text, i)) {
      ++i;  // an escaped character
      continue;
    }
    Insert insert = ParseInsert(text, i);
    highest = std::max(highest, insert.number);
    i += insert.length - 1;
  }
  return highest;
}

// The values of the inserts, from an array or from a va_list.
class InsertValues {
 public:
  InsertValues(DWORD dwFlags, va_list* Arguments, unsigned highest) {
    if (Arguments == nullptr) return;
    if ((dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0) {
      array_ = reinterpret_cast<const DWORD_PTR*>(Arguments);
      return;
    }
    va_list args;
    va_copy(args, *Arguments);
    for (unsigned i = 0; i < highest; ++i) read_.push_back(va_arg(args, DWORD_PTR));
    va_end(args);
    array_ = read_.data();
  }

  bool present() const { return array_ != nullptr; }
  DWORD_PTR operator[](unsigned number) const { return array_[number - 1]; }

 private:
  const DWORD_PTR* array_ = nullptr;
  std::vector<DWORD_PTR> read_;
};

// The insert VALUE formatted by its printf conversion (the text between the
// "!"s of "%1!d!", "s" when there is none), in the form's string width.
bool FormatInsert(DWORD_PTR value, std::u16string_view spec, bool wide, std::u16string* out) {
  if (spec.empty()) spec = u"s";
  if (spec.find(u'*') != std::u16string_view::npos ||
      std::u16string_view(u"eEfFgGaA").find(spec.back()) != std::u16string_view::npos)
    return false;
  if (wide) {
    std::u16string format = u"%" + std::u16string(spec);
    *out = vlt::Format(format.c_str(), value);
  } else {
    std::string format = "%" + vlt::Utf16ToUtf8(spec);
    *out = vlt::Utf8ToUtf16(vlt::Format(format.c_str(), value));
  }
  return true;
}

// TEXT with its escapes expanded; the text's own line breaks become blanks
// when KEEP_BREAKS is false.
bool Expand(std::u16string_view text, bool keep_breaks, bool ignore_inserts,
            const InsertValues& values, bool wide, std::u16string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if ((c == u'\r' || c == u'\n') && !keep_breaks) {
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      *out += u' ';
      continue;
    }
    if (c != u'%' || i + 1 == text.size()) {
      *out += c;
      continue;
    }
    if (IsInsertStart(text, i)) {
      Insert insert = ParseInsert(text, i);
      if (ignore_inserts) {
        *out += text.substr(i, insert.length);
      } else {
        std::u16string value;
        if (!FormatInsert(values[insert.number], insert.spec, wide, &value)) return false;
        *out += value;
      }
      i += insert.length - 1;
      continue;
    }
    switch (char16_t escaped = text[++i]) {
      case u'0':
        return true;
      case u'n':
        *out += u"\r\n";
        break;
      case u'r':
        *out += u'\r';
        break;
      case u't':
        *out += u'\t';
        break;
      default:
        *out += escaped;
    }
  }
  return true;
}

// One line (without its break) broken at blanks into lines of at most WIDTH
// characters, but for words longer than that.
void BreakLine(std::u16string_view line, size_t width, std::u16string* out) {
  size_t pos = 0;
  while (line.size() - pos > width) {
    size_t blank = line.rfind(u' ', pos + width);
    if (blank == std::u16string_view::npos || blank <= pos) {
      blank = line.find(u' ', pos + width + 1);
      if (blank == std::u16string_view::npos) break;
    }
    size_t end = blank;
    while (end > pos && line[end - 1] == u' ') --end;
    *out += line.substr(pos, end - pos);
    *out += u"\r\n";
    pos = blank;
    while (pos < line.size() && line[pos] == u' ') ++pos;
  }
  *out += line.substr(pos);
}

std::u16string BreakLines(std::u16string_view text, size_t width) {
  std::u16string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find(u'\n', start);
    size_t end = nl == std::u16string_view::npos ? text.size() : nl;
    size_t content_end = end > start && text[end - 1] == u'\r' ? end - 1 : end;
    BreakLine(text.substr(start, content_end - start), width, &out);
    if (nl == std::u16string_view::npos) return out;
    out += text.substr(content_end, nl + 1 - content_end);
    start = nl + 1;
  }
}

// The formatted message, or false with the last error set.
bool FormatText(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                va_list* Arguments, bool wide, std::u16string* out) {
  std::u16string text;
  if (!FindMessage(dwFlags, lpSource, dwMessageId, dwLanguageId, &text)) return false;
  bool ignore_inserts = (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  unsigned highest = ignore_inserts ? 0 : HighestInsert(text);
  InsertValues values(dwFlags, Arguments, highest);
  DWORD width = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if ((highest > 0 && !values.present()) ||
      !Expand(text, width == 0, ignore_inserts, values, wide, out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) *out = BreakLines(*out, width);
  return true;
}

// Hands TEXT to the caller as FormatMessage does, in either width.
template <class Char>
DWORD Deliver(std::basic_string_view<Char> text, DWORD dwFlags, Char* lpBuffer, DWORD nSize) {
  if (lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t units = text.size() + 1;
  Char* target = lpBuffer;
  if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    target =
        static_cast<Char*>(LocalAlloc(LMEM_FIXED, std::max<size_t>(units, nSize) * sizeof(Char)));
    if (target == nullptr) return 0;
    *reinterpret_cast<Char**>(lpBuffer) = target;
  } else if (units > nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target, text.data(), text.size() * sizeof(Char));
  target[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  std::u16string text;
  if (!FormatText(dwFlags, lpSource, dwMessageId, dwLanguageId, Arguments, true, &text)) return 0;
  return Deliver<WCHAR>(text, dwFlags, lpBuffer, nSize);
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  std::u16string text;
  if (!FormatText(dwFlags, lpSource, dwMessageId, dwLanguageId, Arguments, false, &text)) return 0;
  return Deliver<char>(vlt::Utf16ToUtf8(text), dwFlags, lpBuffer, nSize);
}

HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (lpLibFileName == nullptr || hFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  constexpr DWORD kAsData = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                            LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  if ((dwFlags & kAsData) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::string content;
  if (!ReadWholeFile(lpLibFileName, &content)) return nullptr;
  auto messages = std::make_shared<MessageTexts>();
  vlt::internal::MessageFileError error;
  if (!vlt::internal::ParseMessageFile(content, messages.get(), &error)) {
    std::string note = std::string("message file ") + lpLibFileName + ", line " +
                       std::to_string(error.line) + ": " + error.reason + "\n";
    OutputDebugStringA(note.c_str());
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  auto handle = reinterpret_cast<HMODULE>(reinterpret_cast<UINT_PTR>(messages.get()) | 1);
  std::lock_guard<std::mutex> lock(DataModuleLock());
  DataModules().emplace(handle, std::move(messages));
  return handle;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  std::lock_guard<std::mutex> lock(DataModuleLock());
  if (DataModules().erase(hLibModule) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if ((uFlags & ~LMEM_ZEROINIT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t bytes = uBytes == 0 ? 1 : uBytes;
  void* block = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, bytes) : std::malloc(bytes);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

namespace vlt {

MessageTable::MessageTable(std::span<const MessageResource> entries)
    : module_(DeclaredTables()
                  .Add<MessageResource, &MessageResource::dwMessageId, &MessageResource::pszText>(
                      this, entries)) {}

MessageTable::~MessageTable() { DeclaredTables().Remove(this); }

}  // namespace vlt
