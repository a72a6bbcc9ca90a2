/*
 * Renders one form that posts a dashboard's identity and default filters, with a general error
 * above it and field errors inside it. The stored slug builds the links and the form action, while
 * the inputs show the values being edited, so the two may differ.
 */
#include "site/dashboard_settings_view.h"

#include <utility>

#include "base/url_query.h"
#include "site/breadcrumbs.h"
#include "site/components.h"
#include "site/dashboard_filter_fields.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

}  // namespace

ComponentFunc DashboardSettings(DashboardSettingsView view) {
  const std::string org = base::QueryEscape(view.Organization.ID);
  // Copies view and does not move it, because Page reads it again below.
  ComponentFunc content([view, org](const base::Context& ctx, Writer& w) {
    // Uses the stored slug, not the one in the form. With ops stored and ops-2 typed, the form
    // still posts to /app/dashboards/ops/settings/, the address the dashboard has now.
    const std::string slug_path = "/app/dashboards/" + base::PathEscape(view.OriginalSlug) + "/";
    Markup m(ctx, w);
    m.Child(Breadcrumbs({{"Dashboards", "/app/dashboards/?organization=" + org},
                         {view.Input.Name, slug_path + "?organization=" + org}},
                        "Settings"))
        .Raw("<header><p class=\"eyebrow\">Dashboard settings</p>"
             "<h1>Identity and default filters</h1>"
             "<p>These defaults shape the first view. Visitors can still narrow inherited "
             "widgets without changing the saved dashboard.</p></header>\n");
    if (!view.ErrorMessage.empty()) {
      m.Raw("<div class=\"form-error\" role=\"alert\" tabindex=\"-1\" data-focus-error>"
            "<h2>Dashboard not updated</h2><p>")
          .Text(view.ErrorMessage)
          .Raw("</p></div>\n");
    }
    // The post carries the revision this page was rendered with, so a save names the state it
    // started from.
    m.Raw("<form class=\"guided-form\" method=\"post\" action=\"")
        .URL(slug_path + "settings/")
        .Raw("\">\n<input type=\"hidden\" name=\"organization_id\" value=\"")
        .Attr(view.Organization.ID)
        .Raw("\">\n<input type=\"hidden\" name=\"csrf_token\" value=\"")
        .Attr(view.CSRFToken)
        .Raw("\">\n<input type=\"hidden\" name=\"dashboard_id\" value=\"")
        .Attr(view.DashboardID)
        .Raw("\">\n<input type=\"hidden\" name=\"expected_revision\" value=\"")
        .Attr(view.Revision)
        .Raw("\">\n<label for=\"settings-name\">Name</label>"
             "<input id=\"settings-name\" name=\"name\" required maxlength=\"128\" value=\"")
        .Attr(view.Input.Name)
        .Raw("\">\n");
    FieldError(m, view.NameError);
    // The slug pattern must match the whole value: a lowercase letter, then at least one lowercase
    // letter, digit or hyphen. So a1 passes, while a and 1a do not.
    m.Raw("<label for=\"settings-description\">Description <span class=\"optional\">optional"
          "</span></label><textarea id=\"settings-description\" name=\"description\" "
          "maxlength=\"1024\">")
        .RCDATA(view.Input.Description)
        .Raw("</textarea>\n<label for=\"settings-slug\">URL slug</label>"
             "<input id=\"settings-slug\" name=\"slug\" required maxlength=\"63\" "
             "pattern=\"[a-z][a-z0-9\\-]+\" value=\"")
        .Attr(view.Input.Slug)
        .Raw("\">\n");
    FieldError(m, view.SlugError);
    m.Raw("<fieldset><legend>Default filters</legend>\n");
    FieldError(m, view.DefaultsError);
    m.Raw("<div class=\"field-grid\">\n");
    // The prefix is also used by settings-name, settings-description and settings-slug above, so a
    // filter field with one of those names would duplicate an id.
    DashboardFilterFields(m, "settings-", view.Defaults);
    return m.Raw("</div>\n</fieldset>\n<button type=\"submit\">Save dashboard settings</button>\n"
                 "</form>\n")
        .Done();
  });
  return Page(view.Head, true, "dashboards", view.Organization.ID, "narrow-workspace",
              std::move(content));
}

}  // namespace skelmir::site
