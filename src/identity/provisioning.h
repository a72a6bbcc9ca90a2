// Repositories that record the one write a service makes instead of storing
// it, so that the records the authentication, organizations and access
// services build (validated, with generated IDs and times) can be written
// together in one store transaction. Every other operation fails.
// Single-use, single-thread helpers of Services::ProvisionUser.
#ifndef SKELMIR_IDENTITY_PROVISIONING_H_
#define SKELMIR_IDENTITY_PROVISIONING_H_

#include <optional>
#include <string>
#include <vector>

#include "web/access/repository.h"
#include "web/auth/repository.h"
#include "web/organizations/repository.h"

namespace skelmir::identity {

// Holds the two arguments of CreateUser, so the caller reads the record and its hash back from
// this object once the service call has returned. Both fields own their data, so they stay valid
// after the arguments are gone. There is no lock around them.
class UserCapture : public auth::Repository {
 public:
  // Empty until CreateUser runs, so has_value() tells whether the service got as far as its write.
  // Dereferencing it before then is undefined behavior.
  std::optional<auth::User> user;
  // Starts empty, and an empty hash would leave it empty too, so test `user` rather than this
  // string to learn whether a capture took place.
  std::string password_hash;

  // Returns Ok without looking for an existing user, so success here means only that the record
  // was kept. A conflict such as a taken name can surface only when the captured record is written
  // to a real store. A second call overwrites both fields, leaving just the last user.
  base::Status CreateUser(const base::Context&, const auth::User& u,
                          std::string_view hash) override {
    user = u;
    // A string_view does not own its bytes, and they need to live only as long as the call.
    // Keeping the view instead of a copy could leave it dangling when the hash is read later.
    password_hash = std::string(hash);
    return base::Ok();
  }
  // From here down the operations have no field to hold their arguments. Reporting success for one
  // of these writes would lose it without a trace.
  base::Status AppendAudit(const base::Context&, const auth::AuditEvent&) override;
  base::Status CreateSession(const base::Context&, const auth::Session&) override;
  base::Status CreateSessionForPassword(const base::Context&, const auth::Session&,
                                        std::string_view) override;
  // The class keeps no credentials that could be searched by identifier or user ID, so a service
  // flow that first looks a user up cannot be run against it.
  base::Result<auth::Credential> CredentialByIdentifier(const base::Context&,
                                                        std::string_view) override;
  base::Result<auth::Credential> CredentialByUserID(const base::Context&,
                                                    std::string_view) override;
  base::Status DeleteSession(const base::Context&, const base::Sha256Digest&) override;
  base::Status GrantRole(const base::Context&, std::string_view, std::string_view,
                         base::Time) override;
  base::Result<auth::SessionPrincipal> PrincipalBySession(const base::Context&,
                                                          const base::Sha256Digest&,
                                                          base::Time) override;
  base::Status ReplacePasswordAndRevokeSessions(const base::Context&, std::string_view,
                                                std::string_view, std::string_view,
                                                base::Time) override;
  base::Status ResetPasswordAndRevokeSessions(const base::Context&, std::string_view,
                                              std::string_view, std::string_view, base::Time,
                                              const auth::AuditEvent&) override;
  base::Status RevokeUserSessions(const base::Context&, std::string_view) override;
  base::Status SeedPolicy(const base::Context&, const auth::PolicySeed&) override;
  base::Status TouchSession(const base::Context&, const base::Sha256Digest&, base::Time) override;
  base::Status UpdateLastLogin(const base::Context&, std::string_view, base::Time) override;
};

// Holds an organization and the membership passed with it, because CreateOrganization receives
// both in one call and they have to be written together later.
class OrganizationCapture : public organizations::Repository {
 public:
  std::optional<organizations::Organization> organization;
  // Set in the same call as `organization`, so after a normal return either both hold a value or
  // neither does. The two are not compared: that the membership refers to this very organization
  // is up to the caller.
  std::optional<organizations::Membership> owner;

  // Copies both records and returns Ok, which lets the calling service finish as though the
  // organization had been stored. Calling it again replaces the pair as a whole, so records of two
  // calls are not mixed.
  base::Status CreateOrganization(const base::Context&, const organizations::Organization& org,
                                  const organizations::Membership& m) override {
    organization = org;
    owner = m;
    return base::Ok();
  }
  // Children of an organization have no field here. A provisioning flow that also creates a
  // project or a team needs a place to keep it as well as a body that fills it.
  base::Status CreateProject(const base::Context&, const organizations::Project&) override;
  base::Status CreateEnvironment(const base::Context&, const organizations::Environment&) override;
  base::Status CreateApplicationService(const base::Context&,
                                        const organizations::ApplicationService&) override;
  base::Status CreateInvitation(const base::Context&, const organizations::Invitation&) override;
  base::Result<organizations::Invitation> InvitationByDigest(const base::Context&,
                                                             const base::Sha256Digest&,
                                                             base::Time) override;
  base::Status AcceptInvitation(const base::Context&, const base::Sha256Digest&, std::string_view,
                                base::Time) override;
  base::Result<std::vector<organizations::Membership>> MembershipsForUser(
      const base::Context&, std::string_view) override;
  base::Status CreateTeam(const base::Context&, const organizations::Team&) override;
  base::Status AddTeamMember(const base::Context&, const organizations::TeamMembership&) override;
  base::Result<std::vector<organizations::Team>> TeamsForUser(const base::Context&,
                                                              std::string_view,
                                                              std::string_view) override;
};

// Holds one binding, not a list: granting twice keeps the second and drops the first, so use one
// object per grant.
class BindingCapture : public access::Repository {
 public:
  // Empty until Grant runs; check it before use, as with the other captures.
  std::optional<access::Binding> binding;

  // Keeps a copy and reports success without checking that the user, role or organization in the
  // binding exists. Such checks are left to the service before the call and to the store after it.
  base::Status Grant(const base::Context&, const access::Binding& b) override {
    binding = b;
    return base::Ok();
  }
  base::Status SeedAccessPolicy(const base::Context&, const access::Policy&) override;
  base::Status Revoke(const base::Context&, std::string_view, std::string_view,
                      base::Time) override;
  base::Result<std::vector<access::Binding>> EffectiveBindings(const base::Context&,
                                                               std::string_view,
                                                               std::string_view) override;
  base::Status CreateBreakGlass(const base::Context&, const access::BreakGlass&,
                                const access::AuditEvent&) override;
  base::Result<std::vector<access::BreakGlass>> ActiveBreakGlass(const base::Context&,
                                                                 std::string_view, std::string_view,
                                                                 base::Time) override;
  base::Status AppendAccessAudit(const base::Context&, const access::AuditEvent&) override;
  base::Result<std::vector<access::AuditEvent>> AccessAudit(const base::Context&, std::string_view,
                                                            int) override;
};

}  // namespace skelmir::identity

#endif  // SKELMIR_IDENTITY_PROVISIONING_H_
