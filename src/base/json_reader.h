// Reading JSON documents: the system's own documents strictly, tailed log
// lines leniently. Built on simdjson; nothing here throws.
//
//   Result<JsonDocument> doc = JsonDocument::Parse(text);
//   if (!doc) return Fail("invalid configuration");
//   Config cfg;
//   Status s = ReadJsonObject(doc->root(), {
//       {"schema", JsonInto(&cfg.schema)},
//       {"listen", JsonInto(&cfg.listen)},
//       {"query", [&](const JsonValue& v) {
//          return ReadJsonObject(v, {{"max_rows", JsonInto(&cfg.max_rows)}});
//        }},
//   });
//   if (!s) return Fail("invalid configuration");
//
// Strict rules: the text holds exactly one value with only white space
// around it; strings are valid UTF-8; an object reader refuses members it
// was not told about (at each depth where it is used) and, of members that
// appear more than once, applies only the last one: a last `null` leaves the
// member unset, and a last object replaces earlier ones whole. Names match
// exactly (case-sensitive). Integer getters take only integer tokens: `5.0`
// and `1e3` are refused.
//
// Numbers read back as written: `-0` is negative zero to GetDouble (and 0
// to the integer getters), and an integer token beyond the int64 and uint64
// ranges (`100000000000000000000`) is a double, which the integer getters
// refuse as out of range.
//
// Lenient rules (tailed log lines): ParseLenient also accepts numbers
// outside the double/int64/uint64 range, which only fail when a getter
// reads them; ReadJsonObject with JsonUnknown::kIgnore skips members it was
// not told about.
//
// Errors name what went wrong in the decoder's own words and carry one of
// the sentinels below as their cause; callers that must show a fixed text
// replace them. A JsonDocument is immutable after parsing and may be read
// from several threads; JsonValue is a small view that must not outlive its
// document. Parsing reuses a few parsers kept per thread, so that parsing
// one document after another does not allocate its working buffers anew; a
// document holds its parser until it is destroyed.
#ifndef SKELMIR_BASE_JSON_READER_H_
#define SKELMIR_BASE_JSON_READER_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skelmir::base {

// The text is not one well-formed JSON value (syntax, invalid UTF-8,
// trailing data, a number out of range in a strict document).
inline const Error ErrJsonSyntax = Error::New("json: invalid document");
// An object member that the reader was not told about.
inline const Error ErrJsonUnknownMember = Error::New("json: unknown field");
// A value of the wrong type, or a number that does not fit the target.
inline const Error ErrJsonType = Error::New("json: wrong type");

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

class JsonDocument;
// What a document knows about its numbers beyond simdjson's DOM.
struct JsonNumberNotes;

class JsonValue {
 public:
  JsonType type() const;
  bool IsNull() const { return type() == JsonType::kNull; }

  // The string's text; the view lives as long as the document.
  Result<std::string_view> GetString() const;
  // Exact integer tokens only, in range for the type.
  Result<int64_t> GetInt64() const;
  Result<uint64_t> GetUint64() const;
  // Any number token (integers too).
  Result<double> GetDouble() const;
  Result<bool> GetBool() const;

  // The elements of an array, in order.
  Result<std::vector<JsonValue>> GetArray() const;
  // The number of elements of an array, without listing them.
  Result<size_t> ArraySize() const;
  // Every member of an object in document order, duplicates included (for
  // maps with free-form keys). Stops at the first failing callback.
  Status ForEachMember(
      const std::function<Status(std::string_view name, const JsonValue& value)>& fn) const;

  // The value as compact JSON text (e.g. to store a sub-document).
  std::string ToCompactJson() const;

 private:
  friend class JsonDocument;
  JsonValue() = default;
  // True for a number a lenient document could not hold.
  bool IsOutOfRangeNumber() const;
  // True when this number was written as `-0`, or as an integer beyond the
  // int64 and uint64 ranges.
  bool IsNegativeZeroToken() const;
  bool IsWholeDoubleToken() const;
  // A simdjson DOM element (two words) kept opaque so that this header does
  // not pull in simdjson.
  alignas(8) unsigned char element_[16] = {};
  // The document's notes; null when it has none (the common case).
  const JsonNumberNotes* notes_ = nullptr;
};

class JsonDocument {
 public:
  // Strict: exactly one value; every number must fit a double, int64 or
  // uint64.
  static Result<JsonDocument> Parse(std::string_view text);
  // As Parse, but numbers out of range are accepted and fail only when read.
  static Result<JsonDocument> ParseLenient(std::string_view text);

  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonValue root() const;

 private:
  friend class JsonValue;
  struct Impl;
  explicit JsonDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Frees the parsers kept warm for large texts (request bodies); the next
// large text allocates its parser anew. Called after bursts (memory.h).
void ReleasePooledJsonParsers();

// Called with a member's value (never with `null`).
using JsonHandler = std::function<Status(const JsonValue& value)>;

struct JsonMember {
  std::string_view name;
  JsonHandler handler;
};

enum class JsonUnknown { kRefuse, kIgnore };

struct JsonObjectRules {
  JsonUnknown unknown = JsonUnknown::kRefuse;
  // The error text for an unknown member; empty gives
  // `json: unknown field "<name>"`.
  std::string_view unknown_message;

  // Shorthands: lenient reading, and strict reading with a fixed text.
  static JsonObjectRules IgnoreUnknown() { return {JsonUnknown::kIgnore, {}}; }
  static JsonObjectRules RefuseUnknown(std::string_view message) {
    return {JsonUnknown::kRefuse, message};
  }
};

// Reads an object: checks every member name, then calls the handler of each
// declared member present (its last occurrence, unless `null`) in
// declaration order. Fails when `value` is not an object, on an unknown
// member (unless ignored) and with the first handler error.
Status ReadJsonObject(const JsonValue& value, std::initializer_list<JsonMember> members,
                      const JsonObjectRules& rules = {});
Status ReadJsonObject(const JsonValue& value, const std::vector<JsonMember>& members,
                      const JsonObjectRules& rules = {});

// The members of an object by name, for readers of many small objects of
// one shape: `found[i]` receives the value of the last member called
// `names[i]`, and is left empty when there is none or the last one is
// `null`. Fails, as ReadJsonObject does, when `value` is not an object or on
// an unknown member (unless ignored), and when `found` and `names` differ in
// length.
Status CollectJsonMembers(const JsonValue& value, std::span<const std::string_view> names,
                          std::span<std::optional<JsonValue>> found,
                          const JsonObjectRules& rules = {});

// Handlers that store a member's value. The optional forms record presence;
// the vector form reads an array of strings (a `null` element reads as "").
JsonHandler JsonInto(std::string* out);
JsonHandler JsonInto(int64_t* out);
JsonHandler JsonInto(int* out);
JsonHandler JsonInto(uint64_t* out);
JsonHandler JsonInto(double* out);
JsonHandler JsonInto(bool* out);
JsonHandler JsonInto(std::optional<std::string>* out);
JsonHandler JsonInto(std::optional<int64_t>* out);
JsonHandler JsonInto(std::optional<bool>* out);
JsonHandler JsonInto(std::optional<double>* out);
JsonHandler JsonInto(std::vector<std::string>* out);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_JSON_READER_H_
