// Five-minute metric rollups: per rollup group (scope, bucket, name and
// dimensions) the count, sum, minimum, maximum, last value and a
// logarithmic histogram of the values. Written incrementally by the
// projector, once per segment through the metric_rollup_segments ledger, and
// rebuilt from the projected observations when a projection database is
// opened with its rollup state at 0.
//
// Functions taking a SqliteDb run inside the caller's transaction on the
// organization's writable projection handle. Pure functions are
// thread-safe.
#ifndef SKELMIR_STORAGE_METRIC_ROLLUP_H_
#define SKELMIR_STORAGE_METRIC_ROLLUP_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "model/batch.h"
#include "model/scope.h"
#include "query/catalogue.h"

namespace skelmir::storage {

inline constexpr size_t kMaxHistogramBins = 8192;
inline constexpr size_t kMaxHistogramBytes = 262144;

// Histogram index -> count.
using HistogramBins = std::map<int64_t, int64_t>;

// One rollup group being gathered in memory.
struct MetricRollup {
  std::string bucket;  // stored time form of the five-minute bucket start
  std::string project_id;
  std::string environment_id;
  std::string service_id;
  std::string name;
  std::string dimensions_digest;
  std::string dimensions_json;
  int64_t sample_count = 0;
  int64_t value_count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  double last_value = 0;
  std::string last_timestamp;  // empty until the first value
  HistogramBins bins;
};

// 0 for 0; otherwise sign(x) * (round(log1p(|x|) * 64) + 1).
int64_t MetricHistogramBucket(double value);
// 0 for 0; otherwise sign(b) * expm1((|b| - 1) / 64).
double MetricHistogramValue(int64_t bucket);

// `[{"bucket":45,"count":2},…]`, ascending. Errors: "metric histogram bin
// count is invalid", "metric histogram count is invalid", "metric histogram
// encoding exceeds limit".
base::Result<std::string> EncodeHistogram(const HistogramBins& bins);
// The strict reverse; every violation is "metric histogram encoding is
// invalid".
base::Result<HistogramBins> DecodeHistogram(std::string_view text);
// The representative value at rank ceil(total * q); nullopt without bins or
// when the counts are out of range.
std::optional<double> HistogramPercentile(const HistogramBins& bins, double q);

// Folds one value in; the last value is the one whose stored timestamp text
// is greatest (of equal texts, the later added).
void AddMetricValue(MetricRollup& group, base::Time timestamp, double value);

// Creates the rollup tables when missing and rebuilds the rollups when the
// state is 0. One transaction.
base::Status EnsureMetricRollups(const base::Context& ctx, base::SqliteDb& db);

// Folds the rollups again from the projected metrics under the active
// descriptors, inside the caller's transaction, after `field` became (or
// stopped being) a rollup dimension. Rollups of buckets before the first
// projected metric are kept as they are; the field is then recorded as
// carried only by the buckets after the last one kept.
base::Status RefoldMetricRollups(const base::Context& ctx, base::SqliteDb& db,
                                 std::string_view field);
// Whether every rollup a query from `window_start` reads (zero: all of
// them) carries `field` as folded under the active descriptors.
base::Result<bool> MetricRollupsCarry(const base::Context& ctx, base::SqliteDb& db,
                                      std::string_view field, base::Time window_start);

// Folds one projected metrics segment into the rollups, once per digest;
// other signals are ignored.
base::Status ProjectMetricRollups(const base::Context& ctx, base::SqliteDb& db,
                                  std::string_view digest, const query::Registry* registry,
                                  const model::Scope& scope, const model::Batch& batch);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_METRIC_ROLLUP_H_
