// The calls of the ODBC driver manager (unixODBC) that SQL Execution makes.
// Texts are in the ANSI code page, UTF-8.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

// One error record of a failed call.
struct COdbcDiagnostic {
  std::string strState;  // five characters
  long nNative;
  std::string strMessage;  // as the driver manager gives it, origins included
};

// The settings of a session by name.
using CSessionSettings = std::vector<std::pair<std::string, std::string>>;

// One connection, for one statement. The destructor closes it. Where the
// driver manager pools connections, it first ends what the statement left
// open and, for PostgreSQL, puts the session back as it found it, so that
// the next user of the pooled connection finds it as a new one. Any number
// of connections may be used at once, each by one thread.
class COdbcConnection {
 public:
  COdbcConnection() = default;
  ~COdbcConnection();
  COdbcConnection(const COdbcConnection&) = delete;
  COdbcConnection& operator=(const COdbcConnection&) = delete;

  // Connects without any dialog: a connect string that does not suffice
  // fails. false with the error records of the failed call.
  bool Open(const std::string& strConnect, int nLoginTimeout, std::vector<COdbcDiagnostic>& aDiags);
  // Executes the statement once with each value bound as a character
  // parameter, in order, and reads and discards every row of every result
  // set. The query timeout holds where the driver supports one.
  bool Execute(const std::string& strStatement, const std::vector<std::string>& astrValues,
               int nQueryTimeout, std::vector<COdbcDiagnostic>& aDiags);

 private:
  void Reset();

  void* m_hdbc = nullptr;
  bool m_bConnected = false;
  // A PostgreSQL session under the pool: the settings a new session has,
  // made again after the session's state is discarded.
  std::shared_ptr<const CSessionSettings> m_pSessionSettings;
};
