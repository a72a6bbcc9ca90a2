/*
 * Tests the organization access part of the store against a database that SetUp fills with a small
 * policy, users, two organizations and a few scopes. Tests act through the store's methods and
 * then check the returned errors, the lists read back, or row counts from direct SQL where a
 * refused write must leave no trace. The last two go further: one puts the access service on top
 * of the store, and one joins several inserts in a single transaction. Names of users, scopes and
 * roles are shared by the tests, so changing the setup affects them broadly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/random.h"
#include "web/access/service.h"
#include "web/authsqlite/errors.h"
#include "web/authsqlite/store_testutil.h"

namespace skelmir::authsqlite {
namespace {

constexpr char kOrg[] = "org-000001";
// Holds the project and environment that exist but lie outside kOrg, for cases where an id is real
// and its parent is wrong.
constexpr char kOtherOrg[] = "org-000002";

// The owner has three permissions and the viewer one; the seeding test counts these pairs.
access::Policy SmallPolicy() {
  access::Policy p;
  p.roles = {{"organization.owner", "Owner"}, {"organization.viewer", "Viewer"}};
  p.permissions = {{"incidents.read", ""}, {"incidents.manage", ""}, {"telemetry.query", ""}};
  p.grants = {{"organization.owner", {"incidents.read", "incidents.manage", "telemetry.query"}},
              {"organization.viewer", {"incidents.read"}}};
  return p;
}

class AccessStoreTest : public StoreTest {
 protected:
  // The policy is seeded first, because a binding can be stored only for a known role. The owner
  // belongs to both organizations, alice and bobby to the first, and carol to neither, so tests
  // can add her as they need.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_->SeedAccessPolicy(ctx_, SmallPolicy()));
    for (const char* user : {"user-owner", "user-alice", "user-bobby", "user-carol"}) {
      // Drops the five characters "user-", so "user-alice" gets the name "alice".
      AddUser(user, std::string(user).substr(5));
    }
    AddOrganization(kOrg);
    AddOrganization(kOtherOrg);
    AddMember(kOrg, "user-owner");
    AddMember(kOrg, "user-alice");
    AddMember(kOrg, "user-bobby");
    AddMember(kOtherOrg, "user-owner");
    AddProject("project-01", kOrg);
    AddEnvironment("environment-01", kOrg, "project-01");
    AddService("service-01", kOrg, "project-01", "environment-01");
    AddProject("project-xx", kOtherOrg);
    AddEnvironment("environment-xx", kOtherOrg, "project-xx");
  }

  // Builds a binding that is valid as long as the arguments are. The grantor is the owner, an
  // active member of both organizations of the setup; for another organization, replace it.
  access::Binding Binding(std::string id, std::string kind, std::string subject,
                          access::Scope scope, std::string role = "organization.viewer") {
    access::Binding b;
    b.id = std::move(id);
    b.subject_kind = std::move(kind);
    b.subject_id = std::move(subject);
    b.role = std::move(role);
    b.scope = std::move(scope);
    b.granted_by = "user-owner";
    b.granted_at = At(1700000000);
    return b;
  }

  // Asks about kOrg in all calls. A failed query is recorded as a test failure and gives an empty
  // list, so the caller's comparison can go on.
  std::vector<std::string> EffectiveIDs(const std::string& user) {
    auto bindings = store_->EffectiveBindings(ctx_, kOrg, user);
    EXPECT_TRUE(bindings) << bindings.error().message();
    std::vector<std::string> ids;
    if (bindings) {
      for (const auto& b : *bindings) ids.push_back(b.id);
    }
    return ids;
  }
};

TEST_F(AccessStoreTest, SeedReplacesGrantedPairsAtomically) {
  auto count_pairs = [&](const std::string& role) {
    return QueryInt("SELECT COUNT(*) FROM hkt_access_role_permissions WHERE role_name='" + role +
                    "'");
  };
  EXPECT_EQ(count_pairs("organization.owner"), 3);
  // The owner's list shrinks from three permissions to one, while the viewer is removed from
  // grants altogether and keeps its stored pair. That is the difference between listing a role and
  // leaving it out.
  access::Policy changed = SmallPolicy();
  changed.grants.erase("organization.viewer");  // left as it is
  changed.grants["organization.owner"] = {"incidents.read"};
  changed.roles["organization.owner"] = "Owner, renamed";
  ASSERT_TRUE(store_->SeedAccessPolicy(ctx_, changed));
  EXPECT_EQ(count_pairs("organization.owner"), 1);
  EXPECT_EQ(count_pairs("organization.viewer"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_access_roles WHERE description='Owner, renamed'"),
            1);

  // The repeated permission breaks a constraint on its second insert, after the new description
  // was written and the owner's old pair deleted. The old count and the missing description
  // afterwards show that the earlier steps were undone too.
  access::Policy doubled = SmallPolicy();
  doubled.roles["organization.owner"] = "Never stored";
  doubled.grants["organization.owner"] = {"incidents.read", "incidents.read"};
  auto failed = store_->SeedAccessPolicy(ctx_, doubled);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(base::ErrSqliteConstraint)) << failed.error().message();
  EXPECT_EQ(count_pairs("organization.owner"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_access_roles WHERE description='Never stored'"), 0);

  // Grants still name roles, but the role list is empty, so validation refuses the policy before
  // the database is touched.
  access::Policy invalid = SmallPolicy();
  invalid.roles.clear();
  EXPECT_TRUE(store_->SeedAccessPolicy(ctx_, invalid).error().SameAs(access::ErrInvalidPolicySize));
}

TEST_F(AccessStoreTest, GrantChecksSubjectGrantorAndScope) {
  // Carol gets a membership row that is not active, which must count the same as having none.
  AddMember(kOrg, "user-carol", "suspended");
  AddTeam("team-other", kOtherOrg);
  struct Case {
    const char* name;
    access::Binding binding;
    const base::Error* want;
  };
  // Each row has one fault and is otherwise acceptable, so the expected error points to one check.
  // The foreign project and environment do exist, but under the other organization; service-01
  // exists too, but under environment-01. Looking up the ids without their parents would let both
  // rows pass.
  const Case cases[] = {
      {"suspended subject", Binding("binding-01", "user", "user-carol", {kOrg}),
       &ErrSubjectNotActive},
      {"non-member subject", Binding("binding-02", "user", "user-nobody", {kOrg}),
       &ErrSubjectNotActive},
      {"foreign team", Binding("binding-03", "team", "team-other", {kOrg}), &ErrSubjectNotActive},
      {"foreign environment",
       Binding("binding-04", "user", "user-alice", {kOrg, "project-xx", "environment-xx"}),
       &ErrAccessScopeMissing},
      {"missing project", Binding("binding-05", "user", "user-alice", {kOrg, "project-zz"}),
       &ErrAccessScopeMissing},
      {"service under wrong environment",
       Binding("binding-06", "user", "user-alice",
               {kOrg, "project-01", "environment-xx", "service-01"}),
       &ErrAccessScopeMissing},
      {"bad kind", Binding("binding-07", "group", "user-alice", {kOrg}), &ErrInvalidAccessBinding},
      {"bad scope", Binding("binding-08", "user", "user-alice", {kOrg, "", "environment-01"}),
       &ErrInvalidAccessBinding},
  };
  for (const Case& c : cases) {
    auto result = store_->Grant(ctx_, c.binding);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().SameAs(*c.want)) << c.name << ": " << result.error().message();
  }
  // The subject is fine here, so the call gets past the subject check and stops at the suspended
  // grantor.
  access::Binding bad_grantor = Binding("binding-09", "user", "user-alice", {kOrg});
  bad_grantor.granted_by = "user-carol";
  EXPECT_TRUE(store_->Grant(ctx_, bad_grantor).error().SameAs(ErrGrantorNotActive));
  // The checks before the insert do not look at the role, so this error comes from the database
  // itself.
  auto unknown_role = store_->Grant(
      ctx_, Binding("binding-10", "user", "user-alice", {kOrg}, "organization.ghost"));
  ASSERT_FALSE(unknown_role);
  EXPECT_TRUE(unknown_role.error().Is(base::ErrSqliteConstraint));
  // Covers the whole run of refusals above: none of them left a row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_access_bindings"), 0);

  // The widest and the narrowest scope are stored and read back. The first must have NULL in the
  // three lower levels, and both must come back equal to the scope that was granted.
  ASSERT_TRUE(store_->Grant(ctx_, Binding("binding-11", "user", "user-alice", {kOrg})));
  ASSERT_TRUE(store_->Grant(ctx_, Binding("binding-12", "user", "user-alice",
                                          {kOrg, "project-01", "environment-01", "service-01"})));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_access_bindings WHERE id='binding-11' AND "
                     "project_id IS NULL AND environment_id IS NULL AND service_id IS NULL"),
            1);
  auto bindings = store_->EffectiveBindings(ctx_, kOrg, "user-alice");
  ASSERT_TRUE(bindings);
  // The indexes below rely on the list being ordered by id.
  ASSERT_EQ(bindings->size(), 2u);
  EXPECT_EQ((*bindings)[0].scope, access::Scope{kOrg});
  EXPECT_EQ((*bindings)[1].scope,
            (access::Scope{kOrg, "project-01", "environment-01", "service-01"}));
  EXPECT_EQ((*bindings)[1].granted_at, At(1700000000));
  EXPECT_EQ((*bindings)[1].granted_by, "user-owner");
}

TEST_F(AccessStoreTest, EffectiveBindingsFollowMembershipTeamsAndRevocation) {
  AddTeam("team-ops01", kOrg);
  AddTeamMember("team-ops01", "user-alice");
  AddTeamMember("team-ops01", "user-bobby");
  // Granted in the order b, a, c, so the sorted result cannot come from insertion order. Alice has
  // a and c in person and b through the team; bobby has the team's alone. The owner is a member
  // without bindings, and carol is not a member.
  ASSERT_TRUE(store_->Grant(ctx_, Binding("binding-b", "team", "team-ops01", {kOrg})));
  ASSERT_TRUE(store_->Grant(ctx_, Binding("binding-a", "user", "user-alice", {kOrg})));
  ASSERT_TRUE(store_->Grant(ctx_, Binding("binding-c", "user", "user-alice", {kOrg})));

  EXPECT_EQ(EffectiveIDs("user-alice"),
            (std::vector<std::string>{"binding-a", "binding-b", "binding-c"}));
  EXPECT_EQ(EffectiveIDs("user-bobby"), (std::vector<std::string>{"binding-b"}));
  EXPECT_EQ(EffectiveIDs("user-owner"), (std::vector<std::string>{}));
  EXPECT_EQ(EffectiveIDs("user-carol"), (std::vector<std::string>{}));

  // Suspension hides the team's binding as well as alice's own. The rows remain, so making her
  // active again brings back all three without a new grant.
  AddMember(kOrg, "user-alice", "suspended");
  EXPECT_EQ(EffectiveIDs("user-alice"), (std::vector<std::string>{}));
  AddMember(kOrg, "user-alice", "active");
  EXPECT_EQ(EffectiveIDs("user-alice").size(), 3u);

  ASSERT_TRUE(store_->Revoke(ctx_, "binding-a", "user-owner", At(1700000100)));
  // The same call again finds no unrevoked row, so it reports the binding as not found.
  auto twice = store_->Revoke(ctx_, "binding-a", "user-owner", At(1700000100));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().SameAs(ErrAccessBindingNotFound));
  // Here the id is malformed, which is refused before any lookup and has an error of its own.
  EXPECT_TRUE(
      store_->Revoke(ctx_, "x", "user-owner", At(1)).error().SameAs(ErrInvalidAccessRevocation));
  EXPECT_EQ(EffectiveIDs("user-alice"), (std::vector<std::string>{"binding-b", "binding-c"}));
  EXPECT_TRUE(
      store_->EffectiveBindings(ctx_, "bad", "user-alice").error().SameAs(ErrInvalidAccessQuery));
}

// Takes a valid pair of grant and event, breaks it in several ways, stores it once, and then asks
// for it on both sides of its expiry.
TEST_F(AccessStoreTest, BreakGlassExpiresByWholeSecondsAndIsAudited) {
  const base::Time created = At(1700000000);
  access::BreakGlass grant{"grant-00001",
                           kOrg,
                           "user-alice",
                           "incidents.read",
                           "outage",
                           created,
                           created.Add(base::kMinute)};
  access::AuditEvent event{
      "event-00001",  kOrg, "user-alice", "break_glass.activate",
      "organization", kOrg, "",           "Temporary emergency access activated",
      created};
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one changes its
    // own copies, so the faults do not add up.
    void (*mutate)(access::BreakGlass&, access::AuditEvent&);
  };
  const Case invalid[] = {
      {"other organization",
       [](access::BreakGlass&, access::AuditEvent& e) { e.organization_id = kOtherOrg; }},
      {"other actor",
       [](access::BreakGlass&, access::AuditEvent& e) { e.actor_user_id = "user-bobby"; }},
      {"too long",
       [](access::BreakGlass& g, access::AuditEvent&) {
         // One second more than the longest grant allowed.
         g.expires_at = g.created_at.Add(base::kHour + base::kSecond);
       }},
      {"empty reason", [](access::BreakGlass& g, access::AuditEvent&) { g.reason = ""; }},
  };
  for (const Case& c : invalid) {
    access::BreakGlass g = grant;
    access::AuditEvent e = event;
    c.mutate(g, e);
    auto result = store_->CreateBreakGlass(ctx_, g, e);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().SameAs(ErrInvalidBreakGlassEvent)) << c.name;
  }
  // Well formed but not in the seeded policy, so validation passes and the database refuses it.
  // The event must stay unstored along with the grant.
  access::BreakGlass unknown = grant;
  unknown.permission = "ghost.permission";
  auto failed = store_->CreateBreakGlass(ctx_, unknown, event);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(base::ErrSqliteConstraint));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_access_audit_events"), 0);

  ASSERT_TRUE(store_->CreateBreakGlass(ctx_, grant, event));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_access_audit_events WHERE request_id IS NULL"), 1);
  auto active = [&](base::Time now) {
    auto grants = store_->ActiveBreakGlass(ctx_, kOrg, "user-alice", now);
    EXPECT_TRUE(grants);
    // 99 matches neither expected count, so a failed query cannot pass for an empty or a correct
    // result.
    return grants ? grants->size() : 99u;
  };
  // The grant ends 60 seconds after creation. 59.999 seconds is cut to 59 and still lies before
  // the end; 60.5 is cut to 60, which no longer does.
  EXPECT_EQ(active(created.Add(59 * base::kSecond + 999 * base::kMillisecond)), 1u);
  EXPECT_EQ(active(created.Add(base::kMinute + 500 * base::kMillisecond)), 0u);
  // A default-constructed time counts as not set and is refused, not treated as a very early
  // moment.
  EXPECT_TRUE(store_->ActiveBreakGlass(ctx_, kOrg, "user-alice", base::Time())
                  .error()
                  .SameAs(ErrInvalidBreakGlassQuery));
}

// The same event object is stored three times with changed fields. The ids aaaa and cccc share a
// second, so the higher id comes first; bbbb is stored last but dated one second earlier, so it
// ends the list.
TEST_F(AccessStoreTest, AccessAuditNewestFirst) {
  access::AuditEvent e{"event-aaaa", kOrg, "user-alice", "test.action", "organization",
                       kOrg,         "",   "",           At(1700000000)};
  ASSERT_TRUE(store_->AppendAccessAudit(ctx_, e));
  e.id = "event-cccc";
  e.request_id = "request-7";
  ASSERT_TRUE(store_->AppendAccessAudit(ctx_, e));
  e.id = "event-bbbb";
  e.created_at = At(1699999999);
  ASSERT_TRUE(store_->AppendAccessAudit(ctx_, e));
  // A malformed id is refused, and the size of 3 below confirms that it was not stored.
  e.id = "x";
  EXPECT_TRUE(store_->AppendAccessAudit(ctx_, e).error().SameAs(ErrInvalidAccessAudit));

  auto events = store_->AccessAudit(ctx_, kOrg, 1000);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].id, "event-cccc");
  EXPECT_EQ((*events)[0].request_id, "request-7");
  EXPECT_EQ((*events)[1].id, "event-aaaa");
  EXPECT_EQ((*events)[1].request_id, "");
  EXPECT_EQ((*events)[2].id, "event-bbbb");
  EXPECT_EQ(store_->AccessAudit(ctx_, kOrg, 2)->size(), 2u);
  // The values just outside the accepted range of 1 to 1000.
  for (int limit : {0, 1001}) {
    EXPECT_TRUE(store_->AccessAudit(ctx_, kOrg, limit).error().SameAs(ErrInvalidAccessAuditQuery));
  }
}

// Runs real decisions through the service, with the store supplying bindings and grants. The fake
// clock allows a grant to expire without waiting.
TEST_F(AccessStoreTest, AuthorizeOverTheStore) {
  base::FakeClock clock(At(1700000000));
  base::DeterministicRandom random(3);
  auto service = access::Service::New(store_.get(), SmallPolicy(), &random, &clock);
  ASSERT_TRUE(service);
  auto binding = service->Grant(
      ctx_, {"user", "user-alice", "organization.viewer", {kOrg, "project-01"}, "user-owner"});
  ASSERT_TRUE(binding) << binding.error().message();
  auto allowed = [&](const access::Scope& scope, const char* permission) {
    auto decision = service->Authorize(ctx_, "user-alice", scope, permission);
    EXPECT_TRUE(decision) << decision.error().message();
    return decision ? *decision : access::Decision{};
  };
  // The binding is for the project, so it covers an environment inside it. The next check asks for
  // the whole organization, which a project binding does not reach.
  EXPECT_EQ(allowed({kOrg, "project-01", "environment-01"}, "incidents.read"),
            (access::Decision{true, "role", "organization.viewer"}));
  EXPECT_FALSE(allowed({kOrg}, "incidents.read").allowed);

  // Suspended: bindings stop, but a live break-glass grant still allows.
  AddMember(kOrg, "user-alice", "suspended");
  EXPECT_FALSE(allowed({kOrg, "project-01"}, "incidents.read").allowed);
  // The emergency grant belongs to the organization and so applies to the project as well, but for
  // its one permission: incidents.manage stays refused.
  auto grant = service->ActivateBreakGlass(ctx_, kOrg, "user-alice", "incidents.read", "outage", "",
                                           base::kMinute);
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(allowed({kOrg, "project-01"}, "incidents.read"),
            (access::Decision{true, "break_glass", ""}));
  EXPECT_FALSE(allowed({kOrg}, "incidents.manage").allowed);
  // Moves the clock exactly to the end of the grant. The store asks for an expiry later than now,
  // so the grant has already stopped counting at that second.
  clock.Advance(base::kMinute);
  EXPECT_FALSE(allowed({kOrg, "project-01"}, "incidents.read").allowed);
  auto audit = service->Audit(ctx_, kOrg, 10);
  ASSERT_TRUE(audit);
  // The one event is from the activation; the role granted through the service earlier added none
  // to this trail.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].action, "break_glass.activate");
}

// A user, their organization, membership and owner binding written as one
// unit: a failure of the last step leaves nothing behind.
TEST_F(AccessStoreTest, ComposedWritesAreAllOrNothing) {
  auth::User user;
  user.id = "user-newbie";
  user.username = "newbie";
  user.email = "newbie@example.com";
  user.display_name = "Newbie";
  user.status = "active";
  user.created_at = user.updated_at = At(1700000000);
  // Takes the role as a parameter, so the same steps can run first to a failure and then to
  // success.
  auto provision = [&](const std::string& role) {
    return store_->InTransaction(ctx_, [&](base::SqliteDb& db) -> base::Status {
      if (auto ok = InsertUser(ctx_, db, user, CheapHash("newbie password")); !ok) return ok;
      // The active membership has to be in place before InsertBinding, which checks the new user
      // both as subject and as grantor. It sees the row although nothing is committed, because it
      // reads on the same connection.
      if (auto ok = db.Exec("INSERT INTO hkt_organizations(id,slug,name,personal,"
                            "personal_owner_user_id,created_at) VALUES('org-newbie',"
                            "'personal-newbie','Newbie',1,'user-newbie',1700000000);"
                            "INSERT INTO hkt_organization_memberships VALUES('org-newbie',"
                            "'user-newbie','active',1700000000)");
          !ok) {
        return ok;
      }
      if (auto ok = InsertUserRole(ctx_, db, "user-newbie", "platform.none", At(1)); !ok) {
        return ok;
      }
      access::Binding owner =
          Binding("binding-newbie", "user", "user-newbie", {"org-newbie"}, role);
      // The helper's default grantor, user-owner, is not a member of the new organization and
      // would be refused.
      owner.granted_by = "user-newbie";
      return InsertBinding(ctx_, db, owner);
    });
  };
  Exec("INSERT INTO hkt_roles(name,description) VALUES('platform.none','')");
  // The unknown role fails at the binding insert, the last step, when the user, password,
  // organization, membership and platform role are already written. The counts below must find
  // none of them.
  auto failed = provision("organization.ghost");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(base::ErrSqliteConstraint)) << failed.error().message();
  for (const char* query :
       {"SELECT COUNT(*) FROM hkt_users WHERE id='user-newbie'",
        "SELECT COUNT(*) FROM hkt_password_credentials WHERE user_id='user-newbie'",
        "SELECT COUNT(*) FROM hkt_user_roles WHERE user_id='user-newbie'",
        "SELECT COUNT(*) FROM hkt_organization_memberships WHERE user_id='user-newbie'",
        "SELECT COUNT(*) FROM hkt_access_bindings WHERE id='binding-newbie'"}) {
    EXPECT_EQ(QueryInt(query), 0) << query;
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_organizations WHERE id='org-newbie'"), 0);

  // Uses the same ids as the failed run, so it would collide with any row left behind.
  ASSERT_TRUE(provision("organization.owner"));
  // EffectiveIDs asks about kOrg, where the new user has no membership; the query after it names
  // the right organization.
  EXPECT_EQ(EffectiveIDs("user-newbie").size(), 0u);  // different organization
  auto bindings = store_->EffectiveBindings(ctx_, "org-newbie", "user-newbie");
  ASSERT_TRUE(bindings);
  ASSERT_EQ(bindings->size(), 1u);
  EXPECT_EQ((*bindings)[0].role, "organization.owner");
}

}  // namespace
}  // namespace skelmir::authsqlite
