// Metric data points: one observation per recorded point of every gauge,
// sum, histogram, exponential histogram and summary, named by the metric,
// with the "metric." attributes that carry what an observation cannot hold
// directly (kind, temporality, start time, bucket layouts, quantiles).
#include <algorithm>
#include <cmath>
#include <optional>

#include "base/numbers.h"
#include "otlp/attributes.h"
#include "otlp/mapping.h"
#include "otlp/wire.h"

namespace skelmir::otlp {
namespace {

namespace metrics_pb = ::opentelemetry::proto::metrics::v1;
using KeyValues = google::protobuf::RepeatedPtrField<common_pb::KeyValue>;

// Mask for the lowest bit of a point's flags. MapPoints tests it on parsed points and
// WirePointRecorded on encoded ones; both must agree, or the limit check would count other points
// than those mapped.
constexpr uint32_t kNoRecordedValue = 1;
// Both ends of the scale range are accepted: -10 and 20 pass, -11 and 21 fail the point.
constexpr int kMinExponentialScale = -10;
constexpr int kMaxExponentialScale = 20;

// What every point of one metric shares.
struct MetricContext {
  // Borrowed from MapMetric's local layer, which outlives the MapPoints call. Points copy it and
  // must not change it.
  const Attributes* attributes;            // scope layer plus "metric.unit"
  std::string_view kind;                   // "gauge", "sum", ...
  std::optional<std::string> temporality;  // sums and histograms only
};

// Callers check that values are finite before rendering them, since JSON has no form for NaN or
// infinity.
std::string JsonNumber(double value) { return base::FormatJSONFloat(value); }

// Joins what write returns for each value, without quoting or escaping, so write must return valid
// JSON itself. Values 1, 2, 3 give [1,2,3] and an empty list gives [].
template <typename Values, typename Write>
std::string JsonArray(const Values& values, Write write) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ',';
    first = false;
    out += write(v);
  }
  out += ']';
  return out;
}

std::string UintArray(const google::protobuf::RepeatedField<uint64_t>& values) {
  return JsonArray(values, [](uint64_t v) { return std::to_string(v); });
}

// Attributes 1 to 6: the metric's layer, the point's own attributes, kind,
// temporality and start time.
base::Result<Attributes> PointAttributes(const MetricContext& metric, const KeyValues& own,
                                         uint64_t start_unix_nano) {
  // A copy for each point, so one point's own attributes never reach the next point of the same
  // metric.
  Attributes attributes = *metric.attributes;
  if (auto s = MergeAttributes(attributes, own); !s) return base::Fail(s.error());
  if (auto s = AddAttribute(attributes, "metric.kind", std::string(metric.kind)); !s) {
    return base::Fail(s.error());
  }
  if (metric.temporality) {
    if (auto s = AddAttribute(attributes, "metric.temporality", *metric.temporality); !s) {
      return base::Fail(s.error());
    }
  }
  // A start time of 0 means none was given, so the attribute is left out instead of claiming the
  // epoch.
  if (start_unix_nano != 0) {
    if (auto s =
            AddAttribute(attributes, "metric.start_unix_nano", std::to_string(start_unix_nano));
        !s) {
      return base::Fail(s.error());
    }
  }
  return attributes;
}

// Finishes an observation with its time and appends it.
base::Status Append(const std::string& name, uint64_t time_unix_nano, double value,
                    Attributes attributes, std::vector<model::Observation>& out) {
  // The time is converted before anything is appended, so a point whose time is refused leaves out
  // unchanged.
  auto timestamp = Timestamp(time_unix_nano);
  if (!timestamp) return base::Fail(timestamp.error());
  model::Observation obs;
  obs.timestamp = *timestamp;
  obs.name = name;
  obs.value = value;
  obs.attributes = std::move(attributes);
  out.push_back(std::move(obs));
  return base::Ok();
}

// The caller passes the error text so that the failure names its own kind of metric. The sum is
// stored as decimal text next to the observation's value, which MapHistogram and its siblings set
// themselves.
base::Status AddSum(Attributes& attributes, double sum, const char* not_finite) {
  if (!std::isfinite(sum)) return base::Fail(not_finite);
  return AddAttribute(attributes, "metric.sum", DecimalText(sum));
}

// Serves gauges and sums alike; the two differ only in the kind and temporality held by the metric
// context.
base::Status MapNumber(const MetricContext& metric, const std::string& name,
                       const metrics_pb::NumberDataPoint& point,
                       std::vector<model::Observation>& out) {
  auto attributes = PointAttributes(metric, point.attributes(), point.start_time_unix_nano());
  if (!attributes) return base::Fail(attributes.error());
  double value = 0;
  switch (point.value_case()) {
    case metrics_pb::NumberDataPoint::kAsInt:
      // A double holds integers exactly only up to 2^53, so 9007199254740993 becomes
      // 9007199254740992 in value. The "metric.int64" attribute keeps the exact digits.
      value = static_cast<double>(point.as_int());
      if (auto s = AddAttribute(*attributes, "metric.int64", std::to_string(point.as_int())); !s) {
        return s;
      }
      break;
    case metrics_pb::NumberDataPoint::kAsDouble:
      value = point.as_double();
      break;
    // Value is a oneof, so a point explicitly set to 0 takes one of the cases above; this one is
    // reached only when neither member was set.
    default:
      return base::Fail("OTLP number point has no value");
  }
  if (!std::isfinite(value)) return base::Fail("OTLP metric value is not finite");
  return Append(name, point.time_unix_nano(), value, std::move(*attributes), out);
}

// Bounds are the borders between buckets, so there is one more count than bounds: bounds 0, 5, 10
// need four counts, and no bounds need exactly one.
bool ValidBuckets(const metrics_pb::HistogramDataPoint& point) {
  if (point.bucket_counts_size() != point.explicit_bounds_size() + 1) return false;
  for (int i = 0; i < point.explicit_bounds_size(); ++i) {
    double bound = point.explicit_bounds(i);
    if (!std::isfinite(bound)) return false;
    // Bounds must rise strictly; 5 followed by 5 is refused as well as 5 followed by 3.
    if (i > 0 && !(bound > point.explicit_bounds(i - 1))) return false;
  }
  return true;
}

// The value is the sum when the point has one and the count otherwise: count 4 with sum 10 gives
// 10, and without a sum gives 4. Bucket layout, count and the optional sum, minimum and maximum
// travel as attributes.
base::Status MapHistogram(const MetricContext& metric, const std::string& name,
                          const metrics_pb::HistogramDataPoint& point,
                          std::vector<model::Observation>& out) {
  auto attributes = PointAttributes(metric, point.attributes(), point.start_time_unix_nano());
  if (!attributes) return base::Fail(attributes.error());
  if (!ValidBuckets(point)) return base::Fail("OTLP histogram buckets are invalid");
  // Entries pair by position with keys below, so both lists must keep the same order and length. A
  // histogram without bounds gets null for them, not an empty array.
  std::string json[] = {
      UintArray(point.bucket_counts()),
      point.explicit_bounds_size() == 0 ? "null" : JsonArray(point.explicit_bounds(), JsonNumber),
      std::to_string(point.count())};
  const char* keys[] = {"metric.bucket_counts", "metric.explicit_bounds", "metric.count"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    if (auto s = AddJSONAttribute(*attributes, keys[i], std::move(json[i])); !s) return s;
  }
  double value = static_cast<double>(point.count());
  if (point.has_sum()) {
    value = point.sum();
    if (auto s = AddSum(*attributes, point.sum(), "OTLP histogram sum is not finite"); !s) return s;
  }
  // Presence decides, not the value: a minimum of 0 that was sent is recorded, while a missing one
  // adds no attribute. The maximum works the same way.
  if (point.has_min()) {
    if (!std::isfinite(point.min())) return base::Fail("OTLP histogram minimum is not finite");
    if (auto s = AddAttribute(*attributes, "metric.min", DecimalText(point.min())); !s) return s;
  }
  if (point.has_max()) {
    if (!std::isfinite(point.max())) return base::Fail("OTLP histogram maximum is not finite");
    if (auto s = AddAttribute(*attributes, "metric.max", DecimalText(point.max())); !s) return s;
  }
  return Append(name, point.time_unix_nano(), value, std::move(*attributes), out);
}

// {"offset":N,"bucket_counts":[...]}, each member left out when zero or
// empty; null when the point has no such buckets.
std::string BucketsJson(bool present,
                        const metrics_pb::ExponentialHistogramDataPoint::Buckets& buckets) {
  if (!present) return "null";
  std::string out = "{";
  if (buckets.offset() != 0) out += "\"offset\":" + std::to_string(buckets.offset());
  if (buckets.bucket_counts_size() > 0) {
    // A size above 1 means the offset was written after the opening brace, so a comma is due.
    // Offset 2 with counts 1, 3 gives {"offset":2,"bucket_counts":[1,3]}; offset 0 gives
    // {"bucket_counts":[1,3]}.
    if (out.size() > 1) out += ',';
    out += "\"bucket_counts\":" + UintArray(buckets.bucket_counts());
  }
  out += '}';
  return out;
}

// Follows MapHistogram, including the fallback from sum to count, but checks scale and zero
// threshold in place of explicit bounds, because the scale determines the bucket borders.
base::Status MapExponentialHistogram(const MetricContext& metric, const std::string& name,
                                     const metrics_pb::ExponentialHistogramDataPoint& point,
                                     std::vector<model::Observation>& out) {
  auto attributes = PointAttributes(metric, point.attributes(), point.start_time_unix_nano());
  if (!attributes) return base::Fail(attributes.error());
  // The finite test is needed besides the sign test, since NaN < 0 is false and NaN would
  // otherwise reach the JSON text.
  if (point.scale() < kMinExponentialScale || point.scale() > kMaxExponentialScale ||
      !std::isfinite(point.zero_threshold()) || point.zero_threshold() < 0) {
    return base::Fail("OTLP exponential histogram parameters are invalid");
  }
  // Paired by position with keys below. Presence is passed along for the two bucket sets, so an
  // absent set becomes null while a present but empty one becomes {}.
  std::string json[] = {std::to_string(point.count()),
                        std::to_string(point.scale()),
                        std::to_string(point.zero_count()),
                        JsonNumber(point.zero_threshold()),
                        BucketsJson(point.has_positive(), point.positive()),
                        BucketsJson(point.has_negative(), point.negative())};
  const char* keys[] = {"metric.count",          "metric.scale",    "metric.zero_count",
                        "metric.zero_threshold", "metric.positive", "metric.negative"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    if (auto s = AddJSONAttribute(*attributes, keys[i], std::move(json[i])); !s) return s;
  }
  double value = static_cast<double>(point.count());
  if (point.has_sum()) {
    value = point.sum();
    if (auto s = AddSum(*attributes, point.sum(), "OTLP exponential histogram sum is not finite");
        !s) {
      return s;
    }
  }
  return Append(name, point.time_unix_nano(), value, std::move(*attributes), out);
}

// Unlike the histograms, a summary's sum has no presence to test, so it is always checked, added
// as an attribute and used as the value; an unset sum reads as 0.
base::Status MapSummary(const MetricContext& metric, const std::string& name,
                        const metrics_pb::SummaryDataPoint& point,
                        std::vector<model::Observation>& out) {
  auto attributes = PointAttributes(metric, point.attributes(), point.start_time_unix_nano());
  if (!attributes) return base::Fail(attributes.error());
  if (auto s = AddJSONAttribute(*attributes, "metric.count", std::to_string(point.count())); !s) {
    return s;
  }
  // All quantiles are checked before any is rendered. Both 0 and 1 are allowed, and neither order
  // nor duplicates are tested.
  for (const auto& q : point.quantile_values()) {
    if (!std::isfinite(q.quantile()) || q.quantile() < 0 || q.quantile() > 1 ||
        !std::isfinite(q.value())) {
      return base::Fail("OTLP summary quantile is invalid");
    }
  }
  // Each quantile becomes a pair of quantile and value, so 0.5 with value 12 is written as
  // [0.5,12] inside the outer array. No quantiles give [].
  std::string quantiles = JsonArray(point.quantile_values(), [](const auto& q) {
    return "[" + JsonNumber(q.quantile()) + "," + JsonNumber(q.value()) + "]";
  });
  if (auto s = AddJSONAttribute(*attributes, "metric.quantiles", std::move(quantiles)); !s)
    return s;
  if (auto s = AddSum(*attributes, point.sum(), "OTLP summary sum is not finite"); !s) return s;
  return Append(name, point.time_unix_nano(), point.sum(), std::move(*attributes), out);
}

// The generated name is empty for a number the enum does not know, so the number goes along for
// NameOrNumber to use.
std::string TemporalityName(metrics_pb::AggregationTemporality temporality) {
  return NameOrNumber(metrics_pb::AggregationTemporality_Name(temporality), temporality);
}

// Maps every recorded point of `points` with `map`.
template <typename Point, typename Map>
base::Status MapPoints(const MetricContext& metric, const std::string& name,
                       const google::protobuf::RepeatedPtrField<Point>& points, Map map,
                       std::vector<model::Observation>& out) {
  for (const Point& point : points) {
    // Skipped before mapping, so such a point yields no observation and its other fields are not
    // validated: a missing value or bad buckets do not fail the request here.
    if ((point.flags() & kNoRecordedValue) != 0) continue;
    if (auto s = map(metric, name, point, out); !s) return s;
  }
  return base::Ok();
}

// Adds the unit to a copy of the scope layer, which later metrics of the scope share, then picks
// the point mapper by the kind of data. An error stops at the failing point, and observations
// already appended stay in out.
base::Status MapMetric(const metrics_pb::Metric& metric, const Attributes& scope,
                       std::vector<model::Observation>& out) {
  Attributes attributes = scope;
  if (!metric.unit().empty()) {
    if (auto s = AddAttribute(attributes, "metric.unit", metric.unit()); !s) return s;
  }
  const std::string& name = metric.name();
  switch (metric.data_case()) {
    case metrics_pb::Metric::kGauge:
      // Gauges and summaries have no temporality field, so their context holds none and
      // PointAttributes leaves the attribute out.
      return MapPoints({&attributes, "gauge", std::nullopt}, name, metric.gauge().data_points(),
                       MapNumber, out);
    case metrics_pb::Metric::kSum:
      return MapPoints(
          {&attributes, "sum", TemporalityName(metric.sum().aggregation_temporality())}, name,
          metric.sum().data_points(), MapNumber, out);
    case metrics_pb::Metric::kHistogram:
      return MapPoints(
          {&attributes, "histogram", TemporalityName(metric.histogram().aggregation_temporality())},
          name, metric.histogram().data_points(), MapHistogram, out);
    case metrics_pb::Metric::kExponentialHistogram:
      return MapPoints({&attributes, "exponential_histogram",
                        TemporalityName(metric.exponential_histogram().aggregation_temporality())},
                       name, metric.exponential_histogram().data_points(), MapExponentialHistogram,
                       out);
    case metrics_pb::Metric::kSummary:
      return MapPoints({&attributes, "summary", std::nullopt}, name, metric.summary().data_points(),
                       MapSummary, out);
    // Also reached when the metric carries no data at all.
    default:
      return base::Fail("OTLP metric has unsupported data");
  }
}

// Whether an encoded data point carries a value: its flags (field
// `flags_field`, the last occurrence counts) lack "no recorded value".
bool WirePointRecorded(std::string_view point, uint32_t flags_field) {
  // A point without a flags field keeps 0 and so counts as recorded, matching the default that
  // parsing gives.
  uint64_t flags = 0;
  WireFields fields(point, kMessageNestingLimit);
  WireField field;
  while (fields.Next(field)) {
    if (field.number == flags_field && field.type == kWireVarint) flags = field.varint;
  }
  // Flags are a 32-bit field, so the varint is cut to 32 bits as parsing would do before the mask
  // is applied.
  return (static_cast<uint32_t>(flags) & kNoRecordedValue) == 0;
}

// The observations an encoded metric yields, read on the wire: the last of
// its data fields (gauge 5, sum 7, histogram 9, exponential histogram 10,
// summary 11) decides, repeated occurrences of that field add up (parsing
// merges them), and points without a recorded value do not count.
// Malformed encodings count what they show; parsing refuses them later.
size_t WirePointCount(std::string_view metric) {
  // No field has number 0, so the first data field found always differs and starts the count.
  uint32_t data_field = 0;
  size_t points = 0;
  WireFields fields(metric, kMessageNestingLimit);
  WireField field;
  while (fields.Next(field)) {
    const bool data = field.number == 5 || field.number == 7 ||
                      (field.number >= 9 && field.number <= 11);
    if (!data || field.type != kWireLength) continue;
    // The data fields form a oneof, where a different member replaces the earlier one. A gauge
    // with 3 points followed by a sum with 2 counts 2, while two gauge occurrences with 3 and 2
    // points count 5.
    if (field.number != data_field) {
      data_field = field.number;
      points = 0;
    }
    // Histogram points keep their flags in field 10, the others in 8.
    const uint32_t flags_field = field.number == 9 || field.number == 10 ? 10 : 8;
    WireFields inner(field.bytes, kMessageNestingLimit);
    WireField point;
    while (inner.Next(point)) {
      // Data points are field 1 in all five kinds of data message, so one test serves them all.
      if (point.number == 1 && point.type == kWireLength &&
          WirePointRecorded(point.bytes, flags_field)) {
        ++points;
      }
    }
  }
  return points;
}

}  // namespace

// Counts a metric's points on the wire, then parses and maps it. Landing exactly on the limit is
// allowed: with a limit of 5,000 and 4,990 held, 10 more points pass and 11 are refused. On
// failure, out keeps what earlier metrics appended.
base::Status DecodeMetrics(std::string_view request, std::vector<model::Observation>& out) {
  metrics_pb::Metric metric;
  return ForEachRecord(request, [&](std::string_view bytes, const Attributes& layer) {
    // The limit is checked per metric: a metric whose points would cross it
    // is refused before it is parsed, as it would be once decoded whole.
    if (out.size() + WirePointCount(bytes) > kMaxRecords) {
      return base::Status(base::Fail("OTLP metrics exceed record limit"));
    }
    // The message is reused between metrics and cleared by ParsePart. A malformed metric fails
    // here only if its count stayed within the limit; otherwise the limit error comes first.
    if (!ParsePart(bytes, kRecordLevel, metric)) return base::Status(base::Fail(kInvalidPayload));
    return MapMetric(metric, layer, out);
  });
}

}  // namespace skelmir::otlp
