// Records of the authentication module: local users, sessions, the
// authentication audit event, the platform policy seed and the signed-in
// principal, with the fixed errors callers compare by identity.
#ifndef SKELMIR_WEB_AUTH_RECORDS_H_
#define SKELMIR_WEB_AUTH_RECORDS_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"

namespace skelmir::auth {

extern const base::Error ErrInvalidCredentials;  // "auth: invalid credentials"
extern const base::Error ErrAccountNotActive;    // "auth: account is not active"
extern const base::Error
    ErrPasswordUnchanged;  // "auth: new password must differ from the current password"
extern const base::Error ErrSessionNotFound;  // "auth: session not found"
extern const base::Error ErrUserNotFound;     // "auth: user not found"

inline constexpr char kStatusActive[] = "active";
inline constexpr char kStatusSuspended[] = "suspended";
inline constexpr char kStatusDisabled[] = "disabled";

// A local account.
struct User {
  std::string id;
  std::string username;
  std::string email;
  std::string display_name;
  std::string status;  // "active", "suspended" or "disabled"
  base::Time created_at;
  base::Time updated_at;
  bool password_change_required = false;

  bool operator==(const User&) const = default;
};

// A stored session. The token itself is never kept: `digest` is the SHA-256
// of the token's text.
struct Session {
  base::Sha256Digest digest{};
  std::string user_id;
  base::Time created_at;
  base::Time expires_at;  // fixed at creation
  base::Time last_seen_at;
};

// An authentication audit record. An empty actor means the system acted.
struct AuditEvent {
  std::string id;
  std::string actor_user_id;
  std::string action;
  std::string resource_type;
  std::string resource_id;
  std::string request_id;
  std::string summary;
  base::Time created_at;
};

// The platform roles and permissions handed to the store.
struct PolicySeed {
  std::map<std::string, std::string> roles;        // name -> description
  std::map<std::string, std::string> permissions;  // name -> description
  std::map<std::string, std::vector<std::string>> role_permissions;
};

// The signed-in identity: the user with their platform roles (sorted,
// unique) and the platform permissions those roles grant.
struct Principal {
  User user;
  std::vector<std::string> roles;
  std::set<std::string> permissions;

  bool Has(const std::string& permission) const { return permissions.contains(permission); }
};

}  // namespace skelmir::auth

#endif  // SKELMIR_WEB_AUTH_RECORDS_H_
