/*
 * Exercises version naming, value indexing, activation of a version and the errors for malformed
 * metadata. The central test projects data under version 1, builds version 2 inside one
 * transaction, then ingests more, so rows from the bulk build and rows from the per-observation
 * indexer end up in one table and can be compared. The remaining tests are independent of each
 * other and use either their own fixture or an in-memory database.
 */
#include "storage/projection_versions.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "storage/projection_db.h"
#include "storage/projection_testutil.h"
#include "storage/storage_testutil.h"

namespace skelmir::storage {
namespace {

using testing::AttributeBatch;
using testing::ProjectionFixture;
using testing::QueryRows;

// Covers both ends of the accepted range, 2 and 999999, and the values just outside it. Version 1
// is refused because it has no index table.
TEST(ProjectionVersionsTest, IndexTableNames) {
  EXPECT_EQ(ProjectionIndexTable(2).value(), "indexed_fields_v000002");
  EXPECT_EQ(ProjectionIndexTable(999999).value(), "indexed_fields_v999999");
  for (int64_t bad : {int64_t{1}, int64_t{1000000}, int64_t{0}}) {
    auto name = ProjectionIndexTable(bad);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().message(), "indexed projection version is invalid");
  }
}

TEST(ProjectionVersionsTest, IndexValue) {
  struct Case {
    std::string value;
    std::string type;
    std::optional<IndexedValue> want;
  };
  // Numeric types keep the text as it was written and add the parsed number, so "5.0" stays "5.0"
  // beside 5. Booleans and times are rewritten to one spelling instead: "T" becomes "true", and
  // 05:04:05 at +02:00 becomes 03:04:05 in UTC with nine fraction digits.
  const std::vector<Case> cases = {
      {"a b", "string", IndexedValue{"a b", std::nullopt}},
      {"42", "integer", IndexedValue{"42", 42}},
      // Integers read as the query matcher reads any number.
      {"5.0", "integer", IndexedValue{"5.0", 5}},
      {"1e3", "integer", IndexedValue{"1e3", 1000}},
      {"500abc", "integer", std::nullopt},
      {"1.5", "float", IndexedValue{"1.5", 1.5}},
      {"1.5", "duration", IndexedValue{"1.5", 1.5}},
      {"NaN", "float", std::nullopt},
      {"Inf", "float", std::nullopt},
      {"T", "boolean", IndexedValue{"true", std::nullopt}},
      {"0", "boolean", IndexedValue{"false", std::nullopt}},
      {"yes", "boolean", std::nullopt},
      {"2026-01-02T05:04:05+02:00", "time",
       IndexedValue{"2026-01-02T03:04:05.000000000Z", std::nullopt}},
      {"yesterday", "time", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(IndexValue(c.value, c.type), c.want) << c.value << " " << c.type;
}

// The descriptor is filled by position, so the argument order must follow the fields of
// schema::Descriptor. The last one is the projection version, which has to match the version the
// row is stored under.
schema::Descriptor Indexed(const std::string& field, const std::string& type, int64_t version) {
  return schema::Descriptor{1,          "logs", field,  type,  "",       "A reviewed field.",
                            "internal", "low",  "exact", "raw", version};
}

TEST(ProjectionVersionsTest, BuildAndIncrementalIndexAgree) {
  ProjectionFixture f;
  // The first batch yields three index rows, not four: two for customer.tier and one for retries,
  // because "x" does not read as an integer.
  f.Ingest(AttributeBatch("web-01", "s", 1,
                          {{{"customer.tier", "gold"}, {"retries", "3"}},
                           {{"customer.tier", "silver"}, {"retries", "x"}}}));
  f.ProjectAll();
  EXPECT_EQ(f.Projection("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'indexed_fields%'"),
            std::vector<std::string>{"0"});

  // Activate version 2 the way an activation does: rows, index build, switch.
  const std::vector<schema::Descriptor> descriptors = {Indexed("customer.tier", "string", 2),
                                                       Indexed("retries", "integer", 2)};
  {
    auto db = OpenProjection(base::Context(), f.ProjectionPath());
    ASSERT_TRUE(db.has_value());
    auto tx = db->BeginImmediate();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db->Exec("INSERT INTO projection_versions VALUES(2,'t','t')").has_value());
    for (const auto& d : descriptors) {
      ASSERT_TRUE(db->Exec("INSERT INTO projection_descriptors VALUES(2,'logs','" + d.field +
                           "','" + d.ToJson() + "')")
                      .has_value());
    }
    // The build sees the two observations already projected, and its count must match the three
    // indexable values among them.
    auto rows = BuildProjectionIndex(base::Context(), *db, 2, descriptors);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(*rows, 3);
    // The switch shares the transaction with the index build, so other connections see either
    // version 1 or a complete version 2.
    ASSERT_TRUE(db->Exec("UPDATE projection_state SET active_version=2").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
    // SQLite stores NULL in sql for the indexes it creates itself for key constraints, so this
    // condition leaves just the explicitly created ones.
    EXPECT_EQ(QueryRows(*db, "SELECT name FROM sqlite_master WHERE tbl_name="
                             "'indexed_fields_v000002' AND type='index' AND sql IS NOT NULL "
                             "ORDER BY name"),
              (std::vector<std::string>{"indexed_fields_v000002_exact",
                                        "indexed_fields_v000002_number",
                                        "indexed_fields_v000002_record"}));
  }
  auto active = f.store().ActiveDescriptors(base::Context(), "org-1");
  ASSERT_TRUE(active.has_value()) << active.error().message();
  EXPECT_EQ(active->version, 2);
  EXPECT_EQ(active->descriptors, descriptors);

  // New observations are indexed as they are projected, once.
  f.Ingest(AttributeBatch("web-01", "s", 2, {{{"customer.tier", "gold"}, {"retries", "4"}}}));
  f.ProjectAll();
  // Clearing projected_at makes both segments pending again, so the next pass projects
  // observations that already have index rows.
  testing::QueryControl(f.root(), "UPDATE segments SET projected_at=NULL");
  f.ProjectAll();
  // Five rows are expected: three from the build and two from sequence 2. A repeat that added rows
  // would show up as duplicates here.
  EXPECT_EQ(f.Projection("SELECT field,sequence,record_index,value_text,value_number FROM "
                         "indexed_fields_v000002 ORDER BY field,sequence,record_index"),
            (std::vector<std::string>{"customer.tier|1|0|gold|NULL", "customer.tier|1|1|silver|NULL",
                                      "customer.tier|2|0|gold|NULL", "retries|1|0|3|3.0",
                                      "retries|2|0|4|4.0"}));
}

// Nothing has been ingested, so the organization has no projection yet; that reads as version 1
// with an empty registry, not as an error. A malformed identifier still fails.
TEST(ProjectionVersionsTest, ActiveDescriptorsWithoutProjection) {
  ProjectionFixture f;
  auto active = f.store().ActiveDescriptors(base::Context(), "org-1");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->version, 1);
  EXPECT_TRUE(active->registry.empty());
  auto bad = f.store().ActiveDescriptors(base::Context(), "../x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid organization identifier");
}

TEST(ProjectionVersionsTest, ActiveProjectionRefusesBadRows) {
  struct Case {
    std::string sql;
    std::string want;
  };
  // A well-formed descriptor that says version 3 but is stored under version 1, to show that the
  // two must agree.
  const std::string wrong_version = Indexed("a.b", "string", 3).ToJson();
  const std::vector<Case> cases = {
      {"INSERT INTO projection_descriptors VALUES(1,'logs','a.b','{}')",
       "active projection descriptor is invalid"},
      {"INSERT INTO projection_descriptors VALUES(1,'logs','a.b','" + wrong_version + "')",
       "active projection descriptor is invalid"},
      {"PRAGMA foreign_keys=OFF; UPDATE projection_state SET active_version=0",
       "active projection version is invalid"},
  };
  // Each case starts from a fresh database, so the one bad statement is the sole cause of the
  // error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto db = base::SqliteDb::Open(":memory:");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(EnsureProjectionMetadata(base::Context(), *db).has_value());
    ASSERT_TRUE(db->Exec(c.sql).has_value());
    auto active = ReadActiveProjection(base::Context(), *db);
    ASSERT_FALSE(active.has_value());
    EXPECT_EQ(active.error().message(), c.want);
  }
}

}  // namespace
}  // namespace skelmir::storage
