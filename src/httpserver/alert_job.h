// One pass of the periodic alert evaluation and what it announces: a Web
// Push request for every evaluation whose incident just became firing, and
// one "incidents" refresh per organization whose incidents changed.
//
//   storage::StoreQueryEngine engine(store);
//   AlertJobPass pass = EvaluateAlerts(ctx, store, engine, budget, clock,
//                                      push_dispatcher, refresh);
//   if (pass.error && !cancelled) base::Log("skelmir alert evaluation unavailable");
//
// Incident changes committed before a pass failed are still announced: they
// are stored, so pages and subscribers must hear of them. Runs on the alert
// task; dispatcher and publisher never block.
#ifndef SKELMIR_HTTPSERVER_ALERT_JOB_H_
#define SKELMIR_HTTPSERVER_ALERT_JOB_H_

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpserver/options.h"
#include "query/plan.h"
#include "storage/records.h"
#include "storage/store.h"

namespace skelmir::httpserver {

struct AlertJobPass {
  int64_t evaluations = 0;  // 0 when the pass failed
  std::optional<base::Error> error;
};

// Announces a pass's committed incident changes. Both targets may be null.
void AnnounceAlertPass(const storage::AlertPassResult& pass, PushDispatcher* push,
                       RefreshPublisher* refresh);

// Evaluates the due rules at the clock's time (UTC), announces the changes
// and answers the count, or 0 and the store's error.
AlertJobPass EvaluateAlerts(const base::Context& ctx, storage::Store& store,
                            storage::AlertQueryEngine& engine, const query::Budget& budget,
                            const base::Clock& clock, PushDispatcher* push, RefreshPublisher* refresh);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_ALERT_JOB_H_
