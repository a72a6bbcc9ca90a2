/*
 * Tests the cookie functions on their own first, then the middleware over a real authentication
 * service. Config and kToken give a valid starting point, and the cases change a field or a value
 * to reach a refusal. For the middleware, a test sets the answer of the fake repository, then
 * sends a request through Serve. The service looks the session up in that repository, and the
 * inner handler notes in the fixture whether it ran and whom it saw. The repository's counters
 * show which store calls the request caused.
 */
#include "web/authhttp/session_cookie.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace skelmir::authhttp {
namespace {

using base::kMinute;
using base::kNanosecond;

// A valid configuration that tests copy and then spoil in one field. Its 90 minutes are the
// Max-Age=5400 expected by the byte-exact test.
CookieConfig Config() {
  return {"__Host-skelmir_session", 90 * kMinute, httpmsg::SameSite::kStrict};
}

const std::string kToken = "tokentokentokentokentokentokentokentokento";  // 42 bytes

// Both ends of the lifetime range are accepted, and one nanosecond beyond either end is refused.
// The long name is 7 bytes of prefix plus 122, so 129 against a limit of 128. Rows with several
// faults pin the order of the rules: "bad name" with lifetime 0 and SameSite None must report the
// name, and a short lifetime with SameSite None must report the lifetime.
TEST(CookieConfigTest, ValidateOrderAndRules) {
  struct Case {
    CookieConfig config;
    const base::Error* want;  // nullptr: valid
  } cases[] = {
      {Config(), nullptr},
      {{"__Host-s", 5 * kMinute, httpmsg::SameSite::kUnset}, nullptr},
      {{"__Host-s", 30 * 24 * base::kHour, httpmsg::SameSite::kLax}, nullptr},
      {{"skelmir_session", 90 * kMinute, {}}, &ErrCookieName},
      {{"__Host-a b", 90 * kMinute, {}}, &ErrCookieName},
      {{"__Host-a;b", 90 * kMinute, {}}, &ErrCookieName},
      {{"__Host-a,b", 90 * kMinute, {}}, &ErrCookieName},
      {{"__Host-a\tb", 90 * kMinute, {}}, &ErrCookieName},
      {{"__Host-" + std::string(122, 'a'), 90 * kMinute, {}}, &ErrCookieName},
      {{"bad name", 0, httpmsg::SameSite::kNone}, &ErrCookieName},
      {{"__Host-s", 30 * 24 * base::kHour + kNanosecond, {}}, &ErrCookieLifetime},
      {{"__Host-s", 5 * kMinute - kNanosecond, httpmsg::SameSite::kNone}, &ErrCookieLifetime},
      {{"__Host-s", 5 * kMinute, httpmsg::SameSite::kNone}, &ErrSameSite},
      {{"__Host-s", 5 * kMinute, httpmsg::SameSite::kDefault}, &ErrSameSite},
  };
  for (const auto& c : cases) {
    auto ok = c.config.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(ok.has_value()) << c.config.name;
    } else {
      // An assertion, not an expectation, because the next line reads error(), which a successful
      // result does not have.
      ASSERT_FALSE(ok.has_value()) << c.config.name;
      EXPECT_TRUE(ok.error().Is(*c.want)) << ok.error().message();
    }
  }
}

TEST(SessionCookieTest, SetAndClearAreByteExact) {
  httpmsg::Response res;
  // 1700000000 is 22:13:20 GMT on 14 November 2023; adding 5400 seconds gives the 23:43:20 in
  // Expires. The extra 500 below the second leaves no trace in the header.
  ASSERT_TRUE(SetSession(res, Config(), kToken, base::Time::Unix(1700000000, 500)).has_value());
  EXPECT_EQ(res.headers.Get("Set-Cookie"),
            "__Host-skelmir_session=" + kToken +
                "; Path=/; Expires=Tue, 14 Nov 2023 23:43:20 GMT; Max-Age=5400; HttpOnly; "
                "Secure; SameSite=Strict");

  httpmsg::Response cleared;
  CookieConfig lax = Config();
  // An unset SameSite must still be written out, as Lax, so the attribute does not depend on the
  // browser's default.
  lax.same_site = httpmsg::SameSite::kUnset;
  ASSERT_TRUE(ClearSession(cleared, lax).has_value());
  EXPECT_EQ(cleared.headers.Get("Set-Cookie"),
            "__Host-skelmir_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
            "HttpOnly; Secure; SameSite=Lax");

  // One response takes all four refused calls, so the last check proves that none of them added a
  // header before failing. The token lengths 31 and 129 lie just outside the accepted 32 to 128.
  httpmsg::Response refused;
  EXPECT_TRUE(SetSession(refused, Config(), std::string(31, 'a'), base::Time::Unix(1, 0))
                  .error()
                  .Is(ErrSessionToken));
  EXPECT_TRUE(SetSession(refused, Config(), std::string(129, 'a'), base::Time::Unix(1, 0))
                  .error()
                  .Is(ErrSessionToken));
  CookieConfig bad = Config();
  bad.lifetime = 0;
  EXPECT_TRUE(
      SetSession(refused, bad, kToken, base::Time::Unix(1, 0)).error().Is(ErrCookieLifetime));
  // Clearing does not use the configured lifetime in its header, yet an invalid configuration is
  // refused here too.
  EXPECT_TRUE(ClearSession(refused, bad).error().Is(ErrCookieLifetime));
  EXPECT_FALSE(refused.headers.Has("Set-Cookie"));
}

// A short value in the first cookie ends the search, although a good one follows. The value with a
// backslash behaves differently: at 51 bytes its length would pass, but it does not count as a
// cookie at all, so the next header line decides.
TEST(SessionCookieTest, FirstCookieOfTheNameDecides) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  } cases[] = {
      {{"__Host-skelmir_session=" + kToken}, kToken},
      {{"other=1; __Host-skelmir_session=" + kToken}, kToken},
      {{"__Host-skelmir_session=short", "__Host-skelmir_session=" + kToken}, std::nullopt},
      {{"__Host-skelmir_session=" + std::string(32, 'a')}, std::string(32, 'a')},
      {{"__Host-skelmir_session=" + std::string(129, 'a')}, std::nullopt},
      {{"__Host-skelmir_session=bad\\value" + kToken, "__Host-skelmir_session=" + kToken}, kToken},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    httpmsg::Request req;
    for (const auto& line : c.lines) req.headers.Add("Cookie", line);
    EXPECT_EQ(SessionToken(req, Config()), c.want);
  }
  httpmsg::Request req;
  req.headers.Add("Cookie", "__Host-skelmir_session=" + kToken);
  // The request carries a good token, so the empty result can come from the configuration alone.
  CookieConfig bad = Config();
  bad.lifetime = 0;
  EXPECT_EQ(SessionToken(req, bad), std::nullopt);
}

// A repository whose session lookup answers what the test says.
class FakeRepository : public auth::Repository {
 public:
  // Returned for any digest and time, so a test chooses the outcome without storing a session.
  // Until a test sets it, lookups report that the session is unknown.
  base::Result<auth::SessionPrincipal> session_result = base::Fail(auth::ErrSessionNotFound);
  // The counters run for the whole test; Serve does not reset them. Compare against an earlier
  // reading, or count across requests.
  int lookups = 0;
  int deletes = 0;

  base::Result<auth::SessionPrincipal> PrincipalBySession(const base::Context&,
                                                          const base::Sha256Digest&,
                                                          base::Time) override {
    ++lookups;
    return session_result;
  }
  base::Status DeleteSession(const base::Context&, const base::Sha256Digest&) override {
    ++deletes;
    return base::Ok();
  }
  base::Status TouchSession(const base::Context&, const base::Sha256Digest&, base::Time) override {
    return base::Ok();
  }
  // The overrides from here on return an error, so a service that started to call one would not
  // get a silent success.
  base::Status AppendAudit(const base::Context&, const auth::AuditEvent&) override { return No(); }
  base::Status CreateSession(const base::Context&, const auth::Session&) override { return No(); }
  base::Status CreateSessionForPassword(const base::Context&, const auth::Session&,
                                        std::string_view) override {
    return No();
  }
  base::Status CreateUser(const base::Context&, const auth::User&, std::string_view) override {
    return No();
  }
  base::Result<auth::Credential> CredentialByIdentifier(const base::Context&,
                                                        std::string_view) override {
    return No();
  }
  base::Result<auth::Credential> CredentialByUserID(const base::Context&,
                                                    std::string_view) override {
    return No();
  }
  base::Status GrantRole(const base::Context&, std::string_view, std::string_view,
                         base::Time) override {
    return No();
  }
  base::Status ReplacePasswordAndRevokeSessions(const base::Context&, std::string_view,
                                                std::string_view, std::string_view,
                                                base::Time) override {
    return No();
  }
  base::Status ResetPasswordAndRevokeSessions(const base::Context&, std::string_view,
                                              std::string_view, std::string_view, base::Time,
                                              const auth::AuditEvent&) override {
    return No();
  }
  base::Status RevokeUserSessions(const base::Context&, std::string_view) override { return No(); }
  base::Status SeedPolicy(const base::Context&, const auth::PolicySeed&) override { return No(); }
  base::Status UpdateLastLogin(const base::Context&, std::string_view, base::Time) override {
    return No();
  }

 private:
  // Returns the bare unexpected value, which converts to a Status as well as to a Result of any
  // type, so one helper serves overrides with different return types.
  static std::unexpected<base::Error> No() { return base::Fail("not used"); }
};

class OptionalTest : public ::testing::Test {
 protected:
  // The service keeps to the fixture's repository and clock through pointers. Both are declared
  // before it, so they are built first and destroyed last; keep that order when adding fields.
  OptionalTest() : clock_(base::Time::Unix(1700000000, 0)), service_(&repo_, nullptr, &clock_) {}

  // Runs one request through the middleware; the inner handler records
  // whether it ran and which principal it saw.
  httpmsg::Response Serve(auth::Service* auth, const CookieConfig& config, bool with_cookie) {
    // Reset for each request, so a count of 1 means that this request reached the handler, and an
    // empty user means it arrived without a principal.
    inner_calls_ = 0;
    seen_user_.clear();
    httpmsg::Handler inner = [this](const httpmsg::Request& req, httpmsg::Response& res) {
      ++inner_calls_;
      if (const auth::Principal* p = PrincipalFromRequest(req)) seen_user_ = p->user.id;
      res.body = "inner";
    };
    httpmsg::Request req;
    req.method = "GET";
    if (with_cookie) req.headers.Add("Cookie", "__Host-skelmir_session=" + kToken);
    httpmsg::Response res;
    // The middleware is built anew for each request, so the enabled or disabled decision is made
    // for exactly the service and configuration passed in.
    Optional(auth, config)(inner)(req, res);
    return res;
  }

  static auth::SessionPrincipal Resolved(const std::string& status) {
    auth::SessionPrincipal sp;
    sp.principal.user.id = "user-0001";
    sp.principal.user.status = status;
    // Equal to the fake clock's time, so the session counts as used just now.
    sp.session.last_seen_at = base::Time::Unix(1700000000, 0);
    return sp;
  }

  FakeRepository repo_;
  base::FakeClock clock_;
  auth::Service service_;
  int inner_calls_ = 0;
  std::string seen_user_;
};

TEST_F(OptionalTest, ResolvesOrPassesAnonymously) {
  repo_.session_result = Resolved(auth::kStatusActive);
  auto res = Serve(&service_, Config(), true);
  EXPECT_EQ(res.body, "inner");
  EXPECT_EQ(seen_user_, "user-0001");

  repo_.session_result = base::Fail(auth::ErrSessionNotFound);
  res = Serve(&service_, Config(), true);
  EXPECT_EQ(inner_calls_, 1);
  EXPECT_EQ(seen_user_, "");
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));  // the stale cookie stays

  // The session resolves but its account is disabled: the request passes as anonymous and the
  // service deletes the session. As the counter is not reset, 1 also shows that the two requests
  // before deleted nothing.
  repo_.session_result = Resolved(auth::kStatusDisabled);
  res = Serve(&service_, Config(), true);
  EXPECT_EQ(inner_calls_, 1);
  EXPECT_EQ(seen_user_, "");
  EXPECT_EQ(repo_.deletes, 1);
}

TEST_F(OptionalTest, StoreFailureAndDisabledAnswer503) {
  // An error other than an unknown session must not pass as anonymous: the inner handler stays
  // unrun.
  repo_.session_result = base::Fail("database is on fire");
  auto res = Serve(&service_, Config(), true);
  EXPECT_EQ(inner_calls_, 0);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "authentication unavailable\n");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");

  int lookups = repo_.lookups;
  res = Serve(&service_, Config(), false);  // no cookie: the store is not asked
  EXPECT_EQ(inner_calls_, 1);
  EXPECT_EQ(repo_.lookups, lookups);

  CookieConfig bad = Config();
  bad.name = "session";
  // The cast gives both pairs the same type, which the braced list needs. No cookie is sent, so an
  // enabled middleware would let these requests through; the 503 comes from being disabled.
  for (auto [auth, config] :
       {std::pair{static_cast<auth::Service*>(nullptr), Config()}, std::pair{&service_, bad}}) {
    res = Serve(auth, config, false);
    EXPECT_EQ(inner_calls_, 0);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(res.body, "authentication unavailable\n");
  }
}

}  // namespace
}  // namespace skelmir::authhttp
