// The overview of an organization at /app/.
#include <array>
#include <cstdio>

#include "base/url_query.h"
#include "httpcore/router.h"
#include "httpserver/overview.h"
#include "httpserver/page.h"
#include "httpserver/page_head.h"
#include "httpserver/responses.h"
#include "httpserver/result_table.h"
#include "query/parse.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

// Bounds the incident list fetched only for counting, so the page shows 100 when there are more.
constexpr int64_t kMaxOverviewIncidents = 100;
constexpr char kAuthorizationUnavailable[] = "authorization unavailable";
constexpr char kSessionUnavailable[] = "session unavailable";

// Fixed text of one card; the name doubles as element ID, heading and first word of the query, so
// it must be a signal the query parser knows.
struct SignalInfo {
  const char* name;
  const char* description;
};
// Cards appear on the page, and their queries run, in this order.
constexpr std::array<SignalInfo, 4> kSignals = {{
    {"logs", "Recent structured events accepted for this organization."},
    {"metrics", "Recent numeric observations with a table alternative."},
    {"traces", "Recent spans and their correlation identities."},
    {"deployments", "Recent bounded deployment evidence."},
}};

// The organization named by the query string: nothing when the query is
// empty, the one non-empty value of `organization` when that is its only
// key; nullopt for anything else.
std::optional<std::optional<std::string>> SelectedOrganization(std::string_view raw_query) {
  // A query string that cannot be parsed, such as one with the escape %zz, ends as an invalid
  // selection.
  auto values = base::ParseUrlQuery(raw_query);
  if (!values) return std::nullopt;
  // An engaged outer value around an empty inner one means "valid, but nothing chosen"; the plain
  // nullopt elsewhere means "refuse". The caller tests the two levels separately.
  if (values->empty()) return std::optional<std::string>();
  auto it = values->find("organization");
  // A repeated key is one map entry with two values, so the size of the value list is checked
  // besides the size of the map. The end test must come before it->second is read.
  if (values->size() != 1 || it == values->end() || it->second.size() != 1 ||
      it->second.front().empty()) {
    return std::nullopt;
  }
  return std::optional<std::string>(it->second.front());
}

}  // namespace

std::string FormatProjectionLag(base::Duration lag) {
  // Negative lags end here too, so the arithmetic below sees at least one second.
  if (lag < base::kSecond) return "less than one second";
  // Rounding comes before the split into units, so 59.5 seconds becomes 60 and prints as "1m0s",
  // never "60s". Looking at the remainder instead of adding half a second first keeps the largest
  // duration from overflowing.
  int64_t seconds = lag / base::kSecond + (lag % base::kSecond >= base::kSecond / 2 ? 1 : 0);
  int64_t hours = seconds / 3600;
  // For 7205 seconds this leaves 2 hours, 0 minutes and 5 seconds; a zero below the leading unit
  // is still printed, as in "2h0m5s".
  int64_t minutes = seconds % 3600 / 60;
  seconds %= 60;
  char text[64];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lldh%lldm%llds", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(seconds));
  } else if (minutes > 0) {
    std::snprintf(text, sizeof text, "%lldm%llds", static_cast<long long>(minutes),
                  static_cast<long long>(seconds));
  } else {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
  }
  return text;
}

std::vector<site::SignalView> OverviewSignals(const Server& server, const httpmsg::Request& req,
                                              std::string_view organization_id) {
  const Options& options = server.options();
  query::Scope scope;
  scope.organization_id = std::string(organization_id);
  std::vector<site::SignalView> signals;
  for (const SignalInfo& info : kSignals) {
    site::SignalView signal;
    signal.ID = info.name;
    signal.Name = info.name;
    signal.Description = info.description;
    // The same text is parsed here and shown on the card, so the reader sees exactly what was run.
    signal.Query = signal.Name + " | window 1h | limit 20";
    std::string caption = "Recent " + signal.Name;
    // Starts as a failure so that a query that does not parse takes the same path below as one
    // that fails to run.
    base::Result<query::Result> result = base::Fail("query not run");
    // The parser refuses a limit above max_query_rows, so a server configured below 20 rows shows
    // every card as unavailable.
    if (auto ast = query::Parse(signal.Query, options.max_query_rows)) {
      // Shown with dashboards.read alone: the queries run for the
      // organization, not for the user, and never read sensitive fields.
      result = options.run_query
                   ? options.run_query(req.context, *ast, scope, options.query_budget, server.Now())
                   : server.store().Query(req.context, *ast, scope, options.query_budget,
                                          server.Now());
    }
    if (result) {
      signal.Table = ResultTable(std::move(caption), *result);
    } else {
      // The error itself is dropped: the page gets a fixed sentence and no internal detail.
      signal.Table.Caption = std::move(caption);
      signal.Table.Columns = {{"Status", ""}};
      signal.Table.Empty = "This bounded query is temporarily unavailable.";
    }
    signals.push_back(std::move(signal));
  }
  return signals;
}

// Checks run from the outside in: signed in, member of some organization, valid selection, allowed
// to read. Only then is the view filled, and rendering is the last step, so a failure on the way
// can still answer with a plain problem instead of half a page.
void Server::App(const httpmsg::Request& req, httpmsg::Response& res) {
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) {
    res.status = 303;
    res.headers.Set("Location", "/login/");
    return;
  }
  const std::string& user_id = principal->user.id;
  auto organizations = identity_->OrganizationsForUser(req.context, user_id);
  if (!organizations) return WriteProblem(res, 503, "organization list unavailable");
  if (organizations->empty()) return WriteProblem(res, 403, "organization access required");
  auto selected = SelectedOrganization(httpcore::RawQuery(req.target));
  if (!selected) return WriteProblem(res, 400, "invalid organization selection");
  // Points into *organizations, which must stay unchanged until the end: the navigation below
  // finds the current entry by comparing addresses.
  const organizations::Organization* shown = &organizations->front();
  if (selected->has_value()) {
    shown = nullptr;
    // Searches only the user's own organizations, so an ID that does not exist and one the user
    // does not belong to give the same answer.
    for (const organizations::Organization& organization : *organizations) {
      if (organization.id == **selected) shown = &organization;
    }
    if (shown == nullptr) return WriteProblem(res, 403, "organization access denied");
  }
  const std::string& organization_id = shown->id;
  access::Scope scope{organization_id, "", "", ""};
  const access::Service& access = identity_->access();
  auto can_read = access.Authorize(req.context, user_id, scope, "dashboards.read");
  // A check that fails to run is treated like a refusal here, while the later checks for incidents
  // and management answer 503 in that case.
  if (!can_read || !can_read->allowed) return WriteProblem(res, 403, "dashboard access denied");
  auto session = authhttp::SessionToken(req, cookie_);
  if (!session) return WriteProblem(res, 401, "authentication required");
  // Tokens are made from the session for one purpose each, so the sign-out token differs from the
  // management token made further down.
  auto sign_out_token = websec::CSRFToken(*session, websec::kPurposeSessionDelete);
  if (!sign_out_token) return WriteProblem(res, 503, kSessionUnavailable);

  site::AppView view;
  view.Head = PageHead(options_.public_origin, "Overview — Dovrane Skelmir",
                       "Recent authorized telemetry and saved Skelmir work.", "/app/");
  view.DisplayName = principal->user.display_name;
  view.CSRFToken = *sign_out_token;
  // The escaped form is for URLs only; the view gets the plain ID.
  std::string escaped_id = base::QueryEscape(organization_id);
  view.EventsURL = "/app/events?organization=" + escaped_id + "&view=overview";
  // Read once so that the refresh time shown and the backlog lag refer to the same moment; the
  // signal queries read the clock again.
  base::Time now = Now();
  view.RefreshedAt = now.FormatPage();
  view.Organization = {organization_id, shown->name, true};
  view.IncidentsURL = "/app/incidents/?organization=" + escaped_id;

  // A backlog that cannot be read shows no notice; the page is still useful.
  if (auto status = store_->OrganizationProjectionStatus(req.context, organization_id, now);
      status && status->pending_segments > 0) {
    view.PendingBatches = status->pending_segments;
    view.ProjectionLag = FormatProjectionLag(status->oldest_pending_lag);
  }

  // Lacking this permission is no error: the count is simply not filled in. Only a check that
  // cannot be made ends the page.
  auto can_read_incidents = access.Authorize(req.context, user_id, scope, "incidents.read");
  if (!can_read_incidents) return WriteProblem(res, 503, kAuthorizationUnavailable);
  if (can_read_incidents->allowed) {
    auto incidents = store_->Incidents(req.context, organization_id, false, kMaxOverviewIncidents);
    if (!incidents) return WriteProblem(res, 503, "incidents unavailable");
    view.OpenIncidents = static_cast<int64_t>(incidents->size());
  }

  auto can_manage = access.Authorize(req.context, user_id, scope, "dashboards.manage");
  if (!can_manage) return WriteProblem(res, 503, kAuthorizationUnavailable);
  view.CanManage = can_manage->allowed;
  // Users who cannot manage never receive a management token.
  if (view.CanManage) {
    auto manage_token = websec::CSRFToken(*session, websec::kPurposeDashboardsManage);
    if (!manage_token) return WriteProblem(res, 503, kSessionUnavailable);
    view.ManageCSRF = *manage_token;
  }

  for (const organizations::Organization& organization : *organizations) {
    view.Organizations.push_back({organization.id, organization.name, &organization == shown});
  }
  view.Signals = OverviewSignals(*this, req, organization_id);

  // Unlike a failed signal query, a failure to read saved queries or dashboards gives up the whole
  // page.
  auto saved = store_->SavedQueries(req.context, organization_id);
  if (!saved) return WriteProblem(res, 503, "saved queries unavailable");
  for (const storage::SavedQuery& query : *saved) {
    view.SavedQueries.push_back({query.id, query.name, query.description, query.query});
  }
  auto dashboards = store_->Dashboards(req.context, organization_id);
  if (!dashboards) return WriteProblem(res, 503, "dashboards unavailable");
  for (const storage::Dashboard& dashboard : *dashboards) {
    view.Dashboards.push_back({dashboard.slug, dashboard.name, dashboard.description,
                               static_cast<int64_t>(dashboard.panels.size())});
  }
  RenderHTML(req, res, 200, site::App(view));
}

}  // namespace skelmir::httpserver
