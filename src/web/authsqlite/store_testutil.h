// A fixture with a fresh identity store in a temporary directory, plus
// helpers that write organization rows directly (users through the store).
#ifndef SKELMIR_WEB_AUTHSQLITE_STORE_TESTUTIL_H_
#define SKELMIR_WEB_AUTHSQLITE_STORE_TESTUTIL_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "testutil/temp_dir.h"
#include "web/auth/records.h"
#include "web/authsqlite/store.h"

namespace skelmir::authsqlite {

// A cheap but valid Argon2id hash of `password` (8 MiB, one pass), so tests
// that only need a stored credential do not pay the default cost.
std::string CheapHash(const std::string& password);

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates an active user `id` with user name `username`, e-mail
  // "<username>@example.com" and a cheap hash of `password`.
  auth::User AddUser(const std::string& id, const std::string& username,
                     const std::string& password = "a long password");

  // Runs SQL on a separate connection to the same file.
  void Exec(const std::string& sql);
  int64_t QueryInt(const std::string& sql);

  void AddOrganization(const std::string& id);
  void AddMember(const std::string& org, const std::string& user,
                 const std::string& status = "active");
  void AddTeam(const std::string& id, const std::string& org);
  void AddTeamMember(const std::string& team, const std::string& user);
  void AddProject(const std::string& id, const std::string& org);
  void AddEnvironment(const std::string& id, const std::string& org, const std::string& project);
  void AddService(const std::string& id, const std::string& org, const std::string& project,
                  const std::string& environment);

  base::Time At(int64_t unix_seconds) const { return base::Time::Unix(unix_seconds, 0); }

  base::Context ctx_;
  testutil::ScopedTempDir temp_dir_;
  std::string dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<base::SqliteDb> raw_;
};

}  // namespace skelmir::authsqlite

#endif  // SKELMIR_WEB_AUTHSQLITE_STORE_TESTUTIL_H_
