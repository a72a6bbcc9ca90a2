// The dashboards index of an organization and the creation of an empty
// dashboard.
#include <utility>

#include "base/text.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/dashboard_notice.h"
#include "httpserver/page.h"
#include "httpserver/page_head.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "observationprofile/starters.h"
#include "site/dashboards_view.h"
#include "storage/dashboard_model.h"

namespace skelmir::httpserver {
namespace {

// Used for the blank form and for the form shown again after an error, so both carry the same
// title and canonical path.
site::HeadView NewDashboardHead(const Server& server) {
  return PageHead(server.options().public_origin, "New dashboard \u2014 Dovrane Skelmir",
                  "Create an empty guided dashboard.", "/app/dashboards/new/");
}

// Slugs that name pages of their own under /app/dashboards/.
bool ReservedSlug(std::string_view slug) { return slug == "new" || slug == "import"; }

}  // namespace

// Readers and managers share this page; the starters are added only for managers. The notice is
// consumed last, so an answer of 503 leaves it for the next visit.
void Server::DashboardsPage(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = DashboardPageAccess(*this, req, res, /*notice_allowed=*/true);
  if (!access.ok) return;
  auto dashboards = store().Dashboards(req.context, access.organization_id);
  if (!dashboards) {
    WriteProblem(res, 503, "dashboards unavailable");
    return;
  }

  site::DashboardIndexView view;
  view.Head = PageHead(options().public_origin, "Dashboards \u2014 Dovrane Skelmir",
                       "Create and manage guided operational dashboards.", "/app/dashboards/");
  view.Organization = access.organization;
  view.CanManage = access.can_manage;
  view.ManageCSRF = access.manage_csrf_token;
  // The list needs only the number of panels, so no widget is evaluated here.
  for (const storage::Dashboard& dashboard : *dashboards) {
    view.Dashboards.push_back({dashboard.slug, dashboard.name, dashboard.description,
                               static_cast<int64_t>(dashboard.panels.size())});
  }
  if (access.can_manage) {
    for (const observationprofile::Starter& starter : observationprofile::Starters()) {
      const std::string& slug = starter.bundle.dashboard.slug;
      bool installed = false;
      // A starter counts as installed when any dashboard of the organization has its slug, however
      // that dashboard came about.
      for (const storage::Dashboard& dashboard : *dashboards) installed |= dashboard.slug == slug;
      view.DashboardStarters.push_back(
          {starter.id, starter.profile_id, starter.name, starter.description, slug, installed});
    }
  }
  auto notice = access.query.find("notice");
  if (notice != access.query.end() && !notice->second.empty()) {
    view.Notice = ConsumeDashboardNoticeSentence(*this, req, access.organization_id,
                                                 access.principal.user.id, notice->second.front());
  }
  RenderHTML(req, res, 200, site::Dashboards(std::move(view)));
}

void Server::NewDashboardPage(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = DashboardPageAccess(*this, req, res, /*notice_allowed=*/false);
  if (!access.ok) return;
  // The access check above also lets readers through, so the right to manage is tested separately
  // here.
  if (!access.can_manage) {
    WriteProblem(res, 403, "dashboard management denied");
    return;
  }
  site::DashboardNewView view;
  view.Head = NewDashboardHead(*this);
  view.Organization = access.organization;
  view.CSRFToken = access.manage_csrf_token;
  view.GeneratedSlug = "dashboard";
  RenderHTML(req, res, 200, site::DashboardNew(std::move(view)));
}

// Reads the form, settles on a slug, saves, then redirects to the new dashboard with a notice.
// Each failure after authorization shows the form again with the user's input. The slug is typed
// by the user or generated from the name, and that difference decides how a reserved one is
// handled.
void Server::CreateEmptyDashboard(const httpmsg::Request& req, httpmsg::Response& res) {
  // Name, organization and token are the required fields. Description and slug may be missing and
  // then read as empty.
  auto form = AuthorizeDashboardFlexibleForm(*this, req, res,
                                             {"organization_id", "csrf_token", "name"},
                                             kManagementFormLimit, {"description", "slug"});
  if (!form.ok) return;
  const std::string& organization_id = form.organization_id;
  const std::string& user_id = form.principal.user.id;
  std::string name(base::TrimSpace(FirstFormValue(form.form, "name")));
  std::string description(base::TrimSpace(FirstFormValue(form.form, "description")));
  // Kept untrimmed to be shown again as typed; only the trimmed copy is used as a slug.
  std::string submitted_slug = FirstFormValue(form.form, "slug");
  std::string custom_slug(base::TrimSpace(submitted_slug));
  // A slug of nothing but spaces counts as not given and is generated from the name.
  std::string slug = custom_slug.empty() ? storage::DashboardSlug(name) : custom_slug;

  // The form again, as submitted, with what went wrong.
  auto answer_form = [&](int status, std::string message, std::string name_error,
                         std::string slug_error, std::string suggestion, bool slug_taken = false) {
    site::DashboardNewView view;
    view.Head = NewDashboardHead(*this);
    view.Organization = OrganizationOption(*this, req, user_id, organization_id);
    view.CSRFToken = FirstFormValue(form.form, "csrf_token");
    view.Input = {name, description, submitted_slug};
    view.ErrorMessage = std::move(message);
    view.NameError = std::move(name_error);
    view.SlugError = std::move(slug_error);
    view.SuggestedSlug = std::move(suggestion);
    view.GeneratedSlug = slug;
    view.SlugTaken = slug_taken;
    RenderHTML(req, res, status, site::DashboardNew(std::move(view)));
  };
  auto answer_conflict = [&] {
    // If no suggestion can be found, the field stays empty and the answer is still 409.
    auto suggestion = store().SuggestDashboardSlug(req.context, organization_id, slug);
    answer_form(409,
                "That dashboard URL is already in use. Confirm the suggested URL or choose "
                "another.",
                "", "Choose a unique URL slug.", suggestion ? *suggestion : "",
                /*slug_taken=*/true);
  };
  auto answer_invalid = [&] {
    answer_form(422, "Check the highlighted dashboard details and try again.", "",
                "The generated or custom URL is not valid.", "");
  };

  // The name was trimmed before, so one made of spaces is refused as well. This check comes before
  // the slug is judged, as a generated slug depends on the name.
  if (name.empty()) {
    answer_form(422, "Give this dashboard a short, recognizable name.", "A name is required.", "",
                "");
    return;
  }
  // A typed "new" gets the 409 form with a suggestion, because the user chose it. A generated
  // "new" is replaced without asking.
  if (ReservedSlug(slug)) {
    // "new" and "import" are pages of their own. A generated slug moves on
    // to the next free one; a typed one is answered like a taken slug.
    if (!custom_slug.empty()) {
      answer_conflict();
      return;
    }
    auto free_slug = store().SuggestDashboardSlug(req.context, organization_id, slug);
    if (!free_slug) {
      answer_invalid();
      return;
    }
    slug = *std::move(free_slug);
  }

  storage::DashboardInput input;
  input.organization_id = organization_id;
  input.slug = slug;
  input.name = name;
  input.description = description;
  // Becomes the stored default window, which the dashboard page applies when the URL names none.
  input.defaults.window = "1h";
  // Sets a present but empty list, so the dashboard starts without widgets.
  input.panels = std::vector<storage::DashboardPanel>{};
  input.actor_user_id = user_id;
  input.max_rows = options().max_query_rows;
  // Whether the slug is free is decided by the save itself, not by a lookup before it. A slug
  // suggested above that has been taken in the meantime therefore ends in the conflict answer
  // below.
  auto saved = store().SaveDashboard(req.context, input, Now());
  if (!saved && saved.error().Is(storage::ErrDashboardSlugConflict)) {
    answer_conflict();
    return;
  }
  if (!saved) {
    answer_invalid();
    return;
  }
  // Created only after the save has succeeded, so a failed attempt leaves no notice behind. The
  // redirect uses the slug as it was stored.
  std::string notice = CreateDashboardNotice(*this, req, organization_id, user_id,
                                             kNoticeDashboardCreated);
  RedirectDashboardWithNotice(res, saved->slug, organization_id, notice);
}

// The import handlers live in dashboard_import.cc.

}  // namespace skelmir::httpserver
