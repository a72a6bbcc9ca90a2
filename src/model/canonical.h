// The canonical JSON encoding of batches and alert transitions.
//
// Compact, members in declaration order, empty optional record members left
// out, attribute keys in bytewise order, times in their own UTC offset,
// numbers in their shortest form. Digests are taken over exactly these bytes,
// and raw segment files hold them, so the output must never change.
// Encoding fails only for a time outside years 0-9999 or with an offset of
// 24 hours or more, and for a NaN or infinite value. Pure and thread-safe.
#ifndef SKELMIR_MODEL_CANONICAL_H_
#define SKELMIR_MODEL_CANONICAL_H_

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "model/alert_transition.h"
#include "model/batch.h"

namespace skelmir::model {

// Appends the encoding to `out`. On failure `out` may hold a partial
// encoding; callers discard it.
base::Status AppendBatchJSON(std::string& out, const Batch& batch);
base::Status AppendAlertTransitionJSON(std::string& out, const AlertTransition& transition);

// The encoding as a new string.
base::Result<std::string> EncodeBatch(const Batch& batch);
base::Result<std::string> EncodeAlertTransition(const AlertTransition& transition);

// Appends a time as a JSON string in its own offset
// ("2026-03-04T05:06:07.25Z", "2026-03-04T07:06:07+02:00").
base::Status AppendTimeJSON(std::string& out, base::Time time);

}  // namespace skelmir::model

#endif  // SKELMIR_MODEL_CANONICAL_H_
