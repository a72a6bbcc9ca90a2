// The attribute rules shared by the log, span and metric mappings: value
// rendering, secret-key filtering, bounded attribute maps, identifiers and
// timestamps. Pure functions; thread-safe.
#ifndef SKELMIR_OTLP_ATTRIBUTES_H_
#define SKELMIR_OTLP_ATTRIBUTES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"

namespace skelmir::otlp {

namespace common_pb = ::opentelemetry::proto::common::v1;
namespace resource_pb = ::opentelemetry::proto::resource::v1;

// An observation's attributes; the same type as model::Observation's.
using Attributes = std::map<std::string, std::string>;

inline constexpr size_t kMaxRecords = 5000;
inline constexpr size_t kMaxAttributes = 64;
inline constexpr size_t kMaxKeyBytes = 128;
inline constexpr size_t kMaxValueBytes = 4096;
inline constexpr size_t kMaxBodyBytes = 16384;
inline constexpr size_t kMaxBytesValue = 2048;
inline constexpr int kMaxListElements = 64;
// Values nested deeper than this (the outermost value is depth 0) fail.
inline constexpr int kMaxValueDepth = 8;

// True when the key names a secret: lower-cased, with "-", "." and "/" read
// as "_", it contains "authorization", "cookie", "password", "passwd",
// "secret", "api_key", "apikey", "access_token", "refresh_token" or
// "client_secret" (which covers "proxy_authorization" and "set_cookie"), or
// it is exactly "token", "auth_token", "x_auth_token", "jwt", "private_key",
// "credential" or "session". Whole-key names are not searched inside longer
// keys, so "session.id" and "gen_ai.usage.input_tokens" are kept.
bool DeniedKey(std::string_view key);

// Sets `key` to `value`. Fails with "OTLP attribute exceeds accepted bounds"
// unless the key is 1 to 128 bytes and the value at most 4,096 bytes, both
// valid UTF-8 without NUL; with "OTLP record exceeds attribute limit" when a
// new key would be the 65th. Replacing a present key is always allowed.
base::Status AddAttribute(Attributes& attributes, std::string_view key, std::string value);

// Sets a structured value already written as JSON; "OTLP structured
// attribute exceeds accepted bounds" when the text is over 4,096 bytes,
// then AddAttribute's checks.
base::Status AddJSONAttribute(Attributes& attributes, std::string_view key, std::string json);

// The text of a value: strings and bytes (as lowercase hex) as they are,
// everything else as canonical JSON ([1,2,"a"], {"a":1,"b":true}, 2.5, 3,
// true); an absent value or one with no case set is the empty text.
// Failures: "OTLP string value exceeds accepted bounds" (a text over `limit`,
// invalid UTF-8 or NUL), "OTLP value exceeds accepted bounds" (JSON over
// `limit`), "OTLP value exceeds nesting limit", "OTLP value is not finite",
// "OTLP byte value exceeds accepted bounds" (over 2,048 bytes), "OTLP array
// exceeds element limit", "OTLP key-value list exceeds element limit" (over
// 64 elements). Key-value lists drop empty and denied keys, keep the last of
// repeated keys and are written with their keys in byte order.
base::Result<std::string> AnyValueText(const common_pb::AnyValue* value, size_t limit);

// Merges key-value pairs in order: empty and denied keys are skipped, values
// are rendered with the 4,096-byte limit and set by AddAttribute.
base::Status MergeAttributes(
    Attributes& attributes,
    const google::protobuf::RepeatedPtrField<common_pb::KeyValue>& key_values);

// The resource layer: the resource's attributes and, when not zero,
// "otel.resource.dropped_attributes". No resource gives an empty map.
base::Result<Attributes> BaseAttributes(const resource_pb::Resource* resource);

// The scope layer over a copy of `base`: "otel.scope.name",
// "otel.scope.version" (when not empty) and every scope attribute under
// "otel.scope.attribute.<key>". No scope leaves the copy as it is.
base::Result<Attributes> ScopeAttributes(const Attributes& base,
                                         const common_pb::InstrumentationScope* scope);

// Lowercase hex of an identifier of exactly `length` bytes; no bytes give
// the empty text, another length "OTLP identifier has invalid length".
base::Result<std::string> Identifier(std::string_view bytes, size_t length);

// The UTC time `unix_nano` nanoseconds after the Unix epoch: 0 fails with
// "OTLP timestamp is required", 2^63 and above with "OTLP timestamp exceeds
// supported range".
base::Result<base::Time> Timestamp(uint64_t unix_nano);

// The shortest "%g" text of a double: 0.25, 100000, 1e+06, 1.5e-05.
std::string DecimalText(double value);

// The enum value's name, or its decimal digits when it has none.
std::string NameOrNumber(const std::string& name, int number);

}  // namespace skelmir::otlp

#endif  // SKELMIR_OTLP_ATTRIBUTES_H_
