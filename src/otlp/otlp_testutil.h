// Builders for OTLP export requests in tests, from the same message
// definitions the decoder reads.
#ifndef SKELMIR_OTLP_OTLP_TESTUTIL_H_
#define SKELMIR_OTLP_OTLP_TESTUTIL_H_

#include <cstdint>
#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace skelmir::otlp::testing {

namespace logs_collector = ::opentelemetry::proto::collector::logs::v1;
namespace metrics_collector = ::opentelemetry::proto::collector::metrics::v1;
namespace trace_collector = ::opentelemetry::proto::collector::trace::v1;

// 2024-05-01T10:00:00Z in nanoseconds since the Unix epoch.
inline constexpr uint64_t kTime = 1714557600'000000000ULL;

// Sets `key` to a string value.
void SetString(
    google::protobuf::RepeatedPtrField<::opentelemetry::proto::common::v1::KeyValue>* kvs,
    const std::string& key, const std::string& value);

// A logs request of `records` records in one resource and scope; each has
// `attributes` string attributes, a body, a severity and a time.
logs_collector::ExportLogsServiceRequest LogsRequest(int records, int attributes = 1);
// A traces request of `spans` valid spans in one resource and scope.
trace_collector::ExportTraceServiceRequest TracesRequest(int spans);
// A metrics request of `metrics` histograms with `points` points each.
metrics_collector::ExportMetricsServiceRequest HistogramRequest(int metrics, int points);

}  // namespace skelmir::otlp::testing

#endif  // SKELMIR_OTLP_OTLP_TESTUTIL_H_
