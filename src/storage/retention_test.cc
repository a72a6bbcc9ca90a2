// Retention runs, cold archival and retirement, and queries that read the
// archived segments back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/sqlite.h"
#include "query/errors.h"
#include "query/parse.h"
#include "segment/store.h"
#include "storage/projection_testutil.h"
#include "storage/query_testutil.h"
#include "storage/retention.h"
#include "storage/storage_testutil.h"

namespace skelmir::storage {
namespace {

using testing::MustParse;
using testing::OrgScope;
using testing::QueryBudget;

using base::Context;
using testing::QueryControl;
using testing::TestNow;

constexpr base::Duration kDay = 24 * base::kHour;

// Only hot data expires soon under this policy: raw records go after 7 days, while cold segments,
// rollups and evidence keep 30. A record 9 or 10 days old is therefore past the hot limit but
// inside the others.
RetentionPolicy Policy(bool delete_cold = false) {
  RetentionPolicy p;
  p.raw_logs_days = 7;
  p.raw_traces_days = 7;
  p.raw_metrics_days = 7;
  p.cold_raw_days = 30;
  p.delete_cold_raw = delete_cold;
  p.metric_rollups_days = 30;
  p.evidence_days = 30;
  return p;
}

// One record per entry of `times`, in that order. The generated batch takes its size from the
// list, so the loop overwrites every timestamp by index.
model::Batch LogsAt(const std::string& stream, uint64_t sequence,
                    const std::vector<base::Time>& times) {
  model::Batch batch =
      testing::LogBatch("web-01", stream, sequence, static_cast<int>(times.size()));
  for (size_t i = 0; i < times.size(); ++i) batch.records[i].timestamp = times[i];
  return batch;
}

// Lstat looks at the path itself, so a symbolic link would count as existing whatever it points
// to.
bool Exists(const std::string& path) { return base::Lstat(path).has_value(); }

// The tests drive the store through its public calls and then check three places: the control
// database, the projection and the files under the fixture's root. GoogleTest builds a new fixture
// object for each test, so no state carries over.
class RetentionTest : public ::testing::Test {
 protected:
  // For runs that must succeed. A failed run still returns its report beside the error, so tests
  // that expect a failure call ApplyRetention directly and inspect both.
  Store::RetentionRun Apply(const RetentionPolicy& policy, base::Time at = TestNow()) {
    Store::RetentionRun run = f_.store().ApplyRetention(Context(), policy, at);
    EXPECT_FALSE(run.error.has_value()) << run.error->message();
    return run;
  }
  // Returns the first matching row as text, with several columns joined by `|` and SQL nulls shown
  // as `NULL`. "gone" stands for a missing row, so a test can tell a removed segment from one with
  // empty columns.
  std::string Segment(const std::string& columns, const std::string& digest) {
    auto rows = QueryControl(f_.root(),
                             "SELECT " + columns + " FROM segments WHERE digest='" + digest + "'");
    return rows.empty() ? "gone" : rows[0];
  }
  // Builds the expected archive path independently of the stored row, from the stream, the
  // sequence and the digest. It fits only logs of org-1 from web-01; another organization or
  // source needs its own path.
  std::string ColdPath(const Ack& ack, const std::string& stream = "old") {
    return f_.root() + "/cold/org-1/logs/web-01/" + stream + "/" +
           segment::SegmentFileName(ack.sequence, ack.digest);
  }
  // The query runs at TestNow(), so its window is measured from the same fixed instant as the
  // records' ages and not from the wall clock.
  base::Result<query::Result> Query(const std::string& text, query::Budget budget = QueryBudget()) {
    auto ast = query::Parse(text, 1000);
    EXPECT_TRUE(ast.has_value());
    return f_.store().Query(Context(), *ast, OrgScope(), budget, TestNow());
  }

  testing::ProjectionFixture f_;
};

TEST_F(RetentionTest, ArchivesExpiredSegmentsThatQueriesStillRead) {
  const Ack old =
      f_.Ingest(LogsAt("old", 1, {TestNow().Add(-10 * kDay), TestNow().Add(-9 * kDay)}));
  // This segment straddles the cut-off: its first record is past 7 days and its second is an hour
  // old. The newer record must keep the whole segment hot.
  const Ack fresh = f_.Ingest(
      LogsAt("new", 1, {TestNow().Add(-9 * kDay - base::kHour), TestNow().Add(-base::kHour)}));
  f_.ProjectAll();
  // The path has to be read before the run, because archival rewrites it in the row.
  const std::string hot = Segment("path", old.digest);

  Store::RetentionRun run = Apply(Policy());
  EXPECT_EQ(run.report.organizations, 1);
  // Both records of the old segment and the expired one of the fresh segment leave the projection,
  // 2 + 1 = 3. Projected records expire one by one, segments only as a whole, hence one archived
  // segment below.
  EXPECT_EQ(run.report.projected_observations_removed, 3);
  EXPECT_EQ(run.report.raw_segments_archived, 1);
  EXPECT_GT(run.report.raw_bytes_archived, 0);
  EXPECT_FALSE(run.report.completed_at.IsZero());
  // A completed move points the row at the cold file, stamps `cold_at` and clears both transition
  // columns. Leaving either set would make the row look like an interrupted move.
  EXPECT_EQ(Segment("path,tier,cold_at IS NOT NULL,archiving_at,archive_path", old.digest),
            ColdPath(old) + "|cold|1|NULL|NULL");
  EXPECT_TRUE(Exists(ColdPath(old)));
  EXPECT_FALSE(Exists(hot));
  EXPECT_FALSE(Exists(base::Dir(hot)));  // the emptied stream directory went
  // The host directory stays because the fresh segment's stream still lies under it.
  EXPECT_TRUE(Exists(f_.root() + "/raw/org-1/web-01"));
  EXPECT_EQ(Segment("tier", fresh.digest), "hot");

  // The cold records join the answer newest first, under their own source.
  auto result = Query("logs | window 360h | limit 2");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::vector<std::string> times;
  for (const query::Row& r : result->rows) times.push_back(*r.values[0]);
  // TestNow() is 2026-03-04T05:06:07Z, so the rows are the fresh record from an hour before and
  // the archived one from 9 days before. The archived record of 10 days ago also lies in the
  // 360-hour window (15 days), so the limit of 2 truncates the answer.
  EXPECT_EQ(times, (std::vector<std::string>{"2026-03-04T04:06:07Z", "2026-02-23T05:06:07Z"}));
  EXPECT_TRUE(result->stats.truncated);
  const auto& sources = result->explain.projected_sources;
  ASSERT_EQ(sources.size() % 2, 0u);
  // The second half of the list repeats the first with the cold suffix, so entry i is paired with
  // entry i + size/2.
  for (size_t i = 0; i < sources.size() / 2; ++i) {
    EXPECT_EQ(sources[i + sources.size() / 2], sources[i] + "/cold:raw");
  }

  // A second run finds nothing more to do.
  Store::RetentionRun again = Apply(Policy());
  EXPECT_EQ(again.report.raw_segments_archived, 0);
  EXPECT_EQ(again.report.projected_observations_removed, 0);
  EXPECT_TRUE(Exists(ColdPath(old)));
}

TEST_F(RetentionTest, InterruptedArchivalIsCompletedByRecoveryOrTheNextRun) {
  const Ack a = f_.Ingest(LogsAt("old", 1, {TestNow().Add(-10 * kDay)}));
  const Ack b = f_.Ingest(LogsAt("old", 2, {TestNow().Add(-10 * kDay)}));
  f_.ProjectAll();
  const std::string hot_a = Segment("path", a.digest);
  const std::string hot_b = Segment("path", b.digest);
  // Writes the state that archival records before it touches the file: the time of the move and
  // its target. The row's path and tier still describe the hot segment.
  auto mark = [&](const Ack& ack) {
    QueryControl(f_.root(),
                 "UPDATE segments SET archiving_at='2026-03-04T00:00:00.000000000Z',"
                 "archive_path='" +
                     ColdPath(ack) + "' WHERE digest='" + ack.digest + "'");
  };
  // a: marked, file not moved; b: marked and moved, row not completed.
  mark(a);
  mark(b);
  auto segments = segment::Store::New(f_.root());
  ASSERT_TRUE(segments.has_value());
  // Moving the file through a separate segment store leaves the control row as it was, which is
  // how a stop between the move and the final update looks.
  ASSERT_TRUE(segments->MoveToCold(hot_b, ColdPath(b), b.digest).has_value());

  auto finished = f_.store().FinishInterruptedArchival(Context());
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  for (const Ack& ack : {a, b}) {
    // `cold_at` takes the time recorded when the move began, not the time recovery ran. Both
    // starting states must end in the same row.
    EXPECT_EQ(Segment("path,tier,cold_at", ack.digest),
              ColdPath(ack) + "|cold|2026-03-04T00:00:00.000000000Z");
    EXPECT_TRUE(Exists(ColdPath(ack)));
  }
  EXPECT_FALSE(Exists(hot_a));

  Store::RetentionRun run = Apply(Policy());
  // Recovery has already made both segments cold, so the run neither moves nor counts them again.
  EXPECT_EQ(run.report.raw_segments_archived, 0);

  // A stored target that is not the computed cold path stops archival.
  const Ack c = f_.Ingest(LogsAt("old", 3, {TestNow().Add(-10 * kDay)}));
  f_.ProjectAll();
  QueryControl(f_.root(), "UPDATE segments SET archiving_at='2026-03-04T00:00:00Z',archive_path='" +
                              f_.root() + "/cold/elsewhere.zst' WHERE digest='" + c.digest + "'");
  // Another organization is still processed after that failure.
  const std::string other = testing::AddSource(f_.store(), "web-02", testing::TestScope("org-2"));
  model::Batch other_batch = testing::LogBatch("web-02", "s", 1);
  other_batch.records[0].timestamp = TestNow().Add(-10 * kDay);
  const Ack other_ack = f_.Ingest(other_batch, other);
  f_.ProjectAll();
  // Called directly because this run has to return an error together with a partly filled report.
  Store::RetentionRun refused = f_.store().ApplyRetention(Context(), Policy(), TestNow());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->message(), "cold archive target is invalid");
  // Only org-2 is counted, with its one archived segment; org-1 failed on the bad target and adds
  // nothing to either figure.
  EXPECT_EQ(refused.report.organizations, 1);
  EXPECT_EQ(refused.report.raw_segments_archived, 1);
  EXPECT_EQ(Segment("tier", other_ack.digest), "cold");
  // A run with an error leaves the completion time unset, which separates a partial report from a
  // finished one.
  EXPECT_TRUE(refused.report.completed_at.IsZero());
  // The refusal comes before the file is touched: the row's path still leads to an existing file.
  EXPECT_TRUE(Exists(Segment("path", c.digest)));
}

TEST_F(RetentionTest, RetirementRemovesEverythingOfTheSegmentEvenWithoutItsFile) {
  const Ack old = f_.Ingest(LogsAt("old", 1, {TestNow().Add(-40 * kDay)}));
  f_.ProjectAll();
  // Observations stay in the projection (50 days) while the segment, dated
  // back past the hot window, goes cold; retirement must then remove them.
  RetentionPolicy keep = Policy();
  keep.raw_logs_days = 50;
  keep.evidence_days = 50;
  keep.cold_raw_days = 55;
  keep.metric_rollups_days = 50;
  // At TestNow() this date is 62 days back, past both the 50-day hot limit and the 55-day cold
  // limit. The observation itself is 40 days old and stays inside 50, so segment and projection
  // now disagree about age.
  QueryControl(f_.root(),
               "UPDATE segments SET last_observed_at='2026-01-01T00:00:00.000000000Z' "
               "WHERE digest='" +
                   old.digest + "'");
  Store::RetentionRun archived = Apply(keep);
  ASSERT_EQ(archived.report.raw_segments_archived, 1);
  EXPECT_EQ(f_.Projection("SELECT COUNT(*) FROM observations"), std::vector<std::string>{"1"});

  // Evidence and an agent alert transition refer to the segment.
  {
    auto db = base::SqliteDb::Open(f_.root() + "/control.sqlite");
    ASSERT_TRUE(db.has_value());
    // With enforcement off, SQLite accepts these rows without the parent rows they would otherwise
    // need. The setting belongs to this connection alone and does not change the store's own.
    ASSERT_TRUE(db->Exec("PRAGMA foreign_keys=OFF").has_value());
    ASSERT_TRUE(db->Exec("INSERT INTO descriptor_proposal_segments(segment_digest,organization_id,"
                         "signal,field,observed_values,estimated_bytes) VALUES('" +
                         old.digest + "','org-1','logs','x',1,1)")
                    .has_value());
    auto inserted =
        db->Exec("INSERT INTO source_alert_transitions VALUES('org-1','web-01','rule-1',1,'" +
                 std::string(32, 'a') + "',1,'old',1,'" + old.digest +
                 "','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z','matched','2026-01-01T00:00:00Z',"
                 "'2026-01-01T00:00:00Z','" +
                 std::string(64, 'b') + "')");
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  }
  // Retirement must cope with a cold file that is already missing and still clear the database
  // rows.
  ASSERT_EQ(::unlink(ColdPath(old).c_str()), 0);

  // Without deletion of cold raw data nothing is retired.
  RetentionPolicy retire = keep;
  Store::RetentionRun kept = Apply(retire);
  // The segment is already older than the cold limit here, so only the `delete_cold_raw` flag
  // holds it back.
  EXPECT_EQ(kept.report.raw_segments_removed, 0);

  retire.delete_cold_raw = true;
  Store::RetentionRun removed = Apply(retire);
  EXPECT_EQ(removed.report.raw_segments_removed, 1);
  EXPECT_EQ(Segment("tier", old.digest), "gone");
  // At 40 days the observation is too young to expire under the 50-day limit, so it can only have
  // gone along with its segment.
  EXPECT_EQ(f_.Projection("SELECT COUNT(*) FROM observations"), std::vector<std::string>{"0"});
  EXPECT_EQ(f_.Projection("SELECT COUNT(*) FROM log_rollup_segments"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(QueryControl(f_.root(), "SELECT COUNT(*) FROM descriptor_proposal_segments"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(QueryControl(f_.root(), "SELECT COUNT(*) FROM source_alert_transitions"),
            std::vector<std::string>{"0"});
  // Emptied directories are removed upward from the stream through the host, and the signal's
  // directory is where that stops.
  EXPECT_FALSE(Exists(f_.root() + "/cold/org-1/logs/web-01"));
  EXPECT_TRUE(Exists(f_.root() + "/cold/org-1/logs"));
}

TEST_F(RetentionTest, CutOffIsExactAndTheReportReadsBack) {
  // Running a day before TestNow() shows that the cut-off follows the time passed in. Counted from
  // TestNow(), it would fall a day later and remove two records instead of one.
  const base::Time run_at = TestNow().Add(-kDay);
  const base::Time cutoff = run_at.Add(-7 * kDay);
  // The three records lie on the cut-off, one duration unit before it and a day after it. Only the
  // one strictly before goes; a record exactly on the cut-off stays.
  f_.Ingest(LogsAt("s", 1, {cutoff, cutoff.Add(-1), cutoff.Add(kDay)}));
  f_.ProjectAll();
  Store::RetentionRun run = Apply(Policy(), run_at);
  EXPECT_EQ(run.report.projected_observations_removed, 1);
  EXPECT_EQ(f_.Projection("SELECT timestamp FROM observations ORDER BY timestamp"),
            (std::vector<std::string>{cutoff.FormatStorage(), cutoff.Add(kDay).FormatStorage()}));

  RetentionReport report;
  // The report trims trailing zeros from the fraction: half a second prints as `30.5Z` and a whole
  // second prints no fraction.
  report.started_at = base::Time::Date(2024, 5, 1, 12, 7, 30, 500000000);
  report.completed_at = base::Time::Date(2024, 5, 1, 12, 7, 31, 0);
  report.organizations = 2;
  report.raw_bytes_archived = 77;
  auto json = report.ToJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"version\":1,\"started_at\":\"2024-05-01T12:07:30.5Z\",\"completed_at\":"
            "\"2024-05-01T12:07:31Z\",\"organizations\":2,\"raw_segments_removed\":0,"
            "\"raw_bytes_removed\":0,\"raw_segments_archived\":0,\"raw_bytes_archived\":77,"
            "\"projected_observations_removed\":0,\"metric_rollups_removed\":0,"
            "\"log_rollups_removed\":0,\"resolved_incidents_removed\":0,"
            "\"policy_events_removed\":0}");
  // Unlike the report's times, the cut-off keeps all nine fraction digits, the form FormatStorage
  // gives stored timestamps, so the two compare correctly as text.
  EXPECT_EQ(RetentionCutoff(base::Time::Date(2024, 5, 8, 12, 0, 0, 0), 7),
            "2024-05-01T12:00:00.000000000Z");

  RetentionPolicy invalid = Policy();
  // Zero days would put the cut-off at the run time itself. The policy is refused as a whole, even
  // though its other limits are valid.
  invalid.raw_logs_days = 0;
  Store::RetentionRun refused = f_.store().ApplyRetention(Context(), invalid, TestNow());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->message(), "retention run input is invalid");
}

TEST_F(RetentionTest, LogRollupsCountOnlyTheLogsThatStay) {
  // The cut falls 2.5 minutes into a five-minute bucket: two of its logs
  // go, two stay, and one lies in a later bucket.
  const base::Time bucket = TestNow().Add(-8 * kDay).TruncateFromEpoch(5 * base::kMinute);
  const base::Time cutoff = bucket.Add(150 * base::kSecond);
  const base::Time run_at = cutoff.Add(7 * kDay);
  model::Batch batch = LogsAt("s", 1,
                              {bucket.Add(10 * base::kSecond), cutoff.Add(-base::kSecond), cutoff,
                               cutoff.Add(100 * base::kSecond), cutoff.Add(kDay)});
  // The logs need a status for the status and route rollup checked below, and for the query's
  // filter on it.
  for (model::Observation& o : batch.records) o.attributes = {{"http.status_code", "200"}};
  f_.Ingest(batch);
  f_.ProjectAll();
  Store::RetentionRun run = Apply(Policy(), run_at);
  EXPECT_EQ(run.report.projected_observations_removed, 2);
  // Removing part of a bucket must lower its count from 4 to 2; keeping the old row would make
  // rollup answers exceed the logs that remain.
  EXPECT_EQ(f_.Projection("SELECT observation_count FROM log_status_route_rollups_5m ORDER BY "
                          "bucket_start"),
            (std::vector<std::string>{"2", "1"}));
  // Counted from the rollups, as the projection counts the logs.
  auto counted = Query("logs | where status >= 100 | summarize count()");
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  ASSERT_EQ(counted->rows.size(), 1u);
  EXPECT_EQ(counted->rows[0].values[0], "3");
  // The source suffix proves that the rollup answered. A scan of the projected logs would also
  // count 3, so the number alone would not show it.
  EXPECT_NE(counted->explain.projected_sources.at(0).find("/rollup:http-status-route"),
            std::string::npos);

  // A bucket whose every log goes loses its rows.
  run = Apply(Policy(), run_at.Add(3 * base::kMinute));
  EXPECT_EQ(run.report.projected_observations_removed, 2);
  EXPECT_EQ(f_.Projection("SELECT observation_count FROM log_status_route_rollups_5m"),
            (std::vector<std::string>{"1"}));
}

TEST_F(RetentionTest, CompactionShrinksTheProjectionFiles) {
  for (uint64_t seq = 1; seq <= 4; ++seq) {
    // Four batches of 500 expired logs with 400-byte bodies give 2,000 records and 800,000 bytes
    // of body text, enough to outweigh the fixed size of an empty projection.
    model::Batch batch = LogsAt("s", seq, std::vector<base::Time>(500, TestNow().Add(-9 * kDay)));
    for (auto& r : batch.records) r.body = std::string(400, 'x');
    f_.Ingest(batch);
  }
  f_.ProjectAll();
  auto before = f_.store().EstimateOrganizationBytes("org-1");
  ASSERT_TRUE(before.has_value());
  RetentionPolicy keep_raw = Policy();
  Store::RetentionRun run = Apply(keep_raw);
  EXPECT_EQ(run.report.projected_observations_removed, 2000);
  auto after = f_.store().EstimateOrganizationBytes("org-1");
  ASSERT_TRUE(after.has_value());
  // Deleted rows leave free pages inside a SQLite file, which keeps its size until it is
  // compacted. A drop below a quarter therefore needs more than the deletes.
  EXPECT_LT(*after, *before / 4) << *before << " -> " << *after;
}

TEST_F(RetentionTest, ObservedStreamsAreAnsweredFromRawSegments) {
  // The stream is configured before its first batch arrives, and ProjectAll is never called in
  // this test, so the rows below have to come from the raw segment.
  ASSERT_TRUE(
      f_.store().ConfigureObservedStreams(Context(), {{"web-01", "obs", "logs"}}).has_value());
  const Ack ack = f_.Ingest(
      LogsAt("obs", 1, {TestNow().Add(-base::kMinute), TestNow().Add(-2 * base::kMinute)}));
  auto result = Query("logs | window 1h | limit 10");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->rows.size(), 2u);
  EXPECT_EQ(result->stats.scanned_rows, 2);
  for (const std::string& s : result->explain.projected_sources)
    EXPECT_TRUE(s.ends_with("/raw:catalog")) << s;

  auto observed = f_.store().QueryObserved(Context(), *query::Parse("logs | limit 1", 1000),
                                           OrgScope(), QueryBudget(), TestNow());
  ASSERT_TRUE(observed.has_value());
  EXPECT_EQ(observed->rows.size(), 1u);
  auto metrics = f_.store().QueryObserved(Context(), *query::Parse("metrics | limit 1", 1000),
                                          OrgScope(), QueryBudget(), TestNow());
  ASSERT_FALSE(metrics.has_value());
  EXPECT_EQ(metrics.error().message(), "observed materialization is unavailable for this query");

  // A catalogued path other than the one the tier implies is refused.
  const std::string stored = Segment("path", ack.digest);
  // The replacement lies in the right directory and differs only in its file name, so the check
  // has to cover the full path.
  QueryControl(f_.root(), "UPDATE segments SET path='" + f_.root() +
                              "/raw/org-1/web-01/obs/x.zst'"
                              " WHERE digest='" +
                              ack.digest + "'");
  auto moved = Query("logs | limit 10");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "raw query segment path is invalid");
  // The stored path is put back so that the later steps fail for their own reasons and not for
  // this one.
  QueryControl(f_.root(),
               "UPDATE segments SET path='" + stored + "' WHERE digest='" + ack.digest + "'");

  // A segment larger than the memory budget is refused before it is read:
  // with its file gone the answer is still the budget error.
  const std::string path = Segment("path", ack.digest);
  const std::string size = Segment("uncompressed_bytes", ack.digest);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  query::Budget small = QueryBudget();
  // One byte less than the segment's uncompressed size is the largest budget that must still be
  // refused.
  small.max_memory_bytes = std::stoll(size) - 1;
  auto refused = Query("logs | limit 10", small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().SameAs(query::ErrBudgetExceeded)) << refused.error().message();
  // The same query under the normal budget gets past the size check and reaches the missing file,
  // which shows that the two errors arise at different steps.
  auto unreadable = Query("logs | limit 10");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "read raw query segment");

  // A row whose move is pending stops an observed read.
  QueryControl(f_.root(), "UPDATE segments SET archiving_at='2026-03-04T00:00:00Z' WHERE digest='" +
                              ack.digest + "'");
  auto pending = Query("logs | limit 10");
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message(), "raw query segment transition is incomplete");
}

}  // namespace
}  // namespace skelmir::storage
