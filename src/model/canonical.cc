/*
 * Builds the JSON text of a batch or an alert transition by appending to a string from front to
 * back. Batches are written by hand, as fixed member texts with escaped values between them, while
 * transitions go through a JsonWriter that keeps a status of its own. The Encode functions run the
 * Append functions on a fresh string and return it only on success, so a partial text never leaves
 * them. A time that cannot be formatted ends either encoding at once.
 */
#include "model/canonical.h"

#include <cmath>
#include <string_view>

#include "base/json_writer.h"
#include "base/numbers.h"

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

// A record written straight into `out`: the member names are fixed texts
// that need no escaping, so only values go through the escaper.
base::Status AppendObservationJSON(std::string& out, const Observation& o) {
  out += R"({"timestamp":)";
  if (auto s = AppendTimeJSON(out, o.timestamp); !s) return s;
  out += R"(,"name":)";
  base::AppendJsonString(out, o.name);
  // Each member text passed in starts with a comma, which is right only because timestamp and name
  // are already written. A string that was never set and one set to "" give the same bytes.
  auto optional_text = [&out](std::string_view member, const std::string& text) {
    if (text.empty()) return;
    out += member;
    base::AppendJsonString(out, text);
  };
  optional_text(R"(,"severity":)", o.severity);
  optional_text(R"(,"body":)", o.body);
  // Presence decides here, not the number: a value of 0 is written as "value":0, and only an
  // absent one is left out.
  if (o.value.has_value()) {
    const double v = *o.value;
    if (std::isnan(v)) return base::Fail("json: unsupported value: NaN");
    if (std::isinf(v)) {
      return base::Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    }
    out += R"(,"value":)";
    out += base::FormatJSONFloat(v);
  }
  optional_text(R"(,"trace_id":)", o.trace_id);
  optional_text(R"(,"span_id":)", o.span_id);
  optional_text(R"(,"correlation_id":)", o.correlation_id);
  if (!o.attributes.empty()) {
    // std::map orders keys by unsigned bytes, the encoding's order.
    out += R"(,"attributes":{)";
    bool first = true;
    for (const auto& [key, value] : o.attributes) {
      if (!first) out.push_back(',');
      first = false;
      base::AppendJsonString(out, key);
      out.push_back(':');
      base::AppendJsonString(out, value);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return base::Ok();
}

}  // namespace

// The time is formatted before anything is appended, so a failure here leaves `out` as it was.
base::Status AppendTimeJSON(std::string& out, base::Time time) {
  auto text = time.FormatRFC3339Nano();
  if (!text) return base::Fail(text.error());
  base::AppendJsonString(out, *text);
  return base::Ok();
}

// The order of the appends is the order of the members, and so part of what a digest covers:
// writing signal before observed_at would change the digest of a batch whose content is the same.
// An empty batch gives "records":[].
base::Status AppendBatchJSON(std::string& out, const Batch& batch) {
  out += R"({"version":)";
  out += std::to_string(batch.version);
  out += R"(,"source_id":)";
  base::AppendJsonString(out, batch.source_id);
  out += R"(,"stream_id":)";
  base::AppendJsonString(out, batch.stream_id);
  out += R"(,"sequence":)";
  out += std::to_string(batch.sequence);
  out += R"(,"observed_at":)";
  if (auto s = AppendTimeJSON(out, batch.observed_at); !s) return s;
  out += R"(,"signal":)";
  base::AppendJsonString(out, batch.signal);
  out += R"(,"records":[)";
  for (size_t i = 0; i < batch.records.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto s = AppendObservationJSON(out, batch.records[i]); !s) return s;
  }
  out += "]}";
  return base::Ok();
}

// Each Key call is paired with the one value written right after it. A time without a text returns
// early with the object still open; otherwise the writer's own status is the result, so an error
// it has recorded reaches the caller.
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
