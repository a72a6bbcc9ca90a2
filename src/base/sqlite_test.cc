/*
 * Exercises the SQLite wrapper against real database files in a temporary directory, from opening
 * and binding through caching, transactions and cancellation to read-only access and pooling. A
 * test opens a connection, drives it through calls that return a result or an error, then reads
 * the outcome back with one-value queries. Where isolation matters, a second connection to the
 * same file shows what has really been committed or locked. The cancellation test pairs short
 * deadlines with statements that run for a long time.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "testutil/temp_dir.h"

namespace skelmir::base {
namespace {

using std::chrono::steady_clock;
using testutil::ScopedTempDir;

// Statements that keep SQLite busy for seconds, far longer than the tests let
// them run; bounded so that a missed interruption fails instead of hanging.
constexpr const char* kLongQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000000) "
    "SELECT count(*) FROM n";
// Adds up to five million rows, so a cancellation can arrive when part of them is already written
// and must be undone.
constexpr const char* kLongInsert =
    "INSERT INTO t WITH RECURSIVE n(i) AS "
    "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000000) SELECT i FROM n";

// lstat reports on the path itself and not on a link's target. The mask drops the file type and
// keeps the permission bits, so the result compares directly with 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads one integer or text value with a single-row query.
int64_t QueryInt(SqliteDb& db, const char* sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  // EXPECT only records a failure, and ASSERT cannot be used in a function that returns a value,
  // so this return keeps the failed result from being dereferenced.
  if (!st) return -1;
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return st->ColumnInt64(0);
}

std::string QueryText(SqliteDb& db, const char* sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return "";
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  // The text leaves as an owning string, because the statement is destroyed on return.
  return st->ColumnText(0);
}

// gtest builds a new fixture for each test, so the name db.sqlite can be used again without
// meeting an older file. The fixture outlives the locals of a test body, so connections close
// before tmp_ removes the directory.
class SqliteTest : public testing::Test {
 protected:
  SqliteDb OpenOrDie(const std::string& path) {
    auto db = SqliteDb::Open(path);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return std::move(*db);
  }
  ScopedTempDir tmp_;
};

TEST_F(SqliteTest, OpenSetsPragmasAndCreatesPrivateFiles) {
  // A umask of 0 takes no bits away, so the 0600 modes seen below come from the opening code and
  // not from the environment.
  mode_t old = ::umask(0);
  std::string path = tmp_.Path("control.sqlite");
  {
    SqliteDb db = OpenOrDie(path);
    EXPECT_EQ(QueryText(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(QueryInt(db, "PRAGMA synchronous"), 2);  // FULL
    EXPECT_EQ(QueryInt(db, "PRAGMA foreign_keys"), 1);
    // In milliseconds: a locked database is waited for up to five seconds.
    EXPECT_EQ(QueryInt(db, "PRAGMA busy_timeout"), 5000);
    // In WAL mode this write brings the -wal and -shm files into being. SQLite removes them when
    // the last connection closes, so their modes are checked inside the block.
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)").has_value());
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
  }
  ::umask(old);

  // A symbolic link to a valid database is refused.
  ASSERT_EQ(::symlink(path.c_str(), tmp_.Path("link.sqlite").c_str()), 0);
  EXPECT_FALSE(SqliteDb::Open(tmp_.Path("link.sqlite")).has_value());
  // Opening creates a missing file but not a missing parent directory.
  EXPECT_FALSE(SqliteDb::Open(tmp_.Path("missing-dir/x.sqlite")).has_value());

  // A database in memory has no file to protect, yet gets the same foreign-key setting.
  auto memory = SqliteDb::Open(":memory:");
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(QueryInt(*memory, "PRAGMA foreign_keys"), 1);
}

TEST_F(SqliteTest, BindsAndReadsEveryType) {
  SqliteDb db = OpenOrDie(tmp_.Path("db.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE v(i, d, t, b, n)").has_value());
  // SQLite gives a named parameter the next free number, so :text, @blob and $null are 3, 4 and 5.
  // The leading character belongs to the name when binding.
  auto insert = db.Prepare("INSERT INTO v VALUES (?1, ?2, :text, @blob, $null)");
  ASSERT_TRUE(insert.has_value());

  // The rows hold both int64 limits, a text with an embedded NUL (built with length 3, or it would
  // end after the a), multi-byte text, an empty text and an empty blob.
  struct Row {
    int64_t i;
    double d;
    std::string text;
    std::vector<uint8_t> blob;
  } rows[] = {
      {std::numeric_limits<int64_t>::min(), -0.5, std::string("a\0b", 3), {0, 1, 255}},
      {std::numeric_limits<int64_t>::max(), 1e300, "héllo ✓", {}},
      {0, 0.1, "", {0}},
  };
  // One prepared statement serves all three rows. SQLite refuses to bind to a statement that has
  // been stepped and not reset, so Run has to leave it ready for new values.
  for (const Row& r : rows) {
    ASSERT_TRUE(insert->BindInt64(1, r.i).has_value());
    ASSERT_TRUE(insert->BindDouble(2, r.d).has_value());
    ASSERT_TRUE(insert->BindText(":text", r.text).has_value());
    ASSERT_TRUE(insert->BindBlob("@blob", r.blob).has_value());
    ASSERT_TRUE(insert->BindNull("$null").has_value());
    ASSERT_TRUE(insert->Run().has_value());
    EXPECT_EQ(db.Changes(), 1);
  }
  // The table has no INTEGER PRIMARY KEY, so the three inserts get rowids 1, 2 and 3.
  EXPECT_EQ(db.LastInsertRowid(), 3);

  // typeof(b) makes SQLite report the storage class itself, which an empty vector alone would not
  // reveal.
  auto select = db.Prepare("SELECT i, d, t, b, n, typeof(b) FROM v ORDER BY rowid");
  ASSERT_TRUE(select.has_value());
  EXPECT_EQ(select->ColumnCount(), 6);
  // Columns count from 0, while parameters count from 1.
  EXPECT_EQ(select->ColumnName(2), "t");
  for (const Row& r : rows) {
    auto row = select->Step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(select->ColumnInt64(0), r.i);
    EXPECT_EQ(select->ColumnType(1), SqliteType::kFloat);
    EXPECT_EQ(select->ColumnDouble(1), r.d);
    EXPECT_EQ(select->ColumnText(2), r.text);
    EXPECT_EQ(select->ColumnTextView(2), r.text);
    EXPECT_EQ(select->ColumnBlob(3), r.blob);
    EXPECT_EQ(select->ColumnText(5), "blob");  // an empty blob is not NULL
    EXPECT_TRUE(select->IsNull(4));
    EXPECT_EQ(select->ColumnType(4), SqliteType::kNull);
    EXPECT_FALSE(select->IsNull(0));
  }
  // The end of the rows is a successful Step that yields false, not an error.
  auto done = select->Step();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);

  // Bytes given as a string bind as a blob too.
  auto blob = db.Prepare("SELECT typeof(?1), length(?1)");
  ASSERT_TRUE(blob->BindBlob(1, std::string_view("\x01\x02", 2)).has_value());
  ASSERT_TRUE(*blob->Step());
  EXPECT_EQ(blob->ColumnText(0), "blob");
  EXPECT_EQ(blob->ColumnInt64(1), 2);

  // An empty view without storage is empty text, never NULL.
  auto text = db.Prepare("SELECT typeof(?1), length(?1)");
  ASSERT_TRUE(text->BindText(1, std::string_view()).has_value());
  ASSERT_TRUE(*text->Step());
  EXPECT_EQ(text->ColumnText(0), "text");
  EXPECT_EQ(text->ColumnInt64(1), 0);

  // The statement has five parameters, so index 9 is out of range. An unknown name fails too
  // instead of being ignored.
  EXPECT_FALSE(insert->BindInt64(9, 1).has_value());
  EXPECT_FALSE(insert->BindText(":missing", "x").has_value());
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatementAndExecRunsScripts) {
  SqliteDb db = OpenOrDie(tmp_.Path("db.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE a(x); -- comment\n CREATE TABLE b(y);\n").has_value());
  // Only white space and comments may follow the statement. A second statement is refused rather
  // than silently dropped, and blank text holds no statement to prepare.
  EXPECT_TRUE(db.Prepare("SELECT 1; -- trailing comment\n").has_value());
  EXPECT_FALSE(db.Prepare("SELECT 1; SELECT 2").has_value());
  EXPECT_FALSE(db.Prepare("   ").has_value());
  EXPECT_FALSE(db.Prepare("SELEC 1").has_value());
  // A failing script stops at the failing statement.
  EXPECT_FALSE(db.Exec("INSERT INTO a VALUES (1); INSERT INTO nope VALUES (2); "
                       "INSERT INTO a VALUES (3)")
                   .has_value());
  // Outside a transaction each statement of the script commits by itself, so row 1 stays, while
  // row 3 is never reached.
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM a"), 1);
}

TEST_F(SqliteTest, CachedStatementsAreReusedResetAndUnbound) {
  SqliteDb db = OpenOrDie(tmp_.Path("db.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3)").has_value());
  constexpr const char* kSql = "SELECT x FROM t WHERE x>=? ORDER BY x";
  // Outlives the block below just to compare addresses, which shows whether the same Statement
  // object is lent again.
  Statement* first = nullptr;
  {
    auto a = db.PrepareCached(kSql);
    ASSERT_TRUE(a.has_value());
    // The inner star opens the result, the outer one the lease, and the ampersand takes the
    // address of the Statement behind it.
    first = &**a;
    ASSERT_TRUE((*a)->BindInt64(1, 2).has_value());
    ASSERT_TRUE(*(*a)->Step());
    EXPECT_EQ((*a)->ColumnInt64(0), 2);
    // The same text while the first is still lent: a statement of its own.
    auto b = db.PrepareCached(kSql);
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(&**b, first);
    ASSERT_TRUE((*b)->BindInt64(1, 1).has_value());
    ASSERT_TRUE(*(*b)->Step());
    EXPECT_EQ((*b)->ColumnInt64(0), 1);
    // Returned mid-row: the next borrower must not continue from there.
  }
  {
    auto again = db.PrepareCached(kSql);
    ASSERT_TRUE(again.has_value());
    // Locals die in reverse order, so b went back before a, and the next borrower still gets the
    // statement that a held.
    EXPECT_EQ(&**again, first);
    // Bindings were cleared: x >= NULL matches nothing.
    EXPECT_FALSE(*(*again)->Step());
    (*again)->Reset();
    // The Reset above has to come first, since the statement was stepped to its end and SQLite
    // would refuse the new value.
    ASSERT_TRUE((*again)->BindInt64(1, 2).has_value());
    ASSERT_TRUE(*(*again)->Step());
    EXPECT_EQ((*again)->ColumnInt64(0), 2);
  }
  // A write on another connection is visible: no read stays open.
  SqliteDb other = OpenOrDie(tmp_.Path("db.sqlite"));
  ASSERT_TRUE(other.Exec("INSERT INTO t VALUES (0)").has_value());
  {
    auto count = db.PrepareCached("SELECT count(*) FROM t");
    ASSERT_TRUE(count.has_value() && *(*count)->Step());
    // Three rows from the start and one from the other connection make 4. A read left open by a
    // returned statement would hold this connection to its older snapshot, and the count would be
    // 3.
    EXPECT_EQ((*count)->ColumnInt64(0), 4);
  }
  EXPECT_FALSE(db.PrepareCached("SELEC 1").has_value());
  EXPECT_FALSE(db.PrepareCached("SELECT 1; SELECT 2").has_value());
  // Cached statements never keep the connection from closing.
  EXPECT_TRUE(db.Close().has_value());
}

TEST_F(SqliteTest, ConstraintAndBusyErrorsAreRecognisable) {
  std::string path = tmp_.Path("db.sqlite");
  SqliteDb db = OpenOrDie(path);
  ASSERT_TRUE(db.Exec("CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
                      "CREATE TABLE c(pid INTEGER NOT NULL REFERENCES p(id));"
                      "INSERT INTO p VALUES (1, 'a')")
                  .has_value());
  // A repeated primary key counts as a unique violation just like a repeated name. NOT NULL and
  // foreign-key failures match the wider constraint error alone.
  struct Case {
    const char* sql;
    bool unique;
  } cases[] = {
      {"INSERT INTO p VALUES (2, 'a')", true},
      {"INSERT INTO p VALUES (1, 'b')", true},
      {"INSERT INTO p VALUES (3, NULL)", false},
      {"INSERT INTO c VALUES (42)", false},  // foreign keys are enforced
  };
  for (const Case& c : cases) {
    Status s = db.Exec(c.sql);
    ASSERT_FALSE(s.has_value()) << c.sql;
    EXPECT_TRUE(Is(s.error(), ErrSqliteConstraint)) << c.sql;
    EXPECT_EQ(Is(s.error(), ErrSqliteUnique), c.unique) << c.sql << ": " << s.error().message();
    EXPECT_FALSE(s.error().message().empty());
  }

  SqliteDb other = OpenOrDie(path);
  // Without a wait the second writer fails at once instead of after the default five seconds.
  ASSERT_TRUE(other.Exec("PRAGMA busy_timeout=0").has_value());
  // An immediate transaction takes the write lock when it begins, not at its first write, so two
  // of them collide before any data is touched.
  auto writer = db.BeginImmediate();
  ASSERT_TRUE(writer.has_value());
  auto second = other.BeginImmediate();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrSqliteBusy)) << second.error().message();
  // Readers are not blocked by the writer in WAL mode.
  auto reader = other.Begin();
  ASSERT_TRUE(reader.has_value());
  // The refused inserts left nothing behind, so the row from the setup is the only one.
  EXPECT_EQ(QueryInt(other, "SELECT count(*) FROM p"), 1);
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  SqliteDb db = OpenOrDie(tmp_.Path("db.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t(x)").has_value());
  {
    auto tx = db.BeginImmediate();
    ASSERT_TRUE(tx.has_value());
    // SQLite switches autocommit off while an explicit transaction is open, so this flag tells
    // whether one is.
    EXPECT_FALSE(db.InAutocommit());
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1)").has_value());
  }  // destroyed without Commit
  EXPECT_TRUE(db.InAutocommit());
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t"), 0);

  auto tx = db.BeginImmediate();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (2)").has_value());
  // The move hands over the duty to end the transaction. The source must then count as closed, or
  // its destructor could roll back what the new owner is doing.
  Transaction moved = std::move(*tx);
  EXPECT_FALSE(tx->open());
  ASSERT_TRUE(moved.Commit().has_value());
  EXPECT_FALSE(moved.open());
  // Committing twice is reported as an error, not taken as a harmless repeat.
  EXPECT_FALSE(moved.Commit().has_value());
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t"), 1);

  auto explicit_rollback = db.Begin();
  ASSERT_TRUE(db.Exec("DELETE FROM t").has_value());
  ASSERT_TRUE(explicit_rollback->Rollback().has_value());
  // The DELETE was undone, so the row with 2 is back.
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, ContextEndsRunningStatements) {
  SqliteDb db = OpenOrDie(tmp_.Path("db.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t(x)").has_value());

  // Deadline during a query.
  auto start = steady_clock::now();
  // The 30 ms already run while the statement is being prepared, but only Step is given the
  // context.
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 30 * kMillisecond);
  auto endless = db.Prepare(kLongQuery);
  ASSERT_TRUE(endless.has_value());
  auto row = endless->Step(timed);
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(Is(row.error(), ErrDeadlineExceeded)) << row.error().message();
  // The limit is far above 30 ms, so a slow machine does not fail the test.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  // The statement object lives until the test ends, so it is reset here rather than left part-way
  // through its query.
  endless->Reset();
  cancel_timed();

  // Cancellation from another thread during a write inside a transaction:
  // nothing of the write remains and the connection stays usable.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto tx = db.BeginImmediate(ctx);
    ASSERT_TRUE(tx.has_value());
    // The init-capture copies cancel, because before C++20 a lambda cannot capture a structured
    // binding by its plain name.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      cancel();
    });
    Status s = db.Exec(kLongInsert, ctx);
    // Joined before any ASSERT can leave the function: destroying a std::thread that is still
    // joinable ends the process.
    canceller.join();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrCanceled)) << s.error().message();
  }
  // When an INSERT inside a transaction is interrupted, SQLite rolls the whole transaction back
  // itself, so tx may find nothing left to undo at the end of its block. Either way autocommit
  // must be on again.
  EXPECT_TRUE(db.InAutocommit());
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t"), 0);

  // An already-ended context fails before running anything.
  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  Status s = db.Exec("INSERT INTO t VALUES (1)", done);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
  // Beginning a transaction obeys the context too, so a caller that has given up gets none.
  EXPECT_FALSE(db.BeginImmediate(done).has_value());
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t"), 0);
}

TEST_F(SqliteTest, TableColumnsListsNamesInOrder) {
  SqliteDb db = OpenOrDie(tmp_.Path("db.sqlite"));
  // The quote in the table name and the space in a column name check that names are passed on
  // intact.
  ASSERT_TRUE(db.Exec("CREATE TABLE \"odd'name\"(b, a, \"c d\")").has_value());
  auto cols = db.TableColumns("odd'name");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(*cols, (std::vector<std::string>{"b", "a", "c d"}));
  auto none = db.TableColumns("missing'); DROP TABLE x; --");
  // The odd name is matched as plain text and fits no table, which gives an empty list and not an
  // error.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(SqliteTest, ReadOnlyOpensEscapeTheUri) {
  // A raw ? would start the query part of the URI and a raw # its fragment, so they become %3F and
  // %23, and % itself becomes %25. Slashes stay. The letter é is the two UTF-8 bytes C3 A9,
  // escaped one by one as %C3%A9.
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/data/projection.sqlite", "file:///data/projection.sqlite?mode=ro"},
      {"/a b/c%d?e#f.db", "file:///a%20b/c%25d%3Fe%23f.db?mode=ro"},
      {"/x/é", "file:///x/%C3%A9?mode=ro"},
      {"/k=v;a&b@c+d,e$:~", "file:///k=v;a&b@c+d,e$:~?mode=ro"},
  };
  for (const Case& c : cases) EXPECT_EQ(SqliteDb::ReadOnlyUri(c.path), c.uri);

  // A real file whose name needs every escape.
  std::string path = tmp_.Path("we%ird?name#1.sqlite");
  {
    SqliteDb db = OpenOrDie(path);
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (7)").has_value());
  }
  // The writer closed with its block. As the last connection it moved the WAL content into the
  // main file, where this open finds it.
  auto ro = SqliteDb::OpenReadOnly(path);
  ASSERT_TRUE(ro.has_value()) << ro.error().message();
  EXPECT_EQ(QueryInt(*ro, "SELECT x FROM t"), 7);
  EXPECT_FALSE(ro->Exec("INSERT INTO t VALUES (8)").has_value());

  EXPECT_FALSE(SqliteDb::OpenReadOnly(tmp_.Path("missing.sqlite")).has_value());
  // A failed read-only open must not leave a new, empty file behind.
  EXPECT_NE(::access(tmp_.Path("missing.sqlite").c_str(), F_OK), 0);
}

TEST_F(SqliteTest, PoolHandsOutEachConnectionOnce) {
  auto pool = SqlitePool::Open(tmp_.Path("db.sqlite"), 2);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->size(), 2);
  auto a = (*pool)->Acquire();
  auto b = (*pool)->Acquire();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(&**a, &**b);

  // Both connections are lent, so a third Acquire can only wait until its deadline.
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20 * kMillisecond);
  auto none = (*pool)->Acquire(timed);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrDeadlineExceeded));
  cancel_timed();

  // A leftover transaction is rolled back when the connection comes back.
  ASSERT_TRUE((*a)->Exec("CREATE TABLE t(x)").has_value());
  // This BEGIN has no Transaction object to end it, so the clean-up falls to the pool.
  ASSERT_TRUE((*a)->Exec("BEGIN; INSERT INTO t VALUES (1)").has_value());
  SqliteDb* first = &**a;
  // The lambda is mutable so that it can move its captured lease into gone, whose destruction at
  // the end of the body gives the connection back.
  std::thread releaser([lease = std::move(*a)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto gone = std::move(lease);
  });
  auto waited = (*pool)->Acquire();  // blocks until the release
  releaser.join();
  ASSERT_TRUE(waited.has_value());
  // b still holds the other connection, so the released one is the only one that can arrive here.
  EXPECT_EQ(&**waited, first);
  EXPECT_TRUE((*waited)->InAutocommit());
  // The table was created before BEGIN and therefore survives; the insert does not.
  EXPECT_EQ(QueryInt(**waited, "SELECT count(*) FROM t"), 0);

  EXPECT_FALSE(SqlitePool::Open(tmp_.Path("db.sqlite"), 0).has_value());
}

}  // namespace
}  // namespace skelmir::base
