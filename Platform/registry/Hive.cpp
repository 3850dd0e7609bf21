// Emulated store: each hive is one SQLite database file (linked from SQLCipher, used without a key).
#include "Platform/registry/Hive.h"

#include <sqlcipher/sqlite3.h>

#include <cstdlib>

#include <unistd.h>
#include <fcntl.h>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace win::reg {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name TEXT NOT NULL,"
    " uname TEXT NOT NULL,"
    " written INTEGER NOT NULL,"
    " flags INTEGER NOT NULL DEFAULT 0,"
    " sd BLOB);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, uname);"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " uname TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_name ON vals(key, uname);";

// How hard a commit pushes to the disk: $ZELVO_REGISTRY_SYNC = full, normal (the default) or
// off. Off still keeps every commit whole when a process dies; only a host crash may cost it.
// Throwaway test machines use it.
const char* SyncPragma() {
  const char* s = std::getenv("ZELVO_REGISTRY_SYNC");
  std::string v = s ? s : "";
  if (v == "off") return "PRAGMA synchronous=OFF;";
  if (v == "full") return "PRAGMA synchronous=FULL;";
  return "PRAGMA synchronous=NORMAL;";
}

std::uint64_t Now() { return FileTimeToUInt64(GetSystemTimeAsFileTime()); }

DWORD Utf16Length(std::string_view s) { return static_cast<DWORD>(Utf8ToUtf16(s).size()); }

std::string Text(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
           : std::string();
}

std::vector<BYTE> Blob(sqlite3_stmt* st, int col) {
  const BYTE* p = static_cast<const BYTE*>(sqlite3_column_blob(st, col));
  int n = sqlite3_column_bytes(st, col);
  return p && n > 0 ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
}

}  // namespace

DWORD WinErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// A prepared statement from the hive's cache, reset and cleared when the scope ends.
class Hive::Stmt {
 public:
  Stmt(Hive& h, const char* sql) : st_(h.Prepare(sql)) {}
  ~Stmt() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  Stmt& Bind(int i, std::int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view s) {
    if (st_) sqlite3_bind_text(st_, i, s.data() ? s.data() : "", static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const BYTE* p, std::size_t n) {
    // A zero-length blob must not bind as NULL.
    static const BYTE kEmpty = 0;
    if (st_) sqlite3_bind_blob(st_, i, p && n ? p : &kEmpty, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }

 private:
  sqlite3_stmt* st_;
};

DWORD Hive::Open(const std::filesystem::path& file, bool create, std::unique_ptr<Hive>* out) {
  std::unique_ptr<Hive> h(new Hive());
  h->file_ = file;
  bool exists = ::access(file.c_str(), F_OK) == 0;
  if (!exists && !create) return ERROR_FILE_NOT_FOUND;
  if (exists && ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0) return ERROR_ACCESS_DENIED;
  // Who may write a hive is decided by its file's owner and mode, as Windows decides it by the
  // hive's security: a process that may not write the file opens it read-only.
  h->writable_ = !exists || ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
  int flags = (h->writable_ ? SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) : SQLITE_OPEN_READONLY) |
              SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  int rc = sqlite3_open_v2(file.c_str(), &h->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    DWORD err = WinErrorFromSqlite(rc);
    return err == ERROR_CANTOPEN ? ERROR_ACCESS_DENIED : err;
  }
  sqlite3_busy_timeout(h->db_, 20000);
  sqlite3_extended_result_codes(h->db_, 0);
  if (h->writable_) {
    // A rollback journal rather than WAL: readers need nothing but read access to the hive
    // file, which is what lets a standard user read a machine hive it may not write.
    if (DWORD e = h->Exec("PRAGMA journal_mode=TRUNCATE;")) return e;
    if (DWORD e = h->Exec(SyncPragma())) return e;
  }
  if (!exists) {
    if (DWORD e = h->Begin()) return e;
    DWORD e = h->Exec(kSchema);
    if (!e) {
      Stmt st(*h, "INSERT OR IGNORE INTO keys(id, parent, name, uname, written) VALUES(1, NULL, '', '', ?)");
      st.Bind(1, static_cast<std::int64_t>(Now()));
      if (st.Step() != SQLITE_DONE) e = h->Error(SQLITE_ERROR);
    }
    if (e) {
      h->Rollback();
      return e;
    }
    if (DWORD c = h->Commit()) return c;
  } else {
    // An existing file must be a hive.
    Stmt st(*h, "SELECT 1 FROM keys WHERE id=1");
    if (!st || st.Step() != SQLITE_ROW) return ERROR_BADDB;
  }
  *out = std::move(h);
  return ERROR_SUCCESS;
}

Hive::~Hive() {
  if (!db_) return;
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  sqlite3_close(db_);
}

sqlite3_stmt* Hive::Prepare(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
  stmts_[sql] = st;
  return st;
}

DWORD Hive::Exec(const char* sql) { return Error(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

DWORD Hive::Error(int rc) const {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return ERROR_SUCCESS;
  return WinErrorFromSqlite(rc);
}

DWORD Hive::Begin() {
  if (!writable_) return ERROR_ACCESS_DENIED;
  // The outermost level holds the write lock; inner levels are savepoints, so a step that
  // fails inside a larger transaction undoes only itself.
  std::string sql = depth_ == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT s" + std::to_string(depth_);
  if (DWORD e = Exec(sql.c_str())) return e;
  ++depth_;
  return ERROR_SUCCESS;
}

DWORD Hive::Commit() {
  if (depth_ == 0) return ERROR_SUCCESS;
  if (--depth_ > 0) return Exec(("RELEASE s" + std::to_string(depth_)).c_str());
  DWORD e = Exec("COMMIT");
  if (e) Exec("ROLLBACK");
  return e;
}

void Hive::Rollback() {
  if (depth_ == 0) return;
  if (--depth_ > 0) {
    std::string n = "s" + std::to_string(depth_);
    Exec(("ROLLBACK TO " + n + "; RELEASE " + n).c_str());
    return;
  }
  Exec("ROLLBACK");
}

bool Hive::KeyExists(KeyId id) {
  Stmt st(*this, "SELECT 1 FROM keys WHERE id=?");
  st.Bind(1, id);
  return st.Step() == SQLITE_ROW;
}

std::optional<KeyId> Hive::Child(KeyId parent, std::string_view name, int* flags) {
  Stmt st(*this, "SELECT id, flags FROM keys WHERE parent=? AND uname=?");
  st.Bind(1, parent).Bind(2, UpcaseName(name));
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  if (flags) *flags = sqlite3_column_int(st.get(), 1);
  return sqlite3_column_int64(st.get(), 0);
}

DWORD Hive::CreateChild(KeyId parent, std::string_view name, int flags, KeyId* out) {
  std::uint64_t now = Now();
  {
    Stmt st(*this, "INSERT INTO keys(parent, name, uname, written, flags, sd) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, (SELECT sd FROM keys WHERE id=?1))");
    st.Bind(1, parent).Bind(2, name).Bind(3, UpcaseName(name)).Bind(4, static_cast<std::int64_t>(now)).Bind(5, flags);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  *out = sqlite3_last_insert_rowid(db_);
  return Touch(parent);
}

bool Hive::HasChildren(KeyId id) {
  Stmt st(*this, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
  st.Bind(1, id);
  return st.Step() == SQLITE_ROW;
}

DWORD Hive::DeleteKey(KeyId id) {
  std::optional<KeyId> parent = Parent(id);
  {
    Stmt st(*this, "DELETE FROM vals WHERE key=?");
    st.Bind(1, id);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  {
    Stmt st(*this, "DELETE FROM keys WHERE id=?");
    st.Bind(1, id);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  return parent ? Touch(*parent) : ERROR_SUCCESS;
}

DWORD Hive::DeleteContents(KeyId id) {
  static const char* kVals =
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
      "DELETE FROM vals WHERE key IN t";
  static const char* kKeys =
      "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE parent=?1 UNION ALL "
      "SELECT k.id FROM keys k JOIN t ON k.parent=t.id) DELETE FROM keys WHERE id IN t";
  for (const char* sql : {kVals, kKeys}) {
    Stmt st(*this, sql);
    st.Bind(1, id);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  return Touch(id);
}

std::optional<KeyId> Hive::Parent(KeyId id) {
  Stmt st(*this, "SELECT parent FROM keys WHERE id=?");
  st.Bind(1, id);
  if (st.Step() != SQLITE_ROW || sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

DWORD Hive::Touch(KeyId id) {
  Stmt st(*this, "UPDATE keys SET written=? WHERE id=?");
  st.Bind(1, static_cast<std::int64_t>(Now())).Bind(2, id);
  return Error(st.Step());
}

std::optional<ValueRecord> Hive::GetValue(KeyId key, std::string_view name) {
  Stmt st(*this, "SELECT name, type, data FROM vals WHERE key=? AND uname=?");
  st.Bind(1, key).Bind(2, UpcaseName(name));
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return ValueRecord{Text(st.get(), 0), static_cast<DWORD>(sqlite3_column_int64(st.get(), 1)), Blob(st.get(), 2)};
}

DWORD Hive::SetValue(KeyId key, std::string_view name, DWORD type, const BYTE* data, std::size_t size) {
  // An existing value keeps its name and its place in the enumeration order.
  std::string uname = UpcaseName(name);
  int changed = 0;
  {
    Stmt st(*this, "UPDATE vals SET type=?, data=? WHERE key=? AND uname=?");
    st.Bind(1, static_cast<std::int64_t>(type)).BindBlob(2, data, size).Bind(3, key).Bind(4, uname);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
    changed = sqlite3_changes(db_);
  }
  if (changed == 0) {
    Stmt st(*this, "INSERT INTO vals(key, name, uname, type, data) VALUES(?, ?, ?, ?, ?)");
    st.Bind(1, key).Bind(2, name).Bind(3, uname).Bind(4, static_cast<std::int64_t>(type)).BindBlob(5, data, size);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  return Touch(key);
}

DWORD Hive::DeleteValue(KeyId key, std::string_view name) {
  {
    Stmt st(*this, "DELETE FROM vals WHERE key=? AND uname=?");
    st.Bind(1, key).Bind(2, UpcaseName(name));
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  return Touch(key);
}

std::optional<SubKeyRecord> Hive::SubKeyAt(KeyId key, DWORD index) {
  Stmt st(*this, "SELECT name, written FROM keys WHERE parent=? ORDER BY uname LIMIT 1 OFFSET ?");
  st.Bind(1, key).Bind(2, static_cast<std::int64_t>(index));
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return SubKeyRecord{Text(st.get(), 0), static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 1))};
}

std::vector<SubKeyRecord> Hive::SubKeys(KeyId key) {
  std::vector<SubKeyRecord> out;
  Stmt st(*this, "SELECT name, written FROM keys WHERE parent=? ORDER BY uname");
  st.Bind(1, key);
  while (st.Step() == SQLITE_ROW)
    out.push_back({Text(st.get(), 0), static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 1))});
  return out;
}

std::optional<ValueRecord> Hive::ValueAt(KeyId key, DWORD index) {
  // Values enumerate in the order they were first set, as a hive's value list keeps them.
  Stmt st(*this, "SELECT name, type, data FROM vals WHERE key=? ORDER BY id LIMIT 1 OFFSET ?");
  st.Bind(1, key).Bind(2, static_cast<std::int64_t>(index));
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return ValueRecord{Text(st.get(), 0), static_cast<DWORD>(sqlite3_column_int64(st.get(), 1)), Blob(st.get(), 2)};
}

KeyStats Hive::Stats(KeyId key) {
  KeyStats s;
  {
    Stmt st(*this, "SELECT name FROM keys WHERE parent=?");
    st.Bind(1, key);
    while (st.Step() == SQLITE_ROW) {
      ++s.subKeys;
      s.maxSubKeyLen = std::max(s.maxSubKeyLen, Utf16Length(Text(st.get(), 0)));
    }
  }
  {
    Stmt st(*this, "SELECT name, length(data) FROM vals WHERE key=?");
    st.Bind(1, key);
    while (st.Step() == SQLITE_ROW) {
      ++s.values;
      s.maxValueNameLen = std::max(s.maxValueNameLen, Utf16Length(Text(st.get(), 0)));
      s.maxValueLen = std::max(s.maxValueLen, static_cast<DWORD>(sqlite3_column_int64(st.get(), 1)));
    }
  }
  s.written = Written(key);
  return s;
}

std::uint64_t Hive::Written(KeyId key) {
  Stmt st(*this, "SELECT written FROM keys WHERE id=?");
  st.Bind(1, key);
  return st.Step() == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 0)) : 0;
}

std::optional<std::vector<BYTE>> Hive::Security(KeyId key) {
  Stmt st(*this, "SELECT sd FROM keys WHERE id=?");
  st.Bind(1, key);
  if (st.Step() != SQLITE_ROW || sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return std::nullopt;
  return Blob(st.get(), 0);
}

DWORD Hive::SetSecurity(KeyId key, const std::vector<BYTE>& sd) {
  Stmt st(*this, "UPDATE keys SET sd=? WHERE id=?");
  st.BindBlob(1, sd.data(), sd.size()).Bind(2, key);
  return Error(st.Step());
}

std::int64_t Hive::CountKeys() {
  Stmt st(*this, "SELECT count(*) FROM keys");
  return st.Step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
}

std::int64_t Hive::CountValues() {
  Stmt st(*this, "SELECT count(*) FROM vals");
  return st.Step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
}

DWORD Hive::CopyTo(const std::filesystem::path& file) {
  sqlite3* dst = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", db_, "main");
    if (b) {
      rc = sqlite3_backup_step(b, -1);
      sqlite3_backup_finish(b);
      rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    } else {
      rc = sqlite3_errcode(dst);
    }
  }
  if (dst) sqlite3_close(dst);
  return Error(rc);
}

DWORD Hive::Flush() {
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERROR_REGISTRY_IO_FAILED;
  int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0 ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

void Hive::Abandon() {
  // The connection belongs to the parent process: it is dropped without closing, as SQLite
  // asks of a child after fork().
  db_ = nullptr;
  stmts_.clear();
}

}  // namespace win::reg
