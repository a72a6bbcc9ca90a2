// JSON form of descriptors, proposals and profiles.
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "schema/descriptor.h"
#include "schema/profile.h"

namespace skelmir::schema {

// The member names must stay equal to those in ReadDescriptor's table: in strict mode a member
// renamed only here would be refused when the text is read back. Values are written as held,
// without a call to Validate.
void Descriptor::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.IntMember("version", version);
  w.StringMember("signal", signal);
  w.StringMember("field", field);
  w.StringMember("type", type);
  if (!unit.empty()) w.StringMember("unit", unit);
  w.StringMember("meaning", meaning);
  w.StringMember("sensitivity", sensitivity);
  w.StringMember("cardinality", cardinality);
  w.StringMember("index", index);
  w.StringMember("retention", retention);
  w.IntMember("projection_version", projection_version);
  w.EndObject();
}

std::string Descriptor::ToJson() const {
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w);
  return out;
}

void Proposal::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("descriptor");
  descriptor.WriteJson(w);
  w.IntMember("observed_values", observed_values);
  w.IntMember("estimated_bytes", estimated_bytes);
  w.Key("example_queries");
  // Written even when the list is empty, unlike a descriptor's unit.
  w.StringArray(example_queries);
  w.EndObject();
}

std::string Proposal::ToJson() const {
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w);
  return out;
}

void Profile::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.IntMember("version", version);
  w.StringMember("id", id);
  w.StringMember("source_kind", source_kind);
  w.StringMember("signal", signal);
  w.Key("observation_names");
  w.StringArray(observation_names);
  w.Key("descriptors");
  w.BeginArray();
  // Each descriptor writes its own object between the brackets, so its form stays the same as in a
  // proposal or on its own.
  for (const Descriptor& d : descriptors) d.WriteJson(w);
  w.EndArray();
  w.EndObject();
}

namespace {

// Sets just the treatment of undeclared members; the other rules keep the defaults of
// JsonObjectRules.
base::JsonObjectRules Rules(JsonMode mode) {
  base::JsonObjectRules rules;
  rules.unknown =
      mode == JsonMode::kStrict ? base::JsonUnknown::kRefuse : base::JsonUnknown::kIgnore;
  return rules;
}

// Binds each member name to a field of *d, so d must stay valid for the whole call. Texts are not
// compared with the known values: a type of "colour" can be read here and fails later in Validate.
// On failure both callers drop what was read.
base::Status ReadDescriptor(const base::JsonValue& v, JsonMode mode, Descriptor* d) {
  return base::ReadJsonObject(v,
                              {{"version", base::JsonInto(&d->version)},
                               {"signal", base::JsonInto(&d->signal)},
                               {"field", base::JsonInto(&d->field)},
                               {"type", base::JsonInto(&d->type)},
                               {"unit", base::JsonInto(&d->unit)},
                               {"meaning", base::JsonInto(&d->meaning)},
                               {"sensitivity", base::JsonInto(&d->sensitivity)},
                               {"cardinality", base::JsonInto(&d->cardinality)},
                               {"index", base::JsonInto(&d->index)},
                               {"retention", base::JsonInto(&d->retention)},
                               {"projection_version", base::JsonInto(&d->projection_version)}},
                              Rules(mode));
}

}  // namespace

base::Result<Descriptor> DecodeDescriptor(std::string_view json, JsonMode mode) {
  auto doc = base::JsonDocument::Parse(json);
  if (!doc) return base::Fail("descriptor JSON is invalid");
  Descriptor d;
  // The reader's own reason is dropped, so malformed text and a refused member give the same
  // error.
  if (!ReadDescriptor(doc->root(), mode, &d)) return base::Fail("descriptor JSON is invalid");
  return d;
}

base::Result<Proposal> DecodeProposal(std::string_view json, JsonMode mode) {
  auto doc = base::JsonDocument::Parse(json);
  if (!doc) return base::Fail("proposal JSON is invalid");
  Proposal p;
  // The lambda passes mode on, so strict reading reaches the inner object too:
  // {"descriptor":{"extra":1}} is refused in strict mode. It writes straight into p, which is
  // returned only on success.
  base::Status st = base::ReadJsonObject(
      doc->root(),
      {{"descriptor",
        [&](const base::JsonValue& v) { return ReadDescriptor(v, mode, &p.descriptor); }},
       {"observed_values", base::JsonInto(&p.observed_values)},
       {"estimated_bytes", base::JsonInto(&p.estimated_bytes)},
       {"example_queries", base::JsonInto(&p.example_queries)}},
      Rules(mode));
  // A failure inside the nested descriptor also ends in this text, because the lambda calls
  // ReadDescriptor and not DecodeDescriptor.
  if (!st) return base::Fail("proposal JSON is invalid");
  return p;
}

}  // namespace skelmir::schema
