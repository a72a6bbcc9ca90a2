/*
 * Drives the sign-in, password-change, sign-out and landing pages over requests to a test server
 * and checks status, redirect, cookies and page text. A test opens the sign-in page, keeps its
 * hidden token and cookie as a LoginVisit, posts them back with PostLogin, and carries the
 * resulting session cookie in a Browser for later requests. The fixture restarts the server on its
 * own fake clock, so cookie dates can be compared exactly. The last two tests go below the pages
 * and call the token functions directly, one with a random source that fails and one with
 * hand-made cookies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "httpserver/page_testutil.h"
#include "httpserver/signin.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;
using testing::FormBody;
using testing::FormValue;
using testing::kOrigin;
using testing::kPassword;
using testing::Problem;

// Must match the sentence on the page letter for letter; the refusal test looks for it inside its
// error paragraph.
constexpr char kExpiredLogin[] =
    "This sign-in form expired or could not be verified. Please try again.";
constexpr char kRefusedLogin[] = "The username or password was not accepted.";
// Has 24 characters, so it meets the 12-character minimum that the password page names, and it
// must stay different from kPassword because reusing the temporary password is refused.
constexpr char kNewPassword[] = "a much longer passphrase";

// An empty needle counts as found, so a check made with one would prove nothing.
bool Contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The Set-Cookie line that sets `name`, "" when none does.
std::string SetCookieLine(const httpcore::ClientResponse& res, const std::string& name) {
  // Several cookies may be set in one response, each on its own header line, so all the values are
  // searched and the first match wins.
  for (const std::string& line : res.headers.Values("Set-Cookie")) {
    // The "=" belongs to the match: without it a cookie whose name merely begins with `name` would
    // be taken.
    if (line.starts_with(name + "=")) return line;
  }
  return "";
}

// Takes what lies between the first "=" and the first ";": in "n=abc; Path=/" these are at 1 and
// 5, which gives 3 characters, "abc". An empty line gives "": `eq` is npos, so eq + 1 wraps to 0
// and the length wraps to npos. That lets callers pass on the "" from SetCookieLine unchecked.
std::string CookieValue(const std::string& line) {
  size_t eq = line.find('=');
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

// A browser at the sign-in page: the form's hidden token and the sign-in
// cookie that came with it.
struct LoginVisit {
  // Token and cookie are kept apart so that a test can spoil one and leave the other as the server
  // sent it.
  std::string token;
  std::string cookie;  // "__Host-skelmir_login_csrf=<value>"
};

// Gives each test a server on a fake clock and helpers that go through the real sign-in form. The
// inherited SignIn is used to set up a user whose password is kPassword; FormSignIn and PostLogin
// then act on that user.
class SigninPagesTest : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // Starts at the present time cut to whole seconds, the precision of an HTTP date.
    clock_.Set(base::Time::Unix(base::RealClock().Now().UTC().Unix(), 0));
    Options options = testing::ValidOptions();
    // The server holds a pointer to the fixture's clock, so the server and the expected Expires
    // value read the same time. The options take effect only through the Restart that follows.
    options.clock = &clock_;
    Restart(options);
  }

  // Reads the token from the body and the cookie from the headers independently, so comparing the
  // two is a real check. A page that set no sign-in cookie gives an empty cookie string, not
  // "name=".
  LoginVisit Visit(const httpcore::ClientResponse& page) {
    std::string line = SetCookieLine(page, kLoginCSRFCookieName);
    return {FormValue(page.body, "csrf_token"),
            line.empty() ? "" : std::string(kLoginCSRFCookieName) + "=" + CookieValue(line)};
  }

  // Every call fetches a new page and so a new token and cookie pair; tests that need two
  // different tokens call it twice.
  LoginVisit OpenLogin() {
    auto page = Do({"GET", "/login/", {}, ""});
    EXPECT_EQ(page.status, 200);
    return Visit(page);
  }

  // Posts the sign-in form from `visit` as a same-origin browser would;
  // `headers` replace or add.
  httpcore::ClientResponse PostLogin(const LoginVisit& visit, const std::string& identifier,
                                     const std::string& password,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::string body = "") {
    // An empty `body` means the ordinary three-field form. When a body is given, `identifier`,
    // `password` and the visit's token are not used, and only its cookie still is.
    if (body.empty()) {
      body = FormBody({{"csrf_token", visit.token}, {"identifier", identifier}, {"password", password}});
    }
    // The sign-in cookie travels as an explicit header because the Browser passed to PostForm is
    // an empty one, without a session.
    headers.insert(headers.begin(), {"Cookie", visit.cookie});
    return PostForm("/login/", Browser{}, body, std::move(headers));
  }

  // Signs in through the form and returns the browser holding the session.
  Browser FormSignIn(const std::string& username, const std::string& password) {
    // Opens a page of its own, so callers need no LoginVisit. The status check does not stop the
    // test: after a refused sign-in the returned browser has an empty session token.
    auto res = PostLogin(OpenLogin(), username, password);
    EXPECT_EQ(res.status, 303) << res.body;
    Browser browser;
    browser.session_token = CookieValue(SetCookieLine(res, kSessionCookieName));
    browser.cookie = std::string(kSessionCookieName) + "=" + browser.session_token;
    return browser;
  }

  base::FakeClock clock_;
};

TEST_F(SigninPagesTest, LoginPageSetsCookieEqualToHiddenToken) {
  auto page = Do({"GET", "/login/", {}, ""});
  ASSERT_EQ(page.status, 200);
  std::string line = SetCookieLine(page, kLoginCSRFCookieName);
  std::string token = FormValue(page.body, "csrf_token");
  // 32 bytes are 256 bits; at 6 bits a character, base64 without padding needs 43 characters.
  EXPECT_EQ(token.size(), 43u);
  // The whole line is compared, so attribute order counts too. Expires is the fake clock's time
  // plus the same 600 seconds that Max-Age gives. The "__Host-" prefix obliges the cookie to be
  // Secure, to have Path=/ and to have no Domain, or browsers reject it.
  EXPECT_EQ(line, std::string(kLoginCSRFCookieName) + "=" + token + "; Path=/; Expires=" +
                      clock_.Now().Add(600 * base::kSecond).FormatHTTPDate() +
                      "; Max-Age=600; HttpOnly; Secure; SameSite=Strict");
  EXPECT_TRUE(Contains(page.body, "<title>Sign in — Dovrane Skelmir</title>"));
  EXPECT_TRUE(Contains(page.body, "<link rel=\"canonical\" href=\"" + std::string(kOrigin) + "/login/\">"));
  EXPECT_TRUE(Contains(page.body, "<code>skelmir admin bootstrap</code>"));
  EXPECT_TRUE(Contains(page.body, "<form method=\"post\" action=\"/login/\">"));
  EXPECT_FALSE(Contains(page.body, "form-error"));

  // Every rendering makes a new token; the query string is not read.
  auto again = Do({"GET", "/login/?password=changed", {}, ""});
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(FormValue(again.body, "csrf_token"), token);
}

TEST_F(SigninPagesTest, SignInSetsSessionAndExpiresTheSignInCookie) {
  // Only sets up the user; the browser it returns is dropped, so the session checked below comes
  // from the form alone.
  SignIn("alice");
  LoginVisit visit = OpenLogin();
  auto res = PostLogin(visit, "alice", kPassword);
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.headers.Get("Location"), "/app/");
  // The emptied cookie repeats Path=/ and the name, since a browser replaces a stored cookie only
  // when name, domain and path agree.
  EXPECT_EQ(SetCookieLine(res, kLoginCSRFCookieName),
            std::string(kLoginCSRFCookieName) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  Browser browser;
  browser.session_token = CookieValue(SetCookieLine(res, kSessionCookieName));
  browser.cookie = std::string(kSessionCookieName) + "=" + browser.session_token;
  EXPECT_EQ(Get("/app/", browser).status, 200);
  // Signed in, the landing and sign-in pages lead into the application.
  for (const char* path : {"/", "/login/"}) {
    auto page = Get(path, browser);
    EXPECT_EQ(page.status, 303) << path;
    EXPECT_EQ(page.headers.Get("Location"), "/app/") << path;
  }
}

TEST_F(SigninPagesTest, UnverifiedSignInFormsAreRefusedWithAFreshForm) {
  SignIn("alice");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool drop_cookie = false;
    std::string token;  // replaces the form's token when set
    std::string body;   // replaces the whole body when set
  };
  // Each case spoils one thing in a request that would otherwise pass. An empty Sec-Fetch-Site
  // stands for a browser that sends none. "null" is compared exactly, so "NULL" is treated as an
  // ordinary origin and fails the same-origin check.
  std::vector<Case> cases = {
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}}},
      {"opaque origin, no fetch-site", {{"Origin", "null"}, {"Sec-Fetch-Site", ""}}},
      {"upper-case NULL origin", {{"Origin", "NULL"}}},
      {"foreign origin", {{"Origin", "https://evil.example.com"}}},
      {"origin with a path", {{"Origin", std::string(kOrigin) + "/login/"}}},
      {"no sign-in cookie", {}, true},
      {"empty token", {}, false, "-"},
      {"padded token", {}, false, "+pad"},
      {"token of another rendering", {}, false, "other"},
      {"extra field", {}, false, "", "csrf_token=x&identifier=alice&password=p&remember=1"},
      {"missing token field", {}, false, "", "identifier=alice&password=p"},
      {"multipart body", {{"Content-Type", "multipart/form-data; boundary=x"}}},
  };
  for (Case& c : cases) {
    LoginVisit visit = OpenLogin();
    if (c.drop_cookie) visit.cookie = "";
    // "-", "+pad" and "other" are markers, not tokens: they empty the token, add a "=" to it, or
    // swap in the token of a second page while the first page's cookie stays.
    if (c.token == "-") visit.token = "";
    if (c.token == "+pad") visit.token += "=";
    if (c.token == "other") visit.token = OpenLogin().token;
    std::string body = c.body;
    // "csrf_token=" is 11 characters long, so at + 11 is the placeholder x. Putting in the real
    // token leaves the extra field as the only fault; the body without a token field has no
    // placeholder and stays as it is.
    if (size_t at = body.find("csrf_token=x"); at != std::string::npos) {
      body.replace(at + 11, 1, visit.token);
    }
    auto res = PostLogin(visit, "alice", kPassword, c.headers, body);
    // 403 and not 401, even where the body carries a password that is not alice's: the form is
    // judged before the credentials.
    EXPECT_EQ(res.status, 403) << c.name;
    EXPECT_TRUE(Contains(res.body, "<p class=\"form-error\" role=\"alert\">" + std::string(kExpiredLogin) +
                                       "</p>"))
        << c.name;
    EXPECT_EQ(SetCookieLine(res, kSessionCookieName), "") << c.name;
    // The answer is a fresh form: its cookie and hidden token match.
    LoginVisit fresh = Visit(res);
    // Also fails when the answer has neither cookie nor token, because Visit then gives "" while
    // the right side still reads "name=".
    EXPECT_EQ(fresh.cookie, std::string(kLoginCSRFCookieName) + "=" + fresh.token) << c.name;
  }
}

TEST_F(SigninPagesTest, SameOriginVariantsAreAccepted) {
  SignIn("alice");
  // Covers the tolerant side of the rule: host and scheme in any case, a fetch-site value of
  // "none", one with spaces and capitals, and a browser that sends neither header. Each variant
  // needs at least one header, as the failure message reads the first.
  const std::vector<std::vector<std::pair<std::string, std::string>>> variants = {
      {{"Origin", "HTTPS://OBSERVE.Example.COM"}},
      {{"Sec-Fetch-Site", "none"}},
      {{"Sec-Fetch-Site", " Same-Origin "}},
      {{"Origin", ""}, {"Sec-Fetch-Site", ""}},
  };
  for (const auto& headers : variants) {
    auto res = PostLogin(OpenLogin(), "alice", kPassword, headers);
    EXPECT_EQ(res.status, 303) << headers.front().first << ": " << headers.front().second;
  }
}

TEST_F(SigninPagesTest, WrongPasswordAnswers401WithAFormThatWorks) {
  SignIn("alice");
  // A known user with a wrong password and an unknown user must get the same status and sentence,
  // so the answer does not tell which names exist.
  for (const char* identifier : {"alice", "nobody"}) {
    auto res = PostLogin(OpenLogin(), identifier, "not the password");
    ASSERT_EQ(res.status, 401) << identifier;
    EXPECT_TRUE(Contains(res.body, kRefusedLogin));
    EXPECT_EQ(SetCookieLine(res, kSessionCookieName), "");
    // The next attempt from the page just shown succeeds without reloading.
    LoginVisit retry = Visit(res);
    // The refused attempt has to bring a matching new pair, or the retry below would end in a 403
    // instead of testing the password.
    ASSERT_EQ(retry.cookie, std::string(kLoginCSRFCookieName) + "=" + retry.token);
    if (std::string(identifier) == "alice") {
      auto ok = PostLogin(retry, "alice", kPassword);
      EXPECT_EQ(ok.status, 303);
      EXPECT_EQ(ok.headers.Get("Location"), "/app/");
    }
  }
}

TEST_F(SigninPagesTest, OneTimePasswordGatesTheApplicationUntilChanged) {
  // The flag lets the user sign in with kPassword but keeps the session away from the application
  // until another password is chosen.
  SignIn("olga", /*must_change_password=*/true);
  auto res = PostLogin(OpenLogin(), "olga", kPassword);
  ASSERT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location"), "/account/password/");
  Browser olga;
  olga.session_token = CookieValue(SetCookieLine(res, kSessionCookieName));
  olga.cookie = std::string(kSessionCookieName) + "=" + olga.session_token;

  for (const char* path : {"/app/", "/login/"}) {
    auto gated = Get(path, olga);
    EXPECT_EQ(gated.status, 303) << path;
    EXPECT_EQ(gated.headers.Get("Location"), "/account/password/") << path;
  }
  auto page = Get("/account/password/", olga);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Contains(page.body, "<title>Choose your password — Dovrane Skelmir</title>"));
  std::string token = FormValue(page.body, "csrf_token");
  // The page's token can be computed from the session and the purpose, unlike the sign-in token,
  // which is random for each rendering.
  EXPECT_EQ(token, CSRF(olga, websec::kPurposePasswordChange));

  auto change = [&](const std::string& csrf, const std::string& current, const std::string& next,
                    const std::string& confirm) {
    return PostForm("/account/password/", olga,
                    FormBody({{"csrf_token", csrf},
                              {"current_password", current},
                              {"new_password", next},
                              {"confirm_password", confirm}}));
  };
  struct Refusal {
    const char* name;
    httpcore::ClientResponse res;
    int status;
    const char* message;
  };
  // All five forms are posted while this array is being filled, in the order written, before the
  // loop checks the first answer. None of them may change the password or end the session, since
  // the later ones and the valid change below reuse the same token and kPassword.
  Refusal refusals[] = {
      {"bad token", change("x", kPassword, kNewPassword, kNewPassword), 403,
       "This password form expired or could not be verified. Please try again."},
      {"mismatch", change(token, kPassword, kNewPassword, "a different passphrase"), 422,
       "The new passwords did not match. Please enter them again."},
      {"same as temporary", change(token, kPassword, kPassword, kPassword), 422,
       "The password could not be changed. Check the temporary password and choose a different "
       "password of at least 12 characters."},
      {"wrong temporary", change(token, "wrong password!", kNewPassword, kNewPassword), 422,
       "The password could not be changed. Check the temporary password and choose a different "
       "password of at least 12 characters."},
      {"too short", change(token, kPassword, "short", "short"), 422,
       "The password could not be changed. Check the temporary password and choose a different "
       "password of at least 12 characters."},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.res.status, r.status) << r.name;
    EXPECT_TRUE(Contains(r.res.body, "<p class=\"form-error\" role=\"alert\">" + std::string(r.message)))
        << r.name;
    // A refusal shows the form with the same token, so the user can correct the entry and post
    // again.
    EXPECT_EQ(FormValue(r.res.body, "csrf_token"), token) << r.name;
  }

  auto changed = change(token, kPassword, kNewPassword, kNewPassword);
  ASSERT_EQ(changed.status, 303) << changed.body;
  EXPECT_EQ(changed.headers.Get("Location"), "/login/?password=changed");
  std::string cleared = SetCookieLine(changed, kSessionCookieName);
  EXPECT_TRUE(Contains(cleared, "Max-Age=0")) << cleared;
  // Every session ended: the old cookie is anonymous now.
  auto after = Get("/app/", olga);
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(after.headers.Get("Location"), "/login/");
  EXPECT_EQ(Do({"GET", "/login/?password=changed", {}, ""}).status, 200);

  // SignIn would not do here, as the password is no longer kPassword. Reaching /app/ with status
  // 200 shows that the gate is gone along with the temporary password.
  Browser renewed = FormSignIn("olga", kNewPassword);
  EXPECT_EQ(Get("/app/", renewed).status, 200);
}

TEST_F(SigninPagesTest, PasswordRoutesForUsersWhoNeedNoChange) {
  Browser alice = SignIn("alice");
  auto page = Get("/account/password/", alice);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.headers.Get("Location"), "/app/");
  auto anonymous = Get("/account/password/", Browser{});
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.headers.Get("Location"), "/login/");

  auto form = [&](const std::string& csrf) {
    return FormBody({{"csrf_token", csrf},
                     {"current_password", kPassword},
                     {"new_password", kNewPassword},
                     {"confirm_password", kNewPassword}});
  };
  // The token is genuine, so what is refused is the change itself: alice has none pending, and the
  // answer is a problem body, not a form.
  auto valid = PostForm("/account/password/", alice, form(CSRF(alice, websec::kPurposePasswordChange)));
  EXPECT_EQ(valid.status, 403);
  EXPECT_EQ(valid.body, Problem("password change authorization required", 403));
  // With a bad token the same user is sent to the sign-in page instead of getting the 403 above.
  auto invalid = PostForm("/account/password/", alice, form("x"));
  EXPECT_EQ(invalid.status, 303);
  EXPECT_EQ(invalid.headers.Get("Location"), "/login/");
  // The password was not changed.
  EXPECT_EQ(FormSignIn("alice", kPassword).session_token.size(), alice.session_token.size());
}

TEST_F(SigninPagesTest, SignOutTwiceWithOneTokenSucceedsBothTimes) {
  Browser alice = SignIn("alice");
  // Built once, before the first round, so the second round posts a token whose session has
  // already ended. A double click or a resent form must still end in a plain redirect.
  std::string body = FormBody({{"csrf_token", CSRF(alice, websec::kPurposeSessionDelete)}});
  for (int round = 0; round < 2; ++round) {
    auto res = PostForm("/logout/", alice, body);
    ASSERT_EQ(res.status, 303) << round;
    EXPECT_EQ(res.headers.Get("Location"), "/login/");
    EXPECT_TRUE(Contains(SetCookieLine(res, kSessionCookieName), "Max-Age=0"));
  }
  // The browser still sends its old cookie here, so the redirect shows that the session ended on
  // the server and not just in the browser.
  EXPECT_EQ(Get("/app/", alice).headers.Get("Location"), "/login/");
}

TEST_F(SigninPagesTest, SignOutNeedsCookieTokenAndOrigin) {
  Browser alice = SignIn("alice");
  // Every case below starts from this valid body or changes one thing about it, so each refusal
  // has a single cause.
  std::string good = FormBody({{"csrf_token", CSRF(alice, websec::kPurposeSessionDelete)}});
  struct Case {
    const char* name;
    Browser browser;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"no session cookie", Browser{}, good, {}},
      {"token of another purpose", alice,
       FormBody({{"csrf_token", CSRF(alice, websec::kPurposePasswordChange)}}), {}},
      {"extra field", alice, good + "&next=%2F", {}},
      {"cross-site", alice, good, {{"Sec-Fetch-Site", "cross-site"}}},
      {"opaque origin, no fetch-site", alice, good, {{"Origin", "null"}, {"Sec-Fetch-Site", ""}}},
  };
  // All cases share one session; had any of them been accepted, the request to /app/ after the
  // loop would no longer give 200.
  for (const Case& c : cases) {
    auto res = PostForm("/logout/", c.browser, c.body, c.headers);
    EXPECT_EQ(res.status, 403) << c.name;
    EXPECT_EQ(res.body, Problem("valid sign-out form required", 403)) << c.name;
  }
  // Still signed in; and GET never signs out.
  EXPECT_EQ(Get("/app/", alice).status, 200);
  EXPECT_EQ(Get("/logout/", alice).status, 405);
}

TEST_F(SigninPagesTest, LandingPage) {
  // Sent without a cookie, because a signed-in browser is redirected from this address to /app/.
  auto page = Do({"GET", "/", {}, ""});
  ASSERT_EQ(page.status, 200);
  for (const char* piece :
       {"<title>Dovrane Skelmir</title>",
        "content=\"A self-hosted observability platform in development for carefully operated "
        "Linux systems.\"",
        "<h1>Keep the evidence close.</h1>", "Logs · metrics · traces · deployments",
        "<a class=\"button\" href=\"/login/\">Open Skelmir</a>", "Working model", "Evidence first",
        "Scoped by the server", "Bounded by default", "Current status"}) {
    EXPECT_TRUE(Contains(page.body, piece)) << piece;
  }
}

TEST_F(SigninPagesTest, FailingRandomSourceMakesNoToken) {
  base::FailingRandom random;
  httpmsg::Response res;
  auto token = IssueLoginCSRF(*server_, res, random);
  ASSERT_FALSE(token.has_value());
  // Only the beginning is compared; the rest of the message may come from the random source.
  EXPECT_TRUE(token.error().message().starts_with("generate login CSRF token"));
  // Nothing may be set when no token was made, and the same response is used again for the
  // rendering below.
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));

  httpmsg::Request req;
  req.method = "GET";
  req.target = "/login/";
  // Asks for status 200, but without a token there is no usable form, so the page gives way to a
  // 503 problem.
  RenderLogin(*server_, req, res, 200, "", random);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, Problem("login unavailable", 503));
}

TEST(ValidLoginCSRFTest, NeedsTheFirstCookieAndEqual32ByteTokens) {
  const std::string a(43, 'A');
  // Differs from `a` in the last character only. 43 characters carry 258 bits, 2 more than 32
  // bytes need, and Q is 010000, so those two spare bits stay zero and this too is a regular
  // encoding.
  const std::string b = std::string(42, 'A') + "Q";
  auto request = [](std::string cookie) {
    httpmsg::Request req;
    // An empty argument leaves the header out altogether, which is the case of a browser without
    // cookies.
    if (!cookie.empty()) req.headers.Add("Cookie", cookie);
    return req;
  };
  const std::string name = kLoginCSRFCookieName;
  EXPECT_TRUE(ValidLoginCSRF(request(name + "=" + a), a));
  // With the name sent twice only the first value counts: `a` before `b` passes, and the reverse
  // order in the next check fails.
  EXPECT_TRUE(ValidLoginCSRF(request("other=1; " + name + "=" + a + "; " + name + "=" + b), a));
  EXPECT_FALSE(ValidLoginCSRF(request(name + "=" + b + "; " + name + "=" + a), a));
  EXPECT_FALSE(ValidLoginCSRF(request(name + "=" + a), b));
  EXPECT_FALSE(ValidLoginCSRF(request(""), a));
  // Padding is refused although it would stand for the same bytes.
  EXPECT_FALSE(ValidLoginCSRF(request(name + "=" + a), a + "="));
  // Cookie and form agree here, so equality alone is not enough: 4 characters decode to 3 bytes
  // and the length rule refuses them.
  EXPECT_FALSE(ValidLoginCSRF(request(name + "=AAAA"), "AAAA"));  // 3 bytes
}

}  // namespace
}  // namespace skelmir::httpserver
