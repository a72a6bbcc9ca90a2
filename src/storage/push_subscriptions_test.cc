/*
 * Exercises the store's push subscription calls (save, look up, delete, record a delivery result,
 * list) against a real store opened in a temporary directory. The fixture opens that store before
 * each test and supplies a valid input, which tests either save as it is or alter in one field.
 * Most checks go through the store's own results and error messages; a few read the tables with
 * QueryControl on the same directory, to see endpoint rows and identifier order directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using testing::QueryControl;
using testing::TestNow;

class PushSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::OpenStore(dir_.path()); }
  // The values fill the struct in its member order. The key is exactly 65 bytes and the secret
  // exactly 16, the lengths the store accepts: one byte more or less in either is refused below.
  static PushSubscriptionInput Input(const std::string& org, const std::string& user,
                                     const std::string& endpoint) {
    return {org, user, endpoint, std::string(65, '\x04'), std::string(16, 'a')};
  }
  base::Result<PushSubscription> Save(const std::string& org, const std::string& user,
                                      const std::string& endpoint) {
    return store_->SavePushSubscription(Context(), Input(org, user, endpoint), TestNow());
  }
  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, while its directory still exists.
  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(PushSubscriptionTest, MaterialAndScopeChecks) {
  struct Case {
    const char* name;
    // Changes one field of an otherwise valid input, so a refusal can only come from that field.
    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    void (*change)(PushSubscriptionInput&);
    const char* message;  // nullptr: saved
  };
  const char* material = "push subscription material is invalid";
  const Case cases[] = {
      {"2048-byte endpoint", [](PushSubscriptionInput& in) { in.endpoint.resize(2048, 'x'); },
       nullptr},
      {"2049-byte endpoint", [](PushSubscriptionInput& in) { in.endpoint.resize(2049, 'x'); },
       material},
      {"empty endpoint", [](PushSubscriptionInput& in) { in.endpoint.clear(); }, material},
      {"invalid UTF-8", [](PushSubscriptionInput& in) { in.endpoint += "\xff"; }, material},
      {"64-byte key", [](PushSubscriptionInput& in) { in.p256dh.resize(64); }, material},
      {"66-byte key", [](PushSubscriptionInput& in) { in.p256dh.resize(66); }, material},
      {"15-byte secret", [](PushSubscriptionInput& in) { in.auth.resize(15); }, material},
      {"17-byte secret", [](PushSubscriptionInput& in) { in.auth.resize(17); }, material},
      {"bad organization", [](PushSubscriptionInput& in) { in.organization_id = "o/1"; },
       "push subscription scope is invalid"},
      {"bad user", [](PushSubscriptionInput& in) { in.user_id.clear(); },
       "push subscription scope is invalid"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case its own endpoint before the change, so no case repeats a
    // subscription saved by an earlier one.
    PushSubscriptionInput in = Input("org-1", "user-1", "https://push.example/" + std::to_string(n++));
    c.change(in);
    auto saved = store_->SavePushSubscription(Context(), in, TestNow());
    if (c.message == nullptr) {
      EXPECT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message();
    } else {
      // Must be fatal: the next line reads the error, which exists only when the save failed.
      ASSERT_FALSE(saved.has_value()) << c.name;
      EXPECT_EQ(saved.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(PushSubscriptionTest, EndpointsBelongToOneUserAndLiveWithTheirSubscriptions) {
  const std::string url = "https://push.example/a";
  auto first = Save("org-1", "user-1", url);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first->id.rfind("push_", 0), 0u);
  EXPECT_EQ(first->p256dh, std::string(65, '\x04'));
  // The endpoint is bound to the user across organizations: user-2 is refused even in org-2, while
  // user-1 may register it there as well.
  EXPECT_EQ(Save("org-2", "user-2", url).error().message(),
            "push subscription is already registered");
  ASSERT_TRUE(Save("org-2", "user-1", url).has_value());
  // Differs from the first endpoint only in the case of its last letter and counts as another
  // endpoint. The three subscriptions so far therefore share two endpoint rows.
  ASSERT_TRUE(Save("org-1", "user-1", "https://push.example/A").has_value());
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT COUNT(*) FROM push_endpoints"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(*store_->HasPushSubscription(Context(), "org-1", "user-1", url), true);
  EXPECT_EQ(*store_->HasPushSubscription(Context(), "org-1", "user-2", url), false);

  // The result is true while org-2 still holds the endpoint and false once the last subscription
  // to it goes. False is still a successful deletion; only the third call, with nothing left to
  // delete, is an error.
  EXPECT_EQ(store_->DeletePushSubscription(Context(), "org-1", "user-1", url), true);
  EXPECT_EQ(store_->DeletePushSubscription(Context(), "org-2", "user-1", url), false);
  EXPECT_EQ(store_->DeletePushSubscription(Context(), "org-2", "user-1", url).error().message(),
            "push subscription not found");
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT endpoint FROM push_endpoints"),
            std::vector<std::string>{"https://push.example/A"});
}

// The limit of eight applies to a user within one organization, so the same user can still save in
// org-2.
TEST_F(PushSubscriptionTest, NinthEndpointRefused) {
  std::string first_id;
  for (int i = 0; i < 8; ++i) {
    auto saved = Save("org-1", "user-1", base::Sprintf("https://push.example/%d", i));
    ASSERT_TRUE(saved.has_value());
    if (i == 0) first_id = saved->id;
  }
  // An inactive endpoint still counts.
  ASSERT_TRUE(store_->RecordPushResult(Context(), "org-1", first_id, "gone", TestNow()));
  EXPECT_EQ(Save("org-1", "user-1", "https://push.example/8").error().message(),
            "push subscription limit reached");
  EXPECT_TRUE(Save("org-2", "user-1", "https://push.example/8").has_value());
  // Saving an endpoint already held is not a ninth one: it succeeds at the limit and keeps its
  // identifier, even after the "gone" result.
  auto again = Save("org-1", "user-1", "https://push.example/0");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->id, first_id);
}

TEST_F(PushSubscriptionTest, DeliveryOutcomes) {
  const std::string url = "https://push.example/a";
  auto saved = Save("org-1", "user-1", url);
  ASSERT_TRUE(saved.has_value());
  auto record = [&](const char* outcome) {
    return store_->RecordPushResult(Context(), "org-1", saved->id, outcome, TestNow());
  };
  // Outcomes match exactly: a capital letter, a trailing space and an empty text are each refused.
  for (const char* bad : {"Sent", "sent ", ""}) {
    EXPECT_EQ(record(bad).error().message(), "push delivery outcome is invalid") << bad;
  }
  // Four failures stay below the cutoff, and the "sent" after them sets the count back to 0. The
  // next four therefore read as 4, not 8.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(record("failed"));
  ASSERT_TRUE(record("sent"));
  auto read = store_->PushSubscription(Context(), "org-1", saved->id);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->failure_count, 0);
  ASSERT_TRUE(read->last_sent_at.has_value());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(record("failed"));
  EXPECT_EQ(store_->PushSubscription(Context(), "org-1", saved->id)->failure_count, 4);
  // The fifth failure in a row is itself recorded successfully but ends the subscription, so the
  // sixth finds nothing and lookups and listings no longer show it.
  ASSERT_TRUE(record("failed"));
  EXPECT_EQ(record("failed").error().message(), "push subscription not found");
  EXPECT_EQ(*store_->HasPushSubscription(Context(), "org-1", "user-1", url), false);
  EXPECT_TRUE(store_->PushSubscriptions(Context(), "org-1")->empty());
  EXPECT_EQ(store_->PushSubscription(Context(), "org-1", saved->id).error().message(),
            "push subscription not found");
  // Saving the same endpoint again brings the subscription back under its old identifier with the
  // count at 0.
  auto revived = Save("org-1", "user-1", url);
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(revived->failure_count, 0);
  EXPECT_EQ(revived->id, saved->id);
}

TEST_F(PushSubscriptionTest, ListingReturnsTheSmallestIdentifiers) {
  // 300 subscriptions of 38 users, at most 8 each.
  for (int i = 0; i < 300; ++i) {
    // Integer division puts eight consecutive numbers on one user, 0 to 7 on user-0 and 296 to 299
    // on user-37, which keeps each within the limit.
    ASSERT_TRUE(Save("org-1", base::Sprintf("user-%d", i / 8),
                     base::Sprintf("https://push.example/%d", i))
                    .has_value());
  }
  auto listed = store_->PushSubscriptions(Context(), "org-1");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& p : *listed) ids.push_back(p.id);
  // The listing stops at 256 of the 300. Comparing whole vectors also checks that it comes in
  // ascending identifier order.
  auto all = QueryControl(dir_.path(), "SELECT id FROM push_subscriptions ORDER BY id LIMIT 256");
  EXPECT_EQ(ids, all);
  EXPECT_EQ(store_->PushSubscriptions(Context(), "").error().message(),
            "organization identity is invalid");
}

}  // namespace
}  // namespace skelmir::storage
