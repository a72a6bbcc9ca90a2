// The organization overview at /app/: recent observations per signal, saved
// work, open incidents, the projection backlog and, for managers, the forms
// that save a query. The constructor copies the view and writes nothing
// until rendered; safe from any thread.
#ifndef SKELMIR_SITE_OVERVIEW_PAGE_H_
#define SKELMIR_SITE_OVERVIEW_PAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

// One signal's card: logs, metrics, traces or deployments.
struct SignalView {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Query;  // the bounded query the table shows
  TableView Table;
};

struct AppView {
  HeadView Head;
  std::string DisplayName;
  std::vector<OrganizationOption> Organizations;  // every organization of the user
  OrganizationOption Organization;                // the one shown
  std::vector<SignalView> Signals;
  std::vector<SavedQuerySummary> SavedQueries;
  std::vector<DashboardSummary> Dashboards;  // only their number is shown
  std::string CSRFToken;                     // session:delete, for the sign-out form
  std::string ManageCSRF;                    // dashboards:manage, set only with CanManage
  bool CanManage = false;
  std::string EventsURL;
  std::string RefreshedAt;     // "2026-03-01 14:05:09 UTC"
  int64_t PendingBatches = 0;  // > 0 shows the backlog notice
  std::string ProjectionLag;
  std::string IncidentsURL;
  int64_t OpenIncidents = 0;
};

// The whole page: skeleton, signed-in header with "overview" current, the
// introduction with the sign-out form (action "/logout/"), the organization
// navigation (more than one organization only), the backlog notice, the
// hidden live notice, the signal grid, saved work, incident response, the
// workshop forms (CanManage only) and the footer.
tamsel::ComponentFunc App(const AppView& view);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_OVERVIEW_PAGE_H_
