// Field descriptors: what one field of one signal holds and how the system
// treats it (type, unit, sensitivity, cardinality, index policy, retention).
//
// The enumerations are plain texts so that a descriptor read from storage or
// from an operator's file keeps whatever it held; Validate decides whether the
// texts are among the known values. Everything here is a pure value type and
// safe to use from any number of threads.
#ifndef SKELMIR_SCHEMA_DESCRIPTOR_H_
#define SKELMIR_SCHEMA_DESCRIPTOR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/batch.h"

namespace skelmir::base {
class JsonWriter;
}

namespace skelmir::schema {

// Value types.
using Type = std::string;
inline constexpr std::string_view kTypeTime = "time";
inline constexpr std::string_view kTypeFloat = "float";
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeBoolean = "boolean";
inline constexpr std::string_view kTypeInteger = "integer";
inline constexpr std::string_view kTypeDuration = "duration";

// Whether reading the field needs the sensitive-field permission.
using Sensitivity = std::string;
inline constexpr std::string_view kSensitivityPublic = "public";
inline constexpr std::string_view kSensitivityInternal = "internal";
inline constexpr std::string_view kSensitivitySensitive = "sensitive";

// Expected number of distinct values.
using Cardinality = std::string;
inline constexpr std::string_view kCardinalityLow = "low";
inline constexpr std::string_view kCardinalityMedium = "medium";
inline constexpr std::string_view kCardinalityHigh = "high";

// Whether and how the projection indexes the field.
using IndexPolicy = std::string;
inline constexpr std::string_view kIndexNone = "none";
inline constexpr std::string_view kIndexExact = "exact";
inline constexpr std::string_view kIndexRange = "range";

// Retention class of the field's data.
using RetentionClass = std::string;
inline constexpr std::string_view kRetentionRaw = "raw";
inline constexpr std::string_view kRetentionMetric = "metric";
inline constexpr std::string_view kRetentionEvidence = "evidence";

bool ValidType(std::string_view v);
bool ValidSensitivity(std::string_view v);
bool ValidCardinality(std::string_view v);
bool ValidIndexPolicy(std::string_view v);
bool ValidRetentionClass(std::string_view v);

// Canonical field names: an ASCII letter, then at most 127 ASCII letters,
// digits, '_' and '.'.
bool ValidDescriptorField(std::string_view field);
// Units: empty, or at most 64 ASCII letters, digits, '%', '/', '.', '_', '-'.
bool ValidUnit(std::string_view unit);

struct Descriptor {
  int64_t version = 0;  // always 1
  model::Signal signal;
  std::string field;  // canonical field name
  Type type;
  std::string unit;  // may be empty
  std::string meaning;
  Sensitivity sensitivity;
  Cardinality cardinality;
  IndexPolicy index;
  RetentionClass retention;
  int64_t projection_version = 0;  // projection version that introduced it

  bool operator==(const Descriptor&) const = default;

  // Returns the first failing check, in a fixed order, with its fixed text
  // ("descriptor identity is invalid", "descriptor type is invalid", ...).
  base::Status Validate() const;

  // Writes the descriptor as a JSON object (unit left out when empty).
  void WriteJson(base::JsonWriter& w) const;
  std::string ToJson() const;
};

// A descriptor for an observed but unreviewed field, with its evidence.
struct Proposal {
  Descriptor descriptor;
  int64_t observed_values = 0;
  int64_t estimated_bytes = 0;
  std::vector<std::string> example_queries;  // at most 16, not parsed

  bool operator==(const Proposal&) const = default;

  // The descriptor's own error first, then "proposal evidence is invalid",
  // then "proposal example query is invalid".
  base::Status Validate() const;

  void WriteJson(base::JsonWriter& w) const;
  std::string ToJson() const;
};

// Reading the JSON forms written above. Strict mode refuses members the
// record does not declare (at every depth); lenient mode ignores them. The
// result is not validated: call Validate. Fails with "descriptor JSON is
// invalid" or "proposal JSON is invalid".
enum class JsonMode { kStrict, kLenient };
base::Result<Descriptor> DecodeDescriptor(std::string_view json, JsonMode mode = JsonMode::kStrict);
base::Result<Proposal> DecodeProposal(std::string_view json, JsonMode mode = JsonMode::kStrict);

// The descriptor that stands for a field nobody described: a sensitive,
// high-cardinality string without index, retained raw.
Descriptor Unknown(std::string_view signal, std::string_view field);

}  // namespace skelmir::schema

#endif  // SKELMIR_SCHEMA_DESCRIPTOR_H_
