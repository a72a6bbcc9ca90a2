/*
 * Answers authorization questions and creates role bindings and break-glass grants on top of a
 * repository. Each operation that takes a request checks it first, so a malformed one is refused
 * before the repository is touched. Authorize asks the repository for bindings and matches them
 * against the policy held in memory, then turns to break-glass grants if no binding fits. The
 * operations that create records draw identifiers and the time here and hand finished records to
 * the repository.
 */
#include "web/access/service.h"

#include <algorithm>

#include "base/text.h"
#include "web/access/names.h"

namespace skelmir::access {

using base::Fail;

namespace {

constexpr size_t kMaxReasonBytes = 1024;
constexpr size_t kMaxRequestIDBytes = 128;

bool ValidSubjectKind(std::string_view kind) {
  return kind == kSubjectUser || kind == kSubjectTeam;
}

// Whether a binding at `binding` reaches a request at `request`: same
// organization, and each narrower level either unset or the same.
bool Covers(const Scope& binding, const Scope& request) {
  // The test is one-way: a binding on project-0001 reaches environment1 inside it, but a request
  // for the whole organization has an empty project and does not match that binding.
  if (binding.organization_id != request.organization_id) return false;
  if (!binding.project_id.empty() && binding.project_id != request.project_id) return false;
  if (!binding.environment_id.empty() && binding.environment_id != request.environment_id) {
    return false;
  }
  if (!binding.service_id.empty() && binding.service_id != request.service_id) return false;
  return true;
}

}  // namespace

base::Result<Service> Service::New(Repository* repository, Policy policy,
                                   base::RandomSource* random, const base::Clock* clock) {
  if (repository == nullptr) return Fail(ErrRepositoryRequired);
  // Validating here lets the later lookups rely on the policy, for example that each granted
  // permission is a known name.
  if (auto ok = policy.Validate(); !ok) return Fail(ok.error());
  if (random == nullptr) random = &base::SystemRandom::Instance();
  if (clock == nullptr) clock = &base::RealClock();
  return Service(repository, std::move(policy), random, clock);
}

base::Result<std::string> Service::RandomID() const {
  auto id = base::NewIdentifier(*random_);
  if (!id) return Fail(base::Wrap("access: secure randomness unavailable", id.error()));
  return id;
}

base::Status Service::Seed(const base::Context& ctx) const {
  return repository_->SeedAccessPolicy(ctx, policy_);
}

base::Result<Binding> Service::NewBinding(const access::Grant& request) const {
  if (!ValidSubjectKind(request.subject_kind) || !IsIdentityID(request.subject_id) ||
      !IsIdentityID(request.granted_by)) {
    return Fail(ErrInvalidBindingSubject);
  }
  if (!policy_.roles.contains(request.role)) return Fail(ErrUnknownRole);
  if (auto ok = request.scope.Validate(); !ok) return Fail(ok.error());
  // The identifier is drawn only after the request has passed, so a refused request uses no random
  // data.
  auto id = RandomID();
  if (!id) return Fail(id.error());
  Binding binding;
  binding.id = std::move(*id);
  binding.subject_kind = request.subject_kind;
  binding.subject_id = request.subject_id;
  binding.role = request.role;
  binding.scope = request.scope;
  binding.granted_by = request.granted_by;
  binding.granted_at = Now();
  return binding;
}

base::Result<Binding> Service::Grant(const base::Context& ctx, const access::Grant& request) const {
  auto binding = NewBinding(request);
  if (!binding) return Fail(binding.error());
  if (auto ok = repository_->Grant(ctx, *binding); !ok) return Fail(ok.error());
  return binding;
}

base::Result<Decision> Service::Authorize(const base::Context& ctx, std::string_view user_id,
                                          const Scope& scope, std::string_view permission) const {
  if (!IsIdentityID(user_id) || !IsPolicyName(permission)) {
    return Fail(ErrInvalidAuthorizationRequest);
  }
  if (auto ok = scope.Validate(); !ok) return Fail(ok.error());
  const std::string wanted(permission);
  // A well-formed but unknown permission is an error rather than a refusal, so a misspelled name
  // does not look like missing access.
  if (!policy_.permissions.contains(wanted)) return Fail(ErrUnknownPermission);

  auto bindings = repository_->EffectiveBindings(ctx, scope.organization_id, user_id);
  if (!bindings) return Fail(bindings.error());
  // Sorting by id makes the reported role independent of the order the repository returns. Among
  // several bindings that qualify, the smallest id wins.
  std::sort(bindings->begin(), bindings->end(),
            [](const Binding& a, const Binding& b) { return a.id < b.id; });
  for (const Binding& binding : *bindings) {
    if (Covers(binding.scope, scope) && policy_.RoleGrants(binding.role, wanted)) {
      return Decision{true, kSourceRole, binding.role};
    }
  }

  // Reached only when no binding allowed the request. The repository drops expired grants using
  // the time passed here, so the loop compares just the permission.
  auto grants = repository_->ActiveBreakGlass(ctx, scope.organization_id, user_id, Now());
  if (!grants) return Fail(grants.error());
  for (const BreakGlass& grant : *grants) {
    if (grant.permission == wanted) return Decision{true, kSourceBreakGlass, ""};
  }
  return Decision{};
}

base::Result<BreakGlass> Service::ActivateBreakGlass(
    const base::Context& ctx, std::string_view organization_id, std::string_view user_id,
    std::string_view permission, std::string_view reason, std::string_view request_id,
    base::Duration duration) const {
  // Trimming comes before the checks so that a reason of blanks counts as empty, and the length
  // limit applies to the text that is stored.
  std::string trimmed_reason(base::TrimSpace(reason));
  if (!IsIdentityID(organization_id) || !IsIdentityID(user_id) || !IsPolicyName(permission) ||
      !IsBoundedText(trimmed_reason, kMaxReasonBytes, false) ||
      !IsBoundedText(request_id, kMaxRequestIDBytes, true) || duration < kMinBreakGlass ||
      duration > kMaxBreakGlass) {
    return Fail(ErrInvalidBreakGlassRequest);
  }
  if (!policy_.permissions.contains(std::string(permission))) return Fail(ErrUnknownPermission);
  auto grant_id = RandomID();
  if (!grant_id) return Fail(grant_id.error());
  auto event_id = RandomID();
  if (!event_id) return Fail(event_id.error());
  // The clock is read once, so the grant and its audit event carry the same creation time and the
  // expiry is counted from that same instant.
  base::Time now = Now();

  BreakGlass grant;
  grant.id = std::move(*grant_id);
  grant.organization_id = organization_id;
  grant.user_id = user_id;
  grant.permission = permission;
  grant.reason = std::move(trimmed_reason);
  grant.created_at = now;
  grant.expires_at = now.Add(duration);

  AuditEvent event;
  event.id = std::move(*event_id);
  event.organization_id = organization_id;
  event.actor_user_id = user_id;
  event.action = "break_glass.activate";
  event.resource_type = "organization";
  event.resource_id = organization_id;
  event.request_id = request_id;
  event.summary = "Temporary emergency access activated";
  event.created_at = now;
  // Grant and event go in one call, which lets the repository store both or neither.
  if (auto ok = repository_->CreateBreakGlass(ctx, grant, event); !ok) return Fail(ok.error());
  return grant;
}

base::Result<std::vector<AuditEvent>> Service::Audit(const base::Context& ctx,
                                                     std::string_view organization_id,
                                                     int limit) const {
  if (!IsIdentityID(organization_id) || limit < 1 || limit > kMaxAuditLimit) {
    return Fail(ErrInvalidAuditQuery);
  }
  return repository_->AccessAudit(ctx, organization_id, limit);
}

}  // namespace skelmir::access
