/*
 * Builds the shared page parts as closures that own their data and write markup when rendered.
 * Page puts them together: it turns the head and header into components at once, then writes the
 * skeleton and renders them, the content and the footer as children in document order.
 * DashboardPanels does the same one level down, nesting a chart and a ResultTable in its widgets.
 * FieldError and HiddenField differ: they write straight into the caller's Markup, at the point
 * where they are called.
 */
#include "site/components.h"

#include <array>

#include "site/chart.h"

namespace skelmir::site {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

ComponentFunc Head(std::string title, std::string description, std::string canonical_url,
                   std::string style_path, std::string script_path, std::string /*icon_path*/) {
  // Captures by copy, since the parameters are gone by the time the closure runs.
  return ComponentFunc([=](const base::Context& ctx, Writer& w) {
    // The title goes through RCDATA because HTML parses a title's content that way: character
    // references are decoded, but tags inside it are not elements.
    return Markup(ctx, w)
        .Raw("<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "<meta name=\"description\" content=\"")
        .Attr(description)
        .Raw("\">\n<link rel=\"canonical\" href=\"")
        .URL(canonical_url)
        .Raw("\">\n<link rel=\"manifest\" href=\"/manifest.webmanifest\">\n"
             "<link rel=\"stylesheet\" href=\"")
        .URL(style_path)
        .Raw("\">\n<script src=\"")
        .URL(script_path)
        .Raw("\" defer></script>\n<title>")
        .RCDATA(title)
        .Raw("</title>\n")
        .Done();
  });
}

// Copies the strings out of `view`, which therefore need not outlive the returned component.
ComponentFunc Head(const HeadView& view) {
  return Head(view.Title, view.Description, view.CanonicalURL, view.Assets.StylePath,
              view.Assets.ScriptPath, view.Assets.IconPath);
}

ComponentFunc SiteHeader(bool signed_in, std::string section, std::string organization_id) {
  return ComponentFunc([=](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    // The signed-out header returns early and uses neither the section nor the organization.
    if (!signed_in) {
      return m
          .Raw("<header class=\"site-header\">\n<a class=\"wordmark\" href=\"/\">Dovrane Skelmir</a>\n"
               "<nav aria-label=\"Primary\"><a href=\"/login/\">Sign in</a></nav>\n</header>\n")
          .Done();
    }
    struct Link {
      const char* key;
      const char* label;
      const char* path;
    };
    // Array order is the order on the page. Labels and paths are fixed literals, which is why they
    // are written with Raw below; a value from outside would need an escaping writer.
    static constexpr std::array<Link, 4> kLinks = {{
        {"overview", "Overview", "/app/"},
        {"explore", "Explore", "/app/explore/"},
        {"dashboards", "Dashboards", "/app/dashboards/"},
        {"incidents", "Incidents", "/app/incidents/"},
    }};
    m.Raw("<header class=\"site-header\">\n<a class=\"wordmark\" href=\"/app/?organization=")
        .URL(organization_id)
        .Raw("\">Dovrane Skelmir</a>\n<nav aria-label=\"Primary\">");
    for (const Link& link : kLinks) {
      m.Raw("<a href=\"").Raw(link.path).Raw("?organization=").URL(organization_id).Raw("\"");
      // Compares characters, not pointers, because `section` is a std::string. A section that
      // matches no key leaves all four links unmarked.
      if (section == link.key) m.Raw(" aria-current=\"page\"");
      m.Raw(">").Raw(link.label).Raw("</a>");
    }
    return m.Raw("</nav>\n</header>\n").Done();
  });
}

ComponentFunc SiteFooter() {
  return ComponentFunc([](const base::Context& ctx, Writer& w) {
    return Markup(ctx, w)
        .Raw("<footer class=\"site-footer\"><p>Self-hosted, evidence-minded observability.</p>"
             "</footer>\n")
        .Done();
  });
}

// The empty string for `main_class` selects the overload below, which then leaves out the class
// attribute.
ComponentFunc Page(const HeadView& head, bool signed_in, std::string section,
                   std::string organization_id, ComponentFunc content) {
  return Page(head, signed_in, std::move(section), std::move(organization_id), "",
              std::move(content));
}

ComponentFunc Page(const HeadView& head, bool signed_in, std::string section,
                   std::string organization_id, std::string main_class, ComponentFunc content) {
  // Head and SiteHeader run here, while the page is being constructed, so the closure holds
  // finished components and no reference to the caller's HeadView.
  return ComponentFunc([head = Head(head), header = SiteHeader(signed_in, std::move(section),
                                                               std::move(organization_id)),
                        main_class = std::move(main_class),
                        content = std::move(content)](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    // The skip link's "#main" and the id of `main` must stay equal. The tag is left open at the
    // end so that a class can still be added; the ">" written after it closes the tag.
    m.Raw("<!doctype html>\n<html lang=\"en\">\n<head>\n")
        .Child(head)
        .Raw("</head>\n<body>\n<a class=\"skip-link\" href=\"#main\">Skip to content</a>\n")
        .Child(header)
        .Raw("<main id=\"main\"");
    if (!main_class.empty()) m.Raw(" class=\"").Attr(main_class).Raw("\"");
    return m.Raw(">\n")
        .Child(content)
        .Raw("</main>\n")
        .Child(SiteFooter())
        .Raw("</body>\n</html>\n")
        .Done();
  });
}

void FieldError(tamsel::Markup& m, const std::string& error) {
  if (!error.empty()) m.Raw("<p class=\"field-error\">").Text(error).Raw("</p>\n");
}

void HiddenField(tamsel::Markup& m, std::string_view name, const std::string& value) {
  m.Raw("<input type=\"hidden\" name=\"").Raw(name).Raw("\" value=\"").Attr(value).Raw("\">\n");
}

// Both endings include the quotation mark that closes the value attribute. With current "7d", the
// option "7d" ends in `value="7d" selected>` and "1h" in `value="1h">`. If nothing matches, no
// option is marked, and a browser's drop-down list normally shows its first one.
ComponentFunc SelectChoice(std::string value, std::string label, std::string current) {
  return ComponentFunc([=](const base::Context& ctx, Writer& w) {
    return Markup(ctx, w)
        .Raw("<option value=\"")
        .Attr(value)
        .Raw(value == current ? "\" selected>" : "\">")
        .Text(label)
        .Raw("</option>")
        .Done();
  });
}

// Browsers treat radio inputs with the same name in a form as one group, so the options of a list
// must share `name`. When `current` matches none of them, the group starts with nothing checked.
ComponentFunc RadioChoice(std::string name, std::string value, std::string label,
                          std::string description, std::string current) {
  return ComponentFunc([=](const base::Context& ctx, Writer& w) {
    return Markup(ctx, w)
        .Raw("<label><input type=\"radio\" name=\"")
        .Attr(name)
        .Raw("\" value=\"")
        .Attr(value)
        .Raw(value == current ? "\" checked> <strong>" : "\"> <strong>")
        .Text(label)
        .Raw("</strong> <span>")
        .Text(description)
        .Raw("</span></label>")
        .Done();
  });
}

// Browsers leave an unchecked box out of the submission, so a form handler sees either
// "inherit_filters=true" or no such field.
ComponentFunc FilterCheckbox(bool checked) {
  return ComponentFunc([=](const base::Context& ctx, Writer& w) {
    return Markup(ctx, w)
        .Raw("<label class=\"check-row\"><input type=\"checkbox\" name=\"inherit_filters\" "
             "value=\"true\"")
        .Raw(checked ? " checked>" : ">")
        .Raw(" Inherit the dashboard time and resource filters</label>")
        .Done();
  });
}

ComponentFunc ResultTable(std::string caption, std::vector<TableColumn> columns,
                          std::vector<TableRow> rows, std::string empty) {
  return ComponentFunc([=](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    // The tabindex lets keyboard users focus the region and scroll it; the caption serves as both
    // its accessible name and the visible table caption.
    m.Raw("<div class=\"table-scroll\" tabindex=\"0\" role=\"region\" aria-label=\"")
        .Attr(caption)
        .Raw("\">\n<table>\n<caption>")
        .Text(caption)
        .Raw("</caption>\n<thead><tr>");
    for (const TableColumn& column : columns) {
      m.Raw("<th scope=\"col\">").Text(column.Label);
      // The unit stays in the same header cell: label "p95" with unit "ms" reads "p95 (ms)".
      if (!column.Unit.empty()) m.Raw(" <span class=\"unit\">(").Text(column.Unit).Raw(")</span>");
      m.Raw("</th>");
    }
    m.Raw("</tr></thead>\n<tbody>\n");
    // The single cell spans the table, so three columns give colspan "3". The row loop below then
    // has nothing to write.
    if (rows.empty()) {
      m.Raw("<tr><td colspan=\"").Attr(static_cast<int64_t>(columns.size())).Raw("\">")
          .Text(empty)
          .Raw("</td></tr>\n");
    }
    for (const TableRow& row : rows) {
      m.Raw("<tr>");
      // Cells are written in the order given and not checked against the columns, so a row needs
      // one value per column, in column order.
      for (const std::string& value : row.Values) m.Raw("<td>").Text(value).Raw("</td>");
      m.Raw("</tr>\n");
    }
    return m.Raw("</tbody>\n</table>\n</div>\n").Done();
  });
}

ComponentFunc ResultTable(const TableView& view) {
  return ResultTable(view.Caption, view.Columns, view.Rows, view.Empty);
}

ComponentFunc DashboardPanels(std::vector<PanelView> panels, std::string refresh_url) {
  return ComponentFunc([=](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    // The section and its refresh URL are written even with no panels, so an empty dashboard still
    // carries the attributes for live refresh.
    m.Raw("<section id=\"dashboard-panels\" class=\"dashboard-panels\" "
          "aria-label=\"Dashboard widgets\" data-live-region data-refresh-url=\"")
        .Attr(refresh_url)
        .Raw("\">\n");
    if (panels.empty()) {
      m.Raw("<div class=\"empty-state\"><h2>This dashboard is ready for its first widget</h2>"
            "<p>Add a statistic, chart, table, event list, or bounded raw evidence view.</p>"
            "</div>\n");
    }
    for (const PanelView& panel : panels) {
      // Size is used twice: as the end of a class name, where it must match the stylesheet, and as
      // visible text. The bytes C2 B7 are the UTF-8 form of a middle dot; the space after them
      // also ends the hex escape, which would otherwise take in a following hex digit.
      m.Raw("<article class=\"signal-card dashboard-widget widget-size-")
          .Attr(panel.Size)
          .Raw("\" data-widget-id=\"")
          .Attr(panel.ID)
          .Raw("\">\n<header class=\"widget-heading\"><div><p class=\"eyebrow\">")
          .Text(panel.Visualization)
          .Raw(" \xC2\xB7 ")
          .Text(panel.Size)
          .Raw("</p><h2>")
          .Text(panel.Title)
          .Raw("</h2>");
      if (!panel.Description.empty()) m.Raw("<p>").Text(panel.Description).Raw("</p>");
      m.Raw("</div></header>\n");
      if (!panel.Materialization.empty()) {
        m.Raw("<p class=\"evidence-note\">").Text(panel.Materialization).Raw("</p>\n");
      }
      // Depends on the text alone: a panel of whatever visualization shows its statistic when it
      // has one.
      if (!panel.Stat.empty()) {
        m.Raw("<p class=\"stat\" aria-label=\"Current statistic\">").Text(panel.Stat).Raw("</p>\n");
      }
      // Without points no frame is drawn, and a visualization other than "line" or "bar" draws no
      // chart. Element identifiers come from the chart's own ID, so two line charts on one page
      // need different IDs.
      if (!panel.Chart.Points.empty()) {
        if (panel.Visualization == "line") m.Child(ChartSVG(panel.Chart));
        if (panel.Visualization == "bar") m.Child(BarSVG(panel.Chart));
      }
      // Needs both the "raw" visualization and some text. Text escapes the evidence, so markup in
      // it is displayed as characters.
      if (panel.Visualization == "raw" && !panel.Raw.empty()) {
        m.Raw("<pre class=\"raw-widget\"><code>").Text(panel.Raw).Raw("</code></pre>\n");
      }
      // Written for every panel, even one with no rows, where the table shows its empty text. It
      // must stay after the chart, whose caption refers to "the following table".
      m.Raw("<details><summary>Query and exact evidence</summary><pre><code>")
          .Text(panel.Query)
          .Raw("</code></pre>\n")
          .Child(ResultTable(panel.Table))
          .Raw("</details>\n</article>\n");
    }
    return m.Raw("</section>\n").Done();
  });
}

}  // namespace skelmir::site
