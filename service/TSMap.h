// The thread-safe instance map: the live instances of one definition by
// event id, and the re-entrant lock that guards them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vlt/sync.h"
#include "vlt/types.h"

// A re-entrant lock of the threads of the process.
class CCriticalSection {
 public:
  CCriticalSection() { InitializeCriticalSection(&m_cs); }
  ~CCriticalSection() { DeleteCriticalSection(&m_cs); }
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Lock() { EnterCriticalSection(&m_cs); }
  void Unlock() { LeaveCriticalSection(&m_cs); }

 private:
  CRITICAL_SECTION m_cs;
};

// Holds a critical section for its lifetime.
class CSingleLock {
 public:
  explicit CSingleLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
  ~CSingleLock() { m_cs.Unlock(); }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

 private:
  CCriticalSection& m_cs;
};

// Hashes a key and a text that is looked up alike, so a lookup by a text
// makes no string of it.
struct InstanceKeyHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view key) const { return std::hash<std::u16string_view>{}(key); }
};

// Event id text (compared exactly) to instance, 113 buckets to start with.
template <class T>
class CInstanceMap
    : public std::unordered_map<std::u16string, T*, InstanceKeyHash, std::equal_to<>> {
 public:
  CInstanceMap() { this->rehash(113); }
};

// The live instances of one definition, by event id; the map owns them. Its
// users hold m_cs around all they do with the map and the instances (it is
// re-entrant, so Lookup and RemoveAndDelete work inside); the unlocked
// operations are for callers that hold it already. A pointer from Lookup or
// Find is valid while m_cs is held.
template <class T>
class CTSMap {
 public:
  CTSMap() = default;
  ~CTSMap() { DeleteAll(); }
  CTSMap(const CTSMap&) = delete;
  CTSMap& operator=(const CTSMap&) = delete;

  T* Lookup(LPCWSTR pszKey) {
    CSingleLock lock(m_cs);
    return Find(pszKey);
  }
  void RemoveAndDelete(LPCWSTR pszKey) {
    CSingleLock lock(m_cs);
    Delete(pszKey);
  }

  T* Find(LPCWSTR pszKey) const {
    auto it = m_map.find(std::u16string_view(pszKey));
    return it != m_map.end() ? it->second : nullptr;
  }
  // Callers set only keys that are absent: a pointer stored before is not freed.
  void SetAt(LPCWSTR pszKey, T* pInstance) { m_map[pszKey] = pInstance; }
  void Delete(LPCWSTR pszKey) {
    auto it = FindEntry(pszKey);
    if (it == m_map.end()) return;
    delete it->second;
    m_map.erase(it);
  }
  void RemoveEntry(LPCWSTR pszKey) {
    auto it = FindEntry(pszKey);
    if (it != m_map.end()) m_map.erase(it);
  }
  size_t GetCount() const { return m_map.size(); }
  void DeleteAll() {
    for (auto& entry : m_map) delete entry.second;
    m_map.clear();
  }

  CCriticalSection m_cs;

 private:
  // The entry of the key; an absent one is reported as the caller's fault.
  auto FindEntry(LPCWSTR pszKey) {
    auto it = m_map.find(std::u16string_view(pszKey));
    if (it == m_map.end()) LogEnsureFailure(u"TSTQ", __LINE__, u"RemoveKey(pszKey)");
    return it;
  }

  CInstanceMap<T> m_map;
};
