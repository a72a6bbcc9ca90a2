// OTLP/HTTP protobuf requests turned into observations.
//
//   auto records = otlp::Decode("logs", body, now);   // one per log record
//   store.IngestAuto(ctx, credential, otlp::StreamID("logs"),
//                    otlp::ModelSignal("logs"), *records, now);
//
// Decode knows three signals, "logs", "traces" and "metrics", and maps one
// log record, one span or one metric data point to one Observation, in the
// order of the request. Attributes are built in layers (resource, scope,
// record, then the synthetic keys of the record kind), each layer replacing
// keys of the one before. Keys that name secrets are dropped wherever they
// appear. Every limit is checked while walking, so an oversized request
// stops at the first record over a limit.
//
// Errors are plain values with fixed texts (see attributes.h and the
// mapping files); the first one ends the call and nothing of the request is
// returned. They are meant for logs and tests, never for clients.
//
// The module keeps no state; every function is thread-safe.
#ifndef SKELMIR_OTLP_OTLP_H_
#define SKELMIR_OTLP_OTLP_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/batch.h"

namespace skelmir::otlp {

inline constexpr std::string_view kSignalLogs = "logs";
inline constexpr std::string_view kSignalMetrics = "metrics";
inline constexpr std::string_view kSignalTraces = "traces";

// The model signal of the same text for the three OTLP signals; empty for
// any other text.
model::Signal ModelSignal(std::string_view signal);

// "otlp-" followed by the signal: the stream that holds a source's OTLP
// batches of that signal.
std::string StreamID(std::string_view signal);

// Decodes the body of one export request of `signal`. Fails with "OTLP
// request is empty or missing collection time" (empty body or zero
// `received_at`), "unsupported OTLP signal", "invalid OTLP protobuf payload"
// (not a valid message, or nested deeper than 64 messages), the mapping's
// own errors, and "OTLP request contains no supported records" when nothing
// maps to an observation.
base::Result<std::vector<model::Observation>> Decode(std::string_view signal, std::string_view body,
                                                     base::Time received_at);

// The success body of an export: the encoding of an empty export response,
// which is no bytes at all. Fails with "unsupported OTLP signal" for other
// signals.
base::Result<std::string> SuccessResponse(std::string_view signal);

}  // namespace skelmir::otlp

#endif  // SKELMIR_OTLP_OTLP_H_
