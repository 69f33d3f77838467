// The tables that programs and libraries declare in code (string tables and
// message tables), by module.
#pragma once

#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "internal/module.h"

namespace vlt::internal {

class ModuleTextTables {
 public:
  enum class Found { kText, kNoTable, kNoText };

  // Adds a table whose ENTRIES (of static storage) hold an id in member
  // kId and a text in member kText, for the module that holds the entries,
  // to be removed by OWNER. Returns that module; null when the entries lie
  // in none, and nothing is added. Of entries with one id the first counts.
  template <class Entry, auto kId, auto kText>
  HMODULE Add(const void* owner, std::span<const Entry> entries) {
    HMODULE module = ModuleContaining(entries.data());
    if (module == nullptr) return nullptr;
    std::unordered_map<DWORD, const WCHAR*> texts;
    for (const Entry& e : entries) texts.emplace(e.*kId, e.*kText);
    std::lock_guard<std::mutex> lock(mutex_);
    tables_.push_back(Table{module, owner, std::move(texts)});
    return module;
  }
  void Remove(const void* owner);

  // Text ID of MODULE; the text is static, so it stays valid after the call.
  Found Find(HMODULE module, DWORD id, const WCHAR** text) const;

 private:
  struct Table {
    HMODULE module;
    const void* owner;
    std::unordered_map<DWORD, const WCHAR*> texts;
  };
  mutable std::mutex mutex_;
  std::vector<Table> tables_;
};

}  // namespace vlt::internal
