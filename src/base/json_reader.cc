#include "base/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/format.h"
#include "base/numbers.h"

namespace skelmir::base {

namespace dom = simdjson::dom;

static_assert(sizeof(dom::element) <= 16 && alignof(dom::element) <= 8 &&
                  std::is_trivially_copyable_v<dom::element>,
              "JsonValue's storage must hold a simdjson element");

namespace {

// A lenient document stands in this string for every number it could not
// hold; getters recognise it and fail.
constexpr std::string_view kOutOfRangeMarker = "\x01skelmir:number out of range\x01";
constexpr std::string_view kOutOfRangeMarkerJson = "\"\\u0001skelmir:number out of range\\u0001\"";

std::unexpected<Error> SyntaxError(simdjson::error_code code) {
  return Fail(Error::WithCause(Sprintf("json: invalid document: %s", simdjson::error_message(code)),
                               ErrJsonSyntax));
}

std::unexpected<Error> TypeError(std::string message) {
  return Fail(Error::WithCause("json: " + message, ErrJsonType));
}

const char* TypeName(JsonType type) {
  switch (type) {
    case JsonType::kNull:
      return "null";
    case JsonType::kBool:
      return "bool";
    case JsonType::kNumber:
      return "number";
    case JsonType::kString:
      return "string";
    case JsonType::kArray:
      return "array";
    case JsonType::kObject:
      return "object";
  }
  return "value";
}

// True for a token in JSON's number grammar:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberToken(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// True when the number token fits what simdjson's DOM holds: an integer
// token in int64 or uint64, any other token a finite double.
bool NumberTokenInRange(std::string_view token) {
  bool integer = token.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    if (ParseInt64(token)) return true;
    return token[0] != '-' && ParseUint64(token).has_value();
  }
  return ParseFloat64(token).has_value();
}

// Copies `text`, replacing each number token outside the DOM's range by the
// out-of-range marker. Returns false when there was none.
bool ReplaceOutOfRangeNumbers(std::string_view text, std::string& out) {
  bool replaced = false;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + 1;
      while (j < text.size() && std::strchr("0123456789+-.eE", text[j]) != nullptr &&
             text[j] != '\0') {
        ++j;
      }
      std::string_view token = text.substr(i, j - i);
      if (!IsNumberToken(token) || NumberTokenInRange(token)) {
        out.append(token);
      } else {
        out.append(kOutOfRangeMarkerJson);
        replaced = true;
      }
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return replaced;
}

// Parsers are reused: a simdjson parser sizes its buffers to the largest
// text it has seen (about fifteen bytes per byte of text), and allocating
// and first touching them again for every document costs far more than the
// parse itself. Each thread keeps a short free list; a document borrows a
// parser for its lifetime and hands it back when destroyed (to the list of
// the thread that destroys it), so a document nested inside another's
// reading never shares a parser with it.
constexpr size_t kPooledParsersPerThread = 2;
// Parsers sized for larger texts are freed rather than kept.
constexpr size_t kMaxPooledCapacity = size_t{4} << 20;

// Set once this thread's pool is gone; a document destroyed later in the
// thread's teardown then frees its parser. Trivially destructible on purpose.
thread_local bool t_parser_pool_gone = false;

class ParserPool {
 public:
  ParserPool() { free_.reserve(kPooledParsersPerThread); }
  ~ParserPool() { t_parser_pool_gone = true; }
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;

  // This thread's pool, or null during the thread's teardown.
  static ParserPool* Local() {
    if (t_parser_pool_gone) return nullptr;
    thread_local ParserPool pool;
    return &pool;
  }

  std::unique_ptr<dom::parser> Take() {
    if (free_.empty()) return std::make_unique<dom::parser>();
    std::unique_ptr<dom::parser> parser = std::move(free_.back());
    free_.pop_back();
    return parser;
  }

  void Give(std::unique_ptr<dom::parser> parser) {
    if (free_.size() < kPooledParsersPerThread && parser->capacity() <= kMaxPooledCapacity) {
      free_.push_back(std::move(parser));
    }
  }

 private:
  std::vector<std::unique_ptr<dom::parser>> free_;
};

std::unique_ptr<dom::parser> TakeParser() {
  ParserPool* pool = ParserPool::Local();
  return pool != nullptr ? pool->Take() : std::make_unique<dom::parser>();
}

void GiveParser(std::unique_ptr<dom::parser> parser) {
  if (parser == nullptr) return;
  if (ParserPool* pool = ParserPool::Local(); pool != nullptr) pool->Give(std::move(parser));
}

}  // namespace

struct JsonDocument::Impl {
  Impl() : parser(TakeParser()) {}
  ~Impl() { GiveParser(std::move(parser)); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Owned while the document lives; the root and every view point into it.
  std::unique_ptr<dom::parser> parser;
  dom::element root;
  bool has_markers = false;
};

JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

namespace {

simdjson::error_code ParseInto(dom::parser& parser, std::string_view text, dom::element& root) {
  // The DOM parser copies the text into its own padded buffer.
  return parser.parse(text.data(), text.size(), true).get(root);
}

}  // namespace

Result<JsonDocument> JsonDocument::Parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  simdjson::error_code code = ParseInto(*impl->parser, text, impl->root);
  if (code != simdjson::SUCCESS) return SyntaxError(code);
  return JsonDocument(std::move(impl));
}

Result<JsonDocument> JsonDocument::ParseLenient(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  simdjson::error_code code = ParseInto(*impl->parser, text, impl->root);
  if (code == simdjson::NUMBER_ERROR) {
    std::string replaced;
    if (ReplaceOutOfRangeNumbers(text, replaced)) {
      impl->has_markers = true;
      code = ParseInto(*impl->parser, replaced, impl->root);
    }
  }
  if (code != simdjson::SUCCESS) return SyntaxError(code);
  return JsonDocument(std::move(impl));
}

JsonValue JsonDocument::root() const {
  JsonValue v;
  std::memcpy(v.element_, &impl_->root, sizeof(dom::element));
  v.has_markers_ = impl_->has_markers;
  return v;
}

namespace {

dom::element ElementOf(const unsigned char* storage) {
  dom::element e;
  std::memcpy(&e, storage, sizeof(dom::element));
  return e;
}

}  // namespace

bool JsonValue::IsOutOfRangeNumber() const {
  if (!has_markers_) return false;
  std::string_view s;
  return ElementOf(element_).get_string().get(s) == simdjson::SUCCESS && s == kOutOfRangeMarker;
}

JsonType JsonValue::type() const {
  dom::element e = ElementOf(element_);
  if (IsOutOfRangeNumber()) return JsonType::kNumber;
  switch (e.type()) {
    case dom::element_type::ARRAY:
      return JsonType::kArray;
    case dom::element_type::OBJECT:
      return JsonType::kObject;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return JsonType::kNumber;
    case dom::element_type::STRING:
      return JsonType::kString;
    case dom::element_type::BOOL:
      return JsonType::kBool;
    case dom::element_type::NULL_VALUE:
      return JsonType::kNull;
  }
  return JsonType::kNull;
}

Result<std::string_view> JsonValue::GetString() const {
  dom::element e = ElementOf(element_);
  std::string_view s;
  if (IsOutOfRangeNumber() || e.get_string().get(s) != simdjson::SUCCESS) {
    return TypeError(Sprintf("cannot read %s as string", TypeName(type())));
  }
  return s;
}

Result<int64_t> JsonValue::GetInt64() const {
  dom::element e = ElementOf(element_);
  if (IsOutOfRangeNumber()) return TypeError("number out of range for int64");
  switch (e.type()) {
    case dom::element_type::INT64:
      return e.get_int64().value_unsafe();
    case dom::element_type::UINT64:
      return TypeError("number out of range for int64");
    case dom::element_type::DOUBLE:
      return TypeError("number is not an integer");
    default:
      return TypeError(Sprintf("cannot read %s as integer", TypeName(type())));
  }
}

Result<uint64_t> JsonValue::GetUint64() const {
  dom::element e = ElementOf(element_);
  if (IsOutOfRangeNumber()) return TypeError("number out of range for uint64");
  switch (e.type()) {
    case dom::element_type::INT64: {
      int64_t v = e.get_int64().value_unsafe();
      if (v < 0) return TypeError("number out of range for uint64");
      return static_cast<uint64_t>(v);
    }
    case dom::element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE:
      return TypeError("number is not an integer");
    default:
      return TypeError(Sprintf("cannot read %s as integer", TypeName(type())));
  }
}

Result<double> JsonValue::GetDouble() const {
  dom::element e = ElementOf(element_);
  if (IsOutOfRangeNumber()) return TypeError("number out of range for float64");
  switch (e.type()) {
    case dom::element_type::INT64:
      return static_cast<double>(e.get_int64().value_unsafe());
    case dom::element_type::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return e.get_double().value_unsafe();
    default:
      return TypeError(Sprintf("cannot read %s as number", TypeName(type())));
  }
}

Result<bool> JsonValue::GetBool() const {
  dom::element e = ElementOf(element_);
  bool b = false;
  if (e.get_bool().get(b) != simdjson::SUCCESS) {
    return TypeError(Sprintf("cannot read %s as bool", TypeName(type())));
  }
  return b;
}

Result<std::vector<JsonValue>> JsonValue::GetArray() const {
  dom::element e = ElementOf(element_);
  dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) {
    return TypeError(Sprintf("cannot read %s as array", TypeName(type())));
  }
  std::vector<JsonValue> out;
  out.reserve(array.size());
  for (dom::element item : array) {
    JsonValue v;
    std::memcpy(v.element_, &item, sizeof(dom::element));
    v.has_markers_ = has_markers_;
    out.push_back(v);
  }
  return out;
}

Status JsonValue::ForEachMember(
    const std::function<Status(std::string_view name, const JsonValue& value)>& fn) const {
  dom::element e = ElementOf(element_);
  dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) {
    return TypeError(Sprintf("cannot read %s as object", TypeName(type())));
  }
  for (dom::key_value_pair member : object) {
    JsonValue v;
    std::memcpy(v.element_, &member.value, sizeof(dom::element));
    v.has_markers_ = has_markers_;
    if (Status s = fn(member.key, v); !s) return s;
  }
  return Ok();
}

std::string JsonValue::ToCompactJson() const { return simdjson::minify(ElementOf(element_)); }

namespace {

Status ReadObjectImpl(const JsonValue& value, const JsonMember* begin, const JsonMember* end,
                      const JsonObjectRules& rules) {
  // The callback captures one pointer so that std::function keeps it inline
  // instead of allocating for every object read.
  struct Reading {
    const JsonMember* begin;
    const JsonMember* end;
    const JsonObjectRules* rules;
  } reading{begin, end, &rules};
  return value.ForEachMember([r = &reading](std::string_view name,
                                            const JsonValue& member) -> Status {
    for (const JsonMember* declared = r->begin; declared != r->end; ++declared) {
      if (declared->name != name) continue;
      if (member.IsNull()) return Ok();
      return declared->handler(member);
    }
    if (r->rules->unknown == JsonUnknown::kIgnore) return Ok();
    std::string message =
        r->rules->unknown_message.empty()
            ? Sprintf("json: unknown field \"%.*s\"", static_cast<int>(name.size()), name.data())
            : std::string(r->rules->unknown_message);
    return Fail(Error::WithCause(std::move(message), ErrJsonUnknownMember));
  });
}

}  // namespace

Status ReadJsonObject(const JsonValue& value, std::initializer_list<JsonMember> members,
                      const JsonObjectRules& rules) {
  return ReadObjectImpl(value, members.begin(), members.end(), rules);
}

Status ReadJsonObject(const JsonValue& value, const std::vector<JsonMember>& members,
                      const JsonObjectRules& rules) {
  return ReadObjectImpl(value, members.data(), members.data() + members.size(), rules);
}

JsonHandler JsonInto(std::string* out) {
  return [out](const JsonValue& v) -> Status {
    auto s = v.GetString();
    if (!s) return Fail(s.error());
    out->assign(*s);
    return Ok();
  };
}

JsonHandler JsonInto(int64_t* out) {
  return [out](const JsonValue& v) -> Status {
    auto n = v.GetInt64();
    if (!n) return Fail(n.error());
    *out = *n;
    return Ok();
  };
}

JsonHandler JsonInto(int* out) {
  return [out](const JsonValue& v) -> Status {
    auto n = v.GetInt64();
    if (!n) return Fail(n.error());
    if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
      return TypeError("number out of range for int");
    }
    *out = static_cast<int>(*n);
    return Ok();
  };
}

JsonHandler JsonInto(uint64_t* out) {
  return [out](const JsonValue& v) -> Status {
    auto n = v.GetUint64();
    if (!n) return Fail(n.error());
    *out = *n;
    return Ok();
  };
}

JsonHandler JsonInto(double* out) {
  return [out](const JsonValue& v) -> Status {
    auto n = v.GetDouble();
    if (!n) return Fail(n.error());
    *out = *n;
    return Ok();
  };
}

JsonHandler JsonInto(bool* out) {
  return [out](const JsonValue& v) -> Status {
    auto b = v.GetBool();
    if (!b) return Fail(b.error());
    *out = *b;
    return Ok();
  };
}

JsonHandler JsonInto(std::optional<std::string>* out) {
  return [out](const JsonValue& v) -> Status {
    auto s = v.GetString();
    if (!s) return Fail(s.error());
    *out = std::string(*s);
    return Ok();
  };
}

JsonHandler JsonInto(std::optional<int64_t>* out) {
  return [out](const JsonValue& v) -> Status {
    auto n = v.GetInt64();
    if (!n) return Fail(n.error());
    *out = *n;
    return Ok();
  };
}

JsonHandler JsonInto(std::optional<bool>* out) {
  return [out](const JsonValue& v) -> Status {
    auto b = v.GetBool();
    if (!b) return Fail(b.error());
    *out = *b;
    return Ok();
  };
}

JsonHandler JsonInto(std::optional<double>* out) {
  return [out](const JsonValue& v) -> Status {
    auto n = v.GetDouble();
    if (!n) return Fail(n.error());
    *out = *n;
    return Ok();
  };
}

JsonHandler JsonInto(std::vector<std::string>* out) {
  return [out](const JsonValue& v) -> Status {
    auto items = v.GetArray();
    if (!items) return Fail(items.error());
    std::vector<std::string> values;
    values.reserve(items->size());
    for (const JsonValue& item : *items) {
      if (item.IsNull()) {
        values.emplace_back();
        continue;
      }
      auto s = item.GetString();
      if (!s) return Fail(s.error());
      values.emplace_back(*s);
    }
    *out = std::move(values);
    return Ok();
  };
}

}  // namespace skelmir::base
