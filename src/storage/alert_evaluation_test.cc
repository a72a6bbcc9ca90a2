/*
 * Exercises alert evaluation from saved rules to stored incidents. Most tests set a row count on a
 * fake query engine, run a pass at a chosen number of seconds after TestNow(), and check the
 * returned evaluation together with the incident, its events or the rule row. Time moves only
 * through the argument of each pass, so intervals and silences are tested without waiting. The
 * last test swaps the fake for the store's own query engine over ingested data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "storage/alert_engine.h"
#include "storage/records_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using base::kSecond;
using testing::AddRule;
using testing::FakeAlertEngine;
using testing::QueryControl;
using testing::TestNow;

// The rules saved through AddRule are evaluated every 15 seconds here, so passes within a test are
// spaced at least that far apart unless the test wants to find nothing due.
class AlertEvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::OpenStore(dir_.path()); }

  // One pass at TestNow() + `seconds` with `rows` rows for org-1.
  AlertPassResult Pass(int64_t rows, int seconds) {
    engine_.SetRows("org-1", rows);
    return store_->EvaluateDueAlertRules(Context(), engine_, query::Budget{},
                                         TestNow().Add(seconds * kSecond));
  }
  // The single entry of a pass, failing the test otherwise.
  AlertEvaluation Only(const AlertPassResult& pass) {
    // EXPECT is used because ASSERT can't return from a function with a result. The message is
    // streamed only on failure, so the absent error is not dereferenced in a good pass.
    EXPECT_FALSE(pass.error.has_value()) << pass.error->message();
    EXPECT_EQ(pass.evaluations.size(), 1u);
    // An empty pass gives a default evaluation, so the test goes on to report its other failures
    // instead of reading past the end.
    return pass.evaluations.empty() ? AlertEvaluation{} : pass.evaluations[0];
  }
  // "sequence:event:actor" of the incident's events.
  std::vector<std::string> Events(const std::string& incident_id) {
    auto events = store_->IncidentEvents(Context(), "org-1", incident_id);
    EXPECT_TRUE(events.has_value());
    std::vector<std::string> out;
    for (const auto& e : events.value_or(std::vector<IncidentEvent>{})) {
      out.push_back(std::to_string(e.sequence) + ":" + e.event + ":" + e.actor);
    }
    return out;
  }
  // Finds an incident by id among those of org-1, resolved ones included, and returns a default
  // one after recording a failure.
  Incident Read(const std::string& id) {
    auto all = store_->Incidents(Context(), "org-1", true, 1000);
    EXPECT_TRUE(all.has_value());
    for (const auto& i : all.value_or(std::vector<Incident>{})) {
      if (i.id == id) return i;
    }
    ADD_FAILURE() << "no incident " << id;
    return {};
  }

  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
  FakeAlertEngine engine_;
};

// The rule needs 3 matches. The passes at 0, 15 and 30 seconds bring the count to 1, 2 and 3, and
// only the first and the third change the incident.
TEST_F(AlertEvaluationTest, PendingIsPromotedAfterRequiredMatches) {
  AlertRule rule = AddRule(*store_, "org-1", "errors", 3, TestNow());
  AlertEvaluation first = Only(Pass(1, 0));
  EXPECT_TRUE(first.matched);
  EXPECT_TRUE(first.incident_changed);
  EXPECT_EQ(first.incident_state, "pending");
  // rfind with position 0 can only match at the start, so this checks the prefix of the id.
  EXPECT_EQ(first.incident_id.rfind("incident_", 0), 0u);
  AlertEvaluation second = Only(Pass(1, 15));
  EXPECT_FALSE(second.incident_changed);
  EXPECT_EQ(second.incident_state, "pending");
  // The pass at 15 moved the due time to 30, so at 20 the rule is not listed. The match is not
  // counted either, which the total of 3 below confirms.
  EXPECT_TRUE(Pass(1, 20).evaluations.empty()) << "not due before the interval";
  AlertEvaluation third = Only(Pass(1, 30));
  EXPECT_TRUE(third.incident_changed);
  EXPECT_EQ(third.incident_state, "firing");
  EXPECT_EQ(third.incident_id, first.incident_id);
  Incident incident = Read(first.incident_id);
  EXPECT_EQ(incident.consecutive_matches, 3);
  EXPECT_EQ(incident.title, "errors");
  EXPECT_EQ(incident.severity, "warning");
  EXPECT_TRUE(incident.started_at.Equal(TestNow()));
  EXPECT_TRUE(incident.last_observed_at.Equal(TestNow().Add(30 * kSecond)));
  EXPECT_EQ(Events(first.incident_id),
            (std::vector<std::string>{"1:opened:system", "2:promoted:system"}));
  auto stored = store_->AlertRule(Context(), "org-1", rule.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->last_result, 1);
  // The last claim was made at 30, and the interval of 15 seconds is added to that.
  EXPECT_TRUE(stored->next_evaluation_at.Equal(TestNow().Add(45 * kSecond)));
}

// Raises the minimum to 5 rows with 2 required matches, then tries both sides of the limit.
TEST_F(AlertEvaluationTest, MatchNeedsTheMinimumRows) {
  AlertRule rule = AddRule(*store_, "org-1", "errors", 2, TestNow());
  // A newly saved rule has revision 1, and the update must name it or be refused as a conflict.
  AlertRuleInput update{rule.id,       1,    "org-1", "errors", "", rule.saved_query_id,
                        "critical",   5,    2,       15 * kSecond, true, "user-1"};
  ASSERT_TRUE(store_->SaveAlertRule(Context(), update, TestNow()).has_value());
  AlertEvaluation opened = Only(Pass(5, 0));
  EXPECT_TRUE(opened.matched);
  EXPECT_EQ(opened.incident_state, "pending");
  // 4 rows are fewer than 5, so the incident goes from pending straight to resolved without having
  // fired.
  AlertEvaluation below = Only(Pass(4, 15));
  EXPECT_FALSE(below.matched);
  EXPECT_TRUE(below.incident_changed);
  EXPECT_EQ(below.incident_state, "resolved");
  EXPECT_EQ(Events(opened.incident_id),
            (std::vector<std::string>{"1:opened:system", "2:resolved:system"}));
  // With nothing open, a pass without a match touches no incident and reports an empty id.
  AlertEvaluation quiet = Only(Pass(0, 30));
  EXPECT_FALSE(quiet.incident_changed);
  EXPECT_TRUE(quiet.incident_id.empty());
}

// One required match makes the incident fire on the first pass. Once it is resolved it no longer
// counts as open, so the next match gets a new id instead of reviving the old one.
TEST_F(AlertEvaluationTest, FiringResolvesAndTheNextMatchOpensANewIncident) {
  AddRule(*store_, "org-1", "errors", 1, TestNow());
  AlertEvaluation opened = Only(Pass(1, 0));
  EXPECT_EQ(opened.incident_state, "firing");
  EXPECT_EQ(Only(Pass(0, 15)).incident_state, "resolved");
  AlertEvaluation again = Only(Pass(1, 30));
  EXPECT_EQ(again.incident_state, "firing");
  EXPECT_NE(again.incident_id, opened.incident_id);
  Incident resolved = Read(opened.incident_id);
  ASSERT_TRUE(resolved.resolved_at.has_value());
  EXPECT_TRUE(resolved.resolved_at->Equal(TestNow().Add(15 * kSecond)));
  // Resolving stamps both times with the time of the pass.
  EXPECT_TRUE(resolved.updated_at.Equal(*resolved.resolved_at));
}

// Takes one incident through acknowledge, silence, expiry of the silence, a second acknowledge and
// resolution. Each pass comes at or after the previous claim plus 15 seconds: 0, 15, 40, 55 and
// 70.
TEST_F(AlertEvaluationTest, SilencedAndAcknowledgedIncidents) {
  AddRule(*store_, "org-1", "errors", 1, TestNow());
  std::string id = Only(Pass(1, 0)).incident_id;
  base::Time until = TestNow().Add(40 * kSecond);
  ASSERT_TRUE(store_->TransitionIncident(Context(), "org-1", id, "acknowledge", "user-2",
                                         std::nullopt, TestNow().Add(kSecond))
                  .has_value());
  ASSERT_TRUE(store_->TransitionIncident(Context(), "org-1", id, "silence", "user-3", until,
                                         TestNow().Add(2 * kSecond))
                  .has_value());
  // At 15 the silence still runs until 40, so the match is counted but the state stays.
  AlertEvaluation before_end = Only(Pass(1, 15));
  EXPECT_EQ(before_end.incident_state, "silenced");
  EXPECT_FALSE(before_end.incident_changed);
  // The pass falls exactly on the end of the silence, which already counts as over.
  AlertEvaluation at_end = Only(Pass(1, 40));
  EXPECT_EQ(at_end.incident_state, "firing");
  EXPECT_TRUE(at_end.incident_changed);
  Incident incident = Read(id);
  EXPECT_TRUE(incident.silenced_by.empty());
  EXPECT_FALSE(incident.silenced_until.has_value());
  // Lifting the silence clears only the silence fields; the earlier acknowledgement remains on
  // record.
  EXPECT_EQ(incident.acknowledged_by, "user-2");
  // Matches at 0, 15 and 40, the one during the silence included.
  EXPECT_EQ(incident.consecutive_matches, 3);

  ASSERT_TRUE(store_->TransitionIncident(Context(), "org-1", id, "acknowledge", "user-2",
                                         std::nullopt, TestNow().Add(41 * kSecond))
                  .has_value());
  // A further match of an acknowledged incident updates it without an event, so it does not go
  // back to firing.
  AlertEvaluation acknowledged = Only(Pass(1, 55));
  EXPECT_EQ(acknowledged.incident_state, "acknowledged");
  EXPECT_FALSE(acknowledged.incident_changed);
  EXPECT_EQ(Only(Pass(0, 70)).incident_state, "resolved");
  // The matches at 15 and 55 left no event, hence six entries for two user acknowledgements, one
  // silence and three system changes.
  EXPECT_EQ(Events(id),
            (std::vector<std::string>{"1:opened:system", "2:acknowledged:user-2",
                                      "3:silenced:user-3", "4:unsilenced:system",
                                      "5:acknowledged:user-2", "6:resolved:system"}));
}

// The rule needs 2 matches. One match at 0, a failed query at 15 and a match at 30 must still make
// two in a row.
TEST_F(AlertEvaluationTest, FailingQueryLeavesTheIncident) {
  AlertRule rule = AddRule(*store_, "org-1", "errors", 2, TestNow());
  std::string id = Only(Pass(1, 0)).incident_id;
  // Whole rows are compared, so even a changed timestamp or count would show.
  auto before = QueryControl(dir_.path(), "SELECT * FROM incidents");
  engine_.SetFailing("org-1", true);
  AlertEvaluation failed = Only(Pass(1, 15));
  EXPECT_EQ(failed.error, "query_unavailable");
  EXPECT_FALSE(failed.matched);
  EXPECT_TRUE(failed.incident_id.empty());
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT * FROM incidents"), before);
  // NULL sets a query that gave no answer apart from one that found 0 rows.
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT last_result,last_error FROM alert_rules"),
            std::vector<std::string>{"NULL|query_unavailable"});
  engine_.SetFailing("org-1", false);
  AlertEvaluation recovered = Only(Pass(1, 30));
  EXPECT_TRUE(recovered.error.empty());
  // The count went from 1 to 2: the failure neither reset it nor added to it.
  EXPECT_EQ(recovered.incident_state, "firing");
  EXPECT_EQ(recovered.incident_id, id);
  auto stored = store_->AlertRule(Context(), "org-1", rule.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->last_error, "");
  EXPECT_EQ(stored->last_result, 1);
}

// Puts more rules in the queue than one pass takes and checks both the split and the order across
// passes.
TEST_F(AlertEvaluationTest, SeventyDueRulesRunOldestFirstInTwoPasses) {
  std::vector<std::string> expected;
  for (int i = 0; i < 70; ++i) {
    // Later rules are saved earlier, so the due order is the reverse of
    // the save order; pairs share a due time and order by organization.
    std::string org = i % 2 == 0 ? "org-b" : "org-a";
    AlertRule rule =
        AddRule(*store_, org, base::Sprintf("rule %02d", i), 1, TestNow().Add(-(70 - i / 2) * kSecond));
    expected.push_back(org + "/" + rule.id);
  }
  // Expected order: due time, then organization, then identifier.
  std::vector<std::pair<std::string, std::string>> keys;
  for (int i = 0; i < 70; ++i) {
    // The pair number is padded to three digits so that it sorts as text in numeric order. The
    // second member, organization and id, settles the order within a pair.
    keys.push_back({base::Sprintf("%03d", i / 2), expected[i]});
  }
  std::sort(keys.begin(), keys.end());
  // All three passes use the same time. Claimed rules have moved past it, so the second pass gets
  // the remaining 6 and the third gets none.
  auto first = store_->EvaluateDueAlertRules(Context(), engine_, {}, TestNow());
  auto second = store_->EvaluateDueAlertRules(Context(), engine_, {}, TestNow());
  auto third = store_->EvaluateDueAlertRules(Context(), engine_, {}, TestNow());
  ASSERT_FALSE(first.error || second.error || third.error);
  ASSERT_EQ(first.evaluations.size(), 64u);
  ASSERT_EQ(second.evaluations.size(), 6u);
  EXPECT_EQ(third.evaluations.size(), 0u);
  std::vector<std::string> got;
  // Joining the two passes checks that the second one continues where the first stopped.
  for (const auto* pass : {&first, &second}) {
    for (const auto& e : pass->evaluations) got.push_back(e.organization_id + "/" + e.rule_id);
  }
  std::vector<std::string> want;
  for (const auto& k : keys) want.push_back(k.second);
  EXPECT_EQ(got, want);
}

TEST_F(AlertEvaluationTest, UnreadableAndDisabledRulesDoNotStopThePass) {
  // Due one second before the others, so the unreadable rule comes first and the healthy one has
  // to be reached after it.
  AlertRule broken = AddRule(*store_, "org-1", "broken", 1, TestNow().Add(-kSecond));
  AlertRule disabled = AddRule(*store_, "org-1", "disabled", 1, TestNow());
  AlertRule healthy = AddRule(*store_, "org-1", "healthy", 1, TestNow());
  // Only the creation time is spoiled. Reading the rule fails, but its interval can still be read,
  // so the rule is put off by 15 seconds and not by the fallback of a day.
  QueryControl(dir_.path(), "UPDATE alert_rules SET created_at='garbage' WHERE id='" + broken.id + "'");
  AlertRuleInput off{disabled.id, 1, "org-1", "disabled", "", disabled.saved_query_id,
                     "warning",  1, 1,       15 * kSecond, false, "user-1"};
  ASSERT_TRUE(store_->SaveAlertRule(Context(), off, TestNow()).has_value());
  AlertPassResult pass = Pass(1, 0);
  ASSERT_FALSE(pass.error.has_value()) << pass.error->message();
  // The disabled rule is filtered out by the listing and leaves no evaluation, while the broken
  // one is reported with an error.
  ASSERT_EQ(pass.evaluations.size(), 2u);
  EXPECT_EQ(pass.evaluations[0].rule_id, broken.id);
  EXPECT_EQ(pass.evaluations[0].error, "rule_unavailable");
  EXPECT_EQ(pass.evaluations[1].rule_id, healthy.id);
  EXPECT_EQ(pass.evaluations[1].incident_state, "firing");
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT last_error,next_evaluation_at FROM alert_rules "
                                      "WHERE id='" + broken.id + "'"),
            std::vector<std::string>{"rule_unavailable|" +
                                     TestNow().Add(15 * kSecond).FormatStorage()});
  // Not due again before its interval, so the next pass sees nothing.
  EXPECT_TRUE(Pass(1, 5).evaluations.empty());
  EXPECT_EQ(store_->EvaluateDueAlertRules(Context(), engine_, {}, base::Time()).error->message(),
            "alert evaluation time is required");
}

// Runs the whole path: ingest, projection, a saved query and the real engine. The batch yields the
// three rows that the rule needs.
TEST_F(AlertEvaluationTest, RunsOverAProjection) {
  std::string credential = testing::AddSource(*store_, "src-1");
  ASSERT_TRUE(store_->Ingest(Context(), credential, testing::LogBatch("src-1", "app", 1, 3),
                             TestNow())
                  .has_value());
  // Projected before the pass, so the query runs over projected data.
  Store::ProjectPassResult projected = store_->ProjectPending(Context());
  ASSERT_FALSE(projected.error.has_value()) << projected.error->message();
  AlertRule rule = AddRule(*store_, "org-1", "requests", 1, TestNow());
  // Replaces the text of the query that AddRule saved. The id and revision 1 make this an update,
  // so the rule keeps pointing at the same saved query.
  SavedQueryInput text = testing::QueryInput("org-1", "requests");
  text.id = rule.saved_query_id;
  text.expected_revision = 1;
  text.query = "logs | where name == \"caddy.http.request\" | window 1h";
  ASSERT_TRUE(store_->SaveQuery(Context(), text, TestNow()).has_value());
  // A minimum of 3 equals the number of rows expected, so losing a single row would keep the rule
  // from matching.
  AlertRuleInput three{rule.id, 1,    "org-1", "requests", "", rule.saved_query_id,
                       "warning", 3,    1,       15 * kSecond, true, "user-1"};
  ASSERT_TRUE(store_->SaveAlertRule(Context(), three, TestNow()).has_value());

  StoreQueryEngine engine(*store_);
  query::Budget budget{10 * kSecond, 1000, int64_t{1} << 32, int64_t{1} << 28};
  AlertPassResult pass = store_->EvaluateDueAlertRules(Context(), engine, budget, TestNow());
  AlertEvaluation evaluation = Only(pass);
  EXPECT_TRUE(evaluation.error.empty()) << evaluation.error;
  EXPECT_EQ(evaluation.rows, 3);
  EXPECT_TRUE(evaluation.matched);
  EXPECT_EQ(evaluation.incident_state, "firing");
}

}  // namespace
}  // namespace skelmir::storage
