#include "model/canonical.h"

#include "base/json_writer.h"

namespace skelmir::model {
namespace {

// Writes `time` as a value; fails when it has no canonical form (a year
// outside 0-9999).
base::Status TimeValue(base::JsonWriter& w, base::Time time) {
  auto text = time.FormatRFC3339Nano();
  if (!text) return base::Fail(text.error());
  w.String(*text);
  return base::Ok();
}

base::Status WriteObservation(base::JsonWriter& w, const Observation& o) {
  w.BeginObject();
  w.Key("timestamp");
  if (auto s = TimeValue(w, o.timestamp); !s) return s;
  w.StringMember("name", o.name);
  if (!o.severity.empty()) w.StringMember("severity", o.severity);
  if (!o.body.empty()) w.StringMember("body", o.body);
  if (o.value.has_value()) {
    w.Key("value");
    w.Double(*o.value);  // fails for NaN and infinities
    if (!w.status()) return w.status();
  }
  if (!o.trace_id.empty()) w.StringMember("trace_id", o.trace_id);
  if (!o.span_id.empty()) w.StringMember("span_id", o.span_id);
  if (!o.correlation_id.empty()) w.StringMember("correlation_id", o.correlation_id);
  if (!o.attributes.empty()) {
    w.Key("attributes");
    w.SortedStringMap(o.attributes);
  }
  w.EndObject();
  return base::Ok();
}

}  // namespace

base::Status AppendTimeJSON(std::string& out, base::Time time) {
  auto text = time.FormatRFC3339Nano();
  if (!text) return base::Fail(text.error());
  base::AppendJsonString(out, *text);
  return base::Ok();
}

base::Status AppendBatchJSON(std::string& out, const Batch& batch) {
  base::JsonWriter w(out);
  w.BeginObject();
  w.IntMember("version", batch.version);
  w.StringMember("source_id", batch.source_id);
  w.StringMember("stream_id", batch.stream_id);
  w.Key("sequence");
  w.Uint(batch.sequence);
  w.Key("observed_at");
  if (auto s = TimeValue(w, batch.observed_at); !s) return s;
  w.StringMember("signal", batch.signal);
  w.Key("records");
  w.BeginArray();
  for (const Observation& record : batch.records) {
    if (auto s = WriteObservation(w, record); !s) return s;
  }
  w.EndArray();
  w.EndObject();
  return w.status();
}

base::Status AppendAlertTransitionJSON(std::string& out, const AlertTransition& t) {
  base::JsonWriter w(out);
  w.BeginObject();
  w.IntMember("version", t.version);
  w.StringMember("rule_id", t.rule_id);
  w.IntMember("rule_revision", t.rule_revision);
  w.StringMember("agent_epoch", t.agent_epoch);
  w.Key("sequence");
  w.Uint(t.sequence);
  w.StringMember("stream_id", t.stream_id);
  w.Key("batch_sequence");
  w.Uint(t.batch_sequence);
  w.StringMember("segment_digest", t.segment_digest);
  w.Key("window_start");
  if (auto s = TimeValue(w, t.window_start); !s) return s;
  w.Key("window_end");
  if (auto s = TimeValue(w, t.window_end); !s) return s;
  w.StringMember("state", t.state);
  w.Key("observed_at");
  if (auto s = TimeValue(w, t.observed_at); !s) return s;
  w.EndObject();
  return w.status();
}

base::Result<std::string> EncodeBatch(const Batch& batch) {
  std::string out;
  if (auto s = AppendBatchJSON(out, batch); !s) return base::Fail(s.error());
  return out;
}

base::Result<std::string> EncodeAlertTransition(const AlertTransition& transition) {
  std::string out;
  if (auto s = AppendAlertTransitionJSON(out, transition); !s) return base::Fail(s.error());
  return out;
}

}  // namespace skelmir::model
