/*
 * Drives the dashboard page and its panels fragment over HTTP and checks the returned markup. Each
 * test stores a dashboard for a freshly signed-in alice, fetches it, and looks for text in the
 * whole page or in one widget's card. The checks cover isolation of failing widgets, controls by
 * role and widget count, filter propagation, one-time notices and sharing of observed results.
 * Text is compared as it stands in the HTML, so expected strings contain entities such as &amp;
 * and &#34;.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/url_query.h"
#include "httpserver/dashboard_testutil.h"
#include "httpserver/observed_materializer.h"
#include "httpserver/widget_evaluation.h"

namespace skelmir::httpserver::testing {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The markup of the card of widget `id`, up to the next card or the end of
// the section.
std::string Card(const std::string& html, const std::string& id) {
  // An unknown ID gives "", which makes a following "contains" check fail. If neither end marker
  // is found, the length is larger than what is left and substr stops at the end of the text.
  size_t start = html.find("data-widget-id=\"" + id + "\"");
  if (start == std::string::npos) return "";
  size_t end = html.find("<article", start);
  if (end == std::string::npos) end = html.find("</section>", start);
  return html.substr(start, end - start);
}

// The value of the attribute `name` of the first element that has it.
std::string Attribute(const std::string& html, const std::string& name) {
  // The leading space keeps a name from matching the tail of a longer one: "id" does not match
  // "data-widget-id". The value is returned still escaped.
  const std::string marker = " " + name + "=\"";
  size_t at = html.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return html.substr(at, html.find('"', at) - at);
}

struct Widget {
  std::string title;
  std::string visualization;
  std::string query;
  // When true, the dashboard's filters are applied on top of the query's own; when false, the
  // widget runs its query as written.
  bool inherit = false;
};

// A query with fourteen filters of its own: three inherited filters are
// one too many, so its widget cannot be evaluated under them.
std::string FourteenFilters() {
  // The names run from "x0" to "x13", so finding "x13" in a card proves that the query is shown
  // through to its last filter.
  std::string text = "logs";
  for (int i = 0; i < 14; ++i) text += " | where name != \"x" + std::to_string(i) + "\"";
  return text + " | window 1h";
}

class DashboardViewTest : public DashboardTest {
 protected:
  // gtest builds a new fixture for each test, so alice and her organization are never shared
  // between tests.
  void SetUp() override {
    DashboardTest::SetUp();
    alice_ = SignIn("alice");
    org_ = alice_.organization_id;
  }

  // A dashboard of alice's organization with one local widget each.
  storage::Dashboard Board(const std::string& slug, const std::vector<Widget>& widgets,
                           storage::DashboardDefaults defaults = {}) {
    storage::DashboardInput input;
    input.organization_id = org_;
    input.slug = slug;
    // The angle brackets here and the ampersand below are deliberate: they show up wrongly in the
    // page if a value is written without escaping.
    input.name = "Board <" + slug + ">";
    input.description = "Traffic & errors";
    input.defaults = defaults;
    input.panels.emplace();
    for (const Widget& w : widgets) {
      storage::DashboardPanel panel;
      panel.title = w.title;
      panel.visualization = w.visualization;
      panel.size = "medium";
      panel.query_kind = "local";
      panel.query = w.query;
      panel.inherit_filters = w.inherit;
      input.panels->push_back(panel);
    }
    input.actor_user_id = alice_.user_id;
    auto saved = store_->SaveDashboard(base::Context(), input, base::RealClock().Now().UTC());
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return saved.value_or(storage::Dashboard{});
  }

  // A source of alice's organization; returns its credential.
  std::string Source(const std::string& source) {
    model::Scope scope{org_, "proj-view-1", "env-view-1", "svc-view-1"};
    auto credential = store_->CreateSource(base::Context(), source, scope);
    EXPECT_TRUE(credential.has_value()) << credential.error().message();
    return credential.value_or("");
  }

  // Ingests `batches` log batches of two records each from `source` and
  // projects them.
  void SeedLogs(const std::string& source, int batches, std::string credential = "") {
    // An empty credential means the source does not exist yet and is created here.
    if (credential.empty()) credential = Source(source);
    for (int i = 1; i <= batches; ++i) {
      auto ack = store_->Ingest(base::Context(), credential,
                                LogBatch(source, "app", static_cast<uint64_t>(i)),
                                base::RealClock().Now().UTC());
      ASSERT_TRUE(ack.has_value()) << ack.error().message();
    }
    // Unlike the calls above, success here means that the optional error is empty, hence
    // ASSERT_FALSE.
    auto pass = store_->ProjectPending(base::Context());
    ASSERT_FALSE(pass.error.has_value()) << pass.error->message();
  }

  std::string Page(const std::string& slug, const std::string& query = "") {
    // `query` is appended as it is, so it has to begin with "&" and already be escaped. Requests
    // expected to fail call Get directly, because this helper insists on status 200.
    auto res = Get("/app/dashboards/" + slug + "/?organization=" + org_ + query, alice_);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  }

  Browser alice_;
  std::string org_;
};

TEST_F(DashboardViewTest, FailingWidgetLeavesTheOtherCardsIntact) {
  // Three batches of two records make the 6 that the bar and stat cards must show.
  SeedLogs("src-1", 3);
  storage::DashboardDefaults defaults;
  // Three defaults bring the one inheriting widget to 14 + 3 = 17 filters. The other widgets do
  // not inherit, so their results do not depend on these values.
  defaults.host_name = "h1";
  defaults.project_id = "p1";
  defaults.environment_id = "e1";
  storage::Dashboard board = Board(
      "ops",
      {{"By name", "bar", "logs | window 1h | summarize count() by name", false},
       {"Total", "stat", "logs | window 1h | summarize count()", false},
       {"Broken", "table", FourteenFilters(), true},
       {"Trend", "line", "logs | window 1h | summarize count() by window(5m)", false},
       {"Evidence", "raw", "logs | window 1h | summarize count()", false}},
      defaults);
  ASSERT_EQ(board.panels.size(), 5u);
  const std::string html = Page("ops");

  const std::string bar = Card(html, board.panels[0].id);
  EXPECT_TRUE(Contains(bar, "<rect class=\"chart-bar\" x=\"15.00\" y=\"102.00\" width=\"42.00\""))
      << bar;
  EXPECT_TRUE(Contains(bar, "<td>app.request</td><td>6</td>")) << bar;
  EXPECT_FALSE(Contains(bar, "Widget data is unavailable."));

  EXPECT_TRUE(Contains(Card(html, board.panels[1].id),
                       "<p class=\"stat\" aria-label=\"Current statistic\">6</p>"));

  const std::string broken = Card(html, board.panels[2].id);
  // A failed widget keeps its card: a status table with a general sentence and the query text, but
  // no chart. The reason for the failure stays out of the page, which is what the "too many" check
  // below guards.
  EXPECT_TRUE(Contains(broken, "<th scope=\"col\">Status</th>")) << broken;
  EXPECT_TRUE(Contains(broken, "Widget data is unavailable.")) << broken;
  EXPECT_TRUE(Contains(broken, "where name != &#34;x13&#34;")) << broken;  // the query evidence
  EXPECT_FALSE(Contains(broken, "<svg"));
  EXPECT_FALSE(Contains(broken, "too many"));

  EXPECT_TRUE(Contains(Card(html, board.panels[3].id), "<polyline class=\"chart-line\""));
  const std::string raw = Card(html, board.panels[4].id);
  EXPECT_TRUE(Contains(raw, "<pre class=\"raw-widget\"><code>{\n  &#34;version&#34;: 1,")) << raw;
  // Counted over the whole page, so a failure in a card that is not checked for the sentence above
  // would be noticed as well.
  EXPECT_EQ(Count(html, "Widget data is unavailable."), 1u);
}

TEST_F(DashboardViewTest, ManagerAndReaderControls) {
  storage::Dashboard board = Board("ops", {{"One", "table", "logs | window 1h | limit 5"},
                                           {"Two", "table", "logs | window 1h | limit 5"},
                                           {"Three", "table", "logs | window 1h | limit 5"}});
  ASSERT_EQ(board.panels.size(), 3u);
  // An edit moves the widget's revision apart from the dashboard's.
  const storage::DashboardPanel& two = board.panels[1];
  // The edit passes the widget's current revision along with its ID; apart from the title, the
  // values repeat what is stored.
  storage::DashboardWidgetInput edit{two.id, two.revision, org_, board.id, two.key, "Two again",
                                     "", two.visualization, two.size, two.query_kind, two.query};
  edit.actor_user_id = alice_.user_id;
  edit.max_rows = 1000;
  auto edited = store_->SaveDashboardWidget(base::Context(), edit, base::RealClock().Now().UTC());
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  // Without this difference the form checks below would pass whichever of the two revisions a form
  // carried.
  ASSERT_NE(edited->revision, board.revision);
  // `two` refers to this same element, so from here on both names give the edited widget and its
  // new revision.
  board.panels[1] = *edited;
  const std::string html = Page("ops");
  EXPECT_TRUE(Contains(html, "<title>Board &lt;ops&gt; — Dovrane Skelmir</title>"));
  EXPECT_TRUE(Contains(html, "<link rel=\"canonical\" href=\"https://observe.example.com/app/dashboards/ops/\">"));
  EXPECT_TRUE(Contains(html, ">Add widget</a>"));
  EXPECT_TRUE(Contains(html, ">Settings</a>"));
  EXPECT_TRUE(Contains(html, "href=\"/app/dashboards/ops/export.json?organization=" + org_ +
                                 "\">Export JSON</a>"));
  EXPECT_TRUE(Contains(html, "<section class=\"dashboard-settings\""));
  // Move forms: none up for the first, none down for the last.
  EXPECT_EQ(Count(html, ">Move up</button>"), 2u);
  EXPECT_EQ(Count(html, ">Move down</button>"), 2u);
  // Cuts out the first widget's entry in the layout list, up to its closing tag, because other
  // entries do contain "Move up".
  const std::string first = html.substr(html.find("data-layout-widget=\"" + board.panels[0].id));
  EXPECT_FALSE(Contains(first.substr(0, first.find("</li>")), "Move up"));
  // Move and layout forms carry the dashboard's revision; remove forms the
  // widget's own.
  auto form = [&](const std::string& action) {
    size_t at = html.find("action=\"/app/dashboards/ops/" + action + "\"");
    EXPECT_NE(at, std::string::npos) << action;
    return at == std::string::npos ? "" : html.substr(at);
  };
  const std::string widget = "widgets/" + board.panels[1].id + "/";
  for (const std::string& action : {widget + "move/", std::string("layout/")}) {
    // `board` still holds the revision from before the widget edit, so this also shows that
    // editing a widget leaves the dashboard's revision alone.
    EXPECT_EQ(FormValue(form(action), "expected_revision"), std::to_string(board.revision));
    EXPECT_EQ(FormValue(form(action), "dashboard_id"), board.id);
  }
  EXPECT_EQ(FormValue(form(widget + "remove/"), "expected_revision"),
            std::to_string(board.panels[1].revision));
  EXPECT_EQ(FormValue(form(widget + "remove/"), "csrf_token"), CSRF(alice_, "dashboards:manage"));

  // A viewer of the same organization sees the filters, the export link and all three cards, but
  // nothing that changes the dashboard.
  Browser rita = SignIn("rita");
  AddMember(alice_, "rita", rita, "organization.viewer");
  auto res = Get("/app/dashboards/ops/?organization=" + org_, rita);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(Contains(res.body, "class=\"dashboard-filters\""));
  EXPECT_TRUE(Contains(res.body, ">Export JSON</a>"));
  EXPECT_EQ(Count(res.body, "data-widget-id="), 3u);
  // The missing "csrf_token" covers the forms as a group: no form that needs the manage token is
  // in a reader's page.
  for (const char* hidden : {"Add widget", ">Settings<", "dashboard-settings", "csrf_token"}) {
    EXPECT_FALSE(Contains(res.body, hidden)) << hidden;
  }
}

TEST_F(DashboardViewTest, ManagerWithFullOrEmptyDashboard) {
  // With sixteen widgets the link for adding another disappears, while the dashboard's own
  // settings stay reachable.
  std::vector<Widget> sixteen(16, {"W", "table", "logs | window 1h | limit 5"});
  Board("full", sixteen);
  std::string html = Page("full");
  EXPECT_FALSE(Contains(html, "Add widget"));
  EXPECT_TRUE(Contains(html, ">Settings</a>"));

  // Without widgets there is nothing to arrange, so the page offers the first widget in place of
  // the layout section.
  Board("empty", {});
  html = Page("empty");
  EXPECT_TRUE(Contains(html, "/app/dashboards/empty/widgets/new/?organization=" + org_));
  EXPECT_TRUE(Contains(html, "This dashboard is ready for its first widget"));
  EXPECT_FALSE(Contains(html, "dashboard-settings"));

  // A single widget has neither move form.
  Board("single", {{"W", "table", "logs | window 1h | limit 5"}});
  html = Page("single");
  EXPECT_FALSE(Contains(html, "Move up"));
  EXPECT_FALSE(Contains(html, "Move down"));
  // The only widget can still be removed, so the section is present even though it has no move
  // forms.
  EXPECT_TRUE(Contains(html, "Confirm removal"));
}

TEST_F(DashboardViewTest, UrlFiltersReachWidgetsRefreshAndEvents) {
  storage::DashboardDefaults defaults;
  defaults.window = "24h";
  defaults.host_name = "h1";
  storage::Dashboard board =
      Board("ops", {{"A", "table", "logs | window 1h | limit 5", true},
                    {"B", "table", "logs | window 1h | limit 5", false}},
            defaults);
  // Window and service come from the URL and the host from the stored defaults, so the page has to
  // merge both sources.
  const std::string html = Page("ops", "&window=90m&service=api%20v2");
  // 90m is applied although the menu does not offer it.
  EXPECT_FALSE(Contains(html, " selected>"));
  EXPECT_TRUE(Contains(html, "id=\"filter-host\" name=\"host\" maxlength=\"128\" value=\"h1\""));
  EXPECT_TRUE(Contains(html, "id=\"filter-service\" name=\"service\" maxlength=\"128\" value=\"api v2\""));
  // Parameters are ordered by name. The space sent as "%20" is written as "+", and each "&" is
  // escaped for the attribute.
  const std::string filters = "?host=h1&amp;organization=" + org_ + "&amp;service=api+v2&amp;window=90m";
  EXPECT_EQ(Attribute(html, "data-refresh-url"), "/app/dashboards/ops/panels-fragment" + filters);
  // The events URL extends the same filters by the view name and the widget IDs in stored order,
  // joined by a comma that is escaped as "%2C".
  EXPECT_EQ(Attribute(html, "data-events-url"),
            "/app/events" + filters + "&amp;view=dashboard.ops&amp;widgets=" + board.panels[0].id +
                "%2C" + board.panels[1].id);

  // The stored default window is selected when the URL names none.
  EXPECT_TRUE(Contains(Page("ops"), "<option value=\"24h\" selected>24 hours</option>"));

  struct Case {
    std::string query;
    int status;
    std::string title;
  };
  // An empty window is refused and does not fall back to the default. A host of 129 characters is
  // one more than the input's maxlength of 128. An unknown parameter is turned away by the access
  // check, before the filters are read, which is why its message is a different one.
  const std::vector<Case> cases = {
      {"&window=", 400, "dashboard filters are invalid"},
      {"&window=0s", 400, "dashboard filters are invalid"},
      {"&host=" + std::string(129, 'h'), 400, "dashboard filters are invalid"},
      {"&bogus=1", 400, "organization is required"},
  };
  for (const Case& c : cases) {
    auto res = Get("/app/dashboards/ops/?organization=" + org_ + c.query, alice_);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.query;
    // The fragment refuses the same filters.
    res = Get("/app/dashboards/ops/panels-fragment?organization=" + org_ + c.query, alice_);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.query;
  }
  auto missing = Get("/app/dashboards/nope/?organization=" + org_, alice_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Problem("dashboard not found", 404));
}

// Loads the same URL twice: the first view consumes the stored notice, so the second finds nothing
// to show although the parameter is still there.
TEST_F(DashboardViewTest, NoticeShownOnce) {
  Board("ops", {});
  std::string notice;
  {
    // A notice of alice's session, as a builder action leaves it.
    auto stored = store_->CreateDashboardNotice(base::Context(), org_, alice_.user_id,
                                                alice_.session_token, "widget-saved",
                                                base::RealClock().Now().UTC());
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    notice = *stored;
  }
  std::string html = Page("ops", "&notice=" + notice);
  EXPECT_TRUE(Contains(html, "<p class=\"notice\" role=\"status\" tabindex=\"-1\" data-focus-notice>"));
  html = Page("ops", "&notice=" + notice);
  EXPECT_FALSE(Contains(html, "class=\"notice\""));
}

TEST_F(DashboardViewTest, FragmentCarriesItsOwnFilters) {
  storage::Dashboard board = Board("ops", {{"A", "table", "logs | window 1h | limit 5", true}});
  const std::string base = "/app/dashboards/ops/panels-fragment?organization=" + org_;
  auto res = Get(base + "&window=6h&host=h2", alice_);
  ASSERT_EQ(res.status, 200) << res.body;
  // The body starts with the section itself, so it can replace the one in the page without any
  // document around it.
  EXPECT_TRUE(res.body.starts_with("<section id=\"dashboard-panels\"")) << res.body;
  EXPECT_FALSE(Contains(res.body, "<html"));
  EXPECT_EQ(Attribute(res.body, "data-refresh-url"),
            "/app/dashboards/ops/panels-fragment?host=h2&amp;organization=" + org_ +
                "&amp;window=6h");
  EXPECT_TRUE(Contains(res.body, "data-widget-id=\"" + board.panels[0].id + "\""));

  // A request without filters yields a refresh URL without filters, not one with empty parameters.
  res = Get(base, alice_);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Attribute(res.body, "data-refresh-url"),
            "/app/dashboards/ops/panels-fragment?organization=" + org_);

  // HEAD sends no body but reports the length of the GET answer for the same URL, which `res`
  // still holds.
  auto head = Get(base, alice_, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(res.body.size()));

  // Notices belong to the page; the fragment refuses the parameter, so a refresh cannot use one
  // up.
  EXPECT_EQ(Get(base + "&notice=n1", alice_).status, 400);
  // An empty Browser is not signed in, which gives 401.
  EXPECT_EQ(Get(base, Browser{}).status, 401);
}

// Many viewers of one observed widget share one build per generation: every
// concurrent fragment shows the same materialized result, statistics
// included, until new data advances the generation.
TEST_F(DashboardViewTest, ObservedWidgetBuiltOncePerGeneration) {
  auto materializer = std::make_unique<ObservedMaterializer>(30 * base::kSecond);
  Options options = ValidOptions();
  // The server gets a plain pointer while the test keeps ownership, which lets it count and
  // invalidate entries directly.
  options.observed = materializer.get();
  // Restarts the server so that it runs with the new options. alice's earlier sign-in is used
  // again afterwards.
  Restart(options);
  // The order matters: the source is created, its stream is configured as observed, and only then
  // are logs ingested. Passing the credential on keeps SeedLogs from creating the source again.
  const std::string credential = Source("src-observed");
  ASSERT_TRUE(
      store_->ConfigureObservedStreams(base::Context(), {{"src-observed", "app", "logs"}}).has_value());
  SeedLogs("src-observed", 2, credential);
  Board("observed", {{"Raw", "raw", "logs | window 1h | summarize count()", true}});

  const std::string target = "/app/dashboards/observed/panels-fragment?organization=" + org_ + "&window=1h";
  auto view = [&] {
    constexpr int kViewers = 12;
    // Sized up front so that each thread writes only its own element and no lock is needed; the
    // bodies are read after all threads have been joined.
    std::vector<std::string> bodies(kViewers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kViewers; ++i) {
      threads.emplace_back([&, i] { bodies[i] = Get(target, alice_).body; });
    }
    for (std::thread& t : threads) t.join();
    return std::set<std::string>(bodies.begin(), bodies.end());
  };
  std::set<std::string> first = view();
  // One element in the set means that all twelve bodies are equal byte for byte.
  ASSERT_EQ(first.size(), 1u);
  const std::string body = *first.begin();
  EXPECT_TRUE(Contains(body, kObservedMaterializationNote)) << body;
  EXPECT_TRUE(Contains(body, "&#34;scanned_rows&#34;")) << body;
  // Twelve concurrent requests left a single entry behind.
  EXPECT_EQ(materializer->size(), 1u);

  // Advances the generation by hand; no further records are ingested.
  materializer->Invalidate(org_, "logs");
  std::set<std::string> second = view();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*second.begin(), body);  // rebuilt for the new generation

  // Widgets running one saved query share its entry, on any dashboard.
  const std::string shared = AddSavedQuery(alice_, "Count", "logs | window 1h | summarize count()");
  storage::Dashboard first_board = AddDashboard(alice_, "shared-a", {shared});
  // Uses the query twice on one dashboard, which covers sharing within a page as well as between
  // pages.
  storage::Dashboard second_board = AddDashboard(alice_, "shared-b", {shared, shared});
  ASSERT_EQ(second_board.panels.size(), 2u);
  // Taken before either page is loaded, because the entry of the first part may still be counted.
  const size_t before = materializer->size();
  for (const storage::Dashboard* board : {&first_board, &second_board}) {
    auto res = Get("/app/dashboards/" + board->slug + "/?organization=" + org_, alice_);
    ASSERT_EQ(res.status, 200);
    // Each panel carries the note, so it appears once on the first page and twice on the second.
    EXPECT_EQ(Count(res.body, kObservedMaterializationNote), board->panels.size());
  }
  // Three panels on two dashboards add one entry, not three.
  EXPECT_EQ(materializer->size(), before + 1);
}

}  // namespace
}  // namespace skelmir::httpserver::testing
