/*
 * Renders the signed-in overview of one organization as a single content component inside the
 * shared page skeleton. Each section is a small function that appends HTML to the same Markup, so
 * the order of the calls in App is the order on the page. All sections read one copy of the view,
 * which the component holds until it is rendered. Literal markup goes through Raw, while view
 * values go through Text, Attr or URL, chosen by the place they land in; a new value must follow
 * the same split.
 */
#include "site/overview_page.h"

#include "site/components.h"
#include "site/query_forms.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

// Sign-out is a POST form and not a link, because a link would send a GET and could not carry the
// hidden csrf_token field.
void Introduction(Markup& m, const AppView& view) {
  m.Raw("<section class=\"app-intro\">\n<div>\n<p class=\"eyebrow\">Organization overview</p>\n<h1>")
      .Text(view.Organization.Name)
      .Raw("</h1>\n<p>Welcome, ")
      .Text(view.DisplayName)
      .Raw(". Last refreshed ")
      .Text(view.RefreshedAt)
      .Raw(".</p>\n</div>\n"
           "<form class=\"logout\" method=\"post\" action=\"/logout/\">\n"
           "<input type=\"hidden\" name=\"csrf_token\" value=\"")
      .Attr(view.CSRFToken)
      .Raw("\">\n<button class=\"button secondary\" type=\"submit\">Sign out</button>\n"
           "</form>\n</section>\n");
}

// With zero or one organization there is nothing to switch to, so no element is written. With two,
// both are written as links, including the one being shown.
void OrganizationNavigation(Markup& m, const AppView& view) {
  if (view.Organizations.size() <= 1) return;
  m.Raw("<nav class=\"organization-nav\" aria-label=\"Organizations\">\n<span>Organization:</span>");
  for (const OrganizationOption& option : view.Organizations) {
    m.Raw("\n<a href=\"/app/?organization=").URL(option.ID).Raw("\"");
    // The mark follows each option's own Selected flag; nothing here compares it with
    // view.Organization, so whoever fills the view must keep the two in agreement.
    if (option.Selected) m.Raw(" aria-current=\"page\"");
    m.Raw(">").Text(option.Name).Raw("</a>");
  }
  m.Raw("\n</nav>\n");
}

void Notices(Markup& m, const AppView& view) {
  // Zero leaves the notice out. With PendingBatches 3 and ProjectionLag "12s" it ends "safely
  // stored: 3. Recent queries may lag by 12s."
  if (view.PendingBatches > 0) {
    m.Raw("<p class=\"notice\" role=\"status\">Durable evidence is still being indexed. "
          "Accepted batches safely stored: ")
        .Text(view.PendingBatches)
        .Raw(". Recent queries may lag by ")
        .Text(view.ProjectionLag)
        .Raw(".</p>\n");
  }
  // Written on each render but with the hidden attribute, so the element and its events address
  // are already in the page when there is something to announce. Its link is an ordinary
  // navigation back to this organization's overview.
  m.Raw("<p class=\"live-status\" role=\"status\" data-events-url=\"")
      .Attr(view.EventsURL)
      .Raw("\" hidden>New observations are available. <a href=\"/app/?organization=")
      .URL(view.Organization.ID)
      .Raw("\">Refresh this overview</a></p>\n");
}

void SignalGrid(Markup& m, const AppView& view) {
  m.Raw("<section class=\"signal-grid\" aria-label=\"Recent telemetry\">\n");
  // The signal's ID becomes the id of its card, so IDs must differ from one another and from the
  // fixed ids on this page, such as "saved-work"; a duplicate would make fragment links ambiguous.
  for (const SignalView& signal : view.Signals) {
    m.Raw("<article class=\"signal-card\" id=\"")
        .Attr(signal.ID)
        .Raw("\">\n<p class=\"eyebrow\">")
        .Text(signal.Name)
        .Raw("</p>\n<h2>Recent ")
        .Text(signal.Name)
        .Raw("</h2>\n<p>")
        .Text(signal.Description)
        .Raw("</p>\n<details>\n<summary>Query</summary>\n<pre><code>")
        .Text(signal.Query)
        .Raw("</code></pre>\n</details>\n")
        .Child(ResultTable(signal.Table))
        .Raw("</article>\n");
  }
  m.Raw("</section>\n");
}

void SavedWork(Markup& m, const AppView& view) {
  m.Raw("<section id=\"saved-work\" aria-labelledby=\"saved-work-heading\">\n"
        "<p class=\"eyebrow\">Saved work</p>\n"
        "<h2 id=\"saved-work-heading\">Queries and dashboards</h2>\n");
  // An empty collection gets a sentence, because an empty list would tell the reader nothing.
  if (view.SavedQueries.empty()) {
    m.Raw("<p>No saved queries yet.</p>\n");
  } else {
    m.Raw("<ul class=\"saved-grid\">\n");
    for (const SavedQuerySummary& saved : view.SavedQueries) {
      m.Raw("<li><strong>")
          .Text(saved.Name)
          .Raw("</strong>\n<p>")
          .Text(saved.Description)
          .Raw("</p>\n<pre><code>")
          .Text(saved.Query)
          .Raw("</code></pre></li>\n");
    }
    m.Raw("</ul>\n");
  }
  // size() is unsigned; the cast passes Text the same int64_t type as the other counts on this
  // page. No dashboards prints 0.
  m.Raw("<p>")
      .Text(static_cast<int64_t>(view.Dashboards.size()))
      .Raw(" saved dashboards. Build focused views from independent bounded widgets.</p>\n"
           "<a class=\"button\" href=\"/app/dashboards/?organization=")
      .URL(view.Organization.ID)
      .Raw("\">Open dashboard workspace</a>\n</section>\n");
}

// Shown with zero open incidents too, so the way to the inbox does not disappear. The link address
// comes complete from the view, unlike the dashboard link, which is put together here.
void IncidentResponse(Markup& m, const AppView& view) {
  m.Raw("<section aria-labelledby=\"incident-response-heading\">\n"
        "<p class=\"eyebrow\">Incident response</p>\n"
        "<h2 id=\"incident-response-heading\">Attention without noise</h2>\n<p>")
      .Text(view.OpenIncidents)
      .Raw(" open incidents are visible in the authorized inbox. Alert rules execute the same "
           "bounded saved-query AST used everywhere else.</p>\n<a class=\"button\" href=\"")
      .URL(view.IncidentsURL)
      .Raw("\">Open incident inbox</a>\n</section>\n");
}

void Workshop(Markup& m, const AppView& view) {
  // This has to come before the forms: ManageCSRF is set only together with CanManage, so without
  // it the forms would carry an empty token.
  if (!view.CanManage) return;
  m.Raw("<section aria-labelledby=\"workshop-heading\">\n"
        "<p class=\"eyebrow\">Organization workshop</p>\n"
        "<h2 id=\"workshop-heading\">Save a reusable view</h2>\n<div class=\"editor-grid\">\n")
      .Child(BuildQueryForm(view.Organization.ID, view.ManageCSRF))
      .Child(WriteQueryForm(view.Organization.ID, view.ManageCSRF))
      .Raw("</div>\n</section>\n");
}

}  // namespace

ComponentFunc App(const AppView& view) {
  // Captures the view by value because rendering happens after App has returned, when the caller's
  // object may be gone; capturing the reference would leave it dangling.
  ComponentFunc content([view](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    Introduction(m, view);
    OrganizationNavigation(m, view);
    Notices(m, view);
    SignalGrid(m, view);
    SavedWork(m, view);
    IncidentResponse(m, view);
    Workshop(m, view);
    return m.Done();
  });
  return Page(view.Head, true, "overview", view.Organization.ID, std::move(content));
}

}  // namespace skelmir::site
