/*
 * Builds the envelope that describes a batch and its encoded body, checks an envelope's fields,
 * and compares an envelope with a given batch and body. Batch::Envelope, CanonicalEnvelope and
 * MatchEncoded differ in where the two digests come from, but all fill the members through
 * BuildEnvelope. Matching therefore never inspects fields one by one: it validates, rebuilds the
 * envelope from the batch and body, and compares the two whole.
 */
#include "model/envelope.h"

#include "base/crypto.h"
#include "model/canonical.h"
#include "model/identifier.h"

namespace skelmir::model {

namespace {

// The envelope of `batch` sent as `body`, given both digests.
BatchEnvelope BuildEnvelope(const Batch& batch, std::string_view body, std::string batch_digest,
                            std::string wire_digest) {
  BatchEnvelope envelope;
  // The envelope numbers its own format, so batch.version is not copied: a batch with version 9
  // still gets envelope version 1.
  envelope.version = 1;
  envelope.stream_id = batch.stream_id;
  envelope.sequence = batch.sequence;
  envelope.signal = batch.signal;
  envelope.wire_digest = std::move(wire_digest);
  envelope.batch_digest = std::move(batch_digest);
  envelope.record_count = static_cast<int64_t>(batch.records.size());
  envelope.encoded_bytes = static_cast<int64_t>(body.size());
  auto [first, last] = batch.ObservationRange();
  envelope.first_observed_at = first;
  envelope.last_observed_at = last;
  return envelope;
}

}  // namespace

BatchEnvelope CanonicalEnvelope(const Batch& batch, std::string_view canonical,
                                std::string digest) {
  // The copy must come first: `digest` is moved from in the next statement and can't be read after
  // that.
  std::string wire = digest;
  return BuildEnvelope(batch, canonical, std::move(digest), std::move(wire));
}

base::Result<BatchEnvelope> Batch::Envelope(std::string_view body) const {
  if (body.empty()) return base::Fail("encoded batch is empty");
  auto digest = Digest();
  // A batch that can't be encoded has no digest, so that error goes to the caller unchanged and no
  // envelope is built.
  if (!digest) return base::Fail(digest.error());
  return BuildEnvelope(*this, body, std::move(*digest), base::Sha256Hex(body));
}

base::Status BatchEnvelope::Validate(int64_t max_body_bytes) const {
  if (version != 1) return base::Fail("unsupported batch envelope version");
  if (auto s = ValidateStreamID(stream_id); !s) return s;
  // Zero gets its own message; the check below then needs to look only at the upper end, which
  // uint64_t can exceed.
  if (sequence == 0) return base::Fail("sequence must be positive");
  // Sequences are stored as signed 64-bit integers.
  if (sequence > kMaxSequence) {
    return base::Fail("sequence must be between 1 and 9223372036854775807");
  }
  if (!ValidSignal(signal)) return base::Fail("unsupported signal");
  // A SHA-256 digest has 32 bytes, written as two hex digits each, hence 64. Upper case is refused
  // because digests are later compared as plain strings.
  if (!ValidLowerHex(wire_digest, 64) || !ValidLowerHex(batch_digest, 64)) {
    return base::Fail("batch envelope digest is invalid");
  }
  if (record_count < 1 || record_count > kMaxRecords) {
    return base::Fail("batch envelope record count is invalid");
  }
  if (encoded_bytes < 1 || encoded_bytes > max_body_bytes) {
    return base::Fail("batch envelope byte count is invalid");
  }
  // Equal times pass, since only a last time before the first is refused.
  if (first_observed_at.IsZero() || last_observed_at.IsZero() ||
      last_observed_at.Before(first_observed_at)) {
    return base::Fail("batch envelope time range is invalid");
  }
  return base::Ok();
}

base::Status BatchEnvelope::Match(const Batch& batch, std::string_view body) const {
  if (auto encoded = MatchEncoded(batch, body); !encoded) return base::Fail(encoded.error());
  return base::Ok();
}

base::Result<std::string> BatchEnvelope::MatchEncoded(const Batch& batch,
                                                      std::string_view body) const {
  const int64_t body_bytes = static_cast<int64_t>(body.size());
  // Validate takes the body length as its upper bound, and the second test turns that bound into
  // equality. For an empty body the bound is 0 while the minimum is 1, so no byte count can pass.
  // Every validation failure is reported as the one mismatch message.
  if (!Validate(body_bytes) || encoded_bytes != body_bytes) {
    return base::Fail("batch envelope does not match encoded body");
  }
  // As Envelope and Digest would, but keeping the encoding. The body is not
  // empty here (Validate wants at least one byte), so only the encoding can
  // fail. A canonical body is as long as the encoding: reserve it at once.
  std::string encoded;
  encoded.reserve(body.size());
  if (!AppendBatchJSON(encoded, batch)) return base::Fail("encode batch digest");
  std::string batch_digest = base::Sha256Hex(encoded);
  // A body sent in canonical form has the batch digest as its wire digest.
  std::string wire_digest = encoded == body ? batch_digest : base::Sha256Hex(body);
  const BatchEnvelope built =
      BuildEnvelope(batch, body, std::move(batch_digest), std::move(wire_digest));
  // Comparing all members catches a changed stream, sequence, count or time even when both digests
  // are right.
  if (!(*this == built)) return base::Fail("batch envelope does not match encoded body");
  return encoded;
}

bool BatchEnvelope::operator==(const BatchEnvelope& o) const {
  return version == o.version && stream_id == o.stream_id && sequence == o.sequence &&
         signal == o.signal && wire_digest == o.wire_digest && batch_digest == o.batch_digest &&
         record_count == o.record_count && encoded_bytes == o.encoded_bytes &&
         first_observed_at.Equal(o.first_observed_at) && last_observed_at.Equal(o.last_observed_at);
}

}  // namespace skelmir::model
