/*
 * Checks which statuses are counted, how logs are grouped into rollup rows, how their bytes are
 * measured, and that a rebuild gives the same rows as projecting segment by segment. The first
 * test calls the status parser directly, and the byte test needs no more than an empty in-memory
 * database. The other two ingest and project a batch through the fixture, then compare the stored
 * rows as text with columns joined by "|".
 */
#include "storage/log_rollup.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "storage/projection_db.h"
#include "storage/projection_testutil.h"
#include "storage/storage_testutil.h"

namespace skelmir::storage {
namespace {

using testing::AttributeBatch;
using testing::ProjectionFixture;

// The cases sit on both sides of each limit: 99 and 1000 around the range, then a leading zero, a
// sign, a fraction, a space and letters. The last check shows that a "status" attribute does not
// stand in for "http.status_code".
TEST(LogRollupTest, OnlyCanonicalStatusesCount) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"100", true},  {"200", true},   {"999", true},   {"99", false},
      {"1000", false}, {"0200", false}, {"+200", false}, {"200.0", false},
      {" 200", false}, {"2xx", false},  {"", false},
  };
  for (const auto& [status, counted] : cases) {
    model::Observation o;
    o.attributes["http.status_code"] = status;
    EXPECT_EQ(CountedLogStatus(o).has_value(), counted) << status;
  }
  model::Observation alias;
  alias.attributes["status"] = "200";
  EXPECT_FALSE(CountedLogStatus(alias).has_value());
}

// Of six records four are counted: "0200" is not canonical and the last has no "http.status_code".
// The first two differ only in an absent and an empty route and must give two rows; the two "/a"
// records share one row with count 2.
TEST(LogRollupTest, RowsKeepAbsentAndEmptyRoutesApart) {
  ProjectionFixture f;
  model::Batch batch = AttributeBatch("web-01", "s", 1,
                                      {{{"http.status_code", "200"}},
                                       {{"http.status_code", "200"}, {"http.route", ""}},
                                       {{"http.status_code", "200"}, {"http.route", "/a"}},
                                       {{"http.status_code", "200"}, {"http.route", "/a"}},
                                       {{"http.status_code", "0200"}, {"http.route", "/a"}},
                                       {{"status", "500"}}});
  // One nanosecond before 05:05, so these two must stay in the 05:00 bucket and not be rounded up
  // into the next.
  batch.records[0].timestamp = base::Time::Date(2026, 3, 4, 5, 4, 59, 999999999);
  batch.records[1].timestamp = base::Time::Date(2026, 3, 4, 5, 4, 59, 999999999);
  f.Ingest(batch);
  f.ProjectAll();
  // Projecting the segment again counts nothing twice.
  testing::QueryControl(f.root(), "UPDATE segments SET projected_at=NULL");
  f.ProjectAll();
  const auto rows = f.Projection(
      "SELECT bucket_start,status,route,route_present,observation_count FROM "
      "log_status_route_rollups_5m ORDER BY bucket_start,route,route_present");
  const int64_t bucket = base::Time::Date(2026, 3, 4, 5, 0, 0, 0).Unix();
  const int64_t next = base::Time::Date(2026, 3, 4, 5, 5, 0, 0).Unix();
  EXPECT_EQ(rows, (std::vector<std::string>{
                      std::to_string(bucket) + "|200||0|1",
                      std::to_string(bucket) + "|200||1|1",
                      std::to_string(next) + "|200|/a|1|2",
                  }));
}

// Two records with one size must fail. The database has no tables, so the expected message also
// shows that the sizes are checked before any statement runs.
TEST(LogRollupTest, ByteEvidenceIsCheckedAndCountedInBytes) {
  auto db = base::SqliteDb::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  model::Batch batch = testing::LogBatch("web-01", "s", 1, 2);
  auto s = ProjectLogRollups(base::Context(), *db, std::string(64, 'a'), {1}, testing::TestScope(),
                             batch);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "log projection byte evidence is incomplete");

  model::Observation o;
  o.name = "\xc3\xa9";  // one character, two bytes
  const int64_t bytes = ProjectedObservationBytes(testing::TestScope(), batch, o, "t", 4);
  const model::Scope scope = testing::TestScope();
  // After the scope come "web-01" with 6 bytes, "s" with 1, "logs" with 4, the timestamp "t" with
  // 1, the name with 2 and the attributes with 4. Counting characters would give 1 for the name.
  EXPECT_EQ(bytes, static_cast<int64_t>(64 + scope.project_id.size() + scope.environment_id.size() +
                       scope.service_id.size() + 6 + 1 + 4 + 1 + 2 + 4));
}

TEST(LogRollupTest, RebuildAtStateZeroMatchesIncrementalRows) {
  ProjectionFixture f;
  model::Batch batch = AttributeBatch("web-01", "s", 1,
                                      {{{"http.status_code", "200"}, {"http.route", "/a"}},
                                       {{"http.status_code", "404"}},
                                       {{"http.status_code", "404"}, {"http.route", ""}},
                                       {{"http.status_code", "200"}, {"http.route", "/a"}}});
  // Moves the second "/a" record into the 04:55 bucket, so the batch makes four rows instead of
  // three. The fraction of nines also tests that the SQL bucket cuts it off as the C++ one does.
  batch.records[3].timestamp = base::Time::Date(2026, 3, 4, 4, 59, 59, 999999999);
  f.Ingest(batch);
  f.ProjectAll();
  const std::string rows = "SELECT * FROM log_status_route_rollups_5m ORDER BY 5,6,7,8";
  const auto incremental = f.Projection(rows);
  ASSERT_EQ(incremental.size(), 4u);
  {
    auto db = OpenProjection(base::Context(), f.ProjectionPath());
    ASSERT_TRUE(db.has_value());
    // Sets the state back to 0 and spoils the counts with 7, a value no row should have, so the
    // comparison below passes only if the rows were really rebuilt on the next open.
    ASSERT_TRUE(db->Exec("UPDATE log_rollup_state SET version=0; DELETE FROM log_rollup_segments;"
                         "UPDATE log_status_route_rollups_5m SET observation_count=7")
                    .has_value());
  }
  auto reopened = OpenProjection(base::Context(), f.ProjectionPath());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(f.Projection(rows), incremental);
  // The rebuild must also restore the ledger entry deleted above.
  EXPECT_EQ(f.Projection("SELECT COUNT(*) FROM log_rollup_segments"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(f.Projection("SELECT version FROM log_rollup_state"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace skelmir::storage
