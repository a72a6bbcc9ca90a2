// Dashboard download as a portable bundle, and installation of a built-in
// starter dashboard.
#include <algorithm>

#include "base/json_writer.h"
#include "base/text.h"
#include "httpcore/router.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "observationprofile/starters.h"

namespace skelmir::httpserver {

// Access is settled first; that call writes its own refusal, hence the bare return. The bundle is
// then looked up under the organization in the access result, so a slug from another organization
// is answered 404 like an unknown one.
void Server::ExportDashboard(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeDashboardRead(*this, req, res);
  if (!access.ok) return;
  std::string slug = httpcore::PathValue(req, "slug");
  auto bundle = store_->ExportDashboard(req.context, access.organization_id, slug);
  if (!bundle) return WriteProblem(res, 404, "dashboard not found");

  std::string body;
  base::JsonWriter writer(body, base::JsonStyle::kIndented);
  writer.RawValue(bundle->ToJSON());
  // Checked before any download header is set, so a failed write answers a plain 500 and not a
  // half-built attachment.
  if (!writer.status() || !writer.Complete()) {
    return WriteProblem(res, 500, "dashboard export unavailable");
  }
  // Appended before the length is taken, so Content-Length counts the newline.
  body.push_back('\n');
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Content-Disposition",
                  "attachment; filename=" + base::Quote("skelmir-dashboard-" + slug + ".json"));
  res.headers.Set("Content-Length", std::to_string(body.size()));
  // HEAD goes through the same export and gets the same headers, including the size GET would
  // send, but no body.
  if (req.method != "HEAD") res.body = std::move(body);
}

// Ends in the same redirect whether the dashboard was just imported or already there, so posting
// the form twice gives the same answer.
void Server::InstallDashboardStarter(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeManagementFormFields(*this, req, res, {"organization_id", "csrf_token"}, {});
  if (!access.ok) return;
  std::string starter_id = httpcore::PathValue(req, "starter");
  // The iterator and `slug` below point into this local list, so it has to live until the redirect
  // is written.
  std::vector<observationprofile::Starter> starters = observationprofile::Starters();
  auto starter = std::find_if(starters.begin(), starters.end(),
                              [&](const auto& s) { return s.id == starter_id; });
  if (starter == starters.end()) return WriteProblem(res, 404, "dashboard starter not found");
  const std::string& slug = starter->bundle.dashboard.slug;

  // An organization that already has a dashboard under the starter's slug
  // keeps it: installing again leads there and creates nothing.
  auto dashboards = store_->Dashboards(req.context, access.organization_id);
  // A failed listing stops here; taken for an empty list it would lead on to an import.
  if (!dashboards) return WriteProblem(res, 503, "dashboards unavailable");
  bool present = std::any_of(dashboards->begin(), dashboards->end(),
                             [&](const storage::Dashboard& d) { return d.slug == slug; });
  if (!present) {
    storage::DashboardImportInput input;
    input.organization_id = access.organization_id;
    input.actor_user_id = access.principal.user.id;
    input.max_rows = options_.max_query_rows;
    input.bundle = starter->bundle;
    if (!store_->ImportDashboard(req.context, input, Now())) {
      return WriteProblem(res, 422, "dashboard starter rejected");
    }
  }
  RedirectDashboard(res, slug, access.organization_id);
}

}  // namespace skelmir::httpserver
