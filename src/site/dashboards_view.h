// The dashboards index of one organization (its dashboards and, for
// managers, the starter gallery) and the page that creates an empty
// dashboard. Constructors copy their view and write nothing until rendered;
// safe from any thread.
#ifndef SKELMIR_SITE_DASHBOARDS_VIEW_H_
#define SKELMIR_SITE_DASHBOARDS_VIEW_H_

#include <string>
#include <vector>

#include "site/dashboard_form_input.h"
#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

struct DashboardIndexView {
  HeadView Head;
  OrganizationOption Organization;
  std::vector<DashboardSummary> Dashboards;
  std::vector<DashboardStarterSummary> DashboardStarters;  // managers only
  bool CanManage = false;
  std::string ManageCSRF;  // dashboards:manage token; empty for readers
  std::string Notice;      // the sentence of a consumed notice, or empty
};

struct DashboardNewView {
  HeadView Head;
  OrganizationOption Organization;
  std::string CSRFToken;
  DashboardFormInput Input;
  std::string ErrorMessage;
  std::string NameError;
  std::string SlugError;
  std::string SuggestedSlug;
  std::string GeneratedSlug;
  // GeneratedSlug belongs to another dashboard: the preview marks it as in use.
  bool SlugTaken = false;
};

// The notice paragraph a dashboard page shows once after an action;
// nothing when `sentence` is empty.
tamsel::ComponentFunc DashboardNotice(std::string sentence);

tamsel::ComponentFunc Dashboards(DashboardIndexView view);
tamsel::ComponentFunc DashboardNew(DashboardNewView view);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_DASHBOARDS_VIEW_H_
