// Services: the identity bundle opened on the server's data directory. It
// owns the identity store on control.sqlite, builds the authentication,
// organization and access services with the built-in policies (seeded at
// every opening), and offers what the rest of the system needs beside them:
// resource-scope checks, a user's organizations, provisioning a user with a
// personal organization, bootstrapping the first operator, cancelling an
// unused invitation and pruning security evidence.
//
// The bundle's own queries run one after another on a private one-connection
// handle on the same file. The services inside may be used from any number
// of threads; Close() must not race with other calls.
#ifndef SKELMIR_IDENTITY_SERVICES_H_
#define SKELMIR_IDENTITY_SERVICES_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "web/access/policy.h"
#include "web/access/records.h"
#include "web/access/service.h"
#include "web/auth/records.h"
#include "web/auth/service.h"
#include "web/authsqlite/store.h"
#include "web/organizations/records.h"
#include "web/organizations/service.h"

namespace skelmir::identity {

extern const base::Error ErrResourceScopeNotFound;  // "identity: resource scope not found"
extern const base::Error ErrAlreadyBootstrapped;    // "identity: platform is already bootstrapped"

inline constexpr char kPlatformOperatorRole[] = "platform.operator";
inline constexpr char kOwnerRole[] = "organization.owner";

// What provisioning created.
struct ProvisionedUser {
  auth::User user;
  organizations::Organization organization;
  access::Binding binding;
};

// Counts of one evidence-pruning pass.
struct EvidencePruneReport {
  int64_t authentication_events = 0;
  int64_t organization_events = 0;
  int64_t expired_sessions = 0;
  int64_t expired_invitations = 0;
  int64_t expired_break_glass = 0;

  // {"authentication_events":N,"organization_events":N,"expired_sessions":N,
  //  "expired_invitations":N,"expired_break_glass":N}
  std::string ToJson() const;
};

// The built-in organization access policy: ten permissions and the roles
// organization.owner, organization.viewer and incident.responder.
access::Policy AccessPolicy();

// The platform policy: platform.operator granting platform.operate.
auth::PolicySeed PlatformPolicy();

class Services {
 public:
  // For tests: the random source and clock the services use (the system's
  // when null). Both are borrowed and must outlive the bundle.
  struct Options {
    base::RandomSource* random = nullptr;
    const base::Clock* clock = nullptr;
  };

  // `data_dir` must be absolute, clean and a private (no group or other
  // bits) real directory. Opens and migrates control.sqlite, builds the
  // services and seeds both policies within 15 seconds. On error nothing
  // stays open.
  static base::Result<std::unique_ptr<Services>> Open(std::string_view data_dir);
  static base::Result<std::unique_ptr<Services>> Open(std::string_view data_dir,
                                                      const Options& options);

  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Closes the control handle, then the store; both failures joined.
  // Idempotent.
  base::Status Close();

  // The scope's form (access rules), then that its deepest level exists
  // under the levels above it; ErrResourceScopeNotFound otherwise.
  base::Status ValidateResourceScope(const base::Context& ctx, const access::Scope& scope);

  // The organizations of the user's active memberships, by name then ID.
  base::Result<std::vector<organizations::Organization>> OrganizationsForUser(
      const base::Context& ctx, std::string_view user_id);

  // Creates the user, the personal organization and its owner binding in
  // one transaction: on failure nothing remains.
  base::Result<ProvisionedUser> ProvisionUser(const base::Context& ctx, std::string_view username,
                                              std::string_view email, std::string_view display_name,
                                              std::string_view password,
                                              bool password_change_required);

  // Creates the first operator (ProvisionUser plus the platform operator
  // role, all in one transaction) while no user exists, serialized across
  // processes by an exclusive lock on <data_dir>/.bootstrap.lock.
  base::Result<ProvisionedUser> Bootstrap(const base::Context& ctx, std::string_view username,
                                          std::string_view email, std::string_view display_name,
                                          std::string_view password, bool password_change_required);

  // Deletes the unused invitation with this token digest.
  base::Status CancelUnusedInvitation(const base::Context& ctx, const base::Sha256Digest& digest);

  // Deletes, in one transaction, authentication audit events older than
  // `days` days, each organization's access audit events older than its own
  // evidence retention (`days` where it has none), and every session,
  // invitation and break-glass grant whose expiry has been reached. `days`
  // 1 to 3650.
  base::Result<EvidencePruneReport> PruneEvidence(const base::Context& ctx, int days,
                                                  base::Time now);

  authsqlite::Store& store() { return *store_; }
  auth::Service& auth() { return *auth_; }
  organizations::Service& organizations() { return *organizations_; }
  access::Service& access() { return *access_; }
  const std::string& data_dir() const { return data_dir_; }

 private:
  Services() = default;

  base::Result<ProvisionedUser> Provision(const base::Context& ctx, std::string_view username,
                                          std::string_view email, std::string_view display_name,
                                          std::string_view password, bool password_change_required,
                                          bool first_operator, bool* bootstrap_step);

  base::RandomSource* random_ = nullptr;
  const base::Clock* clock_ = nullptr;
  std::unique_ptr<authsqlite::Store> store_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<organizations::Service> organizations_;
  std::optional<access::Service> access_;
  std::unique_ptr<base::SqlitePool> control_;
  std::string data_dir_;
};

}  // namespace skelmir::identity

#endif  // SKELMIR_IDENTITY_SERVICES_H_
