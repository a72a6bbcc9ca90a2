/*
 * Exercises the push subscription endpoints over HTTP against a server restarted with push
 * switched on. SetUp provisions alice and bob, each with an organization of their own, and signs
 * both in; alice acts as the owner and bob as the outsider. Body builds the JSON, Call sends it
 * with a chosen cookie, token and origin, and Save, Status and Delete are shortcuts for alice's
 * valid session. The tests cover the order of the checks, the life of one subscription, and the
 * key material and endpoint count that saving refuses.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/p256.h"
#include "httpserver/httpserver_testutil.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::kOrigin;
using testing::kPassword;
using testing::Problem;
using testing::ServerTest;

// Accepts each item and drops it. The handlers only need a non-null dispatcher to count push as
// configured.
struct NullDispatcher final : PushDispatcher {
  bool Enqueue(std::string_view) override { return true; }
};

// A browser subscription's key material as the page sends it.
std::string BrowserP256dh() {
  // Thirty-one zero bytes and a final 7 form a fixed 32-byte private scalar, so repeated calls
  // give the same valid point and two saves can carry identical keys.
  return base::Base64UrlEncode(*base::P256PublicPoint(std::string(31, '\0') + "\x07"));
}
// Sixteen bytes before encoding, exactly the length DecodeKeys demands.
const std::string kAuth = base::Base64UrlEncode(std::string(16, 'a'));
const std::string kEndpoint = "https://push.example.com/wpush/v2/abc";

class PushApiTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Configure(true);
    auto alice = identity_->ProvisionUser(base::Context(), "alice", "alice@example.com", "Alice",
                                          kPassword, false);
    ASSERT_TRUE(alice.has_value()) << alice.error().message();
    organization_ = alice->organization.id;
    // Bob is a valid, signed-in user with no access to alice's organization, which lets a test
    // reach the permission check and fail there.
    ASSERT_TRUE(identity_->ProvisionUser(base::Context(), "bob", "bob@example.com", "Bob", kPassword, false));
    cookie_ = SignIn("alice");
    bob_cookie_ = SignIn("bob");
  }

  // Restarts the server with or without push. The public key and the dispatcher are set together,
  // and with false both keep their defaults, which the handlers answer with 404.
  void Configure(bool push) {
    Options options = testing::ValidOptions();
    if (push) {
      options.push_public_key = BrowserP256dh();
      options.push_dispatcher = &dispatcher_;
    }
    Restart(options);
  }

  std::string SignIn(const std::string& name) {
    auto res = Do({"POST", "/api/v1/session", {{"Origin", kOrigin}},
                   "{\"identifier\":\"" + name + "\",\"password\":\"" + kPassword + "\"}"});
    EXPECT_EQ(res.status, 200);
    std::string line = res.headers.Get("Set-Cookie");
    // Keeps the "name=value" part before the attributes, which is the form a Cookie request header
    // takes.
    return line.substr(0, line.find(';'));
  }

  static std::string Csrf(const std::string& cookie, const char* purpose = websec::kPurposePushManage) {
    // The token is derived from the cookie's value alone, so the name and the first "=" are cut
    // off.
    return *websec::CSRFToken(cookie.substr(cookie.find('=') + 1), purpose);
  }

  std::string Body(const std::string& endpoint = kEndpoint, const std::string& p256dh = BrowserP256dh(),
                   const std::string& auth = kAuth, const std::string& org = "") {
    // An empty org stands for alice's organization, because a default argument cannot read a
    // member. The parts are inserted without JSON escaping, so they must hold no quotes or
    // backslashes.
    return "{\"organization_id\":\"" + (org.empty() ? organization_ : org) + "\",\"endpoint\":\"" +
           endpoint + "\",\"keys\":{\"p256dh\":\"" + p256dh + "\",\"auth\":\"" + auth + "\"}}";
  }

  httpcore::ClientResponse Call(const std::string& method, const std::string& path, const std::string& body,
                                const std::string& cookie, const std::string& csrf,
                                const std::string& origin = kOrigin) {
    httpcore::ClientRequest r{method, path, {{"Origin", origin}}, body};
    // An empty cookie or token leaves its header out altogether, which is how tests ask for a
    // signed-out request or one without CSRF.
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    if (!csrf.empty()) r.headers.emplace_back("X-CSRF-Token", csrf);
    return Do(r);
  }
  httpcore::ClientResponse Save(const std::string& body) {
    return Call("POST", "/api/v1/push/subscription", body, cookie_, Csrf(cookie_));
  }
  httpcore::ClientResponse Status(const std::string& body) {
    return Call("POST", "/api/v1/push/subscription/status", body, cookie_, Csrf(cookie_));
  }
  httpcore::ClientResponse Delete(const std::string& body) {
    return Call("DELETE", "/api/v1/push/subscription", body, cookie_, Csrf(cookie_));
  }

  NullDispatcher dispatcher_;
  std::string organization_;
  std::string cookie_;
  std::string bob_cookie_;
};

TEST_F(PushApiTest, NotConfiguredAnswers404Everywhere) {
  Configure(false);
  for (auto [method, path] : {std::pair{"POST", "/api/v1/push/subscription"},
                              std::pair{"POST", "/api/v1/push/subscription/status"},
                              std::pair{"DELETE", "/api/v1/push/subscription"}}) {
    // Foreign origin, no session, empty body and no token: each later check would refuse this
    // request, so a 404 proves that configuration is checked first.
    auto res = Call(method, path, "", "", "", "https://elsewhere.example");
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, Problem("Web Push is not configured", 404)) << path;
  }
}

// Most cases spoil one thing in an otherwise valid request, so the title shows which check refused
// it. The unknown organization expects 403 and not 400, because permission is decided before the
// organization is validated. The oversized case holds 8192 filler characters, so together with the
// rest of the JSON it must exceed the limit of 8192 bytes.
TEST_F(PushApiTest, GateOrder) {
  const std::string path = "/api/v1/push/subscription";
  struct Case {
    std::string name, body, cookie, csrf, origin;
    int status;
    std::string title;
  } cases[] = {
      {"cross origin", Body(), cookie_, Csrf(cookie_), "https://elsewhere.example", 403,
       "same-origin request required"},
      {"no session", Body(), "", "", kOrigin, 401, "authentication required"},
      {"empty body", "", cookie_, Csrf(cookie_), kOrigin, 400, "invalid push subscription request"},
      {"two values", Body() + Body(), cookie_, Csrf(cookie_), kOrigin, 400, "invalid push subscription request"},
      {"unknown member", "{\"organization_id\":\"" + organization_ + "\",\"x\":1}", cookie_, Csrf(cookie_),
       kOrigin, 400, "invalid push subscription request"},
      {"too large", Body(kEndpoint + "?" + std::string(8192, 'q')), cookie_, Csrf(cookie_), kOrigin, 400,
       "invalid push subscription request"},
      {"other organization", Body(), bob_cookie_, Csrf(bob_cookie_), kOrigin, 403, "incident access denied"},
      {"unknown organization", Body(kEndpoint, BrowserP256dh(), kAuth, "org_missing"), cookie_, Csrf(cookie_),
       kOrigin, 403, "incident access denied"},
      {"no CSRF", Body(), cookie_, "", kOrigin, 403, "valid push CSRF token required"},
      {"CSRF of another purpose", Body(), cookie_, Csrf(cookie_, websec::kPurposeIncidentsManage), kOrigin,
       403, "valid push CSRF token required"},
      {"CSRF of another session", Body(), cookie_, Csrf(bob_cookie_), kOrigin, 403,
       "valid push CSRF token required"},
  };
  for (const auto& c : cases) {
    auto res = Call("POST", path, c.body, c.cookie, c.csrf, c.origin);
    EXPECT_EQ(res.status, c.status) << c.name;
    // Several checks share status 403, so only the title tells them apart.
    EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.name;
  }
}

// Follows one subscription from saving to a second deletion. Each step relies on the state left by
// the one before, so the order of the calls matters.
TEST_F(PushApiTest, SaveStatusDelete) {
  auto first = Save(Body());
  ASSERT_EQ(first.status, 201) << first.body;
  // Saving the same endpoint and keys again succeeds and returns the first id instead of creating
  // another subscription.
  auto again = Save(Body());
  ASSERT_EQ(again.status, 201);
  EXPECT_EQ(again.body, first.body);  // same subscription
  EXPECT_TRUE(first.body.starts_with("{\"id\":\"push_")) << first.body;

  // Status and deletion need no keys.
  const std::string bare = "{\"organization_id\":\"" + organization_ + "\",\"endpoint\":\"" + kEndpoint + "\"}";
  auto status = Status(bare);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"subscribed\":true}\n");
  auto deleted = Delete(bare);
  EXPECT_EQ(deleted.status, 200);
  // False because the deleted subscription was the only one.
  EXPECT_EQ(deleted.body, "{\"remaining\":false}\n");
  EXPECT_EQ(Status(bare).body, "{\"subscribed\":false}\n");
  // Deleting again is an error and not a silent success, while the status request above still
  // answers 200.
  auto missing = Delete(bare);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Problem("push subscription not found", 404));

  // Plain http passes the gate, as the body is well-formed JSON, and is refused afterwards by
  // endpoint validation; hence 422 and not 400.
  const std::string bad_endpoint = "{\"organization_id\":\"" + organization_ + "\",\"endpoint\":\"http://x.y/\"}";
  EXPECT_EQ(Status(bad_endpoint).body, Problem("push subscription rejected", 422));
  EXPECT_EQ(Delete(bad_endpoint).body, Problem("push subscription rejected", 422));
}

TEST_F(PushApiTest, SaveRefusesBadMaterial) {
  std::string point = base::Base64UrlDecode(BrowserP256dh()).value();
  std::string off_curve = point;
  // Byte 64 is the last of the 65. Flipping its lowest bit keeps the length right but leaves the
  // curve, so only the point check can refuse it.
  off_curve[64] ^= 1;
  std::string standard = base::Base64Encode(point);  // may hold "+" or "/" and padding
  struct Case {
    std::string name, endpoint, p256dh, auth;
  } cases[] = {
      {"padded", kEndpoint, BrowserP256dh() + "=", kAuth},
      {"standard alphabet", kEndpoint, standard, kAuth},
      {"64 bytes", kEndpoint, base::Base64UrlEncode(point.substr(0, 64)), kAuth},
      {"off curve", kEndpoint, base::Base64UrlEncode(off_curve), kAuth},
      {"short auth", kEndpoint, BrowserP256dh(), base::Base64UrlEncode(std::string(15, 'a'))},
      {"endpoint", "https://localhost/x", BrowserP256dh(), kAuth},
  };
  // Each case has a valid session, token and JSON shape and spoils one part of the material, so
  // the 422 comes from the save handler and not from the gate. The padded and standard forms carry
  // the right bytes in the wrong encoding: 65 bytes leave two over after 21 groups of three, so
  // standard Base64 ends in one "=".
  for (const auto& c : cases) {
    auto res = Save(Body(c.endpoint, c.p256dh, c.auth));
    EXPECT_EQ(res.status, 422) << c.name;
    EXPECT_EQ(res.body, Problem("push subscription rejected", 422)) << c.name;
  }
  // The store's limit of eight endpoints per user and organization.
  for (int i = 0; i < 8; ++i) {
    // The refused saves above stored nothing, so the endpoints ending in 0 to 7 use up the limit
    // exactly.
    ASSERT_EQ(Save(Body(kEndpoint + std::to_string(i))).status, 201) << i;
  }
  // A ninth, different endpoint; repeating one of the eight would not test the limit, since a
  // known subscription can be saved again.
  EXPECT_EQ(Save(Body(kEndpoint + "9")).status, 422);
}

}  // namespace
}  // namespace skelmir::httpserver
