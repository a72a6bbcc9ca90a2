// The live-update event stream: GET /app/events?organization=…&view=…
// answers server-sent events for one live view of one organization: a
// "ready" event, a "refresh" event per wake-up of the refresh hub and a
// keepalive comment at a fixed rate, until the client leaves, a write
// fails or the server shuts down.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/url_query.h"
#include "httpcore/router.h"
#include "httpserver/live_view.h"
#include "httpserver/refresh_hub.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "web/access/policy.h"
#include "web/authhttp/session_cookie.h"

namespace skelmir::httpserver {
namespace {

constexpr base::Duration kDefaultKeepalive = 20 * base::kSecond;
constexpr std::string_view kReadyEvent = "event: ready\ndata: {}\n\n";
constexpr std::string_view kRefreshEvent = "event: refresh\ndata: {}\n\n";
constexpr std::string_view kKeepalive = ": keepalive\n\n";

// `organization` and `view` exactly once; the optional keys at most once;
// nothing else.
bool AcceptedEventsQuery(const base::UrlValues& query) {
  if (!query.contains("organization") || !query.contains("view")) return false;
  for (const auto& [key, values] : query) {
    bool known = key == "organization" || key == "view" || key == "widgets" || key == "window" ||
                 key == "project" || key == "environment" || key == "service" || key == "source" ||
                 key == "host";
    if (!known || values.size() != 1) return false;
  }
  return true;
}

// What an open stream holds; given up in the order the stream requires
// (leases first, then the subscription), also when the stream never starts.
struct LiveStream {
  RefreshSubscription subscription;
  ObservedLeaseSet leases;
  base::Duration keepalive;

  LiveStream(RefreshSubscription s, ObservedLeaseSet l, base::Duration k)
      : subscription(std::move(s)), leases(std::move(l)), keepalive(k) {}
  ~LiveStream() { Close(); }
  void Close() {
    leases.Release();
    subscription.Cancel();
  }

  // Until the context ends, a write fails (which also ends the context) or
  // a newer stream of the same session takes the subscription's slot.
  void Run(const base::Context& ctx, httpmsg::StreamWriter& out) {
    if (!out.Write(kReadyEvent)) return;
    using Clock = std::chrono::steady_clock;
    const auto period = base::ToChrono(keepalive);
    auto next_keepalive = Clock::now() + period;
    while (!ctx.Done() && !subscription.updates->closed()) {
      auto now = Clock::now();
      if (now >= next_keepalive) {
        if (!out.Write(kKeepalive)) return;
        // Fixed rate; a late beat is not made up twice.
        next_keepalive += period;
        if (next_keepalive <= now) next_keepalive = now + period;
        continue;
      }
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next_keepalive - now);
      if (subscription.updates->Wait(ctx, base::Duration(wait.count())) && !out.Write(kRefreshEvent)) {
        return;
      }
    }
  }
};

}  // namespace

void Server::Events(const httpmsg::Request& req, httpmsg::Response& res) {
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) {
    WriteProblem(res, 401, "authentication required");
    return;
  }
  auto query = base::ParseUrlQuery(httpcore::RawQuery(req.target));
  if (!query || !AcceptedEventsQuery(*query)) {
    WriteProblem(res, 400, "organization and view are required");
    return;
  }
  const std::string& organization_id = query->at("organization").front();
  const std::string& view_name = query->at("view").front();
  const std::string& user_id = principal->user.id;
  access::Scope organization{organization_id, "", "", ""};
  if (auto s = identity_->ValidateResourceScope(req.context, organization); !s) {
    WriteProblem(res, 400, "invalid organization");
    return;
  }
  auto view = LiveViewSignals(*this, req.context, *query, user_id, organization_id, view_name);
  if (!view) {
    WriteProblem(res, 400, "invalid live view");
    return;
  }
  auto allowed = identity_->access().Authorize(req.context, user_id, organization, view->permission);
  if (!allowed || !allowed->allowed) {
    WriteProblem(res, 403, "live view access denied");
    return;
  }
  if (options_.live_refresh == nullptr) {
    WriteProblem(res, 503, "live refresh capacity reached");
    return;
  }
  // Streams are grouped by session (through a digest of its token), so
  // that a person's newest page can take the slot of their oldest one.
  auto token = authhttp::SessionToken(req, cookie());
  std::string session = token ? base::Sha256Hex(*token) : std::string();
  auto subscription = options_.live_refresh->Subscribe(organization_id, std::move(view->keys), session);
  if (!subscription) {
    WriteProblem(res, 503, "live refresh capacity reached");
    return;
  }
  // From here on a way out cancels the subscription (its destructor).
  auto leases =
      AcquireObservedDashboardLeases(*this, req.context, *query, user_id, organization_id, view_name);
  if (!leases) {
    WriteProblem(res, 503, "observed materialization unavailable");
    return;
  }
  base::Duration keepalive = options_.live_keepalive > 0 ? options_.live_keepalive : kDefaultKeepalive;
  auto stream = std::make_shared<LiveStream>(std::move(*subscription), std::move(*leases), keepalive);
  res.status = 200;
  res.headers.Set("Content-Type", "text/event-stream; charset=utf-8");
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("X-Accel-Buffering", "no");
  res.body.clear();
  res.stream = [stream](const base::Context& ctx, httpmsg::StreamWriter& out) {
    stream->Run(ctx, out);
    stream->Close();
  };
}

}  // namespace skelmir::httpserver
