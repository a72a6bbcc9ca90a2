// The persistence interface of the organizations module, implemented by the
// identity store. Implementations must be safe for concurrent calls, check
// parents and memberships inside their writing statements, and return
// database errors unchanged.
#ifndef SKELMIR_WEB_ORGANIZATIONS_REPOSITORY_H_
#define SKELMIR_WEB_ORGANIZATIONS_REPOSITORY_H_

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "web/organizations/records.h"

namespace skelmir::organizations {

class Repository {
 public:
  virtual ~Repository() = default;

  // The organization and its owner's membership, in one transaction.
  virtual base::Status CreateOrganization(const base::Context& ctx, const Organization& org,
                                          const Membership& owner) = 0;
  virtual base::Status CreateProject(const base::Context& ctx, const Project& project) = 0;
  virtual base::Status CreateEnvironment(const base::Context& ctx, const Environment& env) = 0;
  virtual base::Status CreateApplicationService(const base::Context& ctx,
                                                const ApplicationService& service) = 0;
  // Stored only while the inviter is an active member (ErrMembershipNotFound).
  virtual base::Status CreateInvitation(const base::Context& ctx, const Invitation& invitation) = 0;
  // An unused invitation whose expiry is later than `now`; else
  // ErrInvitationNotFound.
  virtual base::Result<Invitation> InvitationByDigest(const base::Context& ctx,
                                                      const base::Sha256Digest& digest,
                                                      base::Time now) = 0;
  // Makes the user's membership active and marks the invitation used, once.
  virtual base::Status AcceptInvitation(const base::Context& ctx, const base::Sha256Digest& digest,
                                        std::string_view user_id, base::Time now) = 0;
  // Every membership of the user, ordered by organization ID.
  virtual base::Result<std::vector<Membership>> MembershipsForUser(const base::Context& ctx,
                                                                   std::string_view user_id) = 0;
  virtual base::Status CreateTeam(const base::Context& ctx, const Team& team) = 0;
  virtual base::Status AddTeamMember(const base::Context& ctx,
                                     const TeamMembership& membership) = 0;
  // Teams of the organization the user belongs to, ordered by slug.
  virtual base::Result<std::vector<Team>> TeamsForUser(const base::Context& ctx,
                                                       std::string_view organization_id,
                                                       std::string_view user_id) = 0;
};

}  // namespace skelmir::organizations

#endif  // SKELMIR_WEB_ORGANIZATIONS_REPOSITORY_H_
