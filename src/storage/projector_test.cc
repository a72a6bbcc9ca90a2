/*
 * Tests how waiting segments become observation and rollup rows, and how they are then marked as
 * done. A typical case ingests batches through the fixture, runs a projection pass and queries two
 * databases: the projection file for the rows written, and the control database for projected_at
 * and proposal evidence. A null projected_at keeps a segment in the queue, so the tests read it to
 * see what is left and clear it to force a repeat. The grouping case needs no store and works on
 * hand-built queue rows, while the last case drives the background loop from a second thread.
 */
#include "storage/projector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "storage/projection_db.h"
#include "storage/projection_testutil.h"
#include "storage/storage_testutil.h"

namespace skelmir::storage {
namespace {

using testing::AttributeBatch;
using testing::LogBatch;
using testing::ProjectionFixture;
using testing::QueryControl;
using testing::TestNow;

// Rows are compared whole, so a change in any listed column or its format fails here. Both records
// carry the same segment digest and differ in record_index and attributes: keys given as b, a are
// stored as a, b, and an empty set is stored as the JSON text null. The missing value is SQL NULL,
// while the trace, span and correlation columns hold empty text.
TEST(ProjectorTest, ProjectsRecordsAndAcknowledges) {
  ProjectionFixture f;
  auto ack = f.Ingest(AttributeBatch("web-01", "s", 1, {{{"b", "2"}, {"a", "1"}}, {}}));
  const ProjectionReport report = f.ProjectAll();
  EXPECT_EQ(report.projected_segments, 1);
  EXPECT_EQ(report.projected_records, 2);
  EXPECT_GT(report.projected_bytes, 0);
  EXPECT_EQ(f.Projection("SELECT organization_id,project_id,environment_id,service_id,source_id,"
                         "stream_id,sequence,record_index,signal,timestamp,name,severity,body,"
                         "value,trace_id,span_id,correlation_id,attributes_json,segment_digest "
                         "FROM observations ORDER BY record_index"),
            (std::vector<std::string>{
                "org-1|project-1|production|web|web-01|s|1|0|logs|2026-03-04T05:06:06.000000000Z|"
                "caddy.http.request|info|hello|NULL||||{\"a\":\"1\",\"b\":\"2\"}|" +
                    ack.digest,
                "org-1|project-1|production|web|web-01|s|1|1|logs|2026-03-04T05:06:06.000000000Z|"
                "caddy.http.request|info|hello|NULL||||null|" + ack.digest}));
  // The control row must be stamped as well, or the same segment would come back in the next pass.
  auto projected = QueryControl(f.root(), "SELECT projected_at IS NOT NULL FROM segments");
  EXPECT_EQ(projected, std::vector<std::string>{"1"});

  // Nothing pending: a zero report, no error, nothing opened.
  auto pass = f.store().ProjectPending(base::Context());
  EXPECT_FALSE(pass.error.has_value());
  EXPECT_EQ(pass.report, ProjectionReport{});
}

// The batch is ingested with a clock of noon on 2019-06-01, but the projecting call is not given
// that time. Checks repeated at projection must therefore not measure the batch against the
// present, or a segment already accepted could be refused later.
TEST(ProjectorTest, OldBatchesValidateAgainstTheirOwnTime) {
  ProjectionFixture f;
  const base::Time then = base::Time::Date(2019, 6, 1, 12, 0, 0, 0);
  model::Batch batch = LogBatch("web-01", "s", 1);
  batch.observed_at = then;
  batch.records[0].timestamp = then.Add(-base::kSecond);
  auto ack = f.store().Ingest(base::Context(), f.credential, batch, then);
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(f.ProjectAll().projected_segments, 1);
  EXPECT_EQ(f.Projection("SELECT timestamp FROM observations"),
            std::vector<std::string>{"2019-06-01T11:59:59.000000000Z"});
}

TEST(ProjectorTest, NothingPendingOpensNoProjection) {
  ProjectionFixture f;
  auto pass = f.store().ProjectPending(base::Context());
  EXPECT_FALSE(pass.error.has_value());
  EXPECT_EQ(pass.report, ProjectionReport{});
  // A nonzero result means the path cannot be reached: an idle pass must not create the directory
  // as a side effect.
  EXPECT_NE(::access((f.root() + "/organizations").c_str(), F_OK), 0);
}

// Only the scope's organization is set and catalog_organization_id stays empty, so grouping has to
// go by the scope. The digest is not unique: equal sizes in one organization give equal digests,
// as in the row of seventy below, and such entries must still count separately.
PendingProjection Pending(const std::string& organization, int64_t bytes) {
  PendingProjection p;
  p.digest = organization + std::to_string(bytes);
  p.uncompressed_bytes = bytes;
  p.scope.organization_id = organization;
  return p;
}

TEST(ProjectorTest, GroupsRespectTheirBounds) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    std::vector<PendingProjection> queue;
    std::vector<std::vector<int64_t>> want;  // per group, the sizes taken
  };
  std::vector<PendingProjection> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back(Pending("a", 1));
  // In the first case 1 MiB is taken, 40 MiB would make 41 and is passed over, and 2 MiB still
  // fits for a total of 3. In the second, 40 MiB is taken because it comes first, and after it not
  // even one byte fits. Of the seventy one-byte segments six are left out, not put in a second
  // group.
  const std::vector<Case> cases = {
      {"a smaller segment joins past a large one",
       {Pending("a", kMiB), Pending("a", 40 * kMiB), Pending("a", 2 * kMiB)},
       {{kMiB, 2 * kMiB}}},
      {"a large first segment goes alone", {Pending("a", 40 * kMiB), Pending("a", 1)}, {{40 * kMiB}}},
      {"exactly 32 MiB fits", {Pending("a", 16 * kMiB), Pending("a", 16 * kMiB)}, {{16 * kMiB, 16 * kMiB}}},
      {"sixty-four per group", seventy, {std::vector<int64_t>(64, 1)}},
      {"organizations in order of first appearance",
       {Pending("b", 1), Pending("a", 2), Pending("b", 3)},
       {{1, 3}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto groups = BoundedProjectionGroups(c.queue);
    // Fatal on a mismatch, because the loop below indexes c.want by group number.
    ASSERT_EQ(groups.size(), c.want.size());
    for (size_t i = 0; i < groups.size(); ++i) {
      std::vector<int64_t> sizes;
      int64_t total = 0;
      for (const auto& s : groups[i].segments) {
        sizes.push_back(s.uncompressed_bytes);
        total += s.uncompressed_bytes;
      }
      EXPECT_EQ(sizes, c.want[i]);
      // The stored total must cover the segments taken and leave out those passed over.
      EXPECT_EQ(groups[i].bytes, total);
    }
  }
}

// The first pass takes 64 of the 66 busy segments and both quiet ones, which also makes 66. That
// sum alone could hide a starved quiet organization, so the control query checks that the two left
// over belong to org-busy. The next passes take 2 and then 0.
TEST(ProjectorTest, BacklogIsProjectedInLargeGroups) {
  ProjectionFixture f;
  const std::string busy = testing::AddSource(f.store(), "src-busy", testing::TestScope("org-busy"));
  const std::string quiet =
      testing::AddSource(f.store(), "src-quiet", testing::TestScope("org-quiet"));
  for (int s = 1; s <= 66; ++s) f.Ingest(LogBatch("src-busy", "s", s, 1), busy);
  for (int s = 1; s <= 2; ++s) f.Ingest(LogBatch("src-quiet", "s", s, 1), quiet);
  // The backlog goes in one group of 64; the quiet organization beside it.
  EXPECT_EQ(f.ProjectAll().projected_segments, 66);
  EXPECT_EQ(QueryControl(f.root(), "SELECT organization_id,COUNT(*) FROM segments WHERE "
                                   "projected_at IS NULL GROUP BY organization_id"),
            std::vector<std::string>{"org-busy|2"});
  EXPECT_EQ(f.ProjectAll().projected_segments, 2);
  EXPECT_EQ(f.ProjectAll().projected_segments, 0);
}

TEST(ProjectorTest, GroupRowsAreInsertedInTimeOrder) {
  ProjectionFixture f;
  // Two segments whose records run backwards in time, the second older.
  for (uint64_t sequence = 1; sequence <= 2; ++sequence) {
    model::Batch batch = LogBatch("web-01", "s", sequence, 3);
    for (size_t j = 0; j < batch.records.size(); ++j) {
      // The cast comes before the minus because sequence is unsigned and negating it would wrap.
      // Sequence 1 gets offsets of -10, -11 and -12 seconds, sequence 2 gets -20, -21 and -22.
      batch.records[j].timestamp =
          TestNow().Add(-static_cast<int64_t>(10 * sequence + j) * base::kSecond);
    }
    f.Ingest(batch);
  }
  EXPECT_EQ(f.ProjectAll().projected_segments, 2);
  // The rowid order shows the order of insertion. The oldest record is 2/2 at -22 seconds and the
  // newest 1/0 at -10, so sorting has to span the whole group and not stop at segment borders.
  EXPECT_EQ(f.Projection("SELECT sequence||'/'||record_index FROM observations ORDER BY rowid"),
            (std::vector<std::string>{"2/2", "2/1", "2/0", "1/2", "1/1", "1/0"}));
}

TEST(ProjectorTest, RepeatedProjectionAfterLostAcknowledgementChangesNothing) {
  ProjectionFixture f;
  f.Ingest(AttributeBatch("web-01", "s", 1,
                          {{{"http.status_code", "200"}, {"customer.tier", "gold"}},
                           {{"http.status_code", "500"}}}));
  f.Ingest(testing::MetricBatch("web-01", 1, {1, 1, 2}, TestNow().Add(-base::kSecond)));
  EXPECT_EQ(f.ProjectAll().projected_segments, 2);
  // Folds the row count and the rollup sums into one result row. Rollups add up, so a second
  // projection that failed to notice the first would double these numbers even if the observation
  // rows stayed the same.
  const std::string totals =
      "SELECT (SELECT COUNT(*) FROM observations),(SELECT group_concat(observation_count||'/'||"
      "scanned_bytes) FROM log_status_route_rollups_5m),(SELECT group_concat(sample_count||'/'||"
      "value_sum||'/'||histogram_json) FROM metric_rollups_5m)";
  const auto before = f.Projection(totals);
  const auto evidence = QueryControl(f.root(), "SELECT observed_values FROM descriptor_proposals");
  EXPECT_EQ(evidence, std::vector<std::string>{"1"});

  // As if the control transaction had failed after the projection commit.
  testing::QueryControl(f.root(), "UPDATE segments SET projected_at=NULL");
  EXPECT_EQ(f.ProjectAll().projected_segments, 2);
  EXPECT_EQ(f.Projection(totals), before);
  EXPECT_EQ(QueryControl(f.root(), "SELECT observed_values FROM descriptor_proposals"), evidence);
  EXPECT_EQ(QueryControl(f.root(), "SELECT COUNT(*) FROM segments WHERE projected_at IS NULL"),
            std::vector<std::string>{"0"});
}

// Both segments belong to one organization and stream, so this also shows that a failed segment
// does not hold back its neighbour in the same pass.
TEST(ProjectorTest, UnreadableSegmentIsSetAsideAndLaterOnesProject) {
  ProjectionFixture f;
  const Ack first = f.Ingest(LogBatch("web-01", "s", 1));
  f.Ingest(LogBatch("web-01", "s", 2));
  const auto path = QueryControl(f.root(), "SELECT path FROM segments WHERE digest='" +
                                               first.digest + "'");
  ASSERT_EQ(path.size(), 1u);
  ASSERT_EQ(::unlink(path[0].c_str()), 0);

  auto pass = f.store().ProjectPending(base::Context());
  ASSERT_TRUE(pass.error.has_value());
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(pass.error->message().rfind("read pending projection segment: ", 0), 0u)
      << pass.error->message();
  EXPECT_EQ(pass.report.projected_segments, 1);
  EXPECT_EQ(f.Projection("SELECT sequence FROM observations"), std::vector<std::string>{"2"});

  auto status = f.store().OrganizationProjectionStatus(base::Context(), "org-1", TestNow());
  ASSERT_TRUE(status.has_value());
  // The segment that was set aside is still pending; the second counter is a part of the first,
  // not an addition to it.
  EXPECT_EQ(status->pending_segments, 1);
  EXPECT_EQ(status->set_aside_segments, 1);

  // Later passes skip it without an error.
  f.Ingest(LogBatch("web-01", "s", 3));
  EXPECT_EQ(f.ProjectAll().projected_segments, 1);
  pass = f.store().ProjectPending(base::Context());
  EXPECT_FALSE(pass.error.has_value());
}

TEST(ProjectorTest, ProjectedRollupGroupOverflowIsSetAside) {
  ProjectionFixture f;
  // Activate a descriptor that makes `region` a metric dimension.
  {
    // The descriptor is written straight into the projection file before anything is ingested, so
    // version 2 is already active when the pass computes its groups. The inner block ends the
    // handle's life before the store projects.
    auto db = OpenProjection(base::Context(), f.ProjectionPath());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    schema::Descriptor d{1,        "metrics", "region", "string", "",   "Cloud region.",
                         "public", "low",     "none",   "metric", 2};
    ASSERT_TRUE(db->Exec("INSERT INTO projection_versions VALUES(2,'x','x');"
                         "UPDATE projection_state SET active_version=2;"
                         "INSERT INTO projection_descriptors VALUES(2,'metrics','region','" +
                         d.ToJson() + "')")
                    .has_value());
  }
  // 1024 names in one bucket: admitted, but each name splits in two regions.
  model::Batch batch = testing::MetricBatch("web-01", 1, {}, TestNow());
  // 1024 names times two regions gives 2048 projected groups, twice the limit of 1024. All records
  // share one timestamp, so time adds no further groups.
  for (int i = 0; i < 1024; ++i) {
    for (const char* region : {"a", "b"}) {
      model::Observation o;
      o.timestamp = TestNow().Add(-base::kSecond);
      o.name = "m" + std::to_string(i);
      o.value = 1;
      o.attributes = {{"region", region}};
      batch.records.push_back(o);
    }
  }
  f.Ingest(batch);
  f.Ingest(testing::MetricBatch("web-01", 2, {1}, TestNow().Add(-base::kSecond)));
  auto pass = f.store().ProjectPending(base::Context());
  ASSERT_TRUE(pass.error.has_value());
  EXPECT_EQ(pass.error->message(), "metric batch exceeds 1024 projected rollup groups");
  EXPECT_EQ(pass.report.projected_segments, 1);
  // Only sequence 2 may appear: the refused batch must leave no observation rows behind, although
  // it was in the queue beside the good one.
  EXPECT_EQ(f.Projection("SELECT DISTINCT sequence FROM observations"),
            std::vector<std::string>{"2"});
}

// A zero time and a malformed organization are refused before an empty status is accepted as an
// answer, so a caller can tell bad input from an empty queue.
TEST(ProjectorTest, ProjectionStatus) {
  ProjectionFixture f;
  auto zero = f.store().OrganizationProjectionStatus(base::Context(), "org-1", base::Time());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "projection status time is required");
  auto bad = f.store().OrganizationProjectionStatus(base::Context(), "org/1", TestNow());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid organization identifier");

  auto empty = f.store().OrganizationProjectionStatus(base::Context(), "org-1", TestNow());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ProjectionStatus{});

  f.Ingest(LogBatch("web-01", "s", 1));  // committed at TestNow()
  struct Case {
    base::Time now;
    base::Duration lag;
  };
  // Ninety seconds after the commit the lag is 90 seconds. One second before it the difference
  // would be -1 second, and the status reports 0 instead.
  for (const Case& c : {Case{TestNow().Add(90 * base::kSecond), 90 * base::kSecond},
                        Case{TestNow().Add(-base::kSecond), 0}}) {
    auto status = f.store().ProjectionStatus(base::Context(), c.now);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->pending_segments, 1);
    EXPECT_GT(status->pending_bytes, 0);
    EXPECT_TRUE(status->oldest_committed.Equal(TestNow()));
    EXPECT_EQ(status->oldest_pending_lag, c.lag);
  }
}

TEST(ProjectorTest, RunProjectorWakesOnIngestAndStopsQuietly) {
  ProjectionFixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<int> errors{0};
  // The init-capture gives the thread its own ctx in place of the structured binding. The error
  // counter is atomic because the callback may run while the test thread is active.
  std::thread runner([&, ctx = ctx] {
    f.store().RunProjector(ctx, 60 * base::kSecond, [&](const base::Error&) { ++errors; });
  });
  // The first pass runs at once and finds nothing; the ingest wake starts
  // the next one long before the 60 s interval.
  f.Ingest(LogBatch("web-01", "s", 1, 5));
  // The 5 second limit is far below the 60 second interval, so a pass started by the timer cannot
  // make this test succeed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = f.store().ProjectionStatus(base::Context(), TestNow());
    ASSERT_TRUE(status.has_value());
    if (status->pending_segments == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.Projection("SELECT COUNT(*) FROM observations"), std::vector<std::string>{"5"});
  // Cancelling must come before the join, which waits for the loop to return. The counter is read
  // after the join, so an error reported during shutdown would be seen too.
  cancel();
  runner.join();
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace skelmir::storage
