// The state of one edge alert rule of an agent over one delivered batch.
#ifndef SKELMIR_MODEL_ALERT_TRANSITION_H_
#define SKELMIR_MODEL_ALERT_TRANSITION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace skelmir::model {

inline constexpr std::string_view kTransitionMatched = "matched";
inline constexpr std::string_view kTransitionClear = "clear";
inline constexpr std::string_view kTransitionError = "error";
inline constexpr int64_t kMaxRuleRevision = 1000000;

struct AlertTransition {
  int64_t version = 0;  // record format version, 1
  std::string rule_id;
  int64_t rule_revision = 0;  // 1 to 1,000,000
  std::string agent_epoch;    // 32 lowercase hex digits
  uint64_t sequence = 0;
  std::string stream_id;
  uint64_t batch_sequence = 0;
  std::string segment_digest;  // 64 lowercase hex digits
  base::Time window_start;
  base::Time window_end;
  std::string state;  // matched, clear or error
  base::Time observed_at;

  // Three checks in order, each with a fixed message naming no member:
  // "alert transition identity is invalid", "alert transition state is
  // invalid", "alert transition time range is invalid".
  base::Status Validate(base::Time now) const;

  // SHA-256 of the canonical encoding; fails with "encode alert transition
  // digest" (no cause) when the transition cannot be encoded.
  base::Result<std::string> Digest() const;

  // Member by member; times compare instant and offset.
  bool operator==(const AlertTransition&) const = default;
};

}  // namespace skelmir::model

#endif  // SKELMIR_MODEL_ALERT_TRANSITION_H_
