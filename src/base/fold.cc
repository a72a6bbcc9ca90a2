/*
 * Compares two UTF-8 strings rune by rune, folding case only where the runes differ.
 */
#include "base/fold.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace skelmir::base {

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune == rb.rune) continue;
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // One side has run out: "schema" against "schem" leaves "a", so they are unequal.
  return a.empty() && b.empty();
}

}  // namespace skelmir::base
