/*
 * Checks the key digest against hand-written JSON, and the materializer for shared builds,
 * invalidation, failed builds, cancelled waiters and expiry. Most materializer tests use a
 * hand-driven scheduler, so expiry happens when the test fires it and not by the clock; the last
 * one runs a real timer. Build counts show whether a call was served from the stored result or had
 * to build again.
 */
#include "httpserver/observed_materializer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "query/parse.h"

namespace skelmir::httpserver {
namespace {

// Timers that fire only when the test says so. Stopped timers keep their
// callback in `stale` so a test can run one late, as a timer thread that
// was already firing would.
class ManualTimers final : public TimerScheduler {
 public:
  uint64_t Start(base::Duration delay, std::function<void()> fire) override {
    std::lock_guard<std::mutex> lock(mu);
    // Ids start at 1, so no timer gets the 0 that the materializer's armed id holds before it is
    // set.
    pending[++next] = {delay, std::move(fire)};
    return next;
  }
  void Stop(uint64_t timer) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = pending.find(timer);
    if (it == pending.end()) return;
    stale[timer] = std::move(it->second.second);
    pending.erase(it);
  }
  void FireAll() {
    std::map<uint64_t, std::pair<base::Duration, std::function<void()>>> due;
    {
      // The timers are moved out and run after mu is released. The materializer calls Start and
      // Stop while holding its own lock, and the callbacks take that lock, so firing under mu
      // would take the two in opposite order.
      std::lock_guard<std::mutex> lock(mu);
      due.swap(pending);
    }
    for (auto& [id, timer] : due) timer.second();
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu);
    return pending.size();
  }

  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, std::pair<base::Duration, std::function<void()>>> pending;
  std::map<uint64_t, std::function<void()>> stale;
};

constexpr base::Duration kGrace = 30 * base::kSecond;

// The row count serves as a mark by which a test can recognise the result it got back.
query::Result Rows(int64_t n) {
  query::Result r;
  r.stats.matched_rows = n;
  return r;
}

struct Counter {
  std::atomic<int> builds{0};
  // The returned function captures this, so the Counter must outlive each use of it. Only runs of
  // the function count, not calls to Query.
  ObservedMaterializer::Build Build(int64_t rows = 1) {
    return [this, rows](const base::Context&) -> base::Result<query::Result> {
      ++builds;
      return Rows(rows);
    };
  }
};

TEST(ObservedQueryKeyTest, DigestOfTheIdentityText) {
  storage::SavedQuery q;
  q.id = "q";
  q.revision = 3;
  q.ast = *query::Parse("logs | where level == \"error\" | limit 20", 1000);
  ObservedScope scope{"o", "", "", "", false};
  // Project, environment and service are empty in this scope, so the expected text has no members
  // for them; the full scope below has all three.
  std::string text = R"({"version":1,"id":"q","revision":3,"ast":)" + q.ast.ToJson() +
                     R"(,"scope":{"organization_id":"o","sensitive":false}})";
  EXPECT_EQ(*ObservedQueryKey(scope, q), base::Sha256Hex(text));

  ObservedScope full{"o", "p", "e", "s", true};
  std::string full_text = R"({"version":1,"id":"q","revision":3,"ast":)" + q.ast.ToJson() +
                          R"(,"scope":{"organization_id":"o","project_id":"p","environment_id":"e",)"
                          R"("service_id":"s","sensitive":true}})";
  EXPECT_EQ(*ObservedQueryKey(full, q), base::Sha256Hex(full_text));

  storage::SavedQuery next = q;
  next.revision = 4;
  ObservedScope other_project{"o", "p2", "", "", false};
  ObservedScope sensitive{"o", "", "", "", true};
  // The base key plus one change each of revision (3 to 4), project (none to p2) and sensitivity
  // must give four different digests; a set would merge equal ones.
  std::set<std::string> keys = {*ObservedQueryKey(scope, q), *ObservedQueryKey(scope, next),
                                *ObservedQueryKey(other_project, q), *ObservedQueryKey(sensitive, q)};
  EXPECT_EQ(keys.size(), 4u);
}

TEST(ObservedMaterializerTest, ManyViewersOneBuild) {
  ManualTimers timers;
  ObservedMaterializer m(kGrace, &timers);
  std::atomic<int> builds{0};
  // Lets the build wait for all 16 viewers, so that they overlap it. The wait is bounded at 2000
  // sleeps of 1 ms, so a missing viewer cannot hang the test.
  std::atomic<int> arrived{0};
  auto build = [&](const base::Context&) -> base::Result<query::Result> {
    ++builds;
    // Hold the build until every viewer is asking (or a moment passed).
    for (int i = 0; i < 2000 && arrived < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Rows(7);
  };
  std::vector<std::thread> viewers;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    viewers.emplace_back([&] {
      // Counted before Query, since a viewer blocked inside it could not report its arrival. One
      // that reaches Query after the build finds the stored result, so the count stays at 1 either
      // way.
      ++arrived;
      auto r = m.Query(base::Context::Background(), "k", "org_a", "logs", build);
      if (r && r->stats.matched_rows == 7) ++good;
    });
  }
  for (auto& t : viewers) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(good.load(), 16);
}

TEST(ObservedMaterializerTest, InvalidationAndFailuresAreNotCached) {
  ManualTimers timers;
  ObservedMaterializer m(kGrace, &timers);
  Counter c;
  // An invalidation during the build: the caller gets its result, nothing
  // is stored.
  auto overtaken = m.Query(base::Context::Background(), "k", "org_a", "logs",
                           [&](const base::Context&) -> base::Result<query::Result> {
                             ++c.builds;
                             // Works from inside a build only because Query has released its lock
                             // by then; Invalidate takes the same one.
                             m.Invalidate("org_a", "logs");
                             return Rows(1);
                           });
  ASSERT_TRUE(overtaken.has_value());
  // The build began at generation 0 and ended at 1, so nothing was stored and the next Query has
  // to build, making two.
  EXPECT_EQ(m.Generation("org_a", "logs"), 1u);
  ASSERT_TRUE(m.Query(base::Context::Background(), "k", "org_a", "logs", c.Build()).has_value());
  EXPECT_EQ(c.builds.load(), 2);
  // Now stored: other organizations and signals leave it valid.
  m.Invalidate("org_b", "logs");
  m.Invalidate("org_a", "metrics");
  ASSERT_TRUE(m.Query(base::Context::Background(), "k", "org_a", "logs", c.Build()).has_value());
  EXPECT_EQ(c.builds.load(), 2);
  // This pair matches the entry, so its result is dropped and the third build follows.
  m.Invalidate("org_a", "logs");
  ASSERT_TRUE(m.Query(base::Context::Background(), "k", "org_a", "logs", c.Build()).has_value());
  EXPECT_EQ(c.builds.load(), 3);

  // A failed build is the caller's error and leaves nothing behind.
  auto failed = m.Query(base::Context::Background(), "f", "org_a", "logs",
                        [](const base::Context&) -> base::Result<query::Result> {
                          return base::Fail("raw segment unreadable");
                        });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "raw segment unreadable");
  ASSERT_TRUE(m.Query(base::Context::Background(), "f", "org_a", "logs", c.Build()).has_value());
  // The failing function does not touch the counter, so the step from 3 to 4 is the retry on key
  // "f". A stored failure would have left it at 3.
  EXPECT_EQ(c.builds.load(), 4);
}

TEST(ObservedMaterializerTest, WaiterWhoseContextEnds) {
  ManualTimers timers;
  ObservedMaterializer m(kGrace, &timers);
  std::atomic<bool> release{false}, started{false};
  std::thread builder([&] {
    (void)m.Query(base::Context::Background(), "k", "org_a", "logs",
                  [&](const base::Context&) -> base::Result<query::Result> {
                    started = true;
                    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return Rows(1);
                  });
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // cancel is a structured binding, which a lambda cannot capture directly before C++20, hence the
  // copy under the same name.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  Counter c;
  // The builder is already inside its build, so this call has to wait, and only the cancelled
  // context can end that wait.
  auto waited = m.Query(ctx, "k", "org_a", "logs", c.Build());
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled));
  // The waiter left with its context's error and did not start a build of its own.
  EXPECT_EQ(c.builds.load(), 0);
  // The builder spins until this is set, so it must come before the join.
  release = true;
  builder.join();
  canceller.join();
}

TEST(ObservedMaterializerTest, LeasesAndExpiry) {
  ManualTimers timers;
  ObservedMaterializer m(kGrace, &timers);
  Counter c;
  // Nobody leases: the entry goes `grace` after the build.
  ASSERT_TRUE(m.Query(base::Context::Background(), "k", "org_a", "logs", c.Build()).has_value());
  ASSERT_EQ(timers.Pending(), 1u);
  EXPECT_EQ(timers.pending.begin()->second.first, kGrace);
  timers.FireAll();
  EXPECT_EQ(m.size(), 0u);

  // Acquire, release, acquire again within the grace: entry and result
  // survive, the timer is stopped.
  ObservedLease lease = m.Acquire("k", "org_a", "logs");
  ASSERT_TRUE(m.Query(base::Context::Background(), "k", "org_a", "logs", c.Build()).has_value());
  // The build ended while a lease was held, so it armed no timer; the Release below does.
  EXPECT_EQ(timers.Pending(), 0u);
  lease.Release();
  lease.Release();  // once only
  EXPECT_EQ(timers.Pending(), 1u);
  ObservedLease again = m.Acquire("k", "org_a", "logs");
  EXPECT_EQ(timers.Pending(), 0u);
  ASSERT_TRUE(m.Query(base::Context::Background(), "k", "org_a", "logs", c.Build()).has_value());
  EXPECT_EQ(c.builds.load(), 2);
  // A timer that had already fired runs late: the re-leased entry stays.
  ASSERT_EQ(timers.stale.size(), 1u);
  // The stopped timer has id 2, while the entry's expiry was cleared by the second Acquire. An
  // empty optional equals no id, so the callback returns.
  timers.stale.begin()->second();
  EXPECT_EQ(m.size(), 1u);

  // Two leases: releasing one twice keeps the other.
  ObservedLease second = m.Acquire("k", "org_a", "logs");
  again.Release();
  again.Release();
  // One of two references is left. Had the repeated Release counted, it would have reached zero
  // and armed a timer.
  EXPECT_EQ(timers.Pending(), 0u);
  second.Release();
  EXPECT_EQ(timers.Pending(), 1u);
  // Released again after the stale timer: still only the current timer
  // removes the entry.
  for (auto& [id, fire] : timers.stale) fire();
  // With no lease and no build left, only the id protects the entry here: the stale timer is 2 and
  // the current one is 3.
  EXPECT_EQ(m.size(), 1u);
  timers.FireAll();
  EXPECT_EQ(m.size(), 0u);
}

TEST(ObservedMaterializerTest, RealTimerRemovesUnleasedEntry) {
  // No scheduler is passed, so the materializer creates its own, and the entry must go without
  // help from the test.
  ObservedMaterializer m(20 * base::kMillisecond);
  Counter c;
  ASSERT_TRUE(m.Query(base::Context::Background(), "k", "org_a", "logs", c.Build()).has_value());
  // Polls for removal, leaving early on success; the bound turns a timer that never fires into a
  // failed check instead of a hang.
  for (int i = 0; i < 2000 && m.size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(m.size(), 0u);
}

}  // namespace
}  // namespace skelmir::httpserver
