// Dashboard settings, the widget builder, removal, ordering and layout,
// through real requests from a signed-in browser.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "httpserver/dashboard_testutil.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver::testing {
namespace {

// Plain byte search, so HTML has to be given exactly as it is rendered, escapes included. An empty
// `part` matches any text.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Signs in one browser whose organization owns the dashboards the helpers create. Tests seed and
// read state straight through the store and use HTTP for the step under test, so a wrong answer
// and a wrong stored value show up separately. The helpers read `browser_` when they are called,
// so a derived fixture may replace it in its own setup.
class DashboardBuilderTest : public DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    browser_ = SignIn("builder");
  }

  // A dashboard "ops" whose widgets are local tables titled as given.
  storage::Dashboard MakeDashboard(const std::vector<std::string>& titles,
                                   const std::string& slug = "ops") {
    // Saves through the store and not through a form, so no CSRF token or form check is involved.
    // Use the returned copy: it carries the dashboard and widget ids the forms and paths need. The
    // tests count on the dashboard and its widgets starting at revision 1.
    storage::DashboardInput input;
    input.organization_id = browser_.organization_id;
    input.slug = slug;
    input.name = "Ops " + slug;
    input.actor_user_id = browser_.user_id;
    std::vector<storage::DashboardPanel> panels;
    for (const std::string& title : titles) {
      storage::DashboardPanel panel;
      panel.title = title;
      panel.visualization = "table";
      panel.size = "medium";
      panel.query_kind = "local";
      panel.query = "logs | window 1h | limit 10";
      panels.push_back(std::move(panel));
    }
    input.panels = std::move(panels);
    auto saved = store_->SaveDashboard(base::Context(), input, base::RealClock().Now().UTC());
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    // The ASSERT_ macros need a function returning void, so a failed save is recorded above and
    // the test goes on with an empty dashboard.
    return saved ? *saved : storage::Dashboard{};
  }

  // Reads the stored state afresh. A Dashboard a test already holds is a snapshot and does not
  // show what later posts changed, which is why the checks after a post go through here.
  storage::Dashboard Load(const std::string& slug = "ops") {
    auto dashboard = store_->Dashboard(base::Context(), browser_.organization_id, slug);
    EXPECT_TRUE(dashboard.has_value());
    return dashboard ? *dashboard : storage::Dashboard{};
  }

  std::vector<std::string> Titles(const storage::Dashboard& dashboard) {
    std::vector<std::string> titles;
    for (const auto& panel : dashboard.panels) titles.push_back(panel.title);
    return titles;
  }

  // Settings, widget, move, removal and layout forms all take a token made for this one purpose. A
  // test that posts as another browser has to put in a token made for that browser.
  std::string Token() { return CSRF(browser_, websec::kPurposeDashboardsManage); }

  // The form fields every builder form starts with, `extra` laid over.
  Fields FormFor(const storage::Dashboard& dashboard, int64_t revision, Fields extra) {
    // Tests depend on this order: they overwrite `fields[1]` to swap the CSRF token and
    // `fields[3]` to send a revision that is not a number. Add further common fields at the end.
    Fields fields = {{"organization_id", browser_.organization_id},
                     {"csrf_token", Token()},
                     {"dashboard_id", dashboard.id},
                     {"expected_revision", std::to_string(revision)}};
    // A name already present keeps its place and takes the new value; others are appended. Each
    // name therefore goes out once, and if `extra` repeats a name its last value wins, because the
    // first one is already in `fields` by then.
    for (auto& [name, value] : extra) {
      bool replaced = false;
      for (auto& [have, old] : fields) {
        if (have == name) {
          old = value;
          replaced = true;
        }
      }
      if (!replaced) fields.emplace_back(name, value);
    }
    return fields;
  }

  // Posts as `browser_` and hands back the direct answer. A redirect is not followed, so tests can
  // check for 303 and read `Location` themselves.
  httpcore::ClientResponse Post(const std::string& target, const Fields& fields) {
    return PostForm(target, browser_, FormBody(fields));
  }

  Browser browser_;
};

// ---- Settings ----

Fields SettingsFields(const std::string& name, const std::string& slug, const std::string& window) {
  // Optional settings such as `host`, `description` or `environment` are left out of the form, not
  // sent empty; a test that needs one adds it.
  return {{"name", name}, {"slug", slug}, {"window", window}};
}

TEST_F(DashboardBuilderTest, SettingsPageShowsTheStoredValues) {
  storage::Dashboard dashboard = MakeDashboard({});
  auto res = Get("/app/dashboards/ops/settings/?organization=" + browser_.organization_id,
                 browser_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(Contains(res.body, "<title>Dashboard settings — Dovrane Skelmir</title>"));
  EXPECT_TRUE(Contains(res.body, "<main id=\"main\" class=\"narrow-workspace\">"));
  EXPECT_TRUE(Contains(res.body, "action=\"/app/dashboards/ops/settings/\""));
  EXPECT_EQ(FormValue(res.body, "dashboard_id"), dashboard.id);
  EXPECT_EQ(FormValue(res.body, "expected_revision"), "1");
  // MakeDashboard names a dashboard "Ops " plus its slug, so slug "ops" gives "Ops ops".
  EXPECT_EQ(FormValue(res.body, "name"), "Ops ops");
  // MakeDashboard sets no window, so the selected hour is the default of a dashboard stored
  // without one.
  EXPECT_TRUE(Contains(res.body, "<option value=\"1h\" selected>1 hour</option>"));

  // A notice belongs to the dashboard page, not here; an unknown
  // dashboard is not found.
  EXPECT_EQ(Get("/app/dashboards/ops/settings/?organization=" + browser_.organization_id +
                    "&notice=n",
                browser_)
                .status,
            400);
  EXPECT_EQ(Get("/app/dashboards/gone/settings/?organization=" + browser_.organization_id,
                browser_)
                .status,
            404);
}

TEST_F(DashboardBuilderTest, SavingSettingsRaisesTheRevisionAndFollowsTheNewSlug) {
  storage::Dashboard dashboard = MakeDashboard({"A"});
  // The padded values show that text is trimmed before it is stored: "  Edge health " ends up as
  // "Edge health" and " web-1 " as "web-1".
  Fields fields = FormFor(dashboard, 1, SettingsFields("  Edge health ", "edge", "90m"));
  fields.emplace_back("host", " web-1 ");
  auto res = Post("/app/dashboards/ops/settings/", fields);
  ASSERT_EQ(res.status, 303) << res.body;
  // The redirect already uses the new slug "edge", since "ops" no longer names this dashboard.
  // Only the start of the notice id is compared because the rest is not known to the test.
  EXPECT_TRUE(res.headers.Get("Location")
                  .starts_with("/app/dashboards/edge/?organization=" + browser_.organization_id +
                               "&notice=notice_"))
      << res.headers.Get("Location");

  // The dashboard page shows the notice once.
  auto shown = Get(res.headers.Get("Location"), browser_);
  EXPECT_TRUE(Contains(shown.body, "Dashboard settings saved.")) << shown.status;
  EXPECT_FALSE(Contains(Get(res.headers.Get("Location"), browser_).body,
                        "Dashboard settings saved."));

  storage::Dashboard saved = Load("edge");
  EXPECT_EQ(saved.revision, 2);
  EXPECT_EQ(saved.name, "Edge health");
  EXPECT_EQ(saved.defaults.window, "90m");
  EXPECT_EQ(saved.defaults.host_name, "web-1");
  EXPECT_EQ(Titles(saved), std::vector<std::string>{"A"});
  // Saving settings moves the dashboard from revision 1 to 2 but leaves each widget's own revision
  // alone, so the `expected_revision` of a widget form does not go stale through a settings
  // change.
  EXPECT_EQ(saved.panels[0].revision, 1);
  // The old slug is not kept as an alias: after the rename it answers 404 and does not redirect.
  EXPECT_EQ(Get("/app/dashboards/ops/settings/?organization=" + browser_.organization_id,
                browser_)
                .status,
            404);
}

TEST_F(DashboardBuilderTest, StaleSettingsAreRefusedAndStayStale) {
  storage::Dashboard dashboard = MakeDashboard({});
  const std::string sentence =
      "This dashboard changed after the settings page opened. Reload and review the current "
      "values.";
  // The stored revision is 1, so "2" is too high, "0" too low and "x" no number at all. All three
  // end in the same 409, because a revision that cannot be read counts as a conflict and not as a
  // malformed form.
  for (const char* revision : {"2", "0", "x"}) {
    Fields fields = FormFor(dashboard, 1, SettingsFields("Renamed", "ops", "1h"));
    // Written into the field directly because FormFor takes the revision as an integer and could
    // not send "x".
    fields[3].second = revision;
    auto res = Post("/app/dashboards/ops/settings/", fields);
    EXPECT_EQ(res.status, 409) << revision;
    EXPECT_TRUE(Contains(res.body, sentence)) << revision;
    EXPECT_TRUE(Contains(res.body, "data-focus-error")) << revision;
    // The submitted values stay, the stale revision too (0 for a non-number).
    EXPECT_EQ(FormValue(res.body, "name"), "Renamed");
    // The string_view makes this compare text; comparing the char pointers would compare
    // addresses. The page must not quietly fill in the current revision 1, or pressing save again
    // would overwrite the change the user was just warned about. For "x" it shows 0, which is
    // below the first revision and so is refused again.
    EXPECT_EQ(FormValue(res.body, "expected_revision"),
              std::string_view(revision) == "x" ? "0" : revision);
  }
  EXPECT_EQ(Load().revision, 1);
  EXPECT_EQ(Load().name, "Ops ops");
}

TEST_F(DashboardBuilderTest, SettingsTheStoreRefusesShowEveryFieldError) {
  storage::Dashboard dashboard = MakeDashboard({});
  struct Case {
    const char* what;
    Fields extra;
  };
  // Each case spoils one value of an otherwise acceptable form, so the refusal can be traced to
  // that value. The environment case has valid text in its field but lacks the project it depends
  // on.
  const Case cases[] = {
      {"window too long", SettingsFields("Ops", "ops", "87601h")},
      {"window zero", SettingsFields("Ops", "ops", "0s")},
      {"environment without project",
       {{"name", "Ops"}, {"slug", "ops"}, {"window", "1h"}, {"environment", "environment_a"}}},
      {"two-line description",
       {{"name", "Ops"}, {"slug", "ops"}, {"window", "1h"}, {"description", "a\nb"}}},
      {"slug alphabet", SettingsFields("Ops", "Ops_1", "1h")},
      {"name too long in bytes", SettingsFields(std::string(100, 'x') + std::string(30, '\xc3') ,
                                                "ops", "1h")},
  };
  // Revision 1 stays correct in every round because a refused save stores nothing. If one case
  // were accepted, the later ones would get 409 in place of 422, and the revision check after the
  // loop would fail too.
  for (const Case& c : cases) {
    auto res = Post("/app/dashboards/ops/settings/", FormFor(dashboard, 1, c.extra));
    EXPECT_EQ(res.status, 422) << c.what << res.body;
    // All four texts are expected in every case: a window of "0s" also brings up the name and slug
    // errors. The page marks the fields together and does not single out the one that was refused.
    for (const char* text :
         {"Check the dashboard identity and default filters.", "Check the required name.",
          "Check the URL slug.", "Use bounded, valid filter values."}) {
      EXPECT_TRUE(Contains(res.body, text)) << c.what << ": " << text;
    }
  }
  EXPECT_EQ(Load().revision, 1);
}

TEST_F(DashboardBuilderTest, SettingsSlugTakenAndForeignDashboard) {
  storage::Dashboard ops = MakeDashboard({});
  storage::Dashboard other = MakeDashboard({}, "other");

  auto taken = Post("/app/dashboards/ops/settings/",
                    FormFor(ops, 1, SettingsFields("Ops", "other", "1h")));
  // A slug in use within the organization is a conflict with stored data, so it answers 409, while
  // a slug with characters outside the permitted alphabet answers 422.
  EXPECT_EQ(taken.status, 409);
  EXPECT_TRUE(Contains(taken.body, "That dashboard URL is already in use."));
  EXPECT_TRUE(Contains(taken.body, "Choose a unique URL slug."));
  // The form still posts to the slug the dashboard is stored under.
  EXPECT_TRUE(Contains(taken.body, "action=\"/app/dashboards/ops/settings/\""));

  // The path names one dashboard, the form another.
  auto foreign = Post("/app/dashboards/ops/settings/",
                      FormFor(other, 1, SettingsFields("Ops", "ops", "1h")));
  // The slug finds "ops" while the form carries the id of "other". That is the mismatch
  // LoadFormDashboard turns into a 404, and neither dashboard may be changed by it.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, Problem("dashboard not found", 404));
  EXPECT_EQ(Load("other").revision, 1);
}

TEST_F(DashboardBuilderTest, ReadersCannotOpenOrPostBuilderForms) {
  storage::Dashboard dashboard = MakeDashboard({"A"});
  Browser viewer = SignIn("viewer");
  // Joining the organization as a viewer matters: the requests then fail for lack of the manage
  // permission, not because the user is a stranger to the organization.
  AddMember(browser_, "viewer", viewer, "organization.viewer");
  const std::string org = "?organization=" + browser_.organization_id;
  const std::string denied = Problem("dashboard management denied", 403);
  EXPECT_EQ(Get("/app/dashboards/ops/settings/" + org, viewer).body, denied);
  EXPECT_EQ(Get("/app/dashboards/ops/widgets/new/" + org, viewer).body, denied);
  EXPECT_EQ(Get("/app/dashboards/ops/widgets/" + dashboard.panels[0].id + "/" + org, viewer).body,
            denied);

  Fields fields = FormFor(dashboard, 1, SettingsFields("Taken over", "ops", "1h"));
  // The viewer's own token replaces the one made for `browser_`, so the CSRF check cannot be what
  // refuses the post and the permission check is really reached.
  fields[1].second = CSRF(viewer, websec::kPurposeDashboardsManage);
  EXPECT_EQ(PostForm("/app/dashboards/ops/settings/", viewer, FormBody(fields)).body, denied);
  EXPECT_EQ(Load().name, "Ops ops");
}

// ---- Removal, moving and layout ----

TEST_F(DashboardBuilderTest, MovingAWidgetDownSwapsItWithTheNext) {
  storage::Dashboard dashboard = MakeDashboard({"A", "B", "C"});
  dashboard.panels[1].size = "wide";
  const std::string b = dashboard.panels[1].id;
  // B is at index 1, so "down" trades it with C at index 2 and A stays put: A, B, C becomes A, C,
  // B.
  auto res = Post("/app/dashboards/ops/widgets/" + b + "/move/",
                  FormFor(dashboard, 1, {{"direction", "down"}}));
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_TRUE(Contains(res.headers.Get("Location"), "&notice="));

  storage::Dashboard moved = Load();
  EXPECT_EQ(Titles(moved), (std::vector<std::string>{"A", "C", "B"}));
  // Stored positions must keep matching the index, counted from 0 without gaps, after the swap.
  // The form sends no sizes, so the stored "medium" has to survive the move.
  for (size_t i = 0; i < moved.panels.size(); ++i) {
    EXPECT_EQ(moved.panels[i].position, static_cast<int64_t>(i));
    EXPECT_EQ(moved.panels[i].size, "medium");
  }
  // Order belongs to the dashboard, so a move raises its revision, and a second move from the same
  // open page is then refused as stale.
  EXPECT_EQ(moved.revision, 2);
}

TEST_F(DashboardBuilderTest, MovesThatCannotHappen) {
  storage::Dashboard dashboard = MakeDashboard({"A", "B"});
  const std::string first = dashboard.panels[0].id;
  const std::string last = dashboard.panels[1].id;
  struct Case {
    std::string widget, direction;
    int64_t revision;
    int status;
    std::string title;
  };
  // The cases pin the order of the checks. "left" gives 400 even for an unknown widget, so the
  // direction is judged before the widget is looked up. An unknown widget with a valid direction
  // gets the same 409 as a widget already at the edge. Moving the first widget down would be
  // possible, so in the last case only the revision, 2 against a stored 1, can cause the refusal.
  const Case cases[] = {
      {first, "up", 1, 409, "dashboard widget cannot move in that direction"},
      {last, "down", 1, 409, "dashboard widget cannot move in that direction"},
      {"widget_unknown", "up", 1, 409, "dashboard widget cannot move in that direction"},
      {first, "left", 1, 400, "dashboard move direction is invalid"},
      {"widget_unknown", "left", 1, 400, "dashboard move direction is invalid"},
      {first, "down", 2, 409, "dashboard layout changed; reload before moving widgets"},
  };
  for (const Case& c : cases) {
    auto res = Post("/app/dashboards/ops/widgets/" + c.widget + "/move/",
                    FormFor(dashboard, c.revision, {{"direction", c.direction}}));
    EXPECT_EQ(res.status, c.status) << c.widget << " " << c.direction;
    EXPECT_EQ(res.body, Problem(c.title, c.status));
  }
  EXPECT_EQ(Titles(Load()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Load().revision, 1);
}

TEST_F(DashboardBuilderTest, LayoutSetsOrderAndSizesAtOnce) {
  storage::Dashboard dashboard = MakeDashboard({"A", "B", "C"});
  // Reordering keeps the widget ids, so these three stay usable for the second layout although the
  // dashboard has been saved in between.
  const std::string a = dashboard.panels[0].id, b = dashboard.panels[1].id,
                    c = dashboard.panels[2].id;

  // Without a `sizes` field only the order changes; the loop below checks that each widget keeps
  // the size it had.
  auto kept = Post("/app/dashboards/ops/layout/", FormFor(dashboard, 1, {{"order", c + "," + a + "," + b}}));
  ASSERT_EQ(kept.status, 303) << kept.body;
  storage::Dashboard reordered = Load();
  EXPECT_EQ(Titles(reordered), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(reordered.revision, 2);
  for (const auto& panel : reordered.panels) EXPECT_EQ(panel.size, "medium");

  // The first layout raised the dashboard to revision 2, so this form has to send 2. From the
  // older `dashboard` copy only the id is used. Sizes pair up with `order` by place: A becomes
  // small, B wide and C full.
  auto resized = Post("/app/dashboards/ops/layout/",
                      FormFor(dashboard, 2, {{"order", a + "," + b + "," + c},
                                             {"sizes", "small,wide,full"}}));
  ASSERT_EQ(resized.status, 303) << resized.body;
  storage::Dashboard sized = Load();
  EXPECT_EQ(Titles(sized), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(sized.panels[0].size, "small");
  EXPECT_EQ(sized.panels[1].size, "wide");
  EXPECT_EQ(sized.panels[2].size, "full");
  EXPECT_EQ(sized.revision, 3);
}

TEST_F(DashboardBuilderTest, RefusedLayoutsChangeNothing) {
  storage::Dashboard dashboard = MakeDashboard({"A", "B", "C"});
  const std::string a = dashboard.panels[0].id, b = dashboard.panels[1].id,
                    c = dashboard.panels[2].id;
  const std::string stale = "dashboard layout changed; reload before saving";
  struct Case {
    const char* what;
    int64_t revision;
    Fields extra;
    int status;
    std::string title;
  };
  // An order is accepted only if it names every widget exactly once. "c,c,a" has the right count
  // of three but lacks B, and "c,,a" has an empty middle piece. These answer 409, as if the page
  // were out of date, and so does an unknown size. Two sizes for three widgets answer 400, because
  // the two lists cannot be paired at all.
  const Case cases[] = {
      {"stale revision", 2, {{"order", c + "," + b + "," + a}}, 409, stale},
      {"widget left out", 1, {{"order", c + "," + b}}, 409, stale},
      {"widget twice", 1, {{"order", c + "," + c + "," + a}}, 409, stale},
      {"empty piece", 1, {{"order", c + ",," + a}}, 409, stale},
      {"unknown size", 1, {{"order", c + "," + b + "," + a}, {"sizes", "huge,small,small"}}, 409,
       stale},
      {"size count", 1, {{"order", c + "," + b + "," + a}, {"sizes", "small,small"}}, 400,
       "dashboard layout is invalid"},
  };
  for (const Case& k : cases) {
    auto res = Post("/app/dashboards/ops/layout/", FormFor(dashboard, k.revision, k.extra));
    EXPECT_EQ(res.status, k.status) << k.what;
    EXPECT_EQ(res.body, Problem(k.title, k.status)) << k.what;
  }
  // Half-applied layouts would show here: titles, revision and sizes must all be as MakeDashboard
  // stored them.
  storage::Dashboard after = Load();
  EXPECT_EQ(Titles(after), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(after.revision, 1);
  for (const auto& panel : after.panels) EXPECT_EQ(panel.size, "medium");
}

TEST_F(DashboardBuilderTest, RemovalUsesTheWidgetRevisionAndCompactsPositions) {
  storage::Dashboard dashboard = MakeDashboard({"A", "B", "C", "D"});
  const std::string b = dashboard.panels[1].id;

  // B is at revision 1, so a form expecting 2 is refused. The message speaks of the widget having
  // changed, where the move and layout forms speak of the layout.
  auto stale = Post("/app/dashboards/ops/widgets/" + b + "/remove/", FormFor(dashboard, 2, {}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, Problem("dashboard widget changed; reload before removing it", 409));
  EXPECT_EQ(Load().panels.size(), 4u);

  // A form naming another dashboard removes nothing from this one.
  storage::Dashboard other = MakeDashboard({"X"}, "other");
  auto foreign = Post("/app/dashboards/ops/widgets/" + b + "/remove/", FormFor(other, 1, {}));
  // A mismatched `dashboard_id` gives 409 here, while the settings form answers 404 for it, so the
  // two kinds of handler cannot be assumed to share one status. Both dashboards are counted
  // afterwards to show that neither lost a widget.
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(Load().panels.size(), 4u);
  EXPECT_EQ(Load("other").panels.size(), 1u);

  auto removed = Post("/app/dashboards/ops/widgets/" + b + "/remove/", FormFor(dashboard, 1, {}));
  ASSERT_EQ(removed.status, 303) << removed.body;
  EXPECT_TRUE(removed.headers.Get("Location")
                  .starts_with("/app/dashboards/ops/?organization=" + browser_.organization_id +
                               "&notice="));
  storage::Dashboard after = Load();
  EXPECT_EQ(Titles(after), (std::vector<std::string>{"A", "C", "D"}));
  // Taking B out of index 1 leaves a gap that has to close: C goes from position 2 to 1 and D from
  // 3 to 2. Moves and layouts work on an unbroken order.
  for (size_t i = 0; i < after.panels.size(); ++i) {
    EXPECT_EQ(after.panels[i].position, static_cast<int64_t>(i));
  }
  // Just the successful removal counts; the two refused ones left the dashboard at revision 1.
  EXPECT_EQ(after.revision, 2);
}

TEST_F(DashboardBuilderTest, ArrangementFormsAreCheckedBeforeUse) {
  storage::Dashboard dashboard = MakeDashboard({"A", "B"});
  const std::string a = dashboard.panels[0].id;
  Fields forged = FormFor(dashboard, 1, {{"direction", "down"}});
  // Index 1 is the CSRF token in the order FormFor sets.
  forged[1].second = "forged";
  EXPECT_EQ(Post("/app/dashboards/ops/widgets/" + a + "/move/", forged).body,
            Problem("valid dashboard form required", 403));
  Fields extra = FormFor(dashboard, 1, {{"order", a}, {"surprise", "1"}});
  // This order also leaves out B, which by itself would answer 409. Getting 403 shows that a form
  // with an unknown field is turned away before its order is judged.
  EXPECT_EQ(Post("/app/dashboards/ops/layout/", extra).status, 403);
  EXPECT_EQ(Titles(Load()), (std::vector<std::string>{"A", "B"}));
}

// ---- Widget builder ----

// A complete guided builder form for a new table widget.
Fields WidgetFields(Fields extra) {
  // Accepted as it stands, so a test lists only what it changes. Fields such as `group_by`,
  // `bucket`, `filter_field`, `filter_value` and `query` are absent until a test adds them. No
  // dashboard id or token is included; FormFor adds those around this set.
  Fields fields = {{"key", "errors"},          {"title", "Errors"},
                   {"visualization", "table"}, {"size", "medium"},
                   {"query_mode", "guided"},   {"signal", "logs"},
                   {"window", "1h"},           {"filter_operator", "=="},
                   {"aggregate", "none"},      {"limit", "50"},
                   {"intent", "save"},         {"inherit_filters", "true"}};
  // Follows the same rule as the overlay in FormFor: values can be replaced or added but not taken
  // away, so a test that needs a field gone has to erase it afterwards.
  for (auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& [have, old] : fields) {
      if (have == name) {
        old = value;
        replaced = true;
      }
    }
    if (!replaced) fields.emplace_back(name, value);
  }
  return fields;
}

TEST_F(DashboardBuilderTest, NewWidgetPageOpensWithTheDefaults) {
  MakeDashboard({});
  auto res = Get("/app/dashboards/ops/widgets/new/?organization=" + browser_.organization_id,
                 browser_);
  ASSERT_EQ(res.status, 200) << res.body;
  for (const char* part : {
           "<main id=\"main\" class=\"builder-workspace\">",
           "<title>Widget builder — Dovrane Skelmir</title>",
           "action=\"/app/dashboards/ops/widgets/new/\" data-widget-builder>",
           "name=\"visualization\" value=\"table\" checked>",
           "<option value=\"medium\" selected>",
           "<option value=\"logs\" selected>",
           "<option value=\"1h\" selected>",
           "<option value=\"==\" selected>",
           "<option value=\"none\" selected>",
           "<option value=\"50\" selected>",
           "<option value=\"guided\" selected>",
           "name=\"inherit_filters\" value=\"true\" checked>",
           "data-query-mode", "data-guided-query", "data-typed-query", "data-shared-query",
           "data-summary-control", "data-bucket-control",
           "value=\"save_shared\"",
           "<span aria-current=\"page\">Add widget</span>",
       }) {
    EXPECT_TRUE(Contains(res.body, part)) << part;
  }
  // A widget that does not exist yet has no revision, so the form carries 0, although the
  // dashboard itself is at 1. Posts that create a widget send the same 0.
  EXPECT_EQ(FormValue(res.body, "expected_revision"), "0");
}

TEST_F(DashboardBuilderTest, SavingANewWidgetThenEditingItUnderItsRevision) {
  storage::Dashboard dashboard = MakeDashboard({});
  auto created = Post("/app/dashboards/ops/widgets/new/",
                      FormFor(dashboard, 0, WidgetFields({{"filter_field", "route"},
                                                          {"filter_value", "/api"}})));
  ASSERT_EQ(created.status, 303) << created.body;
  EXPECT_TRUE(Contains(created.headers.Get("Location"), "&notice="));
  storage::Dashboard saved = Load();
  ASSERT_EQ(saved.panels.size(), 1u);
  const storage::DashboardPanel widget = saved.panels[0];
  // The guided fields become the stages of one query, in the order filter, window, limit. The
  // aggregate "none" adds no summarize stage.
  EXPECT_EQ(widget.query, "logs | where route == \"/api\" | window 1h | limit 50");
  EXPECT_TRUE(widget.inherit_filters);
  // Adding a widget does not raise the dashboard's revision, unlike moving or removing one.
  EXPECT_EQ(saved.revision, 1);

  // The edit page reopens the guided widget as its typed query.
  auto page = Get("/app/dashboards/ops/widgets/" + widget.id + "/?organization=" +
                      browser_.organization_id,
                  browser_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(Contains(page.body, "<option value=\"typed\" selected>"));
  EXPECT_TRUE(Contains(page.body, "<h1>Edit Errors</h1>"));
  // The quotes around /api come back HTML-escaped inside the text area, so the raw query text
  // would not be found here.
  EXPECT_TRUE(Contains(page.body, "&#34;/api&#34; | window 1h | limit 50</textarea>"));
  EXPECT_EQ(FormValue(page.body, "expected_revision"), "1");

  const std::string edit = "/app/dashboards/ops/widgets/" + widget.id + "/";
  Fields typed = WidgetFields({{"query_mode", "typed"},
                               {"query", " logs | window 6h | limit 20 "},
                               {"title", "Recent"}});
  // An unchecked box sends no field at all, so switching inheritance off means dropping
  // `inherit_filters`, not sending "false". The overlay in WidgetFields can only replace it, hence
  // the erase.
  std::erase_if(typed, [](const auto& field) { return field.first == "inherit_filters"; });
  auto edited_res = Post(edit, FormFor(dashboard, 1, typed));
  ASSERT_EQ(edited_res.status, 303) << edited_res.body;
  storage::DashboardPanel edited = Load().panels[0];
  // An edit raises the widget's revision from 1 to 2, while the dashboard stays at 1, as checked
  // below.
  EXPECT_EQ(edited.revision, 2);
  EXPECT_EQ(edited.title, "Recent");
  EXPECT_EQ(edited.query, "logs | window 6h | limit 20");
  EXPECT_FALSE(edited.inherit_filters);
  EXPECT_EQ(Load().revision, 1);

  // The page opened at revision 1 is stale now.
  auto stale = Post(edit, FormFor(dashboard, 1, typed));
  // The dashboard is still at revision 1, so this 409 can only come from the widget's own
  // revision, which the first edit raised to 2.
  EXPECT_EQ(stale.status, 409);
  EXPECT_TRUE(Contains(stale.body, "Widget not saved."));
  EXPECT_TRUE(Contains(stale.body, "dashboard widget revision conflict"));
  EXPECT_EQ(Load().panels[0].revision, 2);

  // The dashboard exists here and only the widget id is unknown, which has its own message,
  // distinct from "dashboard not found".
  EXPECT_EQ(Get("/app/dashboards/ops/widgets/widget_gone/?organization=" +
                    browser_.organization_id,
                browser_)
                .body,
            Problem("dashboard widget not found", 404));
}

TEST_F(DashboardBuilderTest, QueryStepProblems) {
  storage::Dashboard dashboard = MakeDashboard({});
  const std::string stat = "A statistic needs one aggregate without grouping or a time bucket.";
  const std::string line = "A time series needs an aggregate and a time bucket.";
  struct Case {
    const char* what;
    Fields extra;
    std::string problem;
  };
  // Each case changes a form that would otherwise save. The guided statistic must have neither
  // grouping nor a bucket, and a series needs both an aggregate and a bucket, so each half is left
  // out once. An unknown saved query gets the general presentation message, while a missing one is
  // asked for by name.
  const Case cases[] = {
      {"guided statistic grouped",
       {{"visualization", "stat"}, {"aggregate", "count"}, {"group_by", "route"}}, stat},
      {"guided statistic bucketed",
       {{"visualization", "stat"}, {"aggregate", "count"}, {"bucket", "5m"}}, stat},
      {"guided series without bucket", {{"visualization", "line"}, {"aggregate", "count"}}, line},
      {"guided series without summary", {{"visualization", "line"}, {"bucket", "5m"}}, line},
      {"guided bar without summary", {{"visualization", "bar"}},
       "A bar chart needs an aggregate, usually grouped by one field."},
      {"guided value refused", {{"filter_value", "x"}},
       "Adjust the guided query values: filter value requires a field."},
      {"typed does not parse", {{"query_mode", "typed"}, {"query", "logs | nonsense"}},
       "Correct the typed query before previewing it."},
      {"typed statistic without summary",
       {{"query_mode", "typed"}, {"visualization", "stat"}, {"query", "logs | limit 5"}}, stat},
      {"shared without query", {{"query_mode", "shared"}}, "Choose a saved query."},
      {"shared unknown query", {{"query_mode", "shared"}, {"saved_query_id", "query_unknown"}},
       "Choose a supported widget presentation."},
      {"unknown mode", {{"query_mode", "magic"}}, "Choose a guided, typed, or shared query."},
  };
  for (const Case& c : cases) {
    // Both intents go through the same query step before they part, so a preview must refuse
    // exactly what a save refuses, with the same text.
    for (const char* intent : {"save", "preview"}) {
      Fields extra = c.extra;
      // The added intent replaces the default "save" inside WidgetFields, so the form still
      // carries a single `intent`.
      extra.emplace_back("intent", intent);
      auto res = Post("/app/dashboards/ops/widgets/new/", FormFor(dashboard, 0, WidgetFields(extra)));
      EXPECT_EQ(res.status, 422) << c.what;
      EXPECT_TRUE(Contains(res.body, "The selected presentation needs a compatible bounded query."))
          << c.what;
      // The surrounding tags pin the whole paragraph, so a longer message that merely contains the
      // expected sentence does not pass.
      EXPECT_TRUE(Contains(res.body, "<p>" + c.problem + "</p>")) << c.what << "\n" << res.body;
    }
  }
  EXPECT_TRUE(Load().panels.empty());

  // A typed statistic may group once it summarizes.
  auto grouped = Post("/app/dashboards/ops/widgets/new/",
                      FormFor(dashboard, 0,
                              WidgetFields({{"query_mode", "typed"},
                                            {"visualization", "stat"},
                                            {"query", "logs | summarize count() by route"}})));
  // The guided form refuses this same shape, a count grouped by route, in the first case above.
  EXPECT_EQ(grouped.status, 303) << grouped.body;
}

TEST_F(DashboardBuilderTest, SaveRefusals) {
  storage::Dashboard dashboard = MakeDashboard({});
  const std::string target = "/app/dashboards/ops/widgets/new/";

  auto unsupported = Post(target, FormFor(dashboard, 0, WidgetFields({{"intent", "delete"}})));
  // The widget fields are all valid, so the intent alone is at fault. It answers 400, not the 422
  // given for values the user can correct.
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_TRUE(Contains(unsupported.body, "Choose preview or save."));
  EXPECT_TRUE(Contains(unsupported.body, "The requested builder action is not supported."));
  EXPECT_TRUE(Load().panels.empty());

  ASSERT_EQ(Post(target, FormFor(dashboard, 0, WidgetFields({}))).status, 303);
  auto same_key = Post(target, FormFor(dashboard, 0, WidgetFields({})));
  // The second post is identical to the first. Sending revision 0 again is no conflict, because a
  // creation has no stored widget to compare with; the repeated key "errors" is what stops it.
  EXPECT_EQ(same_key.status, 422);
  EXPECT_TRUE(Contains(same_key.body, "dashboard widget key already exists"));

  // The builder page still opens at the limit; the seventeenth save fails.
  for (int i = 2; i <= 16; ++i) {
    ASSERT_EQ(Post(target, FormFor(dashboard, 0, WidgetFields({{"key", "w" + std::to_string(i)}})))
                  .status,
              303);
  }
  EXPECT_EQ(Get(target + "?organization=" + browser_.organization_id, browser_).status, 200);
  // The key w17 is unused, so the limit is the only thing left to refuse this post.
  auto seventeenth = Post(target, FormFor(dashboard, 0, WidgetFields({{"key", "w17"}})));
  EXPECT_EQ(seventeenth.status, 422);
  EXPECT_TRUE(Contains(seventeenth.body, "Widget not saved."));
  EXPECT_TRUE(Contains(seventeenth.body, "dashboard widget limit reached"));
  EXPECT_EQ(Load().panels.size(), 16u);
}

TEST_F(DashboardBuilderTest, SaveAsSharedQueryStoresTheQueryAndRefersToIt) {
  storage::Dashboard dashboard = MakeDashboard({});
  const std::string target = "/app/dashboards/ops/widgets/new/";
  auto saved = Post(target, FormFor(dashboard, 0,
                                    WidgetFields({{"intent", "save_shared"},
                                                  {"description", "All errors"}})));
  ASSERT_EQ(saved.status, 303) << saved.body;
  // at() throws on an empty list, which fails the test cleanly if nothing was saved.
  storage::DashboardPanel widget = Load().panels.at(0);
  EXPECT_EQ(widget.query_kind, "shared");
  // The widget refers to the query by id, so the text entered in the form has to be looked up in
  // the organization's saved queries.
  auto query = store_->SavedQuery(base::Context(), browser_.organization_id, widget.saved_query_id);
  ASSERT_TRUE(query.has_value());
  // The widget title, "Errors" by default, becomes the saved query's name, and the form's
  // description becomes its description.
  EXPECT_EQ(query->name, "Errors");
  EXPECT_EQ(query->description, "All errors");

  // The title is taken by that saved query now.
  auto again = Post(target, FormFor(dashboard, 0,
                                    WidgetFields({{"intent", "save_shared"}, {"key", "again"}})));
  // The key "again" is new, so the clash is over the name of the saved query. Ordinary saves may
  // repeat a title; saving as shared may not.
  EXPECT_EQ(again.status, 422);
  EXPECT_TRUE(Contains(again.body, "create shared query for dashboard widget"));

  // A shared query cannot be saved as a new one.
  auto shared_again = Post(target, FormFor(dashboard, 0,
                                           WidgetFields({{"key", "other"},
                                                         {"query_mode", "shared"},
                                                         {"saved_query_id", widget.saved_query_id},
                                                         {"intent", "save_shared"}})));
  // The key is free and the saved query exists, so the combination of shared mode and
  // "save_shared" is what gets refused.
  EXPECT_EQ(shared_again.status, 422);
  EXPECT_TRUE(Contains(shared_again.body,
                       "an existing shared query cannot be saved as a new shared query"));
  // The two refused posts must not leave a widget behind.
  EXPECT_EQ(Load().panels.size(), 1u);

  // Shared mode offers the query and hides "Save as shared query".
  auto page = Get("/app/dashboards/ops/widgets/" + widget.id + "/?organization=" +
                      browser_.organization_id,
                  browser_);
  EXPECT_TRUE(Contains(page.body, "<option value=\"" + widget.saved_query_id + "\" selected>Errors"));
  EXPECT_FALSE(Contains(page.body, "value=\"save_shared\""));
}

// Swaps the query executor for one that counts calls, records the scope and returns a canned
// result, so previews can be checked without stored log data.
class WidgetPreviewTest : public DashboardBuilderTest {
 protected:
  void SetUp() override {
    DashboardBuilderTest::SetUp();
    Options options = ValidOptions();
    // The lambda captures `this` and reads `result_` when it is called, so a test can fill in
    // `result_` after the server has been restarted. It ignores the query itself; the text of the
    // query is checked on the page.
    options.run_query = [this](const base::Context&, const query::AST&, const query::Scope& scope,
                               const query::Budget&, base::Time) -> base::Result<query::Result> {
      ++queries_;
      last_scope_ = scope;
      return result_;
    };
    Restart(std::move(options));
    browser_ = SignIn("previewer");
  }

  std::atomic<int> queries_{0};
  query::Scope last_scope_;
  query::Result result_;
};

TEST_F(WidgetPreviewTest, PreviewRunsOneQueryAndStoresNothing) {
  storage::Dashboard dashboard = MakeDashboard({});
  result_.columns = {query::Column{.field = "count"}};
  // Two rows of one cell each: the first holds no value, the second is longer than the page will
  // show.
  result_.rows = {{{std::nullopt}}, {{std::string(300, 'x')}}};
  auto res = Post("/app/dashboards/ops/widgets/new/",
                  FormFor(dashboard, 0, WidgetFields({{"intent", "preview"},
                                                      {"visualization", "stat"},
                                                      {"aggregate", "count"}})));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(queries_.load(), 1);
  EXPECT_EQ(last_scope_.organization_id, browser_.organization_id);
  EXPECT_FALSE(last_scope_.sensitive);
  EXPECT_TRUE(Contains(res.body, "Preview complete. Review the evidence below, then save when ready."));
  EXPECT_TRUE(Contains(res.body, "data-focus-notice"));
  EXPECT_TRUE(Contains(res.body, "<h2 id=\"widget-preview-title\">Review before saving</h2>"));
  EXPECT_TRUE(Contains(res.body, "data-widget-id=\"preview\""));
  // The 300 x's come out shortened: at least 256 of them, then an ellipsis, the three bytes E2 80
  // A6 in UTF-8, which ends the paragraph.
  EXPECT_TRUE(Contains(res.body, std::string(256, 'x') + "\xE2\x80\xA6</p>"));
  // Choosing the aggregate "count" puts a summarize stage between window and limit.
  EXPECT_TRUE(Contains(res.body, "logs | window 1h | summarize count() | limit 50"));
  EXPECT_TRUE(Load().panels.empty());
}

TEST_F(WidgetPreviewTest, PreviewFailuresAreShownWithTheForm) {
  storage::Dashboard dashboard = MakeDashboard({});
  // A saved query gone between the query step and the preview cannot be
  // staged here; a failing executor can.
  Options options = ValidOptions();
  // Replaces the counting executor from the fixture, so `queries_` and `result_` play no part in
  // this test.
  options.run_query = [](const base::Context&, const query::AST&, const query::Scope&,
                         const query::Budget&, base::Time) -> base::Result<query::Result> {
    return std::unexpected(base::Error::New("database is locked"));
  };
  // The dashboard and the signed-in browser from before the restart are used again below, so both
  // have to outlive the server being replaced.
  Restart(std::move(options));
  auto res = Post("/app/dashboards/ops/widgets/new/",
                  FormFor(dashboard, 0, WidgetFields({{"intent", "preview"}})));
  EXPECT_EQ(res.status, 422);
  EXPECT_TRUE(Contains(res.body, "The bounded preview could not run."));
  EXPECT_TRUE(Contains(res.body, "bounded preview is temporarily unavailable"));
  // The executor's own error text must stay out of the page; the user gets the general sentence
  // checked above.
  EXPECT_FALSE(Contains(res.body, "database is locked"));
}

}  // namespace
}  // namespace skelmir::httpserver::testing
