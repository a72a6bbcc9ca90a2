// The native batch envelope: what the ten Skelmir- request headers say about
// the body they travel with. A plain value; pure, thread-safe functions.
#ifndef SKELMIR_MODEL_ENVELOPE_H_
#define SKELMIR_MODEL_ENVELOPE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "model/batch.h"

namespace skelmir::model {

struct BatchEnvelope {
  int64_t version = 0;  // envelope format version, 1
  std::string stream_id;
  uint64_t sequence = 0;
  Signal signal;
  std::string wire_digest;   // SHA-256 of the body bytes as sent
  std::string batch_digest;  // Digest() of the batch
  int64_t record_count = 0;
  int64_t encoded_bytes = 0;     // body length
  base::Time first_observed_at;  // UTC
  base::Time last_observed_at;   // UTC

  // Checks in order: version, stream, sequence, signal, digests, record
  // count, byte count (1 to max_body_bytes) and time range; fixed messages.
  base::Status Validate(int64_t max_body_bytes) const;

  // Fails with "batch envelope does not match encoded body" unless this
  // envelope is exactly the one built from `batch` over `body`.
  base::Status Match(const Batch& batch, std::string_view body) const;

  // Match that also returns the batch's canonical encoding (EncodeBatch), so
  // that callers storing it need not encode the batch again. Same checks,
  // same errors.
  base::Result<std::string> MatchEncoded(const Batch& batch, std::string_view body) const;

  // All ten members equal; times compare as instants.
  bool operator==(const BatchEnvelope& other) const;
};

// Batch::Envelope for a body that is the batch's canonical encoding
// (EncodeBatch) whose SHA-256 `digest` the caller has computed: the batch
// and wire digests are then the same, and nothing is encoded again.
BatchEnvelope CanonicalEnvelope(const Batch& batch, std::string_view canonical, std::string digest);

}  // namespace skelmir::model

#endif  // SKELMIR_MODEL_ENVELOPE_H_
