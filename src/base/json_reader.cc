#include "base/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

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

// How a number token differs from what the DOM makes of it.
enum class NumberNote : uint8_t {
  kNegativeZero,  // `-0`: the DOM holds the integer 0
  kWholeDouble,   // an integer token beyond int64 and uint64, held as a double
};

// What a scan of the text found and how it rewrote it for the DOM.
struct NumberScan {
  std::string rewritten;  // the text to parse; meaningful when `rewrote`
  bool rewrote = false;
  bool has_markers = false;
  // Ordinal (among the number tokens the DOM will hold, in text order) and
  // note of each noted token, in order.
  std::vector<std::pair<size_t, NumberNote>> notes;
};

// Walks the number tokens of `text` (outside strings) in order. An integer
// token beyond int64 and uint64 that fits a double gets ".0" appended so
// that the DOM holds it as that double; in a lenient document a token no
// double holds becomes the out-of-range marker. Tokens the grammar refuses
// are left alone for the parser to refuse.
NumberScan ScanNumbers(std::string_view text, bool lenient) {
  NumberScan scan;
  scan.rewritten.reserve(text.size() + 16);
  size_t ordinal = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      scan.rewritten.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      scan.rewritten.push_back(c);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && std::strchr("0123456789+-.eE", text[j]) != nullptr &&
           text[j] != '\0') {
      ++j;
    }
    std::string_view token = text.substr(i, j - i);
    i = j;
    scan.rewritten.append(token);
    if (!IsNumberToken(token)) continue;
    const bool integer = token.find_first_of(".eE") == std::string_view::npos;
    if (integer && (ParseInt64(token) || (token[0] != '-' && ParseUint64(token)))) {
      if (token == "-0") scan.notes.emplace_back(ordinal, NumberNote::kNegativeZero);
      ++ordinal;
      continue;
    }
    if (ParseFloat64(token)) {
      if (integer) {
        scan.rewritten.append(".0");
        scan.rewrote = true;
        scan.notes.emplace_back(ordinal, NumberNote::kWholeDouble);
      }
      ++ordinal;
      continue;
    }
    if (lenient) {
      scan.rewritten.resize(scan.rewritten.size() - token.size());
      scan.rewritten.append(kOutOfRangeMarkerJson);
      scan.rewrote = true;
      scan.has_markers = true;
    }
  }
  return scan;
}

// True when `text` may hold the token `-0`, which the DOM reads as the
// integer 0. Dates and offsets ("-03", "-07:00") have a digit after it.
bool MayHoldNegativeZero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    if (at + 2 == text.size()) return true;
    const char next = text[at + 2];
    if ((next < '0' || next > '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

// Parsers are reused: a simdjson parser sizes its buffers to the largest
// text it has seen (about fifteen bytes per byte of text), and allocating
// and first touching them again for every document costs far more than the
// parse itself. Each thread keeps a short free list of parsers for small
// texts; a document borrows a parser for its lifetime and hands it back
// when destroyed (to the list of the thread that destroys it), so a
// document nested inside another's reading never shares a parser with it.
constexpr size_t kPooledParsersPerThread = 2;
constexpr size_t kMaxPooledCapacity = size_t{64} << 10;
// Parsers for larger texts (request bodies) are kept in one shared list
// that ReleasePooledJsonParsers empties, so that they stay warm while
// bodies keep coming and go back to the system once they stop.
constexpr size_t kSharedLargeParsers = 16;

class LargeParsers {
 public:
  static LargeParsers& Get() {
    static LargeParsers* parsers = new LargeParsers();  // never destroyed
    return *parsers;
  }

  std::unique_ptr<dom::parser> Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return nullptr;
    std::unique_ptr<dom::parser> parser = std::move(free_.back());
    free_.pop_back();
    return parser;
  }

  void Give(std::unique_ptr<dom::parser> parser) {
    std::lock_guard lock(mu_);
    if (free_.size() < kSharedLargeParsers) free_.push_back(std::move(parser));
  }

  // Frees the kept parsers outside the lock.
  void Release() {
    std::vector<std::unique_ptr<dom::parser>> gone;
    std::lock_guard lock(mu_);
    gone.swap(free_);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<dom::parser>> free_;
};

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

// A parser for a text of `size` bytes.
std::unique_ptr<dom::parser> TakeParser(size_t size) {
  if (size > kMaxPooledCapacity) {
    std::unique_ptr<dom::parser> parser = LargeParsers::Get().Take();
    return parser != nullptr ? std::move(parser) : std::make_unique<dom::parser>();
  }
  ParserPool* pool = ParserPool::Local();
  return pool != nullptr ? pool->Take() : std::make_unique<dom::parser>();
}

void GiveParser(std::unique_ptr<dom::parser> parser) {
  if (parser == nullptr) return;
  if (parser->capacity() > kMaxPooledCapacity) return LargeParsers::Get().Give(std::move(parser));
  if (ParserPool* pool = ParserPool::Local(); pool != nullptr) pool->Give(std::move(parser));
}

}  // namespace

struct JsonNumberNotes {
  bool has_markers = false;
  // Tape indices of noted number elements, ascending.
  std::vector<std::pair<size_t, NumberNote>> by_tape_index;

  bool empty() const { return !has_markers && by_tape_index.empty(); }

  std::optional<NumberNote> Find(size_t tape_index) const {
    auto it = std::lower_bound(by_tape_index.begin(), by_tape_index.end(),
                               std::make_pair(tape_index, NumberNote::kNegativeZero));
    if (it == by_tape_index.end() || it->first != tape_index) return std::nullopt;
    return it->second;
  }
};

struct JsonDocument::Impl {
  explicit Impl(size_t text_size) : parser(TakeParser(text_size)) {}
  ~Impl() { GiveParser(std::move(parser)); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Owned while the document lives; the root and every view point into it.
  std::unique_ptr<dom::parser> parser;
  dom::element root;
  JsonNumberNotes notes;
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

namespace {

// The position of an element on its document's tape: its identity.
size_t TapeIndex(const dom::element& e) {
  static_assert(sizeof(dom::element) == sizeof(simdjson::internal::tape_ref) &&
                std::is_standard_layout_v<simdjson::internal::tape_ref>);
  size_t index = 0;
  std::memcpy(&index,
              reinterpret_cast<const unsigned char*>(&e) +
                  offsetof(simdjson::internal::tape_ref, json_index),
              sizeof(index));
  return index;
}

// Finds the elements of the noted number tokens: the DOM holds numbers in
// text order.
void LocateNotes(dom::element e, const std::vector<std::pair<size_t, NumberNote>>& notes,
                 size_t& ordinal, size_t& next, JsonNumberNotes& out) {
  if (next == notes.size()) return;
  switch (e.type()) {
    case dom::element_type::ARRAY:
      for (dom::element item : dom::array(e)) LocateNotes(item, notes, ordinal, next, out);
      return;
    case dom::element_type::OBJECT:
      for (dom::key_value_pair member : dom::object(e)) {
        LocateNotes(member.value, notes, ordinal, next, out);
      }
      return;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      if (notes[next].first == ordinal) {
        out.by_tape_index.emplace_back(TapeIndex(e), notes[next].second);
        ++next;
      }
      ++ordinal;
      return;
    default:
      return;
  }
}

simdjson::error_code ParseNoting(dom::parser& parser, std::string_view text, bool lenient,
                                 dom::element& root, JsonNumberNotes& notes) {
  simdjson::error_code code = ParseInto(parser, text, root);
  // Numbers the DOM cannot hold as written need a closer look: only then is
  // the text scanned.
  if (code == simdjson::NUMBER_ERROR || (code == simdjson::SUCCESS && MayHoldNegativeZero(text))) {
    NumberScan scan = ScanNumbers(text, lenient);
    if (scan.rewrote) code = ParseInto(parser, scan.rewritten, root);
    if (code == simdjson::SUCCESS) {
      notes.has_markers = scan.has_markers;
      size_t ordinal = 0;
      size_t next = 0;
      LocateNotes(root, scan.notes, ordinal, next, notes);
    }
  }
  return code;
}

}  // namespace

Result<JsonDocument> JsonDocument::Parse(std::string_view text) {
  auto impl = std::make_unique<Impl>(text.size());
  simdjson::error_code code = ParseNoting(*impl->parser, text, false, impl->root, impl->notes);
  if (code != simdjson::SUCCESS) return SyntaxError(code);
  return JsonDocument(std::move(impl));
}

Result<JsonDocument> JsonDocument::ParseLenient(std::string_view text) {
  auto impl = std::make_unique<Impl>(text.size());
  simdjson::error_code code = ParseNoting(*impl->parser, text, true, impl->root, impl->notes);
  if (code != simdjson::SUCCESS) return SyntaxError(code);
  return JsonDocument(std::move(impl));
}

void ReleasePooledJsonParsers() { LargeParsers::Get().Release(); }

JsonValue JsonDocument::root() const {
  JsonValue v;
  std::memcpy(v.element_, &impl_->root, sizeof(dom::element));
  v.notes_ = impl_->notes.empty() ? nullptr : &impl_->notes;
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
  if (notes_ == nullptr || !notes_->has_markers) return false;
  std::string_view s;
  return ElementOf(element_).get_string().get(s) == simdjson::SUCCESS && s == kOutOfRangeMarker;
}

bool JsonValue::IsNegativeZeroToken() const {
  return notes_ != nullptr &&
         notes_->Find(TapeIndex(ElementOf(element_))) == NumberNote::kNegativeZero;
}

bool JsonValue::IsWholeDoubleToken() const {
  return notes_ != nullptr &&
         notes_->Find(TapeIndex(ElementOf(element_))) == NumberNote::kWholeDouble;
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
      if (IsWholeDoubleToken()) return TypeError("number out of range for int64");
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
      if (IsWholeDoubleToken()) return TypeError("number out of range for uint64");
      return TypeError("number is not an integer");
    default:
      return TypeError(Sprintf("cannot read %s as integer", TypeName(type())));
  }
}

Result<double> JsonValue::GetDouble() const {
  dom::element e = ElementOf(element_);
  if (IsOutOfRangeNumber()) return TypeError("number out of range for float64");
  switch (e.type()) {
    case dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      if (v == 0 && IsNegativeZeroToken()) return -0.0;
      return static_cast<double>(v);
    }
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
    v.notes_ = notes_;
    out.push_back(v);
  }
  return out;
}

Result<size_t> JsonValue::ArraySize() const {
  dom::element e = ElementOf(element_);
  dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) {
    return TypeError(Sprintf("cannot read %s as array", TypeName(type())));
  }
  return array.size();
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
    v.notes_ = notes_;
    if (Status s = fn(member.key, v); !s) return s;
  }
  return Ok();
}

std::string JsonValue::ToCompactJson() const { return simdjson::minify(ElementOf(element_)); }

namespace {

Status UnknownMember(std::string_view name, const JsonObjectRules& rules) {
  std::string message =
      rules.unknown_message.empty()
          ? Sprintf("json: unknown field \"%.*s\"", static_cast<int>(name.size()), name.data())
          : std::string(rules.unknown_message);
  return Fail(Error::WithCause(std::move(message), ErrJsonUnknownMember));
}

// Collects the last occurrence of each declared member (ReadJsonObject's
// rule that a repeated member replaces earlier ones whole), then applies
// them in declaration order.
Status ReadObjectImpl(const JsonValue& value, const JsonMember* begin, const JsonMember* end,
                      const JsonObjectRules& rules) {
  const size_t declared = static_cast<size_t>(end - begin);
  constexpr size_t kInline = 24;
  std::string_view inline_names[kInline];
  std::optional<JsonValue> inline_found[kInline];
  std::vector<std::string_view> heap_names;
  std::vector<std::optional<JsonValue>> heap_found;
  std::span<std::string_view> names(inline_names, std::min(declared, kInline));
  std::span<std::optional<JsonValue>> found(inline_found, names.size());
  if (declared > kInline) {
    heap_names.resize(declared);
    heap_found.resize(declared);
    names = heap_names;
    found = heap_found;
  }
  for (size_t i = 0; i < declared; ++i) names[i] = begin[i].name;
  if (Status s = CollectJsonMembers(value, names, found, rules); !s) return s;
  for (size_t i = 0; i < declared; ++i) {
    if (!found[i]) continue;
    if (Status s = begin[i].handler(*found[i]); !s) return s;
  }
  return Ok();
}

}  // namespace

Status CollectJsonMembers(const JsonValue& value, std::span<const std::string_view> names,
                          std::span<std::optional<JsonValue>> found, const JsonObjectRules& rules) {
  if (found.size() != names.size()) {
    return TypeError("member names and results differ in number");
  }
  for (std::optional<JsonValue>& f : found) f.reset();
  // The callback captures one pointer so that std::function keeps it inline
  // instead of allocating for every object read.
  struct Collecting {
    std::span<const std::string_view> names;
    std::span<std::optional<JsonValue>> found;
    const JsonObjectRules* rules;
  } collecting{names, found, &rules};
  return value.ForEachMember(
      [c = &collecting](std::string_view name, const JsonValue& member) -> Status {
        for (size_t i = 0; i < c->names.size(); ++i) {
          if (c->names[i] != name) continue;
          if (member.IsNull()) {
            c->found[i].reset();
          } else {
            c->found[i] = member;
          }
          return Ok();
        }
        if (c->rules->unknown == JsonUnknown::kIgnore) return Ok();
        return UnknownMember(name, *c->rules);
      });
}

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
