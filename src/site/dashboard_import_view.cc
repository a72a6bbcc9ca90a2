/*
 * Renders the dashboard import page as breadcrumbs, a header, an optional error box and then one
 * of two forms. A set Preview picks the review, whose form applies a draft by its identifier;
 * otherwise the upload form asks for a file or pasted JSON. The markup is produced inside a
 * component, so it is written when the page is rendered, not when it is built.
 */
#include "site/dashboard_import_view.h"

#include <utility>

#include "base/url_query.h"
#include "site/breadcrumbs.h"
#include "site/components.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

// Needs view.Preview to be set, since it is dereferenced without a check; DashboardImport tests it
// first. org_query must already be query-escaped, as it goes straight into the link, while the
// hidden field takes the raw identifier.
void Review(Markup& m, const DashboardImportView& view, const std::string& org_query) {
  const DashboardImportSummary& preview = *view.Preview;
  m.Raw("<section class=\"import-preview\" aria-labelledby=\"import-preview-title\">"
        "<p class=\"eyebrow\">Validated preview</p><h2 id=\"import-preview-title\">")
      .Text(preview.Name)
      .Raw("</h2><p>")
      .Text(preview.Description)
      .Raw("</p>\n");
  if (preview.SlugAdjusted) {
    m.Raw("<div class=\"notice\" role=\"status\"><strong>The requested URL is already in "
          "use.</strong> This import will create <code>")
        .Text(preview.Slug)
        .Raw("</code> instead of <code>")
        .Text(preview.RequestedSlug)
        .Raw("</code>.</div>\n");
  }
  m.Raw("<dl><dt>URL</dt><dd><code>")
      .Text(preview.Slug)
      .Raw("</code></dd><dt>Widgets</dt><dd>")
      .Text(preview.Widgets)
      .Raw("</dd><dt>Shared queries</dt><dd>")
      .Text(preview.Queries)
      .Raw("</dd></dl>\n<form method=\"post\" action=\"/app/dashboards/import/apply/\">\n");
  HiddenField(m, "organization_id", view.Organization.ID);
  HiddenField(m, "csrf_token", view.CSRFToken);
  // The form sends back the draft's identifier and not the definition itself.
  HiddenField(m, "draft_id", view.DraftID);
  m.Raw("<button type=\"submit\">Create this dashboard</button>\n</form>\n<p><a href=\"")
      .URL("/app/dashboards/import/?organization=" + org_query)
      .Raw("\">Cancel and choose another file</a></p>\n</section>\n");
}

void UploadForm(Markup& m, const DashboardImportView& view) {
  m.Raw("<form class=\"guided-form\" method=\"post\" action=\"/app/dashboards/import/preview/\" "
        "enctype=\"multipart/form-data\">\n");
  HiddenField(m, "organization_id", view.Organization.ID);
  HiddenField(m, "csrf_token", view.CSRFToken);
  // A browser does not let a page refill a file input, so after an error only the pasted text can
  // come back. The limit of 1048576 is 1024 * 1024 characters.
  m.Raw("<label for=\"dashboard-file\">JSON file <span class=\"optional\">optional</span>"
        "</label><input id=\"dashboard-file\" name=\"dashboard_file\" type=\"file\" "
        "accept=\"application/json,.json\">\n"
        "<label for=\"dashboard-json\">Or paste JSON</label><textarea id=\"dashboard-json\" "
        "name=\"dashboard_json\" rows=\"18\" maxlength=\"1048576\">")
      .RCDATA(view.JSON)
      .Raw("</textarea>\n<button type=\"submit\">Validate and preview</button>\n</form>\n");
}

}  // namespace

ComponentFunc DashboardImport(DashboardImportView view) {
  const std::string org = base::QueryEscape(view.Organization.ID);
  // The head and the identifier are copied before view is moved into the lambda; reading them from
  // view afterwards would give moved-from strings.
  const HeadView head = view.Head;
  const std::string org_id = view.Organization.ID;
  ComponentFunc content([view = std::move(view), org](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    m.Child(Breadcrumbs({{"Dashboards", "/app/dashboards/?organization=" + org}}, "Import"))
        .Raw("<header><p class=\"eyebrow\">Portable definition</p>"
             "<h1>Import dashboard JSON</h1><p>Skelmir validates and previews the complete "
             "bounded definition before creating anything.</p></header>\n");
    if (!view.ErrorMessage.empty()) {
      m.Raw("<div class=\"form-error\" role=\"alert\" tabindex=\"-1\" data-focus-error>"
            "<h2>Import not ready</h2><p>")
          .Text(view.ErrorMessage)
          .Raw("</p></div>\n");
    }
    if (view.Preview) {
      Review(m, view, org);
    } else {
      UploadForm(m, view);
    }
    return m.Done();
  });
  return Page(head, true, "dashboards", org_id, "narrow-workspace", std::move(content));
}

}  // namespace skelmir::site
