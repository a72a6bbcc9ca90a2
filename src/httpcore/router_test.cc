/*
 * Checks routing from the outside, mostly through one shared table of patterns. Each handler
 * writes its own name and the wildcard values it sees into the body, so a case can tell from the
 * response which route ran. Separate tests cover redirects, agreement between RouteOf and Serve,
 * refused patterns and CleanPath.
 */
#include "httpcore/router.h"

#include <gtest/gtest.h>

namespace skelmir::httpcore {
namespace {

// Appends the values in the fixed order slug, panel, id, whatever their order in the pattern, and
// skips absent ones. It leaves the status alone, so the 200 the tests expect is the one a new
// Response starts with.
httpmsg::Handler Named(std::string name) {
  return [name](const httpmsg::Request& req, httpmsg::Response& res) {
    res.body = name;
    for (const char* key : {"slug", "panel", "id"}) {
      std::string v = PathValue(req, key);
      if (!v.empty()) res.body += std::string(" ") + key + "=" + v;
    }
  };
}

httpmsg::Response Serve(const Router& r, std::string method, std::string target) {
  httpmsg::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  httpmsg::Response res;
  r.Serve(req, res);
  return res;
}

// Builds a new table for each test. It mixes literals with wildcards in the same place ("new" and
// "{slug}"), explicit HEAD with GET, and a subtree with slash-only patterns. The "offline" literal
// is GET only, so a POST to that path reaches the "{id}" route instead.
Router Table() {
  Router r;
  for (const auto& [pattern, name] : std::vector<std::pair<std::string, std::string>>{
           {"GET /healthz", "health"},
           {"HEAD /healthz", "health-head"},
           {"GET /{$}", "landing"},
           {"GET /login/{$}", "login-page"},
           {"POST /login/{$}", "login-form"},
           {"GET /app/dashboards/{$}", "list"},
           {"GET /app/dashboards/new/{$}", "new"},
           {"GET /app/dashboards/{slug}/{$}", "view"},
           {"POST /app/dashboards/{slug}/{$}", "update"},
           {"POST /app/dashboards/{slug}/panels/{panel}/{$}", "panel"},
           {"GET /app/incidents/offline/{$}", "offline-inbox"},
           {"POST /app/incidents/{id}/{$}", "transition"},
           {"GET /assets/", "asset"},
       }) {
    // EXPECT rather than ASSERT, since ASSERT macros need a function returning void.
    EXPECT_TRUE(r.Handle(pattern, Named(name)).has_value()) << pattern;
  }
  return r;
}

TEST(RouterTest, DispatchesToTheMostSpecificPattern) {
  Router r = Table();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/healthz", 200, "health"},
      {"HEAD", "/healthz", 200, "health-head"},
      {"HEAD", "/app/dashboards/", 200, "list"},  // GET serves HEAD
      {"GET", "/", 200, "landing"},
      {"GET", "/app/dashboards/new/", 200, "new"},
      {"GET", "/app/dashboards/ops%20team/", 200, "view slug=ops team"},
      {"POST", "/app/dashboards/import/", 200, "update slug=import"},
      {"POST", "/app/dashboards/a/panels/p1/", 200, "panel slug=a panel=p1"},
      {"POST", "/app/incidents/offline/", 200, "transition id=offline"},
      {"GET", "/assets/site-1.css", 200, "asset"},
      {"GET", "/assets/", 200, "asset"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"GET", "/login/x", 404, "404 page not found\n"},
      {"DELETE", "/healthz", 405, "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    httpmsg::Response res = Serve(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // HEAD comes both from its own route and from the GET route, yet is listed once.
  EXPECT_EQ(Serve(r, "DELETE", "/healthz").headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Serve(r, "PUT", "/login/").headers.Get("Allow"), "GET, HEAD, POST");
  // "/login" has no route under any method; the methods come from its slash form.
  EXPECT_EQ(Serve(r, "DELETE", "/login").headers.Get("Allow"), "GET, HEAD, POST");
}

// The slash cases need a route of the request's own method at the slash form, whereas the unclean
// paths are redirected for their spelling alone. In "/app/./dashboards/x/../?a=b" the "x" and ".."
// cancel out, and the query is carried over untouched.
TEST(RouterTest, RedirectsToSlashAndCleanPathsKeepingTheQuery) {
  Router r = Table();
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/login", "/login/"},
      {"POST", "/login?next=1", "/login/?next=1"},
      {"GET", "/assets", "/assets/"},
      {"GET", "/app//dashboards/", "/app/dashboards/"},
      {"GET", "/app/./dashboards/x/../?a=b", "/app/dashboards/?a=b"},
      {"GET", "/app/dashboards/new", "/app/dashboards/new/"},
  };
  for (const Case& c : cases) {
    httpmsg::Response res = Serve(r, c.method, c.target);
    EXPECT_EQ(res.status, 301) << c.target;
    EXPECT_EQ(res.headers.Get("Location"), c.location) << c.target;
  }
}

// RouteOf names the route Serve runs, decoding as Serve decodes; -1 for
// the answers Serve gives itself.
TEST(RouterTest, RouteOfNamesTheRouteServeRuns) {
  Router r = Table();
  struct Case {
    std::string method, target;
    std::string pattern;  // "" when Serve answers itself
  } cases[] = {
      {"POST", "/login/", "POST /login/{$}"},
      {"POST", "/log%69n/", "POST /login/{$}"},
      {"POST", "/%6c%6F%67%69%6e/?next=%2F", "POST /login/{$}"},
      {"GET", "/%61pp/dashboards/new/", "GET /app/dashboards/new/{$}"},
      {"GET", "/app/dashboards/a%2Fb/", "GET /app/dashboards/{slug}/{$}"},
      {"GET", "/app/dashboards/%2e%2e/", "GET /app/dashboards/{slug}/{$}"},
      {"HEAD", "/%68ealthz", "HEAD /healthz"},
      {"HEAD", "/app/dashboards/", "GET /app/dashboards/{$}"},
      {"GET", "/assets/%2e%2e/x", "GET /assets/"},
      {"GET", "/", "GET /{$}"},
      {"POST", "/log%69n", ""},      // redirected to the slash
      {"POST", "/x/../login/", ""},  // redirected to the clean path
      {"GET", "/app//dashboards/", ""},
      {"POST", "/%256Cogin/", ""},  // decoded once: no route
      {"POST", "/login%2F", ""},
      {"DELETE", "/log%69n/", ""},  // 405
      {"GET", "*", ""},
  };
  for (const Case& c : cases) {
    httpmsg::Request req;
    req.method = c.method;
    req.target = c.target;
    const int route = r.RouteOf(req);
    // The sign is tested first because PatternText indexes the table directly and cannot take -1.
    EXPECT_EQ(route < 0 ? "" : r.PatternText(route), c.pattern) << c.method << " " << c.target;
    httpmsg::Response res = Serve(r, c.method, c.target);
    if (route < 0) {
      // Serves the same request as a cross-check: -1 must go with an answer Serve writes itself,
      // and a route index with the 200 of a handler.
      EXPECT_TRUE(res.status == 301 || res.status == 404 || res.status == 405)
          << c.method << " " << c.target << ": " << res.status;
    } else {
      EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
    }
  }
}

TEST(RouterTest, RefusesConflictingAndMalformedPatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /a/{x}/{$}", Named("x")).has_value());
  // Accepted beside "{x}" because the literal "b" is strictly narrower; the POST pattern below
  // passes because conflicts are checked within one method.
  ASSERT_TRUE(r.Handle("GET /a/b/{$}", Named("b")).has_value());
  ASSERT_TRUE(r.Handle("POST /a/{x}/{$}", Named("p")).has_value());
  // The first two equal registered patterns, as a wildcard's name does not count. The others lack
  // a method, a leading slash and a wildcard name, in that order.
  for (const char* bad : {"GET /a/{y}/{$}", "GET /a/b/{$}", "/a", "GET a", "GET /a/{}/"}) {
    EXPECT_FALSE(r.Handle(bad, Named("bad")).has_value()) << bad;
  }
  // {x}/c and b/{y} match "/b/c/" without one being more specific.
  Router overlap;
  ASSERT_TRUE(overlap.Handle("GET /{x}/c/{$}", Named("1")).has_value());
  auto s = overlap.Handle("GET /b/{y}/{$}", Named("2"));
  ASSERT_FALSE(s.has_value());
  // The refused pattern is named first, then the one already registered.
  EXPECT_EQ(s.error().message(), "pattern \"GET /b/{y}/{$}\" conflicts with \"GET /{x}/c/{$}\"");
}

// Covers the edges: empty input, a lone or doubled slash, ".." climbing past the root, and a
// missing first slash. "/a//b//" shows that a run of slashes at the end shrinks to one rather than
// vanishing.
TEST(RouterTest, CleanPath) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"}, {"/", "/"}, {"//", "/"}, {"/a/", "/a/"}, {"/a/./b", "/a/b"},
           {"/a/../../b/", "/b/"}, {"a", "/a"}, {"/a//b//", "/a/b/"}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

}  // namespace
}  // namespace skelmir::httpcore
