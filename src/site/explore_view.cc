/*
 * Writes the Explore page: an introduction, a hidden live notice, the query forms, then an error
 * or the results of a run. The forms all post back to this page with the query in the body, and
 * only the organization stands in the URL. The page runs no query itself; it shows what the view
 * already holds. The helpers share one Markup and are called in page order, some leaving tags open
 * for the next write.
 */
#include "site/explore_view.h"

#include "site/breadcrumbs.h"
#include "site/components.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

struct QuickQuery {
  const char* label;
  const char* query;
};
// The text is posted exactly as if it had been typed into the editor, so each entry must be a
// complete query. The first one equals kDefaultExploreQuery but is a separate literal; changing
// one leaves the other as it was.
constexpr QuickQuery kQuickQueries[] = {
    {"Recent logs", "logs | window 1h | limit 50"},
    {"Recent metrics", "metrics | window 1h | limit 50"},
    {"Recent traces", "traces | window 1h | limit 50"},
    {"Recent deployments", "deployments | window 24h | limit 50"},
};

void Introduction(Markup& m, const ExploreView& view) {
  m.Raw("<section class=\"hero\" aria-labelledby=\"explore-title\">\n"
        "<p class=\"eyebrow\">Query workshop · ")
      .Text(view.Organization.Name)
      .Raw("</p>\n<h1 id=\"explore-title\">Follow the evidence.</h1>\n<p class=\"lede\">Welcome, ")
      .Text(view.DisplayName)
      .Raw(". Write one bounded query, run it on the server, and inspect both the result and its "
           "cost.</p>\n</section>\n");
}

// The notice is written hidden and nothing in this markup reveals it; a script has to do so, using
// the URL in the data attribute.
void LiveStatus(Markup& m, const ExploreView& view) {
  m.Raw("<aside class=\"live-status\" role=\"status\" hidden data-events-url=\"")
      .Attr(view.EventsURL)
      .Raw("\"><strong>New observations are available.</strong> Run the query again when you are "
           "ready; Skelmir will not replace the result beneath you.</aside>\n");
}

// Opens a POST form to this page for the organization, carrying the token.
void OpenForm(Markup& m, const ExploreView& view, const char* classes) {
  // The caller adds its own fields and must close the form. A null classes leaves the attribute
  // out; otherwise it is written unescaped, so pass only literals.
  m.Raw("<form");
  if (classes != nullptr) m.Raw(" class=\"").Raw(classes).Raw("\"");
  m.Raw(" method=\"post\" action=\"/app/explore/?organization=")
      .URL(view.Organization.ID)
      .Raw("\">\n<input type=\"hidden\" name=\"csrf_token\" value=\"")
      .Attr(view.CSRFToken)
      .Raw("\">\n");
}

void QuerySection(Markup& m, const ExploreView& view) {
  m.Raw("<section aria-labelledby=\"query-title\">\n<p class=\"eyebrow\">Typed query</p>\n"
        "<h2 id=\"query-title\">Ask a bounded question</h2>\n"
        "<p>Queries stay out of the URL and access log. The same parser, authorization scope, "
        "sensitivity rules, and execution limits used by the API are applied here.</p>\n"
        "<div class=\"button-row\">\n");
  // Every quick query gets a form of its own, so pressing its button sends that query and not the
  // text in the editor.
  for (const QuickQuery& quick : kQuickQueries) {
    OpenForm(m, view, nullptr);
    m.Raw("<input type=\"hidden\" name=\"query\" value=\"")
        .Attr(quick.query)
        .Raw("\">\n<button class=\"button secondary\" type=\"submit\">")
        .Text(quick.label)
        .Raw("</button>\n</form>\n");
  }
  m.Raw("</div>\n");
  // The editor is filled from view.Query, so the text stays on the page next to its result or
  // error.
  OpenForm(m, view, "editor-card query-workbench");
  // The line break after the opening tag is dropped by the parser, so a
  // query that begins with a line break keeps it.
  m.Raw("<label for=\"explore-query\">Query</label>\n"
        "<textarea id=\"explore-query\" name=\"query\" rows=\"6\" required maxlength=\"16384\" "
        "spellcheck=\"false\" aria-describedby=\"explore-query-help\">\n")
      .RCDATA(view.Query)
      .Raw("</textarea>\n<p class=\"field-help\" id=\"explore-query-help\">Begin with "
           "<code>logs</code>, <code>metrics</code>, <code>traces</code>, or "
           "<code>deployments</code>. Every query has bounded time, rows, bytes, and memory.</p>\n"
           "<button class=\"button\" type=\"submit\">Run query</button>\n</form>\n</section>\n");
}

// Meant for a view whose run succeeded; without one, the counts would read 0 as though a query had
// matched nothing.
void Results(Markup& m, const ExploreView& view) {
  const QueryStatsView& stats = view.Stats;
  m.Raw("<section aria-labelledby=\"results-title\">\n<p class=\"eyebrow\">Authorized result</p>\n"
        "<h2 id=\"results-title\">Query results</h2>\n<dl class=\"query-stats\">\n"
        "<div><dt>Scanned rows</dt><dd>")
      .Text(stats.ScannedRows)
      .Raw("</dd></div>\n<div><dt>Matched rows</dt><dd>")
      .Text(stats.MatchedRows)
      .Raw("</dd></div>\n<div><dt>Scanned bytes</dt><dd>")
      .Text(stats.ScannedBytes)
      .Raw("</dd></div>\n<div><dt>Execution</dt><dd>")
      .Text(stats.Duration)
      .Raw("</dd></div>\n</dl>\n");
  // This note and the next are independent, and one result can show both.
  if (stats.Truncated) {
    m.Raw("<p class=\"live-status\"><strong>Result limit reached.</strong> Refine the query or "
          "deliberately choose a different bounded limit.</p>\n");
  }
  if (stats.Approximate) {
    m.Raw("<p class=\"live-status\"><strong>Approximate result.</strong> This answer uses an "
          "authorized aggregate projection.</p>\n");
  }
  // The table comes last because the closing section tag follows it directly.
  m.Child(ResultTable(view.Table)).Raw("</section>\n");
}

}  // namespace

ComponentFunc Explore(const ExploreView& view) {
  // The view arrives by reference and is copied here, since the component may be rendered after
  // the caller's object is gone.
  ComponentFunc content([view](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    m.Child(Breadcrumbs({{"Overview", "/app/?organization=" + view.Organization.ID}}, "Explore"));
    Introduction(m, view);
    LiveStatus(m, view);
    QuerySection(m, view);
    // The error and the results are tested separately: a failed run with Executed false shows the
    // message and no results section.
    if (!view.ErrorMessage.empty()) {
      m.Raw("<p class=\"form-error\" role=\"alert\">").Text(view.ErrorMessage).Raw("</p>\n");
    }
    if (view.Executed) Results(m, view);
    return m.Done();
  });
  return Page(view.Head, true, "explore", view.Organization.ID, std::move(content));
}

}  // namespace skelmir::site
