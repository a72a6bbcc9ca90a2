/*
 * Checks how the store admits alert transitions, from a first record through repeats to refusals.
 * Setup builds the whole chain a transition depends on: a source with its credential, one ingested
 * log batch and an enabled rule over a saved query in the source's scope. Tests then take a valid
 * transition, vary it and compare the exact message, and they count table rows to show that
 * refusals and repeats write nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/alert_transition.h"
#include "storage/records_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using base::kSecond;
using testing::QueryControl;
using testing::TestNow;

class SourceAlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenStore(dir_.path());
    credential_ = testing::AddSource(*store_, "src-1");
    // The digest of this batch's segment is the evidence that transitions built by Transition
    // cite.
    auto ack = store_->Ingest(Context(), credential_, testing::LogBatch("src-1", "app", 1),
                              TestNow());
    // A fatal failure in SetUp makes gtest skip the test body, so tests do not run on a half-built
    // fixture.
    ASSERT_TRUE(ack.has_value()) << ack.error().message();
    segment_ = ack->digest;
    rule_ = SaveRule("logs | limit 10", {"project-1", "production", "web"});
  }

  AlertRule SaveRule(const std::string& text, const ResourceScope& scope) {
    // The query and its rule share one number, because rules_ is advanced only when the rule's
    // name is built below.
    SavedQueryInput q = testing::QueryInput("org-1", "edge " + std::to_string(rules_));
    q.query = text;
    q.scope = scope;
    auto saved = store_->SaveQuery(Context(), q, TestNow());
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    // The empty id and revision 0 ask for a new rule; passing an id with its current revision
    // changes an existing one.
    AlertRuleInput in{"", 0, "org-1", "edge " + std::to_string(rules_++), "", saved->id,
                      "warning", 1, 1, 60 * kSecond, true, "user-1"};
    auto rule = store_->SaveAlertRule(Context(), in, TestNow());
    EXPECT_TRUE(rule.has_value()) << rule.error().message();
    return *rule;
  }

  // Apart from the sequence the content is fixed, so two calls with the same number give the same
  // digest and count as a repeat.
  model::AlertTransition Transition(uint64_t sequence) const {
    model::AlertTransition t;
    t.version = 1;
    t.rule_id = rule_.id;
    t.rule_revision = rule_.revision;
    t.agent_epoch = std::string(32, 'a');
    t.sequence = sequence;
    t.stream_id = "app";
    t.batch_sequence = 1;
    t.segment_digest = segment_;
    // Start and end are the same instant, which is valid because the evidence check includes both
    // ends.
    t.window_start = TestNow().Add(-kSecond);  // the batch's one observation
    t.window_end = TestNow().Add(-kSecond);
    t.state = "matched";
    t.observed_at = TestNow();
    return t;
  }

  base::Result<SourceAlertTransitionAck> Record(const model::AlertTransition& t) {
    return store_->RecordSourceAlertTransition(Context(), credential_, t, TestNow());
  }

  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
  std::string credential_;
  std::string segment_;
  AlertRule rule_;
  int rules_ = 0;

 public:
  // Public because the lambdas in Refusals reach these through a SourceAlertTest reference, and a
  // derived test class may not use protected members that way.
  std::string wide_id_;
  std::string metrics_id_;
};

TEST_F(SourceAlertTest, RepeatIsADuplicateEvenAfterTheRuleIsDisabled) {
  // Starting at 7 is allowed because no earlier transition exists for this revision and epoch.
  auto first = Record(Transition(7));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(first->digest, *Transition(7).Digest());
  EXPECT_EQ(first->ToJSON(),
            "{\"source_id\":\"src-1\",\"rule_id\":\"" + rule_.id +
                "\",\"rule_revision\":1,\"agent_epoch\":\"" + std::string(32, 'a') +
                "\",\"sequence\":7,\"digest\":\"" + first->digest + "\",\"duplicate\":false}");
  // Names the rule at revision 1 with enabled set to false, which disables it.
  AlertRuleInput off{rule_.id, 1, "org-1", rule_.name, "", rule_.saved_query_id,
                     "warning", 1, 1,        60 * kSecond, false, "user-1"};
  ASSERT_TRUE(store_->SaveAlertRule(Context(), off, TestNow()).has_value());
  // The repeat is found before the rule is looked at, so it succeeds and differs from the first
  // answer only in the duplicate flag.
  auto again = Record(Transition(7));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  SourceAlertTransitionAck expected = *first;
  expected.duplicate = true;
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT COUNT(*) FROM source_alert_transitions"),
            std::vector<std::string>{"1"});
  // Sequence 8 is new, so it does reach the rule check and is refused.
  EXPECT_EQ(Record(Transition(8)).error().message(), "source alert rule is unavailable");
}

TEST_F(SourceAlertTest, Refusals) {
  // Sets the last sequence to 7, the point from which the gap cases are measured.
  ASSERT_TRUE(Record(Transition(7)).has_value());
  AlertRule wide = SaveRule("logs", {"project-1", "production", ""});
  AlertRule metrics = SaveRule("metrics", {"project-1", "production", "web"});
  struct Case {
    const char* name;
    void (*change)(model::AlertTransition&, const SourceAlertTest&);
    const char* message;
  };
  // Cases that keep sequence 7 either collide with the recorded transition, fail validation, or
  // change the rule id so that the repeat lookup finds nothing. The others need a different
  // sequence to get past that lookup.
  const Case cases[] = {
      {"same sequence, other state",
       [](model::AlertTransition& t, const SourceAlertTest&) { t.state = "clear"; },
       "alert transition sequence reused with different content"},
      {"gap forwards",
       [](model::AlertTransition& t, const SourceAlertTest&) { t.sequence = 10; },
       "source alert transition sequence gap"},
      {"gap backwards",
       [](model::AlertTransition& t, const SourceAlertTest&) { t.sequence = 5; },
       "source alert transition sequence gap"},
      {"window starts after the evidence",
       [](model::AlertTransition& t, const SourceAlertTest&) {
         t.sequence = 8;
         // Moves the start just past the only observation; the end moves with it so that the
         // window does not end before it starts.
         t.window_start = t.window_start.Add(1);
         t.window_end = t.window_start;
       },
       "source alert evidence does not match transition"},
      {"other stream",
       [](model::AlertTransition& t, const SourceAlertTest&) {
         t.sequence = 8;
         t.stream_id = "other";
       },
       "source alert evidence is unavailable"},
      {"wrong digest",
       [](model::AlertTransition& t, const SourceAlertTest&) {
         t.sequence = 8;
         t.segment_digest = std::string(64, '0');
       },
       "source alert evidence is unavailable"},
      {"stale revision",
       [](model::AlertTransition& t, const SourceAlertTest&) {
         t.sequence = 8;
         // The rule is still at revision 1, so 2 does not match.
         t.rule_revision = 2;
       },
       "source alert rule is unavailable"},
      {"missing rule",
       [](model::AlertTransition& t, const SourceAlertTest&) { t.rule_id = "rule_none"; },
       "source alert rule is unavailable"},
      {"rule wider than the source",
       [](model::AlertTransition& t, const SourceAlertTest& f) { t.rule_id = f.wide_id_; },
       "source alert rule is not scoped to this source"},
      {"rule not over logs",
       [](model::AlertTransition& t, const SourceAlertTest& f) { t.rule_id = f.metrics_id_; },
       "source alert rule is not scoped to this source"},
      {"invalid transition",
       [](model::AlertTransition& t, const SourceAlertTest&) { t.state = "on"; },
       "alert transition state is invalid"},
  };
  // Filled in before the loop because the lambdas read these ids through the fixture.
  wide_id_ = wide.id;
  metrics_id_ = metrics.id;
  for (const Case& c : cases) {
    model::AlertTransition t = Transition(7);
    c.change(t, *this);
    auto r = Record(t);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT COUNT(*) FROM source_alert_transitions"),
            std::vector<std::string>{"1"});
  // The transition itself is valid, so the message comes from the credential.
  EXPECT_EQ(store_->RecordSourceAlertTransition(Context(), "skl1.nobody", Transition(8),
                                                TestNow())
                .error()
                .message(),
            "invalid source credential");
  // After all the refusals 8 is still the next sequence, so none of them moved the last recorded
  // one.
  auto next = Record(Transition(8));
  ASSERT_TRUE(next.has_value()) << next.error().message();
}

}  // namespace
}  // namespace skelmir::storage
