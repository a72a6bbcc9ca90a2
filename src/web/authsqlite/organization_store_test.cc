/*
 * Checks the store's organization operations by calling them and then asking the tables, through
 * SQL, what each call left behind. The fixture builds records around one fixed time, 1700000000,
 * and the tests alter a field or a relation to reach a particular refusal. Database, context and
 * helpers such as AddUser come from the StoreTest base. Fixed errors are compared with SameAs,
 * database errors with Is, and validation errors by their message. Since the current time is an
 * argument, expiry is tested without waiting.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/sqlite.h"
#include "web/authsqlite/store_testutil.h"
#include "web/organizations/records.h"

namespace skelmir::authsqlite {
namespace {

using organizations::ErrInvitationNotFound;
using organizations::ErrMembershipNotFound;

// The builders fill in records that validate when given well-formed ids, so a test that expects a
// refusal has to spoil a field itself.
class OrganizationStoreTest : public StoreTest {
 protected:
  // The id doubles as the slug and so has to satisfy both rules. "short" is a valid slug, which
  // means that its refusal further down comes from the id rule.
  organizations::Organization Org(const std::string& id, bool personal = false) {
    return {id, id, "Org " + id, personal, At(1700000000)};
  }
  organizations::Membership Owner(const std::string& org, const std::string& user) {
    return {org, user, "active", At(1700000000)};
  }
  // The digest is computed from the token text, so a test can reach the invitation again by
  // hashing the same token, as it does with "t2". used_at stays unset because CreateInvitation
  // demands it.
  organizations::Invitation Invitation(const std::string& token, const std::string& org,
                                       const std::string& email, const std::string& inviter,
                                       int64_t expires) {
    organizations::Invitation inv;
    inv.digest = base::Sha256(token);
    inv.organization_id = org;
    inv.email = email;
    inv.invited_by_user_id = inviter;
    inv.created_at = At(1700000000);
    inv.expires_at = At(expires);
    return inv;
  }
};

TEST_F(OrganizationStoreTest, OrganizationsAndPersonalOwners) {
  AddUser("user-0001", "ada");
  ASSERT_TRUE(
      store_->CreateOrganization(ctx_, Org("org-00001", true), Owner("org-00001", "user-0001")));
  EXPECT_EQ(QueryInt("SELECT personal_owner_user_id='user-0001' FROM hkt_organizations"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_organization_memberships WHERE status='active'"), 1);

  // A second personal organization of the same user leaves nothing behind.
  auto second =
      store_->CreateOrganization(ctx_, Org("org-00002", true), Owner("org-00002", "user-0001"));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(base::ErrSqliteConstraint)) << second.error().message();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_organizations"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_organization_memberships"), 1);

  // Unknown owner: the membership's reference fails and the organization goes too.
  EXPECT_FALSE(store_->CreateOrganization(ctx_, Org("org-00003"), Owner("org-00003", "user-9999")));
  // The organization row is inserted before its membership, so a count still at 1 can only come
  // from the rollback.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_organizations"), 1);
  // This one is not personal, so the limit on personal organizations cannot be what fails; the
  // repeated id and slug are.
  EXPECT_TRUE(store_->CreateOrganization(ctx_, Org("org-00001"), Owner("org-00001", "user-0001"))
                  .error()
                  .Is(base::ErrSqliteUnique));

  // Each case breaks one rule: a suspended owner, an upper-case slug, an owner's membership in
  // another organization, and an id that is not well formed.
  auto suspended = Owner("org-00004", "user-0001");
  suspended.status = "suspended";
  auto bad_slug = Org("org-00005");
  bad_slug.slug = "Org-5";
  auto other_org = Owner("org-00099", "user-0001");
  for (auto [org, owner] :
       std::vector<std::pair<organizations::Organization, organizations::Membership>>{
           {Org("org-00004"), suspended},
           {bad_slug, Owner("org-00005", "user-0001")},
           {Org("org-00006"), other_org},
           {Org("short"), Owner("short", "user-0001")}}) {
    EXPECT_EQ(store_->CreateOrganization(ctx_, org, owner).error().message(),
              "authsqlite: invalid organization");
  }
}

// Two projects in org-00001 and one in org-00002 let the mismatches below use ids that all exist,
// so a refusal shows that the relation between them was tested and not just their presence.
TEST_F(OrganizationStoreTest, HierarchyChecksHoldInTheInsert) {
  AddOrganization("org-00001");
  AddOrganization("org-00002");
  AddProject("proj-0001", "org-00001");
  AddProject("proj-0002", "org-00001");
  AddProject("proj-0003", "org-00002");
  auto at = At(1700000000);

  ASSERT_TRUE(
      store_->CreateEnvironment(ctx_, {"env-00001", "org-00001", "proj-0001", "prod", "Prod", at}));
  // The slug "prod" is free again in another project, but a second one inside proj-0001 collides:
  // environment slugs are unique per project, not per organization.
  ASSERT_TRUE(
      store_->CreateEnvironment(ctx_, {"env-00002", "org-00001", "proj-0002", "prod", "Prod", at}));
  EXPECT_TRUE(
      store_->CreateEnvironment(ctx_, {"env-00003", "org-00001", "proj-0001", "prod", "P", at})
          .error()
          .Is(base::ErrSqliteUnique));
  // proj-0003 exists, but in org-00002.
  EXPECT_EQ(store_->CreateEnvironment(ctx_, {"env-00004", "org-00001", "proj-0003", "dev", "D", at})
                .error()
                .message(),
            "authsqlite: project is outside organization");

  ASSERT_TRUE(store_->CreateApplicationService(
      ctx_, {"svc-00001", "org-00001", "proj-0001", "env-00001", "api", "API", at}));
  // Here only the project is wrong, and in the next case only the organization. Together they show
  // that the insert needs both conditions.
  EXPECT_EQ(store_
                ->CreateApplicationService(
                    ctx_, {"svc-00002", "org-00001", "proj-0002", "env-00001", "api", "API", at})
                .error()
                .message(),
            "authsqlite: environment is outside project");
  EXPECT_EQ(store_
                ->CreateApplicationService(
                    ctx_, {"svc-00003", "org-00002", "proj-0001", "env-00001", "api", "API", at})
                .error()
                .message(),
            "authsqlite: environment is outside project");
  // The two refused services left no row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_application_services"), 1);

  // A one-character slug is stopped by validation, while the unknown organization in the next case
  // passes validation and is stopped by the database.
  EXPECT_EQ(store_->CreateProject(ctx_, {"proj-0009", "org-00001", "x", "P", at}).error().message(),
            "authsqlite: invalid project");
  EXPECT_TRUE(store_->CreateProject(ctx_, {"proj-0009", "org-00009", "web", "P", at})
                  .error()
                  .Is(base::ErrSqliteConstraint));
  // A default-constructed time counts as unset.
  EXPECT_EQ(store_
                ->CreateEnvironment(
                    ctx_, {"env-00009", "org-00001", "proj-0001", "ok", "P", base::Time()})
                .error()
                .message(),
            "authsqlite: invalid environment");
}

// Ada is the active inviter, Eve starts as a suspended member and Bob is not a member at all.
TEST_F(OrganizationStoreTest, InvitationsAreSingleUseAndAddressBound) {
  AddUser("user-0001", "ada");
  AddUser("user-0002", "bob");
  AddUser("user-0003", "eve");
  AddOrganization("org-00001");
  AddMember("org-00001", "user-0001");
  AddMember("org-00001", "user-0003", "suspended");

  // A suspended member may not invite. The count of one unused invitation further down also shows
  // that this call stored nothing.
  EXPECT_TRUE(store_
                  ->CreateInvitation(ctx_, Invitation("t1", "org-00001", "bob@example.com",
                                                      "user-0003", 1700000600))
                  .error()
                  .SameAs(ErrMembershipNotFound));
  // Spaces and capitals are given on purpose; the lookup below expects the normalized address.
  auto inv = Invitation("t1", "org-00001", " Bob@Example.com ", "user-0001", 1700000600);
  ASSERT_TRUE(store_->CreateInvitation(ctx_, inv));
  auto zero = inv;
  zero.digest = {};
  EXPECT_EQ(store_->CreateInvitation(ctx_, zero).error().message(),
            "authsqlite: invalid invitation");

  // The last valid second, followed by the expiry second itself, which already fails.
  auto found = store_->InvitationByDigest(ctx_, inv.digest, At(1700000599));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->email, "bob@example.com");
  EXPECT_EQ(found->expires_at, At(1700000600));
  EXPECT_TRUE(store_->InvitationByDigest(ctx_, inv.digest, At(1700000600))
                  .error()
                  .SameAs(ErrInvitationNotFound));
  // Bob is the right user for this token, so only the time can cause the refusal.
  EXPECT_TRUE(store_->AcceptInvitation(ctx_, inv.digest, "user-0002", At(1700000600))
                  .error()
                  .SameAs(ErrInvitationNotFound));

  // Another address: refused, and the invitation stays unused.
  EXPECT_TRUE(store_->AcceptInvitation(ctx_, inv.digest, "user-0003", At(1700000100))
                  .error()
                  .SameAs(ErrInvitationNotFound));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_organization_invitations WHERE used_at IS NULL"), 1);

  ASSERT_TRUE(store_->AcceptInvitation(ctx_, inv.digest, "user-0002", At(1700000100)));
  // A new member's joining time is the time of acceptance, not that of the invitation.
  EXPECT_EQ(
      QueryInt("SELECT joined_at FROM hkt_organization_memberships WHERE user_id='user-0002'"),
      1700000100);
  // One second later is still well before the expiry, so the refusal comes from the invitation
  // having been used.
  EXPECT_TRUE(store_->AcceptInvitation(ctx_, inv.digest, "user-0002", At(1700000101))
                  .error()
                  .SameAs(ErrInvitationNotFound));

  // Acceptance re-activates a suspended membership and keeps its first joined time.
  ASSERT_TRUE(store_->CreateInvitation(
      ctx_, Invitation("t2", "org-00001", "eve@example.com", "user-0001", 1700000600)));
  ASSERT_TRUE(store_->AcceptInvitation(ctx_, base::Sha256("t2"), "user-0003", At(1700000200)));
  EXPECT_EQ(QueryInt("SELECT status='active' AND joined_at=1700000000 FROM "
                     "hkt_organization_memberships WHERE user_id='user-0003'"),
            1);

  auto memberships = store_->MembershipsForUser(ctx_, "user-0003");
  ASSERT_TRUE(memberships.has_value());
  ASSERT_EQ(memberships->size(), 1u);
  // Compares the whole record, including the user id that the store fills in from its argument.
  EXPECT_EQ((*memberships)[0],
            (organizations::Membership{"org-00001", "user-0003", "active", At(1700000000)}));
  EXPECT_EQ(store_->MembershipsForUser(ctx_, "x").error().message(), "authsqlite: invalid user");
}

TEST_F(OrganizationStoreTest, RacingAcceptancesUseAnInvitationOnce) {
  AddUser("user-0001", "ada");
  AddUser("user-0002", "bob");
  AddOrganization("org-00001");
  AddMember("org-00001", "user-0001");
  auto inv = Invitation("race", "org-00001", "bob@example.com", "user-0001", 1700000600);
  ASSERT_TRUE(store_->CreateInvitation(ctx_, inv));
  // Threads update these together, hence the atomics. An unexpected error, such as a database one,
  // is counted in neither, so the totals of 1 and 3 also show that no thread met one.
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // All four present the same token for the same user at the same time. The membership that
      // the winner creates must not let the others through.
      auto ok = store_->AcceptInvitation(ctx_, inv.digest, "user-0002", At(1700000100));
      if (ok) {
        ++won;
      } else if (ok.error().SameAs(ErrInvitationNotFound)) {
        ++lost;
      }
    });
  }
  // The lambdas hold references to locals of this test, so every thread has to end before the
  // counters are read and the scope is left.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 3);
}

TEST_F(OrganizationStoreTest, Teams) {
  AddUser("user-0001", "ada");
  AddUser("user-0002", "bob");
  AddOrganization("org-00001");
  AddMember("org-00001", "user-0001");
  // Zeta is created before alpha, so the order expected at the end cannot be that of creation.
  ASSERT_TRUE(store_->CreateTeam(ctx_, {"team-0002", "org-00001", "zeta", "Z", At(1700000000)}));
  ASSERT_TRUE(store_->CreateTeam(ctx_, {"team-0001", "org-00001", "alpha", "A", At(1700000000)}));
  EXPECT_TRUE(store_->CreateTeam(ctx_, {"team-0003", "org-00001", "alpha", "A", At(1700000000)})
                  .error()
                  .Is(base::ErrSqliteUnique));
  ASSERT_TRUE(store_->AddTeamMember(ctx_, {"team-0002", "user-0001", At(1700000100)}));
  // Adding a member again succeeds, and the query below shows that the first joining time is kept.
  ASSERT_TRUE(store_->AddTeamMember(ctx_, {"team-0002", "user-0001", At(1700000200)}));
  ASSERT_TRUE(store_->AddTeamMember(ctx_, {"team-0001", "user-0001", At(1700000100)}));
  EXPECT_EQ(QueryInt("SELECT joined_at FROM hkt_team_members WHERE team_id='team-0002'"),
            1700000100);
  // Bob exists as a user but has no membership in the team's organization.
  EXPECT_TRUE(store_->AddTeamMember(ctx_, {"team-0001", "user-0002", At(1700000100)})
                  .error()
                  .SameAs(ErrMembershipNotFound));
  auto teams = store_->TeamsForUser(ctx_, "org-00001", "user-0001");
  ASSERT_TRUE(teams.has_value());
  ASSERT_EQ(teams->size(), 2u);
  EXPECT_EQ((*teams)[0].slug, "alpha");
  EXPECT_EQ((*teams)[1].slug, "zeta");
  EXPECT_EQ(store_->TeamsForUser(ctx_, "org", "user-0001").error().message(),
            "authsqlite: invalid team query");
}

}  // namespace
}  // namespace skelmir::authsqlite
