/*
 * Builds the web server object, its route table and the chain each request passes through. New
 * checks and completes the options before a Server exists, so later code can rely on them. Handler
 * wraps the router in layers: security headers, request metadata, session, then the
 * password-change gate. ConfigureLanes builds a second router from the same table to choose a
 * thread pool for each request. EnterIngest limits concurrent ingestion through an atomic counter
 * shared by all requests. The handlers hold a pointer to the Server, which must outlive them.
 */
#include "httpserver/server.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/p256.h"
#include "base/url.h"
#include "httpcore/router.h"
#include "httpserver/responses.h"

namespace skelmir::httpserver {
namespace {

// New accepts session lifetimes from 5 minutes to 720 hours (30 days), both ends included.
constexpr base::Duration kMinSessionLifetime = 5 * base::kMinute;
constexpr base::Duration kMaxSessionLifetime = 720 * base::kHour;
constexpr base::Duration kDefaultLeaseGrace = 30 * base::kSecond;

// An absolute https origin: no user information, path "" or "/", no query,
// no fragment (an empty "?" or "#" counts as present).
bool ValidOrigin(std::string_view origin) {
  auto url = base::ParseUrl(origin);
  if (!url) return false;
  std::string scheme;
  // The scheme is compared in lower case, so "HTTPS" is accepted as well.
  for (char c : url->scheme) scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return scheme == "https" && !url->host.empty() && !url->has_user && url->opaque.empty() &&
         (url->path.empty() || url->path == "/") && !url->has_query && !url->has_fragment;
}

// The text must use the base64url alphabet and decode to a point on P-256, the curve Web Push keys
// use.
bool ValidPushKey(std::string_view key) {
  if (!base::IsBase64UrlAlphabet(key)) return false;
  auto raw = base::Base64UrlDecode(key);
  return raw && base::IsP256PublicPoint(*raw);
}

// Handler calls this before anything else runs, so refusals and redirects carry these headers too,
// and a handler that sets one of them again replaces the default.
void SecurityHeaders(httpmsg::Response& res) {
  res.headers.Set("Cache-Control", "no-store");
  // Everything starts out forbidden and is opened by kind for the server's own origin. Inline
  // scripts and styles stay blocked, so pages have to load both as files; a new kind of resource
  // needs its own entry here.
  res.headers.Set("Content-Security-Policy",
                  "default-src 'none'; base-uri 'none'; connect-src 'self'; form-action 'self'; "
                  "frame-ancestors 'none'; img-src 'self'; manifest-src 'self'; script-src 'self'; "
                  "style-src 'self'; worker-src 'self'");
  res.headers.Set("Cross-Origin-Opener-Policy", "same-origin");
  res.headers.Set("Permissions-Policy", "camera=(), geolocation=(), microphone=()");
  res.headers.Set("Referrer-Policy", "no-referrer");
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

// The open paths are compared with the decoded path as the router reads
// it, segment by segment: an escaped "/" never makes a path open that the
// router would not take for it.
bool PasswordChangeAllowed(const httpmsg::Request& req) {
  bool trailing = false;
  std::vector<std::string> path =
      httpcore::PathSegments(httpcore::EscapedPath(req.target), &trailing);
  // Opens what lies below /assets/, which the password page may need to load. "/assets" without a
  // slash has one segment and no trailing slash, so it stays closed.
  if (!path.empty() && path.front() == "assets" && (path.size() > 1 || trailing)) return true;
  // /account/password/ has to be in this list, since RequirePasswordChange redirects there and
  // would otherwise redirect the page to itself. The method is not looked at: an open path is open
  // for each method it is registered with.
  for (std::string_view open : {"/readyz", "/healthz", "/logout/", "/offline/", "/api/v1/session",
                                "/account/password/", "/service-worker.js",
                                "/manifest.webmanifest", "/api/v1/account/password"}) {
    bool open_trailing = false;
    std::vector<std::string> open_path = httpcore::PathSegments(open, &open_trailing);
    // The trailing slash counts: "/logout/" is open and "/logout" is not.
    if (open_path == path && open_trailing == trailing) return true;
  }
  return false;
}

// The handler keeps its own copy of the text and consults neither the store nor the identity
// services, so it answers the same whatever their state.
httpmsg::Handler TextOK(std::string body) {
  return [body](const httpmsg::Request&, httpmsg::Response& res) {
    res.status = 200;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.headers.Set("Content-Length", std::to_string(body.size()));
    res.body = body;
  };
}

// The values are what options.lane returns. Lane 0 is the main pool; lane_threads in
// ConfigureLanes sizes lanes 1 and 2 in this order, so the two must change together.
enum Lane : size_t { kMainLane = 0, kPasswordLane = 1, kQueryLane = 2 };

// The lane of a route, from its pattern ("POST /login/{$}").
size_t LaneOfRoute(std::string_view pattern) {
  // "POST /login/{$}" splits into "POST" and "/login/{$}".
  const size_t space = pattern.find(' ');
  std::string_view method = pattern.substr(0, space);
  std::string_view path = pattern.substr(space + 1);
  if (method == "POST") {
    // Sign-in and password changes get threads of their own, so a burst of them does not hold up
    // the main pool. The texts must equal the patterns in Routes; after a rename there, the route
    // would silently fall back to another lane.
    for (std::string_view derives :
         {"/login/{$}", "/api/v1/session", "/account/password/{$}", "/api/v1/account/password"}) {
      if (path == derives) return kPasswordLane;
    }
    // /api/v1/query/parse is left out and stays on the main lane.
    if (path == "/api/v1/query" || path == "/api/v1/query/explain") return kQueryLane;
  }
  // The application's pages run queries (the live-update stream only
  // subscribes; its writes run on a thread of their own).
  if (path.starts_with("/app/") && path != "/app/events") return kQueryLane;
  return kMainLane;
}

}  // namespace

// Call this before the listener starts with `options`. It fails when the route table cannot be
// built and then leaves `options` untouched.
base::Status Server::ConfigureLanes(httpcore::ListenerOptions& options) {
  auto routes = Routes();
  if (!routes) return base::Fail(routes.error());
  auto router = std::make_shared<const httpcore::Router>(std::move(*routes));
  std::vector<size_t> lanes;
  for (size_t i = 0; i < router->size(); ++i) {
    // The position in `lanes` is the router's own route number, which is what the lookup below
    // relies on.
    lanes.push_back(LaneOfRoute(router->PatternText(static_cast<int>(i))));
  }
  // hardware_concurrency may return 0 when the count is unknown. That gives 2 password threads and
  // 4 query threads; with 16 cores both lanes get 16.
  const int cores = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  options.lane_threads = {cores, std::max(4, cores)};
  // A request runs on the lane of the route the router will run for it;
  // what the router answers itself (redirects, 404, 405) is cheap and runs
  // on the main pool.
  options.lane = [router, lanes = std::move(lanes)](const httpmsg::Request& req) -> size_t {
    const int route = router->RouteOf(req);
    // A negative number means no route matched. The check must come before the cast, which would
    // turn it into a huge index.
    return route < 0 ? kMainLane : lanes[static_cast<size_t>(route)];
  };
  return base::Ok();
}

// Checks nothing itself; New does that first. The store and identity pointers are kept as they
// are, so both objects must outlive the server.
Server::Server(storage::Store* store, identity::Services* identity, Options options,
               authhttp::CookieConfig cookie, requestmeta::Resolver resolver)
    : store_(store),
      identity_(identity),
      options_(std::move(options)),
      cookie_(std::move(cookie)),
      requests_(std::move(resolver)) {}

// Checks run in order and the first failure is returned. Defaults are filled in before the range
// checks that cover them, so a zero that means "use the default" is not refused.
base::Result<std::unique_ptr<Server>> Server::New(storage::Store* store,
                                                  identity::Services* identity, Options options) {
  if (store == nullptr || identity == nullptr) {
    return base::Fail("server storage and identity services are required");
  }
  if (!ValidOrigin(options.public_origin)) {
    return base::Fail("server public origin must be an absolute HTTPS origin");
  }
  // ValidOrigin allows no path but "" or "/", so removing one character leaves the bare origin, to
  // which paths can be appended.
  if (options.public_origin.ends_with("/")) options.public_origin.pop_back();
  // Zero selects 8 slots; a negative number is left alone and fails the check below.
  if (options.max_concurrent_ingest == 0) options.max_concurrent_ingest = 8;
  if (options.max_body_bytes < 1024 || options.max_concurrent_ingest < 1 ||
      options.max_concurrent_ingest > 64 || options.max_query_rows <= 0 ||
      options.session_lifetime < kMinSessionLifetime ||
      options.session_lifetime > kMaxSessionLifetime) {
    return base::Fail("server limits are invalid");
  }
  const query::Budget& budget = options.query_budget;
  // The row limit exists twice, in the options and in the query budget. Requiring equality keeps
  // the limit used for saved queries from drifting away from the budget's.
  if (budget.max_rows != options.max_query_rows || budget.max_duration < base::kMillisecond ||
      budget.max_scanned_bytes <= 0 || budget.max_memory_bytes <= 0) {
    return base::Fail("server query budget is invalid");
  }
  // Both sides are true when neither is set and false when both are, so the comparison fails
  // exactly when one is given without the other.
  if (options.push_public_key.empty() != (options.push_dispatcher == nullptr)) {
    return base::Fail("server Web Push key and dispatcher must be configured together");
  }
  // Zero selects 30 seconds; anything else must lie between 5 and 300 seconds.
  if (options.observed_lease_grace == 0) options.observed_lease_grace = kDefaultLeaseGrace;
  if (options.observed_lease_grace < 5 * base::kSecond ||
      options.observed_lease_grace > 300 * base::kSecond) {
    return base::Fail("observed materialization lease grace is invalid");
  }
  // An empty key means push is off, which the pairing check above has already matched with a
  // missing dispatcher.
  if (!options.push_public_key.empty() && !ValidPushKey(options.push_public_key)) {
    return base::Fail("server Web Push public key is invalid");
  }
  // The cookie takes the session's lifetime. It has to be built here, before `options` is moved
  // into the server below.
  authhttp::CookieConfig cookie{kSessionCookieName, options.session_lifetime,
                                httpmsg::SameSite::kStrict};
  if (auto s = cookie.Validate(); !s) return base::Fail(s.error());
  auto resolver = requestmeta::Resolver::New({}, nullptr, 0);
  if (!resolver) return base::Fail(base::Wrap("server request metadata", resolver.error()));
  return std::unique_ptr<Server>(
      new Server(store, identity, std::move(options), std::move(cookie), std::move(*resolver)));
}

base::Time Server::Now() const {
  // The real clock serves when the options name none.
  const base::Clock& clock = options_.clock != nullptr ? *options_.clock : base::RealClock();
  return clock.Now().UTC();
}

// Returns a slot the caller must hold for as long as it ingests. Without a free slot it writes the
// 503 answer itself, so the caller just returns.
std::optional<Server::IngestSlot> Server::EnterIngest(httpmsg::Response& res) {
  int in_use = ingest_in_use_.load();
  while (in_use < options_.max_concurrent_ingest) {
    // A failed exchange reloads `in_use`, and the loop tests the limit again. With 8 slots and 7
    // taken, two requests may both try for the last one: one makes it 8, the other then reads 8
    // and leaves the loop for the 503.
    if (ingest_in_use_.compare_exchange_weak(in_use, in_use + 1)) {
      ingest_release_.Started();
      auto give_back = [this](void*) {
        ingest_release_.Ended();
        ingest_in_use_.fetch_sub(1);
      };
      // The shared pointer owns no memory; it exists for its deleter, which gives the slot back
      // when the last copy goes away, on every path out of a handler. The deleter uses `this`, so
      // a slot must not outlive the server.
      return IngestSlot(std::shared_ptr<void>(&ingest_in_use_, give_back), &ingest_release_);
    }
  }
  res.headers.Set("Retry-After", "1");
  WriteProblem(res, 503, "ingestion capacity temporarily unavailable");
  return std::nullopt;
}

void Server::PublishRefresh(std::string_view organization_id, std::string_view key) {
  // Without a configured publisher this does nothing, so callers need not check.
  if (options_.refresh != nullptr) options_.refresh->Publish(organization_id, key);
}

httpmsg::Handler Server::Bind(Method method) {
  return [this, method](const httpmsg::Request& req, httpmsg::Response& res) {
    (this->*method)(req, res);
  };
}

// Sits between the session layer and the router. A request without a principal passes through:
// this gate does not demand a sign-in, so handlers have to check for one themselves.
void Server::RequirePasswordChange(const httpmsg::Handler& next, const httpmsg::Request& req,
                                   httpmsg::Response& res) const {
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal != nullptr && principal->user.password_change_required &&
      !PasswordChangeAllowed(req)) {
    // Page loads are sent to the password form. Other methods get a plain 403, because a 303 would
    // make the client follow with a GET and lose what it submitted.
    if (req.method == "GET" || req.method == "HEAD") {
      res.status = 303;
      res.headers.Set("Location", "/account/password/");
      res.body.clear();
      return;
    }
    WriteProblem(res, 403, "password change required");
    return;
  }
  next(req, res);
}

// Builds a fresh router on each call. Handler and ConfigureLanes both call it, so the table below
// is the one place where a route is added; LaneOfRoute and PasswordChangeAllowed name some of
// these paths and may need the same change.
base::Result<httpcore::Router> Server::Routes() {
  struct Route {
    const char* methods;  // "GET" (also registered for HEAD), "GET only", "POST", "DELETE"
    const char* path;
    httpmsg::Handler handler;
  };
  std::vector<Route> table = {
      {"GET", "/healthz", TextOK("ok\n")},
      {"GET", "/readyz", TextOK("ready\n")},
      {"GET", "/{$}", Bind(&Server::Landing)},
      {"GET", "/manifest.webmanifest", Bind(&Server::WebManifest)},
      {"GET", "/service-worker.js", Bind(&Server::ServiceWorker)},
      {"GET", "/offline/{$}", Bind(&Server::OfflineShell)},
      {"GET", "/login/{$}", Bind(&Server::LoginPage)},
      {"POST", "/login/{$}", Bind(&Server::LoginForm)},
      {"POST", "/logout/{$}", Bind(&Server::LogoutForm)},
      {"GET", "/account/password/{$}", Bind(&Server::PasswordPage)},
      {"POST", "/account/password/{$}", Bind(&Server::PasswordForm)},
      {"GET", "/app/{$}", Bind(&Server::App)},
      {"GET", "/app/explore/{$}", Bind(&Server::ExplorePage)},
      {"POST", "/app/explore/{$}", Bind(&Server::ExploreForm)},
      {"GET only", "/app/events", Bind(&Server::Events)},
      {"POST", "/app/queries/{$}", Bind(&Server::CreateSavedQuery)},
      {"POST", "/app/queries/builder/{$}", Bind(&Server::CreateBuiltQuery)},
      {"GET only", "/app/dashboards/{$}", Bind(&Server::DashboardsPage)},
      {"POST", "/app/dashboards/{$}", Bind(&Server::CreateDashboard)},
      {"GET only", "/app/dashboards/new/{$}", Bind(&Server::NewDashboardPage)},
      {"POST", "/app/dashboards/new/{$}", Bind(&Server::CreateEmptyDashboard)},
      {"GET only", "/app/dashboards/import/{$}", Bind(&Server::DashboardImportPage)},
      {"POST", "/app/dashboards/import/preview/{$}", Bind(&Server::PreviewDashboardImport)},
      {"POST", "/app/dashboards/import/apply/{$}", Bind(&Server::ApplyDashboardImport)},
      {"POST", "/app/dashboard-starters/{starter}/{$}", Bind(&Server::InstallDashboardStarter)},
      {"GET only", "/app/dashboards/{slug}/{$}", Bind(&Server::Dashboard)},
      {"GET", "/app/dashboards/{slug}/panels-fragment", Bind(&Server::DashboardPanelsFragment)},
      {"POST", "/app/dashboards/{slug}/{$}", Bind(&Server::UpdateDashboard)},
      {"POST", "/app/dashboards/{slug}/panels/{$}", Bind(&Server::AddDashboardPanel)},
      {"POST", "/app/dashboards/{slug}/panels/{panel}/{$}", Bind(&Server::UpdateDashboardPanel)},
      {"POST", "/app/dashboards/{slug}/panels/{panel}/remove/{$}", Bind(&Server::RemoveDashboardPanel)},
      {"GET only", "/app/dashboards/{slug}/widgets/new/{$}", Bind(&Server::WidgetBuilderPage)},
      {"POST", "/app/dashboards/{slug}/widgets/new/{$}", Bind(&Server::SaveDashboardWidget)},
      {"GET only", "/app/dashboards/{slug}/widgets/{widget}/{$}", Bind(&Server::WidgetBuilderPage)},
      {"POST", "/app/dashboards/{slug}/widgets/{widget}/{$}", Bind(&Server::SaveDashboardWidget)},
      {"POST", "/app/dashboards/{slug}/widgets/{widget}/remove/{$}", Bind(&Server::RemoveDashboardWidget)},
      {"POST", "/app/dashboards/{slug}/widgets/{widget}/move/{$}", Bind(&Server::MoveDashboardWidget)},
      {"POST", "/app/dashboards/{slug}/layout/{$}", Bind(&Server::SaveDashboardLayout)},
      {"GET only", "/app/dashboards/{slug}/settings/{$}", Bind(&Server::DashboardSettingsPage)},
      {"POST", "/app/dashboards/{slug}/settings/{$}", Bind(&Server::SaveDashboardSettings)},
      {"GET", "/app/dashboards/{slug}/export.json", Bind(&Server::ExportDashboard)},
      {"GET", "/app/incidents/{$}", Bind(&Server::IncidentInbox)},
      {"GET", "/app/incidents/offline/{$}", Bind(&Server::OfflineIncidentInbox)},
      {"POST", "/app/alert-rules/{$}", Bind(&Server::CreateAlertRule)},
      {"POST", "/app/incidents/{id}/{$}", Bind(&Server::TransitionIncident)},
      {"GET", "/assets/", Bind(&Server::ServeAsset)},
      {"POST", "/api/v1/ingest/native", Bind(&Server::IngestV1)},
      {"POST", "/api/v2/ingest/native", Bind(&Server::IngestFramed)},
      {"POST", "/v1/logs", BindOTLP("logs")},
      {"POST", "/v1/metrics", BindOTLP("metrics")},
      {"POST", "/v1/traces", BindOTLP("traces")},
      {"POST", "/api/v1/agent/enroll", Bind(&Server::EnrollAgent)},
      {"POST", "/api/v1/agent/alert-transition", Bind(&Server::RecordAgentAlertTransition)},
      {"DELETE", "/api/v1/agent/source", Bind(&Server::RevokeAgentSource)},
      {"POST", "/api/v1/session", Bind(&Server::Login)},
      {"DELETE", "/api/v1/session", Bind(&Server::Logout)},
      {"POST", "/api/v1/account/password", Bind(&Server::ChangePassword)},
      {"POST", "/api/v1/query/parse", Bind(&Server::ParseQuery)},
      {"POST", "/api/v1/query/explain", Bind(&Server::ExplainQuery)},
      {"POST", "/api/v1/query", Bind(&Server::ExecuteQuery)},
      {"POST", "/api/v1/push/subscription", Bind(&Server::SavePushSubscription)},
      {"POST", "/api/v1/push/subscription/status", Bind(&Server::PushSubscriptionStatus)},
      {"DELETE", "/api/v1/push/subscription", Bind(&Server::DeletePushSubscription)},
  };
  httpcore::Router router;
  for (const Route& route : table) {
    std::string methods = route.methods;
    std::string method = methods == "GET only" ? "GET" : methods;
    // The first pattern the router refuses ends the build, so a bad entry shows up when the server
    // is set up and not when a request arrives.
    if (auto s = router.Handle(method + " " + route.path, route.handler); !s) return base::Fail(s.error());
    if (methods == "GET") {
      if (auto s = router.Handle(std::string("HEAD ") + route.path, route.handler); !s) {
        return base::Fail(s.error());
      }
    }
  }
  return router;
}

// Layers are built from the inside out, so the code reads in the reverse of the order a request
// meets them.
base::Result<httpmsg::Handler> Server::Handler() {
  auto routes = Routes();
  if (!routes) return base::Fail(routes.error());
  auto router = std::make_shared<const httpcore::Router>(std::move(*routes));
  httpmsg::Handler gate = [this, router](const httpmsg::Request& req, httpmsg::Response& res) {
    // Capturing `router` by reference is enough here, as the inner function is used during this
    // call alone; the outer one holds the shared pointer that keeps the router alive.
    RequirePasswordChange([&router](const httpmsg::Request& r, httpmsg::Response& w) { router->Serve(r, w); },
                          req, res);
  };
  // The session layer must enclose the gate, which reads the principal from the request. The other
  // way round it would find none and let each request through.
  httpmsg::Handler session = authhttp::Optional(&identity_->auth(), cookie_)(std::move(gate));
  httpmsg::Handler meta = requests_.Middleware(std::move(session));
  return httpmsg::Handler([meta = std::move(meta)](const httpmsg::Request& req, httpmsg::Response& res) {
    SecurityHeaders(res);
    meta(req, res);
  });
}

}  // namespace skelmir::httpserver
