// The service core's common pieces: diagnostics (current object, logging
// components, the debug switch), variable sets and templates, record tokens,
// the thread-safe instance map and the message-handler interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TSTQ.h"
#include "qnlogmessage.h"
#include "quillon.h"
#include "vlt/com.h"
#include "vlt/sync.h"
#include "vlt/types.h"

// ---------------------------------------------------------------------------
// Diagnostics

// Kinds of current object: which engine an error report concerns.
inline constexpr int KIND_SERVICE = 0;
inline constexpr int KIND_TASK_ENGINE = 1;
inline constexpr int KIND_EVENT_TRACKER = 2;

// Under HKEY_LOCAL_MACHINE: its existence at the process's start turns on
// every trace of the service.
inline constexpr WCHAR kDebugSwitchKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\Torvik And Skerra\\Debug";

// The key of every logging component of the service.
inline constexpr WCHAR kServiceComponentKey[] = u"TZMK";

// For its lifetime, the calling thread's current object: the engine (kind),
// a task or event type name and a task, definition, handler or instance
// name (either may be null). It keeps the pointers, which must outlive it.
class CObjectContext {
 public:
  CObjectContext(int nKind, LPCWSTR pszType, LPCWSTR pszName);
  ~CObjectContext();
  CObjectContext(const CObjectContext&) = delete;
  CObjectContext& operator=(const CObjectContext&) = delete;

 private:
  int m_nKindPrev;
  LPCWSTR m_pszTypePrev;
  LPCWSTR m_pszNamePrev;
};

// Whether the debug switch key existed when the process first asked; asked
// once, while the static component "VLT.TZ" is built. Every component of the
// service is made with the answer, so it also decides whether records
// through the defaults can be written at all (SetDefaultRecordsEnabled).
BOOL IsDebugEnabled();

// Component names of the service: the kind's prefix ("VLT.TZ", "VLT.TORVIK",
// "VLT.SK"); with a type, a dot and its code ("%s.%s"); with a name as well,
// a dot and the name ("%s.%s.%s"). pszType must be a task or event type name.
std::u16string ComponentName(int nKind, LPCWSTR pszType, LPCWSTR pszName);
// The prefix, a dot and the handler's name in angle brackets ("%s.<%s>").
std::u16string HandlerComponentName(int nKind, LPCWSTR pszHandlerName);

// A logging component of the service: key "TZMK", suppress mask 0, enabled
// exactly when the debug switch is on; installed as the default that
// ulOption names (QN_DEFAULT_THREAD or QN_DEFAULT_PROCESS) for its lifetime.
class CServiceComponent : public QNComponent {
 public:
  CServiceComponent(LPCWSTR pszName, ULONG ulOption);
};

// ---------------------------------------------------------------------------
// Variable sets and templates

// A named map of tokens (names upper-cased, values as given) with a parent
// set. A name the set does not hold is looked up in the parent, its parent,
// and at the end of the chain in the process environment (name unchanged).
//
// Template syntax (with the standard characters): $name$ inserts the value
// of the token, itself expanded as a template on the set where the expansion
// started; $name:@$ inserts the value raw; ^ makes the next ^, " or (outside
// quotes) $ literal; "..." quotes, so that $ is an ordinary character inside.
// The nesting may go no deeper than the starting set's entries plus one.
//
// A set is built by one thread; afterwards any number of threads may look up
// and expand on it at once (the nesting depth is counted per thread). The
// parent is borrowed and must outlive the set. Every operation but
// construction runs in a context scope of class "TS" with the set's name.
class CVariableSet {
 public:
  CVariableSet(LPCWSTR pszName, CVariableSet* pParent, WCHAR chListSep = u'|',
               WCHAR chListEscape = u'/', WCHAR chListQuote = u'\'', WCHAR chTokenDelim = u'$',
               WCHAR chTokenEscape = u'^', WCHAR chTokenQuote = u'"');
  virtual ~CVariableSet() = default;
  CVariableSet(const CVariableSet&) = delete;
  CVariableSet& operator=(const CVariableSet&) = delete;

  // Stores pszValue under the upper-cased name, replacing an entry of that
  // name. Without bOverwrite nothing is stored when the environment defines
  // the name: the environment wins over built-in defaults.
  void AddToken(LPCWSTR pszName, LPCWSTR pszValue, BOOL bOverwrite);
  // "name=value", split at the first equals sign, added with overwrite.
  // Without one: error 204, FALSE.
  BOOL AddTokenPair(LPCWSTR pszFile, int nLine, LPCWSTR pszPair);
  // Adds every value of the key under HKEY_LOCAL_MACHINE, in the registry's
  // order, with overwrite. FALSE (error 104 or 101) when a name or value
  // cannot be read; the values read so far stay.
  BOOL LoadFromRegistry(LPCWSTR pszFile, int nLine, LPCWSTR pszKey);
  // The value of the token along the chain, or null: then error 210 at
  // ulMsgType and a dump of the chain, unless ulMsgType is MT_OPTIONAL. The
  // value stays valid until its entry is replaced or the set destroyed.
  LPCWSTR GetToken(LPCWSTR pszFile, int nLine, ULONG ulMsgType, LPCWSTR pszName);
  // Appends the expansion of the template pszIn to strOut. On failure
  // (errors 200-203, 210, 211, 212, or an ENSURE record for a null template)
  // strOut keeps what was appended before it.
  BOOL ExpandTokens(LPCWSTR pszFile, int nLine, std::u16string& strOut, LPCWSTR pszIn);
  // Logs the tokens (type 2), the parents' first when bRecursive.
  void DumpTokens(BOOL bRecursive);

  const std::u16string& GetName() const { return m_strName; }
  size_t GetCount() const { return m_mapTokens.size(); }

 protected:
  // A set whose tokens take their memory from pResource.
  CVariableSet(std::pmr::memory_resource* pResource, LPCWSTR pszName, CVariableSet* pParent,
               WCHAR chListSep = u'|', WCHAR chListEscape = u'/', WCHAR chListQuote = u'\'',
               WCHAR chTokenDelim = u'$', WCHAR chTokenEscape = u'^', WCHAR chTokenQuote = u'"');

  // Room for nTokens without a rehash.
  void ReserveTokens(size_t nTokens) { m_mapTokens.reserve(nTokens); }

  // The list characters of token lists (CLogVariableSet).
  WCHAR m_szListSep[2];
  WCHAR m_szListEscape[2];
  WCHAR m_szListQuote[2];

 private:
  // FNV-1a over the code units: names are short, and a record set hashes
  // every one of its names.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view name) const {
      size_t h = 14695981039346656037ULL;
      for (char16_t ch : name) h = (h ^ ch) * 1099511628211ULL;
      return h;
    }
  };
  using TokenMap =
      std::pmr::unordered_map<std::pmr::u16string, std::pmr::u16string, NameHash, std::equal_to<>>;

  // The environment variable's value as UTF-16, valid for the process's life.
  static LPCWSTR EnvironmentValue(LPCWSTR pszName);
  BOOL ExpandReference(LPCWSTR pszFile, int nLine, std::u16string& strOut, LPWSTR pszReference);

  CVariableSet* m_pParent;
  WCHAR m_szTokenDelim[2];
  WCHAR m_szTokenEscape[2];
  WCHAR m_szTokenQuote[2];
  std::u16string m_strName;
  TokenMap m_mapTokens;
};

// ---------------------------------------------------------------------------
// Record tokens

// The memory of a record set: the tokens of a record fit in the set's own
// arena, so filling a set costs no allocation; what does not fit comes from
// the heap. Nothing is given back before the set ends, which suits sets that
// are filled once or twice (per record, per counter or stopwatch).
class CRecordArena {
 protected:
  CRecordArena() = default;
  CRecordArena(const CRecordArena&) = delete;
  CRecordArena& operator=(const CRecordArena&) = delete;

  alignas(std::max_align_t) std::byte m_abArena[4096];
  std::pmr::monotonic_buffer_resource m_arena{m_abArena, sizeof m_abArena};
};

// A variable set that receives log records, with the standard characters.
// Runs in context scopes of class "LTS" with the set's name.
class CLogVariableSet : private CRecordArena, public CVariableSet {
 public:
  CLogVariableSet(LPCWSTR pszName, CVariableSet* pParent)
      : CVariableSet(&m_arena, pszName, pParent) {
    ReserveTokens(kRecordTokens);
  }

  // Adds the record's tokens, each name followed by pszSuffix (null or empty:
  // none): LMMT, LMFT, LMOffset, LMPID, LMTID, LMCP, LMCX, LMMACH, LMPROC,
  // LMMOD, LMFile, LMLine, LMMSG, the time tokens, then the name=value pairs
  // the message carries in LMVARS{...} under their own names. Tokens added
  // before a failure stay.
  BOOL TokenizeLogMessage(LPCWSTR pszFile, int nLine, const tagQN_LOG_MESSAGE& lm,
                          LPCWSTR pszSuffix);
  // LMSRC, LMLCL and LMGMT: the time at the source (dwlTime plus sGMTOffset
  // minutes), on this machine and in UTC, formatted by the token TimeFmt (a
  // strftime format, expanded on the set) when it is defined, else as
  // "M/D/YYYY H:MM:SS AM". Errors 1 and 220; no token is added then.
  BOOL AddTimeTokens(LPCWSTR pszFile, int nLine, const tagQN_LOG_MESSAGE& lm, LPCWSTR pszSuffix);
  // Adds the non-empty items of a list (separator |, escape /, quote ') as
  // name=value pairs.
  BOOL AddTokenList(LPCWSTR pszFile, int nLine, LPCWSTR pszTokens);

 private:
  // The tokens of a record and a few LMVARS pairs.
  static constexpr size_t kRecordTokens = 24;

  void AddSuffixed(LPCWSTR pszBase, LPCWSTR pszSuffix, LPCWSTR pszValue);
};

// Decimal text of nValue; "0x" and 8 upper-case hexadecimal digits of
// dwValue. 12 units suffice for either in pszBuffer; without one the text goes
// into the next of ten buffers of the calling thread, valid for its next nine
// calls of either.
LPWSTR IntToText(LONG nValue, LPWSTR pszBuffer = nullptr);
LPWSTR DwordToHexText(DWORD dwValue, LPWSTR pszBuffer = nullptr);
// Reverses the order of cb bytes in place; returns pb.
BYTE* ReverseBytes(BYTE* pb, int cb);
// A calendar time moved by a span, which may be negative.
std::chrono::sys_seconds AddSpan(std::chrono::sys_seconds tm, std::chrono::seconds span);

// ---------------------------------------------------------------------------
// Thread-safe instance map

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

// Event id text (compared exactly) to instance, 113 buckets to start with.
template <class T>
class CInstanceMap : public std::unordered_map<std::u16string, T*> {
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
    auto it = m_map.find(pszKey);
    return it != m_map.end() ? it->second : nullptr;
  }
  // Callers set only keys that are absent: a pointer stored before is not freed.
  void SetAt(LPCWSTR pszKey, T* pInstance) { m_map[pszKey] = pInstance; }
  void Delete(LPCWSTR pszKey) {
    delete Find(pszKey);
    RemoveEntry(pszKey);
  }
  void RemoveEntry(LPCWSTR pszKey) {
    if (m_map.erase(pszKey) == 0) LogEnsureFailure(u"TSTQ", __LINE__, u"RemoveKey(pszKey)");
  }
  void DeleteAll() {
    for (auto& entry : m_map) delete entry.second;
    m_map.clear();
  }

  CCriticalSection m_cs;

 private:
  CInstanceMap<T> m_map;
};

// ---------------------------------------------------------------------------
// Message-handler interface: the Quillon message server binds a handler
// object with OnInitialize, then hands it batches of records with OnReceive
// (*pusNumLogMessages: in, the records in plms; out, the number taken).
struct IQNToMH : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnInitialize(LPCWSTR pszName, LPCWSTR pszInitString) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnReceive(USHORT* pusNumLogMessages,
                                              const tagQN_LOG_MESSAGE* plms) = 0;
};

// {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11}
DEFINE_GUID(APPID_TQ, 0x7E21A3C4, 0x5B9D, 0x4F1A, 0x9C, 0x2E, 0x61, 0xD8, 0xB0, 0x4F, 0x7A, 0x11);
// Torvik_And_Tracker_Lib 1.0, locale 0x409. {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A10}
DEFINE_GUID(LIBID_Torvik_And_Tracker_Lib, 0x7E21A3C4, 0x5B9D, 0x4F1A, 0x9C, 0x2E, 0x61, 0xD8, 0xB0,
            0x4F, 0x7A, 0x10);
// {C93B5E02-1A7F-4D6B-8E40-2F5A9D13B6C8}
DEFINE_GUID(IID_IQNToMH, 0xC93B5E02, 0x1A7F, 0x4D6B, 0x8E, 0x40, 0x2F, 0x5A, 0x9D, 0x13, 0xB6,
            0xC8);
// {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A1E}
DEFINE_GUID(CLSID_Torvik, 0x7E21A3C4, 0x5B9D, 0x4F1A, 0x9C, 0x2E, 0x61, 0xD8, 0xB0, 0x4F, 0x7A,
            0x1E);
// {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A20}
DEFINE_GUID(CLSID_Tracker, 0x7E21A3C4, 0x5B9D, 0x4F1A, 0x9C, 0x2E, 0x61, 0xD8, 0xB0, 0x4F, 0x7A,
            0x20);

inline constexpr WCHAR kAppIdName[] = u"TQ";
inline constexpr WCHAR kLibraryHelpString[] = u"Torvik / Skerra 1.0 Type Library";
inline constexpr WCHAR kTorvikHelpString[] = u"Torvik";
inline constexpr WCHAR kTorvikProgId[] = u"Torvik.1";
inline constexpr WCHAR kTorvikVersionIndependentProgId[] = u"Torvik";
inline constexpr WCHAR kTrackerHelpString[] = u"Skerra";
inline constexpr WCHAR kTrackerProgId[] = u"Skerra.1";
inline constexpr WCHAR kTrackerVersionIndependentProgId[] = u"Skerra";
