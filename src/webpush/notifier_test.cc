/*
 * Exercises the notifier against in-memory fakes: option limits, coalescing, drops on a full
 * queue, the outcome of each kind of subscription, and cancellation. The fakes choose their
 * answers by user id, subscription id or endpoint ending and keep logs for the tests to compare.
 * Run works on its own thread, so those logs are read under the fake's mutex, and tests poll with
 * WaitFor instead of assuming timing. Subscription lists and failure switches are set before that
 * thread starts.
 */
#include "webpush/notifier.h"

#include <gtest/gtest.h>

#include <thread>

namespace skelmir::webpush {
namespace {

// Serves the same list for any organization. The mutex covers what the Run thread writes and a
// test reads.
struct FakeStore final : SubscriptionStore {
  std::mutex mu;
  std::vector<storage::PushSubscription> subs;
  bool fail_list = false;
  std::set<std::string> fail_record;  // subscription ids
  std::vector<std::string> deleted;   // "user endpoint"
  std::vector<std::string> recorded;  // "id outcome"
  int lists = 0;

  base::Result<bool> DeletePushSubscription(const base::Context&, std::string_view,
                                            std::string_view user, std::string_view endpoint) override {
    std::lock_guard<std::mutex> lock(mu);
    deleted.push_back(std::string(user) + " " + std::string(endpoint));
    return base::Fail("store is closed");  // ignored by the notifier
  }
  base::Result<std::vector<storage::PushSubscription>> PushSubscriptions(const base::Context&,
                                                                         std::string_view) override {
    std::lock_guard<std::mutex> lock(mu);
    ++lists;
    if (fail_list) return base::Fail("store is closed");
    return subs;
  }
  base::Status RecordPushResult(const base::Context&, std::string_view, std::string_view id,
                                std::string_view outcome, base::Time) override {
    std::lock_guard<std::mutex> lock(mu);
    // Logged before the failure check, so a result that cannot be stored still shows up in
    // `recorded`.
    recorded.push_back(std::string(id) + " " + std::string(outcome));
    if (fail_record.contains(std::string(id))) return base::Fail("push subscription not found");
    return base::Ok();
  }
};

// u_error makes the check itself fail and u_denied is refused; other users are allowed. The empty
// project_id shows that the question is asked for the whole organization.
struct FakeAuthorizer final : Authorizer {
  base::Result<access::Decision> Authorize(const base::Context&, std::string_view user,
                                           const access::Scope& scope, std::string_view permission) override {
    EXPECT_EQ(permission, "incidents.read");
    EXPECT_TRUE(scope.project_id.empty());
    if (user == "u_error") return base::Fail("access store failed");
    access::Decision d;
    d.allowed = user != "u_denied";
    return d;
  }
};

struct FakeSender final : NotificationSender {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // blocks Send until released
  bool inside = false;
  std::vector<std::string> sent;
  base::Status Send(const base::Context&, const Subscription& s) override {
    std::unique_lock<std::mutex> lock(mu);
    // Logged and announced before the wait, so a test can tell that a pass has reached Send while
    // `hold` keeps it there. With `hold` false the wait returns at once.
    sent.push_back(s.endpoint);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (s.endpoint.ends_with("/gone")) return base::Fail(ErrSubscriptionGone);
    if (s.endpoint.ends_with("/fail")) return base::Fail("deliver web push notification");
    return base::Ok();
  }
};

// `endpoint` becomes the last path segment, which FakeSender matches: "gone" yields an endpoint
// ending in "/gone".
storage::PushSubscription Sub(std::string id, std::string user, std::string endpoint) {
  storage::PushSubscription s;
  s.organization_id = "org_a";
  s.id = std::move(id);
  s.user_id = std::move(user);
  s.endpoint = "https://push.example.com/" + endpoint;
  return s;
}

// Runs the notifier on a thread until the returned object is destroyed.
class Running {
 public:
  explicit Running(Notifier& n) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&n, ctx] { n.Run(ctx); });
  }
  // Cancelling comes first, or join would wait for a Run that never returns. Declare this object
  // after the notifier and the fakes, so that it is destroyed before them.
  ~Running() {
    cancel_();
    thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Polls `done` until it holds, evaluating it once per round: some
// conditions enqueue as they test, so a second evaluation would change what
// the test counts.
void WaitFor(const std::function<bool()>& done) {
  bool held = done();
  // At least 1 ms per round, so about five seconds before giving up. The assertion leaves only
  // WaitFor: the test is marked failed but goes on.
  for (int i = 0; i < 5000 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held = done();
  }
  ASSERT_TRUE(held);
}

TEST(NotifierTest, Options) {
  FakeStore store;
  FakeAuthorizer auth;
  FakeSender sender;
  // Just outside both ends of 1 to 1024, and a negative number.
  for (int capacity : {0, 1025, -1}) {
    auto n = Notifier::New(&store, &auth, &sender, capacity);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "web push notifier options are invalid");
  }
  EXPECT_TRUE(Notifier::New(&store, &auth, &sender, 1).has_value());
  EXPECT_TRUE(Notifier::New(&store, &auth, &sender, 1024).has_value());
  EXPECT_FALSE(Notifier::New(nullptr, &auth, &sender, 1).has_value());
}

TEST(NotifierTest, CoalescesAndDropsWhenFull) {
  FakeStore store;
  FakeAuthorizer auth;
  FakeSender sender;
  // Nothing runs yet, so org_a keeps the single queue place: one request is counted, two coalesce,
  // and both for org_b are dropped.
  auto n = *Notifier::New(&store, &auth, &sender, 1);
  EXPECT_TRUE(n->Enqueue("org_a"));
  EXPECT_TRUE(n->Enqueue("org_a"));
  EXPECT_TRUE(n->Enqueue("org_a"));
  EXPECT_FALSE(n->Enqueue("org_b"));
  EXPECT_FALSE(n->Enqueue("org_b"));  // not left pending by the first refusal
  NotifierStats st = n->Stats();
  EXPECT_EQ(st.enqueued, 1u);
  EXPECT_EQ(st.dropped, 2u);
  {
    Running run(*n);
    WaitFor([&] { std::lock_guard<std::mutex> l(store.mu); return store.lists == 1; });
    // The first listing means org_a has left the queue, so org_b now gets the free place.
    WaitFor([&] { return n->Enqueue("org_b") && n->Stats().enqueued == 2; });
    WaitFor([&] { std::lock_guard<std::mutex> l(store.mu); return store.lists == 2; });
  }
}

TEST(NotifierTest, RequestDuringPassAddsNothing) {
  FakeStore store;
  store.subs = {Sub("push_1", "u_ok", "ok")};
  FakeAuthorizer auth;
  FakeSender sender;
  // Held in Send, the pass has taken org_a off the queue but not cleared its mark, which is the
  // state under test.
  sender.hold = true;
  auto n = *Notifier::New(&store, &auth, &sender, 4);
  Running run(*n);
  ASSERT_TRUE(n->Enqueue("org_a"));
  {
    std::unique_lock<std::mutex> lock(sender.mu);
    sender.cv.wait(lock, [&] { return sender.inside; });
  }
  EXPECT_TRUE(n->Enqueue("org_a"));
  EXPECT_EQ(n->Stats().enqueued, 1u);
  {
    std::lock_guard<std::mutex> lock(sender.mu);
    sender.hold = false;
    sender.cv.notify_all();
  }
  // The counter rises before Run clears the mark, so the next request may still be absorbed. That
  // is why it is repeated until `enqueued` reaches 2.
  WaitFor([&] { return n->Stats().delivered == 1; });
  // After the pass the organization can be queued again.
  WaitFor([&] { return n->Enqueue("org_a") && n->Stats().enqueued == 2; });
  WaitFor([&] { return n->Stats().delivered == 2; });
}

TEST(NotifierTest, DeliveryPassOutcomes) {
  FakeStore store;
  store.subs = {Sub("push_1", "u_denied", "denied"), Sub("push_2", "u_error", "error"),
                Sub("push_3", "u_ok", "gone"), Sub("push_4", "u_ok", "fail"),
                Sub("push_5", "u_ok", "lost"), Sub("push_6", "u_ok", "ok")};
  store.fail_record = {"push_5"};
  FakeAuthorizer auth;
  FakeSender sender;
  auto n = *Notifier::New(&store, &auth, &sender, 4);
  Running run(*n);
  ASSERT_TRUE(n->Enqueue("org_a"));
  WaitFor([&] { std::lock_guard<std::mutex> l(store.mu); return store.recorded.size() == 4; });
  // Results are stored before the counters move, so the size of `recorded` is not enough to wait
  // for. push_6 is last in the list, so by now the failures are counted too.
  WaitFor([&] { return n->Stats().delivered == 1; });
  // Declared after `run`, so this lock is released before the destructor of `run` joins the
  // thread.
  std::lock_guard<std::mutex> lock(store.mu);
  EXPECT_EQ(store.deleted, std::vector<std::string>{"u_denied https://push.example.com/denied"});
  EXPECT_EQ(store.recorded, (std::vector<std::string>{"push_3 gone", "push_4 failed", "push_5 sent",
                                                      "push_6 sent"}));
  std::lock_guard<std::mutex> sent_lock(sender.mu);
  EXPECT_EQ(sender.sent.size(), 4u);
  NotifierStats st = n->Stats();
  EXPECT_EQ(st.failed, 4u);  // authorizer error, gone, failed, unrecorded
  EXPECT_EQ(st.delivered, 1u);
}

TEST(NotifierTest, ListingFailureCountsOnceAndCancelEndsRun) {
  FakeStore store;
  store.fail_list = true;
  FakeAuthorizer auth;
  FakeSender sender;
  auto n = *Notifier::New(&store, &auth, &sender, 4);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { n->Run(ctx); });
  ASSERT_TRUE(n->Enqueue("org_a"));
  WaitFor([&] { return n->Stats().failed == 1; });
  cancel();  // Run is waiting for the queue and must return at once
  // This join would hang if cancellation did not end Run.
  t.join();
  EXPECT_EQ(n->Stats().delivered, 0u);
}

}  // namespace
}  // namespace skelmir::webpush
