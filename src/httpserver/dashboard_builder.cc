/*
 * Turns builder requests into checked inputs for the page and form handlers. Helpers that can
 * refuse a request write the problem response themselves and return nothing, so a caller must stop
 * on an empty result without answering again.
 */
#include "httpserver/dashboard_builder.h"

#include "base/numbers.h"
#include "httpcore/router.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/responses.h"

namespace skelmir::httpserver {

std::optional<int64_t> FormRevision(const FormValues& form) {
  auto revision = base::ParseInt64(FirstFormValue(form, "expected_revision"));
  if (!revision) return std::nullopt;
  return *revision;
}

std::optional<storage::Dashboard> LoadFormDashboard(const Server& server,
                                                    const httpmsg::Request& req,
                                                    httpmsg::Response& res,
                                                    std::string_view organization_id,
                                                    const FormValues& form) {
  auto dashboard = server.store().Dashboard(req.context, organization_id,
                                            httpcore::PathValue(req, "slug"));
  // A missing slug and a mismatched id get the same 404, so a form opened for one dashboard cannot
  // be applied to another one that the path names.
  if (!dashboard || dashboard->id != FirstFormValue(form, "dashboard_id")) {
    WriteProblem(res, 404, "dashboard not found");
    return std::nullopt;
  }
  return *std::move(dashboard);
}

std::optional<ManagedDashboardPage> ManagedDashboardPageAccess(const Server& server,
                                                               const httpmsg::Request& req,
                                                               httpmsg::Response& res) {
  // Access comes first because the lookup needs its organization id, and a user without the manage
  // permission gets 403 whether or not the slug exists.
  auto access = DashboardPageAccess(server, req, res, /*notice_allowed=*/false);
  if (!access.ok) return std::nullopt;
  if (!access.can_manage) {
    WriteProblem(res, 403, "dashboard management denied");
    return std::nullopt;
  }
  auto dashboard =
      server.store().Dashboard(req.context, access.organization_id, httpcore::PathValue(req, "slug"));
  if (!dashboard) {
    WriteProblem(res, 404, "dashboard not found");
    return std::nullopt;
  }
  return ManagedDashboardPage{std::move(access), *std::move(dashboard)};
}

}  // namespace skelmir::httpserver
