#include "db.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace pendula::devserver {

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    throw DbError(std::string("prepare failed: ") + sqlite3_errmsg(db));
}

Stmt::~Stmt() {
  sqlite3_finalize(stmt_);
}

static void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw DbError(std::string("bind failed: ") + sqlite3_errmsg(db));
}

Stmt& Stmt::bind(int index, int64_t value) {
  check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, double value) {
  check_bind(db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, std::string_view value) {
  check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int index, Null) {
  check_bind(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}
Stmt& Stmt::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, Null{});
}
Stmt& Stmt::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind(index, Null{});
}
Stmt& Stmt::bind_blob(int index, std::string_view bytes) {
  check_bind(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(std::string("step failed: ") + sqlite3_errmsg(db_));
}

void Stmt::run() {
  while (step()) {
  }
}

bool Stmt::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
int64_t Stmt::int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Stmt::real(int col) const {
  return sqlite3_column_double(stmt_, col);
}
std::string Stmt::text(int col) const {
  auto p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

Db::Db(const std::string& path) {
  // The file holds password and token hashes: readable by its owner only. SQLite gives its
  // -wal and -shm files the same mode.
  if (!path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("cannot open database " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
}

Db::~Db() {
  sqlite3_close(db_);
}

void Db::exec(std::string_view sql) {
  std::string copy(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, copy.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError(msg);
  }
}

Transaction::Transaction(Db& db) : db_(db) {
  db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

namespace {

void add_column_if_absent(Db& db, const std::string& table, const std::string& column,
                          const std::string& type) {
  auto info = db.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  info.bind_all(table, column);
  if (info.step()) return;
  db.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + type);
}

}  // namespace

void open_schema(Db& db) {
  db.exec("PRAGMA journal_mode=WAL");
  // FULL: a commit is on disk before the reply goes out, not merely in the WAL buffer.
  db.exec("PRAGMA synchronous=FULL");
  db.exec("PRAGMA foreign_keys=ON");
  db.exec(R"SQL(
CREATE TABLE IF NOT EXISTS organizations (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  full_name TEXT NOT NULL,
  password_hash TEXT,
  terms_accepted_ms INTEGER,
  privacy_accepted_ms INTEGER,
  terms_version TEXT,
  created_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS memberships (
  user_id TEXT NOT NULL REFERENCES users(id),
  org_id TEXT NOT NULL REFERENCES organizations(id),
  role TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, org_id)
);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES organizations(id),
  name TEXT NOT NULL,
  code TEXT NOT NULL,
  client_name TEXT NOT NULL,
  screenshot_interval_mins INTEGER NOT NULL,
  blur_screenshots INTEGER NOT NULL,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id),
  name TEXT NOT NULL,
  priority TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sign_in_tokens (
  token_hash TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  full_name TEXT NOT NULL,
  password_hash TEXT,
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL,
  used_ms INTEGER
);
CREATE TABLE IF NOT EXISTS time_entries (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  org_id TEXT NOT NULL REFERENCES organizations(id),
  project_id TEXT REFERENCES projects(id),
  task_id TEXT REFERENCES tasks(id),
  notes TEXT NOT NULL,
  is_billable INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER,
  last_heartbeat_ms INTEGER,
  heartbeat_count INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  idem_key TEXT,
  stop_idem_key TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS time_entries_one_running
  ON time_entries(user_id) WHERE end_ms IS NULL;
CREATE INDEX IF NOT EXISTS time_entries_by_user ON time_entries(user_id, org_id, end_ms);
CREATE TABLE IF NOT EXISTS activities (
  id TEXT PRIMARY KEY,
  time_entry_id TEXT NOT NULL REFERENCES time_entries(id),
  app_name TEXT NOT NULL,
  window_title TEXT NOT NULL,
  duration_seconds REAL NOT NULL,
  category TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  idem_key TEXT
);
CREATE TABLE IF NOT EXISTS screenshots (
  id TEXT PRIMARY KEY,
  time_entry_id TEXT NOT NULL REFERENCES time_entries(id),
  activity_score REAL NOT NULL,
  mouse_events INTEGER NOT NULL,
  keyboard_events INTEGER NOT NULL,
  is_blurred INTEGER NOT NULL,
  byte_length INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  image BLOB NOT NULL,
  created_ms INTEGER NOT NULL,
  idem_key TEXT
);
CREATE TABLE IF NOT EXISTS idempotency (
  principal TEXT NOT NULL,
  idem_key TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  request_hash TEXT NOT NULL,
  status INTEGER NOT NULL,
  body TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY (principal, idem_key, method, path)
);
)SQL");
  // Files written before these columns existed are kept: the columns are added, empty.
  add_column_if_absent(db, "time_entries", "idem_key", "TEXT");
  add_column_if_absent(db, "time_entries", "stop_idem_key", "TEXT");
  add_column_if_absent(db, "activities", "idem_key", "TEXT");
  add_column_if_absent(db, "screenshots", "idem_key", "TEXT");
}

}  // namespace pendula::devserver
