// The identity fields of a dashboard as a form shows them: the new-dashboard
// form and the settings form both carry them.
#ifndef SKELMIR_SITE_DASHBOARD_FORM_INPUT_H_
#define SKELMIR_SITE_DASHBOARD_FORM_INPUT_H_

#include <string>

namespace skelmir::site {

struct DashboardFormInput {
  std::string Name;
  std::string Description;
  std::string Slug;
};

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_DASHBOARD_FORM_INPUT_H_
