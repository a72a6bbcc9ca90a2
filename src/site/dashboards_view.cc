/*
 * Writes the HTML of the dashboards index and of the form that creates an empty dashboard. Each
 * page function copies its view into a lambda and passes that to Page as the content, so the
 * markup is written when the component is rendered. The card helpers write straight into the
 * caller's Markup and rely on it for the order of the tags around them. Values from the view go
 * through Text, Attr, RCDATA or URL according to where they land, while Raw takes only literals.
 */
#include "site/dashboards_view.h"

#include <utility>

#include "base/url_query.h"
#include "site/breadcrumbs.h"
#include "site/components.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

// The slug is escaped here as a path segment, but org_query is appended as it comes, so the caller
// must have query-escaped it. Slug "api" and organization "o1" give
// /app/dashboards/api/?organization=o1.
void DashboardCard(Markup& m, const DashboardSummary& dashboard, const std::string& org_query) {
  m.Raw("<article class=\"dashboard-card\"><p class=\"eyebrow\">")
      .Text(dashboard.PanelCount)
      .Raw(" widgets</p><h3><a href=\"")
      .URL("/app/dashboards/" + base::PathEscape(dashboard.Slug) + "/?organization=" + org_query)
      .Raw("\">")
      .Text(dashboard.Name)
      .Raw("</a></h3><p>")
      .Text(dashboard.Description)
      .Raw("</p></article>\n");
}

// Installed decides both the control and the key used: an installed starter links to its dashboard
// by Slug, another one posts to its own ID.
void StarterCard(Markup& m, const DashboardStarterSummary& starter, const DashboardIndexView& view,
                 const std::string& org_query) {
  m.Raw("<article class=\"dashboard-card\"><p class=\"eyebrow\">")
      .Text(starter.ProfileID)
      .Raw("</p><h3>")
      .Text(starter.Name)
      .Raw("</h3><p>")
      .Text(starter.Description)
      .Raw("</p>\n");
  if (starter.Installed) {
    m.Raw("<a class=\"button secondary\" href=\"")
        .URL("/app/dashboards/" + base::PathEscape(starter.Slug) + "/?organization=" + org_query)
        .Raw("\">Open dashboard</a>\n");
  } else {
    m.Raw("<form method=\"post\" action=\"")
        .URL("/app/dashboard-starters/" + base::PathEscape(starter.ID) + "/")
        .Raw("\">\n");
    // The hidden field takes the plain ID, not org_query: the browser encodes form values when it
    // submits them, and an escaped ID would be encoded twice.
    HiddenField(m, "organization_id", view.Organization.ID);
    // ManageCSRF is empty for readers, so this card belongs under a CanManage test, as in
    // Dashboards.
    HiddenField(m, "csrf_token", view.ManageCSRF);
    m.Raw("<button type=\"submit\">Install starter</button>\n</form>\n");
  }
  m.Raw("</article>\n");
}

}  // namespace

ComponentFunc DashboardNotice(std::string sentence) {
  return ComponentFunc([sentence = std::move(sentence)](const base::Context& ctx, Writer& w) {
    // An empty sentence writes nothing, which lets a page add the notice as a child without
    // testing it first.
    if (sentence.empty()) return base::Status();
    // The negative tabindex lets a script move focus to the paragraph while keeping it out of the
    // Tab order.
    return Markup(ctx, w)
        .Raw("<p class=\"notice\" role=\"status\" tabindex=\"-1\" data-focus-notice>")
        .Text(sentence)
        .Raw("</p>\n")
        .Done();
  });
}

ComponentFunc Dashboards(DashboardIndexView view) {
  // Escaped once for the links below; an ID with an ampersand would otherwise end the parameter
  // early. Hidden fields use view.Organization.ID instead.
  const std::string org = base::QueryEscape(view.Organization.ID);
  // The view is copied into the lambda, not moved, because the return statement still reads its
  // Head and Organization.
  ComponentFunc content([view, org](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    m.Child(Breadcrumbs({{"Overview", "/app/?organization=" + org}}, "Dashboards"))
        .Raw("<header class=\"app-intro\"><p class=\"eyebrow\">")
        .Text(view.Organization.Name)
        .Raw("</p><h1>Dashboards</h1>"
             "<p>Build a focused operational view one bounded widget at a time.</p>\n");
    // Readers get neither these links nor the starter gallery below. A new managing control needs
    // the same test.
    if (view.CanManage) {
      m.Raw("<div class=\"button-row\"><a class=\"button\" href=\"")
          .URL("/app/dashboards/new/?organization=" + org)
          .Raw("\">New dashboard</a> <a class=\"button secondary\" href=\"")
          .URL("/app/dashboards/import/?organization=" + org)
          .Raw("\">Import JSON</a></div>\n");
    }
    m.Raw("</header>\n")
        .Child(DashboardNotice(view.Notice))
        .Raw("<section aria-labelledby=\"your-dashboards\"><p class=\"eyebrow\">Saved work</p>"
             "<h2 id=\"your-dashboards\">Your dashboards</h2>\n");
    // The empty state does not replace the grid: an empty grid follows it, so the closing tags are
    // the same in both cases.
    if (view.Dashboards.empty()) {
      m.Raw("<div class=\"empty-state\"><h3>No dashboards yet</h3><p>Create an empty "
            "dashboard, install a field guide, or import a reviewed JSON definition.</p></div>\n");
    }
    m.Raw("<div class=\"dashboard-card-grid\">\n");
    for (const DashboardSummary& dashboard : view.Dashboards) DashboardCard(m, dashboard, org);
    m.Raw("</div>\n</section>\n");
    // The flag decides this section, not the list, so a manager without starters still sees the
    // heading above an empty grid.
    if (view.CanManage) {
      m.Raw("<section class=\"starter-gallery\" aria-labelledby=\"dashboard-starters\">"
            "<p class=\"eyebrow\">Field guides</p>"
            "<h2 id=\"dashboard-starters\">Start from a known data map</h2>"
            "<p>Each starter is value-free, versioned JSON that creates ordinary editable "
            "widgets for this organization.</p>\n<div class=\"dashboard-card-grid\">\n");
      for (const DashboardStarterSummary& starter : view.DashboardStarters) {
        StarterCard(m, starter, view, org);
      }
      m.Raw("</div>\n</section>\n");
    }
    return m.Done();
  });
  return Page(view.Head, true, "dashboards", view.Organization.ID, std::move(content));
}

// Field values and error texts both come from the view, so the same function draws a blank form
// and one shown again with what was typed.
ComponentFunc DashboardNew(DashboardNewView view) {
  const std::string org = base::QueryEscape(view.Organization.ID);
  ComponentFunc content([view, org](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    m.Child(Breadcrumbs({{"Dashboards", "/app/dashboards/?organization=" + org}}, "New"))
        .Raw("<header><p class=\"eyebrow\">Guided setup</p><h1>Create an empty dashboard</h1>"
             "<p>Name the operational view first. Widgets and data remain separate, "
             "reviewable steps.</p></header>\n");
    if (!view.ErrorMessage.empty()) {
      m.Raw("<div class=\"form-error\" role=\"alert\" tabindex=\"-1\" data-focus-error>"
            "<h2>Dashboard not created</h2><p>")
          .Text(view.ErrorMessage)
          .Raw("</p></div>\n");
    }
    // The action has no query string; the organization travels in the hidden field that follows.
    m.Raw("<form class=\"guided-form\" method=\"post\" action=\"/app/dashboards/new/\">\n");
    HiddenField(m, "organization_id", view.Organization.ID);
    HiddenField(m, "csrf_token", view.CSRFToken);
    m.Raw("<label for=\"dashboard-name\">Name</label>"
          "<input id=\"dashboard-name\" name=\"name\" value=\"")
        .Attr(view.Input.Name)
        .Raw("\" required maxlength=\"128\" data-slug-source "
             "aria-describedby=\"dashboard-name-help\">\n"
             "<p id=\"dashboard-name-help\" class=\"field-help\">For example, "
             "\u201cProduction service health\u201d.</p>\n");
    FieldError(m, view.NameError);
    m.Raw("<label for=\"dashboard-description\">Description <span class=\"optional\">optional"
          "</span></label><textarea id=\"dashboard-description\" name=\"description\" "
          "maxlength=\"1024\">")
        .RCDATA(view.Input.Description)
        .Raw("</textarea>\n<p class=\"slug-preview\">URL: <code>/app/dashboards/"
             "<span data-slug-preview>")
        .Text(view.GeneratedSlug)
        .Raw("</span>/</code>");
    // The mark must be written here, while the slug-preview paragraph is still open; both variants
    // of the next literal begin by closing it.
    if (view.SlugTaken) {
      // The page script hides the mark once the preview shows another URL.
      m.Raw(" <strong data-slug-taken=\"")
          .Attr(view.GeneratedSlug)
          .Raw("\">(already in use)</strong>");
    }
    // A slug error and the suggestion are only of use when they are seen:
    // the section that holds them opens with them.
    const bool open = !view.SlugError.empty() || !view.SuggestedSlug.empty();
    // The pattern wants a letter and at least one more character: "a" is refused, "a1" passes. A
    // blank field passes too, since browsers do not apply a pattern to an empty value, and blank
    // means the generated URL. The hyphen is escaped because browsers that compile patterns with
    // the v flag reject a bare one in a class.
    m.Raw(open ? "</p>\n<details open>" : "</p>\n<details>")
        .Raw("<summary>Choose a custom URL</summary>\n"
             "<label for=\"dashboard-slug\">URL slug</label>"
             "<input id=\"dashboard-slug\" name=\"slug\" value=\"")
        .Attr(view.Input.Slug)
        .Raw("\" maxlength=\"63\" pattern=\"[a-z][a-z0-9\\-]+\" data-slug-input "
             "aria-describedby=\"dashboard-slug-help\">\n"
             "<p id=\"dashboard-slug-help\" class=\"field-help\">Leave blank to use the "
             "generated URL.</p>\n");
    FieldError(m, view.SlugError);
    if (!view.SuggestedSlug.empty()) {
      // The explicit button type matters: inside a form a button submits by default, and this one
      // only carries the suggested slug for a script.
      m.Raw("<button type=\"button\" class=\"secondary\" data-use-slug=\"")
          .Attr(view.SuggestedSlug)
          .Raw("\">Use ")
          .Text(view.SuggestedSlug)
          .Raw("</button>\n");
    }
    return m.Raw("</details>\n<button type=\"submit\">Create dashboard</button>\n</form>\n")
        .Done();
  });
  return Page(view.Head, true, "dashboards", view.Organization.ID, "narrow-workspace",
              std::move(content));
}

}  // namespace skelmir::site
