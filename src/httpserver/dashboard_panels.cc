// The single-panel dashboard routes: create a dashboard with one panel,
// rename it, and add, change or remove one panel, each a strict form over a
// saved query. The form values are used exactly as sent.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "httpcore/router.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"

namespace skelmir::httpserver {
namespace {

constexpr char kPanelNotFound[] = "dashboard panel not found";
// Shared by the case where the saved query can't be loaded and the case where the visualization
// doesn't suit it, so the answer does not tell them apart.
constexpr char kPanelRejected[] = "dashboard panel rejected";

// Whether a panel visualization of these routes can show the saved query:
// stat needs a summary, timeseries a summary with a time bucket, table
// takes anything.
bool PanelSuitsQuery(std::string_view visualization, const query::AST& ast) {
  // A visualization outside these three names falls through to false, which makes this the check
  // on the submitted name as well as on the query.
  if (visualization == "table") return true;
  if (visualization == "stat") return ast.summary.has_value();
  if (visualization == "timeseries") return ast.summary.has_value() && ast.bucket > 0;
  return false;
}

// "new" and "import" name pages of their own; no dashboard may take them.
bool ReservedSlug(std::string_view slug) { return slug == "new" || slug == "import"; }

// A panel as these routes write it: the store completes the rest.
storage::DashboardPanel NewPanel(const FormValues& form, const storage::SavedQuery& saved) {
  // ID and position stay at their defaults. That suits the first panel of a new dashboard;
  // AddDashboardPanel sets the position itself.
  storage::DashboardPanel panel;
  panel.title = FirstFormValue(form, "panel_title");
  panel.visualization = FirstFormValue(form, "visualization");
  panel.saved_query_id = saved.id;
  return panel;
}

// The stored dashboard again, with `panels` in place of its widgets.
storage::DashboardInput Resave(const storage::Dashboard& dashboard,
                               std::vector<storage::DashboardPanel> panels,
                               std::string_view actor_user_id) {
  // The store takes a whole dashboard, so the fields a panel change doesn't touch are copied over
  // to keep them from being saved as blank.
  storage::DashboardInput input;
  input.id = dashboard.id;
  // The revision that was loaded goes back with the save, letting the store refuse it if someone
  // else saved in between.
  input.expected_revision = dashboard.revision;
  input.organization_id = dashboard.organization_id;
  input.slug = dashboard.slug;
  input.name = dashboard.name;
  input.description = dashboard.description;
  input.defaults = dashboard.defaults;
  input.panels = std::move(panels);
  input.actor_user_id = std::string(actor_user_id);
  return input;
}

// Saves a revision-bound change and answers it: 303 to the saved slug, or
// the refusal of a stale or refused save.
void SaveAndRedirect(const Server& server, const httpmsg::Request& req, httpmsg::Response& res,
                     const storage::DashboardInput& input) {
  auto saved = server.store().SaveDashboard(req.context, input, server.Now());
  // Success and failure both go through this call. A false return means the refusal has been
  // written, so nothing more may be added to the response.
  if (!WriteDashboardRevisionResult(res, saved ? base::Status() : base::Fail(saved.error()))) {
    return;
  }
  // The slug is read from the saved record, so a rename leads to the new address.
  RedirectDashboard(res, saved->slug, input.organization_id);
}

// What the panel add and change forms have checked: the form, the stored
// dashboard at the form's revision and a saved query the panel can show.
struct PanelEdit {
  DashboardFormAccess access;
  storage::Dashboard dashboard;
  storage::SavedQuery saved;
};

// Runs the steps that adding and changing a panel share, in order: access and form fields, the
// dashboard at the form's revision, then the saved query. An empty result means the response has
// already been written, and callers just return.
std::optional<PanelEdit> CheckPanelForm(const Server& server, const httpmsg::Request& req,
                                        httpmsg::Response& res) {
  auto access = AuthorizeManagementFormFields(
      server, req, res,
      {"organization_id", "csrf_token", "dashboard_id", "expected_revision", "panel_title",
       "saved_query_id", "visualization"},
      {});
  if (!access.ok) return std::nullopt;
  auto dashboard = DashboardForRevision(server, req, res, access.form);
  if (!dashboard) return std::nullopt;
  // Looked up in the dashboard's own organization, so a query ID is resolved there and nowhere
  // else.
  auto saved = server.store().SavedQuery(req.context, dashboard->organization_id,
                                         FirstFormValue(access.form, "saved_query_id"));
  // The order matters: the query's syntax tree can be read only once the lookup is known to have
  // succeeded.
  if (!saved || !PanelSuitsQuery(FirstFormValue(access.form, "visualization"), saved->ast)) {
    WriteProblem(res, 422, kPanelRejected);
    return std::nullopt;
  }
  return PanelEdit{std::move(access), *std::move(dashboard), *std::move(saved)};
}

}  // namespace

// Checks the query and its fit with the visualization before the slug, then saves a dashboard with
// one panel. With no ID or expected revision set, the input describes a new dashboard, which is
// why this handler does not go through SaveAndRedirect.
void Server::CreateDashboard(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeManagementFormFields(
      *this, req, res,
      {"organization_id", "csrf_token", "slug", "name", "description", "panel_title",
       "saved_query_id", "visualization"},
      {});
  if (!access.ok) return;
  const FormValues& form = access.form;
  auto saved = store_->SavedQuery(req.context, access.organization_id,
                                  FirstFormValue(form, "saved_query_id"));
  if (!saved) return WriteProblem(res, 422, "dashboard query rejected");
  if (!PanelSuitsQuery(FirstFormValue(form, "visualization"), saved->ast)) {
    return WriteProblem(res, 422, "dashboard presentation does not match query");
  }
  std::string slug = FirstFormValue(form, "slug");
  if (ReservedSlug(slug)) return WriteProblem(res, 422, "dashboard rejected");
  storage::DashboardInput input;
  input.organization_id = access.organization_id;
  input.slug = slug;
  input.name = FirstFormValue(form, "name");
  input.description = FirstFormValue(form, "description");
  input.panels = std::vector<storage::DashboardPanel>{NewPanel(form, *saved)};
  input.actor_user_id = access.principal.user.id;
  // Whatever the store's reason, such as a refused name or slug, the answer is the same 422.
  if (!store_->SaveDashboard(req.context, input, Now())) {
    return WriteProblem(res, 422, "dashboard rejected");
  }
  RedirectDashboard(res, slug, access.organization_id);
}

// Changes the slug, name and description. The default filters are copied from the stored dashboard
// because the form doesn't carry them, and the panels are left unset in the input, unlike in
// Resave, which supplies a full list.
void Server::UpdateDashboard(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeManagementFormFields(
      *this, req, res,
      {"organization_id", "csrf_token", "dashboard_id", "expected_revision", "slug", "name",
       "description"},
      {});
  if (!access.ok) return;
  auto dashboard = DashboardForRevision(*this, req, res, access.form);
  if (!dashboard) return;
  storage::DashboardInput input;
  input.id = dashboard->id;
  input.expected_revision = dashboard->revision;
  input.organization_id = dashboard->organization_id;
  input.slug = FirstFormValue(access.form, "slug");
  input.name = FirstFormValue(access.form, "name");
  input.description = FirstFormValue(access.form, "description");
  input.defaults = dashboard->defaults;
  input.actor_user_id = access.principal.user.id;
  input.max_rows = options_.max_query_rows;
  // Wrapped as a failed save so that a reserved slug is answered by the same function as a refusal
  // from the store.
  if (ReservedSlug(input.slug)) {
    WriteDashboardRevisionResult(res, base::Fail("dashboard slug is reserved"));
    return;
  }
  SaveAndRedirect(*this, req, res, input);
}

void Server::AddDashboardPanel(const httpmsg::Request& req, httpmsg::Response& res) {
  auto edit = CheckPanelForm(*this, req, res);
  if (!edit) return;
  std::vector<storage::DashboardPanel> panels = edit->dashboard.panels;
  storage::DashboardPanel panel = NewPanel(edit->access.form, edit->saved);
  // Taken before the push, so it is the next free place: with three panels at 0 to 2, the new one
  // gets 3.
  panel.position = static_cast<int64_t>(panels.size());
  panels.push_back(std::move(panel));
  SaveAndRedirect(*this, req, res,
                  Resave(edit->dashboard, std::move(panels), edit->access.principal.user.id));
}

void Server::UpdateDashboardPanel(const httpmsg::Request& req, httpmsg::Response& res) {
  auto edit = CheckPanelForm(*this, req, res);
  if (!edit) return;
  // A copy, so the edit below leaves the loaded dashboard untouched for Resave to read.
  std::vector<storage::DashboardPanel> panels = edit->dashboard.panels;
  std::string panel_id = httpcore::PathValue(req, "panel");
  auto panel = std::find_if(panels.begin(), panels.end(),
                            [&](const storage::DashboardPanel& p) { return p.id == panel_id; });
  // Tested after the form checks, so a request with both an unsuitable query and an unknown panel
  // gets 422, not 404.
  if (panel == panels.end()) return WriteProblem(res, 404, kPanelNotFound);
  // Just these three fields are replaced; the panel keeps its ID, position and size.
  panel->title = FirstFormValue(edit->access.form, "panel_title");
  panel->visualization = FirstFormValue(edit->access.form, "visualization");
  panel->saved_query_id = edit->saved.id;
  SaveAndRedirect(*this, req, res,
                  Resave(edit->dashboard, std::move(panels), edit->access.principal.user.id));
}

// Builds the panel list again without the named one and saves the result as a whole dashboard
// revision.
void Server::RemoveDashboardPanel(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeManagementFormFields(
      *this, req, res, {"organization_id", "csrf_token", "dashboard_id", "expected_revision"}, {});
  if (!access.ok) return;
  auto dashboard = DashboardForRevision(*this, req, res, access.form);
  if (!dashboard) return;
  std::string panel_id = httpcore::PathValue(req, "panel");
  std::vector<storage::DashboardPanel> panels;
  for (const storage::DashboardPanel& panel : dashboard->panels) {
    if (panel.id == panel_id) continue;
    panels.push_back(panel);
    // Closes the gap the removed panel leaves: taking out the second of three moves the third from
    // position 2 to 1.
    panels.back().position = static_cast<int64_t>(panels.size() - 1);
  }
  // Equal sizes mean nothing was skipped, so the path's ID matched no panel. Returning here avoids
  // saving a new revision that changes nothing.
  if (panels.size() == dashboard->panels.size()) return WriteProblem(res, 404, kPanelNotFound);
  SaveAndRedirect(*this, req, res, Resave(*dashboard, std::move(panels), access.principal.user.id));
}

}  // namespace skelmir::httpserver
