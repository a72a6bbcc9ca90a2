// Edge alert rules evaluated on the host over one delivered batch: how many
// of the batch's records match the rule's query, whether that reaches the
// rule's minimum, and the span of time examined.
//
// Pure and thread-safe: reads only its inputs, keeps nothing between calls;
// the state is decided by the one batch alone.
#ifndef SKELMIR_EDGEALERT_EVALUATE_H_
#define SKELMIR_EDGEALERT_EVALUATE_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "config/agent_config.h"
#include "model/batch.h"

namespace skelmir::edgealert {

inline constexpr char kStateClear[] = "clear";
inline constexpr char kStateMatched[] = "matched";
inline constexpr char kStateError[] = "error";

struct Evaluation {
  std::string state;  // kStateClear, kStateMatched or kStateError
  int64_t matches = 0;
  base::Time window_start;  // earliest record timestamp examined, UTC
  base::Time window_end;    // latest record timestamp examined, UTC
  base::Time observed_at;   // later of the batch's observed_at and window_end, UTC
};

// Fails with "edge alert rule and batch are incompatible" unless the query
// and the batch are both logs, the streams agree and the batch has records.
// A record the matcher cannot compare stops the evaluation with state
// "error" and no error value.
base::Result<Evaluation> Evaluate(const config::AgentAlertRule& rule, const model::Batch& batch);

}  // namespace skelmir::edgealert

#endif  // SKELMIR_EDGEALERT_EVALUATE_H_
