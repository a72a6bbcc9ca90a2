/*
 * Renders one dashboard with its heading links, filter form, live status line and panels, and adds
 * the layout section when the viewer can manage it and there is a panel to arrange. Dashboard
 * builds the slug path and the escaped organization and passes them to the helpers, which append
 * to them. The filter form reads with GET; the move, remove and layout forms post the token and a
 * revision through RevisionFields.
 */
#include "site/dashboard_view.h"

#include <utility>

#include "base/url_query.h"
#include "site/breadcrumbs.h"
#include "site/components.h"
#include "site/dashboard_filter_fields.h"
#include "site/dashboards_view.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

// A GET form replaces the query string of its action with its own fields, so the organization has
// to travel as a hidden field. It takes the raw identifier, since the browser does the query
// encoding.
void FilterForm(Markup& m, const DashboardView& view, const std::string& slug_path) {
  m.Raw("<form class=\"dashboard-filters\" method=\"get\" action=\"")
      .URL(slug_path)
      .Raw("\" aria-label=\"Dashboard filters\">\n<input type=\"hidden\" name=\"organization\" "
           "value=\"")
      .Attr(view.Organization.ID)
      .Raw("\">\n");
  DashboardFilterFields(m, "filter-", view.Defaults);
  m.Raw("<button type=\"submit\">Apply filters</button>\n</form>\n");
}

// The hidden fields every widget and layout form of the page carries.
void RevisionFields(Markup& m, const DashboardView& view, int64_t revision) {
  // The revision is a parameter because the forms change different things: moves and layout send
  // the dashboard's revision, a removal sends the widget's own.
  m.Raw("<input type=\"hidden\" name=\"organization_id\" value=\"")
      .Attr(view.Organization.ID)
      .Raw("\"><input type=\"hidden\" name=\"csrf_token\" value=\"")
      .Attr(view.ManageCSRF)
      .Raw("\"><input type=\"hidden\" name=\"dashboard_id\" value=\"")
      .Attr(view.ID)
      .Raw("\"><input type=\"hidden\" name=\"expected_revision\" value=\"")
      .Attr(revision)
      .Raw("\">");
}

// direction and label are written raw, so pass only literals.
void MoveForm(Markup& m, const DashboardView& view, const std::string& widget_path,
              const char* direction, const char* label) {
  m.Raw("<form method=\"post\" action=\"").URL(widget_path + "move/").Raw("\">");
  RevisionFields(m, view, view.Revision);
  m.Raw("<input type=\"hidden\" name=\"direction\" value=\"")
      .Raw(direction)
      .Raw("\"><button type=\"submit\" class=\"secondary\">")
      .Raw(label)
      .Raw("</button></form>");
}

void LayoutSection(Markup& m, const DashboardView& view, const std::string& slug_path,
                   const std::string& org) {
  m.Raw("<section class=\"dashboard-settings\" aria-labelledby=\"arrange-dashboard\">"
        "<p class=\"eyebrow\">Layout</p><h2 id=\"arrange-dashboard\">Arrange and revise widgets"
        "</h2><p>Keyboard-safe move controls are canonical. Drag handles enhance the same "
        "explicit save operation when JavaScript is available.</p>\n"
        "<ol class=\"layout-list\" data-layout-list>\n");
  const size_t count = view.Panels.size();
  for (size_t i = 0; i < count; ++i) {
    const PanelView& panel = view.Panels[i];
    // For slug ops and widget w1 this gives /app/dashboards/ops/widgets/w1/. The edit link adds
    // only a query to it, while the move and remove forms add a last segment.
    const std::string widget_path = slug_path + "widgets/" + base::PathEscape(panel.ID) + "/";
    m.Raw("<li draggable=\"true\" data-layout-widget=\"")
        .Attr(panel.ID)
        .Raw("\" data-layout-size=\"")
        .Attr(panel.Size)
        .Raw("\"><span class=\"drag-handle\" aria-hidden=\"true\">\u2195</span><strong>")
        .Text(panel.Title)
        .Raw("</strong> <span>")
        .Text(panel.Size)
        .Raw("</span>\n<div class=\"button-row\"><a class=\"button secondary\" href=\"")
        .URL(widget_path + "?organization=" + org)
        .Raw("\">Edit</a>");
    // The first widget cannot go up and the last cannot go down: of three, the first gets down,
    // the second both and the third up. A single widget gets neither button.
    if (i > 0) MoveForm(m, view, widget_path, "up", "Move up");
    if (i + 1 < count) MoveForm(m, view, widget_path, "down", "Move down");
    m.Raw("<details><summary>Remove</summary><form method=\"post\" action=\"")
        .URL(widget_path + "remove/")
        .Raw("\">");
    RevisionFields(m, view, panel.Revision);
    m.Raw("<button type=\"submit\" class=\"secondary\">Confirm removal</button></form>"
          "</details></div></li>\n");
  }
  // This form starts hidden with order and sizes empty, to be filled by a page script; the
  // data-layout attributes on the list items hold each widget's ID and size. The move forms above
  // need no script, as each is a plain post.
  m.Raw("</ol>\n<form method=\"post\" action=\"")
      .URL(slug_path + "layout/")
      .Raw("\" data-layout-form hidden>");
  RevisionFields(m, view, view.Revision);
  m.Raw("<input type=\"hidden\" name=\"order\" value=\"\" data-layout-order>"
        "<input type=\"hidden\" name=\"sizes\" value=\"\" data-layout-sizes>"
        "<button type=\"submit\">Save layout</button>"
        "<p role=\"status\" aria-live=\"polite\" data-layout-status></p></form>\n</section>\n");
}

}  // namespace

ComponentFunc Dashboard(DashboardView view) {
  const std::string org = base::QueryEscape(view.Organization.ID);
  ComponentFunc content([view, org](const base::Context& ctx, Writer& w) {
    const std::string slug_path = "/app/dashboards/" + base::PathEscape(view.Slug) + "/";
    Markup m(ctx, w);
    m.Child(Breadcrumbs({{"Overview", "/app/?organization=" + org},
                         {"Dashboards", "/app/dashboards/?organization=" + org}},
                        view.Name))
        .Raw("<header class=\"app-intro dashboard-intro\"><div><p class=\"eyebrow\">")
        .Text(view.Organization.Name + " \u00b7 dashboard")
        .Raw("</p><h1>")
        .Text(view.Name)
        .Raw("</h1>");
    if (!view.Description.empty()) m.Raw("<p>").Text(view.Description).Raw("</p>");
    m.Raw("</div>\n<div class=\"button-row\">");
    // kMaxDashboardWidgets is 16, so the link shows with 15 panels and is gone with 16.
    if (view.CanManage && view.Panels.size() < kMaxDashboardWidgets) {
      m.Raw("<a class=\"button\" href=\"")
          .URL(slug_path + "widgets/new/?organization=" + org)
          .Raw("\">Add widget</a>");
    }
    if (view.CanManage) {
      m.Raw("<a class=\"button secondary\" href=\"")
          .URL(slug_path + "settings/?organization=" + org)
          .Raw("\">Settings</a>");
    }
    m.Raw("<a class=\"button secondary\" href=\"")
        .URL(view.ExportURL)
        .Raw("\">Export JSON</a></div>\n</header>\n")
        .Child(DashboardNotice(view.Notice));
    FilterForm(m, view, slug_path);
    // data-refresh-target must equal the id that DashboardPanels gives its section,
    // dashboard-panels. The line starts hidden, so it does not announce new data on a fresh page.
    m.Raw("<p class=\"live-status\" data-events-url=\"")
        .Attr(view.EventsURL)
        .Raw("\" data-refresh-target=\"dashboard-panels\" role=\"status\" aria-live=\"polite\" "
             "hidden>New matching data is available.</p>\n")
        .Child(DashboardPanels(view.Panels, view.RefreshURL));
    // An empty dashboard gets no layout section, since there is nothing to order; its managers
    // still have the Add widget link.
    if (view.CanManage && !view.Panels.empty()) LayoutSection(m, view, slug_path, org);
    return m.Done();
  });
  return Page(view.Head, true, "dashboards", view.Organization.ID, std::move(content));
}

}  // namespace skelmir::site
