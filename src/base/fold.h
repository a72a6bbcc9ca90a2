// Case-insensitive comparison under Unicode simple case folding, as Go's
// strings.EqualFold: "Kelvin" matches "\u212Aelvin" (KELVIN SIGN) and
// "s" matches "\u017F" (LATIN SMALL LETTER LONG S). Invalid bytes compare
// as U+FFFD. Pure and thread-safe.
#ifndef SKELMIR_BASE_FOLD_H_
#define SKELMIR_BASE_FOLD_H_

#include <string_view>

namespace skelmir::base {

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_FOLD_H_
