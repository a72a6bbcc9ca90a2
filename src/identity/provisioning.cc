/*
 * Refuses the user, organization and access-binding operations that provisioning does not take
 * part in. Each method defined here ignores its arguments, changes no state and returns the one
 * error built by Unsupported. A caller therefore gets an explicit failure, never a silent success
 * or an empty answer, if a provisioning path strays into one of these operations. The methods need
 * no order of calls and share nothing but that helper.
 */
#include "identity/provisioning.h"

namespace skelmir::identity {

namespace {

// Returns the bare unexpected value rather than a Status, so the same expression converts to
// Status and to each Result type used below.
std::unexpected<base::Error> Unsupported() {
  return base::Fail("identity: operation is not part of provisioning");
}

}  // namespace

// clang-format off
base::Status UserCapture::AppendAudit(const base::Context&, const auth::AuditEvent&) { return Unsupported(); }
base::Status UserCapture::CreateSession(const base::Context&, const auth::Session&) { return Unsupported(); }
base::Status UserCapture::CreateSessionForPassword(const base::Context&, const auth::Session&, std::string_view) { return Unsupported(); }
// The error means the lookup is refused, not that the identifier is unknown, so it must not be
// read as proof that a name is free.
base::Result<auth::Credential> UserCapture::CredentialByIdentifier(const base::Context&, std::string_view) { return Unsupported(); }
base::Result<auth::Credential> UserCapture::CredentialByUserID(const base::Context&, std::string_view) { return Unsupported(); }
// Fails even if there is nothing to delete; cleanup code cannot count on a harmless success here.
base::Status UserCapture::DeleteSession(const base::Context&, const base::Sha256Digest&) { return Unsupported(); }
base::Status UserCapture::GrantRole(const base::Context&, std::string_view, std::string_view, base::Time) { return Unsupported(); }
base::Result<auth::SessionPrincipal> UserCapture::PrincipalBySession(const base::Context&, const base::Sha256Digest&, base::Time) { return Unsupported(); }
base::Status UserCapture::ReplacePasswordAndRevokeSessions(const base::Context&, std::string_view, std::string_view, std::string_view, base::Time) { return Unsupported(); }
// The audit event is dropped along with the reset, so neither leaves a trace.
base::Status UserCapture::ResetPasswordAndRevokeSessions(const base::Context&, std::string_view, std::string_view, std::string_view, base::Time, const auth::AuditEvent&) { return Unsupported(); }
base::Status UserCapture::RevokeUserSessions(const base::Context&, std::string_view) { return Unsupported(); }
// Seeding a policy through this class fails, so a provisioning flow must not include that step.
base::Status UserCapture::SeedPolicy(const base::Context&, const auth::PolicySeed&) { return Unsupported(); }
base::Status UserCapture::TouchSession(const base::Context&, const base::Sha256Digest&, base::Time) { return Unsupported(); }
base::Status UserCapture::UpdateLastLogin(const base::Context&, std::string_view, base::Time) { return Unsupported(); }

base::Status OrganizationCapture::CreateProject(const base::Context&, const organizations::Project&) { return Unsupported(); }
base::Status OrganizationCapture::CreateEnvironment(const base::Context&, const organizations::Environment&) { return Unsupported(); }
base::Status OrganizationCapture::CreateApplicationService(const base::Context&, const organizations::ApplicationService&) { return Unsupported(); }
base::Status OrganizationCapture::CreateInvitation(const base::Context&, const organizations::Invitation&) { return Unsupported(); }
base::Result<organizations::Invitation> OrganizationCapture::InvitationByDigest(const base::Context&, const base::Sha256Digest&, base::Time) { return Unsupported(); }
base::Status OrganizationCapture::AcceptInvitation(const base::Context&, const base::Sha256Digest&, std::string_view, base::Time) { return Unsupported(); }
// An error rather than an empty list keeps callers from concluding that the user belongs to no
// organization.
base::Result<std::vector<organizations::Membership>> OrganizationCapture::MembershipsForUser(const base::Context&, std::string_view) { return Unsupported(); }
base::Status OrganizationCapture::CreateTeam(const base::Context&, const organizations::Team&) { return Unsupported(); }
base::Status OrganizationCapture::AddTeamMember(const base::Context&, const organizations::TeamMembership&) { return Unsupported(); }
base::Result<std::vector<organizations::Team>> OrganizationCapture::TeamsForUser(const base::Context&, std::string_view, std::string_view) { return Unsupported(); }

base::Status BindingCapture::SeedAccessPolicy(const base::Context&, const access::Policy&) { return Unsupported(); }
base::Status BindingCapture::Revoke(const base::Context&, std::string_view, std::string_view, base::Time) { return Unsupported(); }
// As with memberships, an empty list would read as "no access granted", which is a different
// answer from a refused question.
base::Result<std::vector<access::Binding>> BindingCapture::EffectiveBindings(const base::Context&, std::string_view, std::string_view) { return Unsupported(); }
// Neither the grant nor its audit event is kept.
base::Status BindingCapture::CreateBreakGlass(const base::Context&, const access::BreakGlass&, const access::AuditEvent&) { return Unsupported(); }
base::Result<std::vector<access::BreakGlass>> BindingCapture::ActiveBreakGlass(const base::Context&, std::string_view, std::string_view, base::Time) { return Unsupported(); }
base::Status BindingCapture::AppendAccessAudit(const base::Context&, const access::AuditEvent&) { return Unsupported(); }
// The integer argument is not looked at, so zero or a negative number gives the same error as any
// other.
base::Result<std::vector<access::AuditEvent>> BindingCapture::AccessAudit(const base::Context&, std::string_view, int) { return Unsupported(); }
// clang-format on

}  // namespace skelmir::identity
