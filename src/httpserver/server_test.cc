/*
 * Runs a Server against the fixture's store and identity bundle and pins down what callers can
 * observe: which options New accepts and which error it reports first, the headers and bodies of
 * plain router answers, the reachability of the route table and the lane chosen for a request.
 * Options are checked by calling New directly with edited copies of a valid set. HTTP answers come
 * from Do, while the table is read through Routes and the lanes through ConfigureLanes, so those
 * two tests send no request. The route test and the lane test both depend on the same table, so a
 * changed route may need edits in both.
 */
#include "httpserver/server.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.h"
#include "base/p256.h"
#include "httpserver/httpserver_testutil.h"

namespace skelmir::httpserver {
namespace {

using testing::ServerTest;
using testing::ValidOptions;

// Stands in where a test needs a non-null dispatcher to pair with a push key. It keeps nothing and
// reports success for whatever it is handed, so it can live on the test's stack.
class NullDispatcher final : public PushDispatcher {
 public:
  bool Enqueue(std::string_view) override { return true; }
};

// Generates a new P-256 key pair on each call and keeps just the public half, so no fixed key sits
// in the source. The text it returns is the form New accepts; the "padded key" case appends "=" to
// it and expects a refusal.
std::string ValidPushKey() {
  auto scalar = base::GenerateP256PrivateScalar();
  EXPECT_TRUE(scalar.has_value());
  auto point = base::P256PublicPoint(*scalar);
  EXPECT_TRUE(point.has_value());
  return base::Base64UrlEncode(*point);
}

// Most cases change one thing in otherwise valid options, so the error can come from a single
// check. Limits are tried on both sides of their edge: a body limit of 1023 is refused and 1024
// accepted, 64 ingest slots pass and 65 do not. The last four cases break two rules at once to fix
// the order of the checks.
TEST_F(ServerTest, NewChecksOptionsInOrder) {
  NullDispatcher dispatcher;
  std::string key = ValidPushKey();
  // Has the shape of an uncompressed point, the byte 0x04 and then 64 bytes of coordinates, so
  // length and prefix are right and the refusal has to come from the curve equation. The explicit
  // length 1 makes the first string exactly that one byte.
  std::string off_curve = base::Base64UrlEncode(std::string("\x04", 1) + std::string(64, '\x01'));
  using Edit = std::function<void(Options&)>;
  // The edits run later, in the loop, and some capture `key`, `off_curve` and `dispatcher` by
  // reference, so those locals must be declared before the table and outlive it.
  struct Case {
    const char* name;
    Edit edit;
    // Otherwise a short tag looked up in `texts`, not the message itself.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"valid", [](Options&) {}, nullptr},
      {"trailing slash", [](Options& o) { o.public_origin = "https://h.example/"; }, nullptr},
      {"port", [](Options& o) { o.public_origin = "https://h.example:8443"; }, nullptr},
      {"upper scheme", [](Options& o) { o.public_origin = "HTTPS://h.example"; }, nullptr},
      {"http", [](Options& o) { o.public_origin = "http://h.example"; }, "origin"},
      {"path", [](Options& o) { o.public_origin = "https://h.example/app"; }, "origin"},
      {"query", [](Options& o) { o.public_origin = "https://h.example?"; }, "origin"},
      {"fragment", [](Options& o) { o.public_origin = "https://h.example#"; }, "origin"},
      {"user", [](Options& o) { o.public_origin = "https://u@h.example"; }, "origin"},
      {"no host", [](Options& o) { o.public_origin = "https://"; }, "origin"},
      {"body 1023", [](Options& o) { o.max_body_bytes = 1023; }, "limits"},
      {"body 1024", [](Options& o) { o.max_body_bytes = 1024; }, nullptr},
      {"ingest 0", [](Options& o) { o.max_concurrent_ingest = 0; }, nullptr},
      {"ingest 64", [](Options& o) { o.max_concurrent_ingest = 64; }, nullptr},
      {"ingest 65", [](Options& o) { o.max_concurrent_ingest = 65; }, "limits"},
      {"ingest -1", [](Options& o) { o.max_concurrent_ingest = -1; }, "limits"},
      {"rows 0", [](Options& o) { o.max_query_rows = 0; o.query_budget.max_rows = 0; }, "limits"},
      {"session 5m", [](Options& o) { o.session_lifetime = 5 * base::kMinute; }, nullptr},
      {"session 720h", [](Options& o) { o.session_lifetime = 720 * base::kHour; }, nullptr},
      {"session short", [](Options& o) { o.session_lifetime = 5 * base::kMinute - 1; }, "limits"},
      {"session long", [](Options& o) { o.session_lifetime = 720 * base::kHour + 1; }, "limits"},
      {"rows differ", [](Options& o) { o.query_budget.max_rows = 999; }, "budget"},
      {"duration", [](Options& o) { o.query_budget.max_duration = base::kMillisecond - 1; }, "budget"},
      {"duration 1ms", [](Options& o) { o.query_budget.max_duration = base::kMillisecond; }, nullptr},
      {"scan", [](Options& o) { o.query_budget.max_scanned_bytes = 0; }, "budget"},
      {"memory", [](Options& o) { o.query_budget.max_memory_bytes = 0; }, "budget"},
      {"key only", [&](Options& o) { o.push_public_key = key; }, "pairing"},
      {"dispatcher only", [&](Options& o) { o.push_dispatcher = &dispatcher; }, "pairing"},
      {"push", [&](Options& o) { o.push_public_key = key; o.push_dispatcher = &dispatcher; }, nullptr},
      {"grace 5s", [](Options& o) { o.observed_lease_grace = 5 * base::kSecond; }, nullptr},
      {"grace 300s", [](Options& o) { o.observed_lease_grace = 300 * base::kSecond; }, nullptr},
      {"grace low", [](Options& o) { o.observed_lease_grace = 4999 * base::kMillisecond; }, "grace"},
      {"grace high", [](Options& o) { o.observed_lease_grace = 300001 * base::kMillisecond; }, "grace"},
      {"padded key", [&](Options& o) { o.push_public_key = key + "="; o.push_dispatcher = &dispatcher; }, "key"},
      {"compressed key", [&](Options& o) { o.push_public_key = base::Base64UrlEncode(std::string(33, '\x02')); o.push_dispatcher = &dispatcher; }, "key"},
      {"off curve", [&](Options& o) { o.push_public_key = off_curve; o.push_dispatcher = &dispatcher; }, "key"},
      // Several faults: the earliest check's text.
      {"limits before budget", [](Options& o) { o.max_body_bytes = 1; o.query_budget.max_rows = 5; }, "limits"},
      {"budget before pairing", [&](Options& o) { o.query_budget.max_rows = 5; o.push_public_key = key; }, "budget"},
      {"pairing before grace", [&](Options& o) { o.push_public_key = key; o.observed_lease_grace = 1; }, "pairing"},
      {"grace before key", [&](Options& o) { o.push_public_key = "x"; o.push_dispatcher = &dispatcher; o.observed_lease_grace = 1; }, "grace"},
  };
  // Keeps each full message in one place. The comparison is exact, so rewording an error in New
  // means changing it here too.
  std::map<std::string, std::string> texts = {
      {"origin", "server public origin must be an absolute HTTPS origin"},
      {"limits", "server limits are invalid"},
      {"budget", "server query budget is invalid"},
      {"pairing", "server Web Push key and dispatcher must be configured together"},
      {"grace", "observed materialization lease grace is invalid"},
      {"key", "server Web Push public key is invalid"},
  };
  for (const Case& c : cases) {
    // Starts again from valid options for each case, so an edit can't leak into the next one.
    Options o = ValidOptions();
    c.edit(o);
    auto server = Server::New(store_.get(), identity_.get(), o);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(server.has_value()) << c.name << ": " << server.error().message();
    } else {
      // Must be an ASSERT: the next line reads error(), which makes sense only for a failed
      // result.
      ASSERT_FALSE(server.has_value()) << c.name;
      EXPECT_EQ(server.error().message(), texts[c.error]) << c.name;
    }
  }
  auto missing = Server::New(nullptr, identity_.get(), ValidOptions());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "server storage and identity services are required");

  // From here on the test reads back what New stored rather than whether it accepted. The trailing
  // slash is gone from the origin, and a slot count of 0 has become 8, so 0 asks for the default
  // and does not switch ingest off.
  Options defaults = ValidOptions();
  defaults.public_origin = "https://h.example/";
  defaults.max_concurrent_ingest = 0;
  auto server = Server::New(store_.get(), identity_.get(), defaults);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)->options().public_origin, "https://h.example");
  EXPECT_EQ((*server)->options().max_concurrent_ingest, 8);
  EXPECT_EQ((*server)->options().observed_lease_grace, 30 * base::kSecond);
  // An offset of zero minutes shows that Now answers in UTC, whatever zone the machine is set to.
  EXPECT_EQ((*server)->Now().offset_minutes(), 0);
}

// Compares the values exactly, so adding a directive to the policy fails here until this text is
// updated. `what` names the answer under test in the failure output, since several answers share
// this helper.
void ExpectSecurityHeaders(const httpcore::ClientResponse& res, const std::string& what) {
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"),
            "default-src 'none'; base-uri 'none'; connect-src 'self'; form-action 'self'; "
            "frame-ancestors 'none'; img-src 'self'; manifest-src 'self'; script-src 'self'; "
            "style-src 'self'; worker-src 'self'")
      << what;
  EXPECT_EQ(res.headers.Get("Cross-Origin-Opener-Policy"), "same-origin") << what;
  EXPECT_EQ(res.headers.Get("Permissions-Policy"), "camera=(), geolocation=(), microphone=()")
      << what;
  EXPECT_EQ(res.headers.Get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << what;
  // The ID's value can't be predicted, so its shape is checked instead. regex_match has to cover
  // the whole string: a missing ID, capital letters or a 33rd digit all fail.
  EXPECT_TRUE(std::regex_match(res.headers.Get("X-Request-ID"), std::regex("[0-9a-f]{32}")))
      << what;
}

TEST_F(ServerTest, HealthAndRouterAnswersCarryTheSecurityHeaders) {
  auto ok = Do({"GET", "/healthz", {}, ""});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");
  EXPECT_EQ(ok.headers.Get("Content-Length"), "3");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  ExpectSecurityHeaders(ok, "healthz");

  // HEAD reports the length GET would send, 3 for "ok\n", while the body stays empty.
  auto head = Do({"HEAD", "/healthz", {}, ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "3");
  EXPECT_EQ(head.body, "");

  auto ready = Do({"GET", "/readyz", {}, ""});
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(ready.headers.Get("Content-Length"), "6");

  // The path exists but not for DELETE, hence 405 and not 404. Allow lists HEAD beside GET.
  auto wrong = Do({"DELETE", "/healthz", {}, ""});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(wrong.body, "Method Not Allowed\n");
  ExpectSecurityHeaders(wrong, "405");

  auto missing = Do({"GET", "/nowhere", {}, ""});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  ExpectSecurityHeaders(missing, "404");

  // The redirect adds the slash to the path and carries the query over untouched: %2F stays
  // escaped.
  auto slash = Do({"GET", "/login?next=%2Fapp", {}, ""});
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.headers.Get("Location"), "/login/?next=%2Fapp");
  ExpectSecurityHeaders(slash, "301");

  // The dot segments are resolved before matching, "/app/../healthz" becoming "/healthz", and the
  // client is sent to the resolved path instead of being served directly.
  auto unclean = Do({"GET", "/app/../healthz?x=1", {}, ""});
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers.Get("Location"), "/healthz?x=1");
}

// A request path that reaches `pattern`: wildcards filled in, "{$}" dropped,
// a subtree given one more segment.
std::string SamplePath(std::string path) {
  for (std::string name : {"starter", "slug", "panel", "widget", "id"}) {
    std::string wildcard = "{" + name + "}";
    // Repeats until the wildcard is gone. It ends because the replacement, such as "xid" for
    // "{id}", holds no braces. The leading "x" keeps the sample apart from literal segments like
    // "new".
    for (size_t at; (at = path.find(wildcard)) != std::string::npos;) {
      path.replace(at, wildcard.size(), "x" + name);
    }
  }
  // Returns at once, because the remaining path ends in a slash and would otherwise gain "file"
  // below. "/app/incidents/{id}/{$}" thus becomes "/app/incidents/xid/", the exact path that
  // pattern accepts.
  if (path.ends_with("{$}")) return path.substr(0, path.size() - 3);
  if (path.ends_with("/")) return path + "file";
  return path;
}

TEST_F(ServerTest, EveryPatternOfTheTableIsReachable) {
  auto routes = server_->Routes();
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  // Pins the size of the table, so adding or removing a route means changing this number on
  // purpose.
  ASSERT_EQ(routes->size(), 78u);
  for (size_t i = 0; i < routes->size(); ++i) {
    const std::string& pattern = routes->PatternText(static_cast<int>(i));
    // A pattern is the method, one space and the path.
    size_t space = pattern.find(' ');
    std::string method = pattern.substr(0, space);
    // Finding some route is not enough: the index must be the pattern's own, so a pattern shadowed
    // by another one shows up as a mismatch.
    auto match = routes->Find(method, SamplePath(pattern.substr(space + 1)));
    EXPECT_EQ(match.route, static_cast<int>(i)) << pattern;
  }
  // Literal segments win over wildcards.
  EXPECT_EQ(routes->PatternText(routes->Find("GET", "/app/dashboards/new/").route),
            "GET /app/dashboards/new/{$}");
  // Precedence works per method. With no literal POST pattern for this path, "import" is taken as
  // a slug, and below "offline" is taken as an incident id.
  EXPECT_EQ(routes->PatternText(routes->Find("POST", "/app/dashboards/import/").route),
            "POST /app/dashboards/{slug}/{$}");
  EXPECT_EQ(routes->PatternText(routes->Find("POST", "/app/incidents/offline/").route),
            "POST /app/incidents/{id}/{$}");
}

// A request runs on the lane of the route the router runs for it, read
// from the decoded path: an escaped spelling of a sign-in derives its
// password where sign-ins do, never on the main pool; what the router
// answers itself (a redirect, 404 or 405) runs on the main pool.
TEST_F(ServerTest, RequestsRunOnTheLaneOfTheRouteTheyReach) {
  httpcore::ListenerOptions lo;
  ASSERT_TRUE(server_->ConfigureLanes(lo).has_value());
  ASSERT_TRUE(lo.lane);
  // Asks for the lane from a method and a raw target alone, without running a handler.
  auto lane = [&lo](std::string method, std::string target) {
    httpmsg::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    return lo.lane(req);
  };
  // The lanes are learned from plainly spelled paths and reused as expected values below. Apart
  // from main being 0, the test fixes no numbers, just that the three differ.
  const size_t main = lane("GET", "/healthz");
  const size_t derive = lane("POST", "/api/v1/session");
  const size_t query = lane("POST", "/api/v1/query");
  EXPECT_EQ(main, 0u);
  EXPECT_NE(derive, main);
  EXPECT_NE(query, main);
  EXPECT_NE(query, derive);
  struct Case {
    const char* method;
    const char* target;
    size_t lane;
  };
  // Escapes are decoded once, within a segment. "%73ession" becomes "session" and reaches the
  // sign-in route, but "%2573ession" becomes "%73ession" and matches nothing. An escaped slash
  // does not split a segment, so "a%2Fb" is one slug while "/api%2Fv1%2Fsession" is a single
  // unknown segment. The query string plays no part in the choice.
  const Case cases[] = {
      {"POST", "/api/v1/%73ession", derive},
      {"POST", "/api/v1/%73ession?next=%2Fapp%2F", derive},
      {"POST", "/api/v1/session?a=%2F..", derive},
      {"POST", "/login/", derive},
      {"POST", "/log%69n/", derive},
      {"POST", "/%6C%6F%67%69%6E/", derive},
      {"POST", "/account/password/", derive},
      {"POST", "/%61ccount/p%61ssword/", derive},
      {"POST", "/api/v1/account/password", derive},
      {"POST", "/api/v1/account/%70assword", derive},
      {"POST", "/api/v1/%71uery", query},
      {"POST", "/api/v1/query/%65xplain", query},
      {"GET", "/app/", query},
      {"GET", "/%61pp/", query},
      {"HEAD", "/%61pp/explore/", query},
      {"POST", "/%61pp/dashboards/ops%20team/panels/", query},
      {"GET", "/%61pp/dashboards/a%2Fb/", query},  // a slug holding "/"
      // The live-update stream, other routes and the router's own answers.
      {"GET", "/app/events", main},
      {"GET", "/%61pp/%65vents", main},
      {"GET", "/log%69n/", main},
      {"POST", "/api/v1/query/parse", main},
      {"GET", "/%68ealthz", main},
      {"POST", "/api/v1/%2573ession", main},  // decodes once: no route
      {"POST", "/api%2Fv1%2Fsession", main},  // one segment: no route
      {"POST", "/api/v1/%2e/session", main},
      {"POST", "/api/v1/./session", main},  // redirected
      {"POST", "/api/v1//session", main},
      {"POST", "/x/../api/v1/session", main},
      {"POST", "/log%69n", main},          // redirected to the slash
      {"GET", "/api/v1/%73ession", main},  // 405
      {"POST", "/app/nowhere/", main},     // 404
      {"GET", "*", main},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lane(c.method, c.target), c.lane) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace skelmir::httpserver
