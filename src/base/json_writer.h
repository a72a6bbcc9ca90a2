// Canonical JSON writing, byte for byte the texts of a compact Go
// encoder (or an indented one for exports).
//
//   std::string out;
//   JsonWriter w(out);
//   w.BeginObject();
//   w.Key("name");  w.String("a<b");        // {"name":"a\u003cb",
//   w.Key("count"); w.Int(3);               //  "count":3,
//   w.Key("tags");  w.SortedStringMap(m);   //  "tags":{"a":"1","b":"2"}}
//   w.EndObject();
//
// Strings are escaped as the canonical form requires: `<` `>` `&` as \u003c
// \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, \b \f \n \r \t short, other
// control bytes as \u00xx (lower-case hex), `"` and `\` escaped, each byte
// of invalid UTF-8 as \ufffd, `/` and DEL raw. Members come out in the order
// they are written; map helpers sort keys by unsigned bytes.
//
// Indented mode (JsonStyle::kIndented) matches an indented Go encoder with
// no prefix and two spaces: "key": value, one element per line, empty {} and
// [] inline, no final newline (callers add "\n" themselves).
//
// The writer appends to the caller's string, so several values can be
// encoded into one buffer in one pass. Misuse (a value where a key is due,
// unbalanced End calls) and non-finite floats do not throw: the first
// problem is kept and reported by status(); the text written is then not
// valid JSON and must be discarded. A JsonWriter is not thread-safe; the
// free functions are.
#ifndef SKELMIR_BASE_JSON_WRITER_H_
#define SKELMIR_BASE_JSON_WRITER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace skelmir::base {

enum class JsonStyle { kCompact, kIndented };

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::kCompact);

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The next member's name; a value call must follow.
  void Key(std::string_view name);

  void String(std::string_view value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  // Shortest round-trip form (see FormatJSONFloat). NaN and infinities have
  // no JSON form: they fail with "json: unsupported value: NaN" (or +Inf,
  // -Inf) and write `null` in their place.
  void Double(double value);
  void Bool(bool value);
  void Null();
  // A complete JSON value the caller already holds (for instance a stored
  // document). It must be valid JSON; white space outside strings is
  // dropped (compact) or re-laid out (indented), so the output stays
  // canonical.
  void RawValue(std::string_view json);

  // Shorthands for a member: Key(name) followed by the value.
  void StringMember(std::string_view name, std::string_view value);
  void IntMember(std::string_view name, int64_t value);
  void BoolMember(std::string_view name, bool value);

  // An object of string members, keys sorted by unsigned bytes.
  void SortedStringMap(const std::map<std::string, std::string>& members);
  void SortedStringMap(const std::unordered_map<std::string, std::string>& members);
  // An array of strings (`[]` when empty; write Null() where a missing list
  // must read as null).
  void StringArray(const std::vector<std::string>& values);

  // OK while every call so far was well-formed. Complete() is true when
  // exactly one top-level value has been written with every container
  // closed (several top-level values may be written one after another; they
  // are simply concatenated).
  const Status& status() const { return status_; }
  bool Complete() const;

 private:
  struct Level {
    bool is_object;
    bool key_pending;  // a Key() was written and its value is due
    int count;         // members or elements written so far
  };
  void BeforeValue();
  void AfterValue();
  void NewlineAndIndent(size_t depth);
  void SetError(std::string message);

  std::string& out_;
  JsonStyle style_;
  std::vector<Level> stack_;
  int top_level_values_ = 0;
  Status status_;
};

// Appends `value` as a JSON string literal (with quotes) to `out`.
void AppendJsonString(std::string& out, std::string_view value);
// The same as a new string: JsonQuote("a\"b") == "\"a\\\"b\"".
std::string JsonQuote(std::string_view value);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_JSON_WRITER_H_
