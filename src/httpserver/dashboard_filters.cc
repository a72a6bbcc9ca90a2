/*
 * Turns the filter values of a dashboard URL into a checked view, a query string and a narrowed
 * widget query. One table of five resource filters drives all three, tying each URL key to its
 * view field, its stored default and its query field; the window is handled apart because it is a
 * duration. Merging refuses repeated keys and bad values, while the rewrite takes the raw URL
 * values, uses the first of each key and leaves the final word to query validation.
 */
#include "httpserver/dashboard_filters.h"

#include <algorithm>

#include "base/duration.h"
#include "base/text.h"

namespace skelmir::httpserver {
namespace {

// Stands in only for an empty stored window. An empty `window` in the URL is not replaced by it
// and goes on to the duration check.
constexpr char kDefaultWindow[] = "1h";
constexpr base::Duration kMinFilterWindow = base::kSecond;
// 87600 hours are 3650 days, or ten years of 365 days.
constexpr base::Duration kMaxFilterWindow = 87600 * base::kHour;

// A resource filter: its URL key, its field in the view and the query field
// an inheriting widget filters on. Listed in the order conditions are added.
struct ResourceFilter {
  std::string_view key;
  // Pointers to members let one loop copy, override or check the five fields without naming them.
  std::string site::DashboardFilterView::*view_field;
  std::string storage::DashboardDefaults::*default_field;
  std::string_view query_field;
};

// The URL key and the query field differ for two entries: `source` filters on source.id and `host`
// on host.name.
constexpr std::array<ResourceFilter, 5> kResourceFilters = {{
    {"project", &site::DashboardFilterView::ProjectID, &storage::DashboardDefaults::project_id,
     "project"},
    {"environment", &site::DashboardFilterView::EnvironmentID,
     &storage::DashboardDefaults::environment_id, "environment"},
    {"service", &site::DashboardFilterView::ServiceID, &storage::DashboardDefaults::service_id,
     "service"},
    {"source", &site::DashboardFilterView::SourceID, &storage::DashboardDefaults::source_id,
     "source.id"},
    {"host", &site::DashboardFilterView::HostName, &storage::DashboardDefaults::host_name,
     "host.name"},
}};

}  // namespace

bool IsDashboardFilterKey(std::string_view key) {
  return std::find(kDashboardFilterKeys.begin(), kDashboardFilterKeys.end(), key) !=
         kDashboardFilterKeys.end();
}

base::Result<site::DashboardFilterView> DashboardRequestFilters(
    const base::UrlValues& values, const storage::DashboardDefaults& defaults) {
  site::DashboardFilterView view;
  // Defaults go in first, then the URL values, and the checks run last on the merged result, so a
  // stored default has to pass them too. With a stored "1h", a URL value of " 6h " ends up as
  // "6h".
  view.Window = defaults.window.empty() ? kDefaultWindow : defaults.window;
  for (const ResourceFilter& filter : kResourceFilters) {
    view.*filter.view_field = defaults.*filter.default_field;
  }
  // One value per key, trimmed, replaces the default even when empty.
  auto override_with = [&](std::string_view key, std::string& field) -> base::Status {
    auto it = values.find(key);
    if (it == values.end()) return {};
    // A key given twice is refused, not settled by picking one: window=1h&window=6h fails here.
    if (it->second.size() != 1) return base::Fail(ErrDashboardFilterRepeated);
    field = std::string(base::TrimSpace(it->second.front()));
    return {};
  };
  if (auto s = override_with("window", view.Window); !s) return base::Fail(s.error());
  for (const ResourceFilter& filter : kResourceFilters) {
    if (auto s = override_with(filter.key, view.*filter.view_field); !s) {
      return base::Fail(s.error());
    }
  }

  auto window = base::ParseDuration(view.Window);
  // The parse result is tested first, since the comparisons read its value. Both bounds are
  // themselves allowed.
  if (!window || *window < kMinFilterWindow || *window > kMaxFilterWindow) {
    return base::Fail(ErrDashboardFilterInvalid);
  }
  for (const ResourceFilter& filter : kResourceFilters) {
    // Measured in bytes after trimming, so a value in a multi-byte encoding reaches the limit with
    // fewer characters.
    if ((view.*filter.view_field).size() > kMaxDashboardFilterBytes) {
      return base::Fail(ErrDashboardFilterInvalid);
    }
  }
  return view;
}

std::string DashboardFilterQuery(std::string_view organization_id,
                                 const site::DashboardFilterView& filters) {
  base::UrlValues pairs;
  pairs["organization"].emplace_back(organization_id);
  if (!filters.Window.empty()) pairs["window"].push_back(filters.Window);
  for (const ResourceFilter& filter : kResourceFilters) {
    const std::string& value = filters.*filter.view_field;
    if (!value.empty()) pairs[std::string(filter.key)].push_back(value);
  }
  return "?" + base::EncodeUrlQuery(pairs);
}

base::Result<query::AST> ApplyDashboardFilters(const base::UrlValues& values, int64_t max_rows,
                                               const query::AST& ast) {
  auto first = [&](std::string_view key) -> std::string_view {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return {};
    return it->second.front();
  };
  // Works on a copy, so the caller's tree stays as it was even when validation fails.
  query::AST out = ast;
  if (std::string_view window = first("window"); !window.empty()) {
    auto parsed = base::ParseDuration(window);
    if (!parsed) return base::Fail(parsed.error());
    // The duration and its text are set together so that the two keep describing the same window.
    out.window = *parsed;
    out.window_text = std::string(window);
  }
  for (const ResourceFilter& filter : kResourceFilters) {
    std::string_view value = base::TrimSpace(first(filter.key));
    if (value.empty()) continue;
    out.filters.push_back(
        query::Filter{std::string(filter.query_field), "==", std::string(value)});
  }
  // Validated last, because the added conditions can push a tree over a limit it met before.
  if (auto s = query::Validate(out, max_rows); !s) return base::Fail(s.error());
  return out;
}

std::string DashboardWidgetIDs(const std::vector<storage::DashboardPanel>& panels) {
  std::string out;
  for (const storage::DashboardPanel& panel : panels) {
    // The comma goes in front of each later ID, so none trails: w1 and w2 give "w1,w2".
    if (!out.empty()) out.push_back(',');
    out += panel.id;
  }
  return out;
}

}  // namespace skelmir::httpserver
