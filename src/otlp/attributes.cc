/*
 * Turns OTLP attribute values into bounded text and collects them in attribute maps, leaving out
 * keys that name secrets. Data flows in layers: the resource's attributes form a base map, and
 * each scope adds its own to a copy of it. Pairs are filtered by key first, then rendered, then
 * stored, so a dropped pair's value is never looked at. Rendering recurses through lists and
 * key-value lists, applying the same key filter inside them. The first failure ends the work and
 * is passed up as an error.
 */
#include "otlp/attributes.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/numbers.h"
#include "base/text.h"

namespace skelmir::otlp {
namespace {

constexpr char kAttributeBounds[] = "OTLP attribute exceeds accepted bounds";
constexpr char kStringBounds[] = "OTLP string value exceeds accepted bounds";
constexpr char kValueBounds[] = "OTLP value exceeds accepted bounds";

// Searched anywhere in the normalised key.
constexpr std::array<std::string_view, 12> kDeniedParts = {"authorization", "proxy_authorization",
                                                           "cookie",        "set_cookie",
                                                           "password",      "passwd",
                                                           "secret",        "api_key",
                                                           "apikey",        "access_token",
                                                           "refresh_token", "client_secret"};
// Compared with the whole normalised key.
constexpr std::array<std::string_view, 7> kDeniedKeys = {
    "token", "auth_token", "x_auth_token", "jwt", "private_key", "credential", "session"};

// Whether a denied part starts at some position of `normal`: one pass that
// compares only where a part's first letter stands.
bool ContainsDeniedPart(std::string_view normal) {
  for (size_t i = 0; i < normal.size(); ++i) {
    char c = normal[i];
    // These five letters are the first letters of all the entries in kDeniedParts. A new part
    // starting with another letter would never match until that letter is added here.
    if (c != 'a' && c != 'c' && c != 'p' && c != 'r' && c != 's') continue;
    std::string_view rest = normal.substr(i);
    for (std::string_view part : kDeniedParts) {
      if (part[0] == c && rest.starts_with(part)) return true;
    }
  }
  return false;
}

// NUL is tested separately because it is a valid UTF-8 character and would pass the second check.
bool CleanText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && base::ValidUTF8(text);
}

// AddAttribute for a value that AnyValueText rendered within the value
// bound, which needs no second look.
base::Status SetRenderedAttribute(Attributes& attributes, std::string_view key, std::string value) {
  if (key.empty() || key.size() > kMaxKeyBytes || !CleanText(key)) {
    return base::Fail(kAttributeBounds);
  }
  // Inserting first and counting afterwards needs just one lookup. With 64 attributes present, a
  // new key makes 65 and is erased again, leaving the map as it was; a key already present isn't
  // inserted, so it can be replaced even in a full map.
  auto [it, inserted] = attributes.try_emplace(std::string(key));
  if (inserted && attributes.size() > kMaxAttributes) {
    attributes.erase(it);
    return base::Fail("OTLP record exceeds attribute limit");
  }
  it->second = std::move(value);
  return base::Ok();
}

// Appends the JSON form of `value` at `depth`; texts become JSON strings.
base::Status AppendValue(const common_pb::AnyValue* value, int depth, std::string& out) {
  // An absent value still needs a JSON token, or a member would end up as {"a":}. This comes
  // before the depth check, so an absent value passes at any depth.
  if (value == nullptr) {
    out += "\"\"";
    return base::Ok();
  }
  // Depths 0 to 8 are accepted, so a scalar may sit inside eight nested lists but not nine.
  if (depth > kMaxValueDepth) return base::Fail("OTLP value exceeds nesting limit");
  switch (value->value_case()) {
    case common_pb::AnyValue::kStringValue:
      base::AppendJsonString(out, value->string_value());
      return base::Ok();
    case common_pb::AnyValue::kBoolValue:
      out += value->bool_value() ? "true" : "false";
      return base::Ok();
    case common_pb::AnyValue::kIntValue:
      out += std::to_string(value->int_value());
      return base::Ok();
    case common_pb::AnyValue::kDoubleValue:
      // JSON has no notation for NaN or infinity.
      if (!std::isfinite(value->double_value())) return base::Fail("OTLP value is not finite");
      out += base::FormatJSONFloat(value->double_value());
      return base::Ok();
    case common_pb::AnyValue::kBytesValue:
      // The limit counts raw bytes, and hex doubles them: 2,048 bytes become 4,096 digits. Inside
      // a list the quotes and brackets come on top, giving 4,100 characters, which is over
      // kMaxValueBytes.
      if (value->bytes_value().size() > kMaxBytesValue) {
        return base::Fail("OTLP byte value exceeds accepted bounds");
      }
      out += '"';
      out += base::HexEncode(value->bytes_value());
      out += '"';
      return base::Ok();
    case common_pb::AnyValue::kArrayValue: {
      const auto& values = value->array_value().values();
      if (values.size() > kMaxListElements) return base::Fail("OTLP array exceeds element limit");
      out += '[';
      for (int i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        // A failure leaves partial text in `out`, so callers must discard it on error.
        if (auto s = AppendValue(&values[i], depth + 1, out); !s) return s;
      }
      out += ']';
      return base::Ok();
    }
    case common_pb::AnyValue::kKvlistValue: {
      const auto& entries = value->kvlist_value().values();
      // Counts entries as received, including those dropped below for an empty or denied key.
      if (entries.size() > kMaxListElements) {
        return base::Fail("OTLP key-value list exceeds element limit");
      }
      // Members in byte order of their keys; a repeated key keeps its last value.
      std::map<std::string_view, std::string> members;
      for (const common_pb::KeyValue& entry : entries) {
        if (entry.key().empty() || DeniedKey(entry.key())) continue;
        std::string rendered;
        if (auto s = AppendValue(entry.has_value() ? &entry.value() : nullptr, depth + 1, rendered);
            !s) {
          return s;
        }
        members.insert_or_assign(entry.key(), std::move(rendered));
      }
      out += '{';
      bool first = true;
      for (const auto& [key, rendered] : members) {
        if (!first) out += ',';
        first = false;
        base::AppendJsonString(out, key);
        out += ':';
        out += rendered;
      }
      out += '}';
      return base::Ok();
    }
    default:  // no case set, or a string-table reference this server never receives
      out += "\"\"";
      return base::Ok();
  }
}

}  // namespace

bool DeniedKey(std::string_view key) {
  // Most keys are short ASCII: normalise them on the stack.
  char local[160];
  std::string heap;
  std::string_view normal;
  // The stack buffer is used only if the key fits in 160 bytes and is pure ASCII. The first byte
  // of 0x80 or above ends the loop, and the partly filled buffer is abandoned for the heap copy.
  bool ascii = key.size() <= sizeof(local);
  for (size_t i = 0; ascii && i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80) {
      ascii = false;
    } else {
      local[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
  }
  if (ascii) {
    normal = std::string_view(local, key.size());
  } else {
    heap = base::ToLower(key);
    normal = heap;
  }
  // Separators are replaced in place, one byte for one byte, so `normal`, which views the same
  // buffer, sees the result. "X-API-Key" becomes "x_api_key", which contains "api_key" and is
  // denied.
  char* begin = ascii ? local : heap.data();
  for (size_t i = 0; i < normal.size(); ++i) {
    if (begin[i] == '-' || begin[i] == '.' || begin[i] == '/') begin[i] = '_';
  }
  if (ContainsDeniedPart(normal)) return true;
  // "auth-token" matches here as "auth_token", whereas "my.auth.token" becomes "my_auth_token" and
  // is kept.
  for (std::string_view whole : kDeniedKeys) {
    if (normal == whole) return true;
  }
  return false;
}

base::Status AddAttribute(Attributes& attributes, std::string_view key, std::string value) {
  if (value.size() > kMaxValueBytes || !CleanText(value)) return base::Fail(kAttributeBounds);
  return SetRenderedAttribute(attributes, key, std::move(value));
}

base::Status AddJSONAttribute(Attributes& attributes, std::string_view key, std::string json) {
  // Tested ahead of AddAttribute, which has the same size limit, so that an oversized structured
  // value gets its own message.
  if (json.size() > kMaxValueBytes) {
    return base::Fail("OTLP structured attribute exceeds accepted bounds");
  }
  return AddAttribute(attributes, key, std::move(json));
}

// A top-level string or byte value skips AppendValue and so carries no JSON quotes, while the same
// value inside a list is quoted.
base::Result<std::string> AnyValueText(const common_pb::AnyValue* value, size_t limit) {
  if (value == nullptr) return std::string();
  std::string text;
  switch (value->value_case()) {
    case common_pb::AnyValue::kStringValue:
      text = value->string_value();
      break;
    case common_pb::AnyValue::kBytesValue:
      if (value->bytes_value().size() > kMaxBytesValue) {
        return base::Fail("OTLP byte value exceeds accepted bounds");
      }
      text = base::HexEncode(value->bytes_value());
      break;
    case common_pb::AnyValue::kBoolValue:
    case common_pb::AnyValue::kIntValue:
    case common_pb::AnyValue::kDoubleValue:
    case common_pb::AnyValue::kArrayValue:
    case common_pb::AnyValue::kKvlistValue: {
      std::string json;
      if (auto s = AppendValue(value, 0, json); !s) return base::Fail(s.error());
      // The limit is applied once the whole text exists; during rendering only the depth, element
      // and byte-value limits hold it back.
      if (json.size() > limit) return base::Fail(kValueBounds);
      return json;
    }
    default:
      // Plain empty text, unlike the quoted empty string that AppendValue writes for the same case
      // inside a list.
      return std::string();
  }
  if (text.size() > limit || !CleanText(text)) return base::Fail(kStringBounds);
  return text;
}

// Stops at the first error, and pairs merged before it remain in the map. A repeated key takes the
// later value.
base::Status MergeAttributes(
    Attributes& attributes,
    const google::protobuf::RepeatedPtrField<common_pb::KeyValue>& key_values) {
  for (const common_pb::KeyValue& kv : key_values) {
    if (kv.key().empty() || DeniedKey(kv.key())) continue;
    auto text = AnyValueText(kv.has_value() ? &kv.value() : nullptr, kMaxValueBytes);
    if (!text) return base::Fail(text.error());
    // The value was just rendered with kMaxValueBytes as its limit, so only the key and the
    // attribute count are left to check.
    if (auto s = SetRenderedAttribute(attributes, kv.key(), std::move(*text)); !s) return s;
  }
  return base::Ok();
}

base::Result<Attributes> BaseAttributes(const resource_pb::Resource* resource) {
  Attributes attributes;
  if (resource == nullptr) return attributes;
  if (auto s = MergeAttributes(attributes, resource->attributes()); !s)
    return base::Fail(s.error());
  // Added last, so the real count replaces a resource attribute of the same name. It takes one of
  // the 64 places: a resource that already fills them fails here when its count isn't zero.
  if (resource->dropped_attributes_count() != 0) {
    if (auto s = AddAttribute(attributes, "otel.resource.dropped_attributes",
                              std::to_string(resource->dropped_attributes_count()));
        !s) {
      return base::Fail(s.error());
    }
  }
  return attributes;
}

base::Result<Attributes> ScopeAttributes(const Attributes& base,
                                         const common_pb::InstrumentationScope* scope) {
  // Inherited attributes count towards the limit, so a base of 60 leaves room for four new keys.
  Attributes attributes = base;
  if (scope == nullptr) return attributes;
  if (!scope->name().empty()) {
    if (auto s = AddAttribute(attributes, "otel.scope.name", scope->name()); !s) {
      return base::Fail(s.error());
    }
  }
  if (!scope->version().empty()) {
    if (auto s = AddAttribute(attributes, "otel.scope.version", scope->version()); !s) {
      return base::Fail(s.error());
    }
  }
  for (const common_pb::KeyValue& kv : scope->attributes()) {
    // The filter must see the key before it is prefixed. "token" is denied only as a whole key,
    // and "otel.scope.attribute.token" would pass.
    if (kv.key().empty() || DeniedKey(kv.key())) continue;
    auto text = AnyValueText(kv.has_value() ? &kv.value() : nullptr, kMaxValueBytes);
    if (!text) return base::Fail(text.error());
    // The prefix takes 21 of the 128 bytes allowed for a key, so a scope attribute's own key can
    // have at most 107.
    if (auto s = AddAttribute(attributes, "otel.scope.attribute." + kv.key(), std::move(*text));
        !s) {
      return base::Fail(s.error());
    }
  }
  return attributes;
}

// The length is in raw bytes, so 16 bytes give 32 hex digits.
base::Result<std::string> Identifier(std::string_view bytes, size_t length) {
  if (bytes.empty()) return std::string();
  if (bytes.size() != length) return base::Fail("OTLP identifier has invalid length");
  return base::HexEncode(bytes);
}

base::Result<base::Time> Timestamp(uint64_t unix_nano) {
  if (unix_nano == 0) return base::Fail("OTLP timestamp is required");
  // Checked before the cast, because a larger value would turn negative as a signed integer. 2^63
  // - 1 is the last one accepted.
  if (unix_nano > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Fail("OTLP timestamp exceeds supported range");
  }
  return base::Time::UnixNano(static_cast<int64_t>(unix_nano)).UTC();
}

std::string DecimalText(double value) { return base::FormatG(value); }

std::string NameOrNumber(const std::string& name, int number) {
  return name.empty() ? std::to_string(number) : name;
}

}  // namespace skelmir::otlp
