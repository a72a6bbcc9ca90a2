/*
 * Checks an alert transition against fixed limits and a time given by the caller, and hashes its
 * canonical JSON. Validate runs the identity, state and time checks in that order and stops at the
 * first failure. Digest does not call Validate, so a digest alone does not show that the
 * transition is acceptable.
 */
#include "model/alert_transition.h"

#include "base/crypto.h"
#include "base/duration.h"
#include "model/batch.h"
#include "model/canonical.h"
#include "model/identifier.h"

namespace skelmir::model {
namespace {

bool ValidIdentity(const AlertTransition& t) {
  return t.version == 1 && ValidID(t.rule_id) && t.rule_revision >= 1 &&
         t.rule_revision <= kMaxRuleRevision && ValidLowerHex(t.agent_epoch, 32) &&
         t.sequence >= 1 && t.sequence <= kMaxSequence && ValidID(t.stream_id) &&
         t.batch_sequence >= 1 && t.batch_sequence <= kMaxSequence &&
         ValidLowerHex(t.segment_digest, 64);
}

bool ValidState(std::string_view state) {
  return state == kTransitionMatched || state == kTransitionClear || state == kTransitionError;
}

bool ValidTimeRange(const AlertTransition& t, base::Time now) {
  constexpr base::Duration kMaxWindow = 24 * base::kHour;
  constexpr base::Duration kObservedPast = 7 * 24 * base::kHour;
  constexpr base::Duration kFutureSkew = 10 * base::kMinute;
  if (now.IsZero() || t.window_start.IsZero()) return false;
  if (t.window_end.Before(t.window_start)) return false;
  if (t.window_end.Sub(t.window_start) > kMaxWindow) return false;
  // With the checks above, this keeps window_start <= window_end <= observed_at. Equal instants
  // pass, so a window of zero length is accepted.
  if (t.observed_at.Before(t.window_end)) return false;
  if (t.observed_at.Before(now.Add(-kObservedPast))) return false;
  // Both bounds are inclusive: observed_at exactly 10 minutes ahead of now passes, one nanosecond
  // more fails.
  if (t.observed_at.After(now.Add(kFutureSkew))) return false;
  return true;
}

}  // namespace

base::Status AlertTransition::Validate(base::Time now) const {
  if (!ValidIdentity(*this)) return base::Fail("alert transition identity is invalid");
  if (!ValidState(state)) return base::Fail("alert transition state is invalid");
  if (!ValidTimeRange(*this, now)) return base::Fail("alert transition time range is invalid");
  return base::Ok();
}

base::Result<std::string> AlertTransition::Digest() const {
  std::string encoded;
  if (!AppendAlertTransitionJSON(encoded, *this)) {
    return base::Fail("encode alert transition digest");
  }
  return base::Sha256Hex(encoded);
}

}  // namespace skelmir::model
