// Metric rollup groups and the admission limits of a metrics batch: values of
// bounded magnitude, finite sums, and at most 1024 rollup groups per batch,
// so that an admitted batch can always be rolled up. Pure functions,
// thread-safe.
#ifndef SKELMIR_STORAGE_ROLLUP_LIMITS_H_
#define SKELMIR_STORAGE_ROLLUP_LIMITS_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "model/batch.h"
#include "query/catalogue.h"

namespace skelmir::storage {

inline constexpr double kMaxMetricRollupMagnitude = 1e25;
inline constexpr size_t kMaxMetricRollupDimensions = 64;
inline constexpr size_t kMaxMetricRollupGroups = 1024;

// The attributes of a metric observation that serve as rollup dimensions,
// keyed by canonical field name. `registry` (an organization's activated
// descriptors) may be null.
base::Result<std::map<std::string, std::string>> RetainedMetricDimensions(
    const std::map<std::string, std::string>& attributes, const query::Registry* registry);

// The five-minute bucket of a timestamp, in UTC, as the stored time text
// with nine fraction digits ("2024-05-01T10:05:00.000000000Z"), so that
// rollup rows compare with every other stored time and bound as instants.
std::string MetricRollupBucket(base::Time timestamp);

// The group key (the six inputs joined by zero bytes, the last replaced by
// the digest) and the dimensions digest: SHA-256 over the name, a zero byte
// and the dimensions JSON, in lowercase hex.
std::pair<std::string, std::string> MetricRollupKey(std::string_view project_id,
                                                    std::string_view environment_id,
                                                    std::string_view service_id,
                                                    std::string_view bucket, std::string_view name,
                                                    std::string_view dimensions_json);

// Passes every batch that is not `metrics`; otherwise checks magnitudes,
// running sums per group and the group count. Plain-text errors.
base::Status ValidateMetricRollupCardinality(const model::Batch& batch);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_ROLLUP_LIMITS_H_
