/*
 * Opens live event streams over real connections and checks who is refused, which signals wake
 * which view, and that slots and leases are given back. The fixture owns the refresh hub and the
 * observed materializer and hands them to the server, so a test can publish a signal directly or
 * through an ingested batch and then read the resulting event from the client. The hub's
 * subscriber total and the count of started expiry timers show what the server still holds.
 * Streams end on server threads, so a test waits for the total before it relies on a freed slot.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/url_query.h"
#include "httpcore/client.h"
#include "httpserver/expiry_timer.h"
#include "httpserver/live_view.h"
#include "httpserver/observed_materializer.h"
#include "httpserver/page_testutil.h"
#include "httpserver/refresh_hub.h"

namespace skelmir::httpserver::testing {
namespace {

// The exact bytes expected on the wire, written out again because the server's constants are
// private to its source. The blank line at the end is what ReadUntil looks for as the end of an
// event.
constexpr char kReady[] = "event: ready\ndata: {}\n\n";
constexpr char kRefresh[] = "event: refresh\ndata: {}\n\n";

// Counts the expiry timers the materializer starts: one per entry whose
// last lease was released.
class CountingTimers final : public TimerScheduler {
 public:
  // The callback is dropped, so no entry expires by time during a test. The identifiers start at
  // 1. The lock is needed because leases are released on server threads while the test reads the
  // count.
  uint64_t Start(base::Duration, std::function<void()>) override {
    std::lock_guard lock(mu_);
    return ++started_;
  }
  // Does not lower the count: started() tells how many timers were ever started, not how many are
  // running.
  void Stop(uint64_t) override {}
  uint64_t started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  uint64_t started_ = 0;
};

class LiveEventsTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    materializer_ = std::make_unique<ObservedMaterializer>(30 * base::kSecond, &timers_);
    // The hub reports signals to the materializer through this callback, which reads materializer_
    // when it is called. The materializer therefore has to outlive the hub.
    hub_ = std::make_unique<RefreshHub>([this](std::string_view org, std::string_view signal) {
      materializer_->Invalidate(org, signal);
    });
    // Comes last because the options carry raw pointers to the two objects made above.
    Restart(LiveOptions());
  }

  Options LiveOptions() {
    Options options = ValidOptions();
    // One hub fills both roles. Events subscribes through live_refresh, so a signal given to any
    // other hub would not reach the streams.
    options.refresh = hub_.get();
    options.live_refresh = hub_.get();
    options.observed = materializer_.get();
    return options;
  }

  // Opens a stream that must start: checks the head and the ready event.
  httpcore::Client Open(const Browser& browser, const std::string& query) {
    auto client = httpcore::Client::Connect(port());
    // EXPECT is used throughout this helper because the ASSERT macros return without a value and
    // so do not compile in a function that returns a client.
    EXPECT_TRUE(client.has_value());
    EXPECT_TRUE(client
                    ->SendRaw("GET /app/events?" + query + " HTTP/1.1\r\nHost: x\r\nCookie: " +
                              browser.cookie + "\r\n\r\n")
                    .has_value());
    // Reads the head alone, since the body of an event stream has no end to wait for.
    auto head = client->ReadHead();
    EXPECT_TRUE(head.has_value());
    if (head) {
      EXPECT_EQ(head->status, 200) << query;
      EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream; charset=utf-8");
      EXPECT_EQ(head->headers.Get("Cache-Control"), "no-store");
      EXPECT_EQ(head->headers.Get("X-Accel-Buffering"), "no");
      // The length cannot be known in advance, and a client that was given one would stop reading
      // there.
      EXPECT_FALSE(head->headers.Has("Content-Length"));
    }
    // Events subscribes and takes its leases before the stream starts writing. Once the ready
    // event is here, a test can publish at once without losing the signal, and can check the hub
    // and the materializer without waiting.
    auto ready = client->ReadUntil("\n\n");
    EXPECT_TRUE(ready.has_value());
    EXPECT_EQ(ready.value_or(""), kReady);
    return std::move(*client);
  }

  // Waits until the hub holds `n` subscribers (streams end asynchronously).
  bool WaitSubscribers(int n) {
    // The total covers all organizations, so n has to include the streams of other users. The
    // deadline turns a slot that is never freed into a failed check instead of a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hub_->total() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A source scope inside the browser's organization.
  static model::Scope SourceScope(const Browser& b) {
    return model::Scope{b.organization_id, "proj-live-1", "env-live-1", "svc-live-1"};
  }

  static std::string Query(const Browser& b, const std::string& view) {
    // The view is escaped here, while further keys are appended by the callers as raw text
    // beginning with an ampersand.
    return "organization=" + b.organization_id + "&view=" + base::QueryEscape(view);
  }

  // A dashboard of the browser's organization with one local widget per
  // query text.
  storage::Dashboard AddDashboard(const Browser& b, const std::string& slug,
                                  const std::vector<std::string>& queries, bool inherit = false) {
    storage::DashboardInput input;
    input.organization_id = b.organization_id;
    input.slug = slug;
    input.name = "Dashboard " + slug;
    // Creates the empty list first; the loop below reaches the panels through this optional value.
    input.panels.emplace();
    for (const std::string& text : queries) {
      storage::DashboardPanel panel;
      // The size is read before the panel is added, so the first widget is called Widget 1 and the
      // second Widget 2.
      panel.title = "Widget " + std::to_string(input.panels->size() + 1);
      panel.visualization = "table";
      panel.query_kind = "local";
      panel.query = text;
      panel.inherit_filters = inherit;
      input.panels->push_back(panel);
    }
    input.actor_user_id = b.user_id;
    auto saved = store_->SaveDashboard(base::Context(), input, base::RealClock().Now().UTC());
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return saved.value_or(storage::Dashboard{});
  }

  // Members are destroyed in reverse order: the hub, whose callback uses the materializer, goes
  // first, then the materializer, which holds a pointer to the timers.
  CountingTimers timers_;
  std::unique_ptr<ObservedMaterializer> materializer_;
  std::unique_ptr<RefreshHub> hub_;
};

TEST_F(LiveEventsTest, RefusesBeforeSubscribing) {
  Browser alice = SignIn("alice");
  Browser bob = SignIn("bob");
  // Lends its widget id to the case that asks for board with a widget of a different dashboard.
  storage::Dashboard other = AddDashboard(alice, "other", {"logs | limit 5"});
  AddDashboard(alice, "board", {"logs | limit 5"});
  const std::string org = "organization=" + alice.organization_id;
  struct Case {
    std::string query;
    const Browser* who;
    int status;
    std::string title;
  };
  const std::string required = "organization and view are required";
  // The cases follow the order of the checks in Events: principal, query, organization, view,
  // permission. Bob's two requests are valid up to the last step, which is why they get 403 and
  // not 400.
  std::vector<Case> cases = {
      {org + "&view=overview", nullptr, 401, "authentication required"},
      {"view=overview", &alice, 400, required},
      {org, &alice, 400, required},
      {org + "&view=overview&view=incidents", &alice, 400, required},
      {org + "&view=overview&widgets=a&widgets=b", &alice, 400, required},
      {org + "&view=overview&window=1h&window=2h", &alice, 400, required},
      {org + "&view=overview&bogus=1", &alice, 400, required},
      {org + "&view=overview&x=%zz", &alice, 400, required},
      {"organization=org_missing&view=overview", &alice, 400, "invalid organization"},
      {"organization=&view=overview", &alice, 400, "invalid organization"},
      {org + "&view=explore.bogus", &alice, 400, "invalid live view"},
      {org + "&view=explore.", &alice, 400, "invalid live view"},
      {org + "&view=Overview", &alice, 400, "invalid live view"},
      {org + "&view=dashboard.", &alice, 400, "invalid live view"},
      {org + "&view=dashboard.missing", &alice, 400, "invalid live view"},
      {org + "&view=dashboard.board&widgets=" + other.panels[0].id, &alice, 400, "invalid live view"},
      {org + "&view=explore.logs", &bob, 403, "live view access denied"},
      {org + "&view=incidents", &bob, 403, "live view access denied"},
  };
  for (const Case& c : cases) {
    httpcore::ClientResponse res = Get("/app/events?" + c.query, c.who ? *c.who : Browser{});
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.query;
  }
  // The refusals above happen before Subscribe, so none of them may have taken a slot, even for a
  // moment that outlasts its answer.
  EXPECT_EQ(hub_->total(), 0);

  // Without a hub there is no capacity at all.
  Options no_hub = LiveOptions();
  // This check comes after the permission check in Events, so the request has to be one that alice
  // may make; otherwise it would end in 403.
  no_hub.live_refresh = nullptr;
  Restart(no_hub);
  httpcore::ClientResponse res = Get("/app/events?" + Query(alice, "overview"), alice);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, Problem("live refresh capacity reached", 503));
}

TEST_F(LiveEventsTest, RefreshesWithinASecondOfAnAcceptedBatch) {
  Browser alice = SignIn("alice");
  // The source lies in alice's organization, because a batch wakes the streams of the organization
  // its source belongs to.
  auto credential = store_->CreateSource(base::Context(), "src-live-1",
                                         SourceScope(alice));
  ASSERT_TRUE(credential.has_value()) << credential.error().message();
  httpcore::Client overview = Open(alice, Query(alice, "overview"));
  httpcore::Client logs = Open(alice, Query(alice, "explore.logs") + "&window=1h");
  httpcore::Client metrics = Open(alice, Query(alice, "explore.metrics"));

  auto accepted = Do(FramedRequest(*credential, Frame(LogBatch("src-live-1", "app", 1))));
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  for (httpcore::Client* stream : {&overview, &logs}) {
    // The timeout is the promise in the test's name: the event has to arrive within 1000
    // milliseconds.
    auto refresh = stream->ReadUntil("\n\n", 1000);
    ASSERT_TRUE(refresh.has_value()) << refresh.error().message();
    EXPECT_EQ(*refresh, kRefresh);
  }
  // Silence can only be shown by waiting. A log batch must leave the metrics view asleep, so 200
  // milliseconds without an event count as proof.
  EXPECT_FALSE(metrics.ReadUntil("\n\n", 200).has_value());

  // Incidents reach the incidents view and the overview, not Explore.
  httpcore::Client incidents = Open(alice, Query(alice, "incidents"));
  hub_->Publish(alice.organization_id, "incidents");
  EXPECT_EQ(incidents.ReadUntil("\n\n", 1000).value_or(""), kRefresh);
  EXPECT_EQ(overview.ReadUntil("\n\n", 1000).value_or(""), kRefresh);
  EXPECT_FALSE(logs.ReadUntil("\n\n", 200).has_value());
}

TEST_F(LiveEventsTest, PublicationsInABurstCoalesce) {
  Browser alice = SignIn("alice");
  httpcore::Client stream = Open(alice, Query(alice, "explore.traces"));
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) hub_->Publish(alice.organization_id, "traces");
  // The loop ends at the first 300 milliseconds without an event. At least one refresh must come,
  // or the burst was lost; the upper bound is 200 / 10 = 20.
  int refreshes = 0;
  while (stream.ReadUntil("\n\n", 300).has_value()) ++refreshes;
  EXPECT_GE(refreshes, 1);
  // The stream is woken once per pass, not per publication. How many passes
  // a burst spans depends on scheduling, so only the order of magnitude is
  // checked here; the hub's own test pins one wake-up for a burst.
  EXPECT_LE(refreshes, kBurst / 10);
}

TEST_F(LiveEventsTest, KeepsAliveAtTheConfiguredRate) {
  Options options = LiveOptions();
  // Beats are due 50, 100 and 150 milliseconds after the start. One written at 60 leaves the next
  // at 100, so small delays do not add up; one written at 170 finds 100 already past and puts the
  // next at 220. The generous read timeout keeps a slow machine from failing the test.
  options.live_keepalive = 50 * base::kMillisecond;
  Restart(options);
  Browser alice = SignIn("alice");
  httpcore::Client stream = Open(alice, Query(alice, "overview"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(stream.ReadUntil("\n\n", 1000).value_or(""), ": keepalive\n\n");
}

TEST_F(LiveEventsTest, EightStreamsPerOrganizationAndTheSessionsNewestTakesTheOldestSlot) {
  Browser alice = SignIn("alice");
  // The same user with a second session. Slots are taken over within a session, so being the same
  // person is not enough.
  Browser alice_elsewhere = SignInAgain(alice, "alice");
  Browser bob = SignIn("bob");
  std::vector<httpcore::Client> open;
  for (int i = 0; i < 8; ++i) open.push_back(Open(alice, Query(alice, "overview")));
  httpcore::Client other = Open(bob, Query(bob, "overview"));
  // Eight streams of alice's organization and one of bob's, which shows that the limit of eight is
  // not shared between organizations.
  ASSERT_TRUE(WaitSubscribers(9));

  // A session without a stream in the full organization is refused.
  httpcore::ClientResponse refused = Get("/app/events?" + Query(alice, "incidents"), alice_elsewhere);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, Problem("live refresh capacity reached", 503));

  // The session's ninth stream ends its oldest and takes the slot; the
  // others stay open.
  open.push_back(Open(alice, Query(alice, "incidents")));
  EXPECT_TRUE(open.front().PeerClosed());
  EXPECT_FALSE(open[1].PeerClosed(100));
  // One stream went and one came, so the total is unchanged. The new incidents stream is now
  // open[8].
  EXPECT_EQ(hub_->total(), 9);
  // The next one ends the second oldest, not the newest.
  open.push_back(Open(alice, Query(alice, "overview")));
  EXPECT_TRUE(open[1].PeerClosed());
  EXPECT_FALSE(open[8].PeerClosed(100));
  // Signals incidents because open[8] is the stream with that view; its refresh proves that it
  // still holds its subscription and not just an open connection.
  hub_->Publish(alice.organization_id, "incidents");
  EXPECT_EQ(open[8].ReadUntil("\n\n", 1000).value_or(""), kRefresh);

  // A stream whose client leaves frees its slot for any session.
  open.erase(open.begin() + 2);
  ASSERT_TRUE(WaitSubscribers(8));
  httpcore::Client elsewhere = Open(alice_elsewhere, Query(alice, "overview"));
  EXPECT_EQ(hub_->total(), 9);
}

TEST_F(LiveEventsTest, ShutdownEndsOpenStreamsAndFreesTheirSlots) {
  Browser alice = SignIn("alice");
  httpcore::Client a = Open(alice, Query(alice, "overview"));
  httpcore::Client b = Open(alice, Query(alice, "explore.logs"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener_->Shutdown(20 * base::kSecond).has_value());
  // Far below the 20 seconds allowed: the streams must end because shutdown ends their context,
  // not because the allowance runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // Read without waiting, so the slots have to be free by the time Shutdown returns.
  EXPECT_EQ(hub_->total(), 0);
  EXPECT_TRUE(a.PeerClosed());
  EXPECT_TRUE(b.PeerClosed());
}

TEST_F(LiveEventsTest, DashboardViewListensToItsVisibleWidgetsSignals) {
  Browser alice = SignIn("alice");
  storage::Dashboard board =
      AddDashboard(alice, "board", {"logs | limit 5", "metrics | limit 5", "logs | limit 9"});
  ASSERT_EQ(board.panels.size(), 3u);
  // Panels 0 and 2 hold the logs queries; panel 1, the metrics one, is left out.
  const std::string logs_widgets = board.panels[0].id + "," + board.panels[2].id;

  httpcore::Client logs_only = Open(alice, Query(alice, "dashboard.board") + "&widgets=" + logs_widgets);
  // An empty list of widgets does not mean none: this stream is woken by the metrics widget as
  // well.
  httpcore::Client all = Open(alice, Query(alice, "dashboard.board") + "&widgets=");
  hub_->Publish(alice.organization_id, "metrics");
  EXPECT_EQ(all.ReadUntil("\n\n", 1000).value_or(""), kRefresh);
  EXPECT_FALSE(logs_only.ReadUntil("\n\n", 200).has_value());
  hub_->Publish(alice.organization_id, "logs");
  EXPECT_EQ(logs_only.ReadUntil("\n\n", 1000).value_or(""), kRefresh);

  // An empty id in the middle, a repeated id, an empty id at the end and an unknown id. The list
  // is refused as a whole rather than reduced to its valid part.
  for (const std::string& widgets :
       {board.panels[0].id + ",," + board.panels[2].id, board.panels[0].id + "," + board.panels[0].id,
        board.panels[0].id + ",", std::string("widget_unknown")}) {
    httpcore::ClientResponse res =
        Get("/app/events?" + Query(alice, "dashboard.board") + "&widgets=" + widgets, alice);
    EXPECT_EQ(res.status, 400) << widgets;
    EXPECT_EQ(res.body, Problem("invalid live view", 400)) << widgets;
  }
}

TEST_F(LiveEventsTest, DashboardViewLeasesItsObservedLogWidgetsUntilItEnds) {
  Browser alice = SignIn("alice");
  ASSERT_TRUE(store_->CreateSource(base::Context(), "src-observed", SourceScope(alice))
                  .has_value());
  ASSERT_TRUE(store_->ConfigureObservedStreams(base::Context(), {{"src-observed", "app", "logs"}}).has_value());
  // Two logs widgets (two keys: the widget is part of the key) and one of
  // metrics (none).
  AddDashboard(alice, "observed", {"logs | limit 5", "logs | limit 5", "metrics | limit 5"}, true);
  {
    httpcore::Client stream = Open(alice, Query(alice, "dashboard.observed") + "&window=6h");
    // Both entries exist as soon as Open returns, and no expiry timer may run while the stream
    // holds their leases.
    EXPECT_EQ(materializer_->size(), 2u);
    EXPECT_EQ(timers_.started(), 0u);
  }
  // LiveStream::Close releases the leases before it cancels the subscription. Once the hub counts
  // zero, the timers have therefore been started, and the next check needs no wait of its own.
  ASSERT_TRUE(WaitSubscribers(0));
  EXPECT_EQ(timers_.started(), 2u);  // each lease released once

  // Filter values the widgets cannot take: nothing is left behind.
  httpcore::ClientResponse bad =
      Get("/app/events?" + Query(alice, "dashboard.observed") + "&window=forever", alice);
  // The window passes the view check and fails when the leases are taken, hence 503 and not 400.
  // By then the stream has subscribed, so the zero total below shows that the subscription was
  // cancelled on the way out.
  EXPECT_EQ(bad.status, 503);
  EXPECT_EQ(bad.body, Problem("observed materialization unavailable", 503));
  EXPECT_EQ(hub_->total(), 0);
  // Still the two timers of the first stream: the failed request released no entry of its own.
  EXPECT_EQ(timers_.started(), 2u);
}

}  // namespace
}  // namespace skelmir::httpserver::testing
