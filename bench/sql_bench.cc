// SQL Execution's cost per record: a batch delivered through OnReceive to a
// task that inserts one row per record, into SQLite through ODBC and into a
// local PostgreSQL server through ODBC with the driver manager's pool,
// against a plain program making the same inserts with the databases' own
// client libraries, one connection per row. Goals: at least 2,000 records
// per second into PostgreSQL, and no slower than the plain program.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PgServer.h"
#include "Tasks.h"
#include "record_batch.h"
#include "vlt/text.h"

namespace {

constexpr char kMessage[] = "Disk full on C: 'quoted' ; and more";
constexpr USHORT kBatch = 16;

std::string g_strDir;                              // the SQLite file and the driver configuration
std::unique_ptr<tq::testing::PgServer> g_pServer;  // started by main

std::string SqlitePath() { return g_strDir + "/bench.db"; }

std::string PgOdbcConnect() {
  return g_pServer->OdbcConnectWithoutPassword() + ";PWD=" + tq::testing::PgServer::kPassword;
}

// A task of the SQL type bound to a handler, and a batch of records for it.
class CBoundTask {
 public:
  CBoundTask(const std::string& strConnect, const char16_t* pszCommand) {
    auto* pTask = new CSqlTask(u"Bench");
    pTask->m_vars.AddToken(u"ConnectStr", vlt::Utf8ToUtf16(strConnect).c_str(), TRUE);
    pTask->m_vars.AddToken(u"SQLCmd", pszCommand, TRUE);
    g_globals.m_aptrTasks.push_back(pTask);
    m_pHandler->AddRef();
    m_bBound = m_pHandler->OnInitialize(u"Bench", u"SQL Execution\\Bench") == S_OK;
    m_alm = RecordBatch(kBatch, m_strMessage.data(), m_strText.data());
  }
  ~CBoundTask() {
    m_pHandler->Release();
    g_globals.m_aptrTasks.DeleteAll();
  }

  bool Bound() const { return m_bBound; }
  bool Deliver() {
    USHORT usCount = kBatch;
    return m_pHandler->OnReceive(&usCount, m_alm.data()) == S_OK && usCount == kBatch;
  }

 private:
  CTorvik* m_pHandler = new CComObject<CTorvik>;
  bool m_bBound = false;
  std::u16string m_strMessage = vlt::Utf8ToUtf16(kMessage);
  std::u16string m_strText = u"text";
  std::vector<tagQN_LOG_MESSAGE> m_alm;
};

void RunTask(benchmark::State& state, const std::string& strConnect) {
  CBoundTask task(strConnect, u"INSERT INTO m(t) VALUES ('$LMMSG:@$')");
  if (!task.Bound()) return state.SkipWithError("not bound");
  for (auto _ : state)
    if (!task.Deliver()) return state.SkipWithError("not handled");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SqliteTaskOnReceive(benchmark::State& state) {
  RunTask(state, "DRIVER={SQLite3};Database=" + SqlitePath());
}
BENCHMARK(BM_SqliteTaskOnReceive)->UseRealTime();

void BM_SqlitePlainPerRow(benchmark::State& state) {
  for (auto _ : state) {
    for (USHORT i = 0; i < kBatch; ++i) {
      sqlite3* db = nullptr;
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_open_v2(SqlitePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_prepare_v2(db, "INSERT INTO m(t) VALUES (?)", -1, &stmt, nullptr) != SQLITE_OK ||
          sqlite3_bind_text(stmt, 1, kMessage, -1, SQLITE_STATIC) != SQLITE_OK ||
          sqlite3_step(stmt) != SQLITE_DONE)
        state.SkipWithError("insert failed");
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SqlitePlainPerRow)->UseRealTime();

void BM_PostgresTaskOnReceive(benchmark::State& state) { RunTask(state, PgOdbcConnect()); }
BENCHMARK(BM_PostgresTaskOnReceive)->UseRealTime();

void BM_PostgresPlainPerRow(benchmark::State& state) {
  const std::string strConnect = g_pServer->LibpqConnect();
  for (auto _ : state) {
    for (USHORT i = 0; i < kBatch; ++i) {
      PGconn* conn = PQconnectdb(strConnect.c_str());
      const char* apszValues[] = {kMessage};
      PGresult* result = PQexecParams(conn, "INSERT INTO m(t) VALUES ($1)", 1, nullptr, apszValues,
                                      nullptr, nullptr, 0);
      if (PQresultStatus(result) != PGRES_COMMAND_OK) state.SkipWithError("insert failed");
      PQclear(result);
      PQfinish(conn);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostgresPlainPerRow)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char szDir[] = "/tmp/tqsqlbench-XXXXXX";
  if (mkdtemp(szDir) == nullptr) return 1;
  g_strDir = szDir;
  // The driver manager's configuration of this run: PostgreSQL's driver
  // pooled, SQLite's not (a connection to a file costs little); both kept
  // loaded between connections.
  std::ofstream(g_strDir + "/odbcinst.ini")
      << "[ODBC]\nPooling=Yes\n\n"
      << "[PostgreSQL ANSI]\nDriver=psqlodbca.so\nCPTimeout=120\nDontDLClose=1\n\n"
      << "[SQLite3]\nDriver=libsqlite3odbc.so\nDontDLClose=1\n";
  std::ofstream(g_strDir + "/odbc.ini") << "";
  setenv("ODBCSYSINI", g_strDir.c_str(), 1);
  int nResult = 1;
  sqlite3* db = nullptr;
  sqlite3_open(SqlitePath().c_str(), &db);
  const bool bSqlite = sqlite3_exec(db, "CREATE TABLE m(id INTEGER PRIMARY KEY, t TEXT)", nullptr,
                                    nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  g_pServer = std::make_unique<tq::testing::PgServer>();
  if (bSqlite && g_pServer->Running() &&
      g_pServer->Run("CREATE TABLE m(id serial PRIMARY KEY, t text)").empty()) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    nResult = 0;
  } else {
    fprintf(stderr, "sql_bench: no databases: %s\n", g_pServer->Error().c_str());
  }
  g_pServer.reset();
  std::filesystem::remove_all(g_strDir);
  return nResult;
}
