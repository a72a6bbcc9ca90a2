// Records of the organizations module: organizations and memberships, the
// projects, environments and application services below them, invitations
// and teams, with the fixed errors callers compare by identity.
#ifndef SKELMIR_WEB_ORGANIZATIONS_RECORDS_H_
#define SKELMIR_WEB_ORGANIZATIONS_RECORDS_H_

#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"

namespace skelmir::organizations {

extern const base::Error ErrInvitationNotFound;  // "organizations: invitation not found"
extern const base::Error ErrMembershipNotFound;  // "organizations: membership not found"

inline constexpr char kMembershipActive[] = "active";
inline constexpr char kMembershipSuspended[] = "suspended";

struct Organization {
  std::string id;
  std::string slug;  // unique among all organizations
  std::string name;
  bool personal = false;  // a user's personal organization
  base::Time created_at;

  bool operator==(const Organization&) const = default;
};

struct Membership {
  std::string organization_id;
  std::string user_id;
  std::string status;  // "active" or "suspended"
  base::Time joined_at;

  bool operator==(const Membership&) const = default;
};

struct Project {
  std::string id;
  std::string organization_id;
  std::string slug;  // unique within the organization
  std::string name;
  base::Time created_at;
};

struct Environment {
  std::string id;
  std::string organization_id;
  std::string project_id;
  std::string slug;  // unique within the project
  std::string name;
  base::Time created_at;
};

struct ApplicationService {
  std::string id;
  std::string organization_id;
  std::string project_id;
  std::string environment_id;
  std::string slug;  // unique within the environment
  std::string name;
  base::Time created_at;
};

// An invitation to join an organization. Only the SHA-256 of the token's
// text is kept; the token itself exists only with the invited person.
struct Invitation {
  base::Sha256Digest digest{};
  std::string organization_id;
  std::string email;  // normalized
  std::string invited_by_user_id;
  base::Time created_at;
  base::Time expires_at;
  base::Time used_at;  // zero until accepted
};

struct Team {
  std::string id;
  std::string organization_id;
  std::string slug;  // unique within the organization
  std::string name;
  base::Time created_at;
};

struct TeamMembership {
  std::string team_id;
  std::string user_id;
  base::Time joined_at;
};

}  // namespace skelmir::organizations

#endif  // SKELMIR_WEB_ORGANIZATIONS_RECORDS_H_
