// The identity tables and the storage engine's tables share control.sqlite,
// each with its own version chain, and neither disturbs the other.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "storage/control_schema.h"
#include "testutil/temp_dir.h"
#include "web/authsqlite/store.h"
#include "web/authsqlite/store_testutil.h"

namespace skelmir::authsqlite {
namespace {

// Name and SQL of every schema object, split by owner.
struct Objects {
  std::set<std::string> identity;
  std::set<std::string> storage;
};

// Ownership is decided by name alone: the hkt_ prefix or the exact name dovrane_web_migrations
// means identity, and everything else counts as storage.
Objects ReadObjects(base::SqliteDb& db) {
  Objects out;
  auto st = db.Prepare(
      "SELECT name, COALESCE(sql,'') FROM sqlite_master WHERE name NOT LIKE "
      "'sqlite_%'");
  EXPECT_TRUE(st);
  while (true) {
    auto row = st->Step();
    if (!row || !*row) break;
    std::string name = st->ColumnText(0);
    // The entry joins name and SQL, so a changed definition makes two sets differ even when the
    // names stay the same.
    std::string entry = name + "|" + st->ColumnText(1);
    if (name.rfind("hkt_", 0) == 0 || name == "dovrane_web_migrations") {
      out.identity.insert(entry);
    } else {
      out.storage.insert(entry);
    }
  }
  return out;
}

// Reads only the first column of the first row, so a table with extra rows needs its own COUNT
// check.
int64_t Scalar(base::SqliteDb& db, const char* sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st);
  auto row = st->Step();
  EXPECT_TRUE(row && *row) << sql;
  return st->ColumnInt64(0);
}

class SharedFileTest : public ::testing::TestWithParam<bool> {
 protected:
  // Must stay declared before dir_, whose initializer reads it; members are initialized in
  // declaration order.
  testutil::ScopedTempDir temp_dir_;
  const std::string dir_ = temp_dir_.path();
};

TEST_P(SharedFileTest, BothVersionChainsRunOnOneFile) {
  const bool storage_first = GetParam();
  const std::string path = dir_ + "/control.sqlite";
  // The store is destroyed when the lambda returns, which drops its connection pool before the
  // next step. A failed ASSERT leaves only the lambda, not the test.
  auto open_identity = [&] {
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().message();
  };
  auto migrate_storage = [&] {
    auto db = base::SqliteDb::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    auto ok = storage::MigrateControl(*db);
    ASSERT_TRUE(ok) << ok.error().message();
  };

  // With true, the identity schema is added to a file that already holds the storage tables; with
  // false, the storage chain meets existing identity tables.
  if (storage_first) {
    migrate_storage();
    open_identity();
  } else {
    open_identity();
    migrate_storage();
  }
  auto db = base::SqliteDb::Open(path);
  ASSERT_TRUE(db);
  const Objects first = ReadObjects(*db);
  // Counts the hkt_ objects plus dovrane_web_migrations, so adding or removing a table or index
  // changes this number.
  EXPECT_EQ(first.identity.size(), 38u);
  EXPECT_FALSE(first.storage.empty());
  EXPECT_EQ(Scalar(*db, "SELECT version FROM schema_version"), storage::kControlSchemaVersion);
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM dovrane_web_migrations"), 4);

  // Opening the identity store again leaves the storage engine's objects as
  // they were; running the storage chain again leaves the identity objects.
  open_identity();
  const Objects second = ReadObjects(*db);
  EXPECT_TRUE(second.storage == first.storage);
  EXPECT_TRUE(second.identity == first.identity);
  migrate_storage();
  const Objects third = ReadObjects(*db);
  EXPECT_TRUE(third.identity == first.identity);
  EXPECT_EQ(Scalar(*db, "SELECT version FROM schema_version"), storage::kControlSchemaVersion);
  // Scalar would read the first row even if the repeated run had added another, so the row count
  // is checked too.
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM dovrane_web_migrations"), 4);
}

// Bool() yields false and true, which covers both migration orders.
INSTANTIATE_TEST_SUITE_P(Order, SharedFileTest, ::testing::Bool());

}  // namespace
}  // namespace skelmir::authsqlite
