// Finding where the first JSON value of a text ends, by tracking strings and
// nesting only (no validation), so that a reader can tell a complete value
// followed by more data from a broken value. Pure and thread-safe.
#ifndef SKELMIR_BASE_JSON_SCAN_H_
#define SKELMIR_BASE_JSON_SCAN_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace skelmir::base {

// JSON white space: space, tab, LF, CR.
bool IsJsonSpace(char c);
// True when `text` holds nothing but JSON white space.
bool IsJsonSpaceOnly(std::string_view text);

// The length of the first JSON value of `text` (leading white space
// included); nullopt when the text does not hold a complete first value.
std::optional<size_t> FirstJsonValueLength(std::string_view text);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_JSON_SCAN_H_
