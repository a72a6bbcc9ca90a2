// Planning a query: scope, budget and scan estimate checks, field
// resolution, the permissions the query needs and whether its result may be
// cached. Plan is pure over its arguments and thread-safe.
#ifndef SKELMIR_QUERY_PLAN_H_
#define SKELMIR_QUERY_PLAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "query/ast.h"
#include "query/catalogue.h"
#include "schema/descriptor.h"

namespace skelmir::query {

inline constexpr std::string_view kPermissionQuery = "telemetry:query";
inline constexpr std::string_view kPermissionSensitive = "telemetry:sensitive";

// Execution limits of one query.
struct Budget {
  base::Duration max_duration = 0;  // 1 ms to 60 s; not written to JSON
  int64_t max_rows = 0;
  int64_t max_scanned_bytes = 0;
  int64_t max_memory_bytes = 0;
  bool operator==(const Budget&) const = default;

  void WriteJson(base::JsonWriter& w) const;
};

// Where one query may look, and whether the caller may read sensitive
// fields.
struct Scope {
  std::string organization_id;
  std::string project_id;      // empty: not narrowed
  std::string environment_id;  // empty: not narrowed
  std::string service_id;      // empty: not narrowed
  bool sensitive = false;
  bool operator==(const Scope&) const = default;

  void WriteJson(base::JsonWriter& w) const;
};

// One field the query refers to.
struct FieldPlan {
  std::string field;  // as the query wrote it, alias included
  schema::Descriptor descriptor;
  bool indexed = false;  // the index policy is not `none`
  bool unknown = false;
  bool operator==(const FieldPlan&) const = default;

  void WriteJson(base::JsonWriter& w) const;
};

// The plan of one query.
struct Explain {
  AST ast;
  std::vector<std::string> projected_sources;
  std::vector<FieldPlan> fields;
  int64_t estimated_scan_bytes = 0;
  bool cache_eligible = false;
  std::vector<std::string> required_permissions;
  Budget budget;
  bool operator==(const Explain&) const = default;

  void WriteJson(base::JsonWriter& w) const;
  std::string ToJson() const;
};

// Validates the tree against the budget's row cap, checks scope, budget and
// estimate, resolves every referenced field (registry may be null) and
// decides permissions and cache eligibility. Fails with
// ErrSensitivePermission itself when a field is sensitive and the scope may
// not read it.
base::Result<Explain> Plan(const Scope& scope, const AST& ast, const Registry* registry,
                           int64_t estimated_scan_bytes, const Budget& budget);

}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_PLAN_H_
