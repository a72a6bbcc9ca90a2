// Dashboard filters: the window and resource filters a viewer sets in the
// URL of a dashboard page over the dashboard's stored defaults, the one
// canonical query string that carries them to the page's fragment and live
// events, and the rewrite of an inheriting widget's query under them.
//
//   auto filters = DashboardRequestFilters(access.query, dashboard.defaults);
//   if (!filters) { /* 400 "dashboard filters are invalid" */ }
//   std::string q = DashboardFilterQuery(organization_id, *filters);
//   auto ast = ApplyDashboardFilters(access.query, max_rows, widget_ast);
//
// Pure functions: no state, no store, no answer written; thread-safe.
#ifndef SKELMIR_HTTPSERVER_DASHBOARD_FILTERS_H_
#define SKELMIR_HTTPSERVER_DASHBOARD_FILTERS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url_query.h"
#include "query/ast.h"
#include "site/views.h"
#include "storage/dashboard_model.h"

namespace skelmir::httpserver {

// The URL keys of the filters, in the order widgets gain their conditions
// (the window first, then the five resource filters).
inline constexpr std::array<std::string_view, 6> kDashboardFilterKeys = {
    "window", "project", "environment", "service", "source", "host"};

// Whether `key` is one of the six filter keys.
bool IsDashboardFilterKey(std::string_view key);

// Bounds of the merged filter set.
inline constexpr size_t kMaxDashboardFilterBytes = 128;

inline const base::Error ErrDashboardFilterRepeated =
    base::Error::New("dashboard filter is repeated");
inline const base::Error ErrDashboardFilterInvalid =
    base::Error::New("dashboard filter is invalid");

// The stored defaults (an empty window read as "1h") with each filter key
// of `values` laid over them, its value trimmed of white space; an empty
// URL value clears a resource filter. Fails with ErrDashboardFilterRepeated
// for a key given twice, and ErrDashboardFilterInvalid when the window is
// not a duration from 1s to 87600h or a resource value exceeds 128 bytes.
// Both are internal: the page answers them as 400 "dashboard filters are
// invalid".
base::Result<site::DashboardFilterView> DashboardRequestFilters(
    const base::UrlValues& values, const storage::DashboardDefaults& defaults);

// "?" and the pairs organization (always) and each non-empty filter, by key
// in byte order and escaped as query components, e.g.
// "?host=h1&organization=O&window=1h".
std::string DashboardFilterQuery(std::string_view organization_id,
                                 const site::DashboardFilterView& filters);

// The widget's tree under the request's filters: a non-empty first
// `window` value (as given, untrimmed) replaces the window and its text,
// and each non-empty trimmed resource value adds an equality filter (on
// project, environment, service, source.id, host.name in that order) after
// the tree's own. Returns the duration parse error or Validate's error
// against `max_rows` (e.g. "too many query filters").
base::Result<query::AST> ApplyDashboardFilters(const base::UrlValues& values, int64_t max_rows,
                                               const query::AST& ast);

// The widget IDs in list order joined by "," ("" for none).
std::string DashboardWidgetIDs(const std::vector<storage::DashboardPanel>& panels);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_DASHBOARD_FILTERS_H_
