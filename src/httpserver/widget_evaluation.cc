// Widget evaluation: a widget's query resolved, filtered, authorized and
// run for one viewer, shaped into its card.
#include "httpserver/widget_evaluation.h"

#include "base/json_writer.h"
#include "httpserver/dashboard_filters.h"
#include "httpserver/observed_materializer.h"
#include "httpserver/result_table.h"
#include "model/batch.h"
#include "web/access/policy.h"

namespace skelmir::httpserver {
namespace {

constexpr char kPermissionQuery[] = "telemetry.query";
// Refusal of this permission does not block the card; it only leaves the query scope's sensitive
// flag false.
constexpr char kPermissionSensitive[] = "telemetry.sensitive";

// DashboardPanel starts from this card and returns it early when a step fails, so a failed widget
// keeps its title, size and revision. On success the status table is replaced.
site::PanelView UnavailableCard(const storage::DashboardPanel& widget) {
  site::PanelView card;
  card.ID = widget.id;
  card.SavedQueryID = widget.saved_query_id;
  card.Title = widget.title;
  card.Visualization = widget.visualization;
  card.Key = widget.key;
  card.Revision = widget.revision;
  card.Description = widget.description;
  card.Size = widget.size;
  card.QueryKind = widget.query_kind;
  card.InheritFilters = widget.inherit_filters;
  card.Table.Caption = widget.title;
  card.Table.Columns = {site::TableColumn{"Status", ""}};
  card.Table.Empty = kWidgetUnavailable;
  return card;
}

}  // namespace

std::string RawWidgetText(const query::Result& result) {
  std::string text;
  base::JsonWriter w(text, base::JsonStyle::kIndented);
  result.WriteJson(w);
  // The size is checked after the whole text is written, so an oversized result costs a full write
  // before it is dropped. A text cut at the limit would not be valid JSON.
  if (!w.status() || text.size() > kMaxRawWidgetBytes) return "";
  return text;
}

std::string WidgetStatistic(const query::Result& result) {
  for (const query::Row& row : result.rows) {
    // Bounded by both counts: a short row is not read past its end, and cells beyond the declared
    // columns are ignored.
    for (size_t c = 0; c < row.values.size() && c < result.columns.size(); ++c) {
      if (row.values[c].has_value()) return ShortenDisplayText(*row.values[c]);
    }
  }
  return "";
}

base::Result<std::string> WidgetObservedKey(storage::Store& store, const base::Context& ctx,
                                            const ObservedScope& scope,
                                            const storage::DashboardPanel& widget,
                                            const query::AST& ast) {
  // The identity takes the AST passed in, not the saved query's own, so the dashboard filters are
  // part of what is keyed.
  storage::SavedQuery identity;
  identity.ast = ast;
  if (widget.query_kind == "shared") {
    // The saved query is read again for its current revision, so this lookup can fail even though
    // the query was resolved earlier.
    auto saved = store.SavedQuery(ctx, scope.organization_id, widget.saved_query_id);
    if (!saved) return base::Fail(saved.error());
    identity.id = saved->id;
    identity.revision = saved->revision;
  } else {
    identity.id = widget.id;
    identity.revision = widget.revision;
  }
  return ObservedQueryKey(scope, identity);
}

site::PanelView DashboardPanel(const Server& server, const base::Context& ctx,
                               const base::UrlValues& filters, std::string_view user_id,
                               std::string_view organization_id,
                               const storage::DashboardPanel& widget) {
  site::PanelView card = UnavailableCard(widget);
  storage::Store& store = server.store();
  identity::Services& identity = server.identity();
  const Options& options = server.options();

  auto effective = store.EffectiveDashboardQuery(ctx, organization_id, widget);
  if (!effective) return card;
  card.Query = effective->query;

  query::AST ast = effective->ast;
  if (widget.inherit_filters) {
    auto filtered = ApplyDashboardFilters(filters, options.max_query_rows, ast);
    // A filter error ends here; running the unfiltered query instead would show data the
    // dashboard's filters were meant to narrow.
    if (!filtered) return card;
    ast = std::move(*filtered);
  }

  // The organization comes from the caller, while project, environment and service come from the
  // resolved query, so access is checked against what the query reads.
  access::Scope scope;
  scope.organization_id = std::string(organization_id);
  scope.project_id = effective->scope.project_id;
  scope.environment_id = effective->scope.environment_id;
  scope.service_id = effective->scope.service_id;
  auto allowed = identity.access().Authorize(ctx, user_id, scope, kPermissionQuery);
  // An error and a refusal end the same way. The first test must come first, as there is no
  // decision to read after an error.
  if (!allowed || !allowed->allowed) return card;
  if (!identity.ValidateResourceScope(ctx, scope)) return card;
  auto sensitive = identity.access().Authorize(ctx, user_id, scope, kPermissionSensitive);
  // Only a failed check stops here. A refusal goes on, with `sensitive->allowed` false.
  if (!sensitive) return card;

  query::Scope query_scope;
  query_scope.organization_id = scope.organization_id;
  query_scope.project_id = scope.project_id;
  query_scope.environment_id = scope.environment_id;
  query_scope.service_id = scope.service_id;
  query_scope.sensitive = sensitive->allowed;

  auto observed = store.UsesObservedProjection(ctx, query_scope, ast.signal);
  if (!observed) return card;

  // Observed logs read raw segments: every viewer shares one build per key
  // and generation. Without a materializer they run like any other query.
  const bool shared =
      *observed && ast.signal == model::kSignalLogs && options.observed != nullptr;
  // A placeholder, since the result needs a value at declaration; both branches below overwrite
  // it.
  base::Result<query::Result> result = base::Fail("widget not evaluated");
  if (shared) {
    // The sensitive flag goes into the key scope too, so the key is asked for with the same rights
    // the build will use.
    ObservedScope key_scope{query_scope.organization_id, query_scope.project_id,
                            query_scope.environment_id, query_scope.service_id,
                            query_scope.sensitive};
    auto key = WidgetObservedKey(store, ctx, key_scope, widget, ast);
    if (!key) return card;
    result = options.observed->Query(
        ctx, *key, organization_id, ast.signal, [&](const base::Context& build_ctx) {
          return store.QueryObserved(build_ctx, ast, query_scope, options.query_budget,
                                     server.Now());
        });
  } else {
    result = store.Query(ctx, ast, query_scope, options.query_budget, server.Now());
  }
  if (!result) return card;

  // Set only once the result is good, so an unavailable card does not claim shared data.
  if (shared) card.Materialization = kObservedMaterializationNote;
  card.Table = ResultTable(widget.title, *result);
  card.Raw = RawWidgetText(*result);
  // Any other visualization keeps just the table and the raw text.
  if (widget.visualization == "line" || widget.visualization == "bar") {
    card.Chart = ResultChart(widget.id, widget.title, *result);
  } else if (widget.visualization == "stat") {
    card.Stat = WidgetStatistic(*result);
  }
  return card;
}

}  // namespace skelmir::httpserver
