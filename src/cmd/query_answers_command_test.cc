// `skelmir query` answers exactly over data that tempts a route to differ:
// numbers with a text after them, boolean spellings, instants in other
// offsets, a metric dimension activated after its data, cold records newer
// than late projected ones, and an identifier lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_reader.h"
#include "cmd/commands_testutil.h"
#include "collector/collector.h"
#include "config/config_testutil.h"
#include "model/batch.h"
#include "storage/retention_policy.h"
#include "storage/store.h"

namespace skelmir::cmd {
namespace {

class QueryAnswersCommandTest : public CommandsTest {
 protected:
  void Bootstrap() {
    Outcome o = BootstrapOperator(dir_.Path("operator.password"));
    ASSERT_EQ(o.status, 0) << o.err;
    actor_ = Member(o.out, "user_id");
    org_ = Member(o.out, "personal_organization_id");
  }

  // The "rows" member of the command's answer and whether it was truncated.
  struct Answer {
    std::string rows;
    bool truncated = false;
    std::string explain;
  };
  Answer Query(const std::string& text) {
    Outcome o = Skelmir(
        {"query", "-config=" + config_, "-actor-user-id=" + actor_, "-organization-id=" + org_},
        text);
    EXPECT_EQ(o.status, 0) << text << ": " << o.err;
    return {Member(o.out, "rows"), Member(Member(o.out, "statistics"), "truncated") == "true",
            Member(o.out, "explain")};
  }

  // The names (third column) of a listing's rows, in order.
  static std::vector<std::string> Names(const std::string& rows) {
    std::vector<std::string> out;
    auto doc = base::JsonDocument::Parse(rows);
    if (!doc) return {"unreadable: " + rows};
    for (const base::JsonValue& row :
         doc->root().GetArray().value_or(std::vector<base::JsonValue>{})) {
      auto cells = row.GetArray();
      if (!cells || cells->size() < 3) return {"unreadable: " + rows};
      out.emplace_back((*cells)[2].GetString().value_or("?"));
    }
    return out;
  }

  // Ingests one batch of `records` as stream `stream` of source "web-1"
  // (created on first use) and projects it, with the store open only
  // meanwhile.
  void Ingest(const std::string& stream, const std::string& signal,
              std::vector<model::Observation> records) {
    const base::Context ctx = base::Context::Background();
    const base::Time now = base::RealClock().Now().UTC();
    auto opened = storage::Store::Open(data_);
    ASSERT_TRUE(opened) << opened.error().message();
    storage::Store& store = **opened;
    if (credential_.empty()) {
      auto created = store.CreateSource(
          ctx, "web-1",
          {.organization_id = org_, .project_id = "p", .environment_id = "e", .service_id = "s"});
      ASSERT_TRUE(created) << created.error().message();
      credential_ = *created;
    }
    model::Batch batch{.version = 1,
                       .source_id = "web-1",
                       .stream_id = stream,
                       .sequence = 1,
                       .observed_at = now,
                       .signal = signal,
                       .records = std::move(records)};
    auto ack = store.Ingest(ctx, credential_, batch, now);
    ASSERT_TRUE(ack) << stream << ": " << ack.error().message();
    auto pass = store.ProjectPending(ctx);
    ASSERT_FALSE(pass.error.has_value()) << pass.error->message();
    ASSERT_TRUE(store.Close());
  }

  std::string actor_;
  std::string org_;
  std::string credential_;
};

model::Observation Log(base::Time at, std::string name,
                       std::map<std::string, std::string> attributes, std::string trace = "") {
  return {.timestamp = at,
          .name = std::move(name),
          .trace_id = std::move(trace),
          .attributes = std::move(attributes)};
}

TEST_F(QueryAnswersCommandTest, AnswersMatchTheRecordsWhateverTheRoute) {
  Bootstrap();
  if (HasFatalFailure()) return;
  const base::Context ctx = base::Context::Background();
  const base::Time now = base::RealClock().Now().UTC();
  {
    auto opened = storage::Store::Open(data_);
    ASSERT_TRUE(opened) << opened.error().message();
    storage::Store& store = **opened;
    auto credential = store.CreateSource(
        ctx, "web-1",
        {.organization_id = org_, .project_id = "p", .environment_id = "e", .service_id = "s"});
    ASSERT_TRUE(credential) << credential.error().message();
    auto ingest = [&](const std::string& stream, const std::string& signal,
                      std::vector<model::Observation> records) {
      model::Batch batch{.version = 1,
                         .source_id = "web-1",
                         .stream_id = stream,
                         .sequence = 1,
                         .observed_at = now,
                         .signal = signal,
                         .records = std::move(records)};
      auto ack = store.Ingest(ctx, *credential, batch, now);
      ASSERT_TRUE(ack) << stream << ": " << ack.error().message();
    };
    auto project = [&] {
      auto pass = store.ProjectPending(ctx);
      ASSERT_FALSE(pass.error.has_value()) << pass.error->message();
    };

    // 20 logs with status 503, then 12 newer with 500abc.
    std::vector<model::Observation> statuses;
    for (int i = 0; i < 32; ++i) {
      statuses.push_back(Log(now.Add(-30 * base::kMinute + i * base::kSecond),
                             (i < 20 ? "s503-" : "s500abc-") + std::to_string(100 + i),
                             {{"http.status_code", i < 20 ? "503" : "500abc"}}));
    }
    ingest("status", "logs", std::move(statuses));
    // Every boolean spelling and instants written in other offsets; one
    // trace among them.
    const char* flags[] = {"true", "True", "1", "T", "TRUE", "t", "false", "0"};
    const char* instants[] = {"2026-03-04T06:00:00+01:00", "2026-03-04T05:00:00Z",
                              "2026-03-04T01:00:00-04:00", "2026-03-04T04:59:59Z"};
    std::vector<model::Observation> typed;
    for (int i = 0; i < 40; ++i) {
      typed.push_back(Log(now.Add(-20 * base::kMinute + i * base::kSecond),
                          "typed-" + std::to_string(100 + i),
                          {{"flag_b", flags[i % 8]}, {"seen_at", instants[i % 4]}},
                          i % 10 == 3 ? "4bf92f3577b34da6a3ce929d0e0e4736" : ""));
    }
    ingest("typed", "logs", std::move(typed));
    // 30 metrics, 10 per host.
    std::vector<model::Observation> metrics;
    for (int i = 0; i < 30; ++i) {
      metrics.push_back({.timestamp = now.Add(-10 * base::kMinute + i * base::kSecond),
                         .name = "system.cpu",
                         .value = 1.0 * i,
                         .attributes = {{"host", "h" + std::to_string(1 + i % 3)}}});
    }
    ingest("host", "metrics", std::move(metrics));
    // Records of 100 h, archived.
    std::vector<model::Observation> archived;
    for (int i = 0; i < 3; ++i) {
      archived.push_back(Log(now.Add(-100 * base::kHour + i * base::kSecond),
                             "cold-" + std::to_string(100 + i), {{"era", "old"}}));
    }
    ingest("archived", "logs", std::move(archived));
    project();
    storage::RetentionPolicy policy{.raw_logs_days = 4,
                                    .raw_traces_days = 7,
                                    .raw_metrics_days = 7,
                                    .cold_raw_days = 30,
                                    .metric_rollups_days = 30,
                                    .evidence_days = 30};
    storage::Store::RetentionRun run = store.ApplyRetention(ctx, policy, now);
    ASSERT_FALSE(run.error.has_value()) << run.error->message();
    ASSERT_EQ(run.report.raw_segments_archived, 1);
    // Late records of 200 h, projected after the archival.
    std::vector<model::Observation> late;
    for (int i = 0; i < 4; ++i) {
      late.push_back(Log(now.Add(-200 * base::kHour + i * base::kSecond),
                         "late-" + std::to_string(100 + i), {{"era", "old"}}));
    }
    ingest("late", "logs", std::move(late));
    project();

    ASSERT_TRUE(store.Close());
  }
  if (HasFatalFailure()) return;
  // Fields reviewed after their data: a boolean and a time read from the
  // attribute texts, and a metric rollup dimension.
  const struct {
    const char* signal;
    const char* field;
    const char* type;
    const char* retention;
  } reviewed[] = {{"logs", "flag_b", "boolean", "raw"},
                  {"logs", "seen_at", "time", "raw"},
                  {"metrics", "host", "string", "metric"}};
  for (const auto& r : reviewed) {
    const std::string file = dir_.Path(std::string(r.field) + ".json");
    config::WriteTestFile(file, std::string(R"({"version":1,"signal":")") + r.signal +
                                    R"(","field":")" + r.field + R"(","type":")" + r.type +
                                    R"(","meaning":"Reviewed field.","sensitivity":"public",)"
                                    R"("cardinality":"low","index":"none","retention":")" +
                                    r.retention + R"(","projection_version":1})");
    Outcome o =
        Admin({"admin", "descriptors", "activate"},
              {"-actor-user-id=" + actor_, "-organization-id=" + org_, "-descriptor-file=" + file});
    ASSERT_EQ(o.status, 0) << r.field << ": " << o.err;
  }

  // The newest 500-or-above statuses are the 503s: 500abc is no number.
  Answer statuses = Query("logs | where status >= 500 | limit 5");
  EXPECT_EQ(Names(statuses.rows),
            (std::vector<std::string>{"s503-119", "s503-118", "s503-117", "s503-116", "s503-115"}));
  EXPECT_TRUE(statuses.truncated);

  struct Case {
    std::string query;
    std::string rows;
  } cases[] = {
      {"logs | where flag_b == true | summarize count()", R"([["30"]])"},
      {"logs | where flag_b == false | summarize count()", R"([["10"]])"},
      {R"(logs | where seen_at >= "2026-03-04T06:00:00+01:00" | summarize count())", R"([["30"]])"},
      {R"(logs | where seen_at == "2026-03-04T07:00:00+02:00" | summarize count())", R"([["30"]])"},
      {"metrics | window 1h | summarize count() by host",
       R"([["h1","10"],["h2","10"],["h3","10"]])"},
      {"metrics | window 1h | where host == h1 | summarize count()", R"([["10"]])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Query(c.query).rows, c.rows) << c.query;

  // Cold records newer than the late projected ones come first.
  Answer old = Query("logs | where era == old | limit 3");
  EXPECT_EQ(Names(old.rows), (std::vector<std::string>{"cold-102", "cold-101", "cold-100"}));
  EXPECT_TRUE(old.truncated);

  // A trace lookup finds its records, newest first.
  Answer trace = Query("logs | where trace_id == 4bf92f3577b34da6a3ce929d0e0e4736 | limit 10");
  EXPECT_EQ(Names(trace.rows),
            (std::vector<std::string>{"typed-133", "typed-123", "typed-113", "typed-103"}));
  EXPECT_FALSE(trace.truncated);
}

// Counts without a status condition come from the log rollups only while
// they hold every log of the window: logs with a status that is no plain
// code, or none, are counted too once they arrive.
TEST_F(QueryAnswersCommandTest, CountsWithoutAStatusConditionCountEveryLog) {
  Bootstrap();
  if (HasFatalFailure()) return;
  const base::Time now = base::RealClock().Now().UTC();
  const char* codes[] = {"200", "404", "503"};
  std::vector<model::Observation> plain;
  for (int i = 0; i < 30; ++i) {
    plain.push_back(Log(now.Add(-20 * base::kMinute + i * base::kSecond), "edge",
                        {{"http.status_code", codes[i % 3]}}));
  }
  Ingest("plain", "logs", std::move(plain));
  if (HasFatalFailure()) return;
  const char* kByStatus = "logs | window 1h | summarize count() by status";
  const char* kNamed = R"(logs | window 1h | where name == "edge" | summarize count())";
  const std::string kRollups = "/rollup:http-status-route:5m";
  Answer by_status = Query(kByStatus);
  EXPECT_EQ(by_status.rows, R"([["200","10"],["404","10"],["503","10"]])");
  EXPECT_NE(by_status.explain.find(kRollups), std::string::npos) << by_status.explain;
  Answer named = Query(kNamed);
  EXPECT_EQ(named.rows, R"([["30"]])");
  EXPECT_NE(named.explain.find(kRollups), std::string::npos) << named.explain;

  Ingest("unheld", "logs",
         {Log(now.Add(-5 * base::kMinute), "edge", {{"http.status_code", "500abc"}}),
          Log(now.Add(-4 * base::kMinute), "other", {})});
  if (HasFatalFailure()) return;
  by_status = Query(kByStatus);
  EXPECT_EQ(by_status.rows, R"([[null,"2"],["200","10"],["404","10"],["503","10"]])");
  EXPECT_EQ(by_status.explain.find(kRollups), std::string::npos) << by_status.explain;
  EXPECT_EQ(Query(kNamed).rows, R"([["31"]])");
}

// A windowed metric summary counts only the values from the window's start
// on, also those of the five minutes that hold the start.
TEST_F(QueryAnswersCommandTest, WindowedMetricSummariesStartAtTheWindowStart) {
  Bootstrap();
  if (HasFatalFailure()) return;
  const base::Time now = base::RealClock().Now().UTC();
  // A window of about an hour that starts in the middle of its five
  // minutes, whatever the time: the query, a moment later, starts there too.
  const base::Time start =
      now.Add(-base::kHour).TruncateFromEpoch(5 * base::kMinute).Add(150 * base::kSecond);
  const int64_t window_seconds = now.Sub(start) / base::kSecond;
  const std::string window = "window " + std::to_string(window_seconds) + "s";
  std::vector<model::Observation> values;
  for (const auto& [at, value] :
       std::vector<std::pair<base::Time, double>>{{start.Add(-140 * base::kSecond), 1},
                                                  {start.Add(100 * base::kSecond), 2},
                                                  {now.Add(-4 * base::kMinute), 4}}) {
    values.push_back({.timestamp = at, .name = "m1", .value = value});
  }
  Ingest("metrics", "metrics", std::move(values));
  if (HasFatalFailure()) return;
  Answer rollups = Query("metrics | " + window + " | summarize count(), sum(value) by name");
  EXPECT_EQ(rollups.rows, R"([["m1","2","6"]])");
  EXPECT_NE(rollups.explain.find("/rollup:5m"), std::string::npos) << rollups.explain;
  // A condition on the value itself: the projection route, the same answer.
  Answer projected = Query("metrics | " + window +
                           " | where value > -1e30 | summarize count(), sum(value) by name");
  EXPECT_EQ(projected.rows, R"([["m1","2","6"]])");
  EXPECT_EQ(projected.explain.find("/rollup:5m"), std::string::npos) << projected.explain;
}

// A status comparison counts every status the matcher reads as a number,
// also those the log rollups do not keep: written as texts ("0500",
// "+500") or as the numbers a request log writes (5e2, 500.0, 1000).
// While every status of the window is a plain code, the rollups answer.
TEST_F(QueryAnswersCommandTest, StatusComparisonsCountEveryStatusThatIsANumber) {
  Bootstrap();
  if (HasFatalFailure()) return;
  const base::Time now = base::RealClock().Now().UTC();
  const std::string kRollups = "/rollup:http-status-route:5m";
  const char* kByRoute = "logs | where status >= 400 | summarize count() by route";
  const char* kWindowed = "logs | window 1h | where status >= 400 | summarize count() by route";
  const char* kEqual = "logs | where status == 500 | summarize count()";

  Ingest("plain", "logs",
         {Log(now.Add(-12 * base::kMinute), "plain-1",
              {{"http.route", "/a"}, {"http.status_code", "500"}}),
          Log(now.Add(-12 * base::kMinute), "plain-2", {{"http.status_code", "abc"}})});
  if (HasFatalFailure()) return;
  Answer plain = Query(kByRoute);
  EXPECT_EQ(plain.rows, R"([["/a","1"]])");
  EXPECT_NE(plain.explain.find(kRollups), std::string::npos) << plain.explain;

  std::vector<model::Observation> texts;
  for (const char* status : {"0500", "+500", "5e2", "1000"}) {
    texts.push_back(Log(now.Add(-10 * base::kMinute), std::string("text-") + status,
                        {{"http.route", "/a"}, {"http.status_code", status}}));
  }
  std::vector<model::Observation> numbers;
  for (const char* line : {R"({"route":"/b","status":5e2})", R"({"route":"/b","status":500.0})",
                           R"({"route":"/b","status":1000})", R"({"route":"/b","status":503})"}) {
    auto parsed = collector::ParseRequestLog(line, now.Add(-9 * base::kMinute), {});
    ASSERT_TRUE(parsed) << line << ": " << parsed.error().message();
    numbers.push_back(std::move(*parsed));
  }
  Ingest("texts", "logs", std::move(texts));
  Ingest("numbers", "logs", std::move(numbers));
  if (HasFatalFailure()) return;
  for (const char* text : {kByRoute, kWindowed}) {
    Answer by_route = Query(text);
    EXPECT_EQ(by_route.rows, R"([["/a","5"],["/b","4"]])") << text;
    EXPECT_EQ(by_route.explain.find(kRollups), std::string::npos) << by_route.explain;
  }
  EXPECT_EQ(Query(kEqual).rows, R"([["6"]])");
  EXPECT_EQ(Names(Query("logs | where status >= 400 | limit 10").rows).size(), 9u);
}

}  // namespace
}  // namespace skelmir::cmd
