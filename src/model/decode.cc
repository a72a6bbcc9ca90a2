#include "model/decode.h"

#include <optional>

#include "base/json_reader.h"
#include "base/time.h"

namespace skelmir::model {
namespace {

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the first JSON value of `text` (leading white space
// included), found by tracking strings and nesting only; nullopt when the
// text does not hold a complete first value. Used after a failed parse to
// tell a complete value with something after it from a broken value.
std::optional<size_t> FirstValueLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && JsonSpace(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth < 0) return std::nullopt;
        if (depth == 0) return i + 1;
        break;
      default:
        if (depth == 0) {
          // A scalar at the top: it ends at the next delimiter.
          size_t j = i;
          while (j < text.size() && !JsonSpace(text[j]) && text[j] != '{' && text[j] != '[' &&
                 text[j] != '"' && text[j] != '}' && text[j] != ']' && text[j] != ',') {
            ++j;
          }
          return j;
        }
    }
  }
  return std::nullopt;
}

// Parses exactly one value; a valid value followed by anything but white
// space fails with ErrTrailingJSON.
base::Result<base::JsonDocument> ParseOne(std::string_view json) {
  auto doc = base::JsonDocument::Parse(json);
  if (doc) return doc;
  std::optional<size_t> end = FirstValueLength(json);
  if (!end || *end >= json.size()) return doc;
  auto first = base::JsonDocument::Parse(json.substr(0, *end));
  if (!first) return doc;
  return base::Fail(ErrTrailingJSON);
}

base::JsonHandler TimeInto(base::Time* out) {
  return [out](const base::JsonValue& v) -> base::Status {
    auto text = v.GetString();
    if (!text) return base::Fail(text.error());
    auto t = base::ParseRFC3339(*text);
    if (!t) return base::Fail(t.error());
    *out = *t;
    return base::Ok();
  };
}

base::JsonHandler AttributesInto(std::map<std::string, std::string>* out) {
  return [out](const base::JsonValue& v) -> base::Status {
    if (v.type() != base::JsonType::kObject) {
      return base::Fail(
          base::Error::WithCause("json: attributes must be an object", base::ErrJsonType));
    }
    return v.ForEachMember([out](std::string_view key, const base::JsonValue& value) {
      // Keys usually arrive in order (the canonical encoding sorts them), so
      // the end is the insertion hint; a duplicate key finds its slot again.
      std::string& slot = out->try_emplace(out->end(), std::string(key))->second;
      if (value.IsNull()) {
        slot.clear();
        return base::Ok();
      }
      auto text = value.GetString();
      if (!text) return base::Status(base::Fail(text.error()));
      slot.assign(*text);
      return base::Ok();
    });
  };
}

base::Status ReadObservation(const base::JsonValue& v, Observation* o,
                             const base::JsonObjectRules& rules) {
  return base::ReadJsonObject(v,
                              {
                                  {"timestamp", TimeInto(&o->timestamp)},
                                  {"name", base::JsonInto(&o->name)},
                                  {"severity", base::JsonInto(&o->severity)},
                                  {"body", base::JsonInto(&o->body)},
                                  {"value", base::JsonInto(&o->value)},
                                  {"trace_id", base::JsonInto(&o->trace_id)},
                                  {"span_id", base::JsonInto(&o->span_id)},
                                  {"correlation_id", base::JsonInto(&o->correlation_id)},
                                  {"attributes", AttributesInto(&o->attributes)},
                              },
                              rules);
}

base::JsonHandler RecordsInto(std::vector<Observation>* out, const base::JsonObjectRules& rules) {
  return [out, rules](const base::JsonValue& v) -> base::Status {
    auto elements = v.GetArray();
    if (!elements) return base::Fail(elements.error());
    out->clear();
    out->reserve(elements->size());
    for (const base::JsonValue& element : *elements) {
      Observation& o = out->emplace_back();
      if (element.IsNull()) continue;  // a null element reads as an empty record
      if (auto s = ReadObservation(element, &o, rules); !s) return s;
    }
    return base::Ok();
  };
}

base::JsonObjectRules Rules(UnknownMembers unknown) {
  base::JsonObjectRules rules;
  rules.unknown =
      unknown == UnknownMembers::kRefuse ? base::JsonUnknown::kRefuse : base::JsonUnknown::kIgnore;
  return rules;
}

}  // namespace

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
