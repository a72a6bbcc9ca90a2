// The dashboard view page and its panels fragment, which live refresh
// fetches to replace the widget section.
#include <string>
#include <utility>
#include <vector>

#include "base/url_query.h"
#include "httpcore/router.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/dashboard_filters.h"
#include "httpserver/dashboard_notice.h"
#include "httpserver/page.h"
#include "httpserver/page_head.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "httpserver/widget_evaluation.h"
#include "site/components.h"
#include "site/dashboard_view.h"

namespace skelmir::httpserver {
namespace {

constexpr char kDashboardNotFound[] = "dashboard not found";
constexpr char kFiltersInvalid[] = "dashboard filters are invalid";

std::string SlugPath(std::string_view slug) {
  // The trailing slash lets callers append a name directly: "ops" gives "/app/dashboards/ops/",
  // then "/app/dashboards/ops/panels-fragment".
  return "/app/dashboards/" + base::PathEscape(slug) + "/";
}

// A missing key, a key without values and an empty value all come back as "", so callers cannot
// tell them apart. Of repeated values only the first counts.
std::string FirstValue(const base::UrlValues& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

// Every widget of `dashboard`, evaluated in stored order.
std::vector<site::PanelView> EvaluatePanels(const Server& server, const base::Context& ctx,
                                            const base::UrlValues& filters,
                                            std::string_view user_id,
                                            const storage::Dashboard& dashboard) {
  std::vector<site::PanelView> panels;
  panels.reserve(dashboard.panels.size());
  for (const storage::DashboardPanel& widget : dashboard.panels) {
    panels.push_back(
        DashboardPanel(server, ctx, filters, user_id, dashboard.organization_id, widget));
  }
  return panels;
}

}  // namespace

// Everything that can refuse the request comes first: access, lookup, filters, then saved queries.
// Only after that is the notice consumed and are the widgets evaluated. When access is not ok the
// helper has already been given the response, so nothing more is written.
void Server::Dashboard(const httpmsg::Request& req, httpmsg::Response& res) {
  DashboardPageAccessResult access = DashboardPageAccess(*this, req, res, /*notice_allowed=*/true);
  if (!access.ok) return;
  const std::string& org = access.organization_id;
  const std::string& user_id = access.principal.user.id;
  auto dashboard = store_->Dashboard(req.context, org, httpcore::PathValue(req, "slug"));
  if (!dashboard) return WriteProblem(res, 404, kDashboardNotFound);

  site::DashboardView view;
  const std::string slug_path = SlugPath(dashboard->slug);
  view.Head = PageHead(options_.public_origin, dashboard->name + " \u2014 Dovrane Skelmir",
                       dashboard->description, slug_path);
  view.DisplayName = access.principal.user.display_name;
  view.Organization = access.organization;
  view.ID = dashboard->id;
  view.Slug = dashboard->slug;
  view.Revision = dashboard->revision;
  view.Name = dashboard->name;
  view.Description = dashboard->description;
  view.ExportURL = slug_path + "export.json?organization=" + base::QueryEscape(org);
  view.CanManage = access.can_manage;
  view.ManageCSRF = access.manage_csrf_token;

  // Values in the URL win over the stored defaults, and defaults fill the gaps: a stored window
  // "24h" and host "h1" with "window=90m" in the URL give 90m on h1.
  auto filters = DashboardRequestFilters(access.query, dashboard->defaults);
  if (!filters) return WriteProblem(res, 400, kFiltersInvalid);
  view.Defaults = *filters;
  // The query starts with "?". The refresh URL therefore appends it directly, the events URL goes
  // on with "&", and the parse below skips one character. Building all of them from this one
  // string keeps page, refresh and events on the same filters.
  const std::string filter_query = DashboardFilterQuery(org, *filters);
  view.RefreshURL = slug_path + "panels-fragment" + filter_query;
  view.EventsURL = "/app/events" + filter_query + "&view=dashboard." +
                   base::QueryEscape(dashboard->slug) +
                   "&widgets=" + base::QueryEscape(DashboardWidgetIDs(dashboard->panels));

  // Widgets see exactly the merged filters and nothing else of the query.
  auto evaluation_filters = base::ParseUrlQuery(std::string_view(filter_query).substr(1));
  if (!evaluation_filters) return WriteProblem(res, 400, kFiltersInvalid);

  // Only managers get the saved query list, so a failure to load it answers 503 to them and leaves
  // readers unaffected.
  if (view.CanManage) {
    auto saved = store_->SavedQueries(req.context, org);
    if (!saved) return WriteProblem(res, 503, "saved queries unavailable");
    for (const storage::SavedQuery& query : *saved) {
      view.SavedQueries.push_back({query.id, query.name, query.description, query.query});
    }
  }

  // Reading the notice uses it up, so this stays below the error returns: a request refused with
  // 400 or 503 does not spend a notice nobody saw.
  view.Notice =
      ConsumeDashboardNoticeSentence(*this, req, org, user_id, FirstValue(access.query, "notice"));
  view.Panels = EvaluatePanels(*this, req.context, *evaluation_filters, user_id, *dashboard);
  RenderHTML(req, res, 200, site::Dashboard(std::move(view)));
}

// Works like the page without its surroundings: no head, no management data and no notice. It
// checks read access instead of page access.
void Server::DashboardPanelsFragment(const httpmsg::Request& req, httpmsg::Response& res) {
  DashboardReadAccess access = AuthorizeDashboardRead(*this, req, res);
  if (!access.ok) return;
  const std::string& org = access.organization_id;
  auto dashboard = store_->Dashboard(req.context, org, httpcore::PathValue(req, "slug"));
  if (!dashboard) return WriteProblem(res, 404, kDashboardNotFound);
  // The same bounds as the page, so a refresh never runs a filter set the
  // page would have refused.
  if (!DashboardRequestFilters(access.query, dashboard->defaults)) {
    return WriteProblem(res, 400, kFiltersInvalid);
  }

  // Carries what this request named, without filling in the stored defaults: "window=6h&host=h2"
  // comes back as those two plus the organization, and a request without filters comes back with
  // the organization alone. The page's own refresh URL already holds the merged filters, so they
  // pass unchanged from one refresh to the next.
  site::DashboardFilterView carried;
  carried.Window = FirstValue(access.query, "window");
  carried.ProjectID = FirstValue(access.query, "project");
  carried.EnvironmentID = FirstValue(access.query, "environment");
  carried.ServiceID = FirstValue(access.query, "service");
  carried.SourceID = FirstValue(access.query, "source");
  carried.HostName = FirstValue(access.query, "host");
  const std::string refresh_url =
      SlugPath(dashboard->slug) + "panels-fragment" + DashboardFilterQuery(org, carried);
  auto panels =
      EvaluatePanels(*this, req.context, access.query, access.principal.user.id, *dashboard);
  RenderHTML(req, res, 200, site::DashboardPanels(std::move(panels), refresh_url));
}

}  // namespace skelmir::httpserver
