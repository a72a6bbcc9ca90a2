// Dashboards: the records, their vocabularies and bounds, slugs, and the
// validators every dashboard operation applies. Pure; thread-safe.
#ifndef SKELMIR_STORAGE_DASHBOARD_MODEL_H_
#define SKELMIR_STORAGE_DASHBOARD_MODEL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "query/ast.h"
#include "storage/records.h"

namespace skelmir::storage {

inline constexpr size_t kMaxDashboardWidgets = 16;
inline constexpr int64_t kMaxWidgetPosition = 63;

// Conflicts, compared by identity.
inline const base::Error ErrDashboardSlugConflict = base::Error::New("dashboard slug conflict");
inline const base::Error ErrDashboardRevisionConflict =
    base::Error::New("dashboard revision conflict");
inline const base::Error ErrDashboardWidgetRevisionConflict =
    base::Error::New("dashboard widget revision conflict");

// The window and resource filters widgets may inherit. An empty window is
// read as "1h".
struct DashboardDefaults {
  std::string window;
  std::string project_id;
  std::string environment_id;
  std::string service_id;
  std::string source_id;
  std::string host_name;
  bool operator==(const DashboardDefaults&) const = default;
};

// One widget. A "local" widget runs its own query text and tree; a
// "shared" one runs the saved query `saved_query_id`.
struct DashboardPanel {
  std::string id;
  std::string key;  // portable key, unique within the dashboard
  int64_t revision = 0;
  int64_t position = 0;
  std::string title;
  std::string description;
  std::string visualization;  // stat, line, bar, table, event_list, raw
  std::string size;           // small, medium, wide, full
  std::string query_kind;     // local or shared
  std::string query;          // local: trimmed text; shared: empty
  query::AST ast;             // local: the parsed tree; shared: empty
  std::string saved_query_id;
  bool inherit_filters = false;
};

struct Dashboard {
  int64_t version = 2;
  int64_t revision = 0;
  std::string organization_id;
  std::string id;
  std::string slug;
  std::string name;
  std::string description;
  DashboardDefaults defaults;
  std::vector<DashboardPanel> panels;  // by position, then widget ID
  std::string created_by;
  std::string updated_by;
  base::Time created_at;
  base::Time updated_at;
};

// Argument of Store::SaveDashboard. An absent widget list keeps the
// widgets on update; a present, empty one removes them all.
struct DashboardInput {
  std::string id;
  int64_t expected_revision = 0;
  std::string organization_id;
  std::string slug;
  std::string name;
  std::string description;
  DashboardDefaults defaults;
  std::optional<std::vector<DashboardPanel>> panels;
  std::string actor_user_id;
  int64_t max_rows = 0;  // 0 is read as 100,000
};

// Argument of Store::SaveDashboardWidget: adds when `id` is empty.
struct DashboardWidgetInput {
  std::string id;
  int64_t expected_revision = 0;
  std::string organization_id;
  std::string dashboard_id;
  std::string key;
  std::string title;
  std::string description;
  std::string visualization;
  std::string size;
  std::string query_kind;
  std::string query;
  std::string saved_query_id;
  bool create_shared_query = false;
  std::string shared_query_name;
  bool inherit_filters = false;
  std::string actor_user_id;
  int64_t max_rows = 0;
};

// What a widget runs: its own query (empty scope) or its saved query's
// text, tree and scope.
struct EffectiveQuery {
  std::string query;
  query::AST ast;
  ResourceScope scope;
};

struct DashboardLayoutItem {
  std::string id;
  int64_t position = 0;
  std::string size;
};

// 2 to 63 bytes: a lower-case letter, then lower-case letters, digits, "-".
bool ValidSlug(std::string_view slug);
bool ValidWidgetSize(std::string_view size);

// A slug made from a title: lower-cased, runs of other characters turned
// into one "-", at most 63 bytes; "dashboard" when nothing usable is left.
std::string DashboardSlug(std::string_view text);

// `base` with "-<n>" appended, `base` first cut so the result fits 63
// bytes (dashes at the cut end removed).
std::string SuffixedSlug(std::string_view base, int n);

bool ValidDashboardDefaults(const DashboardDefaults& defaults);

// Whether a visualization can show the result of a tree.
bool PresentationCompatible(std::string_view visualization, const query::AST& ast);

// The stored form of a local widget's tree, and its read-back check.
base::Result<std::string> EncodeWidgetAST(const query::AST& ast);
base::Result<query::AST> DecodeWidgetAST(std::string_view query_text, std::string_view ast_json,
                                         int64_t max_rows);

base::Status ValidatePanel(const DashboardPanel& panel);
base::Status ValidateDashboard(const Dashboard& dashboard);
base::Status ValidateDashboardInput(const DashboardInput& input, base::Time now);
// The parsed tree of a local query; the empty tree for a shared one.
base::Result<query::AST> ValidateWidgetInput(const DashboardWidgetInput& input, base::Time now);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_DASHBOARD_MODEL_H_
