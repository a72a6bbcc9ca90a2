/*
 * Checks batches and their records against format, size and time limits, and derives a digest and
 * a time range from a batch. Batch::Validate settles the batch-wide fields first, then passes its
 * signal and now to each record's Validate, returning at the first failure. During that walk it
 * collects distinct attribute keys as views into the records, so the batch must not change while
 * it runs. Digest and ObservationRange do not validate.
 */
#include "model/batch.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/format.h"
#include "model/canonical.h"
#include "model/identifier.h"

namespace skelmir::model {
namespace {

constexpr base::Duration kDay = 24 * base::kHour;
// Records may be 400 days old while observed_at may lag by only 7, so a recently assembled batch
// can still carry old records.
constexpr base::Duration kRecordPast = 400 * kDay;
constexpr base::Duration kObservedPast = 7 * kDay;
constexpr base::Duration kFutureSkew = 10 * base::kMinute;

// True when `t` is set and lies within [now - past, now + future].
bool WithinWindow(base::Time t, base::Time now, base::Duration past, base::Duration future) {
  if (t.IsZero()) return false;
  return !t.Before(now.Add(-past)) && !t.After(now.Add(future));
}

}  // namespace

bool ValidSignal(std::string_view signal) {
  return signal == kSignalLogs || signal == kSignalMetrics || signal == kSignalTraces ||
         signal == kSignalDeployments;
}

base::Status Observation::Validate(std::string_view signal, base::Time now) const {
  if (!WithinWindow(timestamp, now, kRecordPast, kFutureSkew)) {
    return base::Fail("timestamp outside accepted window");
  }
  // The last argument says whether empty text passes: name and attribute keys are required, the
  // other texts may be empty.
  if (auto s = ValidateText("name", name, kMaxNameBytes, false); !s) return s;
  if (auto s = ValidateText("body", body, kMaxBodyBytes, true); !s) return s;
  if (auto s = ValidateText("severity", severity, kMaxSeverityBytes, true); !s) return s;
  if (!trace_id.empty() && !ValidLowerHex(trace_id, 32)) {
    return base::Fail("trace_id must be 16 bytes encoded as lowercase hexadecimal");
  }
  if (!span_id.empty() && !ValidLowerHex(span_id, 16)) {
    return base::Fail("span_id must be 8 bytes encoded as lowercase hexadecimal");
  }
  if (auto s = ValidateText("correlation_id", correlation_id, kMaxCorrelationIDBytes, true); !s) {
    return s;
  }
  if (signal == kSignalMetrics && !value.has_value()) return base::Fail("metric requires value");
  // Applies to every signal, not just metrics: a log may carry a value, but NaN and infinities are
  // refused.
  if (value.has_value() && !std::isfinite(*value)) return base::Fail("value must be finite");
  // Tested before the loop, so at most 64 entries are examined per record.
  if (attributes.size() > static_cast<size_t>(kMaxAttributes)) {
    return base::Fail(
        base::Sprintf("too many attributes: maximum %d", static_cast<int>(kMaxAttributes)));
  }
  for (const auto& [key, val] : attributes) {
    if (auto s = ValidateText("attribute key", key, kMaxAttributeKeyBytes, false); !s) return s;
    if (auto s = ValidateText("attribute value", val, kMaxAttributeValueBytes, true); !s) {
      return s;
    }
  }
  return base::Ok();
}

base::Status Batch::Validate(base::Time now) const {
  if (version != 1) {
    return base::Fail(
        base::Sprintf("unsupported batch version %lld", static_cast<long long>(version)));
  }
  if (auto s = ValidateSourceID(source_id); !s) return s;
  if (auto s = ValidateStreamID(stream_id); !s) return s;
  if (sequence == 0) return base::Fail("sequence must be positive");
  // Sequences are stored as signed 64-bit integers: refuse what cannot be
  // stored before anything is written.
  if (sequence > kMaxSequence) {
    return base::Fail("sequence must be between 1 and 9223372036854775807");
  }
  // Must come before the records: Observation::Validate only compares the signal with "metrics",
  // so an unknown text such as "Metrics" would slip past the rule that a value is required.
  if (!ValidSignal(signal)) return base::Fail("unsupported signal");
  if (!WithinWindow(observed_at, now, kObservedPast, kFutureSkew)) {
    return base::Fail("observed_at outside accepted clock-skew window");
  }
  if (records.empty() || records.size() > static_cast<size_t>(kMaxRecords)) {
    return base::Fail(base::Sprintf("records must contain between 1 and %d items",
                                    static_cast<int>(kMaxRecords)));
  }
  // Never holds more than kMaxBatchAttributeKeys + 1 keys: validation stops
  // as soon as it passes the limit.
  std::unordered_set<std::string_view> keys;
  // Records of one stream mostly carry the same keys as the record before:
  // their keys are in the set already and need no hashing.
  const Observation* counted = nullptr;
  // Pairwise comparison works because both maps iterate in key order. The size test comes first,
  // as std::equal would otherwise read past the end of a shorter b.
  auto same_keys = [](const Observation& a, const Observation& b) {
    return a.attributes.size() == b.attributes.size() &&
           std::equal(a.attributes.begin(), a.attributes.end(), b.attributes.begin(),
                      [](const auto& x, const auto& y) { return x.first == y.first; });
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const Observation& record = records[i];
    // Runs before the keys are counted, so a faulty record is reported as such even if its keys
    // would also pass the batch limit.
    if (auto s = record.Validate(signal, now); !s) {
      return base::Fail(base::Error::Wrap(base::Sprintf("record %zu", i), s.error()));
    }
    // `counted` stays on the last record whose keys were inserted. With keys {a,b}, {a,b}, {a,c},
    // the second record is skipped and the third adds only c, giving 3 distinct keys.
    if (counted != nullptr && same_keys(*counted, record)) continue;
    counted = &record;
    for (const auto& entry : record.attributes) {
      keys.insert(entry.first);
      if (keys.size() > static_cast<size_t>(kMaxBatchAttributeKeys)) {
        return base::Fail(base::Sprintf("batch contains more than %d distinct attribute fields",
                                        static_cast<int>(kMaxBatchAttributeKeys)));
      }
    }
  }
  return base::Ok();
}

base::Result<std::string> Batch::Digest() const {
  std::string encoded;
  if (!AppendBatchJSON(encoded, *this)) return base::Fail("encode batch digest");
  return base::Sha256Hex(encoded);
}

// Converting to UTC keeps the instant and drops the sender's offset, so the results do not depend
// on which record supplied them. Records may be in any order, hence the full scan.
std::pair<base::Time, base::Time> Batch::ObservationRange() const {
  if (records.empty()) return {base::Time(), base::Time()};
  base::Time first = records.front().timestamp.UTC();
  base::Time last = first;
  for (size_t i = 1; i < records.size(); ++i) {
    base::Time t = records[i].timestamp.UTC();
    if (t.Before(first)) first = t;
    if (t.After(last)) last = t;
  }
  return {first, last};
}

}  // namespace skelmir::model
