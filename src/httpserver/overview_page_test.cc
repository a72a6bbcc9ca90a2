#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "httpserver/overview.h"
#include "httpserver/page_testutil.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;
using testing::FormBody;
using testing::FormValue;
using testing::Problem;

// Compares bytes, so needles must be written in their HTML-escaped form.
bool Contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// `n` counts pieces, not bytes: a two-byte character repeated 256 times gives 512 bytes.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The text of the signal card whose element ID is `signal`.
std::string Card(const std::string& html, const std::string& signal) {
  // A missing card gives an empty text, in which no expected fragment can be found.
  size_t start = html.find("<article class=\"signal-card\" id=\"" + signal + "\">");
  if (start == std::string::npos) return "";
  // The second argument is a length, hence the subtraction; the closing tag itself is left out.
  return html.substr(start, html.find("</article>", start) - start);
}

// Always opens an open incident for every due rule.
class MatchingEngine final : public storage::AlertQueryEngine {
 public:
  base::Result<query::Result> Query(const base::Context&, const query::AST&, const query::Scope&,
                                    const query::Budget&, base::Time) override {
    query::Result result;
    // One row without cells is enough: the rules below ask for a single match, and only the number
    // of rows matters.
    result.rows.resize(1);
    return result;
  }
};

// Page fixture whose server reads its time from clock_.
class OverviewPageTest : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // Set before the restart so that the server never runs on the fake clock's initial value.
    // Starting from real time keeps it close to records stamped by the real clock.
    clock_.Set(base::RealClock().Now().UTC());
    Restart(OptionsWithClock());
  }

  Options OptionsWithClock() {
    Options options = testing::ValidOptions();
    // The server holds a pointer, so a later clock_.Set moves its time without another restart.
    options.clock = &clock_;
    return options;
  }

  // Makes `member` a member of `owner`'s organization, with `role` bound
  // there unless it is empty.
  void Join(const Browser& owner, const std::string& username, const Browser& member,
            const std::string& role) {
    base::Context ctx;
    // Membership takes two steps: the owner invites, then the member accepts with the token under
    // their own user ID.
    auto invitation = identity_->organizations().Invite(ctx, owner.organization_id,
                                                        username + "@example.com", owner.user_id,
                                                        base::kHour);
    // A fatal failure in a helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(invitation.has_value()) << invitation.error().message();
    ASSERT_TRUE(identity_->organizations()
                    .AcceptInvitation(ctx, invitation->token, member.user_id)
                    .has_value());
    // Membership and permission are separate: without a grant the user sees the organization
    // listed but may not read its dashboard.
    if (role.empty()) return;
    // Only the organization is filled in, so the role holds for all of it; the last field names
    // who granted it.
    access::Grant grant{"user", member.user_id, role, {owner.organization_id, "", "", ""},
                        owner.user_id};
    ASSERT_TRUE(identity_->access().Grant(ctx, grant).has_value());
  }

  // Returns the new ID, or an empty string after recording a failure.
  std::string SaveQuery(const Browser& owner, const std::string& name, const std::string& text) {
    storage::SavedQueryInput in;
    in.organization_id = owner.organization_id;
    in.name = name;
    in.description = "About " + name;
    in.query = text;
    in.actor_user_id = owner.user_id;
    // Far above the limits of 5 and 10 in the texts that the tests save, so it never decides the
    // outcome.
    in.max_rows = 1000;
    auto saved = store_->SaveQuery(base::Context(), in, clock_.Now());
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return saved ? saved->id : "";
  }

  base::FakeClock clock_;
};

// Covers both sides of the selection: how the query string is read, and whether the user may see
// the organization it names. A lone "?" counts as no query, while a repeated, empty or additional
// key is refused even when the ID in it is right. The two 403 answers differ in text: one is for
// an organization alice does not belong to, the other for one where she is a member without a
// role.
TEST_F(OverviewPageTest, OrganizationSelection) {
  // A browser without a session is sent to sign in before any selection is looked at.
  EXPECT_EQ(Get("/app/", Browser{}).headers.Get("Location"), "/login/");

  Browser alice = SignIn("alice");
  Browser bob = SignIn("bob");
  Join(bob, "alice", alice, "");  // a member of bob's organization without any role

  struct Case {
    std::string query;
    int status;
    std::string problem;  // empty: the page
  };
  const Case cases[] = {
      {"", 200, ""},
      {"?organization=" + alice.organization_id, 200, ""},
      {"?", 200, ""},
      {"?organization=", 400, "invalid organization selection"},
      {"?organization", 400, "invalid organization selection"},
      {"?organization=" + alice.organization_id + "&organization=" + alice.organization_id, 400,
       "invalid organization selection"},
      {"?organization=" + alice.organization_id + "&view=overview", 400,
       "invalid organization selection"},
      {"?view=overview", 400, "invalid organization selection"},
      {"?organization=" + alice.organization_id + ";x", 400, "invalid organization selection"},
      {"?organization=%zz", 400, "invalid organization selection"},
      {"?organization=org_elsewhere", 403, "organization access denied"},
      {"?organization=" + bob.organization_id, 403, "dashboard access denied"},
  };
  for (const Case& c : cases) {
    // Every case is asked as alice, so only the query string varies.
    auto res = Get("/app/" + c.query, alice);
    EXPECT_EQ(res.status, c.status) << c.query;
    if (!c.problem.empty()) {
      EXPECT_EQ(res.body, Problem(c.problem, c.status)) << c.query;
    }
  }

  // Two organizations: both listed by name, the shown one (the first by
  // name without a query) marked current.
  std::string html = Get("/app/", alice).body;
  EXPECT_TRUE(Contains(html, "<h1>User alice — Personal</h1>"));
  EXPECT_TRUE(Contains(html, "<nav class=\"organization-nav\" aria-label=\"Organizations\">"));
  // The closing quote directly after the ID shows that the link carries the organization and
  // nothing else.
  EXPECT_TRUE(Contains(html, "<a href=\"/app/?organization=" + alice.organization_id +
                                 "\" aria-current=\"page\">User alice — Personal</a>"));
  // Here the tag ends right after the address, so a match proves that this entry is not marked
  // current.
  EXPECT_TRUE(Contains(html, "<a href=\"/app/?organization=" + bob.organization_id +
                                 "\">User bob — Personal</a>"));
  // One organization: no navigation.
  EXPECT_FALSE(Contains(Get("/app/", bob).body, "organization-nav"));
}

// Checks the complete page of a user who may manage the organization, piece by piece and in order,
// and then uses its sign-out form.
TEST_F(OverviewPageTest, ManagerPageInOrder) {
  Browser alice = SignIn("alice");
  // The name and the text contain characters that HTML must escape, which the expected pieces show
  // as entities.
  SaveQuery(alice, "Slow <routes>", "logs | where duration > \"1s\" | limit 5");
  auto res = Get("/app/", alice);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string& html = res.body;
  const std::string& org = alice.organization_id;
  // Worked out separately for each purpose, so the pieces prove which token sits in which form.
  const std::string logout = CSRF(alice, websec::kPurposeSessionDelete);
  const std::string manage = CSRF(alice, websec::kPurposeDashboardsManage);

  // Each piece in page order.
  const std::vector<std::string> pieces = {
      "<title>Overview — Dovrane Skelmir</title>",
      "<a href=\"/app/?organization=" + org + "\" aria-current=\"page\">Overview</a>",
      "<p class=\"eyebrow\">Organization overview</p>",
      "<h1>User alice — Personal</h1>",
      "<p>Welcome, User alice. Last refreshed " + clock_.Now().FormatPage() + ".</p>",
      "<form class=\"logout\" method=\"post\" action=\"/logout/\">",
      "<input type=\"hidden\" name=\"csrf_token\" value=\"" + logout + "\">",
      "<p class=\"live-status\" role=\"status\" data-events-url=\"/app/events?organization=" + org +
          "&amp;view=overview\" hidden>New observations are available. <a href=\"/app/?organization=" +
          org + "\">Refresh this overview</a></p>",
      "<section class=\"signal-grid\" aria-label=\"Recent telemetry\">",
      "<article class=\"signal-card\" id=\"logs\">",
      "<pre><code>logs | window 1h | limit 20</code></pre>",
      "<article class=\"signal-card\" id=\"metrics\">",
      "<article class=\"signal-card\" id=\"traces\">",
      "<article class=\"signal-card\" id=\"deployments\">",
      "<section id=\"saved-work\"",
      "<strong>Slow &lt;routes&gt;</strong>",
      "<pre><code>logs | where duration &gt; &#34;1s&#34; | limit 5</code></pre>",
      "<p>0 saved dashboards. Build focused views from independent bounded widgets.</p>",
      "<a class=\"button\" href=\"/app/dashboards/?organization=" + org + "\">Open dashboard workspace</a>",
      "<p>0 open incidents are visible in the authorized inbox.",
      "<a class=\"button\" href=\"/app/incidents/?organization=" + org + "\">Open incident inbox</a>",
      "<p class=\"eyebrow\">Organization workshop</p>",
      "<h2 id=\"workshop-heading\">Save a reusable view</h2>",
      "action=\"/app/queries/builder/\"",
      "<input type=\"hidden\" name=\"organization_id\" value=\"" + org + "\">",
      "<input type=\"hidden\" name=\"csrf_token\" value=\"" + manage + "\">",
      "<option value=\"1h\" selected>1 hour</option>",
      "<option value=\"50\" selected>50</option>",
      "Build and save query",
      "action=\"/app/queries/\"",
      "logs | window 1h | limit 50</textarea>",
      "Save query</button>",
      "<footer class=\"site-footer\">",
  };
  // Each search starts where the last match ended, so a piece that is present but too early counts
  // as missing. The stop at the first miss is deliberate: later positions would mean nothing.
  size_t at = 0;
  for (const std::string& piece : pieces) {
    size_t found = html.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + piece.size();
  }
  // With one organization and no waiting batches, neither the navigation nor the backlog notice
  // may appear.
  EXPECT_FALSE(Contains(html, "organization-nav"));
  EXPECT_FALSE(Contains(html, "Durable evidence is still being indexed."));

  // The sign-out form of the page signs out.
  auto out = PostForm("/logout/", alice, FormBody({{"csrf_token", FormValue(html, "csrf_token")}}));
  EXPECT_EQ(out.status, 303);
  // The same browser is sent to the login page, so the session ended on the server and not just in
  // the answer.
  EXPECT_EQ(Get("/app/", alice).headers.Get("Location"), "/login/");
}

// A viewer may read dashboards and incidents but not manage, so the count appears and the forms do
// not.
TEST_F(OverviewPageTest, ViewerSeesCappedIncidentCountAndNoForms) {
  Browser alice = SignIn("alice");
  Browser bob = SignIn("bob");
  Join(alice, "bob", bob, "organization.viewer");
  // 101 firing incidents, one rule each.
  base::Context ctx;
  std::string saved_query_id = SaveQuery(alice, "Errors", "logs | limit 10");
  // One more than the page counts, so that the cap becomes visible.
  for (int i = 0; i < 101; ++i) {
    storage::AlertRuleInput in;
    in.organization_id = alice.organization_id;
    in.name = "Rule " + std::to_string(i);
    in.saved_query_id = saved_query_id;
    in.severity = "critical";
    // One match in one evaluation is enough to open an incident, which the engine above supplies
    // for every rule it is asked about.
    in.minimum_matches = 1;
    in.required_consecutive = 1;
    in.evaluation_interval = 15 * base::kSecond;
    in.enabled = true;
    in.actor_user_id = alice.user_id;
    ASSERT_TRUE(store_->SaveAlertRule(ctx, in, clock_.Now()).has_value());
  }
  MatchingEngine engine;
  // The assertion below checks that the two passes together have opened an incident for all 101
  // rules.
  for (int pass = 0; pass < 2; ++pass) store_->EvaluateDueAlertRules(ctx, engine, {}, clock_.Now());
  // Asks for up to 1000, well above 101, so the store's full count can be set against the 100 on
  // the page.
  auto open = store_->Incidents(ctx, alice.organization_id, false, 1000);
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 101u);

  // Bob also has an organization of his own, so alice's must be named.
  auto res = Get("/app/?organization=" + alice.organization_id, bob);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(Contains(res.body, "<p>100 open incidents are visible in the authorized inbox."));
  EXPECT_FALSE(Contains(res.body, "Organization workshop"));
  // Looks for bob's own management token: hiding the forms is not enough, the token must not be
  // sent at all.
  EXPECT_FALSE(Contains(res.body, CSRF(bob, websec::kPurposeDashboardsManage)));
  EXPECT_FALSE(Contains(res.body, "/app/queries/"));
}

// Replaces the store's query with a function that gives each signal a different outcome, to check
// how tables show long, missing and absent data and that one failure leaves the other cards alone.
TEST_F(OverviewPageTest, SignalTablesShowCutCellsDashesAndFailures) {
  // What one query was asked for; `narrowed` becomes true if the scope names anything below the
  // organization or admits sensitive fields.
  struct Call {
    std::string organization_id;
    bool narrowed;
  };
  // Shared because the function is copied into the server's options and the test reads the list
  // afterwards.
  auto calls = std::make_shared<std::vector<Call>>();
  Options options = OptionsWithClock();
  options.run_query = [calls](const base::Context&, const query::AST& ast, const query::Scope& scope,
                              const query::Budget&, base::Time) -> base::Result<query::Result> {
    calls->push_back({scope.organization_id, !scope.project_id.empty() || !scope.environment_id.empty() ||
                                                 !scope.service_id.empty() || scope.sensitive});
    query::Result result;
    // The failure text is distinctive so that its absence from the page can be checked below.
    if (ast.signal == "metrics") return base::Fail("projection unavailable");
    if (ast.signal == "logs") {
      result.columns = {{"body", "string", ""}, {"duration", "duration", "ns"}};
      // The first cell is one character over the 256 that are shown. The second row holds exactly
      // 256 two-byte characters and lacks its second cell; the third has an explicit null.
      result.rows = {{{Repeat("x", 257), std::string("5")}},
                     {{Repeat("\u00e9", 256)}},
                     {{std::nullopt, std::string("7")}}};
    }
    // Columns without rows: the query succeeded and found nothing, which reads differently from a
    // failure.
    if (ast.signal == "traces") result.columns = {{"trace_id", "string", ""}};
    return result;
  };
  Restart(options);
  Browser alice = SignIn("alice");
  auto res = Get("/app/", alice);
  ASSERT_EQ(res.status, 200) << res.body;

  std::string logs = Card(res.body, "logs");
  EXPECT_TRUE(Contains(logs, "<caption>Recent logs</caption>"));
  EXPECT_TRUE(Contains(logs, "<span class=\"unit\">(ns)</span>"));
  // 257 characters become 256 and an ellipsis.
  EXPECT_TRUE(Contains(logs, "<td>" + Repeat("x", 256) + "\u2026</td><td>5</td>"));
  // Left whole although it is 512 bytes long, so the cut counts characters. The missing cell shows
  // a dash, just as the null in the next check does.
  EXPECT_TRUE(Contains(logs, "<td>" + Repeat("\u00e9", 256) + "</td><td>\u2014</td>"));
  EXPECT_TRUE(Contains(logs, "<td>\u2014</td><td>7</td>"));

  std::string metrics = Card(res.body, "metrics");
  EXPECT_TRUE(Contains(metrics, "<th scope=\"col\">Status</th>"));
  EXPECT_TRUE(Contains(metrics, "This bounded query is temporarily unavailable."));
  EXPECT_FALSE(Contains(metrics, "projection unavailable"));
  EXPECT_TRUE(Contains(Card(res.body, "traces"), "No observations are available in the last hour."));

  // One query for each card, the failing one included, and none repeated.
  ASSERT_EQ(calls->size(), 4u);
  for (const Call& call : *calls) {
    EXPECT_EQ(call.organization_id, alice.organization_id);
    EXPECT_FALSE(call.narrowed);
  }
}

TEST_F(OverviewPageTest, RowLimitBelowTwentyLeavesEveryTableUnavailable) {
  Options options = OptionsWithClock();
  // The cards ask for 20 rows, so with a maximum of 10 none of their queries parses; the page
  // itself must still answer 200.
  options.max_query_rows = 10;
  options.query_budget.max_rows = 10;
  Restart(options);
  Browser alice = SignIn("alice");
  auto res = Get("/app/", alice);
  ASSERT_EQ(res.status, 200) << res.body;
  for (const char* signal : {"logs", "metrics", "traces", "deployments"}) {
    EXPECT_TRUE(Contains(Card(res.body, signal), "This bounded query is temporarily unavailable."))
        << signal;
  }
}

TEST_F(OverviewPageTest, BacklogNoticeWhileBatchesWaitForProjection) {
  Browser alice = SignIn("alice");
  // The source sits under alice's organization, so its batches count towards the backlog on her
  // page.
  model::Scope scope{alice.organization_id, "proj-test-1", "env-test-1", "svc-test-1"};
  auto credential = store_->CreateSource(base::Context(), "src-1", scope);
  ASSERT_TRUE(credential.has_value()) << credential.error().message();
  // Sequences start at 1 and rise by one for each batch of the stream.
  for (uint64_t sequence = 1; sequence <= 2; ++sequence) {
    auto res = Do(testing::FramedRequest(
        *credential, testing::Frame(testing::LogBatch("src-1", "app", sequence))));
    ASSERT_EQ(res.status, 202) << res.body;
  }
  auto status = store_->OrganizationProjectionStatus(base::Context(), alice.organization_id,
                                                     base::RealClock().Now());
  ASSERT_TRUE(status.has_value());
  // Stops the test here if something has already projected the batches, since no notice would then
  // be shown.
  ASSERT_EQ(status->pending_segments, 2);

  struct Case {
    base::Duration age;
    std::string lag;
  };
  const Case cases[] = {
      {1400 * base::kMillisecond, "1s"},
      {500 * base::kMillisecond, "less than one second"},
      {3605 * base::kSecond, "1h0m5s"},
  };
  for (const Case& c : cases) {
    // Set from the commit time rather than from the present, so the lag is exactly the age of the
    // case however long the set-up took. The clock moves backwards between the first two cases.
    clock_.Set(status->oldest_committed.Add(c.age));
    auto res = Get("/app/", alice);
    ASSERT_EQ(res.status, 200);
    EXPECT_TRUE(Contains(res.body,
                         "<p class=\"notice\" role=\"status\">Durable evidence is still being indexed. "
                         "Accepted batches safely stored: 2. Recent queries may lag by " +
                             c.lag + ".</p>"))
        << c.lag;
  }
}

TEST(FormatProjectionLagTest, RoundsToWholeSeconds) {
  struct Case {
    base::Duration lag;
    const char* want;
  };
  // The cases sit on the borders: 1499 ms rounds down and 1500 ms up, and 59.5 seconds carries
  // into the minute. In the next to last, 100h59m59.5s carries through minutes into hours. The
  // largest duration is about 9223372036.85 seconds, which rounds to 9223372037 and splits into
  // 2562047h47m17s without overflowing.
  const Case cases[] = {
      {-base::kSecond, "less than one second"},
      {0, "less than one second"},
      {999 * base::kMillisecond, "less than one second"},
      {base::kSecond, "1s"},
      {1499 * base::kMillisecond, "1s"},
      {1500 * base::kMillisecond, "2s"},
      {45 * base::kSecond, "45s"},
      {59500 * base::kMillisecond, "1m0s"},
      {90 * base::kSecond, "1m30s"},
      {3605 * base::kSecond, "1h0m5s"},
      {2 * base::kHour + 5 * base::kSecond, "2h0m5s"},
      {100 * base::kHour + 59 * base::kMinute + 59500 * base::kMillisecond, "101h0m0s"},
      {base::kMaxDuration, "2562047h47m17s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatProjectionLag(c.lag), c.want) << c.lag;
}

}  // namespace
}  // namespace skelmir::httpserver
