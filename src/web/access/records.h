// Records of the access module: grant requests, stored role bindings,
// authorization decisions, break-glass grants and access audit events.
#ifndef SKELMIR_WEB_ACCESS_RECORDS_H_
#define SKELMIR_WEB_ACCESS_RECORDS_H_

#include <string>

#include "base/time.h"
#include "web/access/policy.h"

namespace skelmir::access {

inline constexpr char kSubjectUser[] = "user";
inline constexpr char kSubjectTeam[] = "team";

inline constexpr char kSourceRole[] = "role";
inline constexpr char kSourceBreakGlass[] = "break_glass";

// A request to bind a role.
struct Grant {
  std::string subject_kind;  // "user" or "team"
  std::string subject_id;
  std::string role;
  Scope scope;
  std::string granted_by;
};

// A stored role binding. Empty lower scope levels cover everything below.
struct Binding {
  std::string id;
  std::string subject_kind;
  std::string subject_id;
  std::string role;
  Scope scope;
  std::string granted_by;
  base::Time granted_at;
};

// The answer of Authorize.
struct Decision {
  bool allowed = false;
  std::string source;  // "role" or "break_glass" when allowed
  std::string role;    // the granting binding's role when source is "role"

  bool operator==(const Decision&) const = default;
};

// A temporary organization-wide permission of one user.
struct BreakGlass {
  std::string id;
  std::string organization_id;
  std::string user_id;
  std::string permission;
  std::string reason;
  base::Time created_at;
  base::Time expires_at;
};

// An organization access audit record.
struct AuditEvent {
  std::string id;
  std::string organization_id;
  std::string actor_user_id;
  std::string action;
  std::string resource_type;
  std::string resource_id;
  std::string request_id;  // may be empty
  std::string summary;
  base::Time created_at;
};

}  // namespace skelmir::access

#endif  // SKELMIR_WEB_ACCESS_RECORDS_H_
