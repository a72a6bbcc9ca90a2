// Name and text rules shared by the identity modules.
//
//   identity identifier  8 to 128 ASCII letters, digits, '_' and '-'
//   policy name          a lower-case ASCII letter, then 1 to 127 lower-case
//                        letters, digits, '.', '_' and '-'
//   bounded text         non-empty unless allowed, at most `limit` bytes, and
//                        none of the bytes NUL, CR and LF
//
// Pure functions; safe from any thread.
#ifndef SKELMIR_WEB_ACCESS_NAMES_H_
#define SKELMIR_WEB_ACCESS_NAMES_H_

#include <cstddef>
#include <string_view>

namespace skelmir::access {

bool IsIdentityID(std::string_view value);
bool IsPolicyName(std::string_view value);
bool IsBoundedText(std::string_view value, size_t limit, bool allow_empty);

}  // namespace skelmir::access

#endif  // SKELMIR_WEB_ACCESS_NAMES_H_
