// String tables declared in code, and LoadString.
//
// Each StringTable registers its entries, when it is built, under the handle
// of the module that holds them (dladdr on the entries' address), so a table
// compiled into a shared library belongs to that library. The registry lives
// as long as the process (it is never destroyed), so LoadString stays safe
// during static destruction. Texts are static: a lookup returns a pointer
// and the copying happens outside the registry's lock.
#include "vlt/resource.h"

#include <algorithm>
#include <cstring>

#include "internal/module.h"
#include "internal/resource.h"
#include "internal/utf.h"
#include "vlt/error.h"
#include "vlt/text.h"

namespace vlt::internal {

void ModuleTextTables::Remove(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(tables_, [owner](const Table& t) { return t.owner == owner; });
}

ModuleTextTables::Found ModuleTextTables::Find(HMODULE module, DWORD id, const WCHAR** text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Found found = Found::kNoTable;
  for (const Table& t : tables_) {
    if (t.module != module) continue;
    auto it = t.texts.find(id);
    if (it != t.texts.end()) {
      *text = it->second;
      return Found::kText;
    }
    found = Found::kNoText;
  }
  return found;
}

}  // namespace vlt::internal

namespace {

using vlt::internal::ModuleTextTables;

ModuleTextTables& StringTables() {
  static ModuleTextTables* tables = new ModuleTextTables;
  return *tables;
}

// The text of string UID of HINSTANCE, not empty; else null with the last
// error set.
const WCHAR* FindString(HINSTANCE hInstance, UINT uID) {
  if (hInstance == nullptr) hInstance = vlt::internal::ProgramModule();
  const WCHAR* text = nullptr;
  switch (StringTables().Find(hInstance, uID, &text)) {
    case ModuleTextTables::Found::kText:
      if (text[0] != 0) return text;
      [[fallthrough]];
    case ModuleTextTables::Found::kNoText:
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    case ModuleTextTables::Found::kNoTable:
      break;
  }
  SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
  return nullptr;
}

}  // namespace

namespace vlt {

StringTable::StringTable(std::span<const StringResource> entries)
    : module_(StringTables().Add<StringResource, &StringResource::uID, &StringResource::pszText>(
          this, entries)) {}

StringTable::~StringTable() { StringTables().Remove(this); }

}  // namespace vlt

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WCHAR* text = FindString(hInstance, uID);
  if (text == nullptr) {
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    return 0;
  }
  size_t length = vlt::StrLen(text);
  if (cchBufferMax == 0) {
    *reinterpret_cast<LPCWSTR*>(lpBuffer) = text;
    return static_cast<int>(length);
  }
  size_t n = std::min(length, static_cast<size_t>(cchBufferMax) - 1);
  std::memcpy(lpBuffer, text, n * sizeof(WCHAR));
  lpBuffer[n] = 0;
  return static_cast<int>(n);
}

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct Into {
    LPSTR p;
  } into{lpBuffer};
  const vlt::TextPieces<char> pieces{[](void* context, const char* units, size_t n) {
                                       auto* into = static_cast<Into*>(context);
                                       std::memcpy(into->p, units, n);
                                       into->p += n;
                                     },
                                     &into, static_cast<size_t>(cchBufferMax) - 1};
  const int n = vlt::LoadStringAInPieces(hInstance, uID, pieces);
  lpBuffer[n] = 0;
  return n;
}

namespace vlt {

int LoadStringAInPieces(HINSTANCE hInstance, UINT uID, const TextPieces<char>& pieces) {
  const WCHAR* text = FindString(hInstance, uID);
  if (text == nullptr) return 0;
  // One character at a time, so that a cut never splits one.
  size_t out = 0;
  for (size_t i = 0; text[i] != 0;) {
    size_t units;
    vlt::internal::DecodeUtf16(text + i, vlt::internal::kUnbounded, &units);
    char bytes[8];
    int n = WideCharToMultiByte(CP_ACP, 0, text + i, static_cast<int>(units), bytes, sizeof bytes,
                                nullptr, nullptr);
    if (n <= 0 || out + static_cast<size_t>(n) > pieces.limit) break;
    pieces.put(pieces.context, bytes, static_cast<size_t>(n));
    out += static_cast<size_t>(n);
    i += units;
  }
  return static_cast<int>(out);
}

}  // namespace vlt
