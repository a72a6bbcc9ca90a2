/*
 * Runs PruneEvidence on a real database in a temporary directory, with rows placed exactly on a
 * cutoff and one second to either side. The fixture opens Services first, so that the tables
 * exist, and then a second connection to the same file. Tests prune through the first and seed and
 * inspect through the second, which therefore sees only committed changes. Since the time is
 * passed in as a constant, results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include "identity/services.h"
#include "testutil/temp_dir.h"

namespace skelmir::identity {
namespace {

using testutil::ScopedTempDir;

constexpr int64_t kNow = 1700000000;
constexpr int64_t kDay = 86400;

class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Services::Open(dir_.path());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    services_ = std::move(*s);
    // Must come after Services::Open, because the inserts below rely on tables that this fixture
    // does not create itself.
    raw_ = std::make_unique<base::SqliteDb>(*base::SqliteDb::Open(dir_.Path("control.sqlite")));
    Exec(
        "INSERT INTO hkt_users(id,username,username_normalized,email,email_normalized,"
        "display_name,status,created_at,updated_at) "
        "VALUES('user-0001','u1','u1','u1@x','u1@x','U1','active',1,1)");
    // Two organizations, so that a test can give one a policy of its own while the other falls
    // back to the caller's days.
    Exec(
        "INSERT INTO hkt_organizations(id,slug,name,personal,created_at) VALUES"
        "('org-00001','o1','A',0,1),('org-00002','o2','B',0,1)");
    Exec("INSERT INTO hkt_organization_memberships VALUES('org-00001','user-0001','active',1)");
    // Authentication audit: exactly 30 days old, and one second older.
    AuthEvent("ev-auth-keep", kNow - 30 * kDay);
    // One second below the 30-day cutoff, so the strict comparison deletes it and spares the event
    // before it.
    AuthEvent("ev-auth-drop", kNow - 30 * kDay - 1);
    // Access audit 100 days old in both organizations, and 30 days old in one.
    AccessEvent("ev-acc-0001", "org-00001", kNow - 100 * kDay);
    AccessEvent("ev-acc-0002", "org-00002", kNow - 100 * kDay);
    // Exactly on the 30-day cutoff, so it survives a 30-day prune.
    AccessEvent("ev-acc-0003", "org-00002", kNow - 30 * kDay);
    // Expiring state: at now (deleted) and one second later (kept).
    for (auto [tag, expires] : {std::pair{"a", kNow}, std::pair{"b", kNow + 1}}) {
      // The tag doubles as a hex digit: 64 times "a" or "b" inside x'...' gives a 32-byte blob,
      // different for the two rows.
      std::string hash(64, tag[0]);
      // There is no column list, so the values bind by position; a column added to the table or
      // moved in it breaks this insert.
      Exec("INSERT INTO hkt_auth_sessions VALUES(x'" + hash + "','user-0001',1," +
           std::to_string(expires) + ",1)");
      Exec(
          "INSERT INTO hkt_organization_invitations(token_hash,organization_id,email_normalized,"
          "invited_by_user_id,created_at,expires_at) VALUES(x'" +
          hash + "','org-00001','x@x','user-0001',1," + std::to_string(expires) + ")");
      Exec("INSERT INTO hkt_break_glass VALUES('bg-" + std::string(tag) +
           "-000001','org-00001','user-0001','telemetry.query','r',1," + std::to_string(expires) +
           ")");
    }
  }
  void TearDown() override {
    // The inspecting connection closes first, then the services, both before dir_ is destroyed.
    raw_.reset();
    services_.reset();
  }

  // A failed ASSERT returns from this helper only. The calling test is marked as failed but goes
  // on.
  void Exec(const std::string& sql) {
    auto ok = raw_->Exec(sql);
    ASSERT_TRUE(ok.has_value()) << sql << ": " << ok.error().message();
  }
  void AuthEvent(const std::string& id, int64_t at) {
    Exec(
        "INSERT INTO hkt_audit_events(id,action,resource_type,resource_id,summary,created_at) "
        "VALUES('" +
        id + "','a','t','r','s'," + std::to_string(at) + ")");
  }
  void AccessEvent(const std::string& id, const std::string& org, int64_t at) {
    Exec(
        "INSERT INTO hkt_access_audit_events(id,organization_id,actor_user_id,action,"
        "resource_type,resource_id,summary,created_at) VALUES('" +
        id + "','" + org + "','user-0001','a','t','r','s'," + std::to_string(at) + ")");
  }
  // Joins the IDs into one comma-separated string. The inner query sorts them, so the expected
  // text does not depend on insertion order.
  std::string Ids(const std::string& table) {
    auto st =
        raw_->Prepare("SELECT group_concat(id) FROM (SELECT id FROM " + table + " ORDER BY id)");
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->ColumnText(0);
  }
  int64_t Count(const std::string& table) {
    auto st = raw_->Prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st.has_value()) << table;
    // No real count is negative, so -1 cannot match an expected value by accident.
    if (!st) return -1;
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row) << table;
    return st->ColumnInt64(0);
  }

  ScopedTempDir dir_;
  base::Context ctx_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<base::SqliteDb> raw_;
};

// Tries the values just outside the range of 1 to 3650 days, and a zero time with valid days.
TEST_F(PruneTest, RefusesBadInputBeforeAnyWork) {
  for (auto [days, now] :
       {std::pair{0, base::Time::Unix(kNow, 0)}, std::pair{3651, base::Time::Unix(kNow, 0)},
        std::pair{30, base::Time()}}) {
    auto got = services_->PruneEvidence(ctx_, days, now);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "identity: evidence retention input is invalid");
  }
  EXPECT_EQ(Count("hkt_audit_events"), 2);
}

// Without a policy table both organizations get 30 days, so both 100-day-old events go, which
// makes organization_events 2. Of each pair of expiring rows, the one that expires exactly at now
// is deleted.
TEST_F(PruneTest, DeletesExactlyAtTheCutoffsWithoutPolicyTable) {
  auto report = services_->PruneEvidence(ctx_, 30, base::Time::Unix(kNow, 0));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // Comparing the JSON text also pins the field names and their order.
  EXPECT_EQ(report->ToJson(),
            "{\"authentication_events\":1,\"organization_events\":2,\"expired_sessions\":1,"
            "\"expired_invitations\":1,\"expired_break_glass\":1}");
  // A count alone would not show which event survived the cutoff, so the ID is compared.
  EXPECT_EQ(Ids("hkt_audit_events"), "ev-auth-keep");
  EXPECT_EQ(Ids("hkt_access_audit_events"), "ev-acc-0003");
  EXPECT_EQ(Ids("hkt_break_glass"), "bg-b-000001");
  EXPECT_EQ(Count("hkt_auth_sessions"), 1);
  EXPECT_EQ(Count("hkt_organization_invitations"), 1);
}

// The first organization's 365 days protect its 100-day-old event. The second has no policy row
// and gets the 30 days passed in, so it loses its 100-day-old event and keeps the one on the
// cutoff: one deletion in all.
TEST_F(PruneTest, ReadsEachOrganizationsOwnRetention) {
  Exec(
      "CREATE TABLE organization_retention_policies(organization_id TEXT PRIMARY KEY,"
      "evidence_days INTEGER NOT NULL)");
  Exec("INSERT INTO organization_retention_policies VALUES('org-00001',365)");
  auto report = services_->PruneEvidence(ctx_, 30, base::Time::Unix(kNow, 0));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->organization_events, 1);
  EXPECT_EQ(Ids("hkt_access_audit_events"), "ev-acc-0001,ev-acc-0003");
}

// Authentication events are deleted before the retentions are read, so finding both of them still
// there shows a rollback, not merely an early refusal.
TEST_F(PruneTest, InvalidStoredRetentionDeletesNothing) {
  Exec(
      "CREATE TABLE organization_retention_policies(organization_id TEXT PRIMARY KEY,"
      "evidence_days INTEGER NOT NULL)");
  // Two numbers just out of range, and a word that the INTEGER column stores as text because it
  // cannot be converted.
  for (const char* bad : {"0", "3651", "'ten'"}) {
    // The organization is the primary key, so REPLACE lets each round overwrite the previous bad
    // value.
    Exec(std::string("INSERT OR REPLACE INTO organization_retention_policies VALUES('org-00002',") +
         bad + ")");
    auto got = services_->PruneEvidence(ctx_, 30, base::Time::Unix(kNow, 0));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), "identity: organization audit retention is invalid");
    EXPECT_EQ(Count("hkt_audit_events"), 2);
    EXPECT_EQ(Count("hkt_access_audit_events"), 3);
    EXPECT_EQ(Count("hkt_auth_sessions"), 2);
  }
}

}  // namespace
}  // namespace skelmir::identity
