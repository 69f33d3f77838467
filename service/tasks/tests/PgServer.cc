/*
 * Runs a throwaway PostgreSQL cluster for tests. The constructor picks the account (an
 * unprivileged one when running as root), makes a temporary directory with a password file, runs
 * initdb there, then starts postgres on a loopback port that was free a moment earlier, retrying
 * when another process takes it. Each child is forked through Spawn, which sends its output to a
 * log in that directory and ties its life to the forking thread. Run and Rows each open a new
 * libpq connection through Exec with LibpqConnect's string. The destructor stops the server with
 * SIGINT and deletes the directory.
 */
#include "PgServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tq::testing {

namespace {

constexpr char kServerAccount[] = "tqdbtest";
constexpr int kStartAttempts = 5;

// Builds an absolute path, because execv does no PATH search.
std::string Program(const char* pszName) { return std::string(VLT_PG_BINDIR) + "/" + pszName; }

// A loopback port that nobody listens on now.
int FreePort() {
  // Binding to port 0 lets the kernel pick a free port. The socket is closed before returning, so
  // the port is free only at that moment. If bind or getsockname fails, the result is 0.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int nPort = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    nPort = ntohs(addr.sin_port);
  close(fd);
  return nPort;
}

// Starts ARGS as the account (when it differs from ours), ended by SIGQUIT
// when this thread ends; its output goes to strLog.
pid_t Spawn(const std::vector<std::string>& astrArgs, uid_t uid, gid_t gid,
            const std::string& strLog) {
  std::vector<char*> argv;
  // These pointers point into astrArgs. They stay valid in the child's copy of memory up to execv.
  for (const std::string& strArg : astrArgs) argv.push_back(const_cast<char*>(strArg.c_str()));
  argv.push_back(nullptr);
  // Taken before fork, so that the child can later tell whether this process is still its parent.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // The parent returns here with the child's pid (or -1 if fork failed); only the child goes on.
  if (pid != 0) return pid;
  const int fdLog = open(strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Exit code 126 marks a failure to set up, kept apart from 127, which marks a failed execv.
  if (fdLog < 0 || dup2(fdLog, 1) < 0 || dup2(fdLog, 2) < 0) _exit(126);
  // Groups are dropped first and the gid is set before the uid, because after setuid the process
  // can no longer change its gid.
  if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
    _exit(126);
  // Set after the change of account, which clears it.
  if (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent) _exit(126);
  execv(argv[0], argv.data());
  _exit(127);
}

int WaitStatus(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath);
  // Reads the whole file; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a statement or query; the error text, empty on success.
std::string Exec(const std::string& strConnect, const std::string& strSql, PGresult** ppResult) {
  // Each call opens and closes its own connection. On success with ppResult set, the caller owns
  // *ppResult and must PQclear it; on error *ppResult is left untouched.
  PGconn* conn = PQconnectdb(strConnect.c_str());
  std::string strError;
  if (PQstatus(conn) != CONNECTION_OK) {
    strError = PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, strSql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) strError = PQerrorMessage(conn);
    if (ppResult != nullptr && strError.empty())
      *ppResult = result;
    else
      PQclear(result);
  }
  PQfinish(conn);
  return strError;
}

}  // namespace

// Any failure sets m_strError and returns with m_pid still -1, so Running() is false. The
// destructor still deletes the directory once m_strDir is set.
PgServer::PgServer() : m_uid(geteuid()), m_gid(getegid()) {
  if (m_uid == 0) {
    const passwd* pw = getpwnam(kServerAccount);
    if (pw == nullptr) {
      m_strError = std::string("no account ") + kServerAccount + ": run scripts/install-deps.sh";
      return;
    }
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
  }
  // mkdtemp replaces the X's in place. The chown lets the server's account write the cluster into
  // the directory.
  char szDir[] = "/tmp/tqpg-XXXXXX";
  if (mkdtemp(szDir) == nullptr || chown(szDir, m_uid, m_gid) != 0) {
    m_strError = "cannot make the server's directory";
    return;
  }
  m_strDir = szDir;
  const std::string strPasswordFile = m_strDir + "/password";
  std::ofstream(strPasswordFile) << kPassword << "\n";
  // initdb runs as the server's account and must be able to read this file through --pwfile.
  if (chown(strPasswordFile.c_str(), m_uid, m_gid) != 0) {
    m_strError = "cannot hand the password file to the server's account";
    return;
  }
  const std::string strLog = m_strDir + "/initdb.log";
  // With scram-sha-256 auth, every connection must give kUser's password, including the ones Exec
  // makes.
  const pid_t pid = Spawn({Program("initdb"), "--no-sync", "--pgdata=" + m_strDir + "/data",
                           "--username=" + std::string(kUser), "--pwfile=" + strPasswordFile,
                           "--auth=scram-sha-256", "--encoding=UTF8", "--locale=C.UTF-8"},
                          m_uid, m_gid, strLog);
  // Blocks until initdb exits; any non-zero exit or signal counts as failure.
  const int status = WaitStatus(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    m_strError = "initdb failed:\n" + ReadFile(strLog);
    return;
  }
  if (!StartOnFreePort())
    m_strError = "the server did not start:\n" + ReadFile(m_strDir + "/server.log");
}

bool PgServer::StartOnFreePort() {
  const std::string strLog = m_strDir + "/server.log";
  for (int iAttempt = 0; iAttempt < kStartAttempts; ++iAttempt) {
    // The port is released before postgres binds it, so another process may take it in between.
    m_nPort = FreePort();
    // Durability is not under test.
    m_pid = Spawn({Program("postgres"), "-D", m_strDir + "/data", "-p", std::to_string(m_nPort),
                   "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=", "-c",
                   "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"},
                  m_uid, m_gid, strLog);
    // The deadline is per attempt: each new port gets its own 120 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const std::string strPing =
        "host=127.0.0.1 port=" + std::to_string(m_nPort) + " dbname=postgres connect_timeout=10";
    for (;;) {
      // PQping needs no credentials; PQPING_OK means the server accepts connections.
      if (PQping(strPing.c_str()) == PQPING_OK) return true;
      int status = 0;
      // Another process took the port first: try another.
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        // The child is reaped after SIGKILL so that no zombie is left. m_pid is cleared so the
        // destructor does not signal a reused pid.
        kill(m_pid, SIGKILL);
        WaitStatus(m_pid);
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child has already been reaped by waitpid. The log is opened with O_APPEND, so after five
    // failures server.log holds every attempt.
    m_pid = -1;
  }
  return false;
}

PgServer::~PgServer() {
  // m_pid is positive only while a started server is still owned.
  if (m_pid > 0) {
    // A fast shutdown: sessions end, no checkpoint waits for a sync.
    kill(m_pid, SIGINT);
    WaitStatus(m_pid);
  }
  if (!m_strDir.empty()) {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::filesystem::remove_all(m_strDir, ec);
  }
}

std::string PgServer::LibpqConnect(const std::string& strDatabase) const {
  // The password is single-quoted as libpq's syntax allows; kPassword holds no quote or backslash
  // that would need escaping.
  return "host=127.0.0.1 port=" + std::to_string(m_nPort) + " dbname=" + strDatabase +
         " user=" + kUser + " password='" + kPassword + "'";
}

std::string PgServer::OdbcConnectWithoutPassword(const std::string& strDatabase) const {
  return "DRIVER={PostgreSQL ANSI};Server=127.0.0.1;Port=" + std::to_string(m_nPort) +
         ";Database=" + strDatabase + ";UID=" + kUser;
}

std::string PgServer::Run(const std::string& strSql) const {
  return Exec(LibpqConnect(), strSql, nullptr);
}

// For example, "SELECT 1, 'a'" gives {"1|a"}. A NULL column adds an empty string. A failed query
// gives its error text as the only element.
std::vector<std::string> PgServer::Rows(const std::string& strSql) const {
  PGresult* result = nullptr;
  const std::string strError = Exec(LibpqConnect(), strSql, &result);
  if (result == nullptr) return {strError};
  std::vector<std::string> astrRows;
  for (int iRow = 0; iRow < PQntuples(result); ++iRow) {
    std::string strRow;
    for (int iColumn = 0; iColumn < PQnfields(result); ++iColumn) {
      if (iColumn > 0) strRow += '|';
      strRow += PQgetvalue(result, iRow, iColumn);
    }
    astrRows.push_back(strRow);
  }
  PQclear(result);
  return astrRows;
}

}  // namespace tq::testing
