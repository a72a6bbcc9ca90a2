/*
 * Writes the window select and the five text inputs into the caller's markup with no form around
 * them, so the caller supplies the form and its submit button.
 */
#include "site/dashboard_filter_fields.h"

#include <string>

#include "site/components.h"

namespace skelmir::site {
namespace {

struct WindowChoice {
  const char* value;
  const char* label;
};
constexpr WindowChoice kWindows[] = {
    {"15m", "15 minutes"}, {"1h", "1 hour"}, {"6h", "6 hours"},
    {"24h", "24 hours"},   {"168h", "7 days"},
};

// Only the id takes the prefix; the name stays bare, so "filter-" and "host" give the id
// filter-host but submit host. label and name are written raw and must be literals that need no
// escaping.
void TextInput(tamsel::Markup& m, std::string_view id_prefix, const char* label,
               const char* name, const std::string& value) {
  const std::string id = std::string(id_prefix) + name;
  m.Raw("<div><label for=\"")
      .Attr(id)
      .Raw("\">")
      .Raw(label)
      .Raw("</label><input id=\"")
      .Attr(id)
      .Raw("\" name=\"")
      .Raw(name)
      .Raw("\" maxlength=\"128\" value=\"")
      .Attr(value)
      .Raw("\"></div>\n");
}

}  // namespace

void DashboardFilterFields(tamsel::Markup& m, std::string_view id_prefix,
                           const DashboardFilterView& values) {
  const std::string window_id = std::string(id_prefix) + "window";
  m.Raw("<div><label for=\"")
      .Attr(window_id)
      .Raw("\">Time</label><select id=\"")
      .Attr(window_id)
      .Raw("\" name=\"window\">");
  // A window outside the list selects no option, and a browser then shows the first, 15 minutes.
  for (const WindowChoice& choice : kWindows) {
    m.Child(SelectChoice(choice.value, choice.label, values.Window));
  }
  m.Raw("</select></div>\n");
  TextInput(m, id_prefix, "Project", "project", values.ProjectID);
  TextInput(m, id_prefix, "Environment", "environment", values.EnvironmentID);
  TextInput(m, id_prefix, "Service", "service", values.ServiceID);
  TextInput(m, id_prefix, "Source", "source", values.SourceID);
  TextInput(m, id_prefix, "Host", "host", values.HostName);
}

}  // namespace skelmir::site
