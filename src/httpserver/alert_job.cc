/*
 * Runs one evaluation pass through the store and announces its result, even when the pass reports
 * an error. Pushes go out while the evaluations are walked, one for each newly firing incident;
 * refreshes follow from a set, one per organization.
 */
#include "httpserver/alert_job.h"

#include <set>
#include <string>

namespace skelmir::httpserver {

void AnnounceAlertPass(const storage::AlertPassResult& pass, PushDispatcher* push,
                       RefreshPublisher* refresh) {
  std::set<std::string> changed;
  for (const storage::AlertEvaluation& e : pass.evaluations) {
    if (!e.incident_changed) continue;
    changed.insert(e.organization_id);
    // The result is dropped on purpose: a push that is not queued must not hold up the remaining
    // evaluations or the refreshes.
    if (e.incident_state == "firing" && push != nullptr) (void)push->Enqueue(e.organization_id);
  }
  if (refresh == nullptr) return;
  for (const std::string& organization_id : changed) refresh->Publish(organization_id, "incidents");
}

AlertJobPass EvaluateAlerts(const base::Context& ctx, storage::Store& store,
                            storage::AlertQueryEngine& engine, const query::Budget& budget,
                            const base::Clock& clock, PushDispatcher* push, RefreshPublisher* refresh) {
  storage::AlertPassResult pass = store.EvaluateDueAlertRules(ctx, engine, budget, clock.Now().UTC());
  AnnounceAlertPass(pass, push, refresh);
  if (pass.error) return {0, pass.error};
  return {static_cast<int64_t>(pass.evaluations.size()), std::nullopt};
}

}  // namespace skelmir::httpserver
