// Query entry, the projection route, rollup routes and raw and cold reads,
// over data ingested and projected through the store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "base/files.h"
#include "base/numbers.h"
#include "query/errors.h"
#include "query/parse.h"
#include "storage/activation_testutil.h"
#include "storage/projection_testutil.h"
#include "storage/query_testutil.h"
#include "storage/result_shaping.h"
#include "storage/rollup_query.h"
#include "storage/rollup_limits.h"
#include "storage/storage_testutil.h"
#include "testutil/timing.h"

namespace skelmir::storage {
namespace {

using testing::MustParse;
using testing::OrgScope;
using testing::QueryBudget;

using base::Context;
using testing::TestNow;

// Entry i of a list of these sets the time and attributes of record i in the batch that Logs
// builds.
struct LogSpec {
  base::Time at;
  Attributes attributes;
};

// Builds a batch with one record per spec. LogBatch supplies the records, then time and attributes
// are replaced outright, so attributes it may have set do not reach a test. The other fields stay
// as LogBatch made them, and tests rely on that, for example on the name caddy.http.request and
// the severity info.
model::Batch Logs(const std::string& stream, uint64_t sequence, const std::vector<LogSpec>& specs) {
  model::Batch batch =
      testing::LogBatch("web-01", stream, sequence, static_cast<int>(specs.size()));
  for (size_t i = 0; i < specs.size(); ++i) {
    batch.records[i].timestamp = specs[i].at;
    batch.records[i].attributes = specs[i].attributes;
  }
  return batch;
}

// Takes one column's cells in row order. A null cell becomes the text NULL, so it cannot be told
// from a cell that holds that word.
std::vector<std::string> Column(const query::Result& result, size_t column) {
  std::vector<std::string> out;
  for (const query::Row& row : result.rows) out.push_back(row.values[column].value_or("NULL"));
  return out;
}

// googletest constructs a new fixture object for each test, so f_ starts afresh. Tests ingest
// first, then call ProjectAll, then query, since the routes tested here read the projection.
class QueryTest : public ::testing::Test {
 protected:
  // The query time is passed in rather than read from a clock, so windows end at a known instant.
  // TestNow is 2026-03-04 05:06:07 UTC, as the listing test shows with a record one second
  // earlier.
  base::Result<query::Result> Run(const std::string& text, query::Budget budget = QueryBudget(),
                                  base::Time now = TestNow()) {
    return f_.store().Query(Context(), MustParse(text), OrgScope(), budget, now);
  }
  // Uses EXPECT_TRUE because ASSERT_TRUE cannot stand in a function that returns a value. A query
  // that fails is recorded as a test failure, and the caller goes on with an empty result.
  query::Result MustRun(const std::string& text, base::Time now = TestNow()) {
    auto result = Run(text, QueryBudget(), now);
    EXPECT_TRUE(result.has_value()) << text << ": " << result.error().message();
    return result.value_or(query::Result{});
  }

  testing::ProjectionFixture f_;
};

TEST_F(QueryTest, ListingStopsAtTheLimitAndReportsItsSources) {
  std::vector<LogSpec> specs;
  // Record i lies i + 1 seconds before TestNow, so record 0 is the newest, at 05:06:06, and no two
  // records share a time.
  for (int i = 0; i < 7; ++i) specs.push_back({TestNow().Add(-(i + 1) * base::kSecond), {}});
  f_.Ingest(Logs("s", 1, specs));
  f_.ProjectAll();

  query::Result result = MustRun("logs | limit 5");
  EXPECT_EQ(result.rows.size(), 5u);
  EXPECT_TRUE(result.stats.truncated);
  // With limit 5 the read takes a sixth row: its presence proves that there was more to return,
  // which sets truncated. The seventh row is left unread.
  EXPECT_EQ(result.stats.scanned_rows, 6);
  EXPECT_EQ(result.stats.matched_rows, 6);
  EXPECT_GT(result.stats.scanned_bytes, 0);
  EXPECT_EQ(Column(result, 0)[0], "2026-03-04T05:06:06Z");
  for (const std::string& source : result.explain.projected_sources) {
    EXPECT_EQ(source.find("/cold:raw"), std::string::npos);
  }

  // A summary reads every row; truncation only when finishing cuts rows.
  query::Result summary = MustRun("logs | summarize count() by name | limit 5");
  EXPECT_EQ(summary.stats.scanned_rows, 7);
  // The seven records share one name and so form one group, which a limit of 5 does not cut.
  EXPECT_FALSE(summary.stats.truncated);
  EXPECT_EQ(Column(summary, 1), std::vector<std::string>{"7"});

  // A pattern is applied in memory, and reading still stops early.
  query::Result pattern = MustRun("logs | where name =~ caddy | limit 2");
  EXPECT_EQ(pattern.rows.size(), 2u);
  // Every name here matches the pattern, so the read ends after 2 + 1 rows, by the same rule as
  // the listing above.
  EXPECT_EQ(pattern.stats.scanned_rows, 3);
  EXPECT_TRUE(pattern.stats.truncated);
}

TEST_F(QueryTest, NumericAttributeFiltersCompareNumbers) {
  std::vector<LogSpec> specs;
  // As text, 90 would pass >= 500 while 1000 and 4000 would fail. 499 lies just below the bound,
  // so it shows that the comparison is exact there.
  for (const char* bytes : {"90", "500", "1000", "4000", "499"}) {
    specs.push_back({TestNow().Add(-base::kSecond), {{"http.response_bytes", bytes}}});
  }
  f_.Ingest(Logs("s", 1, specs));
  f_.ProjectAll();
  query::Result result =
      MustRun("logs | where http.response_bytes >= 500 | sort http.response_bytes");
  // The sort has to be numeric as well: ordered as text, 500 would come last.
  EXPECT_EQ(Column(result, 4), (std::vector<std::string>{"500", "1000", "4000"}));
  // Three of the five rows count: the two below the bound are dropped before a row is counted as
  // scanned.
  EXPECT_EQ(result.stats.scanned_rows, 3);
}

TEST_F(QueryTest, EmptyAnswersAndUnavailableProjections) {
  // Nothing projected yet: columns, no rows, zero counters.
  query::Result empty = MustRun("logs | summarize count()");
  // An ungrouped count over nothing gives no row at all, not one row holding 0.
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_NE(empty.ToJson().find("\"rows\":[]"), std::string::npos);
  EXPECT_EQ(empty.stats.scanned_rows, 0);

  // A default-constructed time stands for no time given and is refused instead of being used as an
  // instant.
  auto zero = Run("logs | limit 5", QueryBudget(), base::Time());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "query time is required");

  f_.Ingest(testing::LogBatch("web-01", "s", 1));
  f_.ProjectAll();
  const std::string path = f_.ProjectionPath();
  // The database stays intact behind the link, so the refusal comes from the path being a symbolic
  // link, not from missing or damaged data.
  ASSERT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
  auto linked = Run("logs | limit 5");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "organization projection is unavailable");
}

TEST_F(QueryTest, BudgetsStopLargeReadsPromptly) {
  // Eight batches of 1,000 records, under sequences 1 to 8, make the 8,000 rows expected below.
  for (uint64_t seq = 1; seq <= 8; ++seq) {
    f_.Ingest(testing::LogBatch("web-01", "s", seq, 1000));
  }
  f_.ProjectAll();

  // A query past its time budget stops where it is rather than reading on:
  // it fails well within the time the whole read takes (a read that looked
  // at its deadline only at its end would take as long). Only time shows
  // this, so the bound is set against the whole read timed in the same run,
  // and each side is its fastest of three runs, so that a pause of the
  // machine during one run decides nothing.
  const std::string slow_query = "logs | summarize count() by name, status, route";
  query::Budget tight = QueryBudget();
  tight.max_duration = base::kMillisecond;
  // Times three runs under one budget and checks the outcome of each, so a run that ended for some
  // other reason cannot pass as a quick stop.
  auto fastest = [&](const query::Budget& budget, bool fails) {
    return testutil::Fastest(3, [&] {
      auto result = Run(slow_query, budget);
      if (fails) {
        EXPECT_FALSE(result.has_value());
        // EXPECT_FALSE does not end the test, and a result that succeeded has no error to read.
        if (!result) {
          EXPECT_TRUE(result.error().SameAs(query::ErrBudgetExceeded)) << result.error().message();
        }
      } else {
        EXPECT_TRUE(result.has_value()) << result.error().message();
        if (result) EXPECT_EQ(result->stats.scanned_rows, 8000);
      }
    });
  };
  const auto whole = fastest(QueryBudget(), false);
  const auto stopped = fastest(tight, true);
  // Were the whole read to take 40 ms, the stopped one would have to end in under 20 ms, which
  // leaves room for a deadline of 1 ms to be noticed late.
  EXPECT_LT(stopped, whole / 2);

  query::Budget small = QueryBudget();
  // Sorting has to hold the rows it orders, and 8,000 of them do not fit in 4 KiB. Time and memory
  // report the same error, so the time limit stays at its wide default here to leave memory as the
  // one that is met.
  small.max_memory_bytes = 4096;
  auto memory = Run("logs | sort timestamp", small);
  ASSERT_FALSE(memory.has_value());
  EXPECT_TRUE(base::Is(memory.error(), query::ErrBudgetExceeded)) << memory.error().message();

  // A summary holds its groups, not the records it reads: 8,000 records
  // would take several megabytes, one group a few hundred bytes.
  auto summary = Run("logs | summarize count() by severity", small);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(Column(*summary, 1), std::vector<std::string>{"8000"});
}

TEST_F(QueryTest, HintedSummariesRunOnTheirIndexes) {
  // The two records differ in route, status and duration, so a condition on one of these picks a
  // single record, while name and severity are shared and pick both. The duration 2e6 is written
  // with an exponent and must still compare as 2,000,000, above 1000.
  f_.Ingest(Logs("s", 1,
                 {{TestNow().Add(-base::kSecond),
                   {{"http.route", "/a"}, {"http.status_code", "503"}, {"duration_ns", "2e6"}}},
                  {TestNow().Add(-base::kSecond),
                   {{"http.route", "/b"}, {"http.status_code", "200"}, {"duration_ns", "10"}}}}));
  f_.ProjectAll();
  // A null count marks a query that must return no row: these logs carry no value, so value > 1
  // matches nothing.
  const struct {
    const char* query;
    const char* count;
  } cases[] = {
      {"logs | where route == /a | summarize count()", "1"},
      {"logs | where status >= 500 | summarize count()", "1"},
      {"logs | where duration > 1000 | summarize count()", "1"},
      {"logs | where name == caddy.http.request | summarize count()", "2"},
      {"logs | where severity == info | summarize count()", "2"},
      {"logs | where value > 1 | summarize count()", nullptr},
  };
  for (const auto& c : cases) {
    query::Result result = MustRun(c.query);
    if (c.count == nullptr) {
      EXPECT_TRUE(result.rows.empty()) << c.query;
    } else {
      EXPECT_EQ(Column(result, 0), std::vector<std::string>{c.count}) << c.query;
    }
  }
}

TEST_F(QueryTest, MetricRollupsAnswerEligibleSummaries) {
  // 04:51 falls in the five-minute bucket that starts at 04:50, the window start expected for the
  // percentiles below.
  const base::Time at = base::Time::Date(2026, 3, 4, 4, 51, 0, 0);
  f_.Ingest(testing::MetricBatch("web-01", 1, {1, 1, 2}, at));
  f_.ProjectAll();

  query::Result exact = MustRun(
      "metrics | summarize count(), sum(value), avg(value), min(value), max(value) by name");
  EXPECT_EQ(exact.rows.size(), 1u);
  // The aggregates of the points 1, 1 and 2 are count 3, sum 4, average 4 / 3, least 1 and
  // greatest 2. A rollup can answer them without the single points and without estimating, so the
  // result is not approximate.
  EXPECT_EQ(exact.rows[0].values,
            (std::vector<Cell>{"system.cpu", "3", "4", "1.3333333333333333", "1", "2"}));
  EXPECT_FALSE(exact.stats.approximate);
  ASSERT_FALSE(exact.explain.projected_sources.empty());
  for (const std::string& s : exact.explain.projected_sources)
    EXPECT_TRUE(s.ends_with("/rollup:5m"));

  query::Result pct = MustRun("metrics | summarize p50(value), p99(value) by window(5m)");
  ASSERT_EQ(pct.rows.size(), 1u);
  // Percentiles are estimated from the rollup's histogram: p50 comes out near 0.989 although the
  // middle point is 1, and p99 near 1.985 although the greatest is 2. Hence approximate is set.
  EXPECT_EQ(pct.rows[0].values, (std::vector<Cell>{"2026-03-04T04:50:00Z", "0.9887374695822918",
                                                   "1.9854485393653558"}));
  EXPECT_TRUE(pct.stats.approximate);

  query::Result none = MustRun("metrics | where name == other | summarize p50(value)");
  EXPECT_TRUE(none.rows.empty());
  // With no matching rollup row nothing was estimated, so the flag stays off even though a
  // percentile was asked for.
  EXPECT_FALSE(none.stats.approximate);
  EXPECT_EQ(none.stats.scanned_rows, 0);

  // A named metric's rows are read alone, through the name index.
  f_.Ingest(testing::MetricBatch("web-01", 2, {5, 7}, at, "system.memory"));
  f_.ProjectAll();
  query::Result named = MustRun("metrics | where name == system.memory | summarize avg(value)");
  EXPECT_EQ(named.rows.size(), 1u);
  EXPECT_EQ(named.rows[0].values, std::vector<Cell>{"6"});
  // The count is of rollup rows, not of points: 5 and 7 share one row, whose average is 12 / 2 =
  // 6.
  EXPECT_EQ(named.stats.scanned_rows, 1);
  query::Result all = MustRun("metrics | summarize count() by name");
  EXPECT_EQ(Column(all, 1), (std::vector<std::string>{"3", "2"}));
  // Five points of two metrics in one bucket make two rollup rows.
  EXPECT_EQ(all.stats.scanned_rows, 2);
}

TEST_F(QueryTest, MetricRollupRouteEstimatesTheRowsItReads) {
  // A name of several-byte characters: the estimate counts characters.
  const std::string name = "temp.\xc3\xa9\xe2\x9c\x93";
  // The name above has 7 characters in 10 bytes, so counting bytes would add 3 per copy. The query
  // with a one-hour window starts at 04:06:07. Its four batches are one inside a full bucket, one
  // two hours earlier and outside the window, one under the default name, and one at 04:07:07,
  // ahead of the first full bucket at 04:10:00.
  const base::Time at = TestNow().Add(-10 * base::kMinute);
  f_.Ingest(testing::MetricBatch("web-01", 1, {1, 2}, at, name));
  f_.Ingest(testing::MetricBatch("web-01", 2, {3}, at.Add(-2 * base::kHour), name));
  f_.Ingest(testing::MetricBatch("web-01", 3, {4}, at));
  // In the hour's first, partial bucket: read from the projected values.
  f_.Ingest(testing::MetricBatch("web-01", 4, {5}, TestNow().Add(-59 * base::kMinute), name));
  f_.ProjectAll();
  auto db = base::SqliteDb::OpenReadOnly(f_.ProjectionPath());
  ASSERT_TRUE(db.has_value());
  for (const std::string& text :
       {"metrics | where name == \"" + name + "\" | window 1h | summarize avg(value)",
        std::string("metrics | summarize count(), p50(value) by name"),
        std::string("metrics | where name == none | summarize count()")}) {
    SCOPED_TRACE(text);
    const query::AST ast = MustParse(text);
    // The estimator is called directly on the projection, so the expected figure follows from the
    // stored rows and the planner must report the same one.
    auto want = EstimateMetricRollupBytes(Context(), &*db, TestNow(), OrgScope(), ast);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    query::Result result = MustRun(text);
    EXPECT_EQ(result.explain.estimated_scan_bytes, *want);
    // An estimate of zero leaves no smaller budget to try, so such a query is checked for the
    // estimate alone.
    if (*want == 0) continue;
    // A byte over the budget: the planner refuses. At the budget: the read
    // itself stops, since a row's scan also counts its other texts.
    query::Budget budget = QueryBudget();
    budget.max_scanned_bytes = *want - 1;
    auto refused = Run(text, budget);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "estimated query scan exceeds budget");
    budget.max_scanned_bytes = *want;
    auto stopped = Run(text, budget);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(base::Is(stopped.error(), query::ErrBudgetExceeded)) << stopped.error().message();
  }
  query::Budget invalid = QueryBudget();
  // A duration of zero makes the budget itself invalid: the query is refused for that, not run and
  // then stopped as over budget.
  invalid.max_duration = 0;
  auto refused = Run("metrics | summarize count()", invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "query budget is invalid");
}

TEST_F(QueryTest, MetricRollupSumsFollowTheRollupOrder) {
  // Sums of doubles depend on their order: a bucket's rows are added in
  // the rollups' key order (here: by dimensions digest), whatever order
  // they were written and are found in.
  const base::Time newer = base::Time::Date(2026, 3, 4, 4, 51, 0, 0);
  // Doubles near 1e16 are 2 apart, so a 1 added to 1e16 or to -1e16 is lost. The sum is therefore
  // 1 when h1 is added last and 0 in any other order.
  const std::map<std::string, double> values = {{"h1", 1}, {"h2", -1e16}, {"h3", 1e16}};
  uint64_t sequence = 0;
  for (const auto& [name, value] : values) {
    f_.Ingest(testing::MetricBatch("web-01", ++sequence, {value}, newer, "s", {{"host", name}}));
  }
  // An older bucket too large to be held for ordering (of another metric):
  // SQLite orders the rows of a read that meets it. Each series' histogram has a thousand bins; its values are
  // whole numbers, so their sums are exact.
  const base::Time older = newer.Add(-base::kHour);
  double big = 0;
  for (int series = 0; series < 12; ++series) {
    std::vector<double> points;
    // From k = 300 on, neighbouring values of exp(k / 64) lie more than 1.7 apart, so rounding
    // keeps the thousand points distinct. The twelve series total about 5e11, far below 2^53, so
    // the sum is exact in any order.
    for (int k = 300; k < 1300; ++k) points.push_back(std::round(std::exp(k / 64.0)));
    for (double v : points) big += v;
    f_.Ingest(testing::MetricBatch("web-01", ++sequence, points, older, "big",
                                   {{"host", "big" + std::to_string(series)}}));
  }
  f_.ProjectAll();
  // `host` becomes a dimension: the rollups are folded again with it.
  schema::Descriptor host = testing::ReviewedDescriptor("host");
  host.signal = "metrics";
  host.index = "none";
  host.retention = "metric";
  // Activation follows the projection, so rows that were already rolled up have to be folded
  // again. Each host then has a rollup row of its own, which is what gives the bucket an order to
  // test.
  auto activated = f_.store().ActivateDescriptor(Context(), "org-1", host, TestNow());
  ASSERT_TRUE(activated.has_value()) << activated.error().message();

  // Adds the values in the order of the given rows. The name is searched for with its quotes, so
  // h1 matches only as a whole JSON string. The sum is formatted as text for comparison with a
  // result cell.
  auto sum_in = [&](const std::vector<std::string>& dimensions) {
    double sum = 0;
    for (const std::string& d : dimensions) {
      for (const auto& [name, value] : values) {
        if (d.find("\"" + name + "\"") != std::string::npos) sum += value;
      }
    }
    return base::FormatG(sum);
  };
  const std::string bucket = MetricRollupBucket(newer);
  // The digest order is read from the projection itself, so the digests need not be written out
  // here.
  const std::string expected = sum_in(testing::QueryProjection(
      f_.root(), "org-1",
      "SELECT attributes_json FROM metric_rollups_5m WHERE bucket_start='" + bucket +
          "' ORDER BY dimensions_digest"));
  // Descending rowid lists the rows with the highest rowid first, an order that the answer must
  // not follow.
  const std::string as_written = sum_in(testing::QueryProjection(
      f_.root(), "org-1",
      "SELECT attributes_json FROM metric_rollups_5m WHERE bucket_start='" + bucket +
          "' ORDER BY rowid DESC"));
  // Either sum is 0 or 1. Were they equal, a read in the wrong order could pass the checks below.
  ASSERT_NE(expected, as_written) << "the data must tell the orders apart";

  // This read meets just the three rows of s, not the oversized bucket, so its rows can be held
  // and ordered in memory. The next query meets both buckets and has SQLite order them; the two
  // ways must give the same sum.
  query::Result held = MustRun("metrics | where name == s | summarize sum(value), count()");
  EXPECT_EQ(held.rows.at(0).values, (std::vector<Cell>{expected, "3"}));
  query::Result both = MustRun("metrics | summarize sum(value), count() by window(5m)");
  ASSERT_EQ(both.rows.size(), 2u);
  EXPECT_EQ(both.rows[0].values,
            (std::vector<Cell>{"2026-03-04T03:50:00Z", base::FormatG(big), "12000"}));
  EXPECT_EQ(both.rows[1].values, (std::vector<Cell>{"2026-03-04T04:50:00Z", expected, "3"}));
  // Twelve rows of the older bucket, one per series, and three of the newer one.
  EXPECT_EQ(both.stats.scanned_rows, 15);
}

// A window has to be a whole multiple of the five-minute bucket: 10m and 60m qualify, 7m and 90s
// do not. A rollup row has merged its points, so neither a condition on value nor a listing of
// single points can be answered from it.
TEST(MetricRollupEligibilityTest, ShapesThatQualify) {
  const struct {
    const char* query;
    bool eligible;
  } cases[] = {
      {"metrics | summarize count() by name", true},
      {"metrics | summarize p95(value) by window(10m)", true},
      {"metrics | summarize max(value) by window(60m)", true},
      {"metrics | summarize count() by window(7m)", false},
      {"metrics | summarize count() by window(90s)", false},
      {"metrics | summarize avg(duration_ns)", false},
      {"metrics | where value > 1 | summarize count()", false},
      {"metrics | where severity == x | summarize count()", false},
      {"metrics | summarize count() by custom.thing", false},
      {"metrics | limit 5", false},
      {"logs | summarize count()", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetricRollupQueryEligible(nullptr, MustParse(c.query)), c.eligible) << c.query;
  }
}

TEST(LogSummaryEligibilityTest, ShapesThatQualify) {
  const struct {
    const char* query;
    bool eligible;
  } cases[] = {
      {"logs | where status >= 500 | summarize count() by route", true},
      {"logs | where http.status_code >= 0500 | summarize count() by http.route, window(5m)", true},
      {"logs | where status > 499 | summarize count() by route", true},
      {"logs | where status >= 500 | summarize count() by status", true},
      {"logs | where status < 400 | summarize count() by status, route, window(15m)", true},
      {"logs | where status == 404 | where route == /a | summarize count()", true},
      {"logs | where status != 200 | where route != /a | summarize count() by route", true},
      {"logs | where status >= 1000 | summarize count() by route", false},
      {"logs | where status < 100 | summarize count()", false},
      {"logs | where status >= 500 | where status < 500 | summarize count()", false},
      {"logs | where status >= 499.5 | summarize count()", false},
      // Without a status condition, or under a name condition, the query
      // itself checks that the rollups hold every log of the window.
      {"logs | summarize count() by status", true},
      {"logs | where route == /a | summarize count()", true},
      {"logs | where status >= 500 | where name == x | summarize count() by route", true},
      {"logs | where name == x | where name == y | summarize count()", false},
      {"logs | where name != x | summarize count()", false},
      {"logs | where status >= 500 | where route =~ a | summarize count()", false},
      {"logs | where status >= 500 | summarize count() by route, service", false},
      {"logs | where status >= 500 | summarize count(), p95(duration) by route", false},
      {"logs | where status >= 500 | summarize count() by route, window(7m)", false},
      {"metrics | where status >= 500 | summarize count()", false},
  };
  for (const auto& c : cases) {
    // The check sees just the parsed query, so true means that the shape fits, not that the stored
    // rollups can answer. The last test of this file has a fitting query that ends up on another
    // route.
    EXPECT_EQ(IndexedLogCountSummaryEligible(MustParse(c.query)), c.eligible) << c.query;
  }
}

TEST_F(QueryTest, LogSummaryMergesRollupsWithTheHeadOnce) {
  // The window of 1 h at 10:07:30.25 starts at 09:07:30.25: rollups from
  // 09:10:00 on, the head from the start up to 09:10:00 exclusive.
  const base::Time now = base::Time::Date(2026, 3, 4, 5, 7, 30, 250000000);
  auto at = [](int minute, int second, int nanos) {
    return base::Time::Date(2026, 3, 4, 4, minute, second, nanos);
  };
  // With the times set here the window opens at 04:07:30.25 and the first full bucket at 04:10:00.
  // The record at 07:30.2 is 50 ms too early, and the 404 fails the condition. Those at 07:30.3
  // and 09:59 belong to the head and the one at 10:00.5 to the rollups; a record counted by both
  // parts would raise a count below.
  f_.Ingest(Logs("s", 1,
                 {
                     {at(7, 30, 300000000), {{"http.route", "/a"}, {"http.status_code", "500"}}},
                     {at(7, 30, 200000000), {{"http.route", "/a"}, {"http.status_code", "500"}}},
                     {at(9, 59, 0), {{"http.route", "/a"}, {"http.status_code", "503"}}},
                     {at(10, 0, 500000000), {{"http.route", "/a"}, {"http.status_code", "502"}}},
                     {at(12, 0, 0), {{"http.route", "/a"}, {"http.status_code", "404"}}},
                     {at(12, 0, 0), {{"http.status_code", "500"}}},
                     {at(14, 0, 0), {{"http.route", ""}, {"http.status_code", "599"}}},
                 }));
  f_.ProjectAll();
  const std::string text =
      "logs | where status >= 500 | window 1h | summarize count() by route, window(5m)";
  query::Result result = MustRun(text, now);
  for (const std::string& s : result.explain.projected_sources) {
    EXPECT_TRUE(s.ends_with("/rollup:http-status-route:5m")) << s;
  }
  std::vector<std::string> rows;
  for (const query::Row& r : result.rows) {
    std::string line;
    for (const Cell& c : r.values) line += c.value_or("NULL") + "|";
    rows.push_back(line);
  }
  // Both head records fall in the 04:05 window and give /a a count of 2. In the 04:10 window a
  // missing route, an empty route and /a stay separate groups, in that order.
  EXPECT_EQ(rows,
            (std::vector<std::string>{"2026-03-04T04:05:00Z|/a|2|", "2026-03-04T04:10:00Z|NULL|1|",
                                      "2026-03-04T04:10:00Z||1|", "2026-03-04T04:10:00Z|/a|1|"}));
  // Two head records and three rollup rows, one for each group of the 04:10 window. The row of the
  // 404 is not counted.
  EXPECT_EQ(result.stats.scanned_rows, 5);
  EXPECT_EQ(result.stats.matched_rows, 5);
  EXPECT_FALSE(result.stats.approximate);
}

TEST_F(QueryTest, LogSummaryUnderAStatusComparisonWithoutTheIndexOfUnheldStatuses) {
  // A status that is no number stays out of a status comparison, so the
  // rollups still answer; a projection made before the index of the
  // statuses they do not hold cannot tell, and the projection route answers.
  const base::Time at = TestNow().Add(-10 * base::kMinute);
  f_.Ingest(Logs("s", 1,
                 {{at, {{"http.route", "/a"}, {"http.status_code", "500"}}},
                  {at, {{"http.route", "/a"}, {"http.status_code", "abc"}}}}));
  f_.ProjectAll();
  const std::string text = "logs | where status == 500 | window 1h | summarize count() by route";
  auto answered_by_rollups = [](const query::Result& result) {
    for (const std::string& s : result.explain.projected_sources) {
      if (!s.ends_with("/rollup:http-status-route:5m")) return false;
    }
    // An empty source list would pass the loop unchecked, so it must not count as an answer by the
    // rollups.
    return !result.explain.projected_sources.empty();
  };
  query::Result result = MustRun(text);
  EXPECT_TRUE(answered_by_rollups(result));
  EXPECT_EQ(Column(result, 0), std::vector<std::string>{"/a"});
  EXPECT_EQ(Column(result, 1), std::vector<std::string>{"1"});

  {
    // The enclosing braces close this writable handle before the next query opens the projection.
    auto db = base::SqliteDb::Open(f_.ProjectionPath());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE(db->Exec("DROP INDEX observations_unheld_status").has_value());
  }
  result = MustRun(text);
  EXPECT_FALSE(answered_by_rollups(result));
  // The route may change but the answer may not: still /a with a count of 1, the status abc left
  // out.
  EXPECT_EQ(Column(result, 0), std::vector<std::string>{"/a"});
  EXPECT_EQ(Column(result, 1), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace skelmir::storage
