/*
 * Checks the token functions and the origin check from the outside, with fixed inputs and no
 * server. The token tests compare against an HMAC computed separately, then alter one input at a
 * time. The origin tests run a table of header combinations against one public origin, then vary
 * the public origin itself.
 */
#include "web/websec/websec.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"

namespace skelmir::websec {
namespace {

const std::string kKey = "session-token-0123456789abcdefghijklmnopq";

TEST(CSRFTest, TokenIsHmacOfPurposeKeyedBySession) {
  auto token = CSRFToken(kKey, kPurposeSessionDelete);
  ASSERT_TRUE(token.has_value());
  base::Sha256Digest mac = base::HmacSha256(kKey, "session:delete");
  EXPECT_EQ(*token, base::Base64UrlEncode(std::span<const uint8_t>(mac)));
  // A 32-byte digest is 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(token->size(), 43u);

  EXPECT_TRUE(VerifyCSRF(kKey, kPurposeSessionDelete, *token));
  // From here each check changes a single input: the purpose, the key, one character, then the
  // length.
  EXPECT_FALSE(VerifyCSRF(kKey, kPurposeQueryExecute, *token));
  EXPECT_FALSE(VerifyCSRF(kKey + "x", kPurposeSessionDelete, *token));
  std::string changed = *token;
  // Picks a replacement that is sure to differ, whatever the token holds at this position.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(VerifyCSRF(kKey, kPurposeSessionDelete, changed));
  EXPECT_FALSE(VerifyCSRF(kKey, kPurposeSessionDelete, token->substr(0, 42)));
  EXPECT_FALSE(VerifyCSRF(kKey, kPurposeSessionDelete, ""));
}

TEST(CSRFTest, RefusesWeakInput) {
  // The key is one byte too short and the long purpose one byte too long. The string with NUL is
  // given its length, as it would otherwise end at "a" and be valid.
  for (auto [key, purpose] :
       std::vector<std::pair<std::string, std::string>>{{std::string(15, 'k'), "p"},
                                                        {kKey, ""},
                                                        {kKey, std::string(129, 'p')},
                                                        {kKey, std::string("a\0b", 3)},
                                                        {kKey, "a\rb"},
                                                        {kKey, "a\nb"}}) {
    auto token = CSRFToken(key, purpose);
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().Is(ErrInvalidCSRFInput));
    // The presented text has the length of a real token, so the refusal comes from the invalid
    // input and not from a length mismatch.
    EXPECT_FALSE(VerifyCSRF(key, purpose, std::string(43, 'A')));
  }
  // Both limits are inclusive: exactly 16 key bytes and 128 purpose bytes pass.
  EXPECT_TRUE(CSRFToken(std::string(16, 'k'), std::string(128, 'p')).has_value());
}

TEST(SameOriginTest, Table) {
  const std::string kPublic = "https://observe.example.com";
  // A null pointer leaves the header out altogether. Rows with a bare "?" or "#" show that an
  // empty query or fragment still counts as one. The rows with neither header differ only in
  // method, which then decides alone.
  struct Case {
    const char* method;
    const char* fetch_site;  // nullptr: absent
    const char* origin;      // nullptr: absent
    bool want;
  } cases[] = {
      {"POST", nullptr, "https://observe.example.com", true},
      {"POST", nullptr, "HTTPS://Observe.Example.COM", true},
      {"POST", nullptr, "  https://observe.example.com  ", true},
      {"POST", "same-origin", "https://observe.example.com", true},
      {"POST", " Same-Origin ", nullptr, true},
      {"POST", "none", nullptr, true},
      {"POST", "cross-site", "https://observe.example.com", false},
      {"POST", "same-site", "https://observe.example.com", false},
      {"GET", "cross-site", nullptr, false},
      {"POST", nullptr, "https://observe.example.com/", false},
      {"POST", nullptr, "https://observe.example.com?", false},
      {"POST", nullptr, "https://observe.example.com#", false},
      {"POST", nullptr, "https://observe.example.com?a=1", false},
      {"POST", nullptr, "https://user@observe.example.com", false},
      {"POST", nullptr, "null", false},
      {"POST", nullptr, "http://observe.example.com", false},
      {"POST", nullptr, "https://observe.example.com:8443", false},
      {"POST", nullptr, "https://evil.example.com", false},
      {"POST", nullptr, "https://observe.example.com.evil.com", false},
      {"POST", nullptr, "https://obs erve.example.com", false},
      {"POST", nullptr, nullptr, false},
      {"PUT", nullptr, nullptr, false},
      {"GET", nullptr, nullptr, true},
      {"HEAD", nullptr, nullptr, true},
      {"OPTIONS", nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    httpmsg::Request req;
    req.method = c.method;
    if (c.fetch_site) req.headers.Add("Sec-Fetch-Site", c.fetch_site);
    if (c.origin) req.headers.Add("Origin", c.origin);
    EXPECT_EQ(SameOrigin(req, kPublic), c.want)
        << c.method << " " << (c.fetch_site ? c.fetch_site : "-") << " "
        << (c.origin ? c.origin : "-");
  }
}

TEST(SameOriginTest, PublicOriginMustBeBare) {
  httpmsg::Request req;
  req.method = "POST";
  req.headers.Add("Origin", "https://observe.example.com");
  // In order: a path, no scheme, user information, an empty query, and no host.
  for (const char* bad :
       {"https://observe.example.com/", "observe.example.com", "https://u@observe.example.com",
        "https://observe.example.com?", "https://"}) {
    EXPECT_FALSE(SameOrigin(req, bad)) << bad;
  }
  // Set replaces the earlier Origin. The port is part of the comparison, so it passes here because
  // both sides name 8443.
  req.headers.Set("Origin", "https://observe.example.com:8443");
  EXPECT_TRUE(SameOrigin(req, "https://observe.example.com:8443"));
}

}  // namespace
}  // namespace skelmir::websec
