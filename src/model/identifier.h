// The identifier and text rules shared by every record of the model.
//
// An identifier is 1 to 128 bytes, each an ASCII letter, digit, '.', '_' or
// '-'. The whole system checks its identifiers (sources, streams,
// organizations, projects, users, rules ...) with ValidateSourceID, so those
// messages always name `source_id`.
//
// All functions are pure and thread-safe.
#ifndef SKELMIR_MODEL_IDENTIFIER_H_
#define SKELMIR_MODEL_IDENTIFIER_H_

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace skelmir::model {

// Maximum length of an identifier in bytes.
inline constexpr size_t kMaxIDBytes = 128;

// True when `value` passes the identifier rule.
bool ValidID(std::string_view value);

// "<label> length must be between 1 and 128" or
// "<label> contains an invalid character".
base::Status ValidateID(std::string_view label, std::string_view value);

// ValidateID with the label `source_id` / `stream_id`.
base::Status ValidateSourceID(std::string_view value);
base::Status ValidateStreamID(std::string_view value);

// The text rule, checked in order: valid UTF-8 without NUL
// ("<label> must be valid UTF-8 without NUL"), present unless optional
// ("<label> is required"), at most max_bytes ("<label> exceeds <max> bytes").
base::Status ValidateText(std::string_view label, std::string_view text, size_t max_bytes,
                          bool optional);

// True when `text` is exactly `length` characters of [0-9a-f].
bool ValidLowerHex(std::string_view text, size_t length);

}  // namespace skelmir::model

#endif  // SKELMIR_MODEL_IDENTIFIER_H_
