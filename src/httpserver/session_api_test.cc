/*
 * Sends whole HTTP requests to the session and password endpoints and checks the status, body and
 * cookies that come back. A test provisions its users, signs in through the fixture, and reuses
 * the cookie and CSRF tokens from that answer in later requests. Some tokens are also computed
 * directly with websec, to check what the server returned or to present one made for a particular
 * purpose. Within a test the requests share one server state, so their order matters: a sign-out
 * or password change alters what the following requests see.
 */
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "httpserver/httpserver_testutil.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::kOrigin;
using testing::kPassword;
using testing::Problem;
using testing::ServerTest;

// The cookie value set by an answer ("" when none).
std::string SessionCookie(const httpcore::ClientResponse& res) {
  std::string line = res.headers.Get("Set-Cookie");
  std::string prefix = std::string(kSessionCookieName) + "=";
  // A Set-Cookie line for another cookie also counts as none, because the name must match up to
  // the "=".
  if (!line.starts_with(prefix)) return "";
  // For "__Host-skelmir_session=abc; Path=/" the prefix is 23 characters and the ";" is at 26, so
  // 3 characters are taken. Without a ";" the count becomes huge and substr stops at the end of
  // the line.
  return line.substr(prefix.size(), line.find(';') - prefix.size());
}

// What a sign-in leaves for later requests. `cookie` holds name and value together, ready to be
// sent as a Cookie header.
struct SignedIn {
  std::string cookie;  // "__Host-skelmir_session=<token>"
  std::string csrf;
  // Empty unless the user was provisioned with a forced change.
  std::string change_csrf;
};

class SessionApiTest : public ServerTest {
 protected:
  // Users share kPassword, so Login needs no more than a name. A failing ASSERT returns from this
  // helper but does not stop the calling test.
  void AddUser(const std::string& name, bool must_change) {
    auto user = identity_->ProvisionUser(base::Context(), name, name + "@example.com", "User " + name,
                                         kPassword, must_change);
    ASSERT_TRUE(user.has_value()) << user.error().message();
  }

  // Returns the raw answer without checking it, so that refusals can be tested too. The origin
  // defaults to the server's own.
  httpcore::ClientResponse PostLogin(const std::string& body, const std::string& origin = kOrigin) {
    return Do({"POST", "/api/v1/session", {{"Origin", origin}}, body});
  }

  // Uses EXPECT because ASSERT works only in functions that return void. After a failure the
  // caller still gets a SignedIn, with whatever could be read.
  SignedIn Login(const std::string& name) {
    auto res = PostLogin("{\"identifier\":\"" + name + "\",\"password\":\"" + kPassword + "\"}");
    EXPECT_EQ(res.status, 200) << res.body;
    SignedIn s;
    s.cookie = std::string(kSessionCookieName) + "=" + SessionCookie(res);
    auto doc = base::JsonDocument::Parse(res.body);
    EXPECT_TRUE(doc.has_value());
    // The EXPECT above does not stop the function, so this guard keeps a failed parse from being
    // dereferenced.
    if (doc) {
      // Unknown members are ignored because the answer also carries the user's names and id.
      // `password_change_csrf` may be absent, as it is for carol, and its string then stays empty.
      auto read = base::ReadJsonObject(doc->root(), {{"csrf_token", base::JsonInto(&s.csrf)},
                                                     {"password_change_csrf", base::JsonInto(&s.change_csrf)}},
                                       base::JsonObjectRules::IgnoreUnknown());
      EXPECT_TRUE(read.has_value());
    }
    return s;
  }
};

TEST_F(SessionApiTest, LoginAnswersAndRefusals) {
  AddUser("alice", false);
  auto res = PostLogin("{\"identifier\":\"alice\",\"password\":\"" + std::string(kPassword) + "\"}");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string token = SessionCookie(res);
  ASSERT_FALSE(token.empty());
  EXPECT_NE(res.headers.Get("Set-Cookie").find("; Path=/; Expires="), std::string::npos);
  EXPECT_NE(res.headers.Get("Set-Cookie").find("HttpOnly; Secure; SameSite=Strict"), std::string::npos);
  // Computed from the cookie's token, so comparing it with the body shows that the returned CSRF
  // token belongs to this very session.
  auto csrf = websec::CSRFToken(token, websec::kPurposeSessionDelete);
  ASSERT_TRUE(csrf.has_value());
  // The user id is generated, so the body is checked on both sides of it. The tail also fixes the
  // member order and shows that no `password_change_csrf` appears between the last two members.
  EXPECT_TRUE(res.body.starts_with("{\"user_id\":\"")) << res.body;
  EXPECT_TRUE(res.body.ends_with("\",\"username\":\"alice\",\"display_name\":\"User alice\","
                                 "\"csrf_token\":\"" + *csrf + "\",\"password_change_required\":false}\n"))
      << res.body;

  // The first two rows expect the same status and title, which keeps unknown accounts
  // indistinguishable from wrong passwords. The loop also requires that no refusal sets a cookie.
  struct Case {
    const char* name;
    std::string body;
    std::string origin;
    int status;
    const char* title;
  } cases[] = {
      {"wrong password", "{\"identifier\":\"alice\",\"password\":\"wrong password here\"}", kOrigin,
       401, "invalid credentials"},
      {"unknown user", "{\"identifier\":\"bob\",\"password\":\"wrong password here\"}", kOrigin, 401,
       "invalid credentials"},
      {"cross-site", "{}", "https://evil.example", 403, "same-origin request required"},
      {"extra member", "{\"identifier\":\"alice\",\"password\":\"x\",\"remember\":true}", kOrigin,
       400, "invalid session request"},
      {"two values", "{}{}", kOrigin, 400, "invalid session request"},
      {"empty", "", kOrigin, 400, "invalid session request"},
  };
  for (const Case& c : cases) {
    auto r = PostLogin(c.body, c.origin);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, Problem(c.title, c.status)) << c.name;
    EXPECT_EQ(r.headers.Get("Set-Cookie"), "") << c.name;
  }
}

TEST_F(SessionApiTest, LogoutNeedsTheSessionCSRFToken) {
  AddUser("carol", false);
  SignedIn s = Login("carol");
  // Cuts the bare token out of "name=token". The result is a genuine token of this session, so the
  // refusal below can only come from its purpose.
  auto other_purpose = websec::CSRFToken(s.cookie.substr(s.cookie.find('=') + 1),
                                         websec::kPurposeQueryExecute);
  ASSERT_TRUE(other_purpose.has_value());
  // The rows run in order against one session. The first three must leave it alive, "signed out"
  // ends it, and "again" is meaningful only after that.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no cookie", {{"Origin", kOrigin}, {"X-CSRF-Token", s.csrf}}, 403},
      {"other purpose", {{"Origin", kOrigin}, {"Cookie", s.cookie}, {"X-CSRF-Token", *other_purpose}}, 403},
      {"cross-site", {{"Origin", "https://evil.example"}, {"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}}, 403},
      {"signed out", {{"Origin", kOrigin}, {"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}}, 204},
      // The session is gone from the store; the cookie and token still sign out.
      {"again", {{"Origin", kOrigin}, {"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}}, 204},
  };
  for (const Case& c : cases) {
    auto r = Do({"DELETE", "/api/v1/session", c.headers, ""});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The cookie must be cleared even when the store had no session left to revoke.
    if (c.status == 204) {
      EXPECT_NE(r.headers.Get("Set-Cookie").find("Max-Age=0"), std::string::npos) << c.name;
    }
  }
}

TEST_F(SessionApiTest, ForcedPasswordChangeGatesUntilChanged) {
  AddUser("dave", true);
  SignedIn s = Login("dave");
  ASSERT_FALSE(s.change_csrf.empty());
  // Sends the origin and dave's cookie with each request. An empty `csrf` leaves the header out
  // altogether.
  auto with_session = [&](std::string method, std::string target, std::string body = "",
                          std::string csrf = "") {
    httpcore::ClientRequest r{std::move(method), std::move(target),
                              {{"Origin", kOrigin}, {"Cookie", s.cookie}}, std::move(body)};
    if (!csrf.empty()) r.headers.emplace_back("X-CSRF-Token", csrf);
    return Do(r);
  };
  // "/nowhere" is redirected too instead of answering 404, so the gate acts before an unknown path
  // is reported.
  for (const char* target : {"/app/", "/login/", "/nowhere"}) {
    auto r = with_session("GET", target);
    EXPECT_EQ(r.status, 303) << target;
    EXPECT_EQ(r.headers.Get("Location"), "/account/password/") << target;
  }
  // API calls get a 403 problem here where pages get a redirect.
  auto api = with_session("POST", "/api/v1/query", "{}");
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(api.body, Problem("password change required", 403));
  EXPECT_EQ(with_session("GET", "/healthz").status, 200);
  EXPECT_EQ(with_session("GET", "/offline/").status, 200);
  EXPECT_EQ(with_session("GET", "/manifest.webmanifest").status, 200);
  EXPECT_EQ(with_session("GET", "/assets/site.css").status, 404);  // passes the gate
  // Paths are open as the router reads them: an escaped letter is the
  // letter, an escaped "/" stays inside its segment.
  EXPECT_EQ(with_session("GET", "/%68ealthz").status, 200);
  // With its slashes escaped this path is a single segment, so it must not be taken for the
  // session endpoint.
  EXPECT_EQ(with_session("POST", "/api%2Fv1%2Fsession", "{}").status, 403);
  EXPECT_EQ(with_session("GET", "/assets%2Fsite.css").status, 303);

  auto body = [](const std::string& current, const std::string& next) {
    return "{\"current_password\":\"" + current + "\",\"new_password\":\"" + next + "\"}";
  };
  // The passwords are acceptable, as the later successful call shows, so the missing token alone
  // causes this 403.
  auto no_token = with_session("POST", "/api/v1/account/password", body(kPassword, "a brand new passphrase"));
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(no_token.body, Problem("password change authorization required", 403));
  // Reusing the current password is refused. The session and its token survive the refusal, since
  // the next call succeeds with both.
  auto same = with_session("POST", "/api/v1/account/password", body(kPassword, kPassword), s.change_csrf);
  EXPECT_EQ(same.status, 422);
  EXPECT_EQ(same.body, Problem("password change rejected", 422));
  auto changed = with_session("POST", "/api/v1/account/password",
                              body(kPassword, "a brand new passphrase"), s.change_csrf);
  EXPECT_EQ(changed.status, 204) << changed.body;
  EXPECT_NE(changed.headers.Get("Set-Cookie").find("Max-Age=0"), std::string::npos);

  // The old session no longer signs in: the gate does not apply any more.
  auto after = with_session("GET", "/app/");
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(after.headers.Get("Location"), "/login/");
  // A user without a forced change may not use the endpoint.
  AddUser("erin", false);
  SignedIn e = Login("erin");
  // Erin's token is made for the right purpose and her session is live, so the refusal rests on
  // her not being under a forced change.
  auto token = websec::CSRFToken(e.cookie.substr(e.cookie.find('=') + 1), websec::kPurposePasswordChange);
  ASSERT_TRUE(token.has_value());
  auto voluntary = Do({"POST", "/api/v1/account/password",
                       {{"Origin", kOrigin}, {"Cookie", e.cookie}, {"X-CSRF-Token", *token}},
                       body(kPassword, "another new passphrase")});
  EXPECT_EQ(voluntary.status, 403);
  EXPECT_EQ(voluntary.body, Problem("password change authorization required", 403));
}

}  // namespace
}  // namespace skelmir::httpserver
