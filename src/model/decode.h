// Reading batches and alert transitions from JSON.
//
// The inverse of the canonical encoding: an absent member leaves its field
// empty, zero or absent; `null` leaves it unset; times are RFC 3339 and keep
// their offset. Exactly one JSON value may be given, followed only by white
// space. Decoding does not validate: callers call Validate. Thread-safe.
#ifndef SKELMIR_MODEL_DECODE_H_
#define SKELMIR_MODEL_DECODE_H_

#include <string_view>

#include "base/error.h"
#include "model/alert_transition.h"
#include "model/batch.h"

namespace skelmir::model {

enum class UnknownMembers {
  kRefuse,  // a member the record does not declare is an error
  kIgnore,  // such members are skipped
};

// Returned (by identity, see base::Is) when a complete value is followed by
// anything but white space, a second value included.
inline const base::Error ErrTrailingJSON = base::Error::New("json: invalid data after top-level value");

// Returned (by identity) when a batch holds more records than a batch may:
// decoding stops there instead of building records that validation would
// refuse. The text is validation's.
inline const base::Error ErrTooManyRecords =
    base::Error::New("records must contain between 1 and 5000 items");

base::Result<Batch> DecodeBatch(std::string_view json, UnknownMembers unknown);
base::Result<AlertTransition> DecodeAlertTransition(std::string_view json, UnknownMembers unknown);

}  // namespace skelmir::model

#endif  // SKELMIR_MODEL_DECODE_H_
