// SQL Execution against real databases: the SQLite ODBC driver on a file
// under the test's root and PostgreSQL's driver against a server the test
// starts. Record values must arrive as data, byte for byte, whatever they
// hold; failures report the driver's texts; passwords never show.
#include <sqlite3.h>

#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PgServer.h"
#include "SqlText.h"
#include "TaskTest.h"
#include "gtest/gtest.h"
#include "vlt/text.h"

namespace {

using tq::testing::BoundHandler;
using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Messages;
using tq::testing::PgServer;
using tq::testing::Records;
using tq::testing::RecordTest;
using tq::testing::SecondRecord;
using tq::testing::SetTaskValue;
using tq::testing::Utf8;
using Span = CTokenSpans::Span;

// The task type's name: the registry key prefix for each task's values and the start of each
// handler's init string.
constexpr WCHAR kSE[] = u"SQL Execution";

std::u16string U16(const std::string& str) { return vlt::Utf8ToUtf16(str); }

// ---------------------------------------------------------------------------
// Forming the texts

// A text in which «...» marks what a record value produced.
struct Marked {
  // The text with the markers removed.
  std::u16string strText;
  // Where each marked value lies in strText, as start and length in UTF-16 units.
  std::vector<Span> aSpans;
};

// Example: "SELECT «1» + 1" gives text "SELECT 1 + 1" with span {7, 1}. « opens a span at the
// current length (7), and » sets the length to 8 − 7. Each » must follow an open «, since it
// updates back().
Marked Mark(std::u16string_view text) {
  Marked marked;
  for (char16_t ch : text) {
    if (ch == u'«') {
      marked.aSpans.push_back({marked.strText.size(), 0});
    } else if (ch == u'»') {
      marked.aSpans.back().nLength = marked.strText.size() - marked.aSpans.back().nStart;
    } else {
      marked.strText += ch;
    }
  }
  return marked;
}

struct StatementCase {
  const char16_t* pszCommand;
  // A null statement also means that both outputs must stay as they were.
  const char16_t* pszStatement;  // null: refused
  std::vector<std::u16string> astrValues;
};

// The cases show that BindRecordValues swaps a span for ? only when the span is bare or fills a
// whole single-quoted literal, quotes included. A span in a comment, in a double-quoted name,
// sharing a literal with other text, or next to a doubled quote refuses the whole statement. A
// quote inside a span never ends the literal, as in 'a'b'.
TEST(SqlTextTest, RecordValuesBecomeParameterMarkers) {
  const auto kCases = std::to_array<StatementCase>({
      {u"INSERT INTO t VALUES('«a'b»')", u"INSERT INTO t VALUES(?)", {u"a'b"}},
      {u"SELECT «1» + 1", u"SELECT ? + 1", {u"1"}},
      {u"SELECT '«a»', «b», '«c»'", u"SELECT ?, ?, ?", {u"a", u"b", u"c"}},
      {u"SELECT 'it''s', '«v»' -- '«", nullptr, {}},
      {u"SELECT 'it''s', '«v»' -- ' \n", u"SELECT 'it''s', ? -- ' \n", {u"v"}},
      {u"SELECT '«?»'", u"SELECT ?", {u"?"}},
      {u"SELECT /* ' */ «v»", u"SELECT /* ' */ ?", {u"v"}},
      {u"SELECT /* «v» */ 1", nullptr, {}},
      {u"SELECT 1 -- «v»", nullptr, {}},
      {u"SELECT 'pre «v»'", nullptr, {}},
      {u"SELECT '«v» post'", nullptr, {}},
      {u"SELECT '«v»''s'", nullptr, {}},
      {u"SELECT '«a»«b»'", nullptr, {}},
      // Only configured text closes a literal or doubles its quote.
      {u"SELECT '«a»«'»", nullptr, {}},
      {u"SELECT '«a»'«'x»", u"SELECT ??", {u"a", u"'x"}},
      {u"SELECT \"«v»\" FROM t", nullptr, {}},
      {u"SELECT 'a''«v»'", nullptr, {}},
      {u"SELECT 1", u"SELECT 1", {}},
  });
  for (const StatementCase& c : kCases) {
    SCOPED_TRACE(Utf8(c.pszCommand));
    const Marked marked = Mark(c.pszCommand);
    // A sentinel that shows a refusal leaves the statement unwritten.
    std::u16string strStatement = u"unchanged";
    std::vector<std::u16string> astrValues;
    const BOOL bBound = BindRecordValues(marked.strText, marked.aSpans, strStatement, astrValues);
    EXPECT_EQ(bBound, c.pszStatement != nullptr);
    EXPECT_EQ(strStatement, c.pszStatement != nullptr ? c.pszStatement : u"unchanged");
    EXPECT_EQ(astrValues, c.astrValues);
  }
}

// A value must stay inside one attribute value. It may not add ';' or braces, form a key, or fill
// the value of DRIVER, FILEDSN or SAVEFILE, whatever the case or blanks around the key.
TEST(SqlTextTest, RecordValuesInTheConnectStringStayOneAttributeValue) {
  const auto kCases = std::to_array<std::pair<const char16_t*, BOOL>>({
      {u"DSN=x;UID=«tq»;PWD=«p w=1»", TRUE},
      {u"DSN=x;Database=/var/db/«name».db;", TRUE},
      {u"DSN=x;PWD={«pass»}", TRUE},
      {u"DSN=«source»", TRUE},
      {u"DSN=x;UID=«tq;PWD=other»", FALSE},
      {u"DSN=x;UID=«{tq}»", FALSE},
      {u"DSN=x;PWD={«a}b»}", FALSE},
      {u"DSN=x;«UID»=tq", FALSE},
      {u"DSN=x;«UID=tq»", FALSE},
      {u"DSN=x«;»", FALSE},
      {u"DRIVER=«/tmp/library.so»;Database=x", FALSE},
      {u" driver =«SQLite3»", FALSE},
      {u"FILEDSN=«/tmp/x.dsn»", FALSE},
      {u"DSN=x;SAVEFILE=«/tmp/x.dsn»", FALSE},
  });
  for (const auto& [pszConnect, bKept] : kCases) {
    SCOPED_TRACE(Utf8(pszConnect));
    const Marked marked = Mark(pszConnect);
    EXPECT_EQ(RecordValuesKeepAttributes(marked.strText, marked.aSpans), bKept);
  }
}

// Each key ending in PWD, Password or Passwd has its value replaced by eight asterisks, even an
// empty one. Braced values run to the closing brace, with }} kept inside. Blanks after the value
// are dropped. PWDless shows that the key must end with the word, and a key without '=' stays as
// it is.
TEST(SqlTextTest, PasswordsAreMasked) {
  const auto kCases = std::to_array<std::pair<const char16_t*, const char16_t*>>({
      {u"DSN=a;UID=pwd;PWD=secret", u"DSN=a;UID=pwd;PWD=********"},
      {u"dsn=a; pwd = {se;c}}ret} ;uid=u", u"dsn=a; pwd =********;uid=u"},
      {u"Password=x;SSLPassword=y;KeyPasswd=z;ProxyPWD=w;PWDless=v",
       u"Password=********;SSLPassword=********;KeyPasswd=********;ProxyPWD=********;PWDless=v"},
      {u"PWD=", u"PWD=********"},
      {u"DSN=a;PWD", u"DSN=a;PWD"},
      {u"", u""},
  });
  for (const auto& [pszConnect, pszShown] : kCases) {
    SCOPED_TRACE(Utf8(pszConnect));
    EXPECT_EQ(MaskPasswords(pszConnect), pszShown);
  }
}

// For the user text, each leading "[...]" and one blank after it are stripped per record. For the
// ODBC text, the stripped brackets are joined without blanks as the origin. A bracket that is not
// at the start, or is never closed, is not an origin.
TEST(SqlTextTest, ErrorTextsFromEveryRecord) {
  std::u16string strError, strOdbcError;
  DescribeDiagnostics({{"IM002", 0, "[unixODBC][Driver Manager]Data source name not found"},
                       {"HY000", -7, "[a] [b]  two blanks, [c] stays"},
                       {"42601", 1, "no origin [x]"},
                       {"HY000", 0, "[unclosed origin"}},
                      strError, strOdbcError);
  EXPECT_EQ(strError,
            u"Data source name not found\n two blanks, [c] stays\nno origin [x]\n[unclosed "
            u"origin\n");
  EXPECT_EQ(strOdbcError,
            u"State:IM002,Native:0,Origin:[unixODBC][Driver Manager]\n"
            u"State:HY000,Native:-7,Origin:[a][b]\n"
            u"State:42601,Native:1,Origin:\n"
            u"State:HY000,Native:0,Origin:\n");
}

// ---------------------------------------------------------------------------
// Against the databases

std::u16string BinaryMix() {
  // Every code unit from 1 to 0xFF, then a CJK character, an accented letter and a character
  // outside the BMP, which takes a surrogate pair.
  std::u16string str;
  for (char16_t ch = 1; ch < 0x100; ++ch) str += ch;
  return str + u"\u4E2D\u00E9\U0001F600";
}

// Exactly 10000 units mixing quotes, backslashes, '?' and ';'. The last repeat is cut short by
// substr.
std::u16string Long() {
  std::u16string str;
  while (str.size() < 10000) str += u"ab'\\?\"; ";
  return str.substr(0, 10000);
}

// Messages that must be stored exactly, statements that must never run.
std::vector<std::u16string> HostileMessages() {
  // Each of these would change the statement if pasted into SQL text. The empty message checks
  // that nothing is lost.
  return {u"it's \"quoted\"",
          u"'); DROP TABLE keep; --",
          u"x' OR '1'='1",
          u"back\\slash \\' \\\\ \\",
          u"? ?? :1 $1 @p {fn now()}",
          u"line\nfeed\r\ttab",
          BinaryMix(),
          Long(),
          u""};
}

// Delivers each message to each named task of the SQL type, in order.
void Deliver(const std::vector<std::u16string>& astrTasks,
             const std::vector<std::u16string>& astrMessages) {
  // An ASSERT failure returns from Deliver at once.
  ASSERT_TRUE(InitTaskEngine());
  for (const std::u16string& strTask : astrTasks) {
    // For example, "SQL Execution\\Quoted": the same key that SetTaskValue writes for that task.
    BoundHandler handler((std::u16string(kSE) + u"\\" + strTask).c_str());
    ASSERT_EQ(handler.Initialized(), S_OK);
    Records records(astrMessages);
    EXPECT_EQ(handler.Deliver(records), S_OK);
  }
}

// Each test runs twice. As the writer child it delivers records; as the parent it sets up the
// databases and the registry, runs the child through RunChild, then checks the results.
class SqlTest : public RecordTest {
 protected:
  std::string Path(const std::string& strName) const { return Root() + "/" + strName; }
  std::u16string SqliteConnect() const {
    return U16("DRIVER={SQLite3};Database=" + Path("sqlite.db"));
  }
  // Runs SQL on the SQLite file; the rows of its result, columns joined by '|'.
  std::vector<std::string> Sqlite(const std::string& strSql) const {
    // EXPECT rather than ASSERT keeps going after a failed open or prepare. The rows are then
    // empty, so the comparisons that follow fail visibly.
    sqlite3* db = nullptr;
    std::vector<std::string> astrRows;
    EXPECT_EQ(sqlite3_open(Path("sqlite.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, strSql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string strRow;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) strRow += '|';
        const auto* pText = sqlite3_column_text(stmt, i);
        strRow.append(reinterpret_cast<const char*>(pText), sqlite3_column_bytes(stmt, i));
      }
      astrRows.push_back(strRow);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return astrRows;
  }
  // Two tasks per database: the reference in single quotes and bare.
  void ConfigureInserts(const std::u16string& strConnect) {
    // For example, Quoted gives "INSERT INTO m(task, t) VALUES('Quoted', '$LMMSG:@$')", and Bare
    // the same without the quotes around the placeholder.
    for (const char16_t* pszTask : {u"Quoted", u"Bare"}) {
      SetTaskValue(kSE, pszTask, u"ConnectStr", strConnect.c_str());
      const std::u16string strValue =
          std::u16string(pszTask) == u"Quoted" ? u"'$LMMSG:@$'" : u"$LMMSG:@$";
      SetTaskValue(
          kSE, pszTask, u"SQLCmd",
          (u"INSERT INTO m(task, t) VALUES('" + std::u16string(pszTask) + u"', " + strValue + u")")
              .c_str());
    }
  }
  // All Quoted rows come first and then all Bare rows, each message in order, matching the order
  // in which Deliver runs the tasks.
  static std::vector<std::string> ExpectedRows() {
    std::vector<std::string> astrRows;
    for (const char* pszTask : {"Quoted", "Bare"})
      for (const std::u16string& strMessage : HostileMessages())
        astrRows.push_back(pszTask + ("|" + Utf8(strMessage)));
    return astrRows;
  }
};

TEST_F(SqlTest, SqliteStoresEachRecordByteForByte) {
  if (ChildRole() == kWriter) return Deliver({u"Quoted", u"Bare"}, HostileMessages());
  Sqlite("CREATE TABLE m(id INTEGER PRIMARY KEY, task TEXT, t TEXT)");
  Sqlite("CREATE TABLE keep(x)");
  // The connect string is the reference $SqliteDb$, which resolves only through the environment
  // passed to the child here.
  ConfigureInserts(u"$SqliteDb$");
  // Defined only in the service's environment.
  const std::vector<std::string> env = {"SqliteDb=" + Utf8(SqliteConnect())};
  EXPECT_EQ(ErrorMessages(RunChild(kWriter, env)), std::vector<std::string>{});
  EXPECT_EQ(Sqlite("SELECT task, t FROM m ORDER BY id"), ExpectedRows());
  // The keep table still exists, so no message's DROP ran.
  EXPECT_EQ(Sqlite("SELECT name FROM sqlite_master WHERE name = 'keep'"),
            std::vector<std::string>{"keep"});
}

TEST_F(SqlTest, PostgresStoresEachRecordByteForByte) {
  if (ChildRole() == kWriter) return Deliver({u"Quoted", u"Bare"}, HostileMessages());
  PgServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  ASSERT_EQ(server.Run("CREATE TABLE m(id serial PRIMARY KEY, task text, t text);"
                       "CREATE TABLE keep(x int)"),
            "");
  // The password is appended to the driver string here, so the test can check how it is masked
  // elsewhere.
  ConfigureInserts(U16(server.OdbcConnectWithoutPassword() + ";PWD=" + PgServer::kPassword));
  EXPECT_EQ(ErrorMessages(RunChild()), std::vector<std::string>{});
  EXPECT_EQ(server.Rows("SELECT task, t FROM m ORDER BY id"), ExpectedRows());
  // An empty keep table shows that no message ran as a statement.
  EXPECT_EQ(server.Rows("SELECT count(*) FROM keep"), std::vector<std::string>{"0"});
}

// What one task's records must report.
struct FailureCase {
  const char16_t* pszTask;
  std::string strConnect;
  const char16_t* pszCommand;
  std::string strCode;
  // Substrings that must all appear in each report.
  std::vector<std::string> astrParts;  // each in the report
};

TEST_F(SqlTest, FailuresReportTheDriversTexts) {
  // Contains ';' and "PWD=", so it would add an attribute if placed raw in a connect string.
  const std::u16string kMessage = u"tq;PWD=other";
  if (ChildRole() == kWriter) {
    return Deliver(
        {u"Syntax", u"Unique", u"NoSource", u"Refused", u"NoPassword", u"Attribute", u"Partial"},
        {kMessage, kMessage});
  }
  PgServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  ASSERT_EQ(server.Run("CREATE TABLE u(t text UNIQUE); INSERT INTO u VALUES ('taken')"), "");
  const std::string strPg = server.OdbcConnectWithoutPassword();
  const std::string strWithPassword = strPg + ";PWD=" + PgServer::kPassword;
  const std::string strSqlite = Utf8(SqliteConnect());
  // Syntax, Unique, NoSource, Refused and NoPassword expect #1050 with the driver's own text.
  // Attribute expects #1051, since the message would split UID. Partial expects #1052, since the
  // message shares a literal, and the report shows the statement with the message inserted.
  const auto kCases = std::to_array<FailureCase>({
      {u"Syntax",
       strSqlite,
       u"SELEC 1",
       "#1050",
       {"syntax error", "State:HY000,Native:1,Origin:[SQLite]\n"}},
      {u"Unique",
       strWithPassword,
       u"INSERT INTO u VALUES ('taken')",
       "#1050",
       {"duplicate key value violates unique constraint", "State:23505,", "PWD=********>"}},
      {u"NoSource",
       "DSN=TQNoSuchSource;PWD=" + std::string(PgServer::kPassword),
       u"SELECT 1",
       "#1050",
       {"#1050: Database exception: connect string=<DSN=TQNoSuchSource;PWD=********> SQL "
        "command=<SELECT 1> Error=<Data source name not found and no default driver "
        "specified\n> ODBC error=<State:IM002,Native:0,Origin:[unixODBC][Driver Manager]\n>."}},
      {u"Refused",
       strPg + ";PWD=wrong-password",
       u"SELECT 1",
       "#1050",
       {"password authentication failed", "State:08001,"}},
      {u"NoPassword", strPg, u"SELECT 1", "#1050", {"no password supplied", "State:08001,"}},
      {u"Attribute",
       "DSN=TQNoSuchSource;UID=$LMMSG:@$",
       u"SELECT 1",
       "#1051",
       {"cannot stand as one attribute value", "UID=tq;PWD=********"}},
      {u"Partial",
       strSqlite,
       u"SELECT 'pre $LMMSG:@$'",
       "#1052",
       {"cannot be bound as a parameter", "SELECT 'pre tq;PWD=other'"}},
  });
  for (const FailureCase& c : kCases) {
    SetTaskValue(kSE, c.pszTask, u"ConnectStr", U16(c.strConnect).c_str());
    SetTaskValue(kSE, c.pszTask, u"SQLCmd", c.pszCommand);
  }
  // bLogged below expects an "Executing:" record for each statement, with the password masked.
  SetDebugSwitch();
  const std::vector<tq::testing::Record> records = RunChild();
  const std::vector<std::string> astrErrors = ErrorMessages(records);
  // Both records of each task, in order, each a report of two records: the
  // next record tries again.
  ASSERT_EQ(astrErrors.size(), 4 * kCases.size());
  for (size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(Utf8(kCases[i].pszTask));
    // Indices 4i and 4i+2 are the first report record of each of the task's two messages.
    for (size_t iRecord : {4 * i, 4 * i + 2}) {
      const std::string& strError = astrErrors[iRecord];
      EXPECT_EQ(strError.substr(0, 5), kCases[i].strCode) << strError;
      for (const std::string& strPart : kCases[i].astrParts)
        EXPECT_NE(strError.find(strPart), std::string::npos) << strError;
      EXPECT_EQ(astrErrors[iRecord + 1], SecondRecord(strError));
    }
  }
  // No password in any record the task wrote, the log of each statement
  // included.
  bool bLogged = false;
  for (const std::string& strMessage : Messages(records)) {
    EXPECT_EQ(strMessage.find(PgServer::kPassword), std::string::npos) << strMessage;
    EXPECT_EQ(strMessage.find("wrong-password"), std::string::npos) << strMessage;
    // The logged connect string must show the masked password, not kPassword.
    bLogged |= strMessage == "Executing: connect string:<" + strPg +
                                 ";PWD=********> SQL command:<INSERT INTO u VALUES ('taken')>.";
  }
  EXPECT_TRUE(bLogged);
}

TEST_F(SqlTest, EveryResultSetIsRead) {
  if (ChildRole() == kWriter) return Deliver({u"Postgres", u"Sqlite"}, {u"first", u"second"});
  PgServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  ASSERT_EQ(server.Run("CREATE TABLE m(id serial PRIMARY KEY, t text)"), "");
  SetTaskValue(kSE, u"Postgres", u"ConnectStr",
               U16(server.OdbcConnectWithoutPassword() + ";PWD=" + PgServer::kPassword).c_str());
  // The INSERT comes after two result sets, one of 5000 rows. The inserted row shows that each
  // earlier set was read through to the next statement.
  SetTaskValue(kSE, u"Postgres", u"SQLCmd",
               u"SELECT 1; SELECT generate_series(1, 5000); SELECT t FROM m; "
               u"INSERT INTO m(t) VALUES ('$LMMSG:@$'); SELECT 'last'");
  SetTaskValue(kSE, u"Sqlite", u"ConnectStr", SqliteConnect().c_str());
  // The placeholder inside a whole literal is bound, so the query runs as a parameterized SELECT.
  SetTaskValue(kSE, u"Sqlite", u"SQLCmd", u"SELECT * FROM sqlite_master WHERE name <> '$LMMSG:@$'");
  EXPECT_EQ(ErrorMessages(RunChild()), std::vector<std::string>{});
  // One row per record, in order, shows that each record ran the whole batch.
  EXPECT_EQ(server.Rows("SELECT t FROM m ORDER BY id"),
            (std::vector<std::string>{"first", "second"}));
}

TEST_F(SqlTest, RecordsOfOneTaskOnConcurrentThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  if (ChildRole() == kWriter) {
    ASSERT_TRUE(InitTaskEngine());
    std::vector<std::thread> threads;
    for (int iThread = 0; iThread < kThreads; ++iThread) {
      threads.emplace_back([iThread] {
        BoundHandler handler(u"SQL Execution\\Insert");
        ASSERT_EQ(handler.Initialized(), S_OK);
        std::vector<std::u16string> astrMessages;
        for (int i = 0; i < kPerThread; ++i)
          astrMessages.push_back(U16(std::to_string(iThread) + "." + std::to_string(i)));
        Records records(astrMessages);
        EXPECT_EQ(handler.Deliver(records), S_OK);
      });
    }
    for (std::thread& thread : threads) thread.join();
    return;
  }
  PgServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  ASSERT_EQ(server.Run("CREATE TABLE m(t text)"), "");
  // A null task writes to the type's key, which the Insert task does not set itself.
  SetTaskValue(kSE, nullptr, u"ConnectStr",
               U16(server.OdbcConnectWithoutPassword() + ";PWD=" + PgServer::kPassword).c_str());
  SetTaskValue(kSE, u"Insert", u"SQLCmd", u"INSERT INTO m VALUES ('$LMMSG:@$')");
  EXPECT_EQ(ErrorMessages(RunChild()), std::vector<std::string>{});
  std::set<std::string> expected;
  for (int iThread = 0; iThread < kThreads; ++iThread)
    for (int i = 0; i < kPerThread; ++i)
      expected.insert(std::to_string(iThread) + "." + std::to_string(i));
  const std::vector<std::string> astrRows = server.Rows("SELECT t FROM m");
  // The set catches missing values, and the size check below catches duplicates among the 32.
  EXPECT_EQ(std::set<std::string>(astrRows.begin(), astrRows.end()), expected);
  EXPECT_EQ(astrRows.size(), expected.size());
}

// With the driver manager's pool, a record gets a connection that another
// record used: it must find nothing that record left.
TEST_F(SqlTest, APooledConnectionStartsClean) {
  // Each task gets one record. Leave runs first, then Look on the pooled connection.
  if (ChildRole() == kWriter) return Deliver({u"Leave", u"Look"}, {u"first"});
  PgServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  ASSERT_EQ(server.Run("CREATE TABLE m(t text); CREATE TABLE seen(pid int, note text);"
                       "CREATE SEQUENCE leaving"),
            "");
  // With ODBCSYSINI set to Root, the driver manager reads these files: pooling is on for the
  // PostgreSQL ANSI driver, and no DSNs are defined.
  std::ofstream(Path("odbcinst.ini")) << "[ODBC]\nPooling=Yes\n\n"
                                      << "[PostgreSQL ANSI]\nDriver=psqlodbca.so\nCPTimeout=120\n";
  std::ofstream(Path("odbc.ini")) << "";
  SetTaskValue(kSE, nullptr, u"ConnectStr",
               U16(server.OdbcConnectWithoutPassword() + ";PWD=" + PgServer::kPassword).c_str());
  SetTaskValue(kSE, u"Leave", u"SQLCmd",
               // The sequence keeps the session's id through the rollback.
               u"SELECT setval('leaving', pg_backend_pid()); "
               u"CREATE TEMP TABLE leftover(x int); SET application_name = 'leftover'; "
               u"BEGIN; INSERT INTO m VALUES ('uncommitted')");
  SetTaskValue(
      kSE, u"Look", u"SQLCmd",
      u"INSERT INTO seen(pid, note) VALUES (pg_backend_pid(), current_setting('application_name') "
      u"|| ':' || (SELECT count(*) FROM pg_class WHERE relname = 'leftover' AND "
      u"relnamespace = pg_my_temp_schema()) || ':' || current_setting('extra_float_digits'))");
  EXPECT_EQ(ErrorMessages(RunChild(kWriter, {"ODBCSYSINI=" + Root()})), std::vector<std::string>{});
  const std::vector<std::string> astrLeaving = server.Rows("SELECT last_value FROM leaving");
  const std::vector<std::string> astrSeen = server.Rows("SELECT pid, note FROM seen");
  ASSERT_EQ(astrSeen.size(), 1u);
  // The same session served both records, and the second found no setting,
  // temporary table or open transaction of the first.
  EXPECT_EQ(astrSeen[0].substr(0, astrSeen[0].find('|')), astrLeaving.at(0));
  const std::string strNote = astrSeen[0].substr(astrSeen[0].find('|') + 1);
  EXPECT_FALSE(strNote.starts_with("leftover")) << strNote;
  // The driver's own settings of a new session stay (extra_float_digits 2).
  EXPECT_TRUE(strNote.ends_with(":0:2")) << strNote;
  // Zero rows in m means Leave's open transaction was rolled back.
  EXPECT_EQ(server.Rows("SELECT count(*) FROM m"), std::vector<std::string>{"0"});
}

}  // namespace
