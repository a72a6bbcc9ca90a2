/*
 * Turns a field name into the descriptor that says how its values are typed, kept and guarded.
 * ResolveDescriptor drives the lookup: it folds aliases once, then asks BuiltinDescriptor, then
 * the caller's registry, and falls back to the unknown-field descriptor. BuiltinDescriptor scans a
 * constant table before it turns to the source profiles, and expects the alias step to be done
 * already. ReferencedFields stands apart from this path: it walks a parsed tree and reports names
 * as written, without folding aliases.
 */
#include "query/catalogue.h"

#include <algorithm>
#include <set>

#include "model/batch.h"
#include "schema/profile.h"

namespace skelmir::query {
namespace {

// One table row. The views point at string literals, so the table can be constexpr;
// BuiltinDescriptor copies them into owned strings. Signal and retention are not here because they
// depend on the query's signal.
struct CatalogueEntry {
  std::string_view field;
  std::string_view type;
  std::string_view unit;
  std::string_view sensitivity;
  std::string_view cardinality;
  std::string_view index;
  std::string_view meaning;
};

// Rows use canonical names, and the scan stops at the first match, so a second row for the same
// field would never be reached. A new row is visible to every signal unless IsMetricDimension
// names it too.
constexpr CatalogueEntry kCatalogue[] = {
    {"service.id", "string", "", "internal", "low", "exact", "Application service identifier."},
    {"project.id", "string", "", "internal", "low", "exact", "Application project identifier."},
    {"environment.id", "string", "", "internal", "low", "exact",
     "Deployment environment identifier."},
    {"timestamp", "time", "s", "internal", "high", "range", "Observation timestamp."},
    {"name", "string", "", "internal", "medium", "exact", "Observation name."},
    {"severity", "string", "", "internal", "low", "exact", "Log severity."},
    {"value", "float", "", "internal", "high", "range", "Numeric observation value."},
    {"http.route", "string", "", "internal", "medium", "exact",
     "Application-normalized HTTP route."},
    {"http.status_code", "integer", "", "public", "low", "exact", "HTTP response status code."},
    {"duration_ns", "duration", "ns", "internal", "high", "range",
     "Observed duration in nanoseconds."},
    {"state", "string", "", "internal", "low", "exact", "Bounded metric state dimension."},
    {"period", "string", "", "internal", "low", "exact", "Bounded measurement period dimension."},
    {"interface", "string", "", "internal", "medium", "exact",
     "Configured network interface dimension."},
    {"direction", "string", "", "internal", "low", "exact",
     "Bounded input or output direction dimension."},
    {"filesystem", "string", "", "internal", "medium", "exact", "Configured filesystem dimension."},
    {"process", "string", "", "internal", "medium", "exact", "Configured process dimension."},
    {"cgroup", "string", "", "internal", "medium", "exact", "Configured cgroup dimension."},
    {"unit", "string", "", "internal", "low", "exact",
     "Metric unit supplied by a bounded collector."},
    {"trace_id", "string", "", "internal", "high", "range", "Trace correlation identifier."},
    {"span_id", "string", "", "internal", "high", "range", "Span correlation identifier."},
    {"correlation_id", "string", "", "internal", "high", "range",
     "Cross-signal correlation identifier."},
    {"body", "string", "", "sensitive", "high", "none", "Optional retained log text."},
};

// Dimensions that exist only for metrics.
bool IsMetricDimension(std::string_view field) {
  // `value` is not in this list, so it resolves for logs as well and keeps raw retention even
  // under metrics.
  return field == "unit" || field == "state" || field == "period" || field == "interface" ||
         field == "direction" || field == "filesystem" || field == "process" || field == "cgroup";
}

}  // namespace

// The result is either a literal or the argument itself, so the caller must keep the argument's
// storage alive while using it.
std::string_view CanonicalField(std::string_view field) {
  if (field == "route") return "http.route";
  if (field == "status") return "http.status_code";
  if (field == "project") return "project.id";
  if (field == "service") return "service.id";
  if (field == "duration") return "duration_ns";
  if (field == "environment") return "environment.id";
  return field;
}

std::string MapRegistry::Key(std::string_view signal, std::string_view field) {
  std::string key(signal);
  key += ':';
  // Folding the alias here makes Add and Lookup agree: a descriptor added as `route` is found
  // under `http.route`, and the other way round.
  key += CanonicalField(field);
  return key;
}

// A later descriptor with the same key replaces the earlier one. Only the key is canonicalized;
// the stored descriptor keeps its field as given.
void MapRegistry::Add(const schema::Descriptor& d) { entries_[Key(d.signal, d.field)] = d; }

std::optional<schema::Descriptor> MapRegistry::Lookup(std::string_view signal,
                                                      std::string_view field) const {
  // Entries passed to the constructor must already have canonical keys: one stored as "logs:route"
  // is never found, since the key sought is "logs:http.route".
  auto it = entries_.find(Key(signal, field));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<schema::Descriptor> BuiltinDescriptor(std::string_view signal,
                                                    std::string_view field) {
  std::optional<schema::Descriptor> found;
  for (const CatalogueEntry& e : kCatalogue) {
    if (e.field != field) continue;
    schema::Descriptor d;
    d.version = 1;
    d.signal = std::string(signal);
    d.field = std::string(e.field);
    d.type = std::string(e.type);
    d.unit = std::string(e.unit);
    d.meaning = std::string(e.meaning);
    d.sensitivity = std::string(e.sensitivity);
    d.cardinality = std::string(e.cardinality);
    d.index = std::string(e.index);
    // A default that the metric rule below may overwrite.
    d.retention = std::string(schema::kRetentionRaw);
    d.projection_version = 1;
    found = std::move(d);
    break;
  }
  // Profiles are asked only when the table has no row, so a table row wins over a profile for the
  // same field.
  if (!found) found = schema::BuiltinProfileDescriptor(signal, field);
  if (!found) return std::nullopt;
  bool metrics = signal == model::kSignalMetrics;
  if (IsMetricDimension(field)) {
    // To ResolveDescriptor this looks the same as no match, so a registry may still describe
    // `state` for logs.
    if (!metrics) return std::nullopt;
    found->retention = std::string(schema::kRetentionMetric);
  } else if (metrics && (field == "http.route" || field == "http.status_code")) {
    found->retention = std::string(schema::kRetentionMetric);
  }
  return found;
}

ResolvedDescriptor ResolveDescriptor(std::string_view signal, std::string_view field,
                                     const Registry* registry) {
  std::string_view canonical = CanonicalField(field);
  if (auto d = BuiltinDescriptor(signal, canonical)) return {std::move(*d), false};
  if (registry != nullptr) {
    // Lookup folds aliases again, which changes nothing because no alias maps to another alias. A
    // hit counts as known, whatever the descriptor says.
    if (auto d = registry->Lookup(signal, canonical)) return {std::move(*d), false};
  }
  return {schema::Unknown(signal, canonical), true};
}

std::vector<std::string> ReferencedFields(const AST& ast) {
  // The set removes duplicates and gives the bytewise order. `status` and `http.status_code` stay
  // two names, since aliases are not folded.
  std::set<std::string> names;
  auto add = [&](const std::string& name) {
    // An aggregate such as count() has an empty field, which must not be reported as a name.
    if (!name.empty()) names.insert(name);
  };
  for (const Filter& f : ast.filters) add(f.field);
  if (ast.sort) {
    // In `summarize count() | sort count` the sort names the aggregate's output, not a stored
    // field. With no matching alias, as in `sort max_value` there, the name counts as a field.
    bool is_alias = false;
    if (ast.summary) {
      for (const Aggregate& a : ast.summary->aggregates) {
        if (a.alias == ast.sort->field) is_alias = true;
      }
    }
    if (!is_alias) add(ast.sort->field);
  }
  if (ast.summary) {
    for (const Aggregate& a : ast.summary->aggregates) add(a.field);
    for (const std::string& g : ast.summary->group_by) add(g);
  }
  return {names.begin(), names.end()};
}

}  // namespace skelmir::query
