/*
 * Reads the message server's routes from the registry and decides which records each takes.
 * QNLoadRoutes hands every subkey of kRoutesKey to QNReadRoute, which checks its values and builds
 * a QNRouteConfig or gives a reason; a bad route is reported while the rest still load.
 * QNRouteConfig::Matches filters a record by the route's Types letters and four QNPatternLists,
 * whose upper-cased patterns are compared through WildcardMatch.
 */
#include "routes.h"

#include "TSTQ.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace {

constexpr DWORD kMaxNameChars = 256;  // a registry key name's limit, with room

WCHAR UpperUnit(WCHAR c) {
  // Surrogates stay as they are: a pattern compares them unit by unit.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const char32_t upper = vlt::ToUpper(static_cast<char32_t>(c));
  // A capital outside the 16-bit range would need two units, so such a letter keeps its own unit.
  return upper <= 0xFFFF ? static_cast<WCHAR>(upper) : c;
}

// Whether TEXT matches PATTERN (upper case; * any run, ? any one unit).
// Backtracks only to the last star, so the cost stays linear in practice.
bool WildcardMatch(std::u16string_view pattern, LPCWSTR text) {
  size_t p = 0;
  size_t star = std::u16string_view::npos;
  LPCWSTR star_text = nullptr;
  for (;;) {
    // At the end of the text only trailing stars are left, and they match the empty rest.
    if (*text == 0) {
      while (p < pattern.size() && pattern[p] == u'*') ++p;
      return p == pattern.size();
    }
    if (p < pattern.size() && pattern[p] == u'*') {
      star = ++p;
      star_text = text;
    } else if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == UpperUnit(*text))) {
      ++p;
      ++text;
    } else if (star != std::u16string_view::npos) {
      p = star;
      text = ++star_text;
    } else {
      return false;
    }
  }
}

// The REG_SZ value NAME; nullopt when missing. *pbBad when it is there but
// not text.
std::optional<std::u16string> ReadText(HKEY hKey, LPCWSTR pszName, bool* pbBad) {
  DWORD dwType = 0;
  DWORD cb = 0;
  if (RegQueryValueExW(hKey, pszName, nullptr, &dwType, nullptr, &cb) != ERROR_SUCCESS)
    return std::nullopt;
  if (dwType != REG_SZ && dwType != REG_EXPAND_SZ) {
    *pbBad = true;
    return std::nullopt;
  }
  // The second query takes at most the first query's byte count; a value that grew between the two
  // fails it and counts as bad.
  std::u16string text(cb / sizeof(WCHAR) + 1, u'\0');
  if (RegQueryValueExW(hKey, pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(text.data()),
                       &cb) != ERROR_SUCCESS) {
    *pbBad = true;
    return std::nullopt;
  }
  // A stored string may end in one, several or no nulls; all are cut off, so the length is that of
  // the text.
  text.resize(cb / sizeof(WCHAR));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

// The REG_DWORD value NAME; nullopt when missing, *pbBad when not a DWORD.
std::optional<DWORD> ReadDword(HKEY hKey, LPCWSTR pszName, bool* pbBad) {
  DWORD dwType = 0;
  DWORD dw = 0;
  DWORD cb = sizeof dw;
  const LONG lResult =
      RegQueryValueExW(hKey, pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(&dw), &cb);
  if (lResult == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (lResult != ERROR_SUCCESS || dwType != REG_DWORD) {
    *pbBad = true;
    return std::nullopt;
  }
  return dw;
}

}  // namespace

QNPatternList::QNPatternList(std::u16string_view text) {
  for (;;) {
    // Splits at every semicolon and keeps empty pieces: "A*;;B" gives A*, an empty pattern and B,
    // and an empty pattern matches only an empty field.
    const size_t end = text.find(u';');
    std::u16string pattern(text.substr(0, end));
    for (WCHAR& c : pattern) c = UpperUnit(c);
    m_patterns.push_back(std::move(pattern));
    if (end == std::u16string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool QNPatternList::Matches(LPCWSTR psz) const {
  // An unset value leaves the list empty, which passes every record; a null field is matched as
  // empty text.
  if (m_patterns.empty()) return true;
  for (const std::u16string& pattern : m_patterns)
    if (WildcardMatch(pattern, psz != nullptr ? psz : u"")) return true;
  return false;
}

bool QNRouteConfig::Matches(const QN_LOG_MESSAGE& m) const {
  // Types holds letters QNReadRoute already passed through MsgTypeToLetter, the form the record's
  // type takes here; a Types value of empty text passes no record.
  if (strTypes && strTypes->find(MsgTypeToLetter(m.ulMsgType)) == std::u16string::npos)
    return false;
  return components.Matches(m.pszComponent) && contexts.Matches(m.pszContext) &&
         processes.Matches(m.pszProcess) && messages.Matches(m.pszMsg);
}

bool QNReadRoute(HKEY hKey, const std::u16string& strName, QNRouteConfig* pRoute,
                 std::u16string* pstrReason) {
  QNRouteConfig route;
  route.strName = strName;
  bool bBad = false;
  auto text = [&](LPCWSTR pszName) {
    bBad = false;
    return ReadText(hKey, pszName, &bBad);
  };
  auto fail = [&](const std::u16string& strReason) {
    *pstrReason = strReason;
    return false;
  };
  std::optional<std::u16string> handler = text(u"Handler");
  if (!handler || handler->empty()) return fail(u"\"Handler\" is missing or not text");
  route.strHandler = *handler;
  std::optional<std::u16string> init = text(u"Init string");
  if (!init) return fail(u"\"Init string\" is missing or not text");
  route.strInitString = *init;

  route.strTypes = text(u"Types");
  if (bBad) return fail(u"\"Types\" is not text");
  if (route.strTypes) {
    for (WCHAR& c : *route.strTypes) {
      ULONG ulType;
      if (!MsgTypeFromLetter(&ulType, c))
        return fail(u"\"Types\" holds '" + std::u16string(1, c) + u"', which is no message type");
      // Each letter is replaced by the one MsgTypeToLetter gives back for its type, the form
      // Matches looks for.
      c = MsgTypeToLetter(ulType);
    }
  }
  struct PatternValue {
    LPCWSTR pszName;
    QNPatternList QNRouteConfig::*pList;
  };
  for (const PatternValue& v : {PatternValue{u"Components", &QNRouteConfig::components},
                                PatternValue{u"Contexts", &QNRouteConfig::contexts},
                                PatternValue{u"Processes", &QNRouteConfig::processes},
                                PatternValue{u"Message", &QNRouteConfig::messages}}) {
    std::optional<std::u16string> patterns = text(v.pszName);
    if (bBad) return fail(u"\"" + std::u16string(v.pszName) + u"\" is not text");
    // A missing value keeps the member's default list, which matches everything.
    if (patterns) route.*v.pList = QNPatternList(*patterns);
  }

  // ReadDword only ever sets the flag, so it is cleared once; after a good Batch size it is still
  // false for Queue size.
  bBad = false;
  std::optional<DWORD> batch = ReadDword(hKey, u"Batch size", &bBad);
  if (bBad || (batch && (*batch == 0 || *batch > kMaxBatchSize)))
    return fail(u"\"Batch size\" is not a number from 1 to 65535");
  if (batch) route.dwBatchSize = *batch;
  std::optional<DWORD> queue = ReadDword(hKey, u"Queue size", &bBad);
  if (bBad || (queue && *queue == 0)) return fail(u"\"Queue size\" is not a number above 0");
  if (queue) route.dwQueueSize = *queue;
  *pRoute = std::move(route);
  return true;
}

LONG QNLoadRoutes(std::vector<QNRouteConfig>* pRoutes, std::vector<QNRouteError>* pErrors) {
  HKEY hRoutes;
  LONG lResult = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRoutesKey, 0, KEY_READ, &hRoutes);
  // No Routes key means no routes, not an error.
  if (lResult == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (lResult != ERROR_SUCCESS) return lResult;
  for (DWORD i = 0;; ++i) {
    WCHAR szName[kMaxNameChars + 1];
    DWORD cch = kMaxNameChars + 1;
    lResult = RegEnumKeyExW(hRoutes, i, szName, &cch, nullptr, nullptr, nullptr, nullptr);
    if (lResult == ERROR_NO_MORE_ITEMS) {
      lResult = ERROR_SUCCESS;
      break;
    }
    // Any other enumeration error ends the walk and is returned, keeping the routes already read.
    if (lResult != ERROR_SUCCESS) break;
    HKEY hRoute;
    std::u16string strReason;
    QNRouteConfig route;
    if (RegOpenKeyExW(hRoutes, szName, 0, KEY_READ, &hRoute) != ERROR_SUCCESS) {
      strReason = u"its key cannot be opened";
    } else {
      if (QNReadRoute(hRoute, szName, &route, &strReason)) pRoutes->push_back(std::move(route));
      RegCloseKey(hRoute);
    }
    // Every failure reason is non-empty, so this records just the keys that did not load; both
    // vectors are appended to, never cleared.
    if (!strReason.empty()) pErrors->push_back({szName, strReason});
  }
  RegCloseKey(hRoutes);
  return lResult;
}
