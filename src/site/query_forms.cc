/*
 * Renders the guided and the typed form for saving a query. Both begin with CommonFields and
 * differ in their id prefix, "build" or "write", which lets them stand on one page. The guided
 * form posts each part of a query as its own field, chosen from the constant tables below, while
 * the typed form posts one text. No query is assembled or checked here: required and maxlength are
 * constraints applied by the browser.
 */
#include "site/query_forms.h"

#include <span>

#include "site/components.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

// In these tables the first string is the value posted and the second the text shown. Changing a
// label affects only the display; changing a value changes what the form sends, and a default
// named in BuildQueryForm has to change with it.
constexpr Choice kSignals[] = {
    {"logs", "Logs"}, {"metrics", "Metrics"}, {"traces", "Traces"}, {"deployments", "Deployments"}};
// The values stay in minutes or hours, so seven days is 7 x 24 = 168h.
constexpr Choice kWindows[] = {{"15m", "15 minutes"},
                               {"1h", "1 hour"},
                               {"6h", "6 hours"},
                               {"24h", "24 hours"},
                               {"168h", "7 days"}};
// The empty value stands for no filter. Its option is still submitted, so the field arrives
// present but empty.
constexpr Choice kFilterFields[] = {
    {"", "No filter"},         {"service", "Service"},   {"project", "Project"},
    {"environment", "Environment"}, {"route", "HTTP route"}, {"status", "HTTP status"},
    {"duration", "Duration"},  {"name", "Name"},         {"severity", "Severity"},
    {"value", "Metric value"}, {"trace_id", "Trace ID"}, {"correlation_id", "Correlation ID"}};
// Some values contain < and >, which are special in HTML. They reach the page through
// SelectChoice, so they should not be moved into the Raw calls of Select.
constexpr Choice kOperators[] = {{"==", "equals"},   {"!=", "does not equal"},
                                 {">=", "at least"}, {"<=", "at most"},
                                 {">", "greater than"}, {"<", "less than"}};
// The choice for no summary is the word "none", not an empty value as in the other optional
// tables, so the preselected value must be "none" as well; "" would match no entry here.
constexpr Choice kAggregates[] = {{"none", "No summary"},
                                  {"count", "Count"},
                                  {"min", "Minimum"},
                                  {"max", "Maximum"},
                                  {"sum", "Sum"},
                                  {"avg", "Average"},
                                  {"p50", "50th percentile"},
                                  {"p95", "95th percentile"},
                                  {"p99", "99th percentile"}};
// A subset of the filter fields, limited to those holding numbers that can be summarized.
constexpr Choice kAggregateFields[] = {
    {"", "No field"}, {"value", "Metric value"}, {"duration", "Duration"}, {"status", "HTTP status"}};
// Each non-empty value is also a filter field. Durations, metric values, trace IDs and correlation
// IDs can be filtered on but are not offered for grouping.
constexpr Choice kGroupings[] = {{"", "No grouping"},      {"service", "Service"},
                                 {"project", "Project"},    {"environment", "Environment"},
                                 {"route", "HTTP route"},   {"status", "HTTP status"},
                                 {"name", "Name"},          {"severity", "Severity"}};
constexpr Choice kBuckets[] = {{"", "No time bucket"},
                               {"1m", "1 minute"},
                               {"5m", "5 minutes"},
                               {"15m", "15 minutes"},
                               {"1h", "1 hour"}};
// Value and label are the same text; they are strings because Choice holds text.
constexpr Choice kLimits[] = {{"10", "10"}, {"20", "20"}, {"50", "50"}, {"100", "100"}, {"250", "250"}};

// The hidden fields, name and description every saved-query form starts
// with; `prefix` keeps element identifiers of the two forms apart.
void CommonFields(Markup& m, const std::string& prefix, const std::string& organization_id,
                  const std::string& csrf_token) {
  // The organization and token go through Attr, but prefix is written raw, so it must be a plain
  // literal. "build" gives the id "build-name" and "write" gives "write-name", while the posted
  // field is "name" in both forms.
  m.Raw("<input type=\"hidden\" name=\"organization_id\" value=\"")
      .Attr(organization_id)
      .Raw("\">\n<input type=\"hidden\" name=\"csrf_token\" value=\"")
      .Attr(csrf_token)
      .Raw("\">\n<label for=\"")
      .Raw(prefix)
      .Raw("-name\">Name</label>\n<input id=\"")
      .Raw(prefix)
      .Raw("-name\" name=\"name\" type=\"text\" required maxlength=\"128\">\n<label for=\"")
      .Raw(prefix)
      .Raw("-description\">Description</label>\n<textarea id=\"")
      .Raw(prefix)
      .Raw("-description\" name=\"description\" required maxlength=\"1024\"></textarea>\n");
}

// A labelled select of fixed choices with `current` preselected. `note`
// (may be empty) follows the label as a muted hint.
void Select(Markup& m, const char* name, const char* label, const char* note,
            std::span<const Choice> choices, const char* current) {
  // One name serves as both id and field: "signal" gives id "build-signal" and field "signal". The
  // "build-" part is fixed, so this suits only the guided form, and "name" or "description" would
  // collide with the ids from CommonFields. Name, label and note are written raw and must be
  // literals.
  m.Raw("<label for=\"build-").Raw(name).Raw("\">").Raw(label);
  // Reads the first character, so a caller without a hint must pass "" and not null.
  if (*note != '\0') m.Raw(" <span class=\"optional\">").Raw(note).Raw("</span>");
  m.Raw("</label>\n<select id=\"build-").Raw(name).Raw("\" name=\"").Raw(name).Raw("\">");
  for (const Choice& choice : choices) m.Child(SelectChoice(choice.value, choice.label, current));
  m.Raw("</select>\n");
}

}  // namespace

ComponentFunc BuildQueryForm(std::string organization_id, std::string csrf_token) {
  // The [=] copies both strings into the component, since the parameters are gone by the time it
  // renders.
  return ComponentFunc([=](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    m.Raw("<form class=\"editor-card guided-form\" method=\"post\" action=\"/app/queries/builder/\" "
          "aria-labelledby=\"build-query-heading\">\n"
          "<h3 id=\"build-query-heading\">Build a query</h3>\n");
    CommonFields(m, "build", organization_id, csrf_token);
    // Left untouched, the selects post logs, a 1h window and 50 rows with no filter, summary,
    // grouping or bucket, the same query that the typed form starts with.
    Select(m, "signal", "Evidence", "", kSignals, "logs");
    Select(m, "window", "Lookback", "", kWindows, "1h");
    Select(m, "filter_field", "Filter field", "(optional)", kFilterFields, "");
    // This table has no empty choice, so a comparison is posted even without a filter; it is the
    // empty filter_field that says there is none.
    Select(m, "filter_operator", "Filter comparison", "", kOperators, "==");
    // Free text cannot come from Select, so this label and input are written by hand and repeat
    // its "build-" id pattern.
    m.Raw("<label for=\"build-filter_value\">Filter value <span class=\"optional\">(optional)"
          "</span></label>\n<input id=\"build-filter_value\" name=\"filter_value\" type=\"text\" "
          "maxlength=\"256\">\n");
    Select(m, "aggregate", "Summary", "", kAggregates, "none");
    Select(m, "aggregate_field", "Numeric summary field", "(not used by count)", kAggregateFields,
           "");
    Select(m, "group_by", "Group by", "(optional)", kGroupings, "");
    Select(m, "bucket", "Time bucket", "(optional)", kBuckets, "");
    Select(m, "limit", "Maximum rows", "", kLimits, "50");
    return m.Raw("<button class=\"button\" type=\"submit\">Build and save query</button>\n</form>\n")
        .Done();
  });
}

ComponentFunc WriteQueryForm(std::string organization_id, std::string csrf_token) {
  return ComponentFunc([=](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    m.Raw("<form class=\"editor-card\" method=\"post\" action=\"/app/queries/\" "
          "aria-labelledby=\"write-query-heading\">\n"
          "<h3 id=\"write-query-heading\">Write a query</h3>\n");
    CommonFields(m, "write", organization_id, csrf_token);
    // The sample query is the textarea's content, not a placeholder: it is submitted if left as it
    // is, satisfies required, and shows the pipe syntax.
    return m
        .Raw("<label for=\"write-query\">Typed query</label>\n"
             "<textarea id=\"write-query\" name=\"query\" required maxlength=\"16384\">"
             "logs | window 1h | limit 50</textarea>\n"
             "<button class=\"button\" type=\"submit\">Save query</button>\n</form>\n")
        .Done();
  });
}

}  // namespace skelmir::site
