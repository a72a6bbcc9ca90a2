/*
 * Checks how alert rules are saved, updated, listed and read back, through a store opened in a
 * temporary directory. The fixture saves one query and builds valid rule inputs that refer to it;
 * a test alters such an input and compares the stored rule or the exact error text. One test walks
 * a table of limits, while the other follows a rule through creation, a revision-guarded update
 * and listing, then damages its row by direct SQL to see how reads refuse it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/records_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using base::kSecond;
using testing::QueryControl;
using testing::QueryInput;
using testing::TestNow;

class AlertRuleTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on query_id_
  // naming a saved query.
  void SetUp() override {
    store_ = testing::OpenStore(dir_.path());
    auto q = store_->SaveQuery(Context(), QueryInput("org-1", "errors"), TestNow());
    ASSERT_TRUE(q.has_value());
    query_id_ = q->id;
  }
  AlertRuleInput Input(const std::string& name) const {
    AlertRuleInput in;
    in.organization_id = "org-1";
    in.name = name;
    in.saved_query_id = query_id_;
    in.severity = "critical";
    in.minimum_matches = 1;
    in.required_consecutive = 1;
    in.evaluation_interval = 60 * kSecond;
    in.enabled = true;
    in.actor_user_id = "user-1";
    return in;
  }
  // Declared before store_ so that it is destroyed after it: the store closes while its directory
  // still exists.
  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
  std::string query_id_;
};

TEST_F(AlertRuleTest, InputLimits) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*change)(AlertRuleInput&);
    const char* message;  // nullptr: saved
  };
  const char* invalid = "alert rule input is invalid";
  // Each limit is tried on both sides where the table has a pair: 15 s and 86400 s are saved, 14 s
  // and 86401 s are not. 15.5 s lies inside the range and is still refused, since the interval
  // must be whole seconds.
  const Case cases[] = {
      {"15 s", [](AlertRuleInput& in) { in.evaluation_interval = 15 * kSecond; }, nullptr},
      {"86400 s", [](AlertRuleInput& in) { in.evaluation_interval = 86400 * kSecond; }, nullptr},
      {"14 s", [](AlertRuleInput& in) { in.evaluation_interval = 14 * kSecond; }, invalid},
      {"86401 s", [](AlertRuleInput& in) { in.evaluation_interval = 86401 * kSecond; }, invalid},
      {"15.5 s", [](AlertRuleInput& in) { in.evaluation_interval = 15500 * base::kMillisecond; },
       invalid},
      {"0 matches", [](AlertRuleInput& in) { in.minimum_matches = 0; }, invalid},
      {"100000 matches", [](AlertRuleInput& in) { in.minimum_matches = 100000; }, nullptr},
      {"100001 matches", [](AlertRuleInput& in) { in.minimum_matches = 100001; }, invalid},
      {"0 consecutive", [](AlertRuleInput& in) { in.required_consecutive = 0; }, invalid},
      {"10 consecutive", [](AlertRuleInput& in) { in.required_consecutive = 10; }, nullptr},
      {"11 consecutive", [](AlertRuleInput& in) { in.required_consecutive = 11; }, invalid},
      {"severity case", [](AlertRuleInput& in) { in.severity = "Warning"; }, invalid},
      {"129-byte name", [](AlertRuleInput& in) { in.name = std::string(129, 'r'); }, invalid},
      {"id without revision", [](AlertRuleInput& in) { in.id = "rule_x"; }, invalid},
      {"revision without id", [](AlertRuleInput& in) { in.expected_revision = 3; },
       "alert rule revision conflict"},
      {"negative revision",
       [](AlertRuleInput& in) {
         in.id = "rule_x";
         in.expected_revision = -1;
       },
       "alert rule revision input is invalid"},
      {"missing saved query", [](AlertRuleInput& in) { in.saved_query_id = "query_none"; },
       "alert rule saved query is unavailable"},
      {"other organization's query",
       [](AlertRuleInput& in) {
         // The saved query still belongs to org-1. The message is the same as for a query that
         // does not exist.
         in.organization_id = "org-2";
       },
       "alert rule saved query is unavailable"},
  };
  // Numbers the names ("rule 0", "rule 1") because a second rule with the same name in an
  // organization is refused.
  int n = 0;
  for (const Case& c : cases) {
    AlertRuleInput in = Input("rule " + std::to_string(n++));
    c.change(in);
    auto saved = store_->SaveAlertRule(Context(), in, TestNow());
    if (c.message == nullptr) {
      EXPECT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message();
    } else {
      // Fatal, because error() below is meaningful only for a failed save.
      ASSERT_FALSE(saved.has_value()) << c.name;
      EXPECT_EQ(saved.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(AlertRuleTest, SaveReadAndUpdate) {
  auto rule = store_->SaveAlertRule(Context(), Input("b"), TestNow());
  ASSERT_TRUE(rule.has_value()) << rule.error().message();
  EXPECT_EQ(rule->id.rfind("rule_", 0), 0u);
  EXPECT_EQ(rule->id.size(), 5u + 24u);
  EXPECT_EQ(rule->revision, 1);
  EXPECT_EQ(rule->evaluation_interval, 60 * kSecond);
  // A new rule is due at its save time, not one interval later.
  EXPECT_TRUE(rule->next_evaluation_at.Equal(TestNow()));
  EXPECT_FALSE(rule->last_evaluated_at.has_value());
  EXPECT_FALSE(rule->last_result.has_value());
  EXPECT_EQ(store_->SaveAlertRule(Context(), Input("b"), TestNow()).error().message(),
            "save alert rule");
  // Saved after "b" so that the name order checked below differs from the order of creation.
  ASSERT_TRUE(store_->SaveAlertRule(Context(), Input("a"), TestNow()).has_value());

  AlertRuleInput update = Input("c");
  update.id = rule->id;
  update.expected_revision = 1;
  update.enabled = false;
  base::Time later = TestNow().Add(base::kHour);
  auto changed = store_->SaveAlertRule(Context(), update, later);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(changed->revision, 2);
  EXPECT_FALSE(changed->enabled);
  EXPECT_TRUE(changed->next_evaluation_at.Equal(later));
  EXPECT_TRUE(changed->created_at.Equal(TestNow()));
  // The same update again: it still expects revision 1, but the rule is now at 2.
  EXPECT_EQ(store_->SaveAlertRule(Context(), update, later).error().message(),
            "alert rule revision conflict");

  auto listed = store_->AlertRules(Context(), "org-1");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_EQ((*listed)[1].name, "c");
  EXPECT_EQ(store_->AlertRule(Context(), "org-2", rule->id).error().message(),
            "alert rule not found");
  EXPECT_EQ(store_->AlertRule(Context(), "org 1", rule->id).error().message(),
            "alert rule identity is invalid");

  // The rule has an error text but was never evaluated. One such row fails the whole listing
  // instead of being left out.
  QueryControl(dir_.path(), "UPDATE alert_rules SET last_error='boom' WHERE name='c'");
  EXPECT_EQ(store_->AlertRules(Context(), "org-1").error().message(),
            "stored alert rule is invalid");
  // Clears the error text first, so that the unreadable time is what the next read reports.
  QueryControl(dir_.path(), "UPDATE alert_rules SET last_error='',last_evaluated_at='x'");
  EXPECT_EQ(store_->AlertRule(Context(), "org-1", rule->id).error().message(),
            "stored alert rule evaluation time is invalid");
}

}  // namespace
}  // namespace skelmir::storage
