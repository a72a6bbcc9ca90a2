// Store: the identity store over one SQLite file (control.sqlite in the data
// directory), holding every hkt_ table. It implements the repositories of the
// authentication and access modules.
//
// The file is shared with the storage engine, which keeps its own tables and
// version chain there; the identity store never touches those.
//
// Every operation checks its input by the store's own rules before touching
// the database (a refusal writes nothing and returns a fixed error of
// errors.h or of the auth module), returns database errors unchanged, and
// runs multi-statement writes in one transaction that rolls back on every way
// out unless committed.
//
// Thread-safety: operations may be called from any number of threads at once;
// they share a pool of four connections (a caller waits for a free one until
// its context ends). Close() must not race with other calls.
#ifndef SKELMIR_WEB_AUTHSQLITE_STORE_H_
#define SKELMIR_WEB_AUTHSQLITE_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "web/access/repository.h"
#include "web/auth/repository.h"
#include "web/authwebauthn/records.h"
#include "web/organizations/repository.h"

namespace skelmir::authsqlite {

inline constexpr int kPoolSize = 4;

class Store : public auth::Repository, public access::Repository, public organizations::Repository {
 public:
  // Opens (creating it 0600 when missing) and migrates the database at
  // `path` (made absolute against the working directory). The file is given
  // mode 0600; a symbolic link, directory or other non-regular file is
  // refused with ErrNotRegularFile. On error nothing stays open.
  static base::Result<std::unique_ptr<Store>> Open(std::string_view path);

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection. Idempotent.
  base::Status Close();
  // Asks the database to answer within the context.
  base::Status Ping(const base::Context& ctx);
  // Creates the identity schema; run by Open, safe to repeat.
  base::Status Migrate(const base::Context& ctx);

  // Runs `body` in one write transaction (BEGIN IMMEDIATE) on one connection
  // and commits when it succeeds; a failure anywhere rolls everything back.
  // Several writes (a new user, its personal organization, its owner
  // binding...) compose into one atomic unit this way with the Insert*
  // steps below. `body` must not call other Store methods.
  base::Status InTransaction(const base::Context& ctx,
                             const std::function<base::Status(base::SqliteDb&)>& body);

  // The absolute path of the database file.
  const std::string& path() const { return path_; }

  // ---- Users, credentials, sessions, platform roles, audit ------------
  base::Status AppendAudit(const base::Context& ctx, const auth::AuditEvent& event) override;
  base::Status CreateSession(const base::Context& ctx, const auth::Session& session) override;
  base::Status CreateSessionForPassword(const base::Context& ctx, const auth::Session& session,
                                        std::string_view password_hash) override;
  base::Status CreateUser(const base::Context& ctx, const auth::User& user,
                          std::string_view password_hash) override;
  base::Result<auth::Credential> CredentialByIdentifier(const base::Context& ctx,
                                                        std::string_view identifier) override;
  base::Result<auth::Credential> CredentialByUserID(const base::Context& ctx,
                                                    std::string_view user_id) override;
  base::Status DeleteSession(const base::Context& ctx, const base::Sha256Digest& digest) override;
  base::Status GrantRole(const base::Context& ctx, std::string_view user_id,
                         std::string_view role_name, base::Time at) override;
  base::Result<auth::SessionPrincipal> PrincipalBySession(const base::Context& ctx,
                                                          const base::Sha256Digest& digest,
                                                          base::Time now) override;
  base::Status ReplacePasswordAndRevokeSessions(const base::Context& ctx, std::string_view user_id,
                                                std::string_view current_hash,
                                                std::string_view new_hash, base::Time now) override;
  base::Status ResetPasswordAndRevokeSessions(const base::Context& ctx, std::string_view user_id,
                                              std::string_view current_hash,
                                              std::string_view new_hash, base::Time now,
                                              const auth::AuditEvent& event) override;
  base::Status RevokeUserSessions(const base::Context& ctx, std::string_view user_id) override;
  base::Status SeedPolicy(const base::Context& ctx, const auth::PolicySeed& seed) override;
  base::Status TouchSession(const base::Context& ctx, const base::Sha256Digest& digest,
                            base::Time now) override;
  base::Status UpdateLastLogin(const base::Context& ctx, std::string_view user_id,
                               base::Time now) override;

  // ---- Organization access: policy, bindings, break glass, audit --------
  base::Status SeedAccessPolicy(const base::Context& ctx, const access::Policy& policy) override;
  base::Status Grant(const base::Context& ctx, const access::Binding& binding) override;
  base::Status Revoke(const base::Context& ctx, std::string_view binding_id,
                      std::string_view revoked_by, base::Time at) override;
  base::Result<std::vector<access::Binding>> EffectiveBindings(const base::Context& ctx,
                                                               std::string_view organization_id,
                                                               std::string_view user_id) override;
  base::Status CreateBreakGlass(const base::Context& ctx, const access::BreakGlass& grant,
                                const access::AuditEvent& event) override;
  base::Result<std::vector<access::BreakGlass>> ActiveBreakGlass(const base::Context& ctx,
                                                                 std::string_view organization_id,
                                                                 std::string_view user_id,
                                                                 base::Time now) override;
  base::Status AppendAccessAudit(const base::Context& ctx,
                                 const access::AuditEvent& event) override;
  base::Result<std::vector<access::AuditEvent>> AccessAudit(const base::Context& ctx,
                                                            std::string_view organization_id,
                                                            int limit) override;

  // ---- Organizations, projects, environments, services, invitations ----
  // (organization_store.cc)
  base::Status CreateOrganization(const base::Context& ctx, const organizations::Organization& org,
                                  const organizations::Membership& owner) override;
  base::Status CreateProject(const base::Context& ctx,
                             const organizations::Project& project) override;
  base::Status CreateEnvironment(const base::Context& ctx,
                                 const organizations::Environment& env) override;
  base::Status CreateApplicationService(const base::Context& ctx,
                                        const organizations::ApplicationService& service) override;
  base::Status CreateInvitation(const base::Context& ctx,
                                const organizations::Invitation& invitation) override;
  base::Result<organizations::Invitation> InvitationByDigest(const base::Context& ctx,
                                                             const base::Sha256Digest& digest,
                                                             base::Time now) override;
  base::Status AcceptInvitation(const base::Context& ctx, const base::Sha256Digest& digest,
                                std::string_view user_id, base::Time now) override;
  base::Result<std::vector<organizations::Membership>> MembershipsForUser(
      const base::Context& ctx, std::string_view user_id) override;
  base::Status CreateTeam(const base::Context& ctx, const organizations::Team& team) override;
  base::Status AddTeamMember(const base::Context& ctx,
                             const organizations::TeamMembership& membership) override;
  base::Result<std::vector<organizations::Team>> TeamsForUser(const base::Context& ctx,
                                                              std::string_view organization_id,
                                                              std::string_view user_id) override;

  // ---- Passkeys: credentials, ceremonies, enrollment tokens (passkeys.cc)
  base::Status CreatePasskeyUser(const base::Context& ctx, const auth::User& user,
                                 const authwebauthn::EnrollmentToken& token,
                                 const auth::AuditEvent& event);
  base::Result<auth::User> UserByID(const base::Context& ctx, std::string_view user_id);
  base::Result<auth::User> UserByIdentifier(const base::Context& ctx, std::string_view identifier);
  base::Result<auth::User> UserByCredentialID(const base::Context& ctx,
                                              std::span<const uint8_t> credential_id);
  base::Result<std::vector<authwebauthn::Credential>> CredentialsByUserID(const base::Context& ctx,
                                                                          std::string_view user_id);
  base::Status SaveCredential(const base::Context& ctx, const authwebauthn::Credential& credential,
                              const auth::AuditEvent& event);
  base::Status UpdateCredential(const base::Context& ctx,
                                const authwebauthn::Credential& credential);
  // Refused while the user holds no more than `floor` (1 to 16) credentials.
  base::Status DeleteCredential(const base::Context& ctx, std::string_view user_id,
                                std::span<const uint8_t> credential_id, int floor,
                                const auth::AuditEvent& event);
  base::Result<int64_t> CredentialCount(const base::Context& ctx, std::string_view user_id);
  base::Status CreateCeremony(const base::Context& ctx, const authwebauthn::Ceremony& ceremony);
  // Removes the ceremony and returns it while unexpired; at most once.
  base::Result<authwebauthn::Ceremony> TakeCeremony(const base::Context& ctx,
                                                    const base::Sha256Digest& digest,
                                                    base::Time now);
  base::Result<auth::User> ConsumeEnrollmentToken(const base::Context& ctx,
                                                  const base::Sha256Digest& digest, base::Time now);
  // Ends every session, ceremony and enrollment token of the user and
  // stores `token` instead; the credentials stay.
  base::Result<auth::User> RecoverUser(const base::Context& ctx, std::string_view identifier,
                                       const authwebauthn::EnrollmentToken& token,
                                       const auth::AuditEvent& event);

 protected:
  // A connection of the pool for one operation.
  base::Result<base::SqlitePool::Lease> Connection(const base::Context& ctx);

 private:
  Store(std::string path, std::unique_ptr<base::SqlitePool> pool)
      : path_(std::move(path)), pool_(std::move(pool)) {}

  std::string path_;
  std::unique_ptr<base::SqlitePool> pool_;
};

// Write steps for use inside Store::InTransaction. Each checks its input by
// the same rules as the Store method of the same effect (CreateUser,
// GrantRole, Grant) and returns the same errors; none begins a transaction.
base::Status InsertUser(const base::Context& ctx, base::SqliteDb& db, const auth::User& user,
                        std::string_view password_hash);
base::Status InsertUserRole(const base::Context& ctx, base::SqliteDb& db, std::string_view user_id,
                            std::string_view role_name, base::Time at);
base::Status InsertBinding(const base::Context& ctx, base::SqliteDb& db,
                           const access::Binding& binding);
// The organization row and its owner's membership row, checked by the rules
// of CreateOrganization ("authsqlite: invalid organization").
base::Status InsertOrganization(const base::Context& ctx, base::SqliteDb& db,
                                const organizations::Organization& org,
                                const organizations::Membership& owner);

// The authentication audit rule, checked before any such event is written.
bool ValidAuditEvent(const auth::AuditEvent& event);

// Inserts one authentication audit event without checking it, on a
// connection that may hold an open transaction.
base::Status AppendAuditOn(const base::Context& ctx, base::SqliteDb& db,
                           const auth::AuditEvent& event);

// The organization access rules, checked before a break-glass grant or an
// access audit event is written.
bool ValidBreakGlass(const access::BreakGlass& grant);
bool ValidAccessAudit(const access::AuditEvent& event);

// Inserts one access audit event without checking it.
base::Status AppendAccessAuditOn(const base::Context& ctx, base::SqliteDb& db,
                                 const access::AuditEvent& event);

}  // namespace skelmir::authsqlite

#endif  // SKELMIR_WEB_AUTHSQLITE_STORE_H_
