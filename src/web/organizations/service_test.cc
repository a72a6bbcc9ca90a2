/*
 * Runs the real Service against an in-memory repository, a fixed clock and a deterministic random
 * source, so times and lengths can be compared exactly. FakeRepository keeps the records it is
 * given and counts calls, which lets a test prove that refused input never got that far. The
 * tables probe both sides of each limit, and other tests cover error identity, failing randomness
 * and the link between token and digest.
 */
#include "web/organizations/service.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"

namespace skelmir::organizations {
namespace {

using base::kMinute;
using base::kSecond;

// Records what reaches the repository.
class FakeRepository : public Repository {
 public:
  std::vector<Organization> orgs;
  std::vector<Membership> owners;
  std::vector<Project> projects;
  std::vector<Environment> envs;
  std::vector<ApplicationService> services;
  std::vector<Invitation> invitations;
  // Counts the organization, project, environment, service, invitation and membership calls; the
  // three team methods leave it alone.
  int calls = 0;
  // The answer of the writing methods. A record is kept even when this is a failure, so a stored
  // record does not by itself mean the service succeeded.
  base::Status next = base::Ok();

  base::Status CreateOrganization(const base::Context&, const Organization& org,
                                  const Membership& owner) override {
    ++calls;
    orgs.push_back(org);
    owners.push_back(owner);
    return next;
  }
  base::Status CreateProject(const base::Context&, const Project& p) override {
    ++calls;
    projects.push_back(p);
    return next;
  }
  base::Status CreateEnvironment(const base::Context&, const Environment& e) override {
    ++calls;
    envs.push_back(e);
    return next;
  }
  base::Status CreateApplicationService(const base::Context&,
                                        const ApplicationService& s) override {
    ++calls;
    services.push_back(s);
    return next;
  }
  base::Status CreateInvitation(const base::Context&, const Invitation& inv) override {
    ++calls;
    invitations.push_back(inv);
    return next;
  }
  // Never finds anything, so the service's AcceptInvitation always stops after this call and the
  // fake's own AcceptInvitation is not reached through it.
  base::Result<Invitation> InvitationByDigest(const base::Context&, const base::Sha256Digest&,
                                              base::Time) override {
    ++calls;
    return base::Fail(ErrInvitationNotFound);
  }
  base::Status AcceptInvitation(const base::Context&, const base::Sha256Digest&, std::string_view,
                                base::Time) override {
    ++calls;
    return next;
  }
  base::Result<std::vector<Membership>> MembershipsForUser(const base::Context&,
                                                           std::string_view) override {
    ++calls;
    return std::vector<Membership>{};
  }
  base::Status CreateTeam(const base::Context&, const Team&) override { return next; }
  base::Status AddTeamMember(const base::Context&, const TeamMembership&) override { return next; }
  base::Result<std::vector<Team>> TeamsForUser(const base::Context&, std::string_view,
                                               std::string_view) override {
    return std::vector<Team>{};
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : clock_(base::Time::Unix(1700000000, 123)), random_(7), svc_(&repo_, &random_, &clock_) {}

  // The repository, clock and random source are declared before svc_, which holds pointers to
  // them. Members are built in this order and destroyed in reverse, so the service never outlives
  // what it borrows.
  FakeRepository repo_;
  base::FakeClock clock_;
  base::DeterministicRandom random_;
  Service svc_;
  base::Context ctx_;
};

// Both have the form access::IsIdentityID accepts, unlike "short", "bad" and "bad!id!!" in the
// tests below.
const char kOrg[] = "org_00000001";
const char kUser[] = "user_0000001";

TEST_F(ServiceTest, NamesAreNormalizedAndChecked) {
  // The name begins with U+3000, an ideographic space, which shows that trimming covers Unicode
  // white space and not just ASCII.
  auto p = svc_.CreateProject(ctx_, kOrg, "  Web-Shop \t", "\u3000Shop Front ");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->slug, "web-shop");
  EXPECT_EQ(p->name, "Shop Front");
  // 18 random bytes in base64url: 18 * 8 / 6 = 24 characters.
  EXPECT_EQ(p->id.size(), 24u);
  EXPECT_EQ(p->created_at, base::Time::Unix(1700000000, 123));
  EXPECT_EQ(repo_.projects.size(), 1u);

  // Pairs at the limits: slugs of 2 and 63 characters pass while 1 and 64 fail, and names of 128
  // bytes pass while 129 fail. The name of three spaces fails because it is empty once trimmed.
  struct Case {
    std::string slug, name;
    bool ok;
  } cases[] = {
      {"ab", "n", true},
      {std::string(63, 'a'), std::string(128, 'n'), true},
      {"a--", "n", true},
      {"0-", "n", true},
      {"a", "n", false},
      {std::string(64, 'a'), "n", false},
      {"-ab", "n", false},
      {"a_b", "n", false},
      {"ab", std::string(129, 'n'), false},
      {"ab", "line\nbreak", false},
      {"ab", "   ", false},
  };
  for (const auto& c : cases) {
    auto got = svc_.CreateProject(ctx_, kOrg, c.slug, c.name);
    EXPECT_EQ(got.has_value(), c.ok) << c.slug << " / " << c.name.size();
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "organizations: invalid project");
    }
  }
  EXPECT_EQ(svc_.CreateProject(ctx_, "short", "ab", "n").error().message(),
            "organizations: invalid project");
  EXPECT_EQ(svc_.CreateEnvironment(ctx_, kOrg, "bad", "ab", "n").error().message(),
            "organizations: invalid environment");
  // kOrg also stands in for the project ID, since only the form is checked. That leaves the
  // environment ID as the single reason for refusal.
  EXPECT_EQ(
      svc_.CreateApplicationService(ctx_, kOrg, kOrg, "bad!id!!", "ab", "n").error().message(),
      "organizations: invalid application service");
  EXPECT_EQ(svc_.CreateOrganization(ctx_, "ab", "n", "bad", false).error().message(),
            "organizations: invalid organization");
}

// The sign is three bytes in UTF-8, none of which IsSlug would accept, so this passes only while
// lower-casing comes before the check.
TEST_F(ServiceTest, KelvinSlugLowerCasesToAscii) {
  // U+212A lower-cases to ASCII 'k', so the slug is accepted as "kab".
  auto p = svc_.CreateProject(ctx_, kOrg, "\u212AAB", "n");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->slug, "kab");
}

TEST_F(ServiceTest, PersonalOrganization) {
  auto org = svc_.CreatePersonalOrganization(ctx_, kUser, "  Ada Lovelace ");
  ASSERT_TRUE(org.has_value());
  // "personal-" is 9 characters and 6 random bytes give 12 hex digits, 21 in all. The substr(9)
  // below starts at the first digit.
  EXPECT_EQ(org->slug.size(), 21u);
  EXPECT_TRUE(org->slug.starts_with("personal-"));
  EXPECT_TRUE(base::IsLowerHex(org->slug.substr(9)));
  EXPECT_EQ(org->name, "Ada Lovelace \xE2\x80\x94 Personal");
  EXPECT_TRUE(org->personal);
  ASSERT_EQ(repo_.owners.size(), 1u);
  // Compares the whole record, so it also pins that the owner is active and joined at the moment
  // of creation.
  EXPECT_EQ(repo_.owners[0], (Membership{org->id, kUser, "active", org->created_at}));

  // 115 bytes plus the 13 of the suffix make exactly 128, the longest name allowed; one more byte
  // is refused by CreateOrganization.
  EXPECT_TRUE(svc_.CreatePersonalOrganization(ctx_, kUser, std::string(115, 'd')).has_value());
  EXPECT_EQ(svc_.CreatePersonalOrganization(ctx_, kUser, std::string(116, 'd')).error().message(),
            "organizations: invalid organization");

  // The random source fails in two places: the personal slug draws its bytes directly, while
  // CreateProject fails inside Token. Both must carry the same prefix, and Is must still find the
  // original cause behind it.
  base::FailingRandom failing;
  Service broken(&repo_, &failing, &clock_);
  auto err = broken.CreatePersonalOrganization(ctx_, kUser, "Ada");
  EXPECT_EQ(err.error().message(),
            "organizations: secure randomness unavailable: random source failed");
  EXPECT_TRUE(err.error().Is(base::ErrRandomFailed));
  EXPECT_TRUE(broken.CreateProject(ctx_, kOrg, "ab", "n")
                  .error()
                  .message()
                  .starts_with("organizations: secure randomness unavailable: "));
}

TEST_F(ServiceTest, RepositoryErrorsPassUnchanged) {
  const base::Error db = base::Error::New("UNIQUE constraint failed: hkt_projects.slug");
  repo_.next = base::Fail(db);
  auto p = svc_.CreateProject(ctx_, kOrg, "ab", "n");
  ASSERT_FALSE(p.has_value());
  // SameAs asks for the very same error, so wrapping it or copying its text into a new one would
  // fail here.
  EXPECT_TRUE(p.error().SameAs(db));
}

TEST_F(ServiceTest, InviteStoresOnlyTheDigest) {
  auto issued = svc_.Invite(ctx_, kOrg, "  Ada@Example.COM ", kUser, 5 * kMinute);
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->token.size(), 43u);
  ASSERT_EQ(repo_.invitations.size(), 1u);
  const Invitation& stored = repo_.invitations[0];
  // Ties the stored digest to the token's text, the same value AcceptInvitation hashes to find the
  // invitation.
  EXPECT_EQ(stored.digest, base::Sha256(issued->token));
  EXPECT_EQ(stored.email, "ada@example.com");
  EXPECT_EQ(stored.expires_at, stored.created_at.Add(5 * kMinute));
  EXPECT_TRUE(stored.used_at.IsZero());

  // The longest lifetime passes and the smallest step beyond it fails, as does one second under
  // the minimum. For addresses, 318 letters plus "@b" make the permitted 320 bytes, and 319
  // letters go one over.
  struct Case {
    std::string email;
    base::Duration lifetime;
    bool ok;
  } cases[] = {
      {"@", 30 * 24 * base::kHour, true},
      {"a@b", 5 * kMinute - kSecond, false},
      {"a@b", 30 * 24 * base::kHour + 1, false},
      {"no-at-sign", 10 * kMinute, false},
      {"a@b\r", 10 * kMinute, true},  // the CR is trimmed as white space
      {"a\n@b", 10 * kMinute, false},
      {std::string(318, 'a') + "@b", 10 * kMinute, true},
      {std::string(319, 'a') + "@b", 10 * kMinute, false},
  };
  for (const auto& c : cases) {
    auto got = svc_.Invite(ctx_, kOrg, c.email, kUser, c.lifetime);
    EXPECT_EQ(got.has_value(), c.ok) << c.email.substr(0, 10) << " " << c.lifetime;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "organizations: invalid invitation");
    }
  }
}

TEST_F(ServiceTest, AcceptAndMembershipsRefuseMalformedInputWithoutStore) {
  // Tokens one character too short and one too long, then a token of the issued length with a
  // malformed user ID. Each case breaks one rule, so each check is exercised alone.
  for (auto [token, user] :
       std::vector<std::pair<std::string, std::string>>{{std::string(31, 't'), kUser},
                                                        {std::string(129, 't'), kUser},
                                                        {std::string(43, 't'), "bad"}}) {
    auto err = svc_.AcceptInvitation(ctx_, token, user);
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().SameAs(ErrInvitationNotFound));
  }
  // Proves the refusals came from the service itself, as the fake's lookup would have returned the
  // same error.
  EXPECT_EQ(repo_.calls, 0);
  EXPECT_TRUE(svc_.AcceptInvitation(ctx_, std::string(43, 't'), kUser)
                  .error()
                  .SameAs(ErrInvitationNotFound));
  EXPECT_EQ(repo_.calls, 1);  // the lookup failed; acceptance was never tried
  EXPECT_EQ(svc_.Memberships(ctx_, "x").error().message(), "organizations: invalid user");
  // The fake returns an empty list, which counts as success: a user without memberships is not an
  // error.
  EXPECT_TRUE(svc_.Memberships(ctx_, kUser).has_value());
}

}  // namespace
}  // namespace skelmir::organizations
