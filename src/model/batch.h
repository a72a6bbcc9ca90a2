// Batches and observations: what an agent delivers and the server stores.
//
// A Batch is one delivery from one stream of one source; its records are
// Observations. Both are plain values. Validation takes "now" from the caller
// and never reads the clock; Digest is the SHA-256 of the canonical JSON
// encoding (see canonical.h). All functions are pure and thread-safe.
#ifndef SKELMIR_MODEL_BATCH_H_
#define SKELMIR_MODEL_BATCH_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace skelmir::model {

// A signal kind: exactly one of the four texts below (case-sensitive).
using Signal = std::string;
inline constexpr std::string_view kSignalLogs = "logs";
inline constexpr std::string_view kSignalMetrics = "metrics";
inline constexpr std::string_view kSignalTraces = "traces";
inline constexpr std::string_view kSignalDeployments = "deployments";

// True for `logs`, `metrics`, `traces` and `deployments`.
bool ValidSignal(std::string_view signal);

// Limits of batch and record validation.
inline constexpr int64_t kMaxRecords = 5000;
inline constexpr int64_t kMaxAttributes = 64;
inline constexpr int64_t kMaxBatchAttributeKeys = 1024;
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxBodyBytes = 16384;
inline constexpr size_t kMaxSeverityBytes = 64;
inline constexpr size_t kMaxCorrelationIDBytes = 128;
inline constexpr size_t kMaxAttributeKeyBytes = 128;
inline constexpr size_t kMaxAttributeValueBytes = 4096;
// Sequences are unsigned on the wire but stored as signed 64-bit integers.
inline constexpr uint64_t kMaxSequence = 9223372036854775807ULL;

// One record. Times read from JSON keep their UTC offset.
struct Observation {
  base::Time timestamp;
  std::string name;
  std::string severity;         // written when not empty
  std::string body;             // written when not empty
  std::optional<double> value;  // written when present (a present 0 too)
  std::string trace_id;         // 32 lowercase hex digits, or empty
  std::string span_id;          // 16 lowercase hex digits, or empty
  std::string correlation_id;   // written when not empty
  // Keys are unique; std::map keeps them in bytewise order, the encoding's.
  std::map<std::string, std::string> attributes;

  // Checks the record against its batch's signal; the first failure wins.
  base::Status Validate(std::string_view signal, base::Time now) const;

  // Member by member; times compare instant and offset.
  bool operator==(const Observation&) const = default;
};

struct BatchEnvelope;  // envelope.h

struct Batch {
  int64_t version = 0;
  std::string source_id;
  std::string stream_id;
  uint64_t sequence = 0;
  base::Time observed_at;  // when the sender assembled the batch
  Signal signal;
  std::vector<Observation> records;

  // Checks version, identifiers, sequence, signal, observed_at, record count
  // and then every record in order ("record %d: %w", the record's error
  // attached as the cause) with the batch-wide distinct attribute key limit.
  base::Status Validate(base::Time now) const;

  // SHA-256 of the canonical encoding as 64 lowercase hex digits; fails with
  // "encode batch digest" (no cause) when the batch cannot be encoded.
  base::Result<std::string> Digest() const;

  // Earliest and latest record timestamps in UTC; zero times when empty.
  std::pair<base::Time, base::Time> ObservationRange() const;

  // The native envelope for this batch sent as `body` (envelope.h).
  base::Result<BatchEnvelope> Envelope(std::string_view body) const;

  // Member by member; times compare instant and offset.
  bool operator==(const Batch&) const = default;
};

}  // namespace skelmir::model

#endif  // SKELMIR_MODEL_BATCH_H_
