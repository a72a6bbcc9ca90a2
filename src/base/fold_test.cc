/*
 * Checks EqualFold against a table of equal and unequal pairs.
 */
#include "base/fold.h"

#include <gtest/gtest.h>

namespace skelmir::base {
namespace {

// Literals are split after the byte escapes because a hex escape would otherwise take the
// following "e" as another digit.
TEST(EqualFoldTest, SimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"schema", "SCHEMA", true},
      {"max_rows", "Max_Rows", true},
      {"kelvin", "\xE2\x84\xAA" "elvin", true},  // KELVIN SIGN
      {"session", "\xC5\xBF" "ession", true},     // LONG S
      {"schema", "schem", false},
      {"", "", true},
      {"a", "", false},
      {"\xff", "\xfe", true},  // both invalid: U+FFFD
      {"listen", "lisTen ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace skelmir::base
