// The organizations service: tenancy. It normalizes and validates names,
// generates identifiers, tokens and times, and hands complete records to the
// Repository, which makes the transactional checks.
//
// Name rules: a slug, trimmed and lower-cased, is a lower-case ASCII letter
// or digit followed by 1 to 62 lower-case letters, digits and '-'; a name,
// trimmed, is 1 to 128 bytes without NUL, CR or LF; an invitation address,
// trimmed and lower-cased, is 1 to 320 such bytes holding an '@'.
//
// Stateless; safe from any thread. On failure every creating operation
// returns an error and no record.
#ifndef SKELMIR_WEB_ORGANIZATIONS_SERVICE_H_
#define SKELMIR_WEB_ORGANIZATIONS_SERVICE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/random.h"
#include "web/organizations/records.h"
#include "web/organizations/repository.h"

namespace skelmir::organizations {

inline constexpr base::Duration kMinInvitationLifetime = 5 * base::kMinute;
inline constexpr base::Duration kMaxInvitationLifetime = 30 * 24 * base::kHour;
inline constexpr char kPersonalSuffix[] = " \xE2\x80\x94 Personal";  // " — Personal"

struct IssuedInvitation {
  Invitation invitation;
  std::string token;  // 43 characters; handed to the invited person, never stored
};

class Service {
 public:
  // The repository, random source and clock are borrowed and must outlive
  // the service. A null `random` is the system's cryptographic source, a
  // null `clock` the system clock.
  Service(Repository* repository, base::RandomSource* random, const base::Clock* clock);

  base::Result<Organization> CreateOrganization(const base::Context& ctx, std::string_view slug,
                                                std::string_view name,
                                                std::string_view owner_user_id, bool personal);
  // Slug "personal-" + 12 random lower-case hex digits, name the trimmed
  // display name + " — Personal".
  base::Result<Organization> CreatePersonalOrganization(const base::Context& ctx,
                                                        std::string_view owner_user_id,
                                                        std::string_view display_name);
  base::Result<Project> CreateProject(const base::Context& ctx, std::string_view organization_id,
                                      std::string_view slug, std::string_view name);
  base::Result<Environment> CreateEnvironment(const base::Context& ctx,
                                              std::string_view organization_id,
                                              std::string_view project_id, std::string_view slug,
                                              std::string_view name);
  base::Result<ApplicationService> CreateApplicationService(
      const base::Context& ctx, std::string_view organization_id, std::string_view project_id,
      std::string_view environment_id, std::string_view slug, std::string_view name);
  // `lifetime` 5 minutes to 30 days inclusive.
  base::Result<IssuedInvitation> Invite(const base::Context& ctx, std::string_view organization_id,
                                        std::string_view email, std::string_view invited_by_user_id,
                                        base::Duration lifetime);
  base::Status AcceptInvitation(const base::Context& ctx, std::string_view token,
                                std::string_view user_id);
  // Every membership of the user, active and suspended.
  base::Result<std::vector<Membership>> Memberships(const base::Context& ctx,
                                                    std::string_view user_id);

 private:
  base::Time Now() const { return clock_->Now().UTC(); }
  base::Result<std::string> Token(size_t n);

  Repository* repository_;
  base::RandomSource* random_;
  const base::Clock* clock_;
};

// The name rules above, after normalization.
bool IsSlug(std::string_view slug);
bool IsName(std::string_view name);
bool IsInvitationEmail(std::string_view email);

}  // namespace skelmir::organizations

#endif  // SKELMIR_WEB_ORGANIZATIONS_SERVICE_H_
