/*
 * Decides whether a field descriptor or a proposal is acceptable. Enumeration checks compare with
 * fixed lists, names and units go through two RE2 patterns, and the Validate methods run such
 * checks in order and return at the first failure. Unknown builds a fallback descriptor without
 * running any of them.
 */
#include "schema/descriptor.h"

#include <re2/re2.h>

#include "model/batch.h"

namespace skelmir::schema {
namespace {

// Compiled once; the fixed patterns always compile.
const RE2& FieldPattern() {
  // Built on the first call, which C++ synchronizes between threads, and never deleted, so it
  // stays usable while other statics are destroyed at exit.
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2("^[A-Za-z][A-Za-z0-9_.]{0,127}$", opts);
  }();
  return *re;
}

const RE2& UnitPattern() {
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    // The last '-' in the class stands for itself, and the zero lower bound lets the empty unit
    // through.
    return new RE2("^[A-Za-z0-9%/._-]{0,64}$", opts);
  }();
  return *re;
}

// The comparison is exact and case-sensitive: "High" is refused, and so is an empty text, as none
// of the lists holds one.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> values) {
  for (std::string_view candidate : values) {
    if (v == candidate) return true;
  }
  return false;
}

}  // namespace

bool ValidType(std::string_view v) {
  return OneOf(v, {kTypeTime, kTypeFloat, kTypeString, kTypeBoolean, kTypeInteger, kTypeDuration});
}
bool ValidSensitivity(std::string_view v) {
  return OneOf(v, {kSensitivityPublic, kSensitivityInternal, kSensitivitySensitive});
}
bool ValidCardinality(std::string_view v) {
  return OneOf(v, {kCardinalityLow, kCardinalityMedium, kCardinalityHigh});
}
bool ValidIndexPolicy(std::string_view v) {
  return OneOf(v, {kIndexNone, kIndexExact, kIndexRange});
}
bool ValidRetentionClass(std::string_view v) {
  return OneOf(v, {kRetentionRaw, kRetentionMetric, kRetentionEvidence});
}

bool ValidDescriptorField(std::string_view field) { return RE2::FullMatch(field, FieldPattern()); }
bool ValidUnit(std::string_view unit) { return RE2::FullMatch(unit, UnitPattern()); }

base::Status Descriptor::Validate() const {
  if (version != 1 || !model::ValidSignal(signal) || !ValidDescriptorField(field) ||
      !ValidUnit(unit)) {
    return base::Fail("descriptor identity is invalid");
  }
  if (!ValidType(type)) return base::Fail("descriptor type is invalid");
  // The limit counts bytes, not characters: 300 two-byte letters make 600 and fail.
  if (meaning.empty() || meaning.size() > 512 || meaning.find('\0') != std::string::npos) {
    return base::Fail("descriptor meaning is invalid");
  }
  if (!ValidSensitivity(sensitivity)) return base::Fail("descriptor sensitivity is invalid");
  if (!ValidCardinality(cardinality)) return base::Fail("descriptor cardinality is invalid");
  if (!ValidIndexPolicy(index)) return base::Fail("descriptor index policy is invalid");
  // Both texts are known to be valid by now, so this refuses just the one pair; high with range or
  // none passes.
  if (cardinality == kCardinalityHigh && index == kIndexExact) {
    return base::Fail("high-cardinality exact indexes require a reviewed exception");
  }
  if (!ValidRetentionClass(retention)) return base::Fail("descriptor retention class is invalid");
  if (projection_version <= 0) return base::Fail("projection version must be positive");
  return base::Ok();
}

base::Status Proposal::Validate() const {
  if (auto st = descriptor.Validate(); !st) return st;
  // Zero observed values fail, while an estimate of zero bytes and exactly 16 queries pass.
  if (observed_values <= 0 || estimated_bytes < 0 || example_queries.size() > 16) {
    return base::Fail("proposal evidence is invalid");
  }
  for (const std::string& q : example_queries) {
    if (q.empty() || q.size() > 4096 || q.find('\0') != std::string::npos) {
      return base::Fail("proposal example query is invalid");
    }
  }
  return base::Ok();
}

// Signal and field are copied unchecked, so a field such as "9x" gives a descriptor that fails
// Validate. High cardinality is accepted there because the index is none, not exact.
Descriptor Unknown(std::string_view signal, std::string_view field) {
  Descriptor d;
  d.version = 1;
  d.signal = std::string(signal);
  d.field = std::string(field);
  d.type = std::string(kTypeString);
  d.meaning = "Unreviewed field retained in raw evidence.";
  d.sensitivity = std::string(kSensitivitySensitive);
  d.cardinality = std::string(kCardinalityHigh);
  d.index = std::string(kIndexNone);
  d.retention = std::string(kRetentionRaw);
  d.projection_version = 1;
  return d;
}

}  // namespace skelmir::schema
