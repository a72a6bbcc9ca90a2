// The organization access policy and the resource scope it is asked about.
//
// A Policy names the roles and permissions and what each role grants; a Scope
// names an organization and, optionally, a project, an environment and an
// application service below it, each level requiring the one above.
// Plain values; Validate() is pure.
#ifndef SKELMIR_WEB_ACCESS_POLICY_H_
#define SKELMIR_WEB_ACCESS_POLICY_H_

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace skelmir::access {

// Fixed errors of the access module, compared by identity.
extern const base::Error ErrRepositoryRequired;  // "access: repository is required"
extern const base::Error ErrInvalidPolicySize;   // "access: invalid policy size"
extern const base::Error ErrInvalidRole;         // "access: invalid role"
extern const base::Error ErrInvalidPermission;   // "access: invalid permission"
extern const base::Error ErrInvalidRoleGrant;    // "access: invalid role grant"
extern const base::Error ErrRoleReferencesUnknownPermission;
extern const base::Error ErrInvalidScope;                 // "access: invalid scope"
extern const base::Error ErrIncompleteScopeHierarchy;     // "access: incomplete scope hierarchy"
extern const base::Error ErrInvalidBindingSubject;        // "access: invalid binding subject"
extern const base::Error ErrUnknownRole;                  // "access: unknown role"
extern const base::Error ErrInvalidAuthorizationRequest;  // "access: invalid authorization request"
extern const base::Error ErrUnknownPermission;            // "access: unknown permission"
extern const base::Error ErrInvalidBreakGlassRequest;     // "access: invalid break-glass request"
extern const base::Error ErrInvalidAuditQuery;            // "access: invalid audit query"

// Limits of a policy.
inline constexpr size_t kMaxPolicyRoles = 1000;
inline constexpr size_t kMaxPolicyPermissions = 10000;
inline constexpr size_t kMaxPolicyGrantEntries = 1000;
inline constexpr size_t kMaxPermissionsPerGrant = 10000;
inline constexpr size_t kMaxPolicyDescriptionBytes = 512;

struct Scope {
  std::string organization_id;
  std::string project_id;      // empty: not narrowed
  std::string environment_id;  // empty, or needs project_id
  std::string service_id;      // empty, or needs environment_id

  // ErrInvalidScope for a malformed identifier, ErrIncompleteScopeHierarchy
  // for a level given without the one above it.
  base::Status Validate() const;

  bool operator==(const Scope&) const = default;
};

struct Policy {
  std::map<std::string, std::string> roles;        // role name -> description
  std::map<std::string, std::string> permissions;  // permission name -> description
  // role name -> permissions it grants; a role without an entry grants nothing.
  std::map<std::string, std::vector<std::string>> grants;

  // Checks sizes, then roles, then permissions, then grants, returning the
  // first failure's fixed error.
  base::Status Validate() const;

  // True when the policy's grants give `permission` to `role`.
  bool RoleGrants(const std::string& role, const std::string& permission) const;
};

}  // namespace skelmir::access

#endif  // SKELMIR_WEB_ACCESS_POLICY_H_
