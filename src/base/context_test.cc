/*
 * Exercises cancellation, deadlines and completion callbacks on contexts that start from
 * Context::Background() and are narrowed by WithCancel, WithTimeout and WithDeadline. Those three
 * each yield a context and a cancel function, and ending a context also ends the ones derived from
 * it. Err() holds a value while the context is live and an error once it is done, so has_value()
 * being true means no error. Tests that depend on timing use wide upper bounds, which tell a
 * wakeup from a hang without failing on a slow machine.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace skelmir::base {
namespace {

using std::chrono::steady_clock;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(kMillisecond));
  bool ran = false;
  DoneRegistration reg = ctx.OnDone([&] { ran = true; });
  // False although the callback never ran, so a false result from Stop() does not by itself prove
  // that it did.
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(SleepFor(ctx, kMillisecond).has_value());
}

TEST(ContextTest, CancelEndsTheContextAndItsDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The hour is far longer than the test, so only the cancelled child can end this context.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, kHour);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  cancel_child();  // idempotent
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  // Asserted rather than expected, so that error() is read only when there is an error to read.
  ASSERT_FALSE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(grandchild.Err().error(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().error().message(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(sibling.Err().error(), ErrCanceled));
  // A child made from a context that is already done is done at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(ContextTest, DeadlineEndsContextAndFiresCallbacksWithoutPolling) {
  // Taken before the context exists, so the elapsed time measured below cannot come out shorter
  // than the 20 ms timeout.
  auto start = steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kMillisecond);
  // Atomic because the callback may set it on another thread while this one polls.
  std::atomic<bool> fired{false};
  DoneRegistration reg = ctx.OnDone([&] { fired = true; });
  // Nobody calls Done(): the timer must end the context by itself.
  while (!fired && steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(fired);
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(20));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
  cancel();  // cancelling afterwards keeps the first reason
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlinesNarrowButNeverWiden) {
  auto start = steady_clock::now();
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), kHour);
  auto [longer, cancel_longer] = WithTimeout(parent, 2 * kHour);
  auto [shorter, cancel_shorter] = WithTimeout(parent, kMinute);
  auto [plain, cancel_plain] = WithCancel(parent);
  ASSERT_TRUE(parent.Deadline().has_value());
  // Asking for two hours under a one-hour parent yields the parent's own deadline, equal to the
  // last tick.
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  // The deadline is counted from slightly after start, so one minute would be too tight a bound.
  // Two minutes leaves slack and is still far below the parent's hour.
  EXPECT_LT(*shorter.Deadline(), start + std::chrono::minutes(2));

  auto [past, cancel_past] = WithDeadline(parent, start - std::chrono::seconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Err().error(), ErrDeadlineExceeded));
  // A child ended by its parent's deadline reports the parent's reason.
  auto [brief, cancel_brief] = WithTimeout(Context::Background(), kMillisecond);
  // This context sets no deadline of its own. The five seconds below only cap the wait, and a true
  // result means the context ended within them.
  auto [under, cancel_under] = WithCancel(brief);
  EXPECT_TRUE(under.WaitFor(5 * kSecond));
  EXPECT_TRUE(Is(under.Err().error(), ErrDeadlineExceeded));
  // Enormous timeouts saturate instead of overflowing.
  auto [forever, cancel_forever] = WithTimeout(Context::Background(), kMaxDuration);
  // Adding kMaxDuration to the current time without a cap would wrap into the past, and the
  // context would already be done here.
  EXPECT_FALSE(forever.Done());
  for (auto* cancel : {&cancel_parent, &cancel_longer, &cancel_shorter, &cancel_plain, &cancel_past,
                       &cancel_brief, &cancel_under, &cancel_forever}) {
    (*cancel)();
  }
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(kMillisecond));
  // The init-capture gives the thread its own copy of the function, and also works where a
  // compiler refuses to capture a structured binding directly.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto start = steady_clock::now();
  Status slept = SleepFor(ctx, kHour);
  canceller.join();
  // The cancel may land before or during the sleep, and either way the one-hour sleep has to be
  // cut short.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), ErrCanceled));
}

TEST(ContextTest, OnDoneRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int first = 0, stopped = 0;
  DoneRegistration keep = ctx.OnDone([&] { ++first; });
  DoneRegistration drop = ctx.OnDone([&] { ++stopped; });
  // True means the callback was withdrawn before it could run.
  EXPECT_TRUE(drop.Stop());
  cancel();
  cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(keep.Stop());  // already ran
  // On a context that is already done, the callback runs before OnDone returns.
  int late = 0;
  DoneRegistration after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // The 50 ms between the two flags is the window in which Stop() has to be called.
  DoneRegistration reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // If Stop() returned without waiting, finished would still be false below.
  reg.Stop();
  // Whatever the callback uses may be freed now: it has returned.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ContextTest, ConcurrentCancelAndRegistrationIsSafe) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread copies root but shares calls by reference, so calls must be atomic and must
      // outlive the joins.
      threads.emplace_back([&, root = root] {
        for (int i = 0; i < 25; ++i) {
          auto [child, cancel_child] = WithCancel(root);
          DoneRegistration reg = child.OnDone([&] { calls++; });
          if (i % 2 == 0) cancel_child();
        }
      });
    }
    cancel_root();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(root.Done());
    // Only an upper bound of 4 threads times 25 callbacks can be checked, since the moment
    // cancel_root() takes effect varies from round to round.
    EXPECT_LE(calls.load(), 100);
  }
}

}  // namespace
}  // namespace skelmir::base
