/*
 * Builds fixed example values for the model tests. The batch and the transition take their
 * observation time from ExampleObservedAt, so both carry the same instant on each run.
 */
#include "model/model_testutil.h"

#include "base/duration.h"

namespace skelmir::model::testing {

base::Time ExampleObservedAt() {
  return base::Time::Date(2026, 3, 4, 5, 6, 7, 250 * base::kMillisecond);
}

Batch ExampleBatch() {
  Batch b;
  b.version = 1;
  b.source_id = "web-01";
  b.stream_id = "caddy.access";
  b.sequence = 7;
  b.observed_at = ExampleObservedAt();
  b.signal = "logs";
  Observation o;
  // The record is 250 ms older than the batch's observed_at, which keeps the two times
  // distinguishable.
  o.timestamp = base::Time::Date(2026, 3, 4, 5, 6, 7, 0);
  o.name = "caddy.http.request";
  o.severity = "info";
  o.attributes["status"] = "200";
  o.attributes["http.route"] = "/a&b";
  b.records.push_back(o);
  return b;
}

AlertTransition ExampleTransition() {
  AlertTransition t;
  t.version = 1;
  t.rule_id = "high-errors";
  t.rule_revision = 3;
  t.agent_epoch = std::string(32, 'a');
  t.sequence = 5;
  t.stream_id = "caddy.access";
  t.batch_sequence = 7;
  t.segment_digest = std::string(64, '0');
  t.window_end = ExampleObservedAt();
  // Derived from window_end, which must be set first: the window starts at 05:01:07.25.
  t.window_start = t.window_end.Add(-5 * base::kMinute);
  t.state = "matched";
  t.observed_at = ExampleObservedAt();
  return t;
}

}  // namespace skelmir::model::testing
