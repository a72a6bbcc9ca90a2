/*
 * Maps a page's view name to the hub keys and permission of its live-update stream, and takes the
 * leases that go with a dashboard's visible widgets. For a dashboard, LiveViewSignals and
 * AcquireObservedDashboardLeases start from the same SelectDashboardWidgets, then walk the chosen
 * panels, asking the store for the effective query and the identity services for the viewer's
 * rights. Neither keeps anything between calls, so the second reads the dashboard again. An error
 * ends the call at once, whereas a widget the viewer may not query is passed over.
 */
#include "httpserver/live_view.h"

#include <algorithm>
#include <utility>

#include "httpserver/dashboard_filters.h"
#include "httpserver/widget_evaluation.h"
#include "model/batch.h"
#include "web/access/policy.h"

namespace skelmir::httpserver {
namespace {

constexpr char kPermissionQuery[] = "telemetry.query";
// A refusal of this permission does not hide a widget; it becomes a flag in the query scope and so
// in the observed key.
constexpr char kPermissionSensitive[] = "telemetry.sensitive";
constexpr std::string_view kExplorePrefix = "explore.";
constexpr std::string_view kDashboardPrefix = "dashboard.";

// The query's single value of `key`, or "" when absent.
std::string_view SingleValue(const base::UrlValues& query, std::string_view key) {
  // The result points into `query`, which must outlive it. A key given more than once counts with
  // its first value, and `widgets=` reads the same as no `widgets` at all.
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return "";
  return it->second.front();
}

access::Scope WidgetScope(std::string_view organization_id, const storage::ResourceScope& scope) {
  return access::Scope{std::string(organization_id), scope.project_id, scope.environment_id,
                       scope.service_id};
}

// A dashboard view's dashboard and its visible widgets in dashboard order.
struct DashboardSelection {
  storage::Dashboard dashboard;
  // Points into dashboard.panels, so the panels must stay unchanged while this is in use. Moving
  // the struct keeps the pointers good, because a moved vector hands over its elements; a copy
  // would still point into the original.
  std::vector<const storage::DashboardPanel*> visible;
};

base::Result<DashboardSelection> SelectDashboardWidgets(const Server& server, const base::Context& ctx,
                                                        const base::UrlValues& query,
                                                        std::string_view organization_id,
                                                        std::string_view slug) {
  DashboardSelection out;
  auto dashboard = server.store().Dashboard(ctx, organization_id, slug);
  if (!dashboard) return base::Fail(dashboard.error());
  out.dashboard = std::move(*dashboard);
  auto visible = VisibleDashboardWidgets(SingleValue(query, "widgets"), out.dashboard.panels);
  if (!visible) return base::Fail(visible.error());
  // Walks the panels rather than the ID set, which is ordered by ID and not as the dashboard
  // orders its widgets.
  for (const storage::DashboardPanel& panel : out.dashboard.panels) {
    if (visible->contains(panel.id)) out.visible.push_back(&panel);
  }
  return out;
}

}  // namespace

base::Result<std::set<std::string>> VisibleDashboardWidgets(
    std::string_view selection, const std::vector<storage::DashboardPanel>& panels) {
  std::set<std::string> out;
  if (selection.empty()) {
    for (const storage::DashboardPanel& panel : panels) out.insert(panel.id);
    return out;
  }
  // Takes one ID per turn: "a,b" gives "a", drops two bytes, then gives "b" and stops for want of
  // a comma. The test for an empty selection stays outside the loop, so "a," ends with an empty
  // piece and fails instead of selecting everything; "a,a" fails because the second insert finds
  // "a" present.
  for (;;) {
    size_t comma = selection.find(',');
    std::string_view piece = selection.substr(0, comma);
    bool known = std::any_of(panels.begin(), panels.end(),
                             [piece](const storage::DashboardPanel& p) { return p.id == piece; });
    if (piece.empty() || !known || !out.emplace(piece).second) {
      return base::Fail(ErrInvalidWidgetSelection);
    }
    if (comma == std::string_view::npos) break;
    selection.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<LiveView> LiveViewSignals(const Server& server, const base::Context& ctx,
                                       const base::UrlValues& query, std::string_view user_id,
                                       std::string_view organization_id, std::string_view view) {
  if (view == "overview") return LiveView{std::nullopt, "dashboards.read"};
  if (view == "incidents") return LiveView{std::vector<std::string>{"incidents"}, "incidents.read"};
  if (view.starts_with(kExplorePrefix)) {
    std::string_view signal = view.substr(kExplorePrefix.size());
    if (signal != model::kSignalLogs && signal != model::kSignalMetrics &&
        signal != model::kSignalTraces && signal != model::kSignalDeployments) {
      return base::Fail(ErrInvalidLiveSignal);
    }
    return LiveView{std::vector<std::string>{std::string(signal)}, kPermissionQuery};
  }
  if (!view.starts_with(kDashboardPrefix)) return base::Fail(ErrUnknownLiveView);

  auto selection =
      SelectDashboardWidgets(server, ctx, query, organization_id, view.substr(kDashboardPrefix.size()));
  if (!selection) return base::Fail(selection.error());
  std::set<std::string> signals;
  for (const storage::DashboardPanel* panel : selection->visible) {
    auto effective = server.store().EffectiveDashboardQuery(ctx, organization_id, *panel);
    if (!effective) return base::Fail(effective.error());
    access::Scope scope = WidgetScope(organization_id, effective->scope);
    // A scope that fails validation ends the whole call here, where AcquireObservedDashboardLeases
    // merely skips the widget.
    if (auto s = server.identity().ValidateResourceScope(ctx, scope); !s) return base::Fail(s.error());
    auto allowed = server.identity().access().Authorize(ctx, user_id, scope, kPermissionQuery);
    if (!allowed) return base::Fail(allowed.error());
    // If no widget is allowed the key list is empty but present, which means no keys; an absent
    // list, as for "overview", would mean every key.
    if (allowed->allowed) signals.insert(effective->ast.signal);
  }
  // A std::set iterates in byte order.
  return LiveView{std::vector<std::string>(signals.begin(), signals.end()), "dashboards.read"};
}

ObservedLeaseSet& ObservedLeaseSet::operator=(ObservedLeaseSet&& other) noexcept {
  if (this != &other) {
    // The leases held so far are released before the vector is replaced. Without the
    // self-assignment test above, assigning a set to itself would release leases that are still
    // wanted.
    Release();
    leases_ = std::move(other.leases_);
  }
  return *this;
}

void ObservedLeaseSet::Release() {
  // The entries stay in the vector, so size() still counts them afterwards. The destructor runs
  // this again after an explicit call, so a lease must accept a second Release.
  for (ObservedLease& lease : leases_) lease.Release();
}

base::Result<ObservedLeaseSet> AcquireObservedDashboardLeases(
    const Server& server, const base::Context& ctx, const base::UrlValues& query,
    std::string_view user_id, std::string_view organization_id, std::string_view view) {
  ObservedLeaseSet out;  // releases what it holds on every early return
  if (!view.starts_with(kDashboardPrefix)) return out;
  auto selection =
      SelectDashboardWidgets(server, ctx, query, organization_id, view.substr(kDashboardPrefix.size()));
  if (!selection) return base::Fail(selection.error());
  const Options& options = server.options();
  identity::Services& identity = server.identity();
  std::set<std::string> leased;
  for (const storage::DashboardPanel* panel : selection->visible) {
    auto effective = server.store().EffectiveDashboardQuery(ctx, organization_id, *panel);
    if (!effective) return base::Fail(effective.error());
    // Only the tree is moved out; effective->scope is still read below.
    query::AST ast = std::move(effective->ast);
    // Filters must go in before the key is built, since the key covers the filtered tree. A panel
    // that does not inherit them keeps its stored query.
    if (panel->inherit_filters) {
      auto filtered = ApplyDashboardFilters(query, options.max_query_rows, ast);
      if (!filtered) return base::Fail(filtered.error());
      ast = std::move(*filtered);
    }
    access::Scope scope = WidgetScope(organization_id, effective->scope);
    auto allowed = identity.access().Authorize(ctx, user_id, scope, kPermissionQuery);
    if (!allowed) return base::Fail(allowed.error());
    if (!allowed->allowed) continue;
    if (!identity.ValidateResourceScope(ctx, scope)) continue;
    auto sensitive = identity.access().Authorize(ctx, user_id, scope, kPermissionSensitive);
    if (!sensitive) return base::Fail(sensitive.error());

    query::Scope query_scope{scope.organization_id, scope.project_id, scope.environment_id,
                             scope.service_id, sensitive->allowed};
    auto observed = server.store().UsesObservedProjection(ctx, query_scope, ast.signal);
    if (!observed) return base::Fail(observed.error());
    if (!*observed || ast.signal != model::kSignalLogs) continue;

    ObservedScope key_scope{query_scope.organization_id, query_scope.project_id,
                            query_scope.environment_id, query_scope.service_id, query_scope.sensitive};
    // The same key the page's widget evaluation builds under.
    auto key = WidgetObservedKey(server.store(), ctx, key_scope, *panel, ast);
    if (!key) return base::Fail(key.error());
    // The insert lets a repeated key through once, so it is leased once. With no materializer the
    // loop still runs this far, so bad filter values and store errors are reported all the same.
    if (options.observed == nullptr || !leased.insert(*key).second) continue;
    out.leases_.push_back(options.observed->Acquire(*key, organization_id, model::kSignalLogs));
  }
  return out;
}

}  // namespace skelmir::httpserver
