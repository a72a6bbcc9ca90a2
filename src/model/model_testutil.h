// Shared fixtures of the model tests.
#ifndef SKELMIR_MODEL_MODEL_TESTUTIL_H_
#define SKELMIR_MODEL_MODEL_TESTUTIL_H_

#include "model/alert_transition.h"
#include "model/batch.h"

namespace skelmir::model::testing {

// 2026-03-04T05:06:07.25Z.
base::Time ExampleObservedAt();

// The documented example batch: source web-01, stream caddy.access,
// sequence 7, one `caddy.http.request` record with two attributes.
Batch ExampleBatch();

// A valid transition observed at ExampleObservedAt().
AlertTransition ExampleTransition();

}  // namespace skelmir::model::testing

#endif  // SKELMIR_MODEL_MODEL_TESTUTIL_H_
