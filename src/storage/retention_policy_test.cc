/*
 * Tests policy validation, the comparison with defaults, and storing and reading policies through
 * a real store in a temporary directory. The first two tests work on plain policy values, each a
 * small change from Defaults(). The last one drives a single store through a sequence of accepted
 * and refused requests and checks the control tables with direct SQL. Its steps build on each
 * other: the event list checked midway depends on which earlier requests succeeded.
 */
#include "storage/retention_policy.h"

#include <gtest/gtest.h>

#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using testing::QueryControl;
using testing::TestNow;

// Filled by position: logs, traces and metrics 30 days, cold raw 400 with deletion on, then metric
// rollups and evidence 90 each. Reordering the fields of RetentionPolicy would shift these values
// without a compile error where the types still convert.
RetentionPolicy Defaults() { return RetentionPolicy{30, 30, 30, 400, true, 90, 90}; }

TEST(RetentionPolicyTest, Validate) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(RetentionPolicy&);
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {"defaults", [](RetentionPolicy&) {}, nullptr},
      {"one day", [](RetentionPolicy& p) { p.raw_logs_days = 1; }, nullptr},
      {"3650 days", [](RetentionPolicy& p) { p.cold_raw_days = 3650; }, nullptr},
      {"zero", [](RetentionPolicy& p) { p.evidence_days = 0; },
       "retention values must be between 1 and 3650 days"},
      {"3651", [](RetentionPolicy& p) { p.cold_raw_days = 3651; },
       "retention values must be between 1 and 3650 days"},
      {"short rollups",
       [](RetentionPolicy& p) {
         // Raw metrics go one day up and rollups down to 30, so the pair misses by a single day
         // while both values stay in range and below the 400 cold days.
         p.raw_metrics_days = 31;
         p.metric_rollups_days = 30;
       },
       "metric rollup retention cannot be shorter than raw metric retention"},
      {"cold equals evidence", [](RetentionPolicy& p) { p.cold_raw_days = p.evidence_days; },
       nullptr},
      {"rollups beyond cold", [](RetentionPolicy& p) { p.metric_rollups_days = 1000; }, nullptr},
      {"cold shorter than evidence", [](RetentionPolicy& p) { p.cold_raw_days = 89; },
       "cold raw retention cannot be shorter than a hot raw or evidence retention window"},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh defaults, so its message comes from that one change alone.
    RetentionPolicy p = Defaults();
    c.change(p);
    auto s = p.Validate();
    if (c.message == nullptr) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      // ASSERT leaves the test here if validation passed, before error() is read below.
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().message(), c.message) << c.name;
    }
  }
}

TEST(RetentionPolicyTest, ExtensionTest) {
  RetentionPolicy keeps = Defaults();
  keeps.delete_cold_raw = false;
  EXPECT_TRUE(keeps.ExtendsBeyond(Defaults()));  // defaults delete cold raw
  RetentionPolicy longer_cold = Defaults();
  longer_cold.cold_raw_days = 500;
  EXPECT_TRUE(longer_cold.ExtendsBeyond(Defaults()));
  // Against defaults that never delete cold raw data, 500 days is the shorter period and no
  // extension.
  RetentionPolicy keeping_defaults = Defaults();
  keeping_defaults.delete_cold_raw = false;
  EXPECT_FALSE(longer_cold.ExtendsBeyond(keeping_defaults));
  RetentionPolicy more_logs = Defaults();
  // One day more in a single window, 31 against 30, is already an extension.
  more_logs.raw_logs_days = 31;
  EXPECT_TRUE(more_logs.ExtendsBeyond(Defaults()));
  // Equal windows do not count as an extension, so storing the defaults themselves needs no
  // approval.
  EXPECT_FALSE(Defaults().ExtendsBeyond(Defaults()));
}

TEST(RetentionPolicyTest, StoringPoliciesAndQuotas) {
  testutil::ScopedTempDir dir;
  auto store = testing::OpenStore(dir.path());
  ASSERT_NE(store, nullptr);
  // The last two values are the approval and the quota, both left empty for a policy within the
  // defaults.
  SetRetentionInput input{"org-1", Defaults(), Defaults(), "user-1", "", 0};

  auto within = store->SetOrganizationRetention(Context(), input, TestNow());
  ASSERT_TRUE(within.has_value()) << within.error().message();
  EXPECT_FALSE(within->extension_approved);
  // The JSON has neither quota_bytes nor extension_approved_by, because this policy is no
  // extension.
  EXPECT_EQ(within->ToJSON().value(),
            "{\"organization_id\":\"org-1\",\"policy\":{\"raw_logs_days\":30,"
            "\"raw_traces_days\":30,\"raw_metrics_days\":30,\"cold_raw_days\":400,"
            "\"delete_cold_raw\":true,\"metric_rollups_days\":90,\"evidence_days\":90},"
            "\"extension_approved\":false,\"updated_by\":\"user-1\","
            "\"updated_at\":\"2026-03-04T05:06:07Z\"}");
  // The policy still equals the defaults, so a quota on its own is refused.
  input.quota_bytes = 1;
  auto not_applicable = store->SetOrganizationRetention(Context(), input, TestNow());
  ASSERT_FALSE(not_applicable.has_value());
  EXPECT_EQ(not_applicable.error().message(), "retention extension approval is not applicable");

  // Logs at 31 days against 30 make this an extension. The quota is still 1 from the step above,
  // so the refusals in the loop come from the approval text: once missing, once in the wrong case.
  input.policy.raw_logs_days = 31;
  for (const char* approval : {"", "ORG-1"}) {
    input.approve_extension_for = approval;
    auto refused = store->SetOrganizationRetention(Context(), input, TestNow());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "retention extension requires exact organization approval and a positive quota");
  }
  // Usage is 0 here: a quota must be above it.
  input.approve_extension_for = "org-1";
  input.quota_bytes = 1;
  auto extended = store->SetOrganizationRetention(Context(), input, TestNow());
  ASSERT_TRUE(extended.has_value()) << extended.error().message();
  EXPECT_TRUE(extended->extension_approved);
  // The acting user is stored as the approver of the extension.
  EXPECT_EQ(QueryControl(dir.path(),
                         "SELECT quota_bytes, extension_approved_by FROM "
                         "organization_retention_policies"),
            std::vector<std::string>{"1|user-1"});

  // A policy within the defaults clears the quota again.
  input = SetRetentionInput{"org-1", Defaults(), Defaults(), "user-2", "", 0};
  ASSERT_TRUE(store->SetOrganizationRetention(Context(), input, TestNow()).has_value());
  EXPECT_EQ(QueryControl(dir.path(),
                         "SELECT quota_bytes, extension_approved_by, updated_by FROM "
                         "organization_retention_policies"),
            std::vector<std::string>{"NULL|NULL|user-2"});
  // Three events for three accepted requests; the refused ones left none. Only the first is
  // "created", since the later two found a row in place.
  EXPECT_EQ(QueryControl(dir.path(),
                         "SELECT action, summary FROM retention_policy_events ORDER "
                         "BY id"),
            (std::vector<std::string>{
                "created|Organization retention policy changed; delete_cold_raw=true",
                "updated|Organization retention policy changed; delete_cold_raw=true",
                "updated|Organization retention policy changed; delete_cold_raw=true"}));

  // The stored policy is in force as a whole; a damaged row is an error,
  // never a silent fall-back to the defaults.
  RetentionPolicy stored = Defaults();
  // Seven days of logs is shorter than the default 30, so no approval is needed.
  stored.raw_logs_days = 7;
  input.policy = stored;
  ASSERT_TRUE(store->SetOrganizationRetention(Context(), input, TestNow()).has_value());
  EXPECT_EQ(StoreTestPeer::EffectiveRetention(*store, "org-1", Defaults()).value(), stored);
  // org-2 has no stored row and therefore gets the defaults.
  EXPECT_EQ(StoreTestPeer::EffectiveRetention(*store, "org-2", Defaults()).value(), Defaults());
  // Direct SQL gets past Validate and leaves cold raw at 5 days, below the other windows, so
  // reading the policy has to fail.
  QueryControl(dir.path(), "UPDATE organization_retention_policies SET cold_raw_days=5");
  auto damaged = StoreTestPeer::EffectiveRetention(*store, "org-1", Defaults());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "organization retention policy is invalid");

  // The space makes "org 1" an invalid ID; the other values are valid, so the refusal is due to
  // the ID.
  auto invalid = store->SetOrganizationRetention(
      Context(), SetRetentionInput{"org 1", Defaults(), Defaults(), "user-1", "", 0}, TestNow());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "retention policy input is invalid");
}

}  // namespace
}  // namespace skelmir::storage
