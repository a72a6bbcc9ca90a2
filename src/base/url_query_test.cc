/*
 * Runs the query functions on fixed strings: first reading, then escaping, then a round trip that
 * must give back the same map.
 */
#include "base/url_query.h"

#include <gtest/gtest.h>

namespace skelmir::base {
namespace {

TEST(UrlQueryTest, ParsesPairsInOrderAndRefusesUnclearQueries) {
  // "&&" holds an empty piece that is skipped, while "c" and "d=" both give one empty value. "%26"
  // is decoded after the split and so stays inside b.
  auto values = ParseUrlQuery("a=1&b=x+y%26z&&a=2&c&d=");
  ASSERT_TRUE(values.has_value()) << values.error().message();
  EXPECT_EQ(*values, (UrlValues{{"a", {"1", "2"}}, {"b", {"x y&z"}}, {"c", {""}}, {"d", {""}}}));
  EXPECT_EQ(ParseUrlQuery("")->size(), 0u);

  for (std::string_view bad : {"a=%", "a=%4", "a=%zz", "%g1=1", "a=1;b=2"}) {
    EXPECT_FALSE(ParseUrlQuery(bad).has_value()) << bad;
  }
}

TEST(UrlQueryTest, EscapesForQueriesAndPathSegments) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(PathEscape("a b/c?d$&+,:;=@~"), "a%20b%2Fc%3Fd$&+,:;=@~");
  EXPECT_EQ(EncodeUrlQuery({{"window", {"1h"}}, {"host", {"h 1", "h2"}}, {"organization", {"O"}}}),
            "host=h+1&host=h2&organization=O&window=1h");
  // Left unescaped, these characters would be read as separators, a space or the start of an
  // escape.
  auto round = ParseUrlQuery(EncodeUrlQuery({{"k&=", {"v +%"}}}));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, (UrlValues{{"k&=", {"v +%"}}}));
}

}  // namespace
}  // namespace skelmir::base
