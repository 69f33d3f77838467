// A PostgreSQL server of a test's own: a fresh cluster in a temporary
// directory, listening on a free loopback port, with a superuser who logs in
// with a password. Run as root, the server runs as the unprivileged account
// that scripts/install-deps.sh creates, since it refuses to run as root. It
// ends with this object, or with the process that started it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tq::testing {

class PgServer {
 public:
  static constexpr char kUser[] = "tq";
  static constexpr char kPassword[] = "tq-test-password";

  // Running() tells whether the server started, Error() why not.
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool Running() const { return m_pid > 0; }
  const std::string& Error() const { return m_strError; }
  int Port() const { return m_nPort; }
  // A libpq connection string for the superuser in DATABASE.
  std::string LibpqConnect(const std::string& strDatabase = "postgres") const;
  // An ODBC connect string through the ANSI driver, without the password.
  std::string OdbcConnectWithoutPassword(const std::string& strDatabase = "postgres") const;

  // Runs SQL as the superuser; empty on success, else the server's error.
  std::string Run(const std::string& strSql) const;
  // The rows of a query, each row's columns joined by '|'; on failure the
  // error text as the one row.
  std::vector<std::string> Rows(const std::string& strSql) const;

 private:
  bool StartOnFreePort();

  std::string m_strError;
  std::string m_strDir;
  uid_t m_uid;
  gid_t m_gid;
  int m_nPort = 0;
  pid_t m_pid = -1;
};

}  // namespace tq::testing
