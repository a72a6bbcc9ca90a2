// The dashboard import page in its three states: the upload form, the
// upload form again with the reason the import is not ready, and the
// review of a validated draft with the form that applies it. Constructors
// copy their view and write nothing until rendered; safe from any thread.
#ifndef SKELMIR_SITE_DASHBOARD_IMPORT_VIEW_H_
#define SKELMIR_SITE_DASHBOARD_IMPORT_VIEW_H_

#include <cstdint>
#include <optional>
#include <string>

#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

struct DashboardImportSummary {
  std::string Name;
  std::string Description;
  std::string Slug;           // the slug the import will create
  std::string RequestedSlug;  // the slug the bundle asked for
  bool SlugAdjusted = false;
  int64_t Widgets = 0;
  int64_t Queries = 0;
};

struct DashboardImportView {
  HeadView Head;
  OrganizationOption Organization;
  std::string CSRFToken;  // dashboards:manage
  std::string JSON;          // put back into the paste area (error page)
  std::string ErrorMessage;  // error page only
  std::optional<DashboardImportSummary> Preview;  // review page only
  std::string DraftID;                            // review page only
};

tamsel::ComponentFunc DashboardImport(DashboardImportView view);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_DASHBOARD_IMPORT_VIEW_H_
