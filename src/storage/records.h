// The records people keep in the control database: saved queries, alert
// rules, incidents with their events and the outcome of an alert pass, and
// Web Push subscriptions. Plain values; thread-safe to copy.
#ifndef SKELMIR_STORAGE_RECORDS_H_
#define SKELMIR_STORAGE_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "query/ast.h"
#include "query/plan.h"
#include "query/result.h"

namespace skelmir::storage {

// An optional narrowing below the organization. An environment needs a
// project; a service needs both.
struct ResourceScope {
  std::string project_id;
  std::string environment_id;
  std::string service_id;
  bool operator==(const ResourceScope&) const = default;
};

// A named query of one organization.
struct SavedQuery {
  int64_t version = 1;
  int64_t revision = 0;
  std::string organization_id;
  std::string id;  // "query_" + 24 base64url characters
  std::string name;
  std::string description;
  std::string query;  // the text exactly as submitted
  query::AST ast;     // the stored tree, durations restored
  ResourceScope scope;
  std::string created_by;
  std::string updated_by;
  base::Time created_at;
  base::Time updated_at;
};

// Argument of Store::SaveQuery. An empty `id` creates; otherwise the record
// at `expected_revision` is updated.
struct SavedQueryInput {
  std::string id;
  int64_t expected_revision = 0;
  std::string organization_id;
  std::string name;
  std::string description;
  std::string query;
  ResourceScope scope;
  std::string actor_user_id;
  int64_t max_rows = 0;  // the caller's row cap, 1 to 100,000
};

inline constexpr std::string_view kQueryUnavailable = "query_unavailable";
inline constexpr std::string_view kRuleUnavailable = "rule_unavailable";

// A rule that watches one saved query of its organization.
struct AlertRule {
  int64_t version = 1;
  int64_t revision = 0;
  std::string organization_id;
  std::string id;  // "rule_" + 24 base64url characters
  std::string name;
  std::string description;
  std::string saved_query_id;
  std::string severity;  // "information", "warning" or "critical"
  int64_t minimum_matches = 1;
  int64_t required_consecutive = 1;
  base::Duration evaluation_interval = 0;  // whole seconds, 15 s to 86,400 s
  bool enabled = false;
  std::optional<base::Time> last_evaluated_at;
  base::Time next_evaluation_at;
  std::optional<int64_t> last_result;
  std::string last_error;  // "", "query_unavailable" or "rule_unavailable"
  std::string created_by;
  std::string updated_by;
  base::Time created_at;
  base::Time updated_at;
};

// Argument of Store::SaveAlertRule: `expected_revision` 0 creates, any
// other value updates the rule `id` at that revision.
struct AlertRuleInput {
  std::string id;
  int64_t expected_revision = 0;
  std::string organization_id;
  std::string name;
  std::string description;
  std::string saved_query_id;
  std::string severity;
  int64_t minimum_matches = 0;
  int64_t required_consecutive = 0;
  base::Duration evaluation_interval = 0;
  bool enabled = false;
  std::string actor_user_id;
};

inline constexpr std::string_view kIncidentPending = "pending";
inline constexpr std::string_view kIncidentFiring = "firing";
inline constexpr std::string_view kIncidentAcknowledged = "acknowledged";
inline constexpr std::string_view kIncidentSilenced = "silenced";
inline constexpr std::string_view kIncidentResolved = "resolved";

// An incident opened by a rule. Empty users and absent times are NULL in
// the table.
struct Incident {
  int64_t version = 1;
  std::string organization_id;
  std::string id;  // "incident_" + 24 base64url characters
  std::string rule_id;
  std::string state;
  std::string severity;
  std::string title;
  int64_t consecutive_matches = 0;
  base::Time started_at;
  base::Time last_observed_at;
  std::string acknowledged_by;
  std::optional<base::Time> acknowledged_at;
  std::string silenced_by;
  std::optional<base::Time> silenced_until;
  std::optional<base::Time> resolved_at;
  base::Time updated_at;
};

// One entry of an incident's history; `actor` is "system" for evaluation.
struct IncidentEvent {
  int64_t sequence = 0;
  std::string event;
  std::string actor;
  base::Time created_at;
};

// The outcome of evaluating one rule in a pass.
struct AlertEvaluation {
  std::string rule_id;
  std::string organization_id;
  bool matched = false;
  int64_t rows = 0;
  std::string incident_id;     // empty when no incident is open
  std::string incident_state;  // the state after the evaluation
  bool incident_changed = false;  // opened, promoted, unsilenced or resolved
  std::string error;              // "", "query_unavailable" or "rule_unavailable"
};

// A pass's entries; on failure, the entries recorded before it and the
// error.
struct AlertPassResult {
  std::vector<AlertEvaluation> evaluations;
  std::optional<base::Error> error;
};

// What alert evaluation needs of query execution: the store's own Query, or
// a fake in tests. Must be safe to call from the evaluating task.
class AlertQueryEngine {
 public:
  virtual ~AlertQueryEngine() = default;
  virtual base::Result<query::Result> Query(const base::Context& ctx, const query::AST& ast,
                                            const query::Scope& scope,
                                            const query::Budget& budget, base::Time now) = 0;
};

// One organization's subscription to notifications through an endpoint.
struct PushSubscription {
  std::string organization_id;
  std::string id;  // "push_" + 24 base64url characters
  std::string user_id;
  std::string endpoint;
  std::string p256dh;  // 65 bytes
  std::string auth;    // 16 bytes
  int64_t failure_count = 0;
  base::Time created_at;
  base::Time updated_at;  // of the endpoint
  std::optional<base::Time> last_sent_at;
};

struct PushSubscriptionInput {
  std::string organization_id;
  std::string user_id;
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_RECORDS_H_
