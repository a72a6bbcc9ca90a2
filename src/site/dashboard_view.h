// The dashboard page: identity, filter form, live status, the widget
// section and, for managers, the links and layout forms that change the
// dashboard. The constructor copies its view and writes nothing until
// rendered; safe from any thread.
#ifndef SKELMIR_SITE_DASHBOARD_VIEW_H_
#define SKELMIR_SITE_DASHBOARD_VIEW_H_

#include <cstdint>
#include <string>
#include <vector>

#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

// Most widgets a dashboard holds; "Add widget" is offered below it.
inline constexpr size_t kMaxDashboardWidgets = 16;

struct DashboardView {
  HeadView Head;
  std::string DisplayName;
  OrganizationOption Organization;
  std::string ID;
  std::string Slug;
  int64_t Revision = 0;
  std::string Name;
  std::string Description;
  DashboardFilterView Defaults;  // the merged filters in effect
  std::string Notice;            // sentence of a consumed notice, or empty
  std::string ExportURL;
  std::string RefreshURL;  // the panels fragment with the filter query
  std::string EventsURL;   // the live-update stream of this view
  std::vector<PanelView> Panels;
  std::vector<SavedQuerySummary> SavedQueries;  // managers only
  bool CanManage = false;
  std::string ManageCSRF;  // dashboards:manage token; empty for readers
};

tamsel::ComponentFunc Dashboard(DashboardView view);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_DASHBOARD_VIEW_H_
