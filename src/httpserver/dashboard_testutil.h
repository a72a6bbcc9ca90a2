// Page tests around dashboards: organization members with a chosen role,
// dashboards:manage form bodies, saved queries and dashboards made directly
// in the store.
#ifndef SKELMIR_HTTPSERVER_DASHBOARD_TESTUTIL_H_
#define SKELMIR_HTTPSERVER_DASHBOARD_TESTUTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "httpserver/page_testutil.h"
#include "storage/dashboard_model.h"

namespace skelmir::httpserver::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

class DashboardTest : public PageTest {
 protected:
  // Invites `member_username` (signed in as `member`) into `owner`'s
  // organization and binds `role` there (e.g. "organization.viewer").
  void AddMember(const Browser& owner, const std::string& member_username, const Browser& member,
                 const std::string& role);

  // organization_id and the browser's dashboards:manage token, then `extra`.
  static std::string ManageForm(const Browser& browser, const std::string& organization_id,
                                const Fields& extra = {});

  // A saved query of the organization; returns its ID.
  std::string AddSavedQuery(const Browser& owner, const std::string& name,
                            const std::string& query);

  // A dashboard of `owner`'s organization with one shared panel per saved
  // query ID, default window "24h" and default host "h1".
  storage::Dashboard AddDashboard(const Browser& owner, const std::string& slug,
                                  const std::vector<std::string>& saved_query_ids = {});
};

}  // namespace skelmir::httpserver::testing

#endif  // SKELMIR_HTTPSERVER_DASHBOARD_TESTUTIL_H_
