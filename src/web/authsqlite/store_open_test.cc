/*
 * Checks what Store::Open leaves on disk and which paths it refuses. Each test works in its own
 * temporary directory, opens the store there, then judges the outcome from outside it: lstat for
 * the file mode, a second plain SQLite connection for tables, versions and columns. Several tests
 * open the same path twice, because a reopen has to repair the mode and upgrade old tables without
 * disturbing rows that are already there. The last test goes through the store's own writes to see
 * that foreign keys are enforced on its connection.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "testutil/temp_dir.h"
#include "web/authsqlite/errors.h"
#include "web/authsqlite/schema.h"
#include "web/authsqlite/store.h"
#include "web/authsqlite/store_testutil.h"

namespace skelmir::authsqlite {
namespace {

// Compared for exact equality with the names in sqlite_master, so a table or index added to or
// dropped from the schema must be changed here as well. The 38 names match the 38 statements the
// first test expects from SchemaStatements().
const std::set<std::string> kIdentityObjects = {
    "dovrane_web_migrations",
    "hkt_users",
    "hkt_password_credentials",
    "hkt_roles",
    "hkt_permissions",
    "hkt_role_permissions",
    "hkt_user_roles",
    "hkt_auth_sessions",
    "hkt_auth_sessions_user",
    "hkt_auth_sessions_expiry",
    "hkt_audit_events",
    "hkt_audit_created",
    "hkt_passkey_credentials",
    "hkt_passkey_credentials_user",
    "hkt_passkey_enrollment_tokens",
    "hkt_passkey_enrollment_expiry",
    "hkt_passkey_ceremonies",
    "hkt_passkey_ceremonies_expiry",
    "hkt_organizations",
    "hkt_organization_memberships",
    "hkt_organization_memberships_user",
    "hkt_teams",
    "hkt_team_members",
    "hkt_team_members_user",
    "hkt_projects",
    "hkt_environments",
    "hkt_application_services",
    "hkt_organization_invitations",
    "hkt_organization_invitations_expiry",
    "hkt_access_roles",
    "hkt_access_permissions",
    "hkt_access_role_permissions",
    "hkt_access_bindings",
    "hkt_access_bindings_scope",
    "hkt_break_glass",
    "hkt_break_glass_active",
    "hkt_access_audit_events",
    "hkt_access_audit_created",
};

// Uses lstat so that a symlink would show its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits too, so a comparison with 0600 also fails when one of those is
// set.
int Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Leaves out names starting with sqlite_, which SQLite gives to its own objects, such as the
// automatic indexes behind UNIQUE columns.
std::set<std::string> SchemaNames(base::SqliteDb& db) {
  std::set<std::string> names;
  auto st = db.Prepare(
      "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE "
      "'sqlite_%'");
  EXPECT_TRUE(st);
  while (true) {
    auto row = st->Step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    names.insert(st->ColumnText(0));
  }
  return names;
}

// Returns (version, applied_at) pairs in version order, so index i is expected to hold version i +
// 1.
std::vector<std::pair<int64_t, int64_t>> Versions(base::SqliteDb& db) {
  std::vector<std::pair<int64_t, int64_t>> rows;
  auto st = db.Prepare("SELECT version,applied_at FROM dovrane_web_migrations ORDER BY version");
  EXPECT_TRUE(st);
  while (true) {
    auto row = st->Step();
    if (!row || !*row) break;
    rows.emplace_back(st->ColumnInt64(0), st->ColumnInt64(1));
  }
  return rows;
}

// Members are initialised in declaration order, so temp_dir_ has to stay above dir_, which copies
// its path.
class StoreOpenTest : public ::testing::Test {
 protected:
  testutil::ScopedTempDir temp_dir_;
  const std::string dir_ = temp_dir_.path();
};

TEST_F(StoreOpenTest, FreshFileGetsEverySchemaObjectAndVersionOnce) {
  EXPECT_EQ(SchemaStatements().size(), 38u);
  const std::string path = dir_ + "/control.sqlite";
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(Mode(path), 0600);

  auto raw = base::SqliteDb::Open(path);
  ASSERT_TRUE(raw);
  EXPECT_EQ(SchemaNames(*raw), kIdentityObjects);
  auto versions = Versions(*raw);
  // An ASSERT, since the loop below indexes four entries and must not run on a shorter list.
  ASSERT_EQ(versions.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(versions[i].first, i + 1);
    // The migrations may straddle a tick of the clock, so one second of spread is allowed: 100,
    // 100, 101, 101 passes, while 100, 100, 100, 102 fails.
    EXPECT_GE(versions[i].second, versions[0].second);
    EXPECT_LE(versions[i].second, versions[0].second + 1);
  }

  // Reopening keeps the first applied_at and every row.
  ASSERT_TRUE((*store)->Close());
  // Moves the times 100 seconds back. Without this, a reopen that wrongly rewrote applied_at
  // within the same second would store the same value and go unnoticed.
  ASSERT_TRUE(raw->Exec("UPDATE dovrane_web_migrations SET applied_at=applied_at-100"));
  auto before = Versions(*raw);
  auto again = Store::Open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Versions(*raw), before);
  EXPECT_EQ(SchemaNames(*raw), kIdentityObjects);
}

TEST_F(StoreOpenTest, ReopenMakesTheFilePrivateAgain) {
  const std::string path = dir_ + "/control.sqlite";
  // The store opened here is a temporary and is gone before the chmod, so the second open below
  // starts afresh on an existing file.
  ASSERT_TRUE(Store::Open(path));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(Mode(path), 0600);
}

// A database its owner cannot read or write is repaired too. Root reads any
// file whatever its mode, which would hide the fault, so the opening runs in
// a child process as an ordinary user.
TEST_F(StoreOpenTest, ReopenRepairsAModeItsOwnerCannotUse) {
  // Other threads of this process (timers) may hold locks at a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // That style runs this test again in a new process, whose fixture makes a
  // directory that nothing removes after _exit: the child drops its own and
  // works in the parent's, named in the environment it inherits.
  constexpr char kParentDir[] = "SKELMIR_STORE_OPEN_TEST_DIR";
  std::string dir = dir_;
  if (const char* parent = std::getenv(kParentDir); parent != nullptr) {
    // Only the re-run child gets here, since the parent sets the variable after this check.
    std::filesystem::remove_all(dir_);
    dir = parent;
  } else {
    ASSERT_EQ(setenv(kParentDir, dir_.c_str(), 1), 0);
  }
  constexpr uid_t kNobody = 65534;
  if (geteuid() == 0) {
    // A directory made by root would not let the unprivileged child create the database in it, so
    // it is handed over before the child starts.
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  }
  const std::string path = dir + "/control.sqlite";
  // The block runs in the child alone and the parent looks at its exit code: 10 means dropping
  // root failed, 11 the setup of a round, 1 the reopen itself, 2 a wrong mode afterwards. Groups
  // are dropped before the user id, because after setuid the process no longer has the right to
  // change them.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
          _exit(10);
        }
        for (mode_t mode : {0000, 0200, 0400}) {
          // The first round creates the file and later rounds reuse it. The modes stand for no
          // access at all, write without read, and read without write.
          if (!Store::Open(path) || chmod(path.c_str(), mode) != 0) _exit(11);
          auto store = Store::Open(path);
          if (!store) {
            fprintf(stderr, "mode %o: %s\n", mode, store.error().message().c_str());
            _exit(1);
          }
          if (Mode(path) != 0600) _exit(2);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Under --gtest_repeat the test runs again in this process. A variable left set would make that
  // run take itself for the child, delete its own directory and work in one that is already gone.
  unsetenv(kParentDir);
}

TEST_F(StoreOpenTest, RefusesSymlinksAndDirectories) {
  const std::string real = dir_ + "/real.sqlite";
  // The link's target is a working database, so the refusal below can only come from the link
  // itself.
  ASSERT_TRUE(Store::Open(real));
  const std::string link = dir_ + "/link.sqlite";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string directory = dir_ + "/directory.sqlite";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string fifo = dir_ + "/fifo.sqlite";
  // Opening a FIFO for reading normally blocks until a writer appears, so a file type check that
  // came after such an open would hang here instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  for (const std::string& path : {link, directory, fifo}) {
    auto store = Store::Open(path);
    ASSERT_FALSE(store) << path;
    EXPECT_TRUE(store.error().Is(ErrNotRegularFile));
    EXPECT_EQ(store.error().message(),
              "authsqlite: database must be a regular file, not a symlink");
  }
}

TEST_F(StoreOpenTest, RelativePathOpensAgainstTheWorkingDirectory) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The test makes no directory called nested, so ".." has to be resolved on the text of the path;
  // the file system would report a missing directory.
  auto store = Store::Open("nested/../control.sqlite");
  // Goes back before the result is checked, so that a failed open does not leave later tests in a
  // directory about to be removed.
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->path(), dir_ + "/control.sqlite");
  EXPECT_EQ(Mode(dir_ + "/control.sqlite"), 0600);
}

TEST_F(StoreOpenTest, NonDatabaseFileFailsAndKeepsItsContent) {
  const std::string path = dir_ + "/control.sqlite";
  // The braces around the stream below close it, which flushes all 4096 bytes to disk before
  // Store::Open looks at the file.
  const std::string junk(4096, 'x');
  { std::ofstream(path) << junk; }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  auto store = Store::Open(path);
  ASSERT_FALSE(store);
  // rfind with position 0 is a prefix test; the rest of the message comes from SQLite and is left
  // open.
  EXPECT_EQ(store.error().message().rfind("authsqlite: open: ", 0), 0u) << store.error().message();
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, junk);
  // The mode is tightened even though the open fails.
  EXPECT_EQ(Mode(path), 0600);
}

// Starts from a users table that lacks password_change_required and already holds a row, so the
// upgrade has to give existing rows a value as well.
TEST_F(StoreOpenTest, OlderUserTableGainsThePasswordChangeColumn) {
  const std::string path = dir_ + "/control.sqlite";
  {
    auto raw = base::SqliteDb::Open(path);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(
        raw->Exec("CREATE TABLE hkt_users(id TEXT PRIMARY KEY,username TEXT NOT NULL,"
                  "username_normalized TEXT NOT NULL UNIQUE,email TEXT NOT NULL,"
                  "email_normalized TEXT NOT NULL UNIQUE,display_name TEXT NOT NULL,"
                  "status TEXT NOT NULL CHECK(status IN ('active','suspended','disabled')),"
                  "created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL,last_login_at INTEGER);"
                  "INSERT INTO hkt_users VALUES('user-0001','old','old','old@example.com',"
                  "'old@example.com','Old','active',1,1,NULL)"));
  }
  // The first round adds the column. The second must notice that it exists, since SQLite rejects
  // adding a column twice.
  for (int round = 0; round < 2; ++round) {
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().message();
    auto raw = base::SqliteDb::Open(path);
    ASSERT_TRUE(raw);
    auto columns = raw->TableColumns("hkt_users");
    ASSERT_TRUE(columns);
    EXPECT_EQ(std::count(columns->begin(), columns->end(), "password_change_required"), 1);
    // ALTER TABLE ADD COLUMN appends, so the new column comes last and the older ones keep their
    // positions.
    EXPECT_EQ(columns->back(), "password_change_required");
    auto st = raw->Prepare("SELECT password_change_required FROM hkt_users");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    // Users from before the upgrade are not forced to change their password.
    EXPECT_EQ(st->ColumnInt64(0), 0);
  }
}

// SQLite normally leaves foreign keys off until each connection turns them on. The session is
// valid in every other respect, so it passes ValidSession and reaches the database, where the
// missing user is what fails.
TEST_F(StoreOpenTest, ForeignKeysAreEnforced) {
  auto store = Store::Open(dir_ + "/control.sqlite");
  ASSERT_TRUE(store);
  base::Context ctx;
  auth::Session session;
  session.digest.fill(1);
  session.user_id = "nobody-here";
  session.created_at = base::Time::Unix(1700000000, 0);
  session.expires_at = base::Time::Unix(1700003600, 0);
  session.last_seen_at = session.created_at;
  auto created = (*store)->CreateSession(ctx, session);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Is(base::ErrSqliteConstraint)) << created.error().message();
  // The grant is written with INSERT OR IGNORE, which skips duplicates but still reports a foreign
  // key violation.
  auto granted = (*store)->GrantRole(ctx, "nobody-here", "platform.operator", session.created_at);
  ASSERT_FALSE(granted);
  EXPECT_TRUE(granted.error().Is(base::ErrSqliteConstraint)) << granted.error().message();
}

}  // namespace
}  // namespace skelmir::authsqlite
