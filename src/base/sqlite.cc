#include "base/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"

namespace skelmir::base {

namespace sqlite_internal {

// One statement of a connection's cache and whether it is lent out.
struct CacheEntry {
  Statement statement;
  bool lent = false;
};

// Looks texts up by string_view without building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

struct Conn {
  sqlite3* db = nullptr;
  std::string path;
  // The context of the call currently executing SQL on this connection, read
  // by the progress handler; null when none.
  const Context* ctx = nullptr;
  // Statements of PrepareCached by their text; finalized before closing.
  std::unordered_map<std::string, std::unique_ptr<CacheEntry>, TextHash, std::equal_to<>> cache;
};

}  // namespace sqlite_internal

using sqlite_internal::Conn;

namespace {

// How many virtual machine steps run between two context checks.
constexpr int kProgressSteps = 1000;

int ProgressHandler(void* arg) {
  auto* conn = static_cast<Conn*>(arg);
  return conn->ctx != nullptr && conn->ctx->Done() ? 1 : 0;
}

// Makes `ctx` the connection's current context for one call.
class ContextScope {
 public:
  ContextScope(Conn* conn, const Context& ctx) : conn_(conn), prev_(conn->ctx) { conn->ctx = &ctx; }
  ~ContextScope() { conn_->ctx = prev_; }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Conn* conn_;
  const Context* prev_;
};

// The error for result code `rc` (extended codes are on): SQLite's message,
// with a category the callers can test.
Error SqliteError(const Conn* conn, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && conn != nullptr && conn->ctx != nullptr) {
    if (auto err = conn->ctx->Err(); !err) return err.error();
  }
  std::string msg =
      conn != nullptr && conn->db != nullptr ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc);
  // The connection's message may belong to a later call; keep the code's.
  if (conn != nullptr && conn->db != nullptr && sqlite3_extended_errcode(conn->db) != rc) {
    msg = sqlite3_errstr(rc);
  }
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::WithCause(std::move(msg), ErrSqliteBusy);
    case SQLITE_CONSTRAINT:
      if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return Error::WithCause(std::move(msg), ErrSqliteUnique);
      }
      return Error::WithCause(std::move(msg), ErrSqliteConstraint);
    default:
      return Error::New(std::move(msg));
  }
}

Status ContextError(const Context& ctx) {
  if (auto err = ctx.Err(); !err) return err;
  return Ok();
}

bool IsAsciiSafeInUriPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Turns off SQLite's global memory statistics before the library starts:
// they put every allocation of every connection behind one process-wide
// lock, so connections used by different threads would wait on each other.
// Nothing here reads them. (If the library was already started elsewhere the
// call is refused and the statistics stay on; only speed differs.)
void ConfigureLibraryOnce() {
  static const bool configured = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  static_cast<void>(configured);
}

Result<std::unique_ptr<Conn>> OpenConn(const std::string& name, int flags, std::string path) {
  ConfigureLibraryOnce();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail(msg);
  }
  sqlite3_extended_result_codes(db, 1);
  auto conn = std::make_unique<Conn>();
  conn->db = db;
  conn->path = std::move(path);
  sqlite3_progress_handler(db, kProgressSteps, ProgressHandler, conn.get());
  return conn;
}

}  // namespace

// ---- Statement ------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::CheckBind(int rc) {
  if (rc == SQLITE_OK) return Ok();
  if (rc == SQLITE_RANGE) return Fail("bind: parameter index out of range");
  return Fail(SqliteError(conn_, rc));
}

Result<int> Statement::ParamIndex(std::string_view name) const {
  std::string n(name);
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) return Fail(Sprintf("bind: no parameter named %s", n.c_str()));
  return index;
}

Status Statement::BindInt64(int index, int64_t value) {
  return CheckBind(sqlite3_bind_int64(stmt_, index, value));
}
Status Statement::BindDouble(int index, double value) {
  return CheckBind(sqlite3_bind_double(stmt_, index, value));
}
Status Statement::BindText(int index, std::string_view value) {
  // An empty view may have no storage; SQLite would bind that as NULL.
  const char* data = value.data() == nullptr ? "" : value.data();
  return CheckBind(
      sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::BindBlob(int index, std::span<const uint8_t> value) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  return CheckBind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}
Status Statement::BindBlob(int index, std::string_view bytes) {
  return BindBlob(index, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  bytes.size()));
}
Status Statement::BindNull(int index) { return CheckBind(sqlite3_bind_null(stmt_, index)); }

Status Statement::BindInt64(std::string_view name, int64_t value) {
  auto index = ParamIndex(name);
  if (!index) return Fail(index.error());
  return BindInt64(*index, value);
}
Status Statement::BindDouble(std::string_view name, double value) {
  auto index = ParamIndex(name);
  if (!index) return Fail(index.error());
  return BindDouble(*index, value);
}
Status Statement::BindText(std::string_view name, std::string_view value) {
  auto index = ParamIndex(name);
  if (!index) return Fail(index.error());
  return BindText(*index, value);
}
Status Statement::BindBlob(std::string_view name, std::span<const uint8_t> value) {
  auto index = ParamIndex(name);
  if (!index) return Fail(index.error());
  return BindBlob(*index, value);
}
Status Statement::BindBlob(std::string_view name, std::string_view bytes) {
  auto index = ParamIndex(name);
  if (!index) return Fail(index.error());
  return BindBlob(*index, bytes);
}
Status Statement::BindNull(std::string_view name) {
  auto index = ParamIndex(name);
  if (!index) return Fail(index.error());
  return BindNull(*index);
}

void Statement::ClearBindings() { sqlite3_clear_bindings(stmt_); }

Result<bool> Statement::Step(const Context& ctx) {
  if (auto s = ContextError(ctx); !s) return Fail(s.error());
  ContextScope scope(conn_, ctx);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(conn_, rc));
}

Status Statement::Run(const Context& ctx) {
  for (;;) {
    auto row = Step(ctx);
    if (!row) {
      Reset();
      return Fail(row.error());
    }
    if (!*row) break;
  }
  Reset();
  return Ok();
}

void Statement::Reset() { sqlite3_reset(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

SqliteType Statement::ColumnType(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return SqliteType::kInteger;
    case SQLITE_FLOAT:
      return SqliteType::kFloat;
    case SQLITE_TEXT:
      return SqliteType::kText;
    case SQLITE_BLOB:
      return SqliteType::kBlob;
    default:
      return SqliteType::kNull;
  }
}

bool Statement::IsNull(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

int64_t Statement::ColumnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::ColumnDouble(int index) const { return sqlite3_column_double(stmt_, index); }

int64_t Statement::ColumnBytes(int index) const { return sqlite3_column_bytes(stmt_, index); }

std::string Statement::ColumnText(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::string_view Statement::ColumnTextView(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::vector<uint8_t> Statement::ColumnBlob(int index) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return {};
  return std::vector<uint8_t>(data, data + size);
}

std::string Statement::Sql() const {
  const char* sql = sqlite3_sql(stmt_);
  return sql != nullptr ? sql : "";
}

// ---- CachedStatement ------------------------------------------------------

CachedStatement::CachedStatement(sqlite_internal::CacheEntry* entry)
    : entry_(entry), statement_(&entry->statement) {
  entry_->lent = true;
}

CachedStatement::CachedStatement(Statement own)
    : own_(std::make_unique<Statement>(std::move(own))), statement_(own_.get()) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)),
      own_(std::move(other.own_)),
      statement_(std::exchange(other.statement_, nullptr)) {}

CachedStatement::~CachedStatement() {
  if (entry_ == nullptr) return;
  // Ends any read the statement still holds open and drops the caller's
  // values before the next caller gets it.
  entry_->statement.Reset();
  entry_->statement.ClearBindings();
  entry_->lent = false;
}

// ---- Transaction ----------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // An abandoned transaction has nobody to report to; SQLite rolls back a
    // transaction it could not end when the connection closes.
    (void)Rollback();
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

// Nobody is left to report to (see operator= above).
Transaction::~Transaction() { (void)Rollback(); }

namespace {

// Runs a fixed statement with no context (commits and rollbacks must not be
// cut short by the caller's context).
Status ExecControl(Conn* conn, const char* sql) {
  Context background;
  ContextScope scope(conn, background);
  int rc = sqlite3_exec(conn->db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(conn, rc));
  return Ok();
}

}  // namespace

Status Transaction::Commit() {
  if (conn_ == nullptr) return Fail("sqlite: transaction is not open");
  Conn* conn = std::exchange(conn_, nullptr);
  if (sqlite3_get_autocommit(conn->db)) {
    // SQLite already rolled back (e.g. after an interrupted write).
    return Fail("sqlite: transaction was rolled back");
  }
  Status s = ExecControl(conn, "COMMIT");
  // The failed COMMIT is the error to report; the rollback only tidies up.
  if (!s && !sqlite3_get_autocommit(conn->db)) (void)ExecControl(conn, "ROLLBACK");
  return s;
}

Status Transaction::Rollback() {
  if (conn_ == nullptr) return Ok();
  Conn* conn = std::exchange(conn_, nullptr);
  if (sqlite3_get_autocommit(conn->db)) return Ok();
  return ExecControl(conn, "ROLLBACK");
}

// ---- SqliteDb -------------------------------------------------------------

SqliteDb::SqliteDb(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
SqliteDb::SqliteDb(SqliteDb&& other) noexcept = default;

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    // Close only fails while statements are open, and then SQLite frees the
    // handle once they are finalized: nothing is lost.
    (void)Close();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

// See operator= above.
SqliteDb::~SqliteDb() { (void)Close(); }

Result<SqliteDb> SqliteDb::Open(std::string_view path) {
  std::string p(path);
  const bool memory = p == ":memory:";
  if (!memory) {
    // Create the file ourselves so it is 0600 whatever the umask; SQLite
    // would create it 0644 minus the umask. Its -wal and -shm companions
    // take the database file's mode.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return Fail(ErrnoError("create", p, errno));
    }
  }
  auto conn = OpenConn(p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, p);
  if (!conn) return Fail(conn.error());
  SqliteDb db(std::move(*conn));
  Status s = db.Exec(
      "PRAGMA busy_timeout=5000;"
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      "PRAGMA foreign_keys=ON;");
  if (!s) return Fail(s.error());
  if (!memory) {
    auto st = db.Prepare("PRAGMA journal_mode");
    if (!st) return Fail(st.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    std::string mode = *row ? st->ColumnText(0) : "";
    if (mode != "wal") return Fail(Sprintf("sqlite: journal mode is %s, not wal", mode.c_str()));
  }
  return db;
}

std::string SqliteDb::ReadOnlyUri(std::string_view path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (unsigned char c : path) {
    if (IsAsciiSafeInUriPath(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.append(Sprintf("%%%02X", c));
    }
  }
  uri.append("?mode=ro");
  return uri;
}

Result<SqliteDb> SqliteDb::OpenReadOnly(std::string_view path) {
  // A reader reads every column of every row it returns: SQLite's own
  // connection mutex, taken on each of those calls, would cost as much as a
  // fair part of the read, and a connection is never used by two threads
  // at once anyway.
  auto conn = OpenConn(ReadOnlyUri(path),
                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                       std::string(path));
  if (!conn) return Fail(conn.error());
  // Through the C interface, not a PRAGMA: a reader that meets a checkpoint
  // waits briefly instead of failing at once.
  sqlite3_busy_timeout((*conn)->db, 5000);
  return SqliteDb(std::move(*conn));
}

Status SqliteDb::Close() {
  if (!conn_ || conn_->db == nullptr) return Ok();
  conn_->cache.clear();
  sqlite3* db = std::exchange(conn_->db, nullptr);
  int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return Ok();
  std::string msg = sqlite3_errmsg(db);
  // Statements are still open: let SQLite free the handle once they are.
  sqlite3_close_v2(db);
  return Fail(msg);
}

Status SqliteDb::Exec(std::string_view sql, const Context& ctx) {
  if (auto s = ContextError(ctx); !s) return s;
  ContextScope scope(conn_.get(), ctx);
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn_->db, next, static_cast<int>(end - next), &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(SqliteError(conn_.get(), rc));
    next = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      Error err = SqliteError(conn_.get(), rc);
      sqlite3_finalize(stmt);
      return Fail(std::move(err));
    }
    sqlite3_finalize(stmt);
  }
  return Ok();
}

Result<Statement> SqliteDb::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(SqliteError(conn_.get(), rc));
  if (stmt == nullptr) return Fail("sqlite: empty statement");
  Statement result(conn_.get(), stmt);
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(conn_->db, tail, static_cast<int>(end - tail), &extra, nullptr);
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra != nullptr) {
      return Fail("sqlite: more than one statement given to prepare");
    }
  }
  return result;
}

Result<CachedStatement> SqliteDb::PrepareCached(std::string_view sql) {
  auto found = conn_->cache.find(sql);
  if (found != conn_->cache.end() && !found->second->lent) {
    return CachedStatement(found->second.get());
  }
  auto st = Prepare(sql);
  if (!st) return Fail(st.error());
  if (found != conn_->cache.end() || conn_->cache.size() >= kStatementCacheSize) {
    return CachedStatement(std::move(*st));
  }
  auto entry = std::make_unique<sqlite_internal::CacheEntry>(std::move(*st));
  sqlite_internal::CacheEntry* lent = entry.get();
  conn_->cache.emplace(std::string(sql), std::move(entry));
  return CachedStatement(lent);
}

Result<Transaction> SqliteDb::BeginImmediate(const Context& ctx) {
  if (auto s = Exec("BEGIN IMMEDIATE", ctx); !s) return Fail(s.error());
  return Transaction(conn_.get());
}

Result<Transaction> SqliteDb::Begin(const Context& ctx) {
  if (auto s = Exec("BEGIN", ctx); !s) return Fail(s.error());
  return Transaction(conn_.get());
}

int64_t SqliteDb::Changes() const { return sqlite3_changes64(conn_->db); }

int64_t SqliteDb::LastInsertRowid() const { return sqlite3_last_insert_rowid(conn_->db); }

bool SqliteDb::InAutocommit() const { return sqlite3_get_autocommit(conn_->db) != 0; }

Result<std::vector<std::string>> SqliteDb::TableColumns(std::string_view table) {
  auto st = Prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  if (!st) return Fail(st.error());
  if (auto s = st->BindText(1, table); !s) return Fail(s.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    names.push_back(st->ColumnText(0));
  }
  return names;
}

sqlite3* SqliteDb::raw() const { return conn_ ? conn_->db : nullptr; }

const std::string& SqliteDb::path() const { return conn_->path; }

// ---- SqlitePool -----------------------------------------------------------

Result<std::unique_ptr<SqlitePool>> SqlitePool::Open(std::string_view path, int size) {
  return OpenWith(path, size, false);
}

Result<std::unique_ptr<SqlitePool>> SqlitePool::OpenReadOnly(std::string_view path, int size) {
  return OpenWith(path, size, true);
}

Result<std::unique_ptr<SqlitePool>> SqlitePool::OpenWith(std::string_view path, int size,
                                                         bool read_only) {
  if (size < 1) return Fail("sqlite: pool size must be at least 1");
  std::unique_ptr<SqlitePool> pool(new SqlitePool());
  for (int i = 0; i < size; ++i) {
    auto db = read_only ? SqliteDb::OpenReadOnly(path) : SqliteDb::Open(path);
    if (!db) return Fail(db.error());
    pool->all_.push_back(std::make_unique<SqliteDb>(std::move(*db)));
    pool->idle_.push_back(pool->all_.back().get());
  }
  return pool;
}

Result<SqlitePool::Lease> SqlitePool::Acquire(const Context& ctx) {
  if (auto s = ContextError(ctx); !s) return Fail(s.error());
  bool ended = false;  // guarded by mu_
  // Declared before the lock below, so it is stopped after the lock is
  // released (the callback takes the lock).
  DoneRegistration wake = ctx.OnDone([this, &ended] {
    std::lock_guard<std::mutex> lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  while (idle_.empty() && !ended) cv_.wait(lock);
  if (idle_.empty()) {
    lock.unlock();
    Status s = ContextError(ctx);
    return Fail(s ? Error::New("sqlite: pool wait ended") : s.error());
  }
  SqliteDb* db = idle_.back();
  idle_.pop_back();
  return Lease(this, db);
}

void SqlitePool::Release(SqliteDb* db) {
  // A holder that left a transaction open must not hand it to the next one.
  if (db->raw() != nullptr && !db->InAutocommit()) {
    if (Status s = db->Exec("ROLLBACK"); !s) {
      Logf("sqlite: rolling back an abandoned transaction on %s: %s", db->path().c_str(),
           s.error().message().c_str());
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(db);
  cv_.notify_one();
}

SqlitePool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->Release(db_);
}

}  // namespace skelmir::base
