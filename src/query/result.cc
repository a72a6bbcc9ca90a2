/*
 * Appends a query answer to a JSON writer as one object, with its members in a fixed order. ToJson
 * runs the same WriteJson over a fresh string, so the two forms cannot differ. Row lengths are not
 * checked against the columns.
 */
#include "query/result.h"

#include "base/json_writer.h"

namespace skelmir::query {

void Result::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.IntMember("version", version);
  w.Key("explain");
  explain.WriteJson(w);
  w.Key("columns");
  w.BeginArray();
  for (const Column& c : columns) {
    w.BeginObject();
    w.StringMember("field", c.field);
    w.StringMember("type", c.type);
    if (!c.unit.empty()) w.StringMember("unit", c.unit);
    w.EndObject();
  }
  w.EndArray();
  w.Key("rows");
  w.BeginArray();
  for (const Row& row : rows) {
    w.BeginArray();
    for (const auto& v : row.values) {
      // Only nullopt becomes null; an empty text is still written as a string, and both keep their
      // place so that values line up with columns.
      if (v) {
        w.String(*v);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  w.EndArray();
  w.Key("statistics");
  w.BeginObject();
  w.IntMember("scanned_rows", stats.scanned_rows);
  w.IntMember("matched_rows", stats.matched_rows);
  w.IntMember("scanned_bytes", stats.scanned_bytes);
  w.IntMember("duration_ns", stats.duration_ns);
  w.BoolMember("truncated", stats.truncated);
  if (stats.approximate) w.BoolMember("approximate", true);
  w.EndObject();
  w.EndObject();
}

std::string Result::ToJson() const {
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w);
  return out;
}

}  // namespace skelmir::query
