/*
 * Turns JSON text into a Batch or an AlertTransition. ParseOne makes a document of the text, then
 * ReadJsonObject passes the root's members to handlers that write into a local struct, which is
 * returned only if the whole read succeeds. Records take their own path: RecordsInto checks the
 * count and ReadObservation collects each record's members into numbered slots. One choice about
 * unknown members holds for the batch and for the records in it.
 */
#include "model/decode.h"

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/json_reader.h"
#include "base/json_scan.h"
#include "base/time.h"

namespace skelmir::model {
namespace {

// Parses exactly one value; a valid value followed by anything but white
// space fails with ErrTrailingJSON.
base::Result<base::JsonDocument> ParseOne(std::string_view json) {
  auto doc = base::JsonDocument::Parse(json);
  if (doc) return doc;
  // Reached only when the whole text failed to parse. The error becomes ErrTrailingJSON only if
  // the first value ends before the text does and also parses alone: for {}x the first value is
  // the 2 characters {}, which parse. A length does not prove the value valid, hence the second
  // parse; if that fails, the first error stands.
  std::optional<size_t> end = base::FirstJsonValueLength(json);
  if (!end || *end >= json.size()) return doc;
  auto first = base::JsonDocument::Parse(json.substr(0, *end));
  if (!first) return doc;
  return base::Fail(ErrTrailingJSON);
}

// A null value is stored as an empty string, so {"k":null} keeps the key k. Pairs are added to
// whatever `out` already holds.
base::Status ReadAttributes(const base::JsonValue& v, std::map<std::string, std::string>* out) {
  if (v.type() != base::JsonType::kObject) {
    return base::Fail(
        base::Error::WithCause("json: attributes must be an object", base::ErrJsonType));
  }
  return v.ForEachMember([out](std::string_view key, const base::JsonValue& value) {
    std::string_view text;
    if (!value.IsNull()) {
      auto read = value.GetString();
      // Wrapped in Status so that the lambda's returns all have one type, which return type
      // deduction requires.
      if (!read) return base::Status(base::Fail(read.error()));
      text = *read;
    }
    // Keys usually arrive in order (the canonical encoding sorts them), so
    // the end is the insertion hint, and key and value are built in place;
    // a repeated key finds its slot again and the last value wins.
    const size_t before = out->size();
    auto it = out->emplace_hint(out->end(), std::piecewise_construct, std::forward_as_tuple(key),
                                std::forward_as_tuple(text));
    // emplace_hint leaves an existing entry untouched, and the unchanged size is the sign of it.
    // For {"c":"3","c":"4"} the second pair leaves the size at 1, so c is assigned 4 here.
    if (out->size() == before) it->second.assign(text);
    return base::Ok();
  });
}

base::Status ReadString(const base::JsonValue& v, std::string* out) {
  auto text = v.GetString();
  if (!text) return base::Fail(text.error());
  out->assign(*text);
  return base::Ok();
}

// The field is assigned only after both steps succeed, so a bad time leaves it as it was.
base::Status ReadTime(const base::JsonValue& v, base::Time* out) {
  auto text = v.GetString();
  if (!text) return base::Fail(text.error());
  auto t = base::ParseRFC3339(*text);
  if (!t) return base::Fail(t.error());
  *out = *t;
  return base::Ok();
}

// Captures the pointer, not the time, so the target must outlive the handler.
base::JsonHandler TimeInto(base::Time* out) {
  return [out](const base::JsonValue& v) { return ReadTime(v, out); };
}

// Records are read without a handler table: a batch holds thousands.
constexpr std::string_view kObservationMembers[] = {
    "timestamp", "name",    "severity",       "body",       "value",
    "trace_id",  "span_id", "correlation_id", "attributes",
};

base::Status ReadObservation(const base::JsonValue& v, Observation* o,
                             const base::JsonObjectRules& rules) {
  // Slot i holds the member named at kObservationMembers[i], and the fixed numbers below depend on
  // that order: 0 is timestamp, 4 is value and 8 is attributes. Moving or inserting a name means
  // changing `texts` and these numbers too.
  std::optional<base::JsonValue> m[std::size(kObservationMembers)];
  if (auto s = base::CollectJsonMembers(v, kObservationMembers, m, rules); !s) return s;
  // The null entries stand for timestamp and value, which are not strings, and keep the other
  // pointers in step with the slots. The array ends before slot 8, as attributes are read
  // separately.
  std::string* const texts[] = {nullptr, &o->name,     &o->severity, &o->body,
                                nullptr, &o->trace_id, &o->span_id,  &o->correlation_id};
  if (m[0]) {
    if (auto s = ReadTime(*m[0], &o->timestamp); !s) return s;
  }
  for (size_t i = 1; i < std::size(texts); ++i) {
    if (texts[i] == nullptr || !m[i]) continue;
    if (auto s = ReadString(*m[i], texts[i]); !s) return s;
  }
  if (m[4]) {
    auto number = m[4]->GetDouble();
    if (!number) return base::Fail(number.error());
    o->value = *number;
  }
  if (m[8]) return ReadAttributes(*m[8], &o->attributes);
  return base::Ok();
}

base::JsonHandler RecordsInto(std::vector<Observation>* out, const base::JsonObjectRules& rules) {
  return [out, rules](const base::JsonValue& v) -> base::Status {
    // Counted before any record is built: a batch over the limit is refused
    // at the cost of its document alone.
    auto count = v.ArraySize();
    if (!count) return base::Fail(count.error());
    // The limit itself is allowed: 5000 records pass and 5001 fail. An empty array passes too,
    // since only the upper bound is checked while decoding.
    if (*count > static_cast<size_t>(kMaxRecords)) return base::Fail(ErrTooManyRecords);
    auto elements = v.GetArray();
    if (!elements) return base::Fail(elements.error());
    // Emptied first, so that reading into a vector that already holds records replaces them
    // instead of adding to them.
    out->clear();
    out->reserve(elements->size());
    for (const base::JsonValue& element : *elements) {
      // Filled in place, so a failing element leaves a half-read record behind. DecodeBatch then
      // drops the whole batch.
      Observation& o = out->emplace_back();
      if (element.IsNull()) continue;  // a null element reads as an empty record
      if (auto s = ReadObservation(element, &o, rules); !s) return s;
    }
    return base::Ok();
  };
}

// Whatever is not kRefuse is taken as kIgnore, so a further enumerator would need its own case
// here.
base::JsonObjectRules Rules(UnknownMembers unknown) {
  base::JsonObjectRules rules;
  rules.unknown =
      unknown == UnknownMembers::kRefuse ? base::JsonUnknown::kRefuse : base::JsonUnknown::kIgnore;
  return rules;
}

}  // namespace

// The same rules go to the top-level object and into the records handler, so an undeclared member
// is treated alike at both depths. No member is required here, and a missing one is no error.
base::Result<Batch> DecodeBatch(std::string_view json, UnknownMembers unknown) {
  auto doc = ParseOne(json);
  if (!doc) return base::Fail(doc.error());
  const base::JsonObjectRules rules = Rules(unknown);
  Batch b;
  auto s = base::ReadJsonObject(doc->root(),
                                {
                                    {"version", base::JsonInto(&b.version)},
                                    {"source_id", base::JsonInto(&b.source_id)},
                                    {"stream_id", base::JsonInto(&b.stream_id)},
                                    {"sequence", base::JsonInto(&b.sequence)},
                                    {"observed_at", TimeInto(&b.observed_at)},
                                    {"signal", base::JsonInto(&b.signal)},
                                    {"records", RecordsInto(&b.records, rules)},
                                },
                                rules);
  if (!s) return base::Fail(s.error());
  return b;
}

// The object is flat, so one handler table covers it and the rules are needed only once. The three
// times go through TimeInto, which reads them from RFC 3339 text.
base::Result<AlertTransition> DecodeAlertTransition(std::string_view json, UnknownMembers unknown) {
  auto doc = ParseOne(json);
  if (!doc) return base::Fail(doc.error());
  AlertTransition t;
  auto s = base::ReadJsonObject(doc->root(),
                                {
                                    {"version", base::JsonInto(&t.version)},
                                    {"rule_id", base::JsonInto(&t.rule_id)},
                                    {"rule_revision", base::JsonInto(&t.rule_revision)},
                                    {"agent_epoch", base::JsonInto(&t.agent_epoch)},
                                    {"sequence", base::JsonInto(&t.sequence)},
                                    {"stream_id", base::JsonInto(&t.stream_id)},
                                    {"batch_sequence", base::JsonInto(&t.batch_sequence)},
                                    {"segment_digest", base::JsonInto(&t.segment_digest)},
                                    {"window_start", TimeInto(&t.window_start)},
                                    {"window_end", TimeInto(&t.window_end)},
                                    {"state", base::JsonInto(&t.state)},
                                    {"observed_at", TimeInto(&t.observed_at)},
                                },
                                Rules(unknown));
  if (!s) return base::Fail(s.error());
  return t;
}

}  // namespace skelmir::model
