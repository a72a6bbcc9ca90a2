// Spans: one observation each, timed at the start, valued by the duration
// in nanoseconds, with the span's kind, status and counts as attributes.
#include "base/encoding.h"
#include "otlp/attributes.h"
#include "otlp/mapping.h"

namespace skelmir::otlp {
namespace {

namespace trace_pb = ::opentelemetry::proto::trace::v1;

// A zero count leaves no attribute behind: a span with 3 events and no links gains
// span.events_count "3" and no span.links_count.
base::Status AddCount(Attributes& attributes, std::string_view key, uint64_t count) {
  if (count == 0) return base::Ok();
  return AddAttribute(attributes, key, std::to_string(count));
}

// Starts from the attributes of the enclosing scope, merges in the span's own, then adds the
// derived ones. The first failure ends the span, so a half-filled observation is never returned.
base::Result<model::Observation> MapSpan(const trace_pb::Span& span, const Attributes& scope) {
  model::Observation obs;
  // A copy, because the same scope attributes serve the sibling spans that follow.
  obs.attributes = scope;
  if (auto s = MergeAttributes(obs.attributes, span.attributes()); !s) return base::Fail(s.error());
  // The raw ID bytes must have the exact length, so an empty ID fails here too. In hex, 16 bytes
  // become 32 characters.
  if (span.trace_id().size() != 16) return base::Fail("OTLP span has invalid trace ID");
  if (span.span_id().size() != 8) return base::Fail("OTLP span has invalid span ID");
  auto parent = Identifier(span.parent_span_id(), 8);
  if (!parent) return base::Fail(parent.error());
  if (!parent->empty()) {
    if (auto s = AddAttribute(obs.attributes, "span.parent_id", std::move(*parent)); !s) {
      return base::Fail(s.error());
    }
  }
  auto start = Timestamp(span.start_time_unix_nano());
  if (!start) return base::Fail(start.error());
  auto end = Timestamp(span.end_time_unix_nano());
  // The order must be checked before the subtraction below: the times are unsigned, so a start of
  // 10 and an end of 7 would wrap to a huge duration. Equal times pass and give 0.
  if (!end || span.end_time_unix_nano() < span.start_time_unix_nano()) {
    return base::Fail("OTLP span has invalid time range");
  }
  uint64_t duration = span.end_time_unix_nano() - span.start_time_unix_nano();
  if (auto s = AddAttribute(obs.attributes, "span.duration_ns", std::to_string(duration)); !s) {
    return base::Fail(s.error());
  }
  if (auto s = AddAttribute(obs.attributes, "span.kind",
                            NameOrNumber(trace_pb::Span::SpanKind_Name(span.kind()), span.kind()));
      !s) {
    return base::Fail(s.error());
  }
  if (span.has_status()) {
    int code = span.status().code();
    if (auto s = AddAttribute(obs.attributes, "span.status",
                              NameOrNumber(trace_pb::Status::StatusCode_Name(code), code));
        !s) {
      return base::Fail(s.error());
    }
  }
  for (auto [key, count] :
       {std::pair<std::string_view, uint64_t>{"span.events_count", span.events_size()},
        {"span.links_count", span.links_size()},
        {"otel.dropped_attributes", span.dropped_attributes_count()},
        {"otel.dropped_events", span.dropped_events_count()},
        {"otel.dropped_links", span.dropped_links_count()}}) {
    if (auto s = AddCount(obs.attributes, key, count); !s) return base::Fail(s.error());
  }
  obs.timestamp = *start;
  obs.name = span.name();
  // A double holds whole nanoseconds exactly only up to 2^53, about 104 days; span.duration_ns
  // keeps every digit.
  obs.value = static_cast<double>(duration);
  obs.trace_id = base::HexEncode(span.trace_id());
  obs.correlation_id = obs.trace_id;
  obs.span_id = base::HexEncode(span.span_id());
  return obs;
}

}  // namespace

base::Status DecodeTraces(std::string_view request, std::vector<model::Observation>& out) {
  // One message is reused for all records; ParsePart clears it first, so no field carries over
  // from the previous span.
  trace_pb::Span span;
  return ForEachRecord(request, [&](std::string_view bytes, const Attributes& layer) {
    if (!ParsePart(bytes, kRecordLevel, span)) return base::Status(base::Fail(kInvalidPayload));
    auto obs = MapSpan(span, layer);
    if (!obs) return base::Status(base::Fail(obs.error()));
    out.push_back(std::move(*obs));
    // Counts whatever `out` already held as well. The error stops the walk, and the observations
    // pushed so far stay in `out`.
    if (out.size() > kMaxRecords) {
      return base::Status(base::Fail("OTLP traces exceed record limit"));
    }
    return base::Ok();
  });
}

}  // namespace skelmir::otlp
