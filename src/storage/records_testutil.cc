/*
 * Stands in for query execution in alert tests and builds the records they start from. Tests set
 * row counts or failures per organization, and Query answers from those maps under the same mutex,
 * ignoring the tree, budget and time. AddRule saves a query first, since the rule refers to its
 * id.
 */
#include "storage/records_testutil.h"

#include <gtest/gtest.h>

namespace skelmir::storage::testing {

void FakeAlertEngine::SetRows(const std::string& organization_id, int64_t rows) {
  std::lock_guard<std::mutex> lock(mu_);
  rows_[organization_id] = rows;
}

void FakeAlertEngine::SetFailing(const std::string& organization_id, bool failing) {
  std::lock_guard<std::mutex> lock(mu_);
  failing_[organization_id] = failing;
}

int FakeAlertEngine::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

base::Result<query::Result> FakeAlertEngine::Query(const base::Context&, const query::AST&,
                                                    const query::Scope& scope,
                                                    const query::Budget&, base::Time) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the failure check, so failed queries are included in calls().
  ++calls_;
  // Indexing inserts false for an organization not set before, so even this lookup writes to the
  // map and needs the lock.
  if (failing_[scope.organization_id]) return base::Fail("projection unavailable");
  query::Result result;
  result.rows.resize(static_cast<size_t>(rows_[scope.organization_id]));
  return result;
}

SavedQueryInput QueryInput(const std::string& organization_id, const std::string& name) {
  SavedQueryInput in;
  in.organization_id = organization_id;
  in.name = name;
  in.query = "logs | limit 10";
  in.actor_user_id = "user-1";
  in.max_rows = 1000;
  return in;
}

AlertRule AddRule(Store& store, const std::string& organization_id, const std::string& name,
                  int64_t consecutive, base::Time now) {
  auto q = store.SaveQuery(base::Context(), QueryInput(organization_id, name), now);
  EXPECT_TRUE(q.has_value()) << q.error().message();
  // EXPECT_TRUE records the failure but does not stop the function, so this return keeps q->id
  // from being read without a value.
  if (!q) return {};
  AlertRuleInput in;
  in.organization_id = organization_id;
  in.name = name;
  in.saved_query_id = q->id;
  in.severity = "warning";
  in.minimum_matches = 1;
  in.required_consecutive = consecutive;
  in.evaluation_interval = 15 * base::kSecond;
  in.enabled = true;
  in.actor_user_id = "user-1";
  auto rule = store.SaveAlertRule(base::Context(), in, now);
  EXPECT_TRUE(rule.has_value()) << rule.error().message();
  return rule ? *rule : AlertRule{};
}

}  // namespace skelmir::storage::testing
