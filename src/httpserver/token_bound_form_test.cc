/*
 * Runs TokenBoundFormRequest through a table of token, Sec-Fetch-Site and Origin combinations and
 * compares each verdict with the expected one.
 */
#include "httpserver/token_bound_form.h"

#include <gtest/gtest.h>

namespace skelmir::httpserver {
namespace {

TEST(TokenBoundFormTest, TokenThenFetchSiteThenOrigin) {
  struct Case {
    bool token;
    const char* fetch_site;  // null: absent
    const char* origin;      // null: absent
    bool want;
  };
  // The "null" rows differ only in fetch-site: "same-origin" passes, while an absent value, "none"
  // and "cross-site" fail. "NULL" fails even with "same-origin", because the exception is spelled
  // in lower case.
  const Case cases[] = {
      {false, nullptr, nullptr, false},
      {true, nullptr, nullptr, true},
      {true, " Same-Origin ", nullptr, true},
      {true, "none", nullptr, true},
      {true, "cross-site", nullptr, false},
      {true, "same-site", "https://observe.example.com", false},
      {true, "same-origin", "https://observe.example.com", true},
      {true, nullptr, " HTTPS://Observe.Example.com ", true},
      {true, nullptr, "", true},
      {true, nullptr, "null", false},
      {true, "same-origin", "null", true},
      {true, "none", "null", false},
      {true, "cross-site", "null", false},
      {true, "same-origin", "NULL", false},
      {true, nullptr, "https://evil.example", false},
      {true, nullptr, "https://observe.example.com/path", false},
      {false, "same-origin", "https://observe.example.com", false},
  };
  for (const Case& c : cases) {
    httpmsg::Request req;
    req.method = "POST";
    req.target = "/login/";
    // A null pointer leaves the header out, while "" sets an empty one; the table has an Origin
    // row for each, and both pass.
    if (c.fetch_site != nullptr) req.headers.Set("Sec-Fetch-Site", c.fetch_site);
    if (c.origin != nullptr) req.headers.Set("Origin", c.origin);
    EXPECT_EQ(TokenBoundFormRequest(req, "https://observe.example.com", c.token), c.want)
        << c.token << " " << (c.fetch_site ? c.fetch_site : "-") << " " << (c.origin ? c.origin : "-");
  }
}

}  // namespace
}  // namespace skelmir::httpserver
