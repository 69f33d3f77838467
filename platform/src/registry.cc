// The registry on SQLite.
//
// One database file, registry.db under the machine root, holds every key and
// value: table `keys` (id, parent id, name, sort key, last change) and table
// `vals` (id, key id, name, sort key, type, data). Names are kept as UTF-16LE
// bytes exactly as created. The sort key is the name upper-cased by code
// point and encoded so that comparing its bytes compares the upper-cased code
// points: it gives case-insensitive uniqueness (UNIQUE(parent, sort key)) and
// the enumeration order of subkeys in one index. Values enumerate by id,
// which is their creation order. Ids are never reused (AUTOINCREMENT), so a
// handle, which holds the id of its key, finds its key gone once the key has
// been deleted, even if a key of the same name was created since.
//
// Journal: a rollback journal, not WAL. WAL needs every reader to write its
// -shm file, which a process without write access to the database cannot do;
// with a rollback journal such a process reads under a shared file lock. A
// process killed in the middle of a call leaves a hot journal, which the next
// process that can write rolls back before anything reads the half-written
// pages; until then a process that cannot write gets ERROR_BUSY.
//
// Transactions: each call is one transaction (BEGIN IMMEDIATE for calls that
// write, so that two writers never deadlock on a lock upgrade; the busy
// timeout then makes them queue). Calls made inside a RegistryTransaction
// become savepoints of it. One connection serves the whole process; a
// recursive mutex serialises the calls of its threads and lets a
// RegistryTransaction hold the connection for its thread.
//
// Inside a call, failures travel as the exception Failure, so that every
// exit from the call's body rolls its transaction back in one place.
#include "vlt/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/error.h"
#include "internal/machine.h"
#include "internal/utf.h"
#include "vlt/error.h"
#include "vlt/regtransaction.h"
#include "vlt/text.h"

namespace vlt {

std::string Utf16LeBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::u16string FromUtf16LeBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return out;
}

namespace {

bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  parts->clear();
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(u'\\', start);
    std::u16string_view part =
        path.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (part.empty() || part.size() > kMaxKeyNameLength) return false;
    parts->push_back(part);
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool IsValidKeyPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  return SplitKeyPath(path, &parts);
}

}  // namespace vlt

namespace {

using vlt::FromUtf16LeBytes;
using vlt::Utf16LeBytes;

constexpr int kBusyTimeoutMs = 30000;
constexpr int kSchemaVersion = 1;
constexpr int64_t kMachineKeyId = 1;  // HKEY_LOCAL_MACHINE itself
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// A failure inside a call: the call rolls back and returns the code.
struct Failure {
  DWORD code;
};

[[noreturn]] void Fail(DWORD code) { throw Failure{code}; }

DWORD CodeFromSqlite(sqlite3* db, int rc) {
  int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (rc == SQLITE_READONLY_ROLLBACK) return ERROR_BUSY;  // a writer has yet to recover it
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return ERROR_BADDB;
    case SQLITE_CANTOPEN:
      return err != 0 ? vlt::internal::ErrorFromErrno(err) : ERROR_CANTOPEN;
    case SQLITE_IOERR:
      return err == EACCES || err == ENOSPC || err == EDQUOT ? vlt::internal::ErrorFromErrno(err)
                                                             : ERROR_REGISTRY_IO_FAILED;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// The sort key of a name: each code point upper-cased and encoded as UTF-8
// encodes it (an unpaired surrogate as the three bytes of its value), so that
// byte order is the order in which vlt::CompareIgnoreCase puts names.
std::string FoldName(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0, used = 0; i < name.size(); i += used) {
    char buf[4];
    char32_t c =
        vlt::ToUpper(vlt::internal::DecodeUtf16Lenient(name.data() + i, name.size() - i, &used));
    out.append(buf, vlt::internal::EncodeUtf8(c, buf));
  }
  return out;
}

int64_t Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME ToFileTime(int64_t t) {
  return FILETIME{static_cast<DWORD>(static_cast<uint64_t>(t) & 0xFFFFFFFF),
                  static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)};
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// One prepared statement in use; reset for the next use when it goes.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Int(int64_t v) {
    Check(sqlite3_bind_int64(stmt_, ++bound_, v));
    return *this;
  }
  Statement& Bytes(std::string_view v) {
    // A zero-length blob, not NULL, for empty data.
    Check(sqlite3_bind_blob64(stmt_, ++bound_, v.empty() ? "" : v.data(), v.size(),
                              SQLITE_TRANSIENT));
    return *this;
  }
  // True for a row, false at the end.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(CodeFromSqlite(db_, rc));
  }
  void Run() {
    while (Step()) {
    }
  }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string ColumnBytes(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(CodeFromSqlite(db_, rc));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bound_ = 0;
};

struct ValueRow {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

// The process's connection to one database file.
class Connection {
 public:
  ~Connection() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  // Opens PATH, creating the file (mode 0644, whatever the umask) and the
  // schema when they are missing.
  static std::unique_ptr<Connection> Open(const std::string& path) {
    vlt::internal::MachinePath("registry.db");  // the directories above it
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644);
      close(fd);
    } else if (errno != EEXIST) {
      Fail(vlt::internal::ErrorFromErrno(errno));
    }
    std::unique_ptr<Connection> c(new Connection(path));
    int rc = sqlite3_open_v2(path.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) Fail(CodeFromSqlite(c->db_, rc));
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_timeout(c->db_, kBusyTimeoutMs);
    c->read_only_ = sqlite3_db_readonly(c->db_, "main") == 1;
    c->EnsureSchema();
    c->software_id_ = c->FindChild(kMachineKeyId, u"SOFTWARE");
    c->classes_id_ = c->FindChild(c->software_id_, u"Classes");
    if (c->software_id_ == 0 || c->classes_id_ == 0) Fail(ERROR_BADDB);
    return c;
  }

  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }
  bool read_only() const { return read_only_; }
  int64_t classes_id() const { return classes_id_; }

  void Exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(CodeFromSqlite(db_, rc));
  }
  void ExecIgnoringErrors(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  int Changes() { return sqlite3_changes(db_); }

  // SQL must be a literal: its address names the cached statement.
  Statement Sql(const char* sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (rc != SQLITE_OK) Fail(CodeFromSqlite(db_, rc));
      it = statements_.emplace(sql, stmt).first;
    }
    return Statement(db_, it->second);
  }

  // --- keys
  bool KeyExists(int64_t id) { return Sql("SELECT 1 FROM keys WHERE id = ?").Int(id).Step(); }

  int64_t FindChild(int64_t parent, std::u16string_view name) {
    Statement s = Sql("SELECT id FROM keys WHERE parent = ? AND fold = ?");
    s.Int(parent).Bytes(FoldName(name));
    return s.Step() ? s.ColumnInt(0) : 0;
  }

  int64_t CreateChild(int64_t parent, std::u16string_view name) {
    int64_t now = Now();
    Sql("INSERT INTO keys(parent, name, fold, written) VALUES(?, ?, ?, ?)")
        .Int(parent)
        .Bytes(Utf16LeBytes(name))
        .Bytes(FoldName(name))
        .Int(now)
        .Run();
    int64_t id = sqlite3_last_insert_rowid(db_);
    Touch(parent, now);
    return id;
  }

  void Touch(int64_t id, int64_t when = Now()) {
    Sql("UPDATE keys SET written = ? WHERE id = ?").Int(when).Int(id).Run();
  }

  bool HasSubkeys(int64_t id) {
    return Sql("SELECT 1 FROM keys WHERE parent = ? LIMIT 1").Int(id).Step();
  }

  // The subkey of ID at INDEX in name order; false when there are fewer.
  bool SubkeyAt(int64_t id, DWORD index, std::u16string* name, int64_t* written) {
    Statement s =
        Sql("SELECT name, written FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?");
    s.Int(id).Int(index);
    if (!s.Step()) return false;
    *name = FromUtf16LeBytes(s.ColumnBytes(0));
    *written = s.ColumnInt(1);
    return true;
  }

  // Calls VISIT with the name of every subkey of ID.
  template <class Visit>
  void ForEachSubkeyName(int64_t id, Visit visit) {
    Statement s = Sql("SELECT name FROM keys WHERE parent = ?");
    s.Int(id);
    while (s.Step()) visit(FromUtf16LeBytes(s.ColumnBytes(0)));
  }

  // When ID was last written; 0 when there is no such key.
  int64_t WrittenOf(int64_t id) {
    Statement s = Sql("SELECT written FROM keys WHERE id = ?");
    s.Int(id);
    return s.Step() ? s.ColumnInt(0) : 0;
  }

  // Deletes the values of ID and of every key below it, and the keys below
  // it; ID itself too when WITH_SELF.
  void DeleteTree(int64_t id, bool with_self) {
    Sql("WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL"
        " SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
        " DELETE FROM vals WHERE key IN sub")
        .Int(id)
        .Run();
    Sql("WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
        " SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
        " DELETE FROM keys WHERE id IN sub AND (?2 OR id <> ?1)")
        .Int(id)
        .Int(with_self ? 1 : 0)
        .Run();
  }

  int64_t ParentOf(int64_t id) {
    Statement s = Sql("SELECT parent FROM keys WHERE id = ?");
    s.Int(id);
    return s.Step() ? s.ColumnInt(0) : 0;
  }

  // The key HKEY_CLASSES_ROOT stands for, and the keys above it, cannot go.
  // With WITH_SELF false only the keys below ID would go.
  bool ProtectsTree(int64_t id, bool with_self) {
    const int64_t chain[] = {kMachineKeyId, software_id_, classes_id_};  // each above the next
    for (size_t i = 0; i < std::size(chain); ++i)
      if (chain[i] == id) return with_self || i + 1 < std::size(chain);
    return false;
  }

  // --- values
  bool FindValue(int64_t key, std::u16string_view name, ValueRow* out) {
    Statement s = Sql("SELECT name, type, data FROM vals WHERE key = ? AND fold = ?");
    s.Int(key).Bytes(FoldName(name));
    if (!s.Step()) return false;
    *out = Row(s);
    return true;
  }

  // The value of KEY at INDEX in the order values were made; false when
  // there are fewer.
  bool ValueAt(int64_t key, DWORD index, ValueRow* out) {
    Statement s =
        Sql("SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
    s.Int(key).Int(index);
    if (!s.Step()) return false;
    *out = Row(s);
    return true;
  }

  // Calls VISIT with every value of KEY.
  template <class Visit>
  void ForEachValue(int64_t key, Visit visit) {
    Statement s = Sql("SELECT name, type, data FROM vals WHERE key = ?");
    s.Int(key);
    while (s.Step()) visit(Row(s));
  }

  // Makes the value NAME of KEY, or replaces its type and data.
  void SetValue(int64_t key, std::u16string_view name, DWORD type, std::string_view data) {
    Sql("INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
        " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data")
        .Int(key)
        .Bytes(Utf16LeBytes(name))
        .Bytes(FoldName(name))
        .Int(type)
        .Bytes(data)
        .Run();
  }

  // Deletes the value NAME of KEY; false when there was none.
  bool DeleteValue(int64_t key, std::u16string_view name) {
    Sql("DELETE FROM vals WHERE key = ? AND fold = ?").Int(key).Bytes(FoldName(name)).Run();
    return Changes() != 0;
  }

  static ValueRow Row(const Statement& s) {
    return ValueRow{FromUtf16LeBytes(s.ColumnBytes(0)), static_cast<DWORD>(s.ColumnInt(1)),
                    s.ColumnBytes(2)};
  }

 private:
  explicit Connection(std::string path) : path_(std::move(path)), pid_(getpid()) {}

  void EnsureSchema() {
    if (SchemaVersion() == kSchemaVersion) return;
    if (read_only_) Fail(ERROR_ACCESS_DENIED);  // nobody who may write has set it up yet
    Exec("BEGIN IMMEDIATE");
    try {
      int version = SchemaVersion();  // another process may have been first
      if (version == 0) {
        Exec(
            "CREATE TABLE keys("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " parent INTEGER NOT NULL,"   // 0 above HKEY_LOCAL_MACHINE
            " name BLOB NOT NULL,"        // UTF-16LE as created
            " fold BLOB NOT NULL,"        // sort key
            " written INTEGER NOT NULL,"  // FILETIME of the last change
            " UNIQUE(parent, fold));"
            "CREATE TABLE vals("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " key INTEGER NOT NULL,"
            " name BLOB NOT NULL,"
            " fold BLOB NOT NULL,"
            " type INTEGER NOT NULL,"
            " data BLOB NOT NULL,"
            " UNIQUE(key, fold));"
            "CREATE INDEX vals_in_order ON vals(key, id);");
        Sql("INSERT INTO keys(id, parent, name, fold, written) VALUES(?, 0, ?, ?, ?)")
            .Int(kMachineKeyId)
            .Bytes(Utf16LeBytes(u"HKEY_LOCAL_MACHINE"))
            .Bytes(FoldName(u"HKEY_LOCAL_MACHINE"))
            .Int(Now())
            .Run();
        CreateChild(CreateChild(kMachineKeyId, u"SOFTWARE"), u"Classes");
        Exec("PRAGMA user_version = 1");
      } else if (version != kSchemaVersion) {
        Fail(ERROR_BADDB);
      }
      Exec("COMMIT");
    } catch (const Failure&) {
      ExecIgnoringErrors("ROLLBACK");
      throw;
    }
  }

  int SchemaVersion() {
    Statement s = Sql("PRAGMA user_version");
    return s.Step() ? static_cast<int>(s.ColumnInt(0)) : 0;
  }

  std::string path_;
  pid_t pid_;
  sqlite3* db_ = nullptr;
  bool read_only_ = false;
  int64_t software_id_ = 0;
  int64_t classes_id_ = 0;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

struct OpenKey {
  int64_t id = 0;
  REGSAM access = 0;
  bool open = false;
};

// The registry of this process: its connection, its key handles, and the
// depth of transactions open on the thread that holds the mutex.
class Registry {
 public:
  static Registry& Get() {
    static Registry* registry = new Registry;  // never destroyed: calls may come at exit
    return *registry;
  }

  std::recursive_mutex& mutex() { return mutex_; }
  int& depth() { return depth_; }

  // The connection to the current machine root's database (VLT_ROOT may
  // change between calls).
  Connection& Connect() {
    std::string path = vlt::MachineRoot() + "/registry.db";
    if (connection_ && connection_->path() == path && connection_->pid() == getpid())
      return *connection_;
    if (connection_ && connection_->pid() != getpid()) {
      // Inherited across fork: closing it would drop the parent's file locks.
      (void)connection_.release();
    }
    connection_.reset();
    connection_ = Connection::Open(path);
    return *connection_;
  }

  HKEY AddHandle(int64_t id, REGSAM access) {
    size_t slot = 0;
    while (slot < handles_.size() && handles_[slot].open) ++slot;
    if (slot == handles_.size()) handles_.emplace_back();
    handles_[slot] = OpenKey{id, access, true};
    return reinterpret_cast<HKEY>(static_cast<uintptr_t>((slot + 1) * 4));
  }

  OpenKey* FindHandle(HKEY h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v % 4 != 0 || v / 4 > handles_.size()) return nullptr;
    OpenKey& key = handles_[v / 4 - 1];
    return key.open ? &key : nullptr;
  }

 private:
  std::recursive_mutex mutex_;
  int depth_ = 0;
  std::unique_ptr<Connection> connection_;
  std::vector<OpenKey> handles_;
};

// The transaction of one call: a transaction of its own, or a savepoint
// inside a RegistryTransaction.
class CallScope {
 public:
  CallScope(Connection& c, bool write, int& depth) : c_(c), depth_(depth) {
    c_.Exec(depth_ > 0 ? "SAVEPOINT call" : write ? "BEGIN IMMEDIATE" : "BEGIN");
    ++depth_;
  }
  ~CallScope() {
    if (done_) return;
    --depth_;
    c_.ExecIgnoringErrors(depth_ > 0 ? "ROLLBACK TO call; RELEASE call" : "ROLLBACK");
  }
  void Commit() {
    c_.Exec(depth_ > 1 ? "RELEASE call" : "COMMIT");
    --depth_;
    done_ = true;
  }

 private:
  Connection& c_;
  int& depth_;
  bool done_ = false;
};

// kCreate: may write, but also serves a process that can only read (opening
// existing keys with RegCreateKeyEx).
enum class Mode { kRead, kWrite, kCreate };

// Runs BODY(connection) as one call: serialised in the process, one
// transaction, every failure turned into the returned code and last error.
template <typename Body>
LSTATUS Call(Mode mode, Body&& body) {
  Registry& r = Registry::Get();
  std::lock_guard lock(r.mutex());
  DWORD code = ERROR_SUCCESS;
  try {
    Connection& c = r.Connect();
    if (mode == Mode::kWrite && c.read_only()) Fail(ERROR_ACCESS_DENIED);
    CallScope scope(c, mode == Mode::kWrite || (mode == Mode::kCreate && !c.read_only()),
                    r.depth());
    body(c);
    scope.Commit();
  } catch (const Failure& f) {
    code = f.code;
  }
  if (code != ERROR_SUCCESS) SetLastError(code);
  return static_cast<LSTATUS>(code);
}

LSTATUS Result(DWORD code) {
  if (code != ERROR_SUCCESS) SetLastError(code);
  return static_cast<LSTATUS>(code);
}

REGSAM GrantedAccess(REGSAM desired, bool writable) {
  REGSAM a = desired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (a & MAXIMUM_ALLOWED) a = (a & ~MAXIMUM_ALLOWED) | (writable ? KEY_ALL_ACCESS : KEY_READ);
  if (a & GENERIC_READ) a |= KEY_READ;
  if (a & GENERIC_WRITE) a |= KEY_WRITE;
  if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  if (a & GENERIC_ALL) a |= KEY_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

struct KeyRef {
  int64_t id;
  REGSAM access;
};

// The key a handle stands for, after checking that it is open, that its key
// still exists and that it was opened with the rights NEEDED.
KeyRef Resolve(Connection& c, HKEY h, REGSAM needed) {
  if (h == HKEY_LOCAL_MACHINE) return {kMachineKeyId, KEY_ALL_ACCESS};
  if (h == HKEY_CLASSES_ROOT) return {c.classes_id(), KEY_ALL_ACCESS};
  OpenKey* key = Registry::Get().FindHandle(h);
  if (key == nullptr) Fail(ERROR_INVALID_HANDLE);
  if ((key->access & needed) != needed) Fail(ERROR_ACCESS_DENIED);
  if (!c.KeyExists(key->id)) Fail(ERROR_KEY_DELETED);
  return {key->id, key->access};
}

std::vector<std::u16string_view> PathParts(LPCWSTR path) {
  std::vector<std::u16string_view> parts;
  if (path != nullptr && !vlt::SplitKeyPath(path, &parts)) Fail(ERROR_INVALID_PARAMETER);
  return parts;
}

// The key at PATH below BASE; ERROR_FILE_NOT_FOUND when it is missing.
int64_t Walk(Connection& c, int64_t base, LPCWSTR path) {
  int64_t id = base;
  for (std::u16string_view part : PathParts(path)) {
    id = c.FindChild(id, part);
    if (id == 0) Fail(ERROR_FILE_NOT_FOUND);
  }
  return id;
}

std::u16string_view View(LPCWSTR s) { return s == nullptr ? std::u16string_view() : s; }

// An ANSI argument converted to UTF-16; null stays null.
class WideArg {
 public:
  explicit WideArg(LPCSTR s) : null_(s == nullptr), text_(s ? vlt::Utf8ToUtf16(s) : u"") {}
  LPCWSTR get() const { return null_ ? nullptr : text_.c_str(); }

 private:
  bool null_;
  std::u16string text_;
};

// Data as the A forms give and take them: string types in UTF-8.
std::string AnsiData(DWORD type, std::string data) {
  return IsStringType(type) ? vlt::Utf16ToUtf8(FromUtf16LeBytes(data)) : data;
}

// Hands data to a caller by the RegQueryValueEx contract.
LSTATUS Deliver(DWORD type, const std::string& data, LPDWORD lpType, LPBYTE lpData,
                LPDWORD lpcbData) {
  if (lpType != nullptr) *lpType = type;
  if (lpcbData == nullptr) return ERROR_SUCCESS;
  DWORD size = static_cast<DWORD>(data.size());
  if (lpData != nullptr) {
    if (size > *lpcbData) {
      *lpcbData = size;
      return Result(ERROR_MORE_DATA);
    }
    if (size > 0) std::memcpy(lpData, data.data(), size);
  }
  *lpcbData = size;
  return ERROR_SUCCESS;
}

// Stores NAME into a caller's buffer of *lpcch units, terminator included.
template <typename Char>
LSTATUS DeliverName(const std::basic_string<Char>& name, Char* lpName, LPDWORD lpcch) {
  if (name.size() + 1 > *lpcch) return Result(ERROR_MORE_DATA);
  std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(Char));
  *lpcch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// --- the calls, on UTF-16 names

LSTATUS CreateKey(HKEY hKey, LPCWSTR lpSubKey, DWORD dwOptions, REGSAM samDesired,
                  const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                  LPDWORD lpdwDisposition) {
  if (phkResult == nullptr) return Result(ERROR_INVALID_PARAMETER);
  *phkResult = nullptr;
  if (dwOptions != REG_OPTION_NON_VOLATILE) return Result(ERROR_INVALID_PARAMETER);
  if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr &&
      !IsValidSecurityDescriptor(lpSecurityAttributes->lpSecurityDescriptor))
    return Result(ERROR_INVALID_SECURITY_DESCR);
  int64_t id = 0;
  REGSAM access = 0;
  bool created = false;
  LSTATUS rc = Call(Mode::kCreate, [&](Connection& c) {
    access = GrantedAccess(samDesired, !c.read_only());
    if ((access & kWriteRights) && c.read_only()) Fail(ERROR_ACCESS_DENIED);
    KeyRef parent = Resolve(c, hKey, 0);
    id = parent.id;
    for (std::u16string_view part : PathParts(lpSubKey)) {
      int64_t child = created ? 0 : c.FindChild(id, part);
      if (child == 0) {
        if (!(parent.access & KEY_CREATE_SUB_KEY) || c.read_only()) Fail(ERROR_ACCESS_DENIED);
        child = c.CreateChild(id, part);
        created = true;
      }
      id = child;
    }
  });
  if (rc != ERROR_SUCCESS) return rc;
  std::lock_guard lock(Registry::Get().mutex());
  *phkResult = Registry::Get().AddHandle(id, access);
  if (lpdwDisposition != nullptr)
    *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS ReadValue(HKEY hKey, LPCWSTR lpValueName, ValueRow* row) {
  return Call(Mode::kRead, [&](Connection& c) {
    int64_t id = Resolve(c, hKey, KEY_QUERY_VALUE).id;
    if (!c.FindValue(id, View(lpValueName), row)) Fail(ERROR_FILE_NOT_FOUND);
  });
}

LSTATUS WriteValue(HKEY hKey, LPCWSTR lpValueName, DWORD dwType, std::string_view data) {
  std::u16string_view name = View(lpValueName);
  if (name.size() > vlt::kMaxValueNameLength) return Result(ERROR_INVALID_PARAMETER);
  return Call(Mode::kWrite, [&](Connection& c) {
    int64_t id = Resolve(c, hKey, KEY_SET_VALUE).id;
    c.SetValue(id, name, dwType, data);
    c.Touch(id);
  });
}

// Deletes the key at lpSubKey below hKey (hKey's own key when it is empty);
// with TREE its subkeys too, without TREE only when it has none.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  if (lpSubKey == nullptr) return Result(ERROR_INVALID_PARAMETER);
  return Call(Mode::kWrite, [&](Connection& c) {
    int64_t id = Walk(c, Resolve(c, hKey, 0).id, lpSubKey);
    if (c.ProtectsTree(id, true)) Fail(ERROR_ACCESS_DENIED);
    if (!tree && c.HasSubkeys(id)) Fail(ERROR_ACCESS_DENIED);
    int64_t parent = c.ParentOf(id);
    c.DeleteTree(id, true);
    c.Touch(parent);
  });
}

LSTATUS EnumKey(HKEY hKey, DWORD dwIndex, std::u16string* name, int64_t* written) {
  return Call(Mode::kRead, [&](Connection& c) {
    int64_t id = Resolve(c, hKey, KEY_ENUMERATE_SUB_KEYS).id;
    if (!c.SubkeyAt(id, dwIndex, name, written)) Fail(ERROR_NO_MORE_ITEMS);
  });
}

LSTATUS EnumValue(HKEY hKey, DWORD dwIndex, ValueRow* row) {
  return Call(Mode::kRead, [&](Connection& c) {
    int64_t id = Resolve(c, hKey, KEY_QUERY_VALUE).id;
    if (!c.ValueAt(id, dwIndex, row)) Fail(ERROR_NO_MORE_ITEMS);
  });
}

// Keys have no class: an empty one for callers that ask.
template <typename Char>
void DeliverEmptyClass(Char* lpClass, LPDWORD lpcchClass) {
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) *lpClass = 0;
  if (lpcchClass != nullptr) *lpcchClass = 0;
}

// Stores an enumerated key's name and the rest by the RegEnumKeyEx contract.
template <typename Char>
LSTATUS DeliverKey(const std::basic_string<Char>& name, int64_t written, Char* lpName,
                   LPDWORD lpcchName, Char* lpClass, LPDWORD lpcchClass,
                   PFILETIME lpftLastWriteTime) {
  LSTATUS rc = DeliverName(name, lpName, lpcchName);
  if (rc != ERROR_SUCCESS) return rc;
  DeliverEmptyClass(lpClass, lpcchClass);
  if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = ToFileTime(written);
  return ERROR_SUCCESS;
}

struct KeyInfo {
  DWORD subkeys = 0, max_subkey = 0, values = 0, max_value_name = 0, max_data = 0;
  int64_t written = 0;
};

// Lengths in UTF-16 units and raw bytes, or (ANSI) in converted bytes.
LSTATUS QueryInfo(HKEY hKey, bool ansi, KeyInfo* info) {
  auto length = [ansi](const std::u16string& name) {
    return static_cast<DWORD>(ansi ? vlt::Utf16ToUtf8(name).size() : name.size());
  };
  return Call(Mode::kRead, [&](Connection& c) {
    *info = KeyInfo();
    int64_t id = Resolve(c, hKey, KEY_QUERY_VALUE).id;
    c.ForEachSubkeyName(id, [&](const std::u16string& name) {
      ++info->subkeys;
      info->max_subkey = std::max(info->max_subkey, length(name));
    });
    c.ForEachValue(id, [&](ValueRow row) {
      ++info->values;
      info->max_value_name = std::max(info->max_value_name, length(row.name));
      size_t size = ansi ? AnsiData(row.type, std::move(row.data)).size() : row.data.size();
      info->max_data = std::max(info->max_data, static_cast<DWORD>(size));
    });
    info->written = c.WrittenOf(id);
  });
}

template <typename Char>
LSTATUS DeliverInfo(const KeyInfo& info, Char* lpClass, LPDWORD lpcchClass, LPDWORD lpcSubKeys,
                    LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                    LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                    LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  DeliverEmptyClass(lpClass, lpcchClass);
  if (lpcSubKeys != nullptr) *lpcSubKeys = info.subkeys;
  if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = info.max_subkey;
  if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
  if (lpcValues != nullptr) *lpcValues = info.values;
  if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = info.max_value_name;
  if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = info.max_data;
  if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = ToFileTime(info.written);
  return ERROR_SUCCESS;
}

// Names and data as each form gives them: UTF-16 for W, UTF-8 (and string
// data converted) for A.
std::u16string OutName(std::u16string name, WCHAR*) { return name; }
std::string OutName(const std::u16string& name, char*) { return vlt::Utf16ToUtf8(name); }
std::string OutData(DWORD, std::string data, WCHAR*) { return data; }
std::string OutData(DWORD type, std::string data, char*) { return AnsiData(type, std::move(data)); }

template <typename Char>
LSTATUS EnumKeyAs(HKEY hKey, DWORD dwIndex, Char* lpName, LPDWORD lpcchName, Char* lpClass,
                  LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr) return Result(ERROR_INVALID_PARAMETER);
  std::u16string name;
  int64_t written = 0;
  LSTATUS rc = EnumKey(hKey, dwIndex, &name, &written);
  if (rc != ERROR_SUCCESS) return rc;
  return DeliverKey(OutName(std::move(name), lpName), written, lpName, lpcchName, lpClass,
                    lpcchClass, lpftLastWriteTime);
}

template <typename Char>
LSTATUS EnumValueAs(HKEY hKey, DWORD dwIndex, Char* lpValueName, LPDWORD lpcchValueName,
                    LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr ||
      (lpData != nullptr && lpcbData == nullptr))
    return Result(ERROR_INVALID_PARAMETER);
  ValueRow row;
  LSTATUS rc = EnumValue(hKey, dwIndex, &row);
  if (rc == ERROR_SUCCESS)
    rc = DeliverName(OutName(row.name, lpValueName), lpValueName, lpcchValueName);
  if (rc != ERROR_SUCCESS) return rc;
  return Deliver(row.type, OutData(row.type, std::move(row.data), lpValueName), lpType, lpData,
                 lpcbData);
}

template <typename Char>
LSTATUS QueryInfoKeyAs(HKEY hKey, Char* lpClass, LPDWORD lpcchClass, LPDWORD lpcSubKeys,
                       LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                       LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                       LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  KeyInfo info;
  LSTATUS rc = QueryInfo(hKey, std::is_same_v<Char, char>, &info);
  if (rc != ERROR_SUCCESS) return rc;
  return DeliverInfo(info, lpClass, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                     lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                     lpftLastWriteTime);
}

}  // namespace

// ---------------------------------------------------------------------------
// RegistryTransaction

namespace vlt {

RegistryTransaction::RegistryTransaction(Mode mode) : status_(ERROR_SUCCESS) {
  Registry& r = Registry::Get();
  r.mutex().lock();
  try {
    Connection& c = r.Connect();
    if (mode == kWrite && c.read_only()) Fail(ERROR_ACCESS_DENIED);
    if (r.depth() > 0) Fail(ERROR_INVALID_PARAMETER);  // transactions do not nest
    c.Exec(mode == kWrite ? "BEGIN IMMEDIATE" : "BEGIN");
    ++r.depth();
    open_ = true;
  } catch (const Failure& f) {
    status_ = Result(f.code);
    r.mutex().unlock();
  }
}

RegistryTransaction::~RegistryTransaction() {
  if (!open_) return;
  Registry& r = Registry::Get();
  --r.depth();
  try {
    r.Connect().ExecIgnoringErrors("ROLLBACK");
  } catch (const Failure&) {
  }
  r.mutex().unlock();
}

LSTATUS RegistryTransaction::Commit() {
  if (!open_) return Result(ERROR_INVALID_PARAMETER);
  Registry& r = Registry::Get();
  try {
    r.Connect().Exec("COMMIT");
  } catch (const Failure& f) {
    return Result(f.code);  // still open: the destructor rolls back
  }
  --r.depth();
  open_ = false;
  r.mutex().unlock();
  return ERROR_SUCCESS;
}

}  // namespace vlt

// ---------------------------------------------------------------------------
// The Win32 calls

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  return CreateKey(hKey, lpSubKey, dwOptions, samDesired, lpSecurityAttributes, phkResult,
                   lpdwDisposition);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                        PHKEY phkResult, LPDWORD lpdwDisposition) {
  return CreateKey(hKey, WideArg(lpSubKey).get(), dwOptions, samDesired, lpSecurityAttributes,
                   phkResult, lpdwDisposition);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
  if (phkResult == nullptr) return Result(ERROR_INVALID_PARAMETER);
  *phkResult = nullptr;
  if (ulOptions != 0) return Result(ERROR_INVALID_PARAMETER);
  int64_t id = 0;
  REGSAM access = 0;
  LSTATUS rc = Call(Mode::kRead, [&](Connection& c) {
    access = GrantedAccess(samDesired, !c.read_only());
    if ((access & kWriteRights) && c.read_only()) Fail(ERROR_ACCESS_DENIED);
    id = Walk(c, Resolve(c, hKey, 0).id, lpSubKey);
  });
  if (rc != ERROR_SUCCESS) return rc;
  std::lock_guard lock(Registry::Get().mutex());
  *phkResult = Registry::Get().AddHandle(id, access);
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
  return RegOpenKeyExW(hKey, WideArg(lpSubKey).get(), ulOptions, samDesired, phkResult);
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  Registry& r = Registry::Get();
  std::lock_guard lock(r.mutex());
  OpenKey* key = r.FindHandle(hKey);
  if (key == nullptr) return Result(ERROR_INVALID_HANDLE);
  key->open = false;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) return Result(ERROR_INVALID_PARAMETER);
  ValueRow row;
  LSTATUS rc = ReadValue(hKey, lpValueName, &row);
  if (rc != ERROR_SUCCESS) return rc;
  return Deliver(row.type, row.data, lpType, lpData, lpcbData);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) return Result(ERROR_INVALID_PARAMETER);
  ValueRow row;
  LSTATUS rc = ReadValue(hKey, WideArg(lpValueName).get(), &row);
  if (rc != ERROR_SUCCESS) return rc;
  return Deliver(row.type, AnsiData(row.type, std::move(row.data)), lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  if (lpData == nullptr && cbData > 0) return Result(ERROR_NOACCESS);
  return WriteValue(hKey, lpValueName, dwType,
                    std::string_view(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0));
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  if (lpData == nullptr && cbData > 0) return Result(ERROR_NOACCESS);
  std::string_view data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
  return WriteValue(
      hKey, WideArg(lpValueName).get(), dwType,
      IsStringType(dwType) ? Utf16LeBytes(vlt::Utf8ToUtf16(data)) : std::string(data));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Call(Mode::kWrite, [&](Connection& c) {
    int64_t id = Resolve(c, hKey, KEY_SET_VALUE).id;
    if (!c.DeleteValue(id, View(lpValueName))) Fail(ERROR_FILE_NOT_FOUND);
    c.Touch(id);
  });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return RegDeleteValueW(hKey, WideArg(lpValueName).get());
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, false); }

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  return DeleteKey(hKey, WideArg(lpSubKey).get(), false);
}

LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey) { return DeleteKey(hKey, pszSubKey, true); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  if (lpSubKey != nullptr && *lpSubKey != 0) return DeleteKey(hKey, lpSubKey, true);
  return Call(Mode::kWrite, [&](Connection& c) {
    int64_t id = Resolve(c, hKey, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE).id;
    if (c.ProtectsTree(id, false)) Fail(ERROR_ACCESS_DENIED);
    c.DeleteTree(id, false);
    c.Touch(id);
  });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime) {
  return EnumKeyAs(hKey, dwIndex, lpName, lpcchName, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return EnumKeyAs(hKey, dwIndex, lpName, lpcchName, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return EnumValueAs(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return EnumValueAs(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  return QueryInfoKeyAs(hKey, lpClass, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                        lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                        lpftLastWriteTime);
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  return QueryInfoKeyAs(hKey, lpClass, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                        lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                        lpftLastWriteTime);
}
