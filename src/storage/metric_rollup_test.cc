/*
 * Checks the metric rollups at two levels. The first tests call the pure functions directly: value
 * to histogram bucket and back, histogram text, percentiles and the folding of one value into a
 * group. The others send batches through the projection fixture and compare the stored rows, so
 * they cover the segment ledger and the rebuild done when a projection is opened. Stored rows must
 * not depend on how values were split into segments or on whether they were folded incrementally
 * or rebuilt.
 */
#include "storage/metric_rollup.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/context.h"
#include "storage/projection_db.h"
#include "storage/projection_testutil.h"
#include "storage/storage_testutil.h"

namespace skelmir::storage {
namespace {

using testing::MetricBatch;
using testing::ProjectionFixture;
using testing::TestNow;

// For 1, log1p(1) * 64 is about 44.36, which rounds to 44 and gives bucket 45; a negative value
// mirrors the sign. 0.001 rounds to 0 and lands in bucket 1, apart from the exact zero in bucket
// 0.
TEST(MetricRollupTest, HistogramBuckets) {
  const std::vector<std::pair<double, int64_t>> cases = {
      {0, 0}, {1, 45}, {-1, -45}, {2, 71}, {0.001, 1}, {1e25, 3685}, {-1e25, -3685}};
  for (const auto& [value, want] : cases) EXPECT_EQ(MetricHistogramBucket(value), want) << value;
  EXPECT_EQ(MetricHistogramValue(0), 0);
  // Bucket 1 reads back as expm1(0 / 64), so tiny values such as 0.001 come back as 0.
  EXPECT_EQ(MetricHistogramValue(1), 0);
  EXPECT_DOUBLE_EQ(MetricHistogramValue(-65), -std::expm1(1.0));
}

TEST(MetricRollupTest, HistogramTextRoundTripsStrictly) {
  auto text = EncodeHistogram({{45, 2}, {71, 1}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "[{\"bucket\":45,\"count\":2},{\"bucket\":71,\"count\":1}]");
  auto bins = DecodeHistogram(*text);
  ASSERT_TRUE(bins.has_value());
  EXPECT_EQ(*bins, (HistogramBins{{45, 2}, {71, 1}}));
  // Whitespace after the array is accepted, while a second JSON value after it is refused below.
  EXPECT_TRUE(DecodeHistogram("[{\"bucket\":0,\"count\":1}]\n").has_value());
  // Buckets must be strictly ascending, so both the descending and the repeated pair fail. An
  // empty array is refused too, matching the encoder, which will not write one.
  for (const char* bad :
       {"[]", "null", "[{\"bucket\":0,\"count\":1,\"x\":1}]", "[{\"bucket\":0,\"count\":0}]",
        "[{\"bucket\":2,\"count\":1},{\"bucket\":1,\"count\":1}]",
        "[{\"bucket\":1,\"count\":1},{\"bucket\":1,\"count\":1}]",
        "[{\"bucket\":0,\"count\":1}] []", "[{\"bucket\":0}]"}) {
    auto decoded = DecodeHistogram(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error().message(), "metric histogram encoding is invalid");
  }
  EXPECT_EQ(EncodeHistogram({}).error().message(), "metric histogram bin count is invalid");
  EXPECT_EQ(EncodeHistogram({{1, 0}}).error().message(), "metric histogram count is invalid");
}

// With three values, q 0.5 gives rank ceil(1.5) = 2, still inside bucket 45, whose value is
// expm1(44 / 64). q 0.99 gives rank 3 and bucket 71, expm1(70 / 64). Results are therefore bucket
// values, not the original 1 and 2.
TEST(MetricRollupTest, Percentiles) {
  const HistogramBins bins = {{45, 2}, {71, 1}};
  EXPECT_EQ(HistogramPercentile(bins, 0.5), 0.9887374695822918);
  EXPECT_EQ(HistogramPercentile(bins, 0.99), 1.9854485393653558);
  EXPECT_FALSE(HistogramPercentile({}, 0.5).has_value());
}

TEST(MetricRollupTest, ValuesFoldTheSameHoweverTheyArrive) {
  const base::Time at = TestNow().Add(-base::kSecond);
  const std::string want =
      "2026-03-04T05:05:00.000000000Z|system.cpu|{}|3|3|4.0|1.0|2.0|[{\"bucket\":45,\"count\":2},"
      "{\"bucket\":71,\"count\":1}]";
  const std::string sql =
      "SELECT bucket_start,name,attributes_json,sample_count,value_count,value_sum,value_min,"
      "value_max,histogram_json FROM metric_rollups_5m";
  {
    SCOPED_TRACE("one segment, projected twice");
    ProjectionFixture f;
    f.Ingest(MetricBatch("web-01", 1, {1, 1, 2}, at));
    f.ProjectAll();
    // Clearing the mark makes the next pass take the segment again. The ledger must stop a second
    // fold, or the counts would be 6 instead of 3.
    testing::QueryControl(f.root(), "UPDATE segments SET projected_at=NULL");
    f.ProjectAll();
    EXPECT_EQ(f.Projection(sql), std::vector<std::string>{want});
  }
  {
    SCOPED_TRACE("two segments, two passes");
    ProjectionFixture f;
    f.Ingest(MetricBatch("web-01", 1, {1, 2}, at));
    f.ProjectAll();
    f.Ingest(MetricBatch("web-01", 2, {1}, at));
    f.ProjectAll();
    EXPECT_EQ(f.Projection(sql), std::vector<std::string>{want});
  }
}

// The values arrive out of time order: the second is half a second older, so it changes the count
// and sum but not the last value.
TEST(MetricRollupTest, LastValueIsTheLatestInstant) {
  MetricRollup group;
  const base::Time t = base::Time::Date(2024, 5, 1, 10, 0, 0, 0);
  AddMetricValue(group, t.Add(500 * base::kMillisecond), 1);
  AddMetricValue(group, t, 2);
  EXPECT_EQ(group.last_value, 1);
  EXPECT_EQ(group.last_timestamp, "2024-05-01T10:00:00.500000000Z");
  AddMetricValue(group, t.Add(500 * base::kMillisecond), 3);  // same text: later wins
  EXPECT_EQ(group.last_value, 3);
  EXPECT_EQ(group.min, 1);
  EXPECT_EQ(group.max, 3);
}

TEST(MetricRollupTest, RebuildAtStateZeroMatchesIncrementalRows) {
  ProjectionFixture f;
  const base::Time at = TestNow().Add(-base::kSecond);
  f.Ingest(MetricBatch("web-01", 1, {1, 2, 3}, at, "a", {{"direction", "in"}, {"host", "h"}}));
  // Ten minutes is longer than a bucket, so this batch cannot share a row with the first one.
  f.Ingest(MetricBatch("web-01", 2, {4}, at.Add(-10 * base::kMinute), "a", {{"direction", "in"}}));
  f.Ingest(MetricBatch("web-01", 3, {-5, 0.25}, at, "b"));
  f.ProjectAll();
  const std::string rows = "SELECT * FROM metric_rollups_5m ORDER BY bucket_start,name";
  const std::string ledger = "SELECT COUNT(*) FROM metric_rollup_segments";
  const auto incremental = f.Projection(rows);
  ASSERT_EQ(incremental.size(), 3u);
  const auto segments = f.Projection(ledger);

  auto db = OpenProjection(base::Context(), f.ProjectionPath());
  ASSERT_TRUE(db.has_value());
  // An interrupted earlier rebuild: state 0 with stray rows.
  ASSERT_TRUE(db->Exec("UPDATE storage_projection_state SET metric_rollup_version=0;"
                       "UPDATE metric_rollups_5m SET sample_count=99,value_count=99")
                  .has_value());
  // The rebuild runs inside OpenProjection, so the file has to be opened again for state 0 to be
  // noticed.
  ASSERT_TRUE(db->Close().has_value());
  auto reopened = OpenProjection(base::Context(), f.ProjectionPath());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(f.Projection(rows), incremental);
  EXPECT_EQ(f.Projection(ledger), segments);
  EXPECT_EQ(f.Projection("SELECT metric_rollup_version FROM storage_projection_state"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace skelmir::storage
