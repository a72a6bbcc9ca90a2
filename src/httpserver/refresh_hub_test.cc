/*
 * Runs the hub on its own, without a server: slot limits, displacement within a session, key
 * matching, the order of invalidation and waking, and use from several threads. Wake-ups are
 * mostly checked with TryTake, which returns at once, so a missing one fails the test without a
 * delay. Subscriptions are held in vectors or locals because dropping one frees its slot.
 */
#include "httpserver/refresh_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace skelmir::httpserver {
namespace {

using Keys = std::optional<std::vector<std::string>>;

TEST(RefreshHubTest, CapacityLimits) {
  RefreshHub hub;
  std::vector<RefreshSubscription> subs;
  // 32 organizations with 8 subscriptions each make 256, so both limits are reached together.
  // "org_new" has no subscriptions, which means the refusal below comes from the overall limit
  // alone.
  for (int org = 0; org < 32; ++org) {
    for (int i = 0; i < 8; ++i) {
      auto sub = hub.Subscribe("org_" + std::to_string(org), std::nullopt);
      ASSERT_TRUE(sub.has_value());
      subs.push_back(std::move(*sub));
    }
  }
  EXPECT_EQ(hub.total(), 256);
  auto refused = hub.Subscribe("org_new", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrRefreshCapacity));
  EXPECT_EQ(refused.error().message(), "live refresh capacity reached");
  EXPECT_EQ(hub.total(), 256);
  subs.back().Cancel();
  subs.back().Cancel();  // counts once
  EXPECT_EQ(hub.total(), 255);
  // The returned subscription is a temporary, so its slot is free again once the statement ends.
  EXPECT_TRUE(hub.Subscribe("org_new", std::nullopt).has_value());  // released at once

  // The ninth subscription of one organization is refused; others go on.
  RefreshHub small;
  std::vector<RefreshSubscription> held;
  // The moved-from subscription no longer refers to the hub, and its destruction leaves the slot
  // with the one in held.
  for (int i = 0; i < 8; ++i) held.push_back(std::move(*small.Subscribe("org_a", std::nullopt)));
  EXPECT_FALSE(small.Subscribe("org_a", std::nullopt).has_value());
  EXPECT_TRUE(small.Subscribe("org_b", std::nullopt).has_value());
  held.clear();  // destruction cancels
  EXPECT_EQ(small.total(), 0);
  EXPECT_TRUE(small.Subscribe("org_a", std::nullopt).has_value());
}

TEST(RefreshHubTest, AtCapacityTheSessionsOldestGivesUpItsSlot) {
  RefreshHub hub;
  std::vector<RefreshSubscription> subs;
  // Even positions belong to "s1" and odd ones to "s2", so "s2" holds 1, 3, 5 and 7 and its oldest
  // is 1.
  for (int i = 0; i < 8; ++i) {
    subs.push_back(std::move(*hub.Subscribe("org_a", std::nullopt, i % 2 == 0 ? "s1" : "s2")));
  }
  // No session, or a session without a subscription there: refused.
  EXPECT_FALSE(hub.Subscribe("org_a", std::nullopt).has_value());
  EXPECT_FALSE(hub.Subscribe("org_a", std::nullopt, "s3").has_value());
  EXPECT_EQ(hub.total(), 8);

  auto newest = hub.Subscribe("org_a", Keys{{"logs"}}, "s2");
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(hub.total(), 8);
  EXPECT_TRUE(subs[1].updates->closed());  // s2's oldest
  for (int i : {0, 2, 3, 4, 5, 6, 7}) EXPECT_FALSE(subs[i].updates->closed()) << i;
  // Returns without using up the ten seconds, since a closed queue satisfies the wait at once.
  EXPECT_FALSE(subs[1].updates->Wait(base::Context::Background(), 10 * base::kSecond));
  hub.Publish("org_a", "logs");
  EXPECT_FALSE(subs[1].updates->TryTake());  // no longer subscribed
  EXPECT_TRUE(newest->updates->TryTake());
  subs[1].Cancel();  // the closed stream's own cancel changes nothing
  EXPECT_EQ(hub.total(), 8);

  // The overall limit: a full hub makes room from the session's oldest
  // stream in the same organization.
  RefreshHub full;
  std::vector<RefreshSubscription> many;
  // Only one of the 256 has a session: position 5 * 8 + 3 = 43, in "org_5".
  for (int org = 0; org < 32; ++org) {
    for (int i = 0; i < 8; ++i) {
      many.push_back(std::move(*full.Subscribe("org_" + std::to_string(org), std::nullopt,
                                               org == 5 && i == 3 ? "s1" : "")));
    }
  }
  // "s1" has a subscription, but not in this organization, and room is not made across
  // organizations.
  EXPECT_FALSE(full.Subscribe("org_6", std::nullopt, "s1").has_value());
  auto taken = full.Subscribe("org_5", std::nullopt, "s1");
  EXPECT_TRUE(taken.has_value());
  EXPECT_TRUE(many[5 * 8 + 3].updates->closed());
  // One closed and one added: the total stays at the limit.
  EXPECT_EQ(full.total(), 256);
}

TEST(RefreshHubTest, WakesMatchingSubscribersOnce) {
  RefreshHub hub;
  // The repeated "logs" collapses in the key set.
  auto logs_traces = *hub.Subscribe("org_a", Keys{{"logs", "traces", "logs"}});
  auto everything = *hub.Subscribe("org_a", std::nullopt);
  auto incidents = *hub.Subscribe("org_a", Keys{{"incidents"}});
  // An empty list is not the same as no list: this subscriber listens to no key.
  auto empty = *hub.Subscribe("org_a", Keys{std::vector<std::string>{}});
  auto other_org = *hub.Subscribe("org_b", std::nullopt);

  hub.Publish("org_a", "traces");
  hub.Publish("org_a", "traces");
  EXPECT_TRUE(logs_traces.updates->TryTake());
  EXPECT_FALSE(logs_traces.updates->TryTake());  // two publications, one wake-up
  EXPECT_TRUE(everything.updates->TryTake());
  EXPECT_FALSE(incidents.updates->TryTake());
  EXPECT_FALSE(empty.updates->TryTake());
  EXPECT_FALSE(other_org.updates->TryTake());

  // The empty key reaches even the subscriber with no keys.
  hub.Publish("org_a", "");
  EXPECT_TRUE(empty.updates->TryTake());
  EXPECT_TRUE(incidents.updates->TryTake());
  hub.Publish("org_none", "logs");  // no subscribers: nothing happens
}

TEST(RefreshHubTest, SignalsInvalidateBeforeWaking) {
  std::vector<std::string> calls;
  RefreshUpdates* updates = nullptr;
  // The pointer is still null here and is read only when the invalidator runs, so nothing may
  // publish a signal key before it is set below.
  RefreshHub hub([&](std::string_view org, std::string_view signal) {
    // No wake-up of this publication yet when the cache is invalidated
    // ("woken" is the previous publication's).
    calls.push_back(std::string(org) + " " + std::string(signal) + (updates->TryTake() ? " woken" : ""));
  });
  auto sub = *hub.Subscribe("org_a", std::nullopt);
  updates = sub.updates.get();
  hub.Publish("org_a", "incidents");
  // "incidents" is not a signal key: it wakes the subscriber but skips the invalidator.
  EXPECT_TRUE(calls.empty());
  // Also clears the flag, which is why "org_a logs" below comes without "woken". Each later signal
  // finds the wake-up left by the one before it.
  EXPECT_TRUE(updates->TryTake());
  for (const char* signal : {"logs", "metrics", "traces", "deployments"}) hub.Publish("org_a", signal);
  EXPECT_EQ(calls, (std::vector<std::string>{"org_a logs", "org_a metrics woken", "org_a traces woken",
                                             "org_a deployments woken"}));
}

TEST(RefreshHubTest, ConcurrentPublishersAndWaiters) {
  RefreshHub hub;
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop) hub.Publish("org_a", "logs");
  });
  std::vector<std::thread> readers;
  std::atomic<int> woken{0};
  // Four readers hold at most one subscription each, well under the limit of 8 for the
  // organization.
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto sub = hub.Subscribe("org_a", Keys{{"logs"}});
        if (!sub) continue;
        // The subscription ends with each pass, so 4 * 50 = 200 are taken and given back, and the
        // total must return to 0.
        if (sub->updates->Wait(base::Context::Background(), base::kSecond)) ++woken;
      }
    });
  }
  for (auto& t : readers) t.join();
  // Set only after the readers have finished, because their waits depend on the publisher still
  // running.
  stop = true;
  publisher.join();
  EXPECT_GT(woken.load(), 0);
  EXPECT_EQ(hub.total(), 0);

  // A done context ends a wait at once.
  auto sub = *hub.Subscribe("org_a", std::nullopt);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait starts, so no later notification is needed: the first check of the
  // context ends it.
  cancel();
  EXPECT_FALSE(sub.updates->Wait(ctx, 10 * base::kSecond));
}

}  // namespace
}  // namespace skelmir::httpserver
