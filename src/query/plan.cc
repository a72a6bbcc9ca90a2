/*
 * Decides whether a query may run and describes how. Plan checks the tree, scope, budget and scan
 * estimate in that order, then resolves each referenced field to a descriptor, from which it
 * derives sensitivity and index use. Those findings settle the permissions and cache eligibility
 * stored in the Explain. The JSON writers below turn the result into text, with Explain calling
 * the writers of its parts.
 */
#include "query/plan.h"

#include "base/format.h"
#include "base/json_writer.h"
#include "model/identifier.h"
#include "query/errors.h"

namespace skelmir::query {
namespace {

// Only the organization is required. The other ids are checked one by one and not against each
// other, so a service without an environment is accepted.
bool ValidScope(const Scope& scope) {
  if (!model::ValidID(scope.organization_id)) return false;
  for (const std::string* id : {&scope.project_id, &scope.environment_id, &scope.service_id}) {
    if (!id->empty() && !model::ValidID(*id)) return false;
  }
  return true;
}

// Both duration bounds are inclusive. A default-constructed budget, all zeros, is refused.
bool ValidBudget(const Budget& b) {
  return b.max_duration >= base::kMillisecond && b.max_duration <= 60 * base::kSecond &&
         b.max_rows >= 1 && b.max_scanned_bytes >= 1 && b.max_memory_bytes >= 1;
}

std::string ProjectedSource(const Scope& scope, std::string_view signal) {
  std::string out = "organization:" + scope.organization_id + "/signal:" + std::string(signal);
  if (!scope.project_id.empty()) out += "/project:" + scope.project_id;
  if (!scope.environment_id.empty()) out += "/environment:" + scope.environment_id;
  if (!scope.service_id.empty()) out += "/service:" + scope.service_id;
  return out;
}

}  // namespace

// The order of the checks settles which error a caller sees when several things are wrong.
base::Result<Explain> Plan(const Scope& scope, const AST& ast, const Registry* registry,
                           int64_t estimated_scan_bytes, const Budget& budget) {
  if (auto st = Validate(ast, budget.max_rows); !st) return base::Fail(st.error());
  if (!ValidScope(scope)) return base::Fail("query scope is invalid");
  if (!ValidBudget(budget)) return base::Fail("query budget is invalid");
  if (estimated_scan_bytes < 0 || estimated_scan_bytes > budget.max_scanned_bytes) {
    return base::Fail("estimated query scan exceeds budget");
  }
  Explain explain;
  bool sensitive = false;
  for (const std::string& name : ReferencedFields(ast)) {
    // The descriptor is looked up by canonical name, while errors and the plan keep the name the
    // query used: status resolves to http.status_code.
    ResolvedDescriptor resolved = ResolveDescriptor(ast.signal, CanonicalField(name), registry);
    if (auto st = resolved.descriptor.Validate(); !st) {
      return base::Fail(
          base::Error::Wrap(base::Sprintf("field %s descriptor", name.c_str()), st.error()));
    }
    if (resolved.descriptor.sensitivity == schema::kSensitivitySensitive) sensitive = true;
    // Has to be read before the descriptor is moved into the plan on the next line.
    bool indexed = resolved.descriptor.index != schema::kIndexNone;
    explain.fields.push_back({name, std::move(resolved.descriptor), indexed, resolved.unknown});
  }
  // Runs after the loop, so an invalid descriptor is reported ahead of a missing permission.
  if (sensitive && !scope.sensitive) return base::Fail(ErrSensitivePermission);
  bool uses_regex = false;
  for (const Filter& f : ast.filters) {
    if (f.op == "=~") uses_regex = true;
  }
  explain.ast = ast;
  explain.projected_sources.push_back(ProjectedSource(scope, ast.signal));
  explain.estimated_scan_bytes = estimated_scan_bytes;
  explain.cache_eligible = !sensitive && !uses_regex;
  explain.required_permissions.emplace_back(kPermissionQuery);
  // Follows what the query touches, not what the scope allows: a scope with sensitive access adds
  // nothing to a query without sensitive fields.
  if (sensitive) explain.required_permissions.emplace_back(kPermissionSensitive);
  explain.budget = budget;
  return explain;
}

void Budget::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.IntMember("max_rows", max_rows);
  w.IntMember("max_scanned_bytes", max_scanned_bytes);
  w.IntMember("max_memory_bytes", max_memory_bytes);
  w.EndObject();
}

void Scope::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.StringMember("organization_id", organization_id);
  // Ids that do not narrow the scope are left out instead of being written as empty strings.
  if (!project_id.empty()) w.StringMember("project_id", project_id);
  if (!environment_id.empty()) w.StringMember("environment_id", environment_id);
  if (!service_id.empty()) w.StringMember("service_id", service_id);
  w.BoolMember("sensitive", sensitive);
  w.EndObject();
}

void FieldPlan::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.StringMember("field", field);
  w.Key("descriptor");
  descriptor.WriteJson(w);
  w.BoolMember("indexed", indexed);
  w.BoolMember("unknown", unknown);
  w.EndObject();
}

void Explain::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("ast");
  ast.WriteJson(w);
  w.Key("projected_sources");
  w.StringArray(projected_sources);
  w.Key("fields");
  // A query without fields still gets an empty array here.
  w.BeginArray();
  for (const FieldPlan& f : fields) f.WriteJson(w);
  w.EndArray();
  w.IntMember("estimated_scan_bytes", estimated_scan_bytes);
  w.BoolMember("cache_eligible", cache_eligible);
  w.Key("required_permissions");
  w.StringArray(required_permissions);
  w.Key("budget");
  budget.WriteJson(w);
  w.EndObject();
}

std::string Explain::ToJson() const {
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w);
  return out;
}

}  // namespace skelmir::query
