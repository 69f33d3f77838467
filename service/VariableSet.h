// Variable sets and the template expansion over them.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TSTQ.h"
#include "vlt/types.h"

class CVariableSet;

// Where an expansion's output came from one set of the chain (its source):
// one span for each reference whose value that set holds, covering all the
// reference produced (its raw value, or its value expanded in turn, with
// whatever further tokens that value refers to). Callers that must treat
// such values as data (a record's, in a command line or a statement) quote
// or bind exactly these spans. Offsets count from the start of the output
// string; spans are in output order and do not overlap.
class CTokenSpans {
 public:
  struct Span {
    size_t nStart;
    size_t nLength;
  };

  explicit CTokenSpans(const CVariableSet& vsSource) : m_pSource(&vsSource) {}

  const std::vector<Span>& Spans() const { return m_aSpans; }

 private:
  friend class CVariableSet;

  const CVariableSet* m_pSource;
  bool m_bInSpan = false;  // inside a span: its inner references add none
  std::vector<Span> m_aSpans;
};

// A named map of tokens (names upper-cased, values as given) with a parent
// set. A name the set does not hold is looked up in the parent, its parent,
// and at the end of the chain in the process environment (name without regard to
// case, as Windows finds it).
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
  // strOut keeps what was appended before it. With pSpans, the parts of the
  // output that values of its source set produced are added to it (after a
  // failure they mean nothing).
  BOOL ExpandTokens(LPCWSTR pszFile, int nLine, std::u16string& strOut, LPCWSTR pszIn,
                    CTokenSpans* pSpans = nullptr);
  // Logs the tokens (type 2), the parents' first when bRecursive.
  void DumpTokens(BOOL bRecursive);

  const std::u16string& GetName() const { return m_strName; }
  // The tokens the set holds, those it adds on demand included.
  size_t GetCount() const { return m_mapTokens.size() + m_nTokensOnDemand; }

 protected:
  // A set whose tokens take their memory from pResource.
  CVariableSet(std::pmr::memory_resource* pResource, LPCWSTR pszName, CVariableSet* pParent,
               WCHAR chListSep = u'|', WCHAR chListEscape = u'/', WCHAR chListQuote = u'\'',
               WCHAR chTokenDelim = u'$', WCHAR chTokenEscape = u'^', WCHAR chTokenQuote = u'"');

  // Room for nTokens without a rehash.
  void ReserveTokens(size_t nTokens) { m_mapTokens.reserve(nTokens); }

  // A set may hold tokens that it adds only when a lookup first asks for one
  // (the tokens of a record): it counts them here and adds the one of an
  // upper-cased name, TRUE, or holds none of that name, FALSE.
  virtual BOOL AddTokenOnDemand(std::u16string_view upperName);
  size_t m_nTokensOnDemand = 0;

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
  // GetToken that also tells which set of the chain holds the value (null:
  // the environment).
  LPCWSTR GetTokenOwned(LPCWSTR pszFile, int nLine, ULONG ulMsgType, LPCWSTR pszName,
                        const CVariableSet** ppOwner);
  BOOL ExpandReference(LPCWSTR pszFile, int nLine, std::u16string& strOut, LPWSTR pszReference,
                       CTokenSpans* pSpans);
  // The value of the upper-cased name in this set alone (those it adds on
  // demand included), or null.
  LPCWSTR FindOwnToken(std::u16string_view upperName);

  CVariableSet* m_pParent;
  WCHAR m_szTokenDelim[2];
  WCHAR m_szTokenEscape[2];
  WCHAR m_szTokenQuote[2];
  std::u16string m_strName;
  TokenMap m_mapTokens;
};
