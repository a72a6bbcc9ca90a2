/*
 * Evaluates small hand-built batches against a parsed query and checks state, match count and
 * times. The helpers build a rule and a batch that agree on signal and stream, so a test changes
 * just the part it is about. Between them the tests cover the minimum, a matcher that fails
 * midway, and inputs refused before any record is read.
 */
#include "edgealert/evaluate.h"

#include <gtest/gtest.h>

#include "query/parse.h"

namespace skelmir::edgealert {
namespace {

base::Time At(int minute, int second) { return base::Time::Date(2026, 3, 4, 10, minute, second, 0); }

// The default query's `status` is expected to find the `http.status_code` attribute set here.
model::Observation Record(base::Time t, std::string status) {
  model::Observation o;
  o.timestamp = t;
  o.name = "caddy.http.request";
  o.attributes["http.status_code"] = std::move(status);
  return o;
}

config::AgentAlertRule Rule(int64_t minimum, std::string_view text = "logs | where status == 500") {
  config::AgentAlertRule rule;
  rule.id = "errors";
  rule.stream_id = "caddy.access";
  rule.minimum_matches = minimum;
  auto ast = query::Parse(text, 1000);
  EXPECT_TRUE(ast) << ast.error().message();
  rule.ast = *ast;
  return rule;
}

model::Batch Batch(std::vector<model::Observation> records, base::Time observed_at = At(5, 0)) {
  model::Batch b;
  b.version = 1;
  b.source_id = "web-01";
  b.stream_id = "caddy.access";
  b.sequence = 1;
  b.signal = "logs";
  b.observed_at = observed_at;
  b.records = std::move(records);
  return b;
}

TEST(EvaluateTest, CountsAgainstMinimum) {
  // The records are out of time order, and the earliest does not match: the window must span all
  // records examined, not just the matching ones.
  model::Batch batch =
      Batch({Record(At(0, 5), "500"), Record(At(0, 1), "200"), Record(At(0, 9), "500")});
  struct Case {
    int64_t minimum;
    std::string state;
  };
  // Two records match, so minimums 1 and 2 are reached and 3 is not, while the count stays 2 in
  // every case.
  for (const Case& c : {Case{1, "matched"}, Case{2, "matched"}, Case{3, "clear"}}) {
    auto ev = Evaluate(Rule(c.minimum), batch);
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(ev->state, c.state) << c.minimum;
    EXPECT_EQ(ev->matches, 2);
    EXPECT_EQ(ev->window_start, At(0, 1));
    EXPECT_EQ(ev->window_end, At(0, 9));
    EXPECT_EQ(ev->observed_at, At(5, 0));
  }
  // Observed before the last record: the window end wins.
  batch.observed_at = At(0, 3);
  auto ev = Evaluate(Rule(1), batch);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->observed_at, At(0, 9));
  // Times come back in UTC whatever offset the records carry.
  batch.records[0].timestamp = At(0, 0).WithOffset(120);
  ev = Evaluate(Rule(1), batch);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->window_start.offset_minutes(), 0);
  EXPECT_EQ(ev->window_start, At(0, 0).UTC());
}

TEST(EvaluateTest, MatcherFailureStopsWithErrorState) {
  // An unknown operator cannot be compared: the matcher fails on the first
  // record that has the field.
  config::AgentAlertRule rule = Rule(1);
  // Set on the parsed query directly, replacing the status filter.
  rule.ast.filters = {{"code", "<>", "1"}};
  model::Observation plain = Record(At(0, 4), "200");
  model::Observation failing = Record(At(0, 2), "200");
  failing.attributes["code"] = "1";
  // The first record lacks `code` and passes without a match; the second stops the loop. Had the
  // last two been examined, the window would run from 0:01 to 0:09 instead of 0:02 to 0:04.
  auto ev = Evaluate(rule, Batch({plain, failing, Record(At(0, 1), "200"), Record(At(0, 9), "500")}));
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->state, "error");
  EXPECT_EQ(ev->matches, 0);
  EXPECT_EQ(ev->window_start, At(0, 2));
  EXPECT_EQ(ev->window_end, At(0, 4));
  EXPECT_EQ(ev->observed_at, At(5, 0));
}

TEST(EvaluateTest, IncompatibleInputs) {
  model::Batch logs = Batch({Record(At(0, 1), "500")});
  model::Batch metrics = logs;
  metrics.signal = "metrics";
  model::Batch empty = Batch({});
  config::AgentAlertRule other = Rule(1);
  other.stream_id = "other";
  config::AgentAlertRule metric_rule = Rule(1);
  metric_rule.ast.signal = "metrics";
  struct Case {
    config::AgentAlertRule rule;
    model::Batch batch;
  };
  // Each case breaks one of the four conditions and leaves the other three intact.
  for (const Case& c : {Case{Rule(1), metrics}, Case{Rule(1), empty}, Case{other, logs},
                        Case{metric_rule, logs}}) {
    auto ev = Evaluate(c.rule, c.batch);
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().message(), "edge alert rule and batch are incompatible");
  }
}

}  // namespace
}  // namespace skelmir::edgealert
