/*
 * Compares complete Set-Cookie lines and parsed cookie lists with the expected ones, then checks
 * the header lookup that cookie reading depends on and the plain-text error response.
 */
#include "web/httpmsg/cookie.h"

#include <gtest/gtest.h>

namespace skelmir::httpmsg {
namespace {

TEST(CookieTest, WritesAttributesInOrder) {
  Cookie c;
  c.name = "__Host-s";
  c.value = "abc";
  c.path = "/";
  c.expires = base::Time::Unix(1700000000, 0);
  c.max_age = 5400;
  c.http_only = true;
  c.secure = true;
  c.same_site = SameSite::kStrict;
  EXPECT_EQ(c.String(),
            "__Host-s=abc; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=5400; "
            "HttpOnly; Secure; SameSite=Strict");
  c.max_age = -1;
  c.value = "";
  c.same_site = SameSite::kLax;
  // One second past the epoch is not the zero time, so Expires is still written.
  c.expires = base::Time::Unix(1, 0);
  EXPECT_EQ(c.String(),
            "__Host-s=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; "
            "Secure; SameSite=Lax");
}

TEST(CookieTest, ReadsEveryHeaderLineSkippingBadParts) {
  Header h;
  // The space in "bad name" and the backslash in c's value get those two parts skipped, while d is
  // kept with an empty value.
  h.Add("Cookie", " a=1; bad name=2; b=\"quoted\"; c=x\\y ;d=");
  h.Add("cookie", "a=second");
  auto cookies = ReadCookies(h);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : cookies) got.emplace_back(c.name, c.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "quoted"}, {"d", ""}, {"a", "second"}};
  EXPECT_EQ(got, want);
}

TEST(HeaderTest, CaseInsensitiveAndOrdered) {
  Header h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A").size(), 2u);
  // Set replaces both earlier values, even though the name is spelled in another case.
  h.Set("x-A", "3");
  EXPECT_EQ(h.Values("X-A"), std::vector<std::string>{"3"});
  Response res;
  res.headers.Set("Cache-Control", "no-store");
  PlainError(res, 503, "authentication unavailable");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "authentication unavailable\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // PlainError leaves headers that were set before it in place.
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace skelmir::httpmsg
