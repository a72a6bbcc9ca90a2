// The widget builder page: one form that adds or edits a dashboard widget
// with a guided, typed or shared query, and the preview card of its last
// preview.
#ifndef SKELMIR_SITE_DASHBOARD_WIDGET_VIEW_H_
#define SKELMIR_SITE_DASHBOARD_WIDGET_VIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

// The builder form's values; the initializers are a new widget's defaults.
struct WidgetFormInput {
  std::string Key;
  std::string Title;
  std::string Description;
  std::string Visualization = "table";
  std::string Size = "medium";
  std::string Signal = "logs";
  std::string Window = "1h";
  std::string FilterField;
  std::string FilterOperator = "==";
  std::string FilterValue;
  std::string Aggregate = "none";
  std::string AggregateField;
  std::string GroupBy;
  std::string Bucket;
  std::string Limit = "50";
  std::string QueryMode = "guided";
  std::string Query;
  std::string SavedQueryID;
  bool InheritFilters = true;
  int64_t ExpectedRevision = 0;
};

struct DashboardWidgetFormView {
  HeadView Head;
  OrganizationOption Organization;
  DashboardSummary Dashboard;
  std::string DashboardID;
  std::string WidgetID;  // empty for a new widget
  std::string CSRFToken;
  WidgetFormInput Input;
  std::vector<SavedQuerySummary> SavedQueries;
  std::string ErrorMessage;
  std::string StatusMessage;
  std::string FieldError;
  std::optional<PanelView> Preview;
  bool Editing = false;
  std::string ActionURL;
};

// The whole builder page inside the page shell.
tamsel::ComponentFunc DashboardWidget(DashboardWidgetFormView view);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_DASHBOARD_WIDGET_VIEW_H_
