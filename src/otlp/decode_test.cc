/*
 * Exercises Decode from encoded request bytes to finished observations for logs and traces,
 * together with the signal name functions. Most tests start from a valid request built by the
 * shared test utilities, change one thing, encode it and compare either the exact error message or
 * the resulting fields. Two tests map a full record and compare the whole attribute map, so an
 * unexpected extra key fails as surely as a missing one. The tables pair each edit with an error
 * or with a check, and the loops rely on exactly one of the two being set.
 */
#include <gtest/gtest.h>

#include <functional>

#include "otlp/attributes.h"
#include "otlp/otlp.h"
#include "otlp/otlp_testutil.h"

namespace skelmir::otlp {
namespace {

using testing::kTime;
namespace logs_collector = testing::logs_collector;
using testing::LogsRequest;
using testing::SetString;
using testing::TracesRequest;
namespace logs_pb = ::opentelemetry::proto::logs::v1;
namespace trace_pb = ::opentelemetry::proto::trace::v1;

// One minute after 2024-05-01T10:00:00Z, the time the mapped records are expected to show, so a
// record stamped with the collection time by mistake would be noticed.
const base::Time kReceived = base::Time::Unix(1714557660, 0);

// Encodes the message first, so these tests go through the same parsing as a request that arrives
// as bytes.
base::Result<std::vector<model::Observation>> DecodeMessage(std::string_view signal,
                                                            const google::protobuf::Message& m) {
  return Decode(signal, m.SerializeAsString(), kReceived);
}

// Dereferences the result without checking it, so it suits only times that can be formatted.
std::string Text(base::Time t) { return *t.FormatRFC3339Nano(); }

TEST(DecodeTest, EntryChecks) {
  // A body that would decode on its own, so the time, signal and truncation cases each fail for
  // the one thing they change.
  std::string body = LogsRequest(1).SerializeAsString();
  // A resource with nothing in it decodes but yields no record.
  logs_pb::LogsData empty_resource;
  empty_resource.add_resource_logs()->add_scope_logs();
  // An attribute value nested in arrays: each array adds two message
  // levels, so 24 arrays stay within the 64-level parse limit (and fail the
  // value nesting rule instead) while 32 do not parse.
  auto nested = [](int arrays) {
    auto request = LogsRequest(1);
    auto* kv = request.mutable_resource_logs(0)
                   ->mutable_scope_logs(0)
                   ->mutable_log_records(0)
                   ->add_attributes();
    kv->set_key("deep");
    auto* value = kv->mutable_value();
    // Each step adds one element and moves into it, so value ends at the innermost one: nested(2)
    // holds [[1]].
    for (int i = 0; i < arrays; ++i) value = value->mutable_array_value()->add_values();
    value->set_int_value(1);
    return request.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string signal;
    std::string body;
    base::Time received;
    // Every case here must fail. The message tells which check answered, which matters for the two
    // nesting cases because they fail at different stages.
    const char* error;
  } cases[] = {
      {"empty body", "logs", "", kReceived, "OTLP request is empty or missing collection time"},
      {"zero time", "logs", body, base::Time(), "OTLP request is empty or missing collection time"},
      {"unknown signal", "profiles", body, kReceived, "unsupported OTLP signal"},
      {"model-only signal", "deployments", body, kReceived, "unsupported OTLP signal"},
      {"garbage", "logs", "\xff\xff\xff", kReceived, "invalid OTLP protobuf payload"},
      {"truncated", "logs", body.substr(0, body.size() - 1), kReceived,
       "invalid OTLP protobuf payload"},
      {"nested past the parse limit", "logs", nested(32), kReceived,
       "invalid OTLP protobuf payload"},
      {"nested past the value limit", "logs", nested(24), kReceived,
       "OTLP value exceeds nesting limit"},
      {"no records", "logs", empty_resource.SerializeAsString(), kReceived,
       "OTLP request contains no supported records"},
  };
  for (const Case& c : cases) {
    auto out = Decode(c.signal, c.body, c.received);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
  }
}

TEST(DecodeTest, SignalsStreamsAndSuccessBody) {
  EXPECT_EQ(ModelSignal("traces"), "traces");
  // The model knows this signal name but OTLP does not carry it, so the result is the empty
  // signal.
  EXPECT_EQ(ModelSignal("deployments"), "");
  EXPECT_EQ(StreamID("metrics"), "otlp-metrics");
  for (const char* signal : {"logs", "metrics", "traces"}) EXPECT_EQ(*SuccessResponse(signal), "");
  EXPECT_EQ(SuccessResponse("deployments").error().message(), "unsupported OTLP signal");
}

TEST(DecodeTest, UnknownFieldsAreIgnoredAndInvalidUtf8Refused) {
  std::string body = LogsRequest(1).SerializeAsString();
  // Field 99 (varint 7) and field 100 (length-delimited "xyz") at the top.
  std::string unknown = body + std::string("\x98\x06\x07\xa2\x06\x03xyz", 9);
  auto out = Decode("logs", unknown, kReceived);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The two undeclared fields neither fail the parse nor add a record.
  EXPECT_EQ(out->size(), 1u);

  auto bad = LogsRequest(1);
  // A marker to find again in the encoded bytes. The search takes the first match, so "ok" must
  // not appear earlier in the request that LogsRequest builds.
  bad.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(0)->set_event_name("ok");
  std::string bytes = bad.SerializeAsString();
  // 0xc3 opens a two-byte sequence and 0x28 cannot continue it. Patching the encoded bytes leaves
  // the length prefixes around the text correct, so only the encoding of the text is wrong.
  bytes.replace(bytes.find("ok"), 2, "\xc3\x28");  // same length, not UTF-8
  EXPECT_EQ(Decode("logs", bytes, kReceived).error().message(), "invalid OTLP protobuf payload");
}

TEST(DecodeLogsTest, MapsARecordThroughEveryLayer) {
  logs_collector::ExportLogsServiceRequest request;
  auto* rl = request.add_resource_logs();
  auto* resource = rl->mutable_resource();
  // The same key is set again on the record below with another value; the record's value must win
  // because it is the more specific layer.
  SetString(resource->mutable_attributes(), "service.name", "resource-value");
  SetString(resource->mutable_attributes(), "host.name", "web-01");
  // A denied key is planted in each layer, here, on the scope and on the record, because each
  // layer's attributes have to be filtered.
  SetString(resource->mutable_attributes(), "db.password", "hunter2");
  // Differs from the record's count of 2, so the expected map shows that the two counts land under
  // separate keys and are not added up.
  resource->set_dropped_attributes_count(3);
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("io.example");
  sl->mutable_scope()->set_version("1.2.0");
  SetString(sl->mutable_scope()->mutable_attributes(), "team", "payments");
  SetString(sl->mutable_scope()->mutable_attributes(), "X-Api-Key", "k");
  auto* record = sl->add_log_records();
  record->set_observed_time_unix_nano(kTime + 5);  // no time: the observed one is used
  // No severity text is set, so the enum's name is expected in its place.
  record->set_severity_number(logs_pb::SEVERITY_NUMBER_ERROR3);
  record->mutable_body()->mutable_kvlist_value();
  auto* kv = record->mutable_body()->mutable_kvlist_value()->add_values();
  kv->set_key("status");
  kv->mutable_value()->set_int_value(502);
  SetString(record->mutable_attributes(), "service.name", "record-value");
  SetString(record->mutable_attributes(), "Authorization", "Bearer abc");
  record->set_dropped_attributes_count(2);
  record->set_trace_id(std::string(16, '\xab'));
  // Set to show that flags leave no trace: no expected field or attribute mentions them.
  record->set_flags(1);

  auto out = DecodeMessage("logs", request);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  const model::Observation& obs = (*out)[0];
  EXPECT_EQ(Text(obs.timestamp), "2024-05-01T10:00:00.000000005Z");
  EXPECT_EQ(obs.name, "otlp.log");
  EXPECT_EQ(obs.severity, "SEVERITY_NUMBER_ERROR3");
  EXPECT_EQ(obs.body, "{\"status\":502}");
  EXPECT_EQ(obs.trace_id, "abababababababababababababababab");
  // The trace ID doubles as the correlation ID.
  EXPECT_EQ(obs.correlation_id, obs.trace_id);
  EXPECT_EQ(obs.span_id, "");
  // A log record carries no number, and this must stay unset rather than become zero.
  EXPECT_FALSE(obs.value.has_value());
  // Compares the whole map, so a denied key that slipped through would fail here. Scope attributes
  // carry the prefix "otel.scope.attribute.", while resource and record attributes share plain
  // names.
  EXPECT_EQ(obs.attributes, (Attributes{{"service.name", "record-value"},
                                        {"host.name", "web-01"},
                                        {"otel.resource.dropped_attributes", "3"},
                                        {"otel.scope.name", "io.example"},
                                        {"otel.scope.version", "1.2.0"},
                                        {"otel.scope.attribute.team", "payments"},
                                        {"otel.dropped_attributes", "2"}}));
}

TEST(DecodeLogsTest, NamesSeverityAndBodyLimits) {
  using Edit = std::function<void(logs_pb::LogRecord&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* error;  // nullptr: accepted
    // Empty when an error is expected. Calling an empty std::function throws, so the loop must not
    // reach the check in those cases.
    std::function<void(const model::Observation&)> check;
  } cases[] = {
      {"event name", [](auto& r) { r.set_event_name("checkout.completed"); }, nullptr,
       [](const auto& o) { EXPECT_EQ(o.name, "checkout.completed"); }},
      {"severity text wins", [](auto& r) { r.set_severity_text("warning"); }, nullptr,
       [](const auto& o) { EXPECT_EQ(o.severity, "warning"); }},
      {"severity number 9", [](auto&) {}, nullptr,
       [](const auto& o) { EXPECT_EQ(o.severity, "SEVERITY_NUMBER_INFO"); }},
      {"severity without a name",
       [](auto& r) { r.set_severity_number(static_cast<logs_pb::SeverityNumber>(99)); }, nullptr,
       [](const auto& o) { EXPECT_EQ(o.severity, "99"); }},
      {"no severity", [](auto& r) { r.set_severity_number(logs_pb::SEVERITY_NUMBER_UNSPECIFIED); },
       nullptr, [](const auto& o) { EXPECT_EQ(o.severity, ""); }},
      {"bytes body", [](auto& r) { r.mutable_body()->set_bytes_value(std::string("\x0a\xff", 2)); },
       nullptr, [](const auto& o) { EXPECT_EQ(o.body, "0aff"); }},
      {"no body", [](auto& r) { r.clear_body(); }, nullptr,
       [](const auto& o) { EXPECT_EQ(o.body, ""); }},
      {"span without trace", [](auto& r) { r.set_span_id(std::string(8, '\x01')); }, nullptr,
       [](const auto& o) {
         // A log may name a span without a trace; a span record, in contrast, is refused without
         // its trace ID.
         EXPECT_EQ(o.span_id, "0101010101010101");
         EXPECT_EQ(o.trace_id, "");
       }},
      {"body of 16,384 bytes",
       [](auto& r) { r.mutable_body()->set_string_value(std::string(16384, 'b')); }, nullptr,
       [](const auto& o) { EXPECT_EQ(o.body.size(), 16384u); }},
      {"64 attributes",
       [](auto& r) {
         // Clears what LogsRequest put on the record so that the count is exact: 62 keys here plus
         // 2 from the outer layers make 64.
         r.clear_attributes();
         // The resource and scope layers bring two keys.
         for (int i = 0; i < 62; ++i)
           SetString(r.mutable_attributes(), "k" + std::to_string(i), "v");
       },
       nullptr, [](const auto& o) { EXPECT_EQ(o.attributes.size(), 64u); }},
      {"latest of 2^63-1", [](auto& r) { r.set_time_unix_nano((uint64_t{1} << 63) - 1); }, nullptr,
       [](const auto& o) { EXPECT_EQ(o.timestamp.Year(), 2262); }},
      {"body of 16,385 bytes",
       [](auto& r) { r.mutable_body()->set_string_value(std::string(16385, 'b')); },
       "OTLP string value exceeds accepted bounds", nullptr},
      {"65 attributes",
       [](auto& r) {
         // One key more than the accepted case above: 63 plus 2 makes 65.
         r.clear_attributes();
         for (int i = 0; i < 63; ++i)
           SetString(r.mutable_attributes(), "k" + std::to_string(i), "v");
       },
       "OTLP record exceeds attribute limit", nullptr},
      {"no time at all", [](auto& r) { r.set_time_unix_nano(0); }, "OTLP timestamp is required",
       nullptr},
      {"time of 2^63", [](auto& r) { r.set_time_unix_nano(uint64_t{1} << 63); },
       "OTLP timestamp exceeds supported range", nullptr},
      {"15-byte trace ID", [](auto& r) { r.set_trace_id(std::string(15, 'a')); },
       "OTLP identifier has invalid length", nullptr},
      {"9-byte span ID", [](auto& r) { r.set_span_id(std::string(9, 'a')); },
       "OTLP identifier has invalid length", nullptr},
      {"attribute value too deep",
       [](auto& r) {
         auto* v = r.add_attributes();
         v->set_key("deep");
         auto* value = v->mutable_value();
         // Nine arrays are one more than the value rule accepts, yet far below the parse limit, so
         // the nesting error is the one reported.
         for (int i = 0; i < 9; ++i) value = value->mutable_array_value()->add_values();
         value->set_int_value(1);
       },
       "OTLP value exceeds nesting limit", nullptr},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no edit carries over into the next.
    auto request = LogsRequest(1);
    c.edit(*request.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(0));
    auto out = DecodeMessage("logs", request);
    if (c.error != nullptr) {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().message(), c.error) << c.name;
      // There are no records to look at after an expected refusal, and check is empty.
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    ASSERT_EQ(out->size(), 1u) << c.name;
    // The checks print no case name of their own; this adds it to any failure inside them.
    SCOPED_TRACE(c.name);
    c.check((*out)[0]);
  }
}

TEST(DecodeLogsTest, ScopeAttributeKeysKeepTheKeyBound) {
  // The bound applies to the key after its prefix is added. "otel.scope.attribute." has 21
  // characters, so 107 more reach the limit of 128 and 108 give 129.
  for (auto [length, ok] : {std::pair<size_t, bool>{107, true}, {108, false}}) {
    auto request = LogsRequest(1);
    SetString(request.mutable_resource_logs(0)
                  ->mutable_scope_logs(0)
                  ->mutable_scope()
                  ->mutable_attributes(),
              std::string(length, 'k'), "v");
    auto out = DecodeMessage("logs", request);
    EXPECT_EQ(out.has_value(), ok) << length;
    if (!ok) {
      EXPECT_EQ(out.error().message(), "OTLP attribute exceeds accepted bounds");
    }
  }
}

TEST(DecodeTest, RecordLimitPerRequest) {
  struct Case {
    const char* signal;
    // Builds a body for a given number of records, so one case can serve both sides of the limit.
    std::function<std::string(int)> body;
    const char* error;
  } cases[] = {
      {"logs", [](int n) { return LogsRequest(n).SerializeAsString(); },
       "OTLP logs exceed record limit"},
      {"traces", [](int n) { return TracesRequest(n).SerializeAsString(); },
       "OTLP traces exceed record limit"},
  };
  for (const Case& c : cases) {
    // The limit is inclusive, and going over it fails the whole request instead of returning the
    // first 5,000 records.
    auto at_limit = Decode(c.signal, c.body(5000), kReceived);
    ASSERT_TRUE(at_limit.has_value()) << c.signal << ": " << at_limit.error().message();
    EXPECT_EQ(at_limit->size(), 5000u);
    auto over = Decode(c.signal, c.body(5001), kReceived);
    ASSERT_FALSE(over.has_value()) << c.signal;
    EXPECT_EQ(over.error().message(), c.error);
  }
}

TEST(DecodeTracesTest, MapsASpan) {
  auto request = TracesRequest(1);
  auto* span = request.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(0);
  span->set_parent_span_id(std::string(8, '\x0f'));
  // Uses a name that the mapping fills in itself. The expected map holds SPAN_KIND_SERVER, so the
  // derived value must replace what the sender wrote.
  SetString(span->mutable_attributes(), "span.kind", "overwritten");
  span->mutable_status()->set_code(trace_pb::Status::STATUS_CODE_ERROR);
  // The status message appears nowhere in the expected observation; only the code is kept.
  span->mutable_status()->set_message("not recorded");
  // Events and links are reduced to counts, so two events with the same name must count as 2.
  span->add_events()->set_name("retry");
  span->add_events()->set_name("retry");
  span->add_links()->set_trace_id(std::string(16, '\x01'));
  span->set_dropped_attributes_count(4);
  span->set_dropped_links_count(1);
  auto out = DecodeMessage("traces", request);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const model::Observation& obs = (*out)[0];
  EXPECT_EQ(Text(obs.timestamp), "2024-05-01T10:00:00Z");
  EXPECT_EQ(obs.name, "GET /cart");
  // The value is end minus start in nanoseconds, and the same number is stored as text under
  // span.duration_ns.
  EXPECT_EQ(obs.value, 1500.0);
  EXPECT_EQ(obs.trace_id, "11111111111111111111111111111111");
  EXPECT_EQ(obs.correlation_id, obs.trace_id);
  EXPECT_EQ(obs.span_id, "0000222222222222");
  // An error status does not become a severity; it shows only in span.status.
  EXPECT_EQ(obs.severity, "");
  EXPECT_EQ(obs.body, "");
  EXPECT_EQ(obs.attributes, (Attributes{{"service.name", "checkout"},
                                        {"http.route", "/cart"},
                                        {"span.parent_id", "0f0f0f0f0f0f0f0f"},
                                        {"span.duration_ns", "1500"},
                                        {"span.kind", "SPAN_KIND_SERVER"},
                                        {"span.status", "STATUS_CODE_ERROR"},
                                        {"span.events_count", "2"},
                                        {"span.links_count", "1"},
                                        {"otel.dropped_attributes", "4"},
                                        {"otel.dropped_links", "1"}}));
}

TEST(DecodeTracesTest, TimesIdentifiersAndKinds) {
  using Edit = std::function<void(trace_pb::Span&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* error;
    std::function<void(const model::Observation&)> check;
  } cases[] = {
      {"zero duration", [](auto& s) { s.set_end_time_unix_nano(s.start_time_unix_nano()); },
       nullptr,
       [](const auto& o) {
         // Equal start and end times are a valid range, and the zero is recorded instead of being
         // treated as absent.
         EXPECT_EQ(o.value, 0.0);
         EXPECT_EQ(o.attributes.at("span.duration_ns"), "0");
       }},
      {"kind 0 and no status", [](auto& s) { s.set_kind(trace_pb::Span::SPAN_KIND_UNSPECIFIED); },
       nullptr,
       [](const auto& o) {
         // The kind is written even when unspecified. Status, parent and event count are left out
         // when the span has none, unlike a status message that is present but empty, which the
         // case below expects as STATUS_CODE_UNSET.
         EXPECT_EQ(o.attributes.at("span.kind"), "SPAN_KIND_UNSPECIFIED");
         EXPECT_FALSE(o.attributes.contains("span.status"));
         EXPECT_FALSE(o.attributes.contains("span.parent_id"));
         EXPECT_FALSE(o.attributes.contains("span.events_count"));
       }},
      {"kind without a name", [](auto& s) { s.set_kind(static_cast<trace_pb::Span::SpanKind>(9)); },
       nullptr, [](const auto& o) { EXPECT_EQ(o.attributes.at("span.kind"), "9"); }},
      {"empty status", [](auto& s) { s.mutable_status(); }, nullptr,
       [](const auto& o) { EXPECT_EQ(o.attributes.at("span.status"), "STATUS_CODE_UNSET"); }},
      {"end before start", [](auto& s) { s.set_end_time_unix_nano(s.start_time_unix_nano() - 1); },
       "OTLP span has invalid time range", nullptr},
      {"no end", [](auto& s) { s.set_end_time_unix_nano(0); }, "OTLP span has invalid time range",
       nullptr},
      {"no start", [](auto& s) { s.set_start_time_unix_nano(0); }, "OTLP timestamp is required",
       nullptr},
      {"missing trace ID", [](auto& s) { s.clear_trace_id(); }, "OTLP span has invalid trace ID",
       nullptr},
      {"short span ID", [](auto& s) { s.set_span_id("1234567"); }, "OTLP span has invalid span ID",
       nullptr},
      {"long parent ID", [](auto& s) { s.set_parent_span_id("123456789"); },
       "OTLP identifier has invalid length", nullptr},
  };
  // An end time of zero lies before any start, so it falls under the range error. A span's own IDs
  // have their own messages, while the optional parent ID reports the general length error.
  for (const Case& c : cases) {
    auto request = TracesRequest(1);
    c.edit(*request.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(0));
    auto out = DecodeMessage("traces", request);
    if (c.error != nullptr) {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    SCOPED_TRACE(c.name);
    // Safe to index because the decode succeeded, and Decode reports an error rather than
    // returning an empty list.
    c.check((*out)[0]);
  }
}

}  // namespace
}  // namespace skelmir::otlp
