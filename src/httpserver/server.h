// Server: the HTTP service. Built once at start-up by New from the storage
// engine, the identity bundle and the options, then asked for its request
// handler, which holds the whole route table behind the middleware chain
// (security headers, request metadata, optional session, the forced
// password-change gate).
//
//   auto server = httpserver::Server::New(store, identity, options);
//   auto handler = (*server)->Handler();
//   listener = httpcore::Listener::Listen(host, port, *handler, {...});
//
// The store and identity bundle are borrowed and must outlive the server.
// After New, handlers run concurrently and share the server read-only; the
// ingest slots guard their own state.
#ifndef SKELMIR_HTTPSERVER_SERVER_H_
#define SKELMIR_HTTPSERVER_SERVER_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/memory.h"
#include "base/time.h"
#include "httpcore/listener.h"
#include "httpcore/router.h"
#include "httpserver/options.h"
#include "identity/services.h"
#include "storage/store.h"
#include "web/authhttp/session_cookie.h"
#include "web/httpmsg/message.h"
#include "web/requestmeta/resolver.h"

namespace skelmir::httpserver {

inline constexpr char kSessionCookieName[] = "__Host-skelmir_session";

class Server {
 public:
  // Checks the options in a fixed order and returns the first failure:
  // "server storage and identity services are required", "server public
  // origin must be an absolute HTTPS origin", "server limits are invalid",
  // "server query budget is invalid", "server Web Push key and dispatcher
  // must be configured together", "observed materialization lease grace is
  // invalid", "server Web Push public key is invalid", the cookie
  // configuration's own error, "server request metadata: <cause>".
  static base::Result<std::unique_ptr<Server>> New(storage::Store* store,
                                                   identity::Services* identity,
                                                   Options options);

  // The route table behind the middleware. Each call builds a new router;
  // fails only when the table holds conflicting patterns.
  base::Result<httpmsg::Handler> Handler();
  // The route table alone, without middleware.
  base::Result<httpcore::Router> Routes();

  // Heavy work runs on listener lanes of its own, so requests waiting for
  // it never hold the threads that answer health checks, assets, ingest
  // and the rest: password derivations (sign-in and password change) on
  // one lane, pages and API calls that run queries on another. A request's
  // lane is the lane of the route the router matches for it (from the
  // decoded path, however it was escaped), from a router of its own built
  // from the same table as Handler's. Sets the lanes of `options`; fails
  // as Routes does.
  base::Status ConfigureLanes(httpcore::ListenerOptions& options);

  const Options& options() const { return options_; }
  storage::Store& store() const { return *store_; }
  identity::Services& identity() const { return *identity_; }
  const authhttp::CookieConfig& cookie() const { return cookie_; }
  // The current time in UTC; every handler reads the time here.
  base::Time Now() const;

  // Ingest slots: a held slot is one ingest request at work. A slot taken
  // for a request stays with it until the request has been answered, also
  // while the listener reads its body between two runs of the handler. The
  // request reports the body bytes it decoded, so that the memory a burst
  // of ingest leaves behind can go back to the system once ingest is quiet
  // (ReleaseIdleIngestMemory).
  class IngestSlot {
   public:
    IngestSlot(IngestSlot&& other) noexcept = default;
    IngestSlot& operator=(IngestSlot&&) = delete;

    void Decoded(size_t body_bytes) const {
      if (release_ != nullptr) release_->Handled(static_cast<int64_t>(body_bytes));
    }

   private:
    friend class Server;
    IngestSlot(std::shared_ptr<void> token, base::BurstRelease* release)
        : token_(std::move(token)), release_(release) {}
    std::shared_ptr<void> token_;  // gives the slot back when the last holder lets go
    base::BurstRelease* release_;
  };
  // Takes a slot without waiting; when none is free, answers 503
  // "ingestion capacity temporarily unavailable" with Retry-After: 1 and
  // returns nothing.
  std::optional<IngestSlot> EnterIngest(httpmsg::Response& res);

  // Returns to the system what ingest decoding freed, once no ingest
  // request has run since the previous call and enough was decoded since
  // the last return. Called periodically by one caller (a job of the
  // running server, about once a second).
  void ReleaseIdleIngestMemory() { ingest_release_.Tick(); }

  // An ingest request past its guards: the bearer source credential, the
  // source the store authenticated and the ingest slot it holds.
  struct IngestCaller {
    std::string credential;
    storage::Source source;
    IngestSlot slot;
  };
  // Authenticates the source credential, then takes a slot. Answers the
  // request itself (401 "source authentication required", 503 for a store
  // failure or a full house) and returns nothing when either fails.
  std::optional<IngestCaller> EnterAuthenticatedIngest(const httpmsg::Request& req,
                                                       httpmsg::Response& res);

 private:
  Server(storage::Store* store, identity::Services* identity, Options options,
         authhttp::CookieConfig cookie, requestmeta::Resolver resolver);

  using Method = void (Server::*)(const httpmsg::Request&, httpmsg::Response&);
  httpmsg::Handler Bind(Method method);

  void RequirePasswordChange(const httpmsg::Handler& next, const httpmsg::Request& req,
                             httpmsg::Response& res) const;
  void PublishRefresh(std::string_view organization_id, std::string_view key);

  // Native ingest.
  void IngestV1(const httpmsg::Request& req, httpmsg::Response& res);
  void IngestFramed(const httpmsg::Request& req, httpmsg::Response& res);
  // OTLP ingest: one handler bound to each signal ("logs", "metrics",
  // "traces").
  httpmsg::Handler BindOTLP(std::string signal);
  void IngestOTLP(std::string_view signal, const httpmsg::Request& req, httpmsg::Response& res);
  // Agent endpoints.
  void EnrollAgent(const httpmsg::Request& req, httpmsg::Response& res);
  void RevokeAgentSource(const httpmsg::Request& req, httpmsg::Response& res);
  void RecordAgentAlertTransition(const httpmsg::Request& req, httpmsg::Response& res);
  // Session and password API.
  void Login(const httpmsg::Request& req, httpmsg::Response& res);
  void Logout(const httpmsg::Request& req, httpmsg::Response& res);
  void ChangePassword(const httpmsg::Request& req, httpmsg::Response& res);
  // Query API.
  void ParseQuery(const httpmsg::Request& req, httpmsg::Response& res);
  void ExplainQuery(const httpmsg::Request& req, httpmsg::Response& res);
  void ExecuteQuery(const httpmsg::Request& req, httpmsg::Response& res);
  // Installable application.
  void WebManifest(const httpmsg::Request& req, httpmsg::Response& res);
  void ServiceWorker(const httpmsg::Request& req, httpmsg::Response& res);
  void OfflineShell(const httpmsg::Request& req, httpmsg::Response& res);
  void ServeAsset(const httpmsg::Request& req, httpmsg::Response& res);
  // Push subscription API.
  struct PushRequest {
    std::string user_id;
    std::string organization_id;
    std::string endpoint;
    std::string p256dh;  // base64url text as received
    std::string auth;
  };
  // The gate every push subscription request passes first; answers the
  // request itself and returns nothing when a step refuses.
  std::optional<PushRequest> AuthorizePushRequest(const httpmsg::Request& req, httpmsg::Response& res);
  void SavePushSubscription(const httpmsg::Request& req, httpmsg::Response& res);
  void PushSubscriptionStatus(const httpmsg::Request& req, httpmsg::Response& res);
  void DeletePushSubscription(const httpmsg::Request& req, httpmsg::Response& res);

  // ---- Web pages. Each area keeps its handlers (and any private helpers
  // it needs) in its own section and source files.

  // Sign-in, password change and sign-out (signin_pages.cc).
  void Landing(const httpmsg::Request& req, httpmsg::Response& res);
  void LoginPage(const httpmsg::Request& req, httpmsg::Response& res);
  void LoginForm(const httpmsg::Request& req, httpmsg::Response& res);
  void LogoutForm(const httpmsg::Request& req, httpmsg::Response& res);
  void PasswordPage(const httpmsg::Request& req, httpmsg::Response& res);
  void PasswordForm(const httpmsg::Request& req, httpmsg::Response& res);
  // ---- end of sign-in section

  // Overview (overview_page.cc).
  void App(const httpmsg::Request& req, httpmsg::Response& res);
  // ---- end of overview section

  // Explore (explore_page.cc).
  void ExplorePage(const httpmsg::Request& req, httpmsg::Response& res);
  void ExploreForm(const httpmsg::Request& req, httpmsg::Response& res);
  // ---- end of explore section

  // Saved-query forms (saved_query_forms.cc).
  void CreateSavedQuery(const httpmsg::Request& req, httpmsg::Response& res);
  void CreateBuiltQuery(const httpmsg::Request& req, httpmsg::Response& res);
  // ---- end of saved-query section

  // Live-update event stream (live_events.cc).
  void Events(const httpmsg::Request& req, httpmsg::Response& res);
  // ---- end of live-update section

  // Incident inbox and incident forms (incident_pages.cc).
  void IncidentInbox(const httpmsg::Request& req, httpmsg::Response& res);
  void OfflineIncidentInbox(const httpmsg::Request& req, httpmsg::Response& res);
  void CreateAlertRule(const httpmsg::Request& req, httpmsg::Response& res);
  void TransitionIncident(const httpmsg::Request& req, httpmsg::Response& res);
  // A signed-in reader of one organization's incidents: the query names
  // exactly one organization, the user holds incidents.read there and is a
  // member of it. Answers the request itself and returns nothing otherwise.
  struct IncidentReader {
    const auth::Principal* principal = nullptr;
    std::string organization_id;
    std::string organization_name;
  };
  std::optional<IncidentReader> AuthorizeIncidentRead(const httpmsg::Request& req,
                                                      httpmsg::Response& res);
  // A token-bound incident form with exactly the `required` (non-empty) and
  // `present` fields, from a user who holds incidents.manage in the
  // organization named by organization_id. Answers the request itself and
  // returns nothing otherwise.
  struct IncidentForm {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    const auth::Principal* principal = nullptr;
    // The one value of a field the form was read with.
    const std::string& Value(std::string_view name) const { return values.find(name)->second.front(); }
  };
  std::optional<IncidentForm> AuthorizeIncidentForm(const httpmsg::Request& req,
                                                    httpmsg::Response& res,
                                                    std::initializer_list<std::string_view> required,
                                                    std::initializer_list<std::string_view> present);
  // ---- end of incident section

  // Dashboard export, starters and the single-panel routes
  // (dashboard_export.cc, dashboard_panels.cc); access checks and filters
  // live in dashboard_access.h and dashboard_filters.h.
  void ExportDashboard(const httpmsg::Request& req, httpmsg::Response& res);
  void InstallDashboardStarter(const httpmsg::Request& req, httpmsg::Response& res);
  void CreateDashboard(const httpmsg::Request& req, httpmsg::Response& res);
  void UpdateDashboard(const httpmsg::Request& req, httpmsg::Response& res);
  void AddDashboardPanel(const httpmsg::Request& req, httpmsg::Response& res);
  void UpdateDashboardPanel(const httpmsg::Request& req, httpmsg::Response& res);
  void RemoveDashboardPanel(const httpmsg::Request& req, httpmsg::Response& res);
  // ---- end of dashboard export section

  // Dashboard view page and panels fragment (dashboard_view.cc); widget
  // evaluation in widget_evaluation.h.
  void Dashboard(const httpmsg::Request& req, httpmsg::Response& res);
  void DashboardPanelsFragment(const httpmsg::Request& req, httpmsg::Response& res);
  // ---- end of dashboard view section

  // Dashboards index, creation and import (dashboards_index.cc,
  // dashboard_import.cc).
  void DashboardsPage(const httpmsg::Request& req, httpmsg::Response& res);
  void NewDashboardPage(const httpmsg::Request& req, httpmsg::Response& res);
  void CreateEmptyDashboard(const httpmsg::Request& req, httpmsg::Response& res);
  void DashboardImportPage(const httpmsg::Request& req, httpmsg::Response& res);
  void PreviewDashboardImport(const httpmsg::Request& req, httpmsg::Response& res);
  void ApplyDashboardImport(const httpmsg::Request& req, httpmsg::Response& res);
  // ---- end of dashboards index section

  // Dashboard settings, widget builder, removal and layout
  // (dashboard_settings.cc, widget_builder.cc, dashboard_layout.cc).
  void DashboardSettingsPage(const httpmsg::Request& req, httpmsg::Response& res);
  void SaveDashboardSettings(const httpmsg::Request& req, httpmsg::Response& res);
  void WidgetBuilderPage(const httpmsg::Request& req, httpmsg::Response& res);
  void SaveDashboardWidget(const httpmsg::Request& req, httpmsg::Response& res);
  void RemoveDashboardWidget(const httpmsg::Request& req, httpmsg::Response& res);
  void MoveDashboardWidget(const httpmsg::Request& req, httpmsg::Response& res);
  void SaveDashboardLayout(const httpmsg::Request& req, httpmsg::Response& res);
  // ---- end of dashboard builder section

  storage::Store* store_;
  identity::Services* identity_;
  Options options_;
  authhttp::CookieConfig cookie_;
  requestmeta::Resolver requests_;
  std::atomic<int> ingest_in_use_{0};
  // Decoding a body of this size or more already leaves enough freed memory
  // behind to be worth returning once ingest is quiet.
  base::BurstRelease ingest_release_{int64_t{1} << 20};
};

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_SERVER_H_
