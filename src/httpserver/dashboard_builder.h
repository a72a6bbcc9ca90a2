// Pieces the dashboard builder's form handlers share (settings, widget
// builder, removal, ordering and layout). Safe from any thread.
#ifndef SKELMIR_HTTPSERVER_DASHBOARD_BUILDER_H_
#define SKELMIR_HTTPSERVER_DASHBOARD_BUILDER_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "httpserver/dashboard_access.h"
#include "httpserver/form.h"
#include "httpserver/server.h"
#include "storage/dashboard_model.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

// The first value of `expected_revision` read as a decimal integer (an
// optional sign allowed), or nothing when it is not one.
std::optional<int64_t> FormRevision(const FormValues& form);

// The dashboard a builder form edits: the one named by the path's `slug`
// in `organization_id`, which must carry the form's `dashboard_id`.
// Otherwise answers 404 "dashboard not found" and returns nothing.
std::optional<storage::Dashboard> LoadFormDashboard(const Server& server,
                                                    const httpmsg::Request& req,
                                                    httpmsg::Response& res,
                                                    std::string_view organization_id,
                                                    const FormValues& form);

// The builder pages' check (settings, widget builder): the dashboard page
// check without notices, then the manage permission (403 "dashboard
// management denied") and the dashboard the path's `slug` names (404
// "dashboard not found"). Nothing when refused; the answer is written.
struct ManagedDashboardPage {
  DashboardPageAccessResult access;
  storage::Dashboard dashboard;
};
std::optional<ManagedDashboardPage> ManagedDashboardPageAccess(const Server& server,
                                                               const httpmsg::Request& req,
                                                               httpmsg::Response& res);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_DASHBOARD_BUILDER_H_
