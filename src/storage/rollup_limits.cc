/*
 * Decides which attributes of a metric divide its rollup rows, names those rows, and refuses
 * batches that could not be rolled up. Admission reduces each record to a bucket, a name and its
 * retained dimensions, and keeps a running sum for each such group. The functions share no state,
 * and the first violation ends the check.
 */
#include "storage/rollup_limits.h"

#include <cmath>
#include <unordered_map>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "schema/descriptor.h"

namespace skelmir::storage {

using base::Fail;

base::Result<std::map<std::string, std::string>> RetainedMetricDimensions(
    const std::map<std::string, std::string>& attributes, const query::Registry* registry) {
  std::map<std::string, std::string> dimensions;
  for (const auto& [key, value] : attributes) {
    const std::string_view canonical = query::CanonicalField(key);
    const query::ResolvedDescriptor resolved =
        query::ResolveDescriptor(model::kSignalMetrics, canonical, registry);
    if (resolved.unknown) continue;
    const schema::Descriptor& d = resolved.descriptor;
    // Sensitive or high-cardinality fields are dropped without an error, so records that differ
    // only in them share one group.
    if (d.retention != schema::kRetentionMetric || d.sensitivity == schema::kSensitivitySensitive ||
        d.cardinality == schema::kCardinalityHigh) {
      continue;
    }
    if (dimensions.size() >= kMaxMetricRollupDimensions) {
      return Fail("metric rollup dimension limit exceeded");
    }
    auto [it, inserted] = dimensions.emplace(std::string(canonical), value);
    // Two spellings of one field, such as `route` and `http.route`, are refused even with equal
    // values, as neither can be preferred.
    if (!inserted) return Fail("metric rollup dimensions contain a canonical alias collision");
  }
  return dimensions;
}

std::string MetricRollupBucket(base::Time timestamp) {
  return timestamp.UTC().TruncateFromEpoch(5 * base::kMinute).FormatStorage();
}

std::pair<std::string, std::string> MetricRollupKey(std::string_view project_id,
                                                    std::string_view environment_id,
                                                    std::string_view service_id,
                                                    std::string_view bucket, std::string_view name,
                                                    std::string_view dimensions_json) {
  std::string material;
  material.reserve(name.size() + 1 + dimensions_json.size());
  material.append(name);
  material.push_back('\0');
  material.append(dimensions_json);
  std::string digest = base::Sha256Hex(material);
  std::string key;
  // The zero byte after every part keeps neighbours apart: "a","bc" and "ab","c" give different
  // keys.
  for (std::string_view part : {project_id, environment_id, service_id, bucket, name}) {
    key.append(part);
    key.push_back('\0');
  }
  key.append(digest);
  return {std::move(key), std::move(digest)};
}

base::Status ValidateMetricRollupCardinality(const model::Batch& batch) {
  if (batch.signal != model::kSignalMetrics) return base::Ok();
  std::unordered_map<std::string, double> sums;
  for (const model::Observation& record : batch.records) {
    // The negated comparison is also true for NaN, which `>` would miss.
    if (!record.value || !(std::fabs(*record.value) <= kMaxMetricRollupMagnitude)) {
      // NaN passes here (it compares false both ways) and fails at the sum.
      if (!record.value || !std::isnan(*record.value)) {
        return Fail("metric value exceeds rollup numeric range");
      }
    }
    auto dimensions = RetainedMetricDimensions(record.attributes, nullptr);
    if (!dimensions) return Fail(dimensions.error());
    std::string identity = MetricRollupBucket(record.timestamp);
    identity.push_back('\0');
    identity.append(record.name);
    identity.push_back('\0');
    base::JsonWriter writer(identity);
    writer.SortedStringMap(*dimensions);
    if (!writer.status()) return Fail("encode metric rollup dimensions");
    // A new group starts at 0. With each value capped at 1e25, the finiteness check below chiefly
    // catches NaN.
    double& sum = sums[identity];
    sum += *record.value;
    if (!std::isfinite(sum)) return Fail("metric batch sum exceeds rollup numeric range");
    // Checked after the insert, so 1024 groups pass and the 1025th fails.
    if (sums.size() > kMaxMetricRollupGroups) {
      return Fail(base::Sprintf("metric batch exceeds %d rollup groups",
                                static_cast<int>(kMaxMetricRollupGroups)));
    }
  }
  return base::Ok();
}

}  // namespace skelmir::storage
