/*
 * Writes a batch envelope into HTTP header lines and reads it back. SetHeaders gives each field
 * one line; ParseHeaders wants exactly one non-empty value per name, then parses the numbers and
 * times, and finally runs the envelope's own validation. It checks the headers by themselves;
 * comparing them with a body is left to BatchEnvelope::Match.
 */
#include "nativeprotocol/headers.h"

#include <string>

#include "base/numbers.h"
#include "base/time.h"

namespace skelmir::nativeprotocol {
namespace {

// Indexes into kEnvelopeHeaders and into the values read from it, so the order here must stay that
// of the array.
enum Header {
  kVersion,
  kStream,
  kSequence,
  kSignal,
  kWireDigest,
  kBatchDigest,
  kRecordCount,
  kEncodedBytes,
  kFirstObservedAt,
  kLastObservedAt,
};

std::string UTCText(base::Time t) {
  auto text = t.UTC().FormatRFC3339Nano();
  // A time that can't be formatted becomes an empty value, which ParseHeaders refuses as
  // incomplete.
  return text ? *text : std::string();
}

}  // namespace

void SetHeaders(HeaderMap& headers, const model::BatchEnvelope& e) {
  // Set replaces earlier lines of the name, so filling the same map twice doesn't leave the
  // duplicates that ParseHeaders rejects.
  headers.Set(kEnvelopeHeaders[kVersion], std::to_string(e.version));
  headers.Set(kEnvelopeHeaders[kStream], e.stream_id);
  headers.Set(kEnvelopeHeaders[kSequence], std::to_string(e.sequence));
  headers.Set(kEnvelopeHeaders[kSignal], e.signal);
  headers.Set(kEnvelopeHeaders[kWireDigest], e.wire_digest);
  headers.Set(kEnvelopeHeaders[kBatchDigest], e.batch_digest);
  headers.Set(kEnvelopeHeaders[kRecordCount], std::to_string(e.record_count));
  headers.Set(kEnvelopeHeaders[kEncodedBytes], std::to_string(e.encoded_bytes));
  headers.Set(kEnvelopeHeaders[kFirstObservedAt], UTCText(e.first_observed_at));
  headers.Set(kEnvelopeHeaders[kLastObservedAt], UTCText(e.last_observed_at));
}

base::Result<model::BatchEnvelope> ParseHeaders(const HeaderMap& headers, int64_t max_body_bytes) {
  // These are views into `headers`; the text is copied only when the envelope's strings are
  // filled.
  std::array<std::string_view, kEnvelopeHeaders.size()> values;
  for (size_t i = 0; i < kEnvelopeHeaders.size(); ++i) {
    std::vector<std::string_view> found = headers.Values(kEnvelopeHeaders[i]);
    // A repeated header is refused even if its values agree, so there is no choice between them to
    // make.
    if (found.size() != 1 || found[0].empty()) {
      return base::Fail("native batch envelope headers are incomplete");
    }
    values[i] = found[0];
  }
  auto invalid = [] { return base::Fail("native batch envelope headers are invalid"); };
  auto version = base::ParseInt64(values[kVersion]);
  auto sequence = base::ParseUint64(values[kSequence]);
  auto record_count = base::ParseInt64(values[kRecordCount]);
  auto encoded_bytes = base::ParseInt64(values[kEncodedBytes]);
  auto first = base::ParseRFC3339(values[kFirstObservedAt]);
  auto last = base::ParseRFC3339(values[kLastObservedAt]);
  // All six results are checked before they are dereferenced below.
  if (!version || !sequence || !record_count || !encoded_bytes || !first || !last) {
    return invalid();
  }
  model::BatchEnvelope e;
  e.version = *version;
  e.stream_id = std::string(values[kStream]);
  e.sequence = *sequence;
  e.signal = std::string(values[kSignal]);
  e.wire_digest = std::string(values[kWireDigest]);
  e.batch_digest = std::string(values[kBatchDigest]);
  e.record_count = *record_count;
  e.encoded_bytes = *encoded_bytes;
  // A time sent with an offset is kept as UTC: 05:06:07+01:00 becomes 04:06:07Z.
  e.first_observed_at = first->UTC();
  e.last_observed_at = last->UTC();
  // Range checks happen here, for instance a sequence that parses as 0. Validate's own message is
  // replaced by the general one.
  if (!e.Validate(max_body_bytes)) return invalid();
  return e;
}

}  // namespace skelmir::nativeprotocol
