/*
 * Exercises the name rules, policy validation and the access service against an in-memory
 * repository. The fixture wires a service to a fake repository, a deterministic random source and
 * a fake clock, so times can be compared exactly and store failures switched on by flags. Tests
 * put bindings or grants straight into the fake, call the service, then look at the result and at
 * what the fake recorded. The fake does no filtering by organization, user or time, so the
 * decisions seen here come from the service's own checks.
 */
#include "web/access/service.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/random.h"
#include "web/access/names.h"

namespace skelmir::access {
namespace {

const base::Error kStoreDown = base::Error::New("store is down");

// Ten permissions and four roles with different reach: the owner holds all permissions, the
// responder has what the viewer has plus incidents.manage, and unbound.role has no grants entry,
// which is still a valid policy. The owner's list is filled from the permission map, so a
// permission added above reaches it automatically.
Policy TestPolicy() {
  Policy p;
  for (const char* perm :
       {"telemetry.query", "telemetry.sensitive", "sources.manage", "schema.manage",
        "dashboards.read", "dashboards.manage", "incidents.read", "incidents.manage",
        "organization.audit.read", "organization.manage"}) {
    p.permissions[perm] = "";
  }
  p.roles = {{"organization.owner", "Owner"},
             {"organization.viewer", "Viewer"},
             {"incident.responder", "Responder"},
             {"unbound.role", "Grants nothing"}};
  for (const auto& [name, _] : p.permissions) p.grants["organization.owner"].push_back(name);
  p.grants["organization.viewer"] = {"telemetry.query", "dashboards.read", "incidents.read"};
  p.grants["incident.responder"] = {"telemetry.query", "dashboards.read", "incidents.read",
                                    "incidents.manage"};
  return p;
}

// Stores what it is given and returns it whole. `fail` affects the writes Grant and
// CreateBreakGlass, while the other two flags make one lookup each fail. The read counters go up
// before the failure check, so a failed read is counted too.
class FakeRepository : public Repository {
 public:
  base::Status SeedAccessPolicy(const base::Context&, const Policy& policy) override {
    seeded = policy;
    return base::Ok();
  }
  base::Status Grant(const base::Context&, const Binding& binding) override {
    if (fail) return base::Fail(kStoreDown);
    bindings.push_back(binding);
    return base::Ok();
  }
  base::Status Revoke(const base::Context&, std::string_view, std::string_view,
                      base::Time) override {
    return base::Ok();
  }
  base::Result<std::vector<Binding>> EffectiveBindings(const base::Context&, std::string_view,
                                                       std::string_view) override {
    ++binding_reads;
    if (fail_bindings) return base::Fail(kStoreDown);
    return bindings;
  }
  base::Status CreateBreakGlass(const base::Context&, const BreakGlass& grant,
                                const AuditEvent& event) override {
    if (fail) return base::Fail(kStoreDown);
    grants.push_back(grant);
    events.push_back(event);
    return base::Ok();
  }
  base::Result<std::vector<BreakGlass>> ActiveBreakGlass(const base::Context&, std::string_view,
                                                         std::string_view,
                                                         base::Time now) override {
    ++grant_reads;
    last_now = now;
    if (fail_grants) return base::Fail(kStoreDown);
    return grants;
  }
  base::Status AppendAccessAudit(const base::Context&, const AuditEvent&) override {
    return base::Ok();
  }
  base::Result<std::vector<AuditEvent>> AccessAudit(const base::Context&, std::string_view,
                                                    int) override {
    return events;
  }

  Policy seeded;
  std::vector<Binding> bindings;
  std::vector<BreakGlass> grants;
  std::vector<AuditEvent> events;
  int binding_reads = 0;
  int grant_reads = 0;
  base::Time last_now;
  bool fail = false;
  bool fail_bindings = false;
  bool fail_grants = false;
};

constexpr char kOrg[] = "org-00000001";
constexpr char kUser[] = "user-0000001";

// Fills in a user binding for kUser directly, bypassing the service's checks and its identifier
// source, so a test can choose the id.
Binding MakeBinding(std::string id, std::string role, Scope scope) {
  Binding b;
  b.id = std::move(id);
  b.subject_kind = "user";
  b.subject_id = kUser;
  b.role = std::move(role);
  b.scope = std::move(scope);
  b.granted_by = kUser;
  return b;
}

class AccessServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(base::Time::Unix(1700000000, 0));
    auto service = Service::New(&repo_, TestPolicy(), &random_, &clock_);
    ASSERT_TRUE(service) << service.error().message();
    service_.emplace(std::move(*service));
  }

  base::Result<Decision> Authorize(const Scope& scope, const char* permission,
                                   const char* user = kUser) {
    return service_->Authorize(ctx_, user, scope, permission);
  }

  base::Context ctx_;
  // The repository, random source and clock are declared before service_, so they are destroyed
  // after the service that holds pointers to them.
  FakeRepository repo_;
  base::DeterministicRandom random_{1};
  base::FakeClock clock_;
  // Optional because Service has no default constructor; it is filled once New has succeeded in
  // SetUp.
  std::optional<Service> service_;
};

TEST(NamesTest, Rules) {
  EXPECT_TRUE(IsIdentityID("abcdEFG_-9"));
  EXPECT_FALSE(IsIdentityID("abcdefg"));
  EXPECT_TRUE(IsIdentityID(std::string(128, 'a')));
  EXPECT_FALSE(IsIdentityID(std::string(129, 'a')));
  // Long enough at nine characters, so only the newline can refuse it; the next value fails on the
  // dot, which policy names do allow.
  EXPECT_FALSE(IsIdentityID("abcdefgh\n"));
  EXPECT_FALSE(IsIdentityID("abcd.efgh"));
  EXPECT_TRUE(IsPolicyName("ab"));
  EXPECT_TRUE(IsPolicyName("incidents.read"));
  EXPECT_FALSE(IsPolicyName("a"));
  EXPECT_FALSE(IsPolicyName("1abc"));
  EXPECT_FALSE(IsPolicyName("Incidents.read"));
  EXPECT_FALSE(IsPolicyName(std::string(129, 'a')));
  EXPECT_TRUE(IsBoundedText("", 3, true));
  EXPECT_FALSE(IsBoundedText("", 3, false));
  EXPECT_FALSE(IsBoundedText("abcd", 3, false));
  // The explicit length keeps the NUL inside the string. Its three bytes fit the limit, so the NUL
  // alone causes the refusal.
  EXPECT_FALSE(IsBoundedText(std::string("a\0b", 3), 3, false));
}

TEST(PolicyTest, ValidateRefusesInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(Policy&);
    const base::Error* want;
  };
  // The case without permissions still has grants that name them, so getting the size error shows
  // that sizes are checked before grants.
  const Case cases[] = {
      {"no roles",
       [](Policy& p) {
         p.roles.clear();
         p.grants.clear();
       },
       &ErrInvalidPolicySize},
      {"no permissions", [](Policy& p) { p.permissions.clear(); }, &ErrInvalidPolicySize},
      {"bad role name", [](Policy& p) { p.roles["Owner"] = ""; }, &ErrInvalidRole},
      {"long description", [](Policy& p) { p.roles["organization.owner"] = std::string(513, 'd'); },
       &ErrInvalidRole},
      {"bad permission", [](Policy& p) { p.permissions["x"] = ""; }, &ErrInvalidPermission},
      {"grant for unknown role", [](Policy& p) { p.grants["ghost.role"] = {}; },
       &ErrInvalidRoleGrant},
      {"unknown permission", [](Policy& p) { p.grants["unbound.role"] = {"ghost.permission"}; },
       &ErrRoleReferencesUnknownPermission},
  };
  for (const Case& c : cases) {
    Policy p = TestPolicy();
    c.mutate(p);
    auto ok = p.Validate();
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().SameAs(*c.want)) << c.name << ": " << ok.error().message();
  }
  // 512 bytes is the longest description allowed; the table above refuses 513.
  Policy edge = TestPolicy();
  edge.roles["organization.owner"] = std::string(512, 'd');
  EXPECT_TRUE(edge.Validate());

  FakeRepository repo;
  EXPECT_TRUE(
      Service::New(nullptr, TestPolicy(), nullptr, nullptr).error().SameAs(ErrRepositoryRequired));
  EXPECT_EQ(ErrRepositoryRequired.message(), "access: repository is required");
  Policy empty = TestPolicy();
  empty.roles.clear();
  empty.grants.clear();
  EXPECT_FALSE(Service::New(&repo, empty, nullptr, nullptr));
  EXPECT_TRUE(Service::New(&repo, TestPolicy(), nullptr, nullptr));  // system defaults
}

TEST_F(AccessServiceTest, MalformedRequestsAreErrorsBeforeAnyRead) {
  struct Case {
    const char* name;
    const char* user;
    Scope scope;
    const char* permission;
    const base::Error* want;
  };
  // The short user, seven characters long, comes with a bad organization too, so its error shows
  // that the user is checked before the scope. The row for a service without an environment does
  // have a project, which leaves the missing environment as the only gap.
  const Case cases[] = {
      {"upper-case permission", kUser, {kOrg}, "Incidents.read", &ErrInvalidAuthorizationRequest},
      {"short user", "user-01", {"bad"}, "incidents.read", &ErrInvalidAuthorizationRequest},
      {"no organization", kUser, {}, "incidents.read", &ErrInvalidScope},
      {"bad project", kUser, {kOrg, "bad.project"}, "incidents.read", &ErrInvalidScope},
      {"service without environment",
       kUser,
       {kOrg, "project-0001", "", "service-001"},
       "incidents.read",
       &ErrIncompleteScopeHierarchy},
      {"environment without project",
       kUser,
       {kOrg, "", "environment1"},
       "incidents.read",
       &ErrIncompleteScopeHierarchy},
      {"unknown permission", kUser, {kOrg}, "incidents.delete", &ErrUnknownPermission},
  };
  for (const Case& c : cases) {
    auto result = service_->Authorize(ctx_, c.user, c.scope, c.permission);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().SameAs(*c.want)) << c.name << ": " << result.error().message();
  }
  // Zero reads show that the refusals above came before the repository was asked.
  EXPECT_EQ(repo_.binding_reads, 0);
  EXPECT_EQ(repo_.grant_reads, 0);
}

TEST_F(AccessServiceTest, BindingsCoverTheirScopeAndEverythingBelow) {
  // Omitted members are empty strings, so `org` sets only the organization, and `project`, `env`
  // and `service` each add one level. `other_org` reuses the project identifier to show that the
  // organization must match as well.
  const Scope org{kOrg};
  const Scope project{kOrg, "project-0001"};
  const Scope env{kOrg, "project-0001", "environment1"};
  const Scope other_env{kOrg, "project-0001", "environment2"};
  const Scope service{kOrg, "project-0001", "environment1", "service-0001"};
  const Scope other_project{kOrg, "project-0002"};
  const Scope other_org{"org-00000002", "project-0001"};

  struct Case {
    const char* name;
    Scope binding;
    std::vector<std::pair<Scope, bool>> requests;
  };
  const Case cases[] = {
      {"organization", org, {{org, true}, {project, true}, {service, true}, {other_org, false}}},
      {"project",
       project,
       {{org, false}, {project, true}, {env, true}, {service, true}, {other_project, false}}},
      {"environment", env, {{project, false}, {env, true}, {service, true}, {other_env, false}}},
      {"service", service, {{env, false}, {service, true}}},
  };
  for (const Case& c : cases) {
    // Replaced for each case, so one binding alone decides. The viewer role grants incidents.read,
    // which leaves scope as the only variable.
    repo_.bindings = {MakeBinding("binding-0001", "organization.viewer", c.binding)};
    for (const auto& [scope, allowed] : c.requests) {
      auto decision = Authorize(scope, "incidents.read");
      ASSERT_TRUE(decision) << c.name;
      EXPECT_EQ(decision->allowed, allowed)
          << c.name << " -> " << scope.project_id << "/" << scope.environment_id;
      if (allowed) {
        EXPECT_EQ(*decision, (Decision{true, "role", "organization.viewer"}));
      } else {
        EXPECT_EQ(*decision, Decision{});
      }
    }
  }
}

TEST_F(AccessServiceTest, SmallestBindingIdentifierDecides) {
  // Stored out of id order. After sorting, binding-0000 covers the request but grants nothing,
  // binding-0001 grants the permission but covers only project-0009, and binding-aaaa is the first
  // to satisfy both, ahead of the owner's binding-bbbb.
  repo_.bindings = {
      MakeBinding("binding-bbbb", "organization.owner", {kOrg}),
      MakeBinding("binding-aaaa", "incident.responder", {kOrg}),
      MakeBinding("binding-0000", "unbound.role", {kOrg}),                        // grants nothing
      MakeBinding("binding-0001", "organization.owner", {kOrg, "project-0009"}),  // not covering
  };
  auto decision = Authorize({kOrg, "project-0001"}, "incidents.manage");
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, (Decision{true, "role", "incident.responder"}));
  // The responder role lacks organization.manage, so the search passes binding-aaaa and ends at
  // binding-bbbb.
  auto owner_only = Authorize({kOrg}, "organization.manage");
  ASSERT_TRUE(owner_only);
  EXPECT_EQ(*owner_only, (Decision{true, "role", "organization.owner"}));
  EXPECT_EQ(repo_.grant_reads, 0);  // break glass is not consulted once a role allows

  // The role exists and covers the organization, yet it has no grants and there is no break-glass
  // grant to fall back on.
  repo_.bindings = {MakeBinding("binding-0000", "unbound.role", {kOrg})};
  auto nothing = Authorize({kOrg}, "telemetry.query");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->allowed);
}

TEST_F(AccessServiceTest, BreakGlassAllowsOnlyItsPermission) {
  // Only the permission is set, since it is the one field Authorize compares; user, organization
  // and expiry are left to the repository's query.
  BreakGlass grant;
  grant.permission = "incidents.read";
  repo_.grants = {grant};
  auto read = Authorize({kOrg, "project-0003", "environment3"}, "incidents.read");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Decision{true, "break_glass", ""}));
  EXPECT_TRUE(repo_.last_now.Equal(clock_.Now()));
  auto manage = Authorize({kOrg}, "incidents.manage");
  ASSERT_TRUE(manage);
  EXPECT_EQ(*manage, Decision{});
}

TEST_F(AccessServiceTest, RepositoryErrorsAreNeverDenials) {
  // Both failures must come back as errors, since a refusal would hide the outage from the caller.
  repo_.fail_bindings = true;
  auto bindings = Authorize({kOrg}, "incidents.read");
  ASSERT_FALSE(bindings);
  EXPECT_TRUE(bindings.error().SameAs(kStoreDown));
  // The first flag is cleared so the second call gets past the bindings; with none stored it goes
  // on to the break-glass read, which then fails.
  repo_.fail_bindings = false;
  repo_.fail_grants = true;
  auto grants = Authorize({kOrg}, "incidents.read");
  ASSERT_FALSE(grants);
  EXPECT_TRUE(grants.error().SameAs(kStoreDown));
}

TEST_F(AccessServiceTest, GrantValidatesAndRecords) {
  struct Case {
    const char* name;
    Grant grant;
    const base::Error* want;
  };
  // Rows follow the order of the checks in NewBinding: subject and grantor, then role, then scope.
  // The grantor row is refused for its empty granted_by, while its kind and subject are well
  // formed.
  const Case cases[] = {
      {"kind", {"group", kUser, "organization.owner", {kOrg}, kUser}, &ErrInvalidBindingSubject},
      {"subject",
       {"user", "short", "organization.owner", {kOrg}, kUser},
       &ErrInvalidBindingSubject},
      {"grantor", {"team", kUser, "organization.owner", {kOrg}, ""}, &ErrInvalidBindingSubject},
      {"role", {"user", kUser, "organization.admin", {kOrg}, kUser}, &ErrUnknownRole},
      {"scope",
       {"user", kUser, "organization.owner", {kOrg, "", "environment1"}, kUser},
       &ErrIncompleteScopeHierarchy},
  };
  for (const Case& c : cases) {
    auto result = service_->Grant(ctx_, c.grant);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().SameAs(*c.want)) << c.name;
  }
  EXPECT_TRUE(repo_.bindings.empty());

  auto binding = service_->Grant(
      ctx_, {"team", "team-000001", "organization.viewer", {kOrg, "project-0001"}, kUser});
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->id.size(), 24u);
  EXPECT_EQ(binding->subject_kind, "team");
  EXPECT_EQ(binding->scope.project_id, "project-0001");
  EXPECT_TRUE(binding->granted_at.Equal(clock_.Now()));
  ASSERT_EQ(repo_.bindings.size(), 1u);
  EXPECT_EQ(repo_.bindings[0].id, binding->id);

  repo_.fail = true;
  auto failed = service_->Grant(ctx_, {"user", kUser, "organization.owner", {kOrg}, kUser});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(kStoreDown));

  // New draws no random data, so construction succeeds and the failure appears on the first grant.
  // `repo_.fail` is still set, so getting the randomness error also shows that the repository was
  // not reached.
  base::FailingRandom broken;
  auto service = Service::New(&repo_, TestPolicy(), &broken, &clock_);
  ASSERT_TRUE(service);
  auto no_random = service->Grant(ctx_, {"user", kUser, "organization.owner", {kOrg}, kUser});
  ASSERT_FALSE(no_random);
  // rfind with position 0 tests for a prefix; the text after the colon belongs to the wrapped
  // error and is not pinned.
  EXPECT_EQ(no_random.error().message().rfind("access: secure randomness unavailable: ", 0), 0u);
}

TEST_F(AccessServiceTest, BreakGlassActivation) {
  struct Case {
    base::Duration duration;
    const char* reason;
    const char* permission;
    const base::Error* want;
  };
  // The first two rows sit on the inclusive limits of one minute and one hour, while 59 seconds
  // and one unit past an hour fall just outside. The three-blank reason is empty after trimming.
  // `Incidents` is malformed, while `incidents.delete` is well formed but not in the policy, hence
  // the different errors.
  const Case cases[] = {
      {base::kMinute, "outage", "incidents.read", nullptr},
      {base::kHour, "  outage  ", "incidents.read", nullptr},
      {59 * base::kSecond, "outage", "incidents.read", &ErrInvalidBreakGlassRequest},
      {base::kHour + 1, "outage", "incidents.read", &ErrInvalidBreakGlassRequest},
      {base::kHour, "   ", "incidents.read", &ErrInvalidBreakGlassRequest},
      {base::kHour, "outage", "Incidents", &ErrInvalidBreakGlassRequest},
      {base::kHour, "outage", "incidents.delete", &ErrUnknownPermission},
  };
  for (const Case& c : cases) {
    auto grant = service_->ActivateBreakGlass(ctx_, kOrg, kUser, c.permission, c.reason,
                                              "request-1", c.duration);
    if (c.want != nullptr) {
      ASSERT_FALSE(grant);
      EXPECT_TRUE(grant.error().SameAs(*c.want)) << grant.error().message();
      continue;
    }
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->reason, "outage");
    EXPECT_TRUE(grant->expires_at.Equal(clock_.Now().Add(c.duration)));
    const AuditEvent& event = repo_.events.back();
    EXPECT_NE(event.id, grant->id);
    EXPECT_EQ(event.actor_user_id, kUser);
    EXPECT_EQ(event.action, "break_glass.activate");
    EXPECT_EQ(event.resource_type, "organization");
    EXPECT_EQ(event.resource_id, kOrg);
    EXPECT_EQ(event.request_id, "request-1");
    EXPECT_EQ(event.summary, "Temporary emergency access activated");
  }
  // One grant for each of the two accepted rows, so the refused ones stored nothing.
  EXPECT_EQ(repo_.grants.size(), 2u);

  // Just outside both ends of the allowed range, which includes 1000 as the call below shows.
  for (int limit : {0, 1001}) {
    auto audit = service_->Audit(ctx_, kOrg, limit);
    ASSERT_FALSE(audit);
    EXPECT_EQ(audit.error().message(), "access: invalid audit query");
  }
  EXPECT_TRUE(service_->Audit(ctx_, kOrg, 1000));
}

}  // namespace
}  // namespace skelmir::access
