// The access service: decides whether a user holds an organization
// permission on a scope, and records role bindings and break-glass grants.
//
// Role bindings are checked against the in-memory policy; a break-glass
// grant is the fallback when no binding grants the permission. An error from
// Authorize means no decision was made; a refusal is a Decision with
// `allowed` false. Read-only after construction; safe from any thread.
#ifndef SKELMIR_WEB_ACCESS_SERVICE_H_
#define SKELMIR_WEB_ACCESS_SERVICE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/random.h"
#include "web/access/policy.h"
#include "web/access/records.h"
#include "web/access/repository.h"

namespace skelmir::access {

inline constexpr base::Duration kMinBreakGlass = base::kMinute;
inline constexpr base::Duration kMaxBreakGlass = base::kHour;
inline constexpr int kMaxAuditLimit = 1000;

class Service {
 public:
  // Fails with ErrRepositoryRequired for a null repository, or with the
  // policy's validation error. A null `random` is the system's cryptographic
  // source, a null `clock` the system clock. Repository, random source and
  // clock are borrowed and must outlive the service.
  static base::Result<Service> New(Repository* repository, Policy policy,
                                   base::RandomSource* random, const base::Clock* clock);

  const Policy& policy() const { return policy_; }

  // Writes the policy into the repository.
  base::Status Seed(const base::Context& ctx) const;

  // The checks, identifier and time of Grant without the write, for callers
  // that store the binding together with other records in one transaction.
  // Same errors as Grant.
  base::Result<Binding> NewBinding(const access::Grant& request) const;

  // Binds a role; the repository checks membership, grantor and scope.
  base::Result<Binding> Grant(const base::Context& ctx, const access::Grant& request) const;

  base::Result<Decision> Authorize(const base::Context& ctx, std::string_view user_id,
                                   const Scope& scope, std::string_view permission) const;

  // Grants `permission` to the user on the whole organization for
  // `duration` (1 minute to 1 hour) and records an audit event with it.
  base::Result<BreakGlass> ActivateBreakGlass(const base::Context& ctx,
                                              std::string_view organization_id,
                                              std::string_view user_id, std::string_view permission,
                                              std::string_view reason, std::string_view request_id,
                                              base::Duration duration) const;

  // The organization's access audit, newest first; `limit` 1 to 1000.
  base::Result<std::vector<AuditEvent>> Audit(const base::Context& ctx,
                                              std::string_view organization_id, int limit) const;

 private:
  Service(Repository* repository, Policy policy, base::RandomSource* random,
          const base::Clock* clock)
      : repository_(repository), policy_(std::move(policy)), random_(random), clock_(clock) {}

  base::Result<std::string> RandomID() const;
  base::Time Now() const { return clock_->Now().UTC(); }

  Repository* repository_;
  Policy policy_;
  base::RandomSource* random_;
  const base::Clock* clock_;
};

}  // namespace skelmir::access

#endif  // SKELMIR_WEB_ACCESS_SERVICE_H_
