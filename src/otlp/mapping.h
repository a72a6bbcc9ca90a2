// The three signal mappings behind Decode. Each walks its message in order
// (resources, their scopes, their records or metrics and points), appends
// one observation per record or data point and checks the 5,000-record
// limit while walking. The first failure ends the walk.
#ifndef SKELMIR_OTLP_MAPPING_H_
#define SKELMIR_OTLP_MAPPING_H_

#include <vector>

#include "base/error.h"
#include "model/batch.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"

namespace skelmir::otlp {

base::Status DecodeLogs(const ::opentelemetry::proto::logs::v1::LogsData& data,
                        std::vector<model::Observation>& out);
base::Status DecodeTraces(const ::opentelemetry::proto::trace::v1::TracesData& data,
                          std::vector<model::Observation>& out);
base::Status DecodeMetrics(const ::opentelemetry::proto::metrics::v1::MetricsData& data,
                           std::vector<model::Observation>& out);

}  // namespace skelmir::otlp

#endif  // SKELMIR_OTLP_MAPPING_H_
