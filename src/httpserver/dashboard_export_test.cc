// Dashboard download, starter installation and the single-panel routes,
// over HTTP.
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "httpserver/dashboard_testutil.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;
using testing::Fields;
using testing::Problem;

// Three query shapes for the visualization checks: plain rows fit a table, a single count fits a
// stat, and a count per 5m window fits a time series.
constexpr char kRows[] = "logs | limit 5";
constexpr char kCount[] = "logs | summarize count()";
constexpr char kSeries[] = "logs | summarize count() by window(5m)";

// Signs in two users with separate organizations. Alice's organization is the one under test; Bob
// serves for requests from outside it. The helpers read the store directly, so a test compares
// what was saved with what the HTTP answer claimed.
class DashboardExportTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    alice_ = SignIn("alice");
    bob_ = SignIn("bob");
  }

  std::string Org() const { return "?organization=" + alice_.organization_id; }

  // Uses EXPECT because gtest's ASSERT macros can't return from a function with a result. A failed
  // read is recorded and the test goes on with an empty list.
  std::vector<storage::Dashboard> Dashboards() {
    auto list = store_->Dashboards(base::Context(), alice_.organization_id);
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<storage::Dashboard>{};
  }

  // Returns an empty dashboard when the slug is missing, after recording the failure with the
  // slug. Callers that index into `panels` therefore assert its size first.
  storage::Dashboard Stored(const std::string& slug) {
    auto d = store_->Dashboard(base::Context(), alice_.organization_id, slug);
    EXPECT_TRUE(d.has_value()) << slug;
    return d ? *d : storage::Dashboard{};
  }

  // The revision-bound fields of a form on `dashboard`, then `extra`.
  std::string RevisionForm(const storage::Dashboard& dashboard, const std::string& revision,
                           const Fields& extra = {}) {
    // The revision is passed apart from the dashboard so that a test can send an outdated one,
    // such as "1" after the stored dashboard has moved on.
    Fields fields = {{"dashboard_id", dashboard.id}, {"expected_revision", revision}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return ManageForm(alice_, alice_.organization_id, fields);
  }

  Browser alice_, bob_;
};

TEST_F(DashboardExportTest, DownloadIsAnIndentedBundleFile) {
  // The name holds <, > and & so that the download shows how the writer escapes them.
  std::string query_id = AddSavedQuery(alice_, "Errors <5xx> & more", kRows);
  AddDashboard(alice_, "ops", {query_id});
  auto res = Get("/app/dashboards/ops/export.json" + Org(), alice_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers.Get("Content-Disposition"),
            "attachment; filename=\"skelmir-dashboard-ops.json\"");
  EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(res.body.size()));
  // Pins the two-space indentation and the key order at the start of the file: version, then the
  // dashboard with its slug.
  EXPECT_TRUE(res.body.starts_with("{\n  \"version\": 2,\n  \"dashboard\": {\n    \"slug\": \"ops\","))
      << res.body;
  // The file ends with the closing brace and exactly the one newline the handler appends.
  EXPECT_TRUE(res.body.ends_with("\n}\n")) << res.body;
  EXPECT_NE(res.body.find("Errors \\u003c5xx\\u003e \\u0026 more"), std::string::npos) << res.body;

  auto bundle = store_->ExportDashboard(base::Context(), alice_.organization_id, "ops");
  ASSERT_TRUE(bundle.has_value());
  // Round trip: the served text, parsed strictly, must equal the bundle the store exports, so
  // neither indentation nor escaping may alter a value.
  auto again = storage::StrictDashboardBundle(res.body);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *bundle);

  // HEAD must repeat the GET headers. Content-Length is compared too, so it stays the size of the
  // GET body although the HEAD body is empty.
  auto head = Get("/app/dashboards/ops/export.json" + Org(), alice_, "HEAD");
  EXPECT_EQ(head.status, 200);
  for (const char* name : {"Content-Type", "Content-Disposition", "Content-Length", "Cache-Control"}) {
    EXPECT_EQ(head.headers.Get(name), res.headers.Get(name)) << name;
  }
  EXPECT_EQ(head.body, "");
}

TEST_F(DashboardExportTest, DownloadRefusals) {
  AddDashboard(alice_, "ops");
  struct Case {
    std::string target;
    bool signed_in;
    int status;
    std::string title;
  };
  const std::string path = "/app/dashboards/ops/export.json";
  // The rows cover the checks by outcome. Without a session the answer is 401 even for a valid
  // target. An extra `notice` parameter is refused with the same title as a missing organization,
  // while the filter key `window` is accepted. An unknown organization gives 400, but an existing
  // one Alice doesn't belong to gives 403. Only a reader with access learns that a slug is
  // missing, by 404.
  const Case cases[] = {
      {path + Org(), false, 401, "authentication required"},
      {path, true, 400, "organization is required"},
      {path + Org() + "&notice=n1", true, 400, "organization is required"},
      {path + Org() + "&window=6h", true, 200, ""},
      {path + "?organization=org_unknown_000001", true, 400, "invalid organization"},
      {path + "?organization=" + bob_.organization_id, true, 403, "dashboard access denied"},
      {"/app/dashboards/missing/export.json" + Org(), true, 404, "dashboard not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A default Browser stands for a visitor who has not signed in.
    auto res = Get(c.target, c.signed_in ? alice_ : Browser{});
    EXPECT_EQ(res.status, c.status);
    // The accepted row has a bundle as its body, so only refusals are compared with a problem
    // body.
    if (c.status != 200) {
      EXPECT_EQ(res.body, Problem(c.title, c.status));
    }
  }
  // A member of another organization reads nothing of Alice's.
  auto res = Get(path + Org(), bob_);
  EXPECT_EQ(res.body, Problem("dashboard access denied", 403));
}

TEST_F(DashboardExportTest, StarterInstallsOnceAndLeadsToItsDashboard) {
  // Both posts must lead to this address; Org() carries the organization along in the query
  // string.
  const std::string location = "/app/dashboards/edge-traffic/" + Org();
  auto first = PostForm("/app/dashboard-starters/edge-traffic/", alice_,
                        ManageForm(alice_, alice_.organization_id));
  ASSERT_EQ(first.status, 303) << first.body;
  EXPECT_EQ(first.headers.Get("Location"), location);
  storage::Dashboard installed = Stored("edge-traffic");
  EXPECT_EQ(installed.name, "Edge traffic");
  EXPECT_EQ(installed.panels.size(), 3u);

  // The second post finds the slug present and skips the import. One dashboard in the list rules
  // out a duplicate, and the unchanged ID rules out a replacement.
  auto again = PostForm("/app/dashboard-starters/edge-traffic/", alice_,
                        ManageForm(alice_, alice_.organization_id));
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.headers.Get("Location"), location);
  EXPECT_EQ(Dashboards().size(), 1u);
  EXPECT_EQ(Stored("edge-traffic").id, installed.id);

  // "edge" is only a prefix of the starter's ID. The handler compares whole IDs, so it is not
  // found.
  auto unknown = PostForm("/app/dashboard-starters/edge/", alice_,
                          ManageForm(alice_, alice_.organization_id));
  EXPECT_EQ(unknown.body, Problem("dashboard starter not found", 404));
  // Bob's own session with Alice's organization in the form: being signed in is not enough to
  // install there.
  auto foreign = PostForm("/app/dashboard-starters/edge-traffic/", bob_,
                          ManageForm(bob_, alice_.organization_id));
  EXPECT_EQ(foreign.body, Problem("dashboard management denied", 403));
  // The form accepts just the organization and the CSRF token. One further field is refused with
  // 403, even one as plausible as `slug`.
  auto extra = PostForm("/app/dashboard-starters/edge-traffic/", alice_,
                        ManageForm(alice_, alice_.organization_id, {{"slug", "x"}}));
  EXPECT_EQ(extra.body, Problem("valid dashboard form required", 403));
}

// The handler looks for the starter's slug alone, not for where the dashboard came from. A
// dashboard Alice made under that slug therefore counts as present, and the redirect leads to it.
TEST_F(DashboardExportTest, StarterSlugTakenByAnotherDashboardCreatesNothing) {
  storage::Dashboard mine = AddDashboard(alice_, "edge-traffic");
  auto res = PostForm("/app/dashboard-starters/edge-traffic/", alice_,
                      ManageForm(alice_, alice_.organization_id));
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location"), "/app/dashboards/edge-traffic/" + Org());
  storage::Dashboard after = Stored("edge-traffic");
  EXPECT_EQ(after.id, mine.id);
  // The name given by the helper and the empty panel list show that nothing of the starter was
  // merged into Alice's dashboard.
  EXPECT_EQ(after.name, "Dashboard edge-traffic");
  EXPECT_TRUE(after.panels.empty());
  // No saved query was added either, so the import did not run in part.
  auto queries = store_->SavedQueries(base::Context(), alice_.organization_id);
  ASSERT_TRUE(queries.has_value());
  EXPECT_TRUE(queries->empty());
}

// Here the slug is free, so the import is tried, and it fails because a saved query already has
// the name "Edge latency".
TEST_F(DashboardExportTest, StarterRefusedWhenItsSavedQueryNameIsTaken) {
  AddSavedQuery(alice_, "Edge latency", kRows);
  auto res = PostForm("/app/dashboard-starters/edge-traffic/", alice_,
                      ManageForm(alice_, alice_.organization_id));
  EXPECT_EQ(res.body, Problem("dashboard starter rejected", 422));
  // A rejected import leaves nothing behind: no dashboard, and only the saved query that was there
  // before.
  EXPECT_TRUE(Dashboards().empty());
  auto queries = store_->SavedQueries(base::Context(), alice_.organization_id);
  ASSERT_TRUE(queries.has_value());
  EXPECT_EQ(queries->size(), 1u);
}

TEST_F(DashboardExportTest, CreateWithOnePanelChecksTheVisualization) {
  const std::string rows = AddSavedQuery(alice_, "Rows", kRows);
  const std::string count = AddSavedQuery(alice_, "Count", kCount);
  const std::string series = AddSavedQuery(alice_, "Series", kSeries);
  struct Case {
    std::string slug;
    std::string query_id;
    std::string visualization;
    int status;
    std::string title;
    std::string stored;  // the stored visualization
  };
  // Row order matters: the last row is refused because the first already took the slug "a-table".
  // The slug "b" can be reused because none of its rows creates a dashboard. The form's word
  // "timeseries" is stored as "line", and "line" itself is not accepted from the form. "new" and
  // "import" are refused as slugs although they are spelled like valid ones.
  const Case cases[] = {
      {"a-table", rows, "table", 303, "", "table"},
      {"a-stat", count, "stat", 303, "", "stat"},
      {"a-series", series, "timeseries", 303, "", "line"},
      {"b", rows, "stat", 422, "dashboard presentation does not match query", ""},
      {"b", count, "timeseries", 422, "dashboard presentation does not match query", ""},
      {"b", series, "line", 422, "dashboard presentation does not match query", ""},
      {"b", "query_missing_00000000000", "table", 422, "dashboard query rejected", ""},
      {"new", rows, "table", 422, "dashboard rejected", ""},
      {"import", rows, "table", 422, "dashboard rejected", ""},
      {"Bad Slug", rows, "table", 422, "dashboard rejected", ""},
      {"a-table", rows, "table", 422, "dashboard rejected", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug + " " + c.visualization);
    auto res = PostForm("/app/dashboards/", alice_,
                        ManageForm(alice_, alice_.organization_id,
                                   {{"slug", c.slug},
                                    {"name", "Name " + c.slug},
                                    {"description", "d"},
                                    {"panel_title", "Panel"},
                                    {"saved_query_id", c.query_id},
                                    {"visualization", c.visualization}}));
    EXPECT_EQ(res.status, c.status) << res.body;
    // A refused row has no dashboard to read back, so the checks below are for created ones only.
    if (c.status != 303) {
      EXPECT_EQ(res.body, Problem(c.title, c.status));
      continue;
    }
    EXPECT_EQ(res.headers.Get("Location"), "/app/dashboards/" + c.slug + "/" + Org());
    storage::Dashboard d = Stored(c.slug);
    ASSERT_EQ(d.panels.size(), 1u);
    EXPECT_EQ(d.panels[0].visualization, c.stored);
    EXPECT_EQ(d.panels[0].saved_query_id, c.query_id);
    // The form sends neither a size nor a window; "full" and "1h" are what the route fills in.
    EXPECT_EQ(d.panels[0].size, "full");
    EXPECT_EQ(d.defaults.window, "1h");
  }
  // Only the three accepted rows may have left a dashboard.
  EXPECT_EQ(Dashboards().size(), 3u);
}

TEST_F(DashboardExportTest, UpdateChecksTheRevisionFirst) {
  storage::Dashboard d = AddDashboard(alice_, "ops");
  // The slug changes as well, so the accepted update at the end must redirect to the new address.
  const Fields rename = {{"slug", "ops-2"}, {"name", "Ops two"}, {"description", "d"}};
  struct Case {
    std::string dashboard_id;
    std::string revision;
    int status;
    std::string title;
  };
  // The stored dashboard is at revision 1. Zero, a negative number and a word are no revisions at
  // all and give 400, as does a dashboard ID that doesn't match the slug in the path, even with
  // the right revision. "2" is well formed but not the current one, so it gives 409.
  const Case cases[] = {
      {d.id, "0", 400, "dashboard revision is invalid"},
      {d.id, "-2", 400, "dashboard revision is invalid"},
      {d.id, "one", 400, "dashboard revision is invalid"},
      {"dashboard_other_0000000000", "1", 400, "dashboard revision is invalid"},
      {d.id, "2", 409, "dashboard changed; reload before editing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    Fields fields = {{"dashboard_id", c.dashboard_id}, {"expected_revision", c.revision}};
    fields.insert(fields.end(), rename.begin(), rename.end());
    auto res = PostForm("/app/dashboards/ops/", alice_,
                        ManageForm(alice_, alice_.organization_id, fields));
    EXPECT_EQ(res.body, Problem(c.title, c.status));
  }
  // The form is valid for "ops", so the 404 comes from the slug in the path.
  auto missing = PostForm("/app/dashboards/nope/", alice_, RevisionForm(d, "1", rename));
  EXPECT_EQ(missing.body, Problem("dashboard not found", 404));
  auto reserved = PostForm("/app/dashboards/ops/", alice_,
                           RevisionForm(d, "1", {{"slug", "new"}, {"name", "N"}, {"description", ""}}));
  EXPECT_EQ(reserved.status, 403) << "description is a required, non-empty field";
  // With the description filled in, the same form passes the field check, and the slug "new" is
  // then refused with 422.
  reserved = PostForm("/app/dashboards/ops/", alice_,
                      RevisionForm(d, "1", {{"slug", "new"}, {"name", "N"}, {"description", "d"}}));
  EXPECT_EQ(reserved.body, Problem("dashboard revision rejected", 422));

  // "+1" is read as 1. It still matches because none of the refused updates above raised the
  // revision.
  auto res = PostForm("/app/dashboards/ops/", alice_, RevisionForm(d, "+1", rename));
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.headers.Get("Location"), "/app/dashboards/ops-2/" + Org());
  storage::Dashboard after = Stored("ops-2");
  EXPECT_EQ(after.name, "Ops two");
  EXPECT_EQ(after.revision, 2);
  // The form has no default filters, so the update must carry the stored ones over.
  EXPECT_EQ(after.defaults, d.defaults);
}

TEST_F(DashboardExportTest, PanelRoutesKeepTheDefaultsAndRenumber) {
  const std::string rows = AddSavedQuery(alice_, "Rows", kRows);
  const std::string count = AddSavedQuery(alice_, "Count", kCount);
  storage::Dashboard d = AddDashboard(alice_, "ops", {rows});
  // Kept to follow this panel through adding, changing and removing, whatever its position.
  const std::string first_id = d.panels[0].id;

  // Add: appended after the stored panel.
  auto res = PostForm("/app/dashboards/ops/panels/", alice_,
                      RevisionForm(d, "1", {{"panel_title", "Total"},
                                            {"saved_query_id", count},
                                            {"visualization", "stat"}}));
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.headers.Get("Location"), "/app/dashboards/ops/" + Org());
  storage::Dashboard added = Stored("ops");
  ASSERT_EQ(added.panels.size(), 2u);
  EXPECT_EQ(added.panels[0].id, first_id);
  EXPECT_EQ(added.panels[1].title, "Total");
  // Positions count from zero, so the second panel is at 1.
  EXPECT_EQ(added.panels[1].position, 1);
  EXPECT_EQ(added.defaults, d.defaults);

  // The stale revision is refused before the saved query is looked at.
  res = PostForm("/app/dashboards/ops/panels/", alice_,
                 RevisionForm(d, "1", {{"panel_title", "T"},
                                       {"saved_query_id", "query_missing_00000000000"},
                                       {"visualization", "stat"}}));
  EXPECT_EQ(res.body, Problem("dashboard changed; reload before editing", 409));
  // From here on the forms carry the stored revision; otherwise the 409 would come before the
  // refusal being tested.
  const std::string current = std::to_string(added.revision);
  // A rows query shown as a stat is a mismatch, as in the create form, but this route answers it
  // with its own title.
  res = PostForm("/app/dashboards/ops/panels/", alice_,
                 RevisionForm(added, current, {{"panel_title", "T"},
                                               {"saved_query_id", rows},
                                               {"visualization", "stat"}}));
  EXPECT_EQ(res.body, Problem("dashboard panel rejected", 422));

  // Change: title, visualization and query of one panel.
  res = PostForm("/app/dashboards/ops/panels/" + first_id + "/", alice_,
                 RevisionForm(added, current, {{"panel_title", "Renamed"},
                                               {"saved_query_id", count},
                                               {"visualization", "stat"}}));
  ASSERT_EQ(res.status, 303) << res.body;
  storage::Dashboard changed = Stored("ops");
  // Still two panels: the change is made in place, and the first one takes the new title,
  // visualization and query.
  ASSERT_EQ(changed.panels.size(), 2u);
  EXPECT_EQ(changed.panels[0].title, "Renamed");
  EXPECT_EQ(changed.panels[0].visualization, "stat");
  EXPECT_EQ(changed.panels[0].saved_query_id, count);
  EXPECT_EQ(changed.defaults, d.defaults);
  const std::string now = std::to_string(changed.revision);
  // Revision and query are both valid here, so the unknown panel ID alone causes the 404.
  res = PostForm("/app/dashboards/ops/panels/widget_missing_000000000/", alice_,
                 RevisionForm(changed, now, {{"panel_title", "X"},
                                             {"saved_query_id", count},
                                             {"visualization", "stat"}}));
  EXPECT_EQ(res.body, Problem("dashboard panel not found", 404));

  // Remove: an unknown panel changes nothing; the others are renumbered.
  res = PostForm("/app/dashboards/ops/panels/widget_missing_000000000/remove/", alice_,
                 RevisionForm(changed, now));
  EXPECT_EQ(res.body, Problem("dashboard panel not found", 404));
  // The refused removal must not use up a revision, and the next request relies on that by sending
  // `now` again.
  EXPECT_EQ(Stored("ops").revision, changed.revision);
  res = PostForm("/app/dashboards/ops/panels/" + first_id + "/remove/", alice_,
                 RevisionForm(changed, now));
  ASSERT_EQ(res.status, 303) << res.body;
  storage::Dashboard removed = Stored("ops");
  ASSERT_EQ(removed.panels.size(), 1u);
  EXPECT_EQ(removed.panels[0].title, "Total");
  // "Total" moves from position 1 to 0, closing the gap left by the removed panel.
  EXPECT_EQ(removed.panels[0].position, 0);
  // The removal raised the revision, so it is read from the store again. The last panel may go
  // too, leaving a dashboard without panels.
  res = PostForm("/app/dashboards/ops/panels/" + removed.panels[0].id + "/remove/", alice_,
                 RevisionForm(removed, std::to_string(removed.revision)));
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_TRUE(Stored("ops").panels.empty());
  // The defaults have come through one add, one change and two removals.
  EXPECT_EQ(Stored("ops").defaults, d.defaults);
}

}  // namespace
}  // namespace skelmir::httpserver
