// SQLite: RAII connections, statements, transactions and a small pool.
//
//   auto db = SqliteDb::Open("/data/control.sqlite");      // WAL, FULL sync...
//   if (!db) return Fail(Wrap("open control database", db.error()));
//   auto tx = db->BeginImmediate(ctx);                      // writers
//   if (!tx) return Fail(tx.error());
//   auto st = db->Prepare("INSERT INTO t(name) VALUES (?1)");
//   if (!st) return Fail(st.error());
//   if (auto s = st->BindText(1, name); !s) return s;
//   if (auto s = st->Run(ctx); !s) return s;               // tx rolls back
//   return tx->Commit();
//
// Errors carry SQLite's own message as their text (e.g. "UNIQUE constraint
// failed: t.name"); callers wrap them with their own prefix. A busy database
// Is ErrSqliteBusy, any constraint violation Is ErrSqliteConstraint and a
// UNIQUE or PRIMARY KEY violation also Is ErrSqliteUnique.
//
// Contexts: Step, Run, Exec and Begin* take a Context. While SQLite executes
// on behalf of that call, a progress handler ends the statement as soon as
// the context is done; the call then fails with the context's own error
// (Is ErrCanceled or ErrDeadlineExceeded). A transaction that saw such a
// failure is rolled back by its destructor. (Time spent waiting for a lock
// under busy_timeout is not interrupted.)
//
// Statements run over and over (a lookup on every request) come from the
// connection's own cache with PrepareCached: the first call prepares the
// text, later calls hand out the same statement again, reset and unbound.
// SQLite's process-wide memory statistics are turned off before the first
// connection opens, so connections on different threads do not serialize on
// their lock.
//
// Thread-safety: a SqliteDb and its Statements and Transactions belong to one
// thread at a time (use SqlitePool to share connections). Statements,
// CachedStatements and Transactions must be destroyed before the SqliteDb
// they came from.
#ifndef SKELMIR_BASE_SQLITE_H_
#define SKELMIR_BASE_SQLITE_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace skelmir::base {

inline const Error ErrSqliteBusy = Error::New("sqlite: database is locked");
inline const Error ErrSqliteConstraint = Error::New("sqlite: constraint failed");
inline const Error ErrSqliteUnique =
    Error::WithCause("sqlite: unique constraint failed", ErrSqliteConstraint);

namespace sqlite_internal {
struct Conn;
}  // namespace sqlite_internal

// The storage class of a column value in the current row.
enum class SqliteType { kInteger, kFloat, kText, kBlob, kNull };

// One prepared statement. Move-only; finalized on destruction.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding: indexes start at 1; names include their prefix (":name",
  // "@name", "$name"); an unknown name or index fails. Text and blobs are
  // copied. Bindings stay until rebound or ClearBindings().
  Status BindInt64(int index, int64_t value);
  Status BindDouble(int index, double value);
  Status BindText(int index, std::string_view value);
  Status BindBlob(int index, std::span<const uint8_t> value);
  Status BindBlob(int index, std::string_view bytes);
  Status BindNull(int index);
  Status BindInt64(std::string_view name, int64_t value);
  Status BindDouble(std::string_view name, double value);
  Status BindText(std::string_view name, std::string_view value);
  Status BindBlob(std::string_view name, std::span<const uint8_t> value);
  Status BindBlob(std::string_view name, std::string_view bytes);
  Status BindNull(std::string_view name);
  void ClearBindings();

  // Advances: true when a row is available, false when the statement is
  // done. After false or an error, call Reset() before stepping again.
  Result<bool> Step(const Context& ctx = Context());
  // Steps until done (for statements whose rows, if any, are not wanted),
  // then resets, so the statement can run again.
  Status Run(const Context& ctx = Context());
  // Rewinds to run again with the same bindings.
  void Reset();

  // Columns of the current row (index from 0). Text getters copy; a NULL
  // reads as 0, 0.0, "" or an empty blob.
  int ColumnCount() const;
  std::string ColumnName(int index) const;
  SqliteType ColumnType(int index) const;
  bool IsNull(int index) const;
  int64_t ColumnInt64(int index) const;
  double ColumnDouble(int index) const;
  std::string ColumnText(int index) const;
  // The text of a column without a copy: valid until the statement steps,
  // resets or is destroyed, or another getter converts the same column.
  std::string_view ColumnTextView(int index) const;
  std::vector<uint8_t> ColumnBlob(int index) const;
  // The size in bytes of a text or blob column, without copying it.
  int64_t ColumnBytes(int index) const;

  // The SQL text as prepared.
  std::string Sql() const;

 private:
  friend class SqliteDb;
  Statement(sqlite_internal::Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Result<int> ParamIndex(std::string_view name) const;
  Status CheckBind(int rc);

  sqlite_internal::Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace sqlite_internal {
struct CacheEntry;
}  // namespace sqlite_internal

// A statement lent by a connection's cache (SqliteDb::PrepareCached). Use it
// like a Statement through -> and *; when destroyed it is reset, its
// bindings are cleared and it goes back to the cache. Move-only.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  friend class SqliteDb;
  // Lends the cached statement of `entry`.
  explicit CachedStatement(sqlite_internal::CacheEntry* entry);
  // Holds a statement of its own (the cache is full, or its statement for
  // the same text is already lent); finalized on destruction.
  explicit CachedStatement(Statement own);

  sqlite_internal::CacheEntry* entry_ = nullptr;
  std::unique_ptr<Statement> own_;
  Statement* statement_ = nullptr;
};

// An open transaction. Commit() or Rollback() ends it; destroying it while
// still open rolls back (errors ignored). Move-only.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. On failure the transaction is rolled back and no longer open.
  Status Commit();
  // ROLLBACK (a no-op if SQLite already rolled it back).
  Status Rollback();
  bool open() const { return conn_ != nullptr; }

 private:
  friend class SqliteDb;
  explicit Transaction(sqlite_internal::Conn* conn) : conn_(conn) {}
  sqlite_internal::Conn* conn_ = nullptr;
};

// One connection. Move-only (a moved-from SqliteDb may only be destroyed or
// assigned to); closed on destruction.
class SqliteDb {
 public:
  // Read-write connection; a missing file is created with mode 0600 first
  // (never through a symbolic link). Sets journal_mode=WAL,
  // synchronous=FULL, foreign_keys=ON and busy_timeout=5000. ":memory:"
  // opens a private in-memory database with the same settings.
  static Result<SqliteDb> Open(std::string_view path);

  // Read-only connection through the URI "file://<escaped path>?mode=ro";
  // no PRAGMA is run. The file must exist. It is opened without SQLite's
  // per-connection mutex: using it from two threads at once, which the
  // thread-safety rule above already forbids, is undefined.
  static Result<SqliteDb> OpenReadOnly(std::string_view path);

  // The URI OpenReadOnly uses: "file://" + path with every byte outside
  // [A-Za-z0-9-._~$&+,/:;=@] written %XX (so "%", "?" and "#" are escaped)
  // + "?mode=ro".
  static std::string ReadOnlyUri(std::string_view path);

  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // Closes now and reports a failure. Idempotent.
  Status Close();

  // Runs a script of one or more statements separated by ";".
  Status Exec(std::string_view sql, const Context& ctx = Context());

  // Prepares exactly one statement (trailing text other than white space
  // and comments fails).
  Result<Statement> Prepare(std::string_view sql);

  // Like Prepare, but the statement is kept by the connection for the next
  // call with the same text, so each text is compiled once per connection.
  // For fixed texts only (the cache holds at most kStatementCacheSize of
  // them; texts beyond that, or a text whose statement is still lent out,
  // get a statement of their own, prepared as by Prepare). Same errors as
  // Prepare. Close() finalizes the cached statements.
  static constexpr size_t kStatementCacheSize = 128;
  Result<CachedStatement> PrepareCached(std::string_view sql);

  // BEGIN IMMEDIATE (writers: takes the write lock now, waiting up to the
  // busy timeout) or BEGIN (readers).
  Result<Transaction> BeginImmediate(const Context& ctx = Context());
  Result<Transaction> Begin(const Context& ctx = Context());

  // Rows changed by the last INSERT, UPDATE or DELETE; rowid of the last
  // INSERT.
  int64_t Changes() const;
  int64_t LastInsertRowid() const;

  // True outside an explicit transaction.
  bool InAutocommit() const;

  // Column names of `table` in order (empty if the table does not exist),
  // for idempotent schema steps such as "add column if missing".
  Result<std::vector<std::string>> TableColumns(std::string_view table);

  // The raw handle, for the rare call not wrapped here.
  sqlite3* raw() const;
  const std::string& path() const;

 private:
  explicit SqliteDb(std::unique_ptr<sqlite_internal::Conn> conn);
  std::unique_ptr<sqlite_internal::Conn> conn_;
};

// A fixed set of connections to one database file, handed out one at a time.
// A pool of size 1 is the usual "one connection guarded by a mutex" handle.
// Thread-safe. Leases must be returned (destroyed) before the pool.
class SqlitePool {
 public:
  // Opens `size` (>= 1) connections like SqliteDb::Open / OpenReadOnly.
  static Result<std::unique_ptr<SqlitePool>> Open(std::string_view path, int size);
  static Result<std::unique_ptr<SqlitePool>> OpenReadOnly(std::string_view path, int size);

  // Exclusive use of one connection until destroyed. Move-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), db_(other.db_) {
      other.pool_ = nullptr;
      other.db_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    SqliteDb& operator*() const { return *db_; }
    SqliteDb* operator->() const { return db_; }

   private:
    friend class SqlitePool;
    Lease(SqlitePool* pool, SqliteDb* db) : pool_(pool), db_(db) {}
    SqlitePool* pool_;
    SqliteDb* db_;
  };

  // Waits for a free connection; fails with the context's error if it ends
  // first.
  Result<Lease> Acquire(const Context& ctx = Context());

  int size() const { return static_cast<int>(all_.size()); }

 private:
  SqlitePool() = default;
  static Result<std::unique_ptr<SqlitePool>> OpenWith(std::string_view path, int size,
                                                      bool read_only);
  void Release(SqliteDb* db);

  std::vector<std::unique_ptr<SqliteDb>> all_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SqliteDb*> idle_;
};

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_SQLITE_H_
