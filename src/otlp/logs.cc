// Log records: one observation each, named by the event name (or
// "otlp.log"), with the rendered body, severity and trace correlation.
#include "otlp/attributes.h"
#include "otlp/mapping.h"

namespace skelmir::otlp {
namespace {

namespace logs_pb = ::opentelemetry::proto::logs::v1;

// Attributes go in as the scope layer, then the record's own, then the dropped count. The first
// step that fails ends the mapping, so no partly filled observation is returned.
base::Result<model::Observation> MapRecord(const logs_pb::LogRecord& record,
                                           const Attributes& scope) {
  model::Observation obs;
  obs.attributes = scope;
  if (auto s = MergeAttributes(obs.attributes, record.attributes()); !s)
    return base::Fail(s.error());
  if (record.dropped_attributes_count() != 0) {
    if (auto s = AddAttribute(obs.attributes, "otel.dropped_attributes",
                              std::to_string(record.dropped_attributes_count()));
        !s) {
      return base::Fail(s.error());
    }
  }
  auto body = AnyValueText(record.has_body() ? &record.body() : nullptr, kMaxBodyBytes);
  if (!body) return base::Fail(body.error());
  // A zero event time counts as unset and the observed time takes its place; if both are zero,
  // Timestamp receives 0.
  uint64_t nanos =
      record.time_unix_nano() != 0 ? record.time_unix_nano() : record.observed_time_unix_nano();
  auto timestamp = Timestamp(nanos);
  if (!timestamp) return base::Fail(timestamp.error());
  auto trace_id = Identifier(record.trace_id(), 16);
  if (!trace_id) return base::Fail(trace_id.error());
  auto span_id = Identifier(record.span_id(), 8);
  if (!span_id) return base::Fail(span_id.error());

  obs.severity = record.severity_text();
  // The sender's text wins. The number is consulted only when the text is empty, and a number of 0
  // leaves the severity empty.
  if (obs.severity.empty() && record.severity_number() != 0) {
    obs.severity = NameOrNumber(logs_pb::SeverityNumber_Name(record.severity_number()),
                                record.severity_number());
  }
  obs.timestamp = *timestamp;
  obs.name = record.event_name().empty() ? "otlp.log" : record.event_name();
  obs.body = std::move(*body);
  // The trace id is copied here before the next line moves it away, so these two assignments must
  // keep their order.
  obs.correlation_id = *trace_id;
  obs.trace_id = std::move(*trace_id);
  obs.span_id = std::move(*span_id);
  return obs;
}

}  // namespace

base::Status DecodeLogs(std::string_view request, std::vector<model::Observation>& out) {
  // One message serves all records; ParsePart clears it first, so no field carries over from the
  // previous record.
  logs_pb::LogRecord record;
  return ForEachRecord(request, [&](std::string_view bytes, const Attributes& layer) {
    if (!ParsePart(bytes, kRecordLevel, record)) return base::Status(base::Fail(kInvalidPayload));
    auto obs = MapRecord(record, layer);
    if (!obs) return base::Status(base::Fail(obs.error()));
    out.push_back(std::move(*obs));
    // The check follows the append and counts whatever out already held: with a limit of 5,000,
    // the 5,001st observation is in out when the walk fails.
    if (out.size() > kMaxRecords) return base::Status(base::Fail("OTLP logs exceed record limit"));
    return base::Ok();
  });
}

}  // namespace skelmir::otlp
