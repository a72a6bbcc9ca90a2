/*
 * Keeps two connections open on one database file: store_ for the code under test, and raw_ for
 * planting rows and reading results behind the store's back. Users are created through the store,
 * so their normalized names and credential row are written as in production; organization rows are
 * plain SQL on raw_. The fixed time 1700000000 is used throughout, so tests can compare against
 * known values.
 */
#include "web/authsqlite/store_testutil.h"

#include "web/auth/password.h"

namespace skelmir::authsqlite {

// The salt is fixed, so the same password gives the same hash on each call and a test can
// recompute the stored value. A failed encoding is recorded as a test failure and yields an empty
// string.
std::string CheapHash(const std::string& password) {
  auto hash = auth::EncodePassword(password, "fixture-salt-16b", 1, 8192, 1, 32);
  EXPECT_TRUE(hash);
  return hash ? *hash : "";
}

// The store opens first because it creates the file and its schema; raw_ then joins an existing
// database.
void StoreTest::SetUp() {
  dir_ = temp_dir_.path();
  path_ = dir_ + "/control.sqlite";
  auto store = Store::Open(path_);
  ASSERT_TRUE(store) << store.error().message();
  store_ = std::move(*store);
  auto raw = base::SqliteDb::Open(path_);
  ASSERT_TRUE(raw) << raw.error().message();
  raw_ = std::make_unique<base::SqliteDb>(std::move(*raw));
}

// Closes both connections while the directory still exists; temp_dir_ goes later, with the
// fixture.
void StoreTest::TearDown() {
  raw_.reset();
  store_.reset();
}

// Returns the record as built here, not as read back, even when the store refused it and the test
// has been marked as failed.
auth::User StoreTest::AddUser(const std::string& id, const std::string& username,
                              const std::string& password) {
  auth::User user;
  user.id = id;
  user.username = username;
  user.email = username + "@example.com";
  user.display_name = "User " + username;
  user.status = auth::kStatusActive;
  user.created_at = At(1700000000);
  user.updated_at = At(1700000000);
  auto ok = store_->CreateUser(ctx_, user, CheapHash(password));
  EXPECT_TRUE(ok) << ok.error().message();
  return user;
}

// The ASSERT leaves this helper only; the calling test carries on after a failed statement.
void StoreTest::Exec(const std::string& sql) {
  auto ok = raw_->Exec(sql);
  ASSERT_TRUE(ok) << sql << ": " << ok.error().message();
}

// Reads the first column of the first row. A query without rows fails the test and gives -1, so
// ask for something like COUNT(*) that yields a row.
int64_t StoreTest::QueryInt(const std::string& sql) {
  auto st = raw_->Prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return -1;
  auto row = st->Step();
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return -1;
  return st->ColumnInt64(0);
}

// The id doubles as the slug. Values are pasted into the SQL text here and in the helpers below,
// so they must not contain a single quote.
void StoreTest::AddOrganization(const std::string& id) {
  Exec("INSERT INTO hkt_organizations(id,slug,name,personal,created_at) VALUES('" + id + "','" +
       id + "','Org " + id + "',0,1700000000)");
}

// Calling it again for the same pair changes the status and keeps joined_at, so a test can move a
// member from active to another status.
void StoreTest::AddMember(const std::string& org, const std::string& user,
                          const std::string& status) {
  Exec(
      "INSERT INTO hkt_organization_memberships(organization_id,user_id,status,joined_at) "
      "VALUES('" +
      org + "','" + user + "','" + status +
      "',1700000000) "
      "ON CONFLICT(organization_id,user_id) DO UPDATE SET status=excluded.status");
}

void StoreTest::AddTeam(const std::string& id, const std::string& org) {
  Exec("INSERT INTO hkt_teams(id,organization_id,slug,name,created_at) VALUES('" + id + "','" +
       org + "','" + id + "','Team',1700000000)");
}

void StoreTest::AddTeamMember(const std::string& team, const std::string& user) {
  Exec("INSERT INTO hkt_team_members(team_id,user_id,joined_at) VALUES('" + team + "','" + user +
       "',1700000000)");
}

void StoreTest::AddProject(const std::string& id, const std::string& org) {
  Exec("INSERT INTO hkt_projects(id,organization_id,slug,name,created_at) VALUES('" + id + "','" +
       org + "','" + id + "','Project',1700000000)");
}

void StoreTest::AddEnvironment(const std::string& id, const std::string& org,
                               const std::string& project) {
  Exec(
      "INSERT INTO hkt_environments(id,organization_id,project_id,slug,name,created_at) "
      "VALUES('" +
      id + "','" + org + "','" + project + "','" + id + "','Env',1700000000)");
}

void StoreTest::AddService(const std::string& id, const std::string& org,
                           const std::string& project, const std::string& environment) {
  Exec(
      "INSERT INTO hkt_application_services(id,organization_id,project_id,environment_id,slug,"
      "name,created_at) VALUES('" +
      id + "','" + org + "','" + project + "','" + environment + "','" + id +
      "','Service',1700000000)");
}

}  // namespace skelmir::authsqlite
