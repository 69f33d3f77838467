// Routes of the message server: which records go to which handler object.
//
// Each subkey of HKLM\SOFTWARE\Veltrane\Quillon\Message server\Routes is one
// route, named by its handler name (the name OnInitialize gets), with the
// values (REG_SZ unless said otherwise):
//   "Handler"      the handler class's ProgID (Torvik or Skerra); required
//   "Init string"  what the handler serves; required
//   "Types"        message type letters (X N V I S W E B R C P U, any case)
//   "Components", "Contexts", "Processes", "Message"
//                  patterns with * and ?, several separated by ";",
//                  compared without regard to case
//   "Batch size"   REG_DWORD 1-65535: the most records of one OnReceive
//   "Queue size"   REG_DWORD: the most records waiting for the handler
// A record takes a route when it passes every filter the route has; a route
// without filters takes every record. An empty pattern matches an empty or
// missing string.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qnlogmessage.h"
#include "vlt/types.h"

inline constexpr WCHAR kRoutesKey[] = u"SOFTWARE\\Veltrane\\Quillon\\Message server\\Routes";

inline constexpr DWORD kMaxBatchSize = 65535;  // the count of OnReceive is 16 bits
inline constexpr DWORD kDefaultQueueSize = 1000000;

// One field's patterns; none means the field is not filtered.
class QNPatternList {
 public:
  // Patterns separated by ';' (blanks around each are kept: they are part of
  // the text to match).
  explicit QNPatternList(std::u16string_view text);
  QNPatternList() = default;
  bool Matches(LPCWSTR psz) const;
  bool empty() const { return m_patterns.empty(); }

 private:
  std::vector<std::u16string> m_patterns;  // upper case
};

struct QNRouteConfig {
  std::u16string strName;
  std::u16string strHandler;
  std::u16string strInitString;
  std::optional<std::u16string> strTypes;  // upper-case letters
  QNPatternList components, contexts, processes, messages;
  DWORD dwBatchSize = kMaxBatchSize;
  DWORD dwQueueSize = kDefaultQueueSize;

  bool Matches(const QN_LOG_MESSAGE& m) const;
};

// A route that could not be read, and why.
struct QNRouteError {
  std::u16string strName;
  std::u16string strReason;
};

// Reads every route. Routes that cannot be used are left out and listed in
// *pErrors. Returns a Win32 code: ERROR_SUCCESS also when there is no Routes
// key (no route), the registry's error when the key cannot be read.
LONG QNLoadRoutes(std::vector<QNRouteConfig>* pRoutes, std::vector<QNRouteError>* pErrors);

// Reads one route from its open key; false with *pstrReason when it cannot
// be used.
bool QNReadRoute(HKEY hKey, const std::u16string& strName, QNRouteConfig* pRoute,
                 std::u16string* pstrReason);
