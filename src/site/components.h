// Components every page shares: the document head, the site header with
// the primary navigation, the footer, the page skeleton, choice controls
// for forms and the result table. Each constructor captures copies of its
// arguments and writes nothing until rendered; every value passes the
// escaping writer of its place. Safe from any thread.
#ifndef SKELMIR_SITE_COMPONENTS_H_
#define SKELMIR_SITE_COMPONENTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

// Meta charset and viewport, description, canonical link, manifest link,
// stylesheet, deferred script and title. The icon path is not written.
tamsel::ComponentFunc Head(std::string title, std::string description,
                           std::string canonical_url, std::string style_path,
                           std::string script_path, std::string icon_path);
tamsel::ComponentFunc Head(const HeadView& view);

// The page header. Signed in: the wordmark and four section links, each to
// its page with "?organization=<organization_id>"; the link of `section`
// ("overview", "explore", "dashboards", "incidents") is the current one.
// Signed out: the wordmark to "/" and one "Sign in" link.
tamsel::ComponentFunc SiteHeader(bool signed_in, std::string section,
                                 std::string organization_id);

tamsel::ComponentFunc SiteFooter();

// The skeleton of every full page: doctype, html, the head, the skip link,
// the header, `main` with id "main" holding `content`, and the footer.
tamsel::ComponentFunc Page(const HeadView& head, bool signed_in, std::string section,
                           std::string organization_id, tamsel::ComponentFunc content);
// The same skeleton with `class="<main_class>"` on `main` (none when empty).
tamsel::ComponentFunc Page(const HeadView& head, bool signed_in, std::string section,
                           std::string organization_id, std::string main_class,
                           tamsel::ComponentFunc content);

// One option, selected when `value` equals `current` exactly.
tamsel::ComponentFunc SelectChoice(std::string value, std::string label, std::string current);

// One option of a fixed choice list: its form value and its label.
struct Choice {
  const char* value;
  const char* label;
};

// `<p class="field-error">` with the error's text; nothing for no error.
void FieldError(tamsel::Markup& m, const std::string& error);

// `<input type="hidden">` with `name` (a fixed name, written as is) and
// `value`.
void HiddenField(tamsel::Markup& m, std::string_view name, const std::string& value);

// A labelled radio input, checked when `value` equals `current` exactly.
tamsel::ComponentFunc RadioChoice(std::string name, std::string value, std::string label,
                                  std::string description, std::string current);

// The "inherit_filters" checkbox of widget forms.
tamsel::ComponentFunc FilterCheckbox(bool checked);

// A scrollable region holding the table; with no rows, one cell spanning
// every column holds the empty text.
tamsel::ComponentFunc ResultTable(std::string caption, std::vector<TableColumn> columns,
                                  std::vector<TableRow> rows, std::string empty);
tamsel::ComponentFunc ResultTable(const TableView& view);

// The dashboard widget section, which a live refresh replaces whole.
tamsel::ComponentFunc DashboardPanels(std::vector<PanelView> panels, std::string refresh_url);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_COMPONENTS_H_
