#include "Odbc.h"

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// The process's one environment, made at the first connection.
struct CEnvironment {
  SQLHENV henv = SQL_NULL_HENV;
  bool bPooling = false;  // the driver manager may hand out used connections
};

const CEnvironment& Environment() {
  static const CEnvironment env = [] {
    CEnvironment made;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &made.henv))) {
      made.henv = SQL_NULL_HENV;
      return made;
    }
    SQLSetEnvAttr(made.henv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    // Read as the driver manager reads its switch.
    char szPooling[16] = "";
    SQLGetPrivateProfileString("ODBC", "Pooling", "0", szPooling, sizeof szPooling, "ODBCINST.INI");
    const int ch0 = std::toupper(static_cast<unsigned char>(szPooling[0]));
    const int ch1 = std::toupper(static_cast<unsigned char>(szPooling[1]));
    made.bPooling = ch0 == '1' || ch0 == 'Y' || (ch0 == 'O' && ch1 == 'N');
    return made;
  }();
  return env;
}

void ReadDiagnostics(SQLSMALLINT nType, SQLHANDLE handle, std::vector<COdbcDiagnostic>& aDiags) {
  for (SQLSMALLINT iRecord = 1;; ++iRecord) {
    SQLCHAR szState[6] = "";
    SQLINTEGER nNative = 0;
    std::string strMessage(512, '\0');
    SQLSMALLINT cbMessage = 0;
    SQLRETURN rc = SQLGetDiagRec(nType, handle, iRecord, szState, &nNative,
                                 reinterpret_cast<SQLCHAR*>(strMessage.data()),
                                 static_cast<SQLSMALLINT>(strMessage.size()), &cbMessage);
    if (rc == SQL_SUCCESS_WITH_INFO && cbMessage >= static_cast<SQLSMALLINT>(strMessage.size())) {
      strMessage.resize(static_cast<size_t>(cbMessage) + 1);
      rc = SQLGetDiagRec(nType, handle, iRecord, szState, &nNative,
                         reinterpret_cast<SQLCHAR*>(strMessage.data()),
                         static_cast<SQLSMALLINT>(strMessage.size()), &cbMessage);
    }
    if (!SQL_SUCCEEDED(rc)) return;
    const std::string strState(reinterpret_cast<const char*>(szState));
    if (strState == "00000") return;
    strMessage.resize(std::strlen(strMessage.c_str()));
    aDiags.push_back({strState, static_cast<long>(nNative), strMessage});
  }
}

// A failure of the process's environment itself, which has no error records
// to read.
void NoEnvironment(std::vector<COdbcDiagnostic>& aDiags) {
  aDiags.push_back({"HY001", 0, "The ODBC environment could not be allocated."});
}

// A statement handle, freed as it leaves scope.
class CStatement {
 public:
  explicit CStatement(SQLHDBC hdbc) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &m_hstmt))) m_hstmt = SQL_NULL_HSTMT;
  }
  ~CStatement() {
    if (m_hstmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, m_hstmt);
  }
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  SQLHSTMT Handle() const { return m_hstmt; }

 private:
  SQLHSTMT m_hstmt = SQL_NULL_HSTMT;
};

bool Succeeded(SQLRETURN rc) { return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA; }

// Binds each value as a character parameter, in order; acbValues holds
// their lengths until the statement has run.
SQLRETURN BindValues(SQLHSTMT hstmt, const std::vector<std::string>& astrValues,
                     std::vector<SQLLEN>& acbValues) {
  acbValues.resize(astrValues.size());
  for (size_t i = 0; i < astrValues.size(); ++i) {
    acbValues[i] = static_cast<SQLLEN>(astrValues[i].size());
    // A column size of 0 means none to some drivers: an empty value has 1.
    const SQLULEN nColumnSize = astrValues[i].empty() ? 1 : astrValues[i].size();
    const SQLRETURN rc = SQLBindParameter(
        hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
        nColumnSize, 0, const_cast<char*>(astrValues[i].data()), acbValues[i], &acbValues[i]);
    if (!SQL_SUCCEEDED(rc)) return rc;
  }
  return SQL_SUCCESS;
}

SQLRETURN ExecDirect(SQLHSTMT hstmt, const std::string& strStatement) {
  return SQLExecDirect(hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(strStatement.c_str())),
                       static_cast<SQLINTEGER>(strStatement.size()));
}

// Reads and discards every row of every result set.
SQLRETURN DiscardResults(SQLHSTMT hstmt) {
  for (;;) {
    SQLSMALLINT nColumns = 0;
    SQLRETURN rc = SQLNumResultCols(hstmt, &nColumns);
    if (!SQL_SUCCEEDED(rc)) return rc;
    if (nColumns > 0) {
      while (SQL_SUCCEEDED(rc = SQLFetch(hstmt))) {
      }
      if (rc != SQL_NO_DATA) return rc;
    }
    rc = SQLMoreResults(hstmt);
    if (rc == SQL_NO_DATA) return SQL_SUCCESS;
    if (!SQL_SUCCEEDED(rc)) return rc;
  }
}

// The text of a column of the current row.
bool ReadText(SQLHSTMT hstmt, SQLUSMALLINT iColumn, std::string& strText) {
  strText.clear();
  char szPart[1024];
  SQLLEN cbPart = 0;
  SQLRETURN rc;
  while (
      SQL_SUCCEEDED(rc = SQLGetData(hstmt, iColumn, SQL_C_CHAR, szPart, sizeof szPart, &cbPart))) {
    if (cbPart == SQL_NULL_DATA) return true;
    const size_t nRead = cbPart == SQL_NO_TOTAL || cbPart >= static_cast<SQLLEN>(sizeof szPart)
                             ? sizeof szPart - 1
                             : static_cast<size_t>(cbPart);
    strText.append(szPart, nRead);
    if (rc == SQL_SUCCESS) return true;
  }
  return rc == SQL_NO_DATA;
}

// A statement of the connection's own housekeeping, with its rows' texts.
bool Query(SQLHDBC hdbc, const std::string& strSql, const std::vector<std::string>& astrValues,
           std::vector<std::vector<std::string>>& aRows) {
  CStatement statement(hdbc);
  const SQLHSTMT hstmt = statement.Handle();
  std::vector<SQLLEN> acbValues;
  SQLSMALLINT nColumns = 0;
  if (hstmt == SQL_NULL_HSTMT || !SQL_SUCCEEDED(BindValues(hstmt, astrValues, acbValues)) ||
      !SQL_SUCCEEDED(ExecDirect(hstmt, strSql)) ||
      !SQL_SUCCEEDED(SQLNumResultCols(hstmt, &nColumns)))
    return false;
  aRows.clear();
  if (nColumns == 0) return true;
  SQLRETURN rc;
  while (SQL_SUCCEEDED(rc = SQLFetch(hstmt))) {
    std::vector<std::string>& astrRow = aRows.emplace_back(static_cast<size_t>(nColumns));
    for (SQLSMALLINT i = 0; i < nColumns; ++i)
      if (!ReadText(hstmt, static_cast<SQLUSMALLINT>(i + 1), astrRow[i])) return false;
  }
  return rc == SQL_NO_DATA;
}

// The settings a new PostgreSQL session of a connect string has, which the
// driver made at its start: read from the first session of each connect
// string, which no record has used yet. A bounded number of connect strings
// is kept; beyond it each session's are read.
constexpr size_t kKeptConnectStrings = 64;
std::mutex g_mutexSessionSettings;
std::unordered_map<std::string, std::shared_ptr<const CSessionSettings>> g_mapSessionSettings;

std::shared_ptr<const CSessionSettings> NewSessionSettings(SQLHDBC hdbc,
                                                           const std::string& strConnect) {
  {
    std::lock_guard lock(g_mutexSessionSettings);
    const auto it = g_mapSessionSettings.find(strConnect);
    if (it != g_mapSessionSettings.end()) return it->second;
  }
  std::vector<std::vector<std::string>> aRows;
  if (!Query(hdbc, "SELECT name, setting FROM pg_settings WHERE source = 'session'", {}, aRows))
    return nullptr;
  auto pSettings = std::make_shared<CSessionSettings>();
  for (std::vector<std::string>& astrRow : aRows)
    pSettings->emplace_back(std::move(astrRow[0]), std::move(astrRow[1]));
  std::lock_guard lock(g_mutexSessionSettings);
  if (g_mapSessionSettings.size() < kKeptConnectStrings)
    g_mapSessionSettings.emplace(strConnect, pSettings);
  return pSettings;
}

// At every connect the PostgreSQL driver sets the process's LC_CTYPE from
// the environment and reads the locale name setlocale returns, which a
// connect on another thread frees under it. Connects are therefore made one
// at a time in this process; statements still run side by side.
SQLRETURN DriverConnect(SQLHDBC hdbc, const std::string& strConnect) {
  static std::mutex mutexConnect;
  std::lock_guard lock(mutexConnect);
  return SQLDriverConnect(
      hdbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(strConnect.c_str())),
      static_cast<SQLSMALLINT>(strConnect.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
}

bool IsPostgreSql(SQLHDBC hdbc) {
  char szDbms[64] = "";
  SQLSMALLINT cbDbms = 0;
  return SQL_SUCCEEDED(SQLGetInfo(hdbc, SQL_DBMS_NAME, szDbms, sizeof szDbms, &cbDbms)) &&
         std::strcmp(szDbms, "PostgreSQL") == 0;
}

}  // namespace

COdbcConnection::~COdbcConnection() {
  if (m_hdbc == nullptr) return;
  if (m_bConnected) {
    if (Environment().bPooling) Reset();
    SQLDisconnect(m_hdbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, m_hdbc);
}

bool COdbcConnection::Open(const std::string& strConnect, int nLoginTimeout,
                           std::vector<COdbcDiagnostic>& aDiags) {
  const CEnvironment& env = Environment();
  if (env.henv == SQL_NULL_HENV) {
    NoEnvironment(aDiags);
    return false;
  }
  SQLHDBC hdbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env.henv, &hdbc))) {
    ReadDiagnostics(SQL_HANDLE_ENV, env.henv, aDiags);
    return false;
  }
  m_hdbc = hdbc;
  SQLSetConnectAttr(hdbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(nLoginTimeout)), 0);
  const SQLRETURN rc = DriverConnect(hdbc, strConnect);
  if (!SQL_SUCCEEDED(rc)) {
    ReadDiagnostics(SQL_HANDLE_DBC, hdbc, aDiags);
    return false;
  }
  m_bConnected = true;
  if (!env.bPooling || !IsPostgreSql(hdbc)) return true;
  m_pSessionSettings = NewSessionSettings(hdbc, strConnect);
  if (m_pSessionSettings == nullptr) {
    aDiags.push_back({"08S01", 0, "The settings of a new PostgreSQL session cannot be read."});
    return false;
  }
  return true;
}

bool COdbcConnection::Execute(const std::string& strStatement,
                              const std::vector<std::string>& astrValues, int nQueryTimeout,
                              std::vector<COdbcDiagnostic>& aDiags) {
  CStatement statement(m_hdbc);
  const SQLHSTMT hstmt = statement.Handle();
  if (hstmt == SQL_NULL_HSTMT) {
    ReadDiagnostics(SQL_HANDLE_DBC, m_hdbc, aDiags);
    return false;
  }
  // A driver without a query timeout runs the statement without one.
  SQLSetStmtAttr(hstmt, SQL_ATTR_QUERY_TIMEOUT,
                 reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(nQueryTimeout)), 0);
  std::vector<SQLLEN> acbValues;
  SQLRETURN rc = BindValues(hstmt, astrValues, acbValues);
  if (SQL_SUCCEEDED(rc)) rc = ExecDirect(hstmt, strStatement);
  if (Succeeded(rc)) rc = DiscardResults(hstmt);
  if (!Succeeded(rc)) {
    ReadDiagnostics(SQL_HANDLE_STMT, hstmt, aDiags);
    return false;
  }
  return true;
}

// A pooled connection goes back as a new one comes: no transaction open,
// and a PostgreSQL session with no state of its own (temporary tables,
// prepared statements, locks, role) and the settings it had when opened.
// Without a pool the server ends all of it with the connection.
void COdbcConnection::Reset() {
  SQLEndTran(SQL_HANDLE_DBC, m_hdbc, SQL_ROLLBACK);
  if (m_pSessionSettings == nullptr) return;
  // What DISCARD ALL does, part by part: DISCARD ALL itself cannot follow
  // the ROLLBACK (for a transaction the driver did not see begin) in one
  // string. Then the settings of a new session made again.
  std::string strReset =
      "ROLLBACK; CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; DEALLOCATE ALL; "
      "UNLISTEN *; SELECT pg_advisory_unlock_all(); DISCARD PLANS; DISCARD TEMP; "
      "DISCARD SEQUENCES";
  std::vector<std::string> astrValues;
  for (const auto& [strName, strValue] : *m_pSessionSettings) {
    strReset += astrValues.empty() ? "; SELECT " : ", ";
    strReset += "set_config(?, ?, false)";
    astrValues.push_back(strName);
    astrValues.push_back(strValue);
  }
  std::vector<std::vector<std::string>> aRows;
  Query(m_hdbc, strReset, astrValues, aRows);
}
