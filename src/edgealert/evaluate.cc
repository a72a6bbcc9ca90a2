/*
 * Makes one pass over the batch, widening the time window and counting matches together, then
 * derives the observation time from the finished window.
 */
#include "edgealert/evaluate.h"

#include "query/match.h"

namespace skelmir::edgealert {

base::Result<Evaluation> Evaluate(const config::AgentAlertRule& rule, const model::Batch& batch) {
  if (rule.ast.signal != model::kSignalLogs || batch.signal != model::kSignalLogs ||
      rule.stream_id != batch.stream_id || batch.records.empty()) {
    return base::Fail("edge alert rule and batch are incompatible");
  }
  Evaluation ev;
  ev.state = kStateClear;
  ev.window_start = batch.records.front().timestamp.UTC();
  ev.window_end = ev.window_start;
  for (const model::Observation& record : batch.records) {
    base::Time t = record.timestamp.UTC();
    // Records may come in any time order, so both ends are tested.
    if (t.Before(ev.window_start)) ev.window_start = t;
    if (t.After(ev.window_end)) ev.window_end = t;
    base::Result<bool> matched = query::MatchObservation(rule.ast, nullptr, record);
    if (!matched) {
      // Replaces even a matched state; the count so far stays, and the window already includes the
      // failing record.
      ev.state = kStateError;
      break;
    }
    // Counting goes on past the minimum, so `matches` is the full total.
    if (*matched && ++ev.matches >= rule.minimum_matches) ev.state = kStateMatched;
  }
  base::Time observed = batch.observed_at.UTC();
  ev.observed_at = observed.After(ev.window_end) ? observed : ev.window_end;
  return ev;
}

}  // namespace skelmir::edgealert
