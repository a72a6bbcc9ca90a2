/*
 * Renders the page that adds or edits a widget as one form in three steps: presentation, evidence,
 * then title and placement. The constant tables hold the fixed choices, and the entry equal to the
 * current input is marked, so a page built from submitted input shows what was entered. The submit
 * buttons share the name intent, whose value tells which one was pressed. When the view has a
 * preview, its panel follows the form.
 */
#include "site/dashboard_widget_view.h"

#include <utility>

#include "base/url_query.h"
#include "site/breadcrumbs.h"
#include "site/components.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

struct Presentation {
  const char* value;
  const char* label;
  const char* description;
};

constexpr Presentation kPresentations[] = {
    {"stat", "Statistic", "One summarized value."},
    {"line", "Time series", "Change across bounded time buckets."},
    {"bar", "Bar chart", "Compare summarized groups."},
    {"table", "Table", "Exact rows and columns."},
    {"event_list", "Event list", "Chronological operational records."},
    {"raw", "Raw evidence", "Bounded records as readable JSON."},
};
// The value shared is also compared by name near the end of the form, where it leaves out a
// button, so change both together.
constexpr Choice kQueryModes[] = {
    {"guided", "Guided local query"},
    {"typed", "Advanced typed query"},
    {"shared", "Shared saved query"},
};
constexpr Choice kSignals[] = {
    {"logs", "Logs"}, {"metrics", "Metrics"}, {"traces", "Traces"}, {"deployments", "Deployments"}};
constexpr Choice kWindows[] = {{"15m", "15 minutes"}, {"1h", "1 hour"}, {"6h", "6 hours"},
                               {"24h", "24 hours"},   {"168h", "7 days"}};
// The entry with the empty value must stay first: the group-by select skips index 0 and writes its
// own empty option instead.
constexpr Choice kFilterFields[] = {
    {"", "No filter"},        {"service", "Service"},   {"project", "Project"},
    {"environment", "Environment"}, {"source.id", "Source"}, {"host.name", "Host"},
    {"route", "HTTP route"},  {"status", "HTTP status"}, {"name", "Name"},
    {"severity", "Severity"},
};
constexpr Choice kOperators[] = {{"==", "equals"},   {"!=", "does not equal"},
                                 {">=", "at least"}, {"<=", "at most"},
                                 {">", "greater than"}, {"<", "less than"}};
// No summary has the value none, not an empty string as in the tables for fields and buckets, so
// an empty aggregate matches no entry here.
constexpr Choice kAggregates[] = {
    {"none", "No summary"},       {"count", "Count"},          {"avg", "Average"},
    {"min", "Minimum"},           {"max", "Maximum"},          {"sum", "Sum"},
    {"p50", "50th percentile"},   {"p95", "95th percentile"},  {"p99", "99th percentile"},
};
constexpr Choice kAggregateFields[] = {
    {"", "No field"}, {"value", "Metric value"}, {"duration", "Duration"}, {"status", "HTTP status"}};
constexpr Choice kBuckets[] = {{"", "No bucket"},     {"1m", "1 minute"}, {"5m", "5 minutes"},
                               {"15m", "15 minutes"}, {"1h", "1 hour"}};
// Compared as text with the current input, so 020 would not select 20.
constexpr Choice kLimits[] = {{"10", "10"}, {"20", "20"}, {"50", "50"}, {"100", "100"}, {"250", "250"}};
constexpr Choice kSizes[] = {{"small", "Small \xC2\xB7 3 columns"},
                             {"medium", "Medium \xC2\xB7 6 columns"},
                             {"wide", "Wide \xC2\xB7 9 columns"},
                             {"full", "Full \xC2\xB7 12 columns"}};

// Taking the array by reference lets the compiler deduce N, so the loop covers the table however
// long it grows. If current matches no value, no option is selected and a browser shows the first
// one.
template <size_t N>
void Options(Markup& m, const Choice (&choices)[N], const std::string& current) {
  for (const Choice& c : choices) m.Child(SelectChoice(c.value, c.label, current));
}

// A labelled select in its own block; `block_attribute` marks the block for
// the page script ("" for none).
template <size_t N>
void Select(Markup& m, const char* id, const char* name, const char* label, bool optional,
            const char* block_attribute, const Choice (&choices)[N], const std::string& current) {
  // The texts here are written raw, so they must be literals. block_attribute brings its own
  // leading space: " data-bucket-control" gives a div with that attribute, and "" gives a bare
  // div.
  m.Raw("<div").Raw(block_attribute).Raw("><label for=\"").Raw(id).Raw("\">").Raw(label);
  if (optional) m.Raw(" <span class=\"optional\">optional</span>");
  m.Raw("</label><select id=\"").Raw(id).Raw("\" name=\"").Raw(name).Raw("\">");
  Options(m, choices, current);
  m.Raw("</select></div>\n");
}

void Hidden(Markup& m, const char* name, const tamsel::Value& value) {
  m.Raw("<input type=\"hidden\" name=\"").Raw(name).Raw("\" value=\"").Attr(value).Raw("\">\n");
}

}  // namespace

ComponentFunc DashboardWidget(DashboardWidgetFormView view) {
  // Copies view and does not move it, because Page reads it again after the lambda is built.
  ComponentFunc content([view](const base::Context& ctx, Writer& w) {
    const std::string org = base::QueryEscape(view.Organization.ID);
    const WidgetFormInput& in = view.Input;
    Markup m(ctx, w);
    m.Child(Breadcrumbs({{"Dashboards", "/app/dashboards/?organization=" + org},
                         {view.Dashboard.Name, "/app/dashboards/" +
                                                   base::PathEscape(view.Dashboard.Slug) +
                                                   "/?organization=" + org}},
                        view.Editing ? "Edit widget" : "Add widget"))
        .Raw("<header><p class=\"eyebrow\">Guided widget builder</p><h1>");
    // The heading takes the title from the form input, so it follows what the form shows and may
    // differ from a stored title.
    if (view.Editing) {
      m.Raw("Edit ").Text(in.Title);
    } else {
      m.Raw("Add a widget");
    }
    m.Raw("</h1><p>Choose a presentation, describe the evidence, preview the bounded query, "
          "then save it deliberately.</p></header>\n");
    if (!view.ErrorMessage.empty()) {
      m.Raw("<div class=\"form-error\" role=\"alert\" tabindex=\"-1\" data-focus-error>"
            "<h2>Widget not saved</h2><p>")
          .Text(view.ErrorMessage)
          .Raw("</p>");
      // The field message is shown only inside the error box, so it needs ErrorMessage to be set
      // as well.
      if (!view.FieldError.empty()) m.Raw("<p>").Text(view.FieldError).Raw("</p>");
      m.Raw("</div>\n");
    }
    if (!view.StatusMessage.empty()) {
      m.Raw("<p class=\"notice\" role=\"status\" tabindex=\"-1\" data-focus-notice>")
          .Text(view.StatusMessage)
          .Raw("</p>\n");
    }
    m.Raw("<form class=\"widget-builder\" method=\"post\" action=\"")
        .URL(view.ActionURL)
        .Raw("\" data-widget-builder>\n");
    Hidden(m, "organization_id", view.Organization.ID);
    Hidden(m, "csrf_token", view.CSRFToken);
    Hidden(m, "dashboard_id", view.DashboardID);
    Hidden(m, "expected_revision", in.ExpectedRevision);

    m.Raw("<fieldset><legend><span>1</span> Choose the presentation</legend>\n"
          "<div class=\"choice-grid\">\n");
    for (const Presentation& p : kPresentations) {
      m.Child(RadioChoice("visualization", p.value, p.label, p.description, in.Visualization))
          .Raw("\n");
    }
    m.Raw("</div>\n</fieldset>\n");

    m.Raw("<fieldset><legend><span>2</span> Choose the evidence</legend>\n"
          "<label for=\"widget-query-mode\">Query source</label>"
          "<select id=\"widget-query-mode\" name=\"query_mode\" data-query-mode>");
    // All three query blocks are written with their values whatever the mode is, and query_mode
    // tells which one was chosen. The data attributes mark the blocks for the page script.
    Options(m, kQueryModes, in.QueryMode);
    m.Raw("</select>\n<div data-guided-query>\n<div class=\"field-grid\">\n");
    Select(m, "widget-signal", "signal", "Evidence type", false, "", kSignals, in.Signal);
    Select(m, "widget-window", "window", "Lookback", false, "", kWindows, in.Window);
    Select(m, "widget-filter-field", "filter_field", "Filter", true, "", kFilterFields,
           in.FilterField);
    Select(m, "widget-filter-operator", "filter_operator", "Comparison", false, "", kOperators,
           in.FilterOperator);
    m.Raw("<div><label for=\"widget-filter-value\">Filter value</label>"
          "<input id=\"widget-filter-value\" name=\"filter_value\" maxlength=\"256\" value=\"")
        .Attr(in.FilterValue)
        .Raw("\"></div>\n");
    // data-summary-control marks this block, the numeric field and the grouping as one set, while
    // the time bucket has a mark of its own.
    Select(m, "widget-aggregate", "aggregate", "Summary", false, " data-summary-control",
           kAggregates, in.Aggregate);
    Select(m, "widget-aggregate-field", "aggregate_field", "Numeric field", false,
           " data-summary-control", kAggregateFields, in.AggregateField);
    // Grouping offers the filter fields, "No grouping" in place of "No filter".
    m.Raw("<div data-summary-control><label for=\"widget-group\">Group by</label>"
          "<select id=\"widget-group\" name=\"group_by\">")
        .Child(SelectChoice("", "No grouping", in.GroupBy));
    // Starts at 1 because the empty option has been written above under another label. Starting at
    // 0 would add a second one, and with no grouping chosen both would be selected.
    for (size_t i = 1; i < std::size(kFilterFields); ++i) {
      m.Child(SelectChoice(kFilterFields[i].value, kFilterFields[i].label, in.GroupBy));
    }
    m.Raw("</select></div>\n");
    Select(m, "widget-bucket", "bucket", "Time bucket", false, " data-bucket-control", kBuckets,
           in.Bucket);
    Select(m, "widget-limit", "limit", "Maximum rows", false, "", kLimits, in.Limit);
    m.Raw("</div>\n</div>\n<div data-typed-query><label for=\"widget-query\">Typed query</label>"
          "<textarea id=\"widget-query\" name=\"query\" rows=\"8\" maxlength=\"16384\">")
        .RCDATA(in.Query)
        .Raw("</textarea></div>\n<div data-shared-query><label for=\"widget-saved-query\">"
             "Saved query</label><select id=\"widget-saved-query\" name=\"saved_query_id\">")
        .Child(SelectChoice("", "Choose a saved query", in.SavedQueryID));
    // An identifier that is not in the list selects nothing, so a browser shows Choose a saved
    // query and posts an empty value.
    for (const SavedQuerySummary& q : view.SavedQueries) {
      m.Child(SelectChoice(q.ID, q.Name, in.SavedQueryID));
    }
    m.Raw("</select></div>\n</fieldset>\n");

    // The pattern covers the whole key: a lowercase letter, then one or more lowercase letters,
    // digits or hyphens, up to 63 characters in all. cpu-load passes; c alone is too short.
    m.Raw("<fieldset><legend><span>3</span> Describe and place the widget</legend>\n"
          "<div class=\"field-grid\">\n<div><label for=\"widget-title\">Title</label>"
          "<input id=\"widget-title\" name=\"title\" required maxlength=\"128\" value=\"")
        .Attr(in.Title)
        .Raw("\"></div>\n<div><label for=\"widget-key\">Portable key</label>"
             "<input id=\"widget-key\" name=\"key\" required maxlength=\"63\" "
             "pattern=\"[a-z][a-z0-9\\-]+\" value=\"")
        .Attr(in.Key)
        .Raw("\"></div>\n<div><label for=\"widget-description\">Description "
             "<span class=\"optional\">optional</span></label>"
             "<textarea id=\"widget-description\" name=\"description\" maxlength=\"1024\">")
        .RCDATA(in.Description)
        .Raw("</textarea></div>\n");
    Select(m, "widget-size", "size", "Size", false, "", kSizes, in.Size);
    // An unchecked box posts nothing, so turning inheritance off arrives as a missing
    // inherit_filters field. The order of the buttons matters: Enter in a text field presses a
    // form's first submit button, so it previews and does not save.
    m.Raw("</div>\n")
        .Child(FilterCheckbox(in.InheritFilters))
        .Raw("\n</fieldset>\n<div class=\"button-row\">"
             "<button type=\"submit\" name=\"intent\" value=\"preview\" class=\"secondary\">"
             "Preview widget</button>"
             "<button type=\"submit\" name=\"intent\" value=\"save\">Save widget</button>");
    // Tests the mode the page was rendered with; changing the select afterwards does not by itself
    // add or remove this button.
    if (in.QueryMode != "shared") {
      m.Raw("<button type=\"submit\" name=\"intent\" value=\"save_shared\" class=\"secondary\">"
            "Save as shared query</button>");
    }
    m.Raw("</div>\n</form>\n");
    // Stands outside the form and is drawn by DashboardPanels, as on the dashboard page, with a
    // list of one, so both pages share the same card markup.
    if (view.Preview) {
      m.Raw("<section class=\"widget-preview\" aria-labelledby=\"widget-preview-title\">"
            "<p class=\"eyebrow\">Bounded preview</p>"
            "<h2 id=\"widget-preview-title\">Review before saving</h2>\n")
          .Child(DashboardPanels({*view.Preview}, ""))
          .Raw("</section>\n");
    }
    return m.Done();
  });
  return Page(view.Head, true, "dashboards", view.Organization.ID, "builder-workspace",
              std::move(content));
}

}  // namespace skelmir::site
