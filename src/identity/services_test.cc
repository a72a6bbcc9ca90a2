/*
 * Runs the identity bundle against real SQLite files in temporary directories and checks its
 * results from outside. A second, raw connection to the same file counts rows and plants triggers
 * or fixtures, so what the services report is compared with what is really stored. The tests cover
 * opening and seeding, the bootstrap lock within and across processes, rollback of a half-done
 * provisioning, and scope and membership lookups. The first fixture starts from an empty seeded
 * database; the one derived from it adds a small tree of organizations with fixed IDs.
 */
#include "identity/services.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "testutil/temp_dir.h"
#include "web/access/policy.h"

namespace skelmir::identity {
namespace {

using testutil::ScopedTempDir;

const char kPassword[] = "a sufficiently long password";

// `dir_` is the first member and so is destroyed last, after both database handles that live in
// it.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Services::Open(dir_.path());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    services_ = std::move(*s);
    // Opened after the services, whose opening creates the file and its tables.
    auto raw = base::SqliteDb::Open(dir_.Path("control.sqlite"));
    ASSERT_TRUE(raw.has_value());
    raw_ = std::make_unique<base::SqliteDb>(std::move(*raw));
  }
  void TearDown() override {
    raw_.reset();
    // Null when the opening in SetUp failed; TearDown still runs then.
    if (services_) {
      EXPECT_TRUE(services_->Close().has_value());
    }
  }

  // A failed ASSERT here returns from this helper only; the calling test goes on, with the failure
  // recorded.
  void Exec(const std::string& sql) {
    auto ok = raw_->Exec(sql);
    ASSERT_TRUE(ok.has_value()) << sql << ": " << ok.error().message();
  }
  // The default condition "1" is true for every row, so leaving it out counts the whole table.
  // EXPECT is used because ASSERT needs a function returning void.
  int64_t Count(const std::string& table, const std::string& where = "1") {
    auto st = raw_->Prepare("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    EXPECT_TRUE(st.has_value());
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->ColumnInt64(0);
  }
  base::Result<ProvisionedUser> Bootstrap(const std::string& display = "Ada Lovelace") {
    return services_->Bootstrap(ctx_, "ada", "ada@example.com", display, kPassword, false);
  }

  ScopedTempDir dir_;
  base::Context ctx_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<base::SqliteDb> raw_;
};

TEST(ServicesOpenTest, RefusesUnsafeDataDirectories) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("shared").c_str(), 0750), 0);
  // mkdir's mode is cut by the umask: under 077 the directory would come out as 0700 and be
  // accepted. The chmod makes it 0750 in any environment.
  ASSERT_EQ(::chmod(dir.Path("shared").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(dir.Path("private").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Path("private").c_str(), dir.Path("link").c_str()), 0);
  const std::string kClean = "identity: data directory must be absolute and clean";
  const std::string kPrivate = "identity: data directory must be a private non-symlink directory";
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", kClean},
      {"relative/dir", kClean},
      {dir.Path("private") + "/", kClean},
      {dir.Path("link"), kPrivate},
      {dir.Path("shared"), kPrivate},
  };
  // The first three paths fail on spelling, before the file system is looked at. "link" points to
  // a directory that would be accepted under its own name, and "shared" fails on its group bits,
  // 0750 & 077 = 050.
  for (const auto& c : cases) {
    auto s = Services::Open(c.path);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // A missing directory is an inspection failure and is not created; the text after the prefix
  // comes from the system, so only the beginning is compared.
  auto missing = Services::Open(dir.Path("missing"));
  EXPECT_TRUE(missing.error().message().starts_with("identity: inspect data directory: "));
  // A refusal must come before the database is created. "private" matters here too, since both the
  // trailing-slash path and the link lead to it.
  EXPECT_NE(::access(dir.Path("shared/control.sqlite").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.Path("private/control.sqlite").c_str(), F_OK), 0);
}

// The counts after a second opening equal those after the first, which shows that seeding again
// neither fails on existing rows nor adds to them.
TEST_F(ServicesTest, SeedsBothPoliciesAtEveryOpening) {
  EXPECT_EQ(Count("hkt_access_roles"), 3);
  EXPECT_EQ(Count("hkt_access_permissions"), 10);
  EXPECT_EQ(Count("hkt_access_role_permissions", "role_name='organization.owner'"), 10);
  EXPECT_EQ(Count("hkt_roles", "name='platform.operator'"), 1);
  ASSERT_TRUE(services_->Close().has_value());
  auto again = Services::Open(dir_.path());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The assignment destroys the first bundle, which was closed above, so its destructor also
  // exercises a second Close().
  services_ = std::move(*again);
  EXPECT_EQ(Count("hkt_access_roles"), 3);
  EXPECT_TRUE(AccessPolicy().Validate().has_value());
}

TEST_F(ServicesTest, BootstrapSucceedsExactlyOnce) {
  // A failure leaves nothing behind and can be retried.
  auto failed = Bootstrap(std::string(116, 'd'));
  // The 116-byte display name passes the user step, but the organization's name adds a 13-byte
  // suffix, making 129 bytes, and is refused. The failure thus falls after the user record was
  // built and before anything was written.
  ASSERT_FALSE(failed.has_value());
  // Two prefixes in a row are expected: Provision names the step, and Bootstrap adds its own
  // because this is not one of the errors it passes through.
  EXPECT_EQ(failed.error().message(),
            "identity: create first operator: identity: create personal organization: "
            "organizations: invalid organization");
  EXPECT_EQ(Count("hkt_users"), 0);

  auto first = Bootstrap();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->organization.personal);
  EXPECT_TRUE(first->organization.slug.starts_with("personal-"));
  // The escaped bytes are the UTF-8 form of an em dash between the display name and "Personal".
  EXPECT_EQ(first->organization.name, "Ada Lovelace \xE2\x80\x94 Personal");
  EXPECT_EQ(first->binding.role, "organization.owner");
  EXPECT_EQ(first->binding.scope, (access::Scope{first->organization.id, "", "", ""}));
  EXPECT_EQ(Count("hkt_user_roles", "role_name='platform.operator'"), 1);
  // Goes through the live access service, so it proves that the stored binding and the seeded
  // grants work together, not merely that a row exists.
  auto decision = services_->access().Authorize(
      ctx_, first->user.id, {first->organization.id, "", "", ""}, "organization.manage");
  ASSERT_TRUE(decision.has_value());
  EXPECT_TRUE(decision->allowed);

  // Name and email both differ from the first user's, so no uniqueness rule can be the cause; the
  // refusal comes from the user count.
  auto second = services_->Bootstrap(ctx_, "bob", "bob@example.com", "Bob", kPassword, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(ErrAlreadyBootstrapped));
  EXPECT_EQ(Count("hkt_users"), 1);

  struct stat st;
  // The lock file outlives the bootstrap and keeps the exact mode that the next attempt will
  // demand.
  ASSERT_EQ(::lstat(dir_.Path(".bootstrap.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServicesTest, BootstrapLock) {
  {
    // flock treats two separate opens of a file as rivals even inside one process, so the test can
    // hold the lock against its own call.
    auto held = base::FileLock::TryLock(dir_.Path(".bootstrap.lock"), base::LockMode::kExclusive);
    ASSERT_TRUE(held.has_value());
    auto busy = Bootstrap();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().message(), "identity: another bootstrap operation is active");
  }
  // The file is still there after the block above released it. Now the lock can be taken, and the
  // attempt fails on the mode alone.
  ASSERT_EQ(::chmod(dir_.Path(".bootstrap.lock").c_str(), 0644), 0);
  EXPECT_EQ(Bootstrap().error().message(),
            "identity: bootstrap lock must be a private regular file");
  ASSERT_EQ(::unlink(dir_.Path(".bootstrap.lock").c_str()), 0);
  // The link's target exists and could be opened, so the error comes from refusing to follow the
  // link, before any locking.
  ASSERT_EQ(::symlink(dir_.Path("control.sqlite").c_str(), dir_.Path(".bootstrap.lock").c_str()),
            0);
  EXPECT_TRUE(Bootstrap().error().message().starts_with("identity: open bootstrap lock: "));
  EXPECT_EQ(Count("hkt_users"), 0);
}

// The lock is the one flock(1) sees: an operator holding it with
// `flock -xn` from another process stops a bootstrap at once.
TEST_F(ServicesTest, BootstrapLockHeldByAnotherProcess) {
  if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock(1) is not installed";
  const std::string lock = dir_.Path(".bootstrap.lock");
  {
    // flock(1) must open an existing private file, as bootstrap leaves it.
    auto created = base::FileLock::TryLock(lock, base::LockMode::kExclusive);
    ASSERT_TRUE(created.has_value());
  }
  // Created by the command that flock(1) starts, so its appearance means the lock is held; the
  // parent needs no other signal.
  const std::string ready = dir_.Path("flock-ready");
  // The exec replaces the shell with sleep, and 30 seconds limits how long it can linger if the
  // test dies. With -o the command does not inherit the lock's descriptor, so flock(1) alone holds
  // the lock.
  const std::string command = "touch '" + ready + "' && exec sleep 30";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leads its own process group, so the later kill of the negative ID reaches flock(1)
  // and sleep together and leaves the test alone.
  if (child == 0) {
    ::setpgid(0, 0);
    ::execl("/usr/bin/flock", "flock", "-xn", "-o", lock.c_str(), "/bin/sh", "-c",
            command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The command runs only once flock(1) holds the lock.
  bool held = false;
  // Waits up to about 5 seconds: 500 rounds of 10,000 microseconds.
  for (int i = 0; i < 500 && !held; ++i) {
    held = ::access(ready.c_str(), F_OK) == 0;
    if (!held) ::usleep(10000);
  }
  if (held) {
    auto busy = Bootstrap();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().message(), "identity: another bootstrap operation is active");
  }
  ::kill(-child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Asserted after the kill and the wait, so a lock that was not taken in time still leaves no
  // child behind.
  ASSERT_TRUE(held) << "flock(1) never took the lock";
  EXPECT_EQ(Count("hkt_users"), 0);
  EXPECT_TRUE(Bootstrap().has_value());  // released with the process
}

TEST_F(ServicesTest, ProvisioningIsOneTransaction) {
  // The binding is the third insert, after the user and the organization. ABORT undoes just the
  // failing statement, so the zero counts below depend on the transaction being rolled back.
  Exec(
      "CREATE TRIGGER refuse_bindings BEFORE INSERT ON hkt_access_bindings "
      "BEGIN SELECT RAISE(ABORT,'binding refused'); END");
  auto failed = services_->ProvisionUser(ctx_, "ada", "ada@example.com", "Ada", kPassword, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "identity: grant personal organization ownership: binding refused");
  EXPECT_EQ(Count("hkt_users"), 0);
  EXPECT_EQ(Count("hkt_organizations"), 0);
  EXPECT_EQ(Count("hkt_organization_memberships"), 0);
  Exec("DROP TRIGGER refuse_bindings");

  auto ok = services_->ProvisionUser(ctx_, "ada", "ada@example.com", "Ada", kPassword, true);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->user.password_change_required);
  EXPECT_EQ(Count("hkt_user_roles"), 0);  // only bootstrap grants the platform role
  // The email is new and the name differs only in case, so the clash is on the normalized
  // username. The wrapped error must still be recognisable as a uniqueness failure.
  auto dup = services_->ProvisionUser(ctx_, "ADA", "other@example.com", "Ada", kPassword, false);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().message().starts_with("identity: create user: "));
  EXPECT_TRUE(dup.error().Is(base::ErrSqliteUnique));
  // The same prefix with another cause: the authentication service turns this user down before a
  // transaction begins.
  EXPECT_EQ(
      services_->ProvisionUser(ctx_, "x", "x@example.com", "X", kPassword, false).error().message(),
      "identity: create user: auth: invalid user");
  // Neither failed attempt left a user or a personal organization behind.
  EXPECT_EQ(Count("hkt_users"), 1);
  EXPECT_EQ(Count("hkt_organizations"), 1);
}

TEST_F(ServicesTest, TenancyThroughTheStore) {
  auto owner = Bootstrap();
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  auto bob = services_->ProvisionUser(ctx_, "bob", "Bob@Example.com", "Bob", kPassword, false);
  ASSERT_TRUE(bob.has_value()) << bob.error().message();
  auto& orgs = services_->organizations();
  const std::string ada_org = owner->organization.id;
  const std::string bob_org = bob->organization.id;

  // The slug is trimmed and lowercased: " Web " is stored as "web".
  auto project = orgs.CreateProject(ctx_, ada_org, " Web ", "Web shop");
  ASSERT_TRUE(project.has_value()) << project.error().message();
  EXPECT_EQ(project->slug, "web");
  // The project exists but belongs to the other organization; the store notices the mismatch, as
  // its prefix in the message shows.
  auto foreign = orgs.CreateEnvironment(ctx_, bob_org, project->id, "prod", "Production");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "authsqlite: project is outside organization");
  auto env = orgs.CreateEnvironment(ctx_, ada_org, project->id, "prod", "Production");
  ASSERT_TRUE(env.has_value());
  auto svc = orgs.CreateApplicationService(ctx_, ada_org, project->id, env->id, "api", "API");
  ASSERT_TRUE(svc.has_value());
  // The rows were written through the store and are read here over the control connection, so this
  // also shows that the two handles see the same data.
  EXPECT_TRUE(
      services_->ValidateResourceScope(ctx_, {ada_org, project->id, env->id, svc->id}).has_value());

  // The address has other capitals and a trailing space than the one Bob registered with; his
  // accepting it below shows that both are normalized before they are compared.
  auto invited = orgs.Invite(ctx_, ada_org, "BOB@example.com ", owner->user.id, 10 * base::kMinute);
  ASSERT_TRUE(invited.has_value()) << invited.error().message();
  // The table holds the SHA-256 digest as a blob, while the token itself is returned to the
  // inviter.
  EXPECT_EQ(Count("hkt_organization_invitations",
                  "token_hash=x'" + base::Sha256Hex(invited->token) + "'"),
            1);
  // This has to stand before the acceptance below, because Bob is refused as an inviter for not
  // being a member yet.
  EXPECT_TRUE(orgs.Invite(ctx_, ada_org, "eve@example.com", bob->user.id, 10 * base::kMinute)
                  .error()
                  .SameAs(organizations::ErrMembershipNotFound));
  ASSERT_TRUE(orgs.AcceptInvitation(ctx_, invited->token, bob->user.id).has_value());
  // An invitation works once; a second use gets the same answer as an unknown one.
  EXPECT_TRUE(orgs.AcceptInvitation(ctx_, invited->token, bob->user.id)
                  .error()
                  .SameAs(organizations::ErrInvitationNotFound));
  auto bobs = services_->OrganizationsForUser(ctx_, bob->user.id);
  ASSERT_TRUE(bobs.has_value());
  // His personal organization and the one he joined.
  EXPECT_EQ(bobs->size(), 2u);
}

// Two parallel trees, org-00001 and org-00002, let a test mix real IDs from different parents. The
// rows are inserted parents first.
class ScopeTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Exec(
        "INSERT INTO hkt_users(id,username,username_normalized,email,email_normalized,"
        "display_name,status,created_at,updated_at) VALUES"
        "('user-0001','u1','u1','u1@x','u1@x','U1','active',1,1),"
        "('user-0002','u2','u2','u2@x','u2@x','U2','active',1,1)");
    // The names are chosen for the sort test: two equal ones, one with a capital, and "alpha",
    // which would come among the others if its suspended membership were not skipped.
    Exec(
        "INSERT INTO hkt_organizations(id,slug,name,personal,created_at) VALUES"
        "('org-00001','o1','beta',0,100),('org-00002','o2','Zeta',0,100),"
        "('org-00003','o3','beta',1,100),('org-00004','o4','alpha',0,100)");
    Exec(
        "INSERT INTO hkt_organization_memberships(organization_id,user_id,status,joined_at) "
        "VALUES('org-00001','user-0001','active',1),('org-00002','user-0001','active',1),"
        "('org-00003','user-0001','active',1),('org-00004','user-0001','suspended',1)");
    Exec(
        "INSERT INTO hkt_projects(id,organization_id,slug,name,created_at) VALUES"
        "('proj-0001','org-00001','p1','P',1),('proj-0002','org-00002','p2','P',1)");
    Exec(
        "INSERT INTO hkt_environments(id,organization_id,project_id,slug,name,created_at) "
        "VALUES('env-00001','org-00001','proj-0001','e1','E',1),"
        "('env-00002','org-00002','proj-0002','e2','E',1)");
    Exec(
        "INSERT INTO hkt_application_services(id,organization_id,project_id,environment_id,"
        "slug,name,created_at) VALUES('svc-00001','org-00001','proj-0001','env-00001','s','S',1)");
  }
};

// Most refused cases combine IDs that do exist. In org-00001/proj-0002/env-00002 the environment
// and project match each other, but the organization is wrong, so the row is not found. The last
// two cases fail on form, before a query, and keep the access package's own errors.
TEST_F(ScopeTest, ValidateResourceScope) {
  struct Case {
    access::Scope scope;
    const base::Error* want;  // nullptr: exists
  } cases[] = {
      {{"org-00001", "", "", ""}, nullptr},
      {{"org-00001", "proj-0001", "", ""}, nullptr},
      {{"org-00001", "proj-0001", "env-00001", ""}, nullptr},
      {{"org-00001", "proj-0001", "env-00001", "svc-00001"}, nullptr},
      {{"org-00009", "", "", ""}, &ErrResourceScopeNotFound},
      {{"org-00001", "proj-0002", "", ""}, &ErrResourceScopeNotFound},
      {{"org-00001", "proj-0002", "env-00002", ""}, &ErrResourceScopeNotFound},
      {{"org-00002", "proj-0001", "env-00001", ""}, &ErrResourceScopeNotFound},
      {{"org-00001", "proj-0001", "env-00002", "svc-00001"}, &ErrResourceScopeNotFound},
      {{"org-00001", "", "env-00001", ""}, &access::ErrIncompleteScopeHierarchy},
      {{"bad", "", "", ""}, &access::ErrInvalidScope},
  };
  for (const auto& c : cases) {
    auto got = services_->ValidateResourceScope(ctx_, c.scope);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.scope.organization_id << "/" << c.scope.project_id;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().SameAs(*c.want)) << got.error().message();
    }
  }
}

TEST_F(ScopeTest, OrganizationsForUserAndInvitationCancel) {
  auto orgs = services_->OrganizationsForUser(ctx_, "user-0001");
  ASSERT_TRUE(orgs.has_value()) << orgs.error().message();
  std::vector<std::string> ids;
  for (const auto& o : *orgs) ids.push_back(o.id);
  // "Zeta" sorts before "beta" by bytes; equal names by ID; suspended skipped.
  EXPECT_EQ(ids, (std::vector<std::string>{"org-00002", "org-00001", "org-00003"}));
  // Index 2 is org-00003, the one fixture organization with its personal column set to 1.
  EXPECT_TRUE((*orgs)[2].personal);
  EXPECT_EQ((*orgs)[2].created_at, base::Time::Unix(100, 0));
  // No membership at all gives an empty list, while the malformed ID below is an error from the
  // organizations service.
  EXPECT_TRUE(services_->OrganizationsForUser(ctx_, "user-0002").value().empty());
  EXPECT_EQ(services_->OrganizationsForUser(ctx_, "bad").error().message(),
            "identity: list organization memberships: organizations: invalid user");

  // 64 hex digits make a 32-byte digest, so the row of a's matches the array filled with 0xaa
  // further down. The two rows differ otherwise only in used_at: NULL and 5.
  Exec(
      "INSERT INTO hkt_organization_invitations(token_hash,organization_id,email_normalized,"
      "invited_by_user_id,created_at,expires_at,used_at) VALUES"
      "(x'" +
      std::string(64, 'a') +
      "','org-00001','u2@x','user-0001',1,9999999999,NULL),"
      "(x'" +
      std::string(64, 'b') + "','org-00001','u2@x','user-0001',1,9999999999,5)");
  base::Sha256Digest unused, used;
  unused.fill(0xaa);
  used.fill(0xbb);
  // The used invitation exists, yet gets the same answer as a missing one.
  EXPECT_EQ(services_->CancelUnusedInvitation(ctx_, used).error().message(),
            "identity: unused invitation was not found");
  ASSERT_TRUE(services_->CancelUnusedInvitation(ctx_, unused).has_value());
  EXPECT_EQ(services_->CancelUnusedInvitation(ctx_, unused).error().message(),
            "identity: unused invitation was not found");
  // What remains is the used row: the refused call did not touch it, and the cancelled one is
  // gone.
  EXPECT_EQ(Count("hkt_organization_invitations"), 1);
}

}  // namespace
}  // namespace skelmir::identity
