// The portable dashboard bundle: a dashboard's definition, its widgets and
// the saved queries its shared widgets use, without identifiers, revisions,
// authors or times. Version 2 is written; versions 1 and 2 are read.
// Plain values and pure functions; thread-safe.
#ifndef SKELMIR_STORAGE_BUNDLE_H_
#define SKELMIR_STORAGE_BUNDLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "query/ast.h"
#include "storage/dashboard_model.h"
#include "storage/records.h"

namespace skelmir::storage {

inline constexpr size_t kMaxBundleBytes = 1 << 20;

struct SavedQueryDefinition {
  std::string id;  // portable, valid only within the bundle
  std::string name;
  std::string description;
  std::string query;
  ResourceScope scope;
  bool operator==(const SavedQueryDefinition&) const = default;
};

struct DashboardQueryDefinition {
  std::string kind;         // local or shared
  std::string text;         // local
  std::string saved_query;  // shared: a portable saved query ID
  bool operator==(const DashboardQueryDefinition&) const = default;
};

struct DashboardWidgetDefinition {
  std::string key;
  int64_t position = 0;
  std::string title;
  std::string description;
  std::string visualization;
  std::string size;
  bool inherit_filters = false;
  DashboardQueryDefinition query;
  bool operator==(const DashboardWidgetDefinition&) const = default;
};

// A panel of the first bundle format; read, never written.
struct LegacyDashboardPanelDefinition {
  std::string id;
  int64_t position = 0;
  std::string title;
  std::string visualization;
  std::string saved_query_id;
  bool operator==(const LegacyDashboardPanelDefinition&) const = default;
};

struct DashboardDefinition {
  std::string slug;
  std::string name;
  std::string description;
  DashboardDefaults defaults;
  std::vector<DashboardWidgetDefinition> widgets;
  std::vector<LegacyDashboardPanelDefinition> panels;
  bool operator==(const DashboardDefinition&) const = default;
};

struct DashboardExport {
  int64_t version = 2;
  DashboardDefinition dashboard;
  std::vector<SavedQueryDefinition> saved_queries;
  bool operator==(const DashboardExport&) const = default;

  // Compact JSON, members in declaration order, empty optional members
  // left out.
  std::string ToJSON() const;
};

struct DashboardImportInput {
  std::string organization_id;
  std::string actor_user_id;
  int64_t max_rows = 0;  // 1 to 100,000
  DashboardExport bundle;
};

// Everything an import writes, checked and converted, with new IDs.
struct PreparedDashboardImport {
  struct Query {
    SavedQueryDefinition definition;
    std::string id;
    std::string ast_json;
    query::AST ast;
  };
  DashboardExport bundle;  // version 2, default window filled in
  std::string dashboard_id;
  std::vector<DashboardPanel> widgets;
  std::vector<Query> saved_queries;
};

// A bundle kept between the review of an import and its application.
struct DashboardImportDraft {
  std::string id;  // "dashboard-draft_" + 24 base64url characters
  DashboardExport bundle;  // converted, carrying the proposed slug
  std::string digest;      // BundleDigest of the stored JSON
  base::Time expiry;
  std::string requested_slug;
  bool slug_adjusted = false;
};

// The strict reader: one JSON value of 1 to 1 MiB, no undeclared member at
// any depth, only white space after it.
base::Result<DashboardExport> StrictDashboardBundle(std::string_view bytes);

// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string BundleDigest(std::string_view bytes);

// All checks and conversions of an import; reads and writes nothing.
base::Result<PreparedDashboardImport> PrepareDashboardImport(base::RandomSource& random,
                                                             const DashboardImportInput& input,
                                                             base::Time now);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_BUNDLE_H_
