/*
 * Tests query parsing and escaping by example, including a round trip through both.
 */
#include "base/query_string.h"

#include <gtest/gtest.h>

namespace skelmir::base {
namespace {

TEST(QueryStringTest, ParsesPairsInOrder) {
  struct Case {
    std::string raw;
    QueryValues want;
  };
  // "k=v=w" splits at the first "=" only, and %e2%80%94 is the UTF-8 form of U+2014.
  const Case cases[] = {
      {"", {}},
      {"organization=org_1", {{"organization", {"org_1"}}}},
      {"a=1&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}},
      {"&&x=a+b%2Fc&", {{"x", {"a b/c"}}}},
      {"k=v=w&%41=%e2%80%94", {{"k", {"v=w"}}, {"A", {"\u2014"}}}},
      {"=empty-key", {{"", {"empty-key"}}}},
  };
  for (const Case& c : cases) {
    auto got = ParseQueryString(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(QueryStringTest, RefusesSemicolonsAndBadEscapes) {
  // "%=1" fails in its key, and the last case must fail although ok=1 was read first.
  for (std::string_view raw : {"a=1;b=2", "a=%zz", "a=%4", "%=1", "ok=1&bad=%"}) {
    EXPECT_FALSE(ParseQueryString(raw).has_value()) << raw;
  }
}

TEST(QueryStringTest, EscapesForQueryValues) {
  EXPECT_EQ(QueryEscape("org_1-A.b~"), "org_1-A.b~");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // The plus travels as %2B; left bare, it would come back as a space.
  auto round = ParseQueryString("x=" + QueryEscape("a b&c+%"));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->at("x").front(), "a b&c+%");
}

}  // namespace
}  // namespace skelmir::base
