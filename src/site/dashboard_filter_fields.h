// The six filter fields of a dashboard (time window and five resource
// filters), shared by the dashboard page's filter form and the settings
// form of default filters. Safe from any thread.
#ifndef SKELMIR_SITE_DASHBOARD_FILTER_FIELDS_H_
#define SKELMIR_SITE_DASHBOARD_FILTER_FIELDS_H_

#include <string_view>

#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

// A labelled `window` select with the choices 15 minutes to 7 days (the
// one equal to `values.Window` selected), then labelled text inputs
// `project`, `environment`, `service`, `source` and `host`, each prefilled
// and limited to 128 characters. Element IDs are `id_prefix` followed by
// the field name ("filter-" gives "filter-window", "filter-host", ...).
void DashboardFilterFields(tamsel::Markup& m, std::string_view id_prefix,
                           const DashboardFilterView& values);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_DASHBOARD_FILTER_FIELDS_H_
