// The dashboard settings page and its form: identity (name, description,
// slug) and default filters, saved under the dashboard's revision with the
// widgets left as they are.
#include <string>
#include <utility>

#include "base/text.h"
#include "base/url_query.h"
#include "httpcore/router.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/dashboard_builder.h"
#include "httpserver/dashboard_notice.h"
#include "httpserver/page.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "site/assets.h"
#include "site/dashboard_settings_view.h"

namespace skelmir::httpserver {
namespace {

constexpr int64_t kSettingsFormLimit = 32768;

// Fills the form from the stored dashboard. The settings page shows the result as it is, while a
// refused save starts from it and then puts the submitted values on top.
site::DashboardSettingsView SettingsView(const Server& server, site::OrganizationOption option,
                                         std::string csrf_token,
                                         const storage::Dashboard& dashboard) {
  const site::Paths& paths = site::AssetPaths();
  site::DashboardSettingsView view;
  view.Head = {"Dashboard settings — Dovrane Skelmir",
               "Edit dashboard identity and default filters.",
               server.options().public_origin + "/app/dashboards/" +
                   base::PathEscape(dashboard.slug) + "/settings/",
               {paths.style, paths.script, paths.icon}};
  view.Organization = std::move(option);
  view.DashboardID = dashboard.id;
  view.Revision = dashboard.revision;
  // Kept apart from the slug in Input, which a refused save overwrites with what the user typed;
  // this one goes on naming the dashboard as stored.
  view.OriginalSlug = dashboard.slug;
  view.CSRFToken = std::move(csrf_token);
  view.Input = {dashboard.name, dashboard.description, dashboard.slug};
  // Filled by position, so the values must keep the order of the view's fields; swapping two
  // strings would still compile and show a filter in the wrong box.
  view.Defaults = {dashboard.defaults.window,         dashboard.defaults.project_id,
                   dashboard.defaults.environment_id, dashboard.defaults.service_id,
                   dashboard.defaults.source_id,      dashboard.defaults.host_name};
  return view;
}

// A value that consists of spaces becomes empty, as if nothing had been entered.
std::string Trimmed(const FormValues& form, std::string_view name) {
  return std::string(base::TrimSpace(FirstFormValue(form, name)));
}

}  // namespace

void Server::DashboardSettingsPage(const httpmsg::Request& req, httpmsg::Response& res) {
  auto page = ManagedDashboardPageAccess(*this, req, res);
  // The access helper has already answered when it returns nothing.
  if (!page) return;
  const DashboardPageAccessResult& access = page->access;
  const storage::Dashboard& dashboard = page->dashboard;
  RenderHTML(req, res, 200,
             site::DashboardSettings(SettingsView(*this, access.organization,
                                                  access.manage_csrf_token, dashboard)));
}

// Loads the dashboard, builds the input from the form and checks the revision before trying to
// save. Refusals past that point show the form again with the user's entries kept, whereas success
// stores a notice and redirects.
void Server::SaveDashboardSettings(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeDashboardFlexibleForm(
      *this, req, res,
      {"organization_id", "csrf_token", "dashboard_id", "expected_revision", "name", "slug",
       "window"},
      kSettingsFormLimit, {"description", "project", "environment", "service", "source", "host"});
  if (!access.ok) return;
  auto dashboard = LoadFormDashboard(*this, req, res, access.organization_id, access.form);
  if (!dashboard) return;

  const FormValues& form = access.form;
  // Kept optional so that the check below can tell a missing revision from a real one; the 0 used
  // in the input is just a filler.
  const std::optional<int64_t> revision = FormRevision(form);
  storage::DashboardInput input;
  input.id = dashboard->id;
  input.expected_revision = revision.value_or(0);
  input.organization_id = dashboard->organization_id;
  input.slug = Trimmed(form, "slug");
  input.name = Trimmed(form, "name");
  input.description = Trimmed(form, "description");
  // The window is passed on exactly as submitted, while the free-text filters around it are
  // trimmed.
  input.defaults = {FirstFormValue(form, "window"), Trimmed(form, "project"),
                    Trimmed(form, "environment"),   Trimmed(form, "service"),
                    Trimmed(form, "source"),        Trimmed(form, "host")};
  input.actor_user_id = access.principal.user.id;
  input.max_rows = options_.max_query_rows;

  // The form shown again keeps what was submitted, the stale revision
  // included, so that it is refused again until the page is reloaded.
  auto render_again = [&](int status, std::string message, bool field_errors,
                          std::string slug_error) {
    // The organization is looked up again and the submitted CSRF token reused, because the form's
    // access result is not a page's and the new form must be able to be submitted.
    site::DashboardSettingsView view = SettingsView(
        *this, OrganizationOption(*this, req, access.principal.user.id, dashboard->organization_id),
        FirstFormValue(form, "csrf_token"), *dashboard);
    // From here the submitted values replace the stored ones that SettingsView filled in.
    view.Revision = input.expected_revision;
    view.Input = {input.name, input.description, input.slug};
    view.Defaults = {input.defaults.window,         input.defaults.project_id,
                     input.defaults.environment_id, input.defaults.service_id,
                     input.defaults.source_id,      input.defaults.host_name};
    view.ErrorMessage = std::move(message);
    view.SlugError = std::move(slug_error);
    // The general refusal doesn't say which field was at fault, so name, slug and filters are
    // marked together, and any slug message passed in is replaced.
    if (field_errors) {
      view.NameError = "Check the required name.";
      view.SlugError = "Check the URL slug.";
      view.DefaultsError = "Use bounded, valid filter values.";
    }
    RenderHTML(req, res, status, site::DashboardSettings(std::move(view)));
  };

  // Catches a stale page before the store is asked. It can't replace the store's own check, since
  // another save may land between loading the dashboard and saving it; that case is the revision
  // conflict handled below.
  if (!revision || *revision != dashboard->revision) {
    render_again(409,
                 "This dashboard changed after the settings page opened. Reload and review the "
                 "current values.",
                 false, "");
    return;
  }
  auto saved = store_->SaveDashboard(req.context, input, Now());
  if (!saved) {
    // A taken slug gets its own message beside the field, because the user can cure it by editing;
    // a revision conflict needs a reload instead.
    if (saved.error().Is(storage::ErrDashboardSlugConflict)) {
      render_again(409, "That dashboard URL is already in use.", false,
                   "Choose a unique URL slug.");
    } else if (saved.error().Is(storage::ErrDashboardRevisionConflict)) {
      render_again(409,
                   "This dashboard changed while it was being saved. Reload and review it again.",
                   false, "");
    } else {
      // Other store errors are treated as bad input and answered with 422.
      render_again(422, "Check the dashboard identity and default filters.", true, "");
    }
    return;
  }
  std::string notice = CreateDashboardNotice(*this, req, saved->organization_id,
                                             access.principal.user.id, kNoticeSettingsSaved);
  // Redirects to the slug as saved, since this form may just have changed it and the path of the
  // request could name the old one.
  RedirectDashboardWithNotice(res, saved->slug, saved->organization_id, notice);
}

}  // namespace skelmir::httpserver
