/*
 * Defines the fixed errors of the access module and checks that scopes and policies are well
 * formed. Validation stops at the first problem and returns one of the fixed errors, so callers
 * can tell the cases apart by identity. RoleGrants is a plain lookup that does no validation
 * itself; Service::New validates a policy once before it is used for lookups.
 */
#include "web/access/policy.h"

#include <algorithm>

#include "web/access/names.h"

namespace skelmir::access {

using base::Error;

const Error ErrRepositoryRequired = Error::New("access: repository is required");
const Error ErrInvalidPolicySize = Error::New("access: invalid policy size");
const Error ErrInvalidRole = Error::New("access: invalid role");
const Error ErrInvalidPermission = Error::New("access: invalid permission");
const Error ErrInvalidRoleGrant = Error::New("access: invalid role grant");
const Error ErrRoleReferencesUnknownPermission =
    Error::New("access: role references unknown permission");
const Error ErrInvalidScope = Error::New("access: invalid scope");
const Error ErrIncompleteScopeHierarchy = Error::New("access: incomplete scope hierarchy");
const Error ErrInvalidBindingSubject = Error::New("access: invalid binding subject");
const Error ErrUnknownRole = Error::New("access: unknown role");
const Error ErrInvalidAuthorizationRequest = Error::New("access: invalid authorization request");
const Error ErrUnknownPermission = Error::New("access: unknown permission");
const Error ErrInvalidBreakGlassRequest = Error::New("access: invalid break-glass request");
const Error ErrInvalidAuditQuery = Error::New("access: invalid audit query");

base::Status Scope::Validate() const {
  if (!IsIdentityID(organization_id)) return base::Fail(ErrInvalidScope);
  // Lower levels may be empty, but a level that is set must be a well-formed identifier. This runs
  // before the hierarchy checks, so a malformed service without an environment yields
  // ErrInvalidScope.
  for (const std::string* level : {&project_id, &environment_id, &service_id}) {
    if (!level->empty() && !IsIdentityID(*level)) return base::Fail(ErrInvalidScope);
  }
  if (!environment_id.empty() && project_id.empty()) {
    return base::Fail(ErrIncompleteScopeHierarchy);
  }
  // Comparing neighbours is enough: a service needs an environment, and the check above has
  // already made that environment need a project.
  if (!service_id.empty() && environment_id.empty()) {
    return base::Fail(ErrIncompleteScopeHierarchy);
  }
  return base::Ok();
}

base::Status Policy::Validate() const {
  if (roles.empty() || roles.size() > kMaxPolicyRoles || permissions.empty() ||
      permissions.size() > kMaxPolicyPermissions || grants.size() > kMaxPolicyGrantEntries) {
    return base::Fail(ErrInvalidPolicySize);
  }
  for (const auto& [name, description] : roles) {
    if (!IsPolicyName(name) || !IsBoundedText(description, kMaxPolicyDescriptionBytes, true)) {
      return base::Fail(ErrInvalidRole);
    }
  }
  for (const auto& [name, description] : permissions) {
    if (!IsPolicyName(name) || !IsBoundedText(description, kMaxPolicyDescriptionBytes, true)) {
      return base::Fail(ErrInvalidPermission);
    }
  }
  // Grants come last because they refer to both maps. A role with an empty list passes, and an
  // empty `grants` map is valid too.
  for (const auto& [role, granted] : grants) {
    if (!roles.contains(role) || granted.size() > kMaxPermissionsPerGrant) {
      return base::Fail(ErrInvalidRoleGrant);
    }
    for (const std::string& permission : granted) {
      if (!permissions.contains(permission)) {
        return base::Fail(ErrRoleReferencesUnknownPermission);
      }
    }
  }
  return base::Ok();
}

// The list is scanned linearly, so its order has no effect and a duplicate permission changes
// nothing.
bool Policy::RoleGrants(const std::string& role, const std::string& permission) const {
  auto it = grants.find(role);
  if (it == grants.end()) return false;
  return std::find(it->second.begin(), it->second.end(), permission) != it->second.end();
}

}  // namespace skelmir::access
