/*
 * Builds logs, traces and metrics export requests of a chosen size for tests. Each builder makes
 * one resource with service.name "checkout" and one scope, then fills it in loops, adding
 * attributes through SetString. Times and texts derive from kTime and the loop index, so equal
 * arguments give equal requests.
 */
#include "otlp/otlp_testutil.h"

namespace skelmir::otlp::testing {

// Appends without looking for an existing entry, so using a key twice leaves two entries in the
// list.
void SetString(
    google::protobuf::RepeatedPtrField<::opentelemetry::proto::common::v1::KeyValue>* kvs,
    const std::string& key, const std::string& value) {
  auto* kv = kvs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

logs_collector::ExportLogsServiceRequest LogsRequest(int records, int attributes) {
  logs_collector::ExportLogsServiceRequest request;
  auto* resource_logs = request.add_resource_logs();
  SetString(resource_logs->mutable_resource()->mutable_attributes(), "service.name", "checkout");
  auto* scope_logs = resource_logs->add_scope_logs();
  scope_logs->mutable_scope()->set_name("io.example.logger");
  for (int i = 0; i < records; ++i) {
    auto* record = scope_logs->add_log_records();
    // Records lie one nanosecond apart, which keeps their times distinct and rising.
    record->set_time_unix_nano(kTime + static_cast<uint64_t>(i));
    record->set_severity_number(::opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    record->mutable_body()->set_string_value("request " + std::to_string(i) + " served");
    for (int a = 0; a < attributes; ++a) {
      SetString(record->mutable_attributes(), "attr." + std::to_string(a),
                "value-" + std::to_string(a));
    }
  }
  return request;
}

trace_collector::ExportTraceServiceRequest TracesRequest(int spans) {
  trace_collector::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  SetString(resource_spans->mutable_resource()->mutable_attributes(), "service.name", "checkout");
  auto* scope_spans = resource_spans->add_scope_spans();
  for (int i = 0; i < spans; ++i) {
    auto* span = scope_spans->add_spans();
    span->set_trace_id(std::string(16, '\x11'));
    std::string span_id(8, '\x22');
    // The index goes into the first two bytes, low byte first: span 258 gets 0x02, 0x01. IDs are
    // therefore distinct up to 65536 spans, and the remaining 0x22 bytes keep the ID of span 0
    // from being all zero.
    span_id[0] = static_cast<char>(i & 0xff);
    span_id[1] = static_cast<char>((i >> 8) & 0xff);
    span->set_span_id(span_id);
    span->set_name("GET /cart");
    span->set_kind(::opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    span->set_start_time_unix_nano(kTime + static_cast<uint64_t>(i));
    // Every span lasts 1500 ns, so its end is after its start.
    span->set_end_time_unix_nano(kTime + static_cast<uint64_t>(i) + 1500);
    SetString(span->mutable_attributes(), "http.route", "/cart");
  }
  return request;
}

metrics_collector::ExportMetricsServiceRequest HistogramRequest(int metrics, int points) {
  metrics_collector::ExportMetricsServiceRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  SetString(resource_metrics->mutable_resource()->mutable_attributes(), "service.name", "checkout");
  auto* scope_metrics = resource_metrics->add_scope_metrics();
  for (int m = 0; m < metrics; ++m) {
    auto* metric = scope_metrics->add_metrics();
    metric->set_name("http.server.duration." + std::to_string(m));
    metric->set_unit("ms");
    auto* histogram = metric->mutable_histogram();
    histogram->set_aggregation_temporality(
        ::opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
    for (int p = 0; p < points; ++p) {
      auto* point = histogram->add_data_points();
      point->set_time_unix_nano(kTime + static_cast<uint64_t>(p));
      // The start is one minute before kTime and the same for all points, as fits a cumulative
      // series.
      point->set_start_time_unix_nano(kTime - 60'000'000'000ULL);
      point->set_count(6);
      point->set_sum(12.5);
      // Two bounds need three counts, and 2 + 3 + 1 matches the count of 6. Change these together.
      for (double bound : {1.0, 5.0}) point->add_explicit_bounds(bound);
      for (uint64_t count : {2, 3, 1}) point->add_bucket_counts(count);
      // Routes repeat after seven points: point 8 gets /cart/1 again.
      SetString(point->mutable_attributes(), "http.route", "/cart/" + std::to_string(p % 7));
    }
  }
  return request;
}

}  // namespace skelmir::otlp::testing
