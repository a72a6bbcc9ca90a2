// The reader walks the outer levels of a request on the wire and parses one
// part at a time; whatever the byte layout, its answer must be the one the
// protobuf library's own parse of the whole body gives: a body the library
// refuses is refused, and one it accepts decodes as its re-encoded form does.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include "otlp/otlp.h"
#include "otlp/otlp_testutil.h"

namespace skelmir::otlp {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using std::string_literals::operator""s;
using testing::kTime;
using testing::SetString;
namespace common_pb = ::opentelemetry::proto::common::v1;
namespace logs_collector = testing::logs_collector;
namespace metrics_collector = testing::metrics_collector;
namespace trace_collector = testing::trace_collector;

const base::Time kReceived = base::Time::Unix(1714557660, 0);
constexpr char kInvalid[] = "invalid OTLP protobuf payload";

std::unique_ptr<Message> NewRequest(std::string_view signal) {
  if (signal == kSignalLogs) return std::make_unique<logs_collector::ExportLogsServiceRequest>();
  if (signal == kSignalTraces)
    return std::make_unique<trace_collector::ExportTraceServiceRequest>();
  return std::make_unique<metrics_collector::ExportMetricsServiceRequest>();
}

// The library's parse of a whole body, nested at most 64 messages deep;
// null when it refuses the body.
std::unique_ptr<Message> LibraryParse(std::string_view signal, const std::string& body) {
  auto message = NewRequest(signal);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  in.SetRecursionLimit(64);
  if (!message->ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) return nullptr;
  return message;
}

// Decodes `body` and checks the answer against the library's parse: a body
// it refuses must fail (with the invalid-payload error when
// `exact_refusal`), and one it accepts must give what its re-encoded form
// gives, records or error alike. Returns whether the library accepted it.
bool ExpectAgrees(std::string_view signal, const std::string& body, const std::string& name,
                  bool exact_refusal = true) {
  auto parsed = LibraryParse(signal, body);
  auto out = Decode(signal, body, kReceived);
  if (parsed == nullptr) {
    EXPECT_FALSE(out.has_value()) << name << ": the library refuses the body";
    if (exact_refusal && !out.has_value()) {
      EXPECT_EQ(out.error().message(), kInvalid) << name;
    }
    return false;
  }
  auto want = Decode(signal, parsed->SerializeAsString(), kReceived);
  EXPECT_EQ(out.has_value(), want.has_value())
      << name << ": " << (out ? "accepted" : out.error().message()) << " against "
      << (want ? "accepted" : want.error().message());
  if (out.has_value() && want.has_value()) {
    EXPECT_EQ(*out, *want) << name;
  } else if (!out.has_value() && !want.has_value()) {
    EXPECT_EQ(out.error().message(), want.error().message()) << name;
  }
  return true;
}

std::string Varint(uint64_t value, size_t width = 0) {
  std::string out;
  do {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  } while (value != 0 || out.size() < width);
  out.back() = static_cast<char>(out.back() & 0x7f);
  return out;
}

// Reads a varint at the front of `bytes` and removes it.
uint64_t TakeVarint(std::string_view& bytes) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<uint8_t>(bytes.front());
    bytes.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

// Ways to write one field occurrence other than the library does.
enum class Form {
  kSplit,         // a message as two occurrences, parted between two fields
  kCut,           // a message as two occurrences, parted inside a field
  kPaddedTag,     // the tag in `width` bytes
  kWideTag,       // the tag in five bytes with bits above the 32nd set
  kFieldZero,     // field number 0
  kPaddedLength,  // the length in `width` bytes
  kPaddedVarint,  // a varint value in `width` bytes
};

struct Rewrite {
  Form form;
  size_t width;
  bool library_accepts;
  const char* name;
};

constexpr Rewrite kRewrites[] = {
    {Form::kSplit, 0, true, "split"},
    {Form::kCut, 0, false, "cut"},
    {Form::kPaddedTag, 5, true, "5-byte tag"},
    {Form::kPaddedTag, 6, false, "6-byte tag"},
    {Form::kWideTag, 5, true, "tag beyond 32 bits"},
    {Form::kFieldZero, 0, false, "field number 0"},
    {Form::kPaddedLength, 5, true, "5-byte length"},
    {Form::kPaddedLength, 6, false, "6-byte length"},
    {Form::kPaddedVarint, 10, true, "10-byte varint"},
    {Form::kPaddedVarint, 11, false, "11-byte varint"},
};

// One field occurrence of an encoded message, in encoding order.
struct Site {
  std::string field;  // full name; "unknown" for undeclared fields
  std::string path;   // the fields it lies in, and its own, by name
  bool singular;      // a singular embedded message
};

// A message taken apart field by field, to be encoded again as the library
// encodes it, except for one occurrence (numbered in encoding order, outer
// before inner) written in another form.
class Encoding {
 public:
  explicit Encoding(const Message& message) { fields_ = Fields(message, ""); }

  const std::vector<Site>& sites() const { return sites_; }

  // The encoding with occurrence `target` in the form of `rewrite`; false
  // when the form does not fit that occurrence's kind of field.
  bool Render(size_t target, const Rewrite& rewrite, std::string& out) const {
    out.clear();
    bool applied = false;
    for (const Field& f : fields_) Write(f, target, rewrite, applied, out);
    return applied;
  }
  std::string Plain() const {
    std::string out;
    Render(sites_.size(), kRewrites[0], out);
    return out;
  }

 private:
  // An encoded field of one occurrence: an embedded message by its number
  // and fields, anything else (undeclared fields too) as bytes. `single`
  // when the bytes hold one field (a repeated text field holds all its
  // elements at once).
  struct Field {
    size_t site;
    uint64_t tag;
    bool message;
    std::string bytes;          // after the tag, when not a message
    std::vector<Field> fields;  // when a message
    bool single = true;
  };

  std::vector<Field> Fields(const Message& message, const std::string& path) {
    const auto* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    std::vector<Field> out;
    for (const FieldDescriptor* f : fields) {
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        // The field alone: a copy with every other field cleared.
        std::unique_ptr<Message> alone(message.New());
        alone->CopyFrom(message);
        std::vector<const FieldDescriptor*> others;
        reflection->ListFields(*alone, &others);
        for (const FieldDescriptor* other : others) {
          if (other != f) reflection->ClearField(alone.get(), other);
        }
        reflection->MutableUnknownFields(alone.get())->Clear();
        out.push_back(Scalar(f->full_name(), path + "/" + f->name(), alone->SerializeAsString()));
        out.back().single = !f->is_repeated() || f->is_packed();
        continue;
      }
      const int count = f->is_repeated() ? reflection->FieldSize(message, f) : 1;
      for (int i = 0; i < count; ++i) {
        const Message& inner = f->is_repeated() ? reflection->GetRepeatedMessage(message, f, i)
                                                : reflection->GetMessage(message, f);
        Field field{sites_.size(), static_cast<uint64_t>(f->number()) << 3 | 2, true, "", {}};
        const std::string inner_path = path + "/" + f->name();
        sites_.push_back({f->full_name(), inner_path, !f->is_repeated()});
        field.fields = Fields(inner, inner_path);
        out.push_back(std::move(field));
      }
    }
    const auto& unknown = reflection->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
      google::protobuf::UnknownFieldSet alone;
      alone.AddField(unknown.field(i));
      std::string bytes;
      alone.SerializeToString(&bytes);
      out.push_back(
          Scalar("unknown", path + "/" + std::to_string(unknown.field(i).number()), bytes));
    }
    return out;
  }

  Field Scalar(const std::string& name, const std::string& path, std::string_view bytes) {
    const uint64_t tag = TakeVarint(bytes);
    sites_.push_back({name, path, false});
    return {sites_.size() - 1, tag, false, std::string(bytes), {}};
  }

  static bool Fits(const Field& f, const Rewrite& rewrite) {
    switch (rewrite.form) {
      case Form::kSplit:
        return f.message;
      case Form::kCut:
        return f.message && std::any_of(f.fields.begin(), f.fields.end(),
                                        [](const Field& inner) { return inner.single; });
      case Form::kPaddedLength:
        return (f.tag & 7) == 2;
      case Form::kPaddedVarint:
        return (f.tag & 7) == 0;
      default:
        return true;
    }
  }

  void Write(const Field& f, size_t target, const Rewrite& rewrite, bool& applied,
             std::string& out) const {
    const bool here = f.site == target && Fits(f, rewrite);
    applied = applied || here;
    std::string tag = Varint(f.tag);
    if (here && rewrite.form == Form::kPaddedTag) tag = Varint(f.tag, rewrite.width);
    if (here && rewrite.form == Form::kWideTag) {
      tag = Varint(f.tag, 5);
      tag[4] = static_cast<char>(tag[4] | 0x10);
    }
    if (here && rewrite.form == Form::kFieldZero) tag = Varint(f.tag & 7);
    const size_t width = here ? rewrite.width : 0;
    if (!f.message) {
      std::string_view rest = f.bytes;
      out += tag;
      if (here && (rewrite.form == Form::kPaddedLength || rewrite.form == Form::kPaddedVarint)) {
        out += Varint(TakeVarint(rest), width);
      }
      out += rest;
      return;
    }
    std::string payload;
    std::vector<size_t> ends;  // where each of the message's fields ends
    for (const Field& inner : f.fields) {
      Write(inner, target, rewrite, applied, payload);
      ends.push_back(payload.size());
    }
    const std::string_view all = payload;
    if (here && (rewrite.form == Form::kSplit || rewrite.form == Form::kCut)) {
      size_t part = 0;  // where the first occurrence ends
      if (rewrite.form == Form::kSplit && !ends.empty()) part = ends[(ends.size() - 1) / 2];
      if (rewrite.form == Form::kCut) {
        // Inside the first field that holds one field (each takes two bytes
        // at least, so its middle is inside it).
        size_t i = 0;
        while (!f.fields[i].single) ++i;
        const size_t start = i == 0 ? 0 : ends[i - 1];
        part = start + (ends[i] - start) / 2;
      }
      out += tag + Varint(part) + std::string(all.substr(0, part));
      out += tag + Varint(all.size() - part) + std::string(all.substr(part));
      return;
    }
    const bool padded = here && rewrite.form == Form::kPaddedLength;
    out += tag + Varint(all.size(), padded ? width : 0) + payload;
  }

  std::vector<Field> fields_;
  std::vector<Site> sites_;
};

// Undeclared fields of every wire type: a varint, a fixed64, a fixed32, a
// length-delimited field and a group holding a varint.
void AddUnknown(Message& message) {
  auto* unknown = message.GetReflection()->MutableUnknownFields(&message);
  unknown->AddVarint(99, 300);
  unknown->AddFixed64(100, 7);
  unknown->AddFixed32(101, 7);
  unknown->AddLengthDelimited(102, "xyz");
  unknown->AddGroup(103)->AddVarint(1, 1);
}

void FillValue(common_pb::AnyValue& value) {
  auto* array = value.mutable_array_value();
  array->add_values()->set_int_value(1);
  array->add_values()->set_string_value("a");
  auto* kv = array->add_values()->mutable_kvlist_value()->add_values();
  kv->set_key("b");
  kv->mutable_value()->set_bool_value(true);
}

// An attribute list: a text, and when `values` a double and a nested value
// too.
template <typename KeyValues>
void FillAttributes(KeyValues* attributes, const std::string& prefix, bool values = false) {
  SetString(attributes, prefix + ".name", "value");
  if (!values) return;
  auto* number = attributes->Add();
  number->set_key(prefix + ".ratio");
  number->mutable_value()->set_double_value(2.5);
  auto* nested = attributes->Add();
  nested->set_key(prefix + ".nested");
  FillValue(*nested->mutable_value());
}

// The levels that the reader walks on the wire, each with undeclared
// fields: a resource level and one of its scope levels, with a resource and
// a scope in them.
template <typename ResourceLevel, typename ScopeLevel>
void FillLevels(ResourceLevel& resource_level, ScopeLevel& scope_level) {
  AddUnknown(resource_level);
  FillAttributes(resource_level.mutable_resource()->mutable_attributes(), "resource", true);
  AddUnknown(scope_level);
  scope_level.mutable_scope()->set_name("library");
}

// Requests that reach every embedded message the mappings read.
logs_collector::ExportLogsServiceRequest RichLogs() {
  logs_collector::ExportLogsServiceRequest request;
  AddUnknown(request);
  for (int r = 0; r < 2; ++r) {
    auto* resource_logs = request.add_resource_logs();
    auto* scope_logs = resource_logs->add_scope_logs();
    FillLevels(*resource_logs, *scope_logs);
    resource_logs->mutable_resource()->set_dropped_attributes_count(1);
    resource_logs->set_schema_url("https://schema/r");
    scope_logs->mutable_scope()->set_version("1.0");
    FillAttributes(scope_logs->mutable_scope()->mutable_attributes(), "scope", true);
    for (int i = 0; i < r + 1; ++i) {
      auto* record = scope_logs->add_log_records();
      record->set_time_unix_nano(kTime + static_cast<uint64_t>(i));
      record->set_severity_number(::opentelemetry::proto::logs::v1::SEVERITY_NUMBER_WARN);
      FillValue(*record->mutable_body());
      FillAttributes(record->mutable_attributes(), "record", true);
      record->set_trace_id(std::string(16, '\x01'));
      record->set_span_id(std::string(8, '\x02'));
    }
  }
  return request;
}

trace_collector::ExportTraceServiceRequest RichTraces() {
  trace_collector::ExportTraceServiceRequest request;
  AddUnknown(request);
  auto* resource_spans = request.add_resource_spans();
  auto* scope_spans = resource_spans->add_scope_spans();
  FillLevels(*resource_spans, *scope_spans);
  for (int i = 0; i < 2; ++i) {
    auto* span = scope_spans->add_spans();
    span->set_trace_id(std::string(16, '\x11'));
    span->set_span_id(std::string(8, static_cast<char>(0x20 + i)));
    span->set_parent_span_id(std::string(8, '\x33'));
    span->set_name("GET /cart");
    span->set_kind(::opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
    span->set_start_time_unix_nano(kTime);
    span->set_end_time_unix_nano(kTime + 1500);
    FillAttributes(span->mutable_attributes(), "span", true);
    auto* event = span->add_events();
    event->set_time_unix_nano(kTime + 10);
    event->set_name("retry");
    FillAttributes(event->mutable_attributes(), "event");
    auto* link = span->add_links();
    link->set_trace_id(std::string(16, '\x44'));
    link->set_span_id(std::string(8, '\x55'));
    FillAttributes(link->mutable_attributes(), "link");
    span->mutable_status()->set_code(::opentelemetry::proto::trace::v1::Status::STATUS_CODE_OK);
    span->mutable_status()->set_message("fine");
  }
  return request;
}

metrics_collector::ExportMetricsServiceRequest RichMetrics() {
  namespace metrics_pb = ::opentelemetry::proto::metrics::v1;
  metrics_collector::ExportMetricsServiceRequest request;
  AddUnknown(request);
  auto* resource_metrics = request.add_resource_metrics();
  auto* scope_metrics = resource_metrics->add_scope_metrics();
  FillLevels(*resource_metrics, *scope_metrics);
  auto metric = [&](const char* name) {
    auto* m = scope_metrics->add_metrics();
    m->set_name(name);
    m->set_unit("ms");
    return m;
  };
  auto exemplar = [](auto* point) {
    auto* e = point->add_exemplars();
    e->set_time_unix_nano(kTime);
    e->set_as_double(1.5);
    e->set_span_id(std::string(8, '\x01'));
    FillAttributes(e->mutable_filtered_attributes(), "exemplar");
  };
  auto* gauge = metric("queue.depth")->mutable_gauge()->add_data_points();
  gauge->set_time_unix_nano(kTime);
  gauge->set_as_int(7);
  FillAttributes(gauge->mutable_attributes(), "point", true);
  exemplar(gauge);
  auto* sum = metric("requests")->mutable_sum();
  sum->set_aggregation_temporality(metrics_pb::AGGREGATION_TEMPORALITY_DELTA);
  sum->set_is_monotonic(true);
  auto* sum_point = sum->add_data_points();
  sum_point->set_start_time_unix_nano(kTime - 60);
  sum_point->set_time_unix_nano(kTime);
  sum_point->set_as_double(3.5);
  exemplar(sum_point);
  auto* histogram = metric("latency")->mutable_histogram();
  histogram->set_aggregation_temporality(metrics_pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
  auto* h = histogram->add_data_points();
  h->set_time_unix_nano(kTime);
  h->set_count(6);
  h->set_sum(12.5);
  for (double bound : {1.0, 5.0}) h->add_explicit_bounds(bound);
  for (uint64_t count : {2, 3, 1}) h->add_bucket_counts(count);
  h->set_min(0.5);
  h->set_max(9);
  FillAttributes(h->mutable_attributes(), "point");
  exemplar(h);
  auto* exponential = metric("sizes")->mutable_exponential_histogram();
  exponential->set_aggregation_temporality(metrics_pb::AGGREGATION_TEMPORALITY_DELTA);
  auto* e = exponential->add_data_points();
  e->set_time_unix_nano(kTime);
  e->set_count(5);
  e->set_sum(20);
  e->set_scale(2);
  e->set_zero_count(1);
  e->set_zero_threshold(0.001);
  e->mutable_positive()->set_offset(3);
  for (uint64_t count : {1, 2}) e->mutable_positive()->add_bucket_counts(count);
  e->mutable_negative()->set_offset(-1);
  e->mutable_negative()->add_bucket_counts(1);
  exemplar(e);
  auto* summary = metric("durations")->mutable_summary()->add_data_points();
  summary->set_time_unix_nano(kTime);
  summary->set_count(4);
  summary->set_sum(10);
  for (double q : {0.5, 0.99}) {
    auto* quantile = summary->add_quantile_values();
    quantile->set_quantile(q);
    quantile->set_value(q * 10);
  }
  return request;
}

struct Generated {
  std::string_view signal;
  std::unique_ptr<Message> request;
};

std::vector<Generated> GeneratedRequests() {
  std::vector<Generated> out;
  out.push_back(
      {kSignalLogs, std::make_unique<logs_collector::ExportLogsServiceRequest>(RichLogs())});
  out.push_back(
      {kSignalTraces, std::make_unique<trace_collector::ExportTraceServiceRequest>(RichTraces())});
  out.push_back({kSignalMetrics,
                 std::make_unique<metrics_collector::ExportMetricsServiceRequest>(RichMetrics())});
  return out;
}

TEST(FullParseTest, GeneratedRequestsDecode) {
  for (const Generated& g : GeneratedRequests()) {
    const std::string body = g.request->SerializeAsString();
    ASSERT_EQ(Encoding(*g.request).Plain(), body) << g.signal;
    auto out = Decode(g.signal, body, kReceived);
    ASSERT_TRUE(out.has_value()) << g.signal << ": " << out.error().message();
    EXPECT_GE(out->size(), 2u) << g.signal;
  }
}

// Every field at every level of the three signals (one occurrence of each
// path of fields), in each form: a message split between two of its fields merges into what
// the unsplit one holds; one cut inside a field is refused, as are tags and
// lengths longer than the library reads and field number 0; tags of five
// bytes whose bits above the 32nd are set keep their low 32 bits, as the
// library reads them.
TEST(FullParseTest, EveryOccurrenceInEveryForm) {
  std::set<std::string> split_messages;
  for (const Generated& g : GeneratedRequests()) {
    const std::string original = g.request->SerializeAsString();
    const Encoding encoding(*g.request);
    const std::vector<Site>& sites = encoding.sites();
    std::string body;
    std::set<std::string> paths;
    for (size_t site = 0; site < sites.size(); ++site) {
      if (!paths.insert(sites[site].path).second) continue;
      for (const Rewrite& rewrite : kRewrites) {
        if (!encoding.Render(site, rewrite, body)) continue;
        const std::string name = std::string(g.signal) + " " + rewrite.name + " at " +
                                 sites[site].path + " (occurrence " + std::to_string(site) + ")";
        const bool accepted = ExpectAgrees(g.signal, body, name);
        EXPECT_EQ(accepted, rewrite.library_accepts) << name;
        if (rewrite.form == Form::kSplit && sites[site].singular) {
          split_messages.insert(sites[site].field);
          EXPECT_EQ(LibraryParse(g.signal, body)->SerializeAsString(), original) << name;
        }
      }
    }
  }
  // Every singular embedded message the mappings read was split.
  for (const char* field : {
           "opentelemetry.proto.logs.v1.ResourceLogs.resource",
           "opentelemetry.proto.logs.v1.ScopeLogs.scope",
           "opentelemetry.proto.logs.v1.LogRecord.body",
           "opentelemetry.proto.common.v1.KeyValue.value",
           "opentelemetry.proto.common.v1.AnyValue.array_value",
           "opentelemetry.proto.common.v1.AnyValue.kvlist_value",
           "opentelemetry.proto.trace.v1.ResourceSpans.resource",
           "opentelemetry.proto.trace.v1.ScopeSpans.scope",
           "opentelemetry.proto.trace.v1.Span.status",
           "opentelemetry.proto.metrics.v1.ResourceMetrics.resource",
           "opentelemetry.proto.metrics.v1.ScopeMetrics.scope",
           "opentelemetry.proto.metrics.v1.Metric.gauge",
           "opentelemetry.proto.metrics.v1.Metric.sum",
           "opentelemetry.proto.metrics.v1.Metric.histogram",
           "opentelemetry.proto.metrics.v1.Metric.exponential_histogram",
           "opentelemetry.proto.metrics.v1.Metric.summary",
           "opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint.positive",
           "opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint.negative",
       }) {
    EXPECT_TRUE(split_messages.contains(field)) << field;
  }
}

// Random damage to generated bodies: random occurrences rewritten as
// above, or bytes changed, inserted, removed or repeated, or the body cut
// short, once or twice.
TEST(FullParseTest, MutatedBodiesAgree) {
  std::mt19937 random(20260506);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  int accepted = 0, refused = 0;
  for (const Generated& g : GeneratedRequests()) {
    const Encoding encoding(*g.request);
    const std::string original = encoding.Plain();
    std::string body;
    for (int round = 0; round < 400; ++round) {
      if (round % 2 == 0) {
        encoding.Render(below(encoding.sites().size()), kRewrites[below(std::size(kRewrites))],
                        body);
      } else {
        body = original;
        for (size_t edits = 1 + below(2); edits > 0 && !body.empty(); --edits) {
          const size_t at = below(body.size());
          switch (below(5)) {
            case 0:
              body[at] = static_cast<char>(below(256));
              break;
            case 1:
              body.insert(at, 1, static_cast<char>(below(256)));
              break;
            case 2:
              body.erase(at, 1 + below(4));
              break;
            case 3:
              body.resize(at);
              break;
            default:
              body.insert(at, body.substr(below(body.size()), 1 + below(16)));
              break;
          }
        }
      }
      if (body.empty()) continue;
      const std::string name = std::string(g.signal) + " round " + std::to_string(round);
      (ExpectAgrees(g.signal, body, name, false) ? accepted : refused)++;
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Both answers are well represented.
  EXPECT_GT(accepted, 200);
  EXPECT_GT(refused, 200);
}

// Bodies written by hand: the outer levels in every order and shape the
// wire allows.
TEST(FullParseTest, HandWrittenLayouts) {
  auto field = [](int number, const std::string& payload) {
    return Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(payload.size()) + payload;
  };
  const auto request = testing::LogsRequest(1);
  const std::string record =
      request.resource_logs(0).scope_logs(0).log_records(0).SerializeAsString();
  auto resource = [](const std::string& key) {
    ::opentelemetry::proto::resource::v1::Resource r;
    SetString(r.mutable_attributes(), key, "v");
    return r.SerializeAsString();
  };
  const std::string scope = field(2, record);
  // Unknown fields of every wire type: varint, fixed64, fixed32, a group
  // holding a varint, and a length-delimited field.
  const std::string unknown = std::string("\xa0\x06\x01", 3) + "\xa9\x06" + std::string(8, 'x') +
                              "\xb5\x06" + std::string(4, 'x') +
                              std::string("\xbb\x06\x08\x01\xbc\x06", 6) + "\xc2\x06\x01z";
  // A resource whose attribute "team" holds "abcd", cut right after its
  // "ab": the rest, "cd", is a second occurrence after the scopes.
  ::opentelemetry::proto::resource::v1::Resource team;
  SetString(team.mutable_attributes(), "team", "abcd");
  const std::string team_bytes = team.SerializeAsString();
  const std::string team_cut = team_bytes.substr(0, team_bytes.find("abcd") + 2);
  // Groups nested in each other.
  auto groups = [](int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += "\xbb\x06";
    for (int i = 0; i < depth; ++i) out += "\xbc\x06";
    return out;
  };
  struct Case {
    const char* name;
    bool accepted;  // by the library
    std::string body;
  } cases[] = {
      {"resource after its scopes", true, field(1, field(2, scope) + field(1, resource("late")))},
      {"resource in two parts", true,
       field(1, field(1, resource("a")) + field(2, scope) + field(1, resource("b")))},
      {"resource cut inside a text", false,
       field(1, field(1, team_cut) + field(2, scope) + field(1, "cd"))},
      {"scope message in two parts", true,
       field(1, field(2, field(1, std::string("\x0a\x01n", 3)) + field(2, record) +
                             field(1, std::string("\x12\x01v", 3))))},
      {"scope name cut", false,
       field(1, field(2, field(1, std::string("\x0a\x07libr", 6)) + field(2, record) +
                             field(1, "ary")))},
      {"unknown fields at every level", true,
       unknown + field(1, unknown + field(2, unknown + field(2, record)))},
      {"a known field of another wire type", true,
       field(1, std::string("\x10\x05", 2) + field(2, scope))},
      {"schema URLs", true,
       field(1, field(2, scope + field(3, "https://s")) + field(3, "https://r"))},
      {"a schema URL that is not UTF-8", false, field(1, field(2, scope) + field(3, "\xc3\x28"))},
      {"field number zero", false, field(1, field(2, scope)) + std::string("\x02\x00", 2)},
      {"wire type 6", false, field(1, field(2, scope)) + "\x0e"},
      {"wire type 7", false, field(1, field(2, scope)) + "\x0f"},
      {"an unterminated group", false,
       field(1, field(2, scope) + std::string("\xbb\x06\x08\x01", 4))},
      {"a mismatched end of group", false,
       field(1, field(2, scope) + std::string("\xbb\x06\xc4\x06", 4))},
      {"an end of group alone", false, field(1, field(2, scope)) + "\xbc\x06"},
      {"64 nested groups", true, field(1, field(2, scope)) + groups(64)},
      {"65 nested groups", false, field(1, field(2, scope)) + groups(65)},
      {"63 nested groups in a resource level", true, field(1, groups(63) + field(2, scope))},
      {"64 nested groups in a resource level", false, field(1, groups(64) + field(2, scope))},
      {"62 nested groups in a scope level", true, field(1, field(2, groups(62) + scope))},
      {"63 nested groups in a scope level", false, field(1, field(2, groups(63) + scope))},
      {"a group's end tag in five bytes", true,
       field(1, field(2, scope)) + "\xbb\x06\xbc\x86\x80\x80\x00"s},
      {"a group's inner tag in six bytes", false,
       field(1, field(2, scope)) + "\xbb\x06\x88\x80\x80\x80\x80\x00\x01\xbc\x06"s},
      {"a length past the end", false,
       field(1, field(2, scope)) + std::string("\x0a\x05"
                                               "ab",
                                               4)},
      {"a length of 2^31", false, field(1, field(2, scope)) + "\xa2\x06\x80\x80\x80\x80\x08"s},
      {"an 11-byte unknown varint", false,
       field(1, field(2, scope)) + "\xa0\x06\x81\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s},
      {"a record that does not parse", false, field(1, field(2, field(2, "\xff")))},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExpectAgrees(kSignalLogs, c.body, c.name), c.accepted) << c.name;
}

}  // namespace
}  // namespace skelmir::otlp
