// The dashboard settings page: a dashboard's identity and default filters
// in one form, with the stored slug kept for the form's action while the
// form may show another one.
#ifndef SKELMIR_SITE_DASHBOARD_SETTINGS_VIEW_H_
#define SKELMIR_SITE_DASHBOARD_SETTINGS_VIEW_H_

#include <cstdint>
#include <string>

#include "site/dashboard_form_input.h"
#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

struct DashboardSettingsView {
  HeadView Head;
  OrganizationOption Organization;
  std::string DashboardID;
  int64_t Revision = 0;      // sent back as expected_revision
  std::string OriginalSlug;  // the slug the dashboard is stored under now
  std::string CSRFToken;
  DashboardFormInput Input;
  DashboardFilterView Defaults;
  std::string ErrorMessage;
  std::string NameError;
  std::string SlugError;
  std::string DefaultsError;
};

// The whole settings page inside the page shell.
tamsel::ComponentFunc DashboardSettings(DashboardSettingsView view);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_DASHBOARD_SETTINGS_VIEW_H_
