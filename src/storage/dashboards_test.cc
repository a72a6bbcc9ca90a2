/*
 * Exercises dashboard slugs, defaults and presentation rules as plain functions, then drives
 * dashboards and their widgets through a real store. The store tests start from a fresh store in a
 * temporary directory, write through its save, remove and layout calls, and read the result back
 * to compare keys and positions. Dashboards and widgets carry separate revision numbers, so the
 * steps in a test depend on their order: a successful write decides which expected revision the
 * next call must send. Two tests also write SQL straight to the database to set up rows that the
 * store calls would not produce.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/parse.h"
#include "storage/dashboard_model.h"
#include "storage/records_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using testing::QueryControl;
using testing::TestNow;

// A slug starts with a lower-case letter and is 2 to 63 characters long; text that yields no such
// slug falls back to "dashboard". Trimming happens after the cut as well: 62 b's plus " x" become
// 64 characters, are cut to 63, and then lose the hyphen left at the end. ValidSlug is looser than
// DashboardSlug, since it accepts the trailing hyphens in "a--" that DashboardSlug would strip.
TEST(DashboardModelTest, Slugs) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Web Traffic  ", "web-traffic"},
      {"a", "dashboard"},
      {"--Ops--", "ops"},
      {"\xc3\x89mile", "mile"},                      // É
      {"\xe2\x84\xaa" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to k
      {"Checkout \xe2\x80\x94 API latency (p95)", "checkout-api-latency-p95"},
      {"2024 report", "dashboard"},
      {"\xc3\x89", "dashboard"},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'b') + " x", std::string(62, 'b')},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(DashboardSlug(text), slug) << text;
  EXPECT_TRUE(ValidSlug("ab"));
  EXPECT_TRUE(ValidSlug("a--"));
  EXPECT_FALSE(ValidSlug("a"));
  EXPECT_FALSE(ValidSlug("1a"));
  EXPECT_FALSE(ValidSlug("aB"));
  EXPECT_FALSE(ValidSlug(std::string(64, 'a')));
}

// An empty window is accepted; a given one must lie between 1s and 87600h, both ends included, so
// 999ms and 87600h1ns fall just outside. The second, third and fourth fields form a chain: "e"
// without "p", or "s" without "e", is refused. The host name may have 128 characters but no
// newline.
TEST(DashboardModelTest, DefaultsAndPresentation) {
  const std::pair<DashboardDefaults, bool> cases[] = {
      {{"", "", "", "", "", ""}, true},
      {{"1s", "", "", "", "", ""}, true},
      {{"87600h", "", "", "", "", ""}, true},
      {{"999ms", "", "", "", "", ""}, false},
      {{"87600h1ns", "", "", "", "", ""}, false},
      {{"0", "", "", "", "", ""}, false},
      {{"abc", "", "", "", "", ""}, false},
      {{"1h", "", "e", "", "", ""}, false},
      {{"1h", "p", "", "s", "", ""}, false},
      {{"1h", "p", "e", "s", "src-1", std::string(128, 'h')}, true},
      {{"1h", "", "", "", "", std::string(129, 'h')}, false},
      {{"1h", "", "", "", "", "a\nb"}, false},
      {{"1h", "", "", "", "bad source", ""}, false},
  };
  for (const auto& [defaults, valid] : cases) {
    EXPECT_EQ(ValidDashboardDefaults(defaults), valid)
        << defaults.window << "/" << defaults.environment_id << "/" << defaults.host_name.size();
  }
  // The queries differ in shape: a summary without time buckets, one bucketed by window(5m), and a
  // search with no summary. The assertion must come first because the results are dereferenced
  // below.
  auto unbucketed = query::Parse("metrics | summarize avg(value)", 1000);
  auto bucketed = query::Parse("metrics | summarize avg(value) by window(5m)", 1000);
  auto plain = query::Parse("logs", 1000);
  ASSERT_TRUE(unbucketed && bucketed && plain);
  // A line needs time buckets to draw along, while a table or a stat can show a single summary
  // value. Plain log rows fit neither a bar nor a timeseries.
  EXPECT_FALSE(PresentationCompatible("line", *unbucketed));
  EXPECT_TRUE(PresentationCompatible("line", *bucketed));
  EXPECT_TRUE(PresentationCompatible("table", *unbucketed));
  EXPECT_TRUE(PresentationCompatible("stat", *unbucketed));
  EXPECT_FALSE(PresentationCompatible("bar", *plain));
  EXPECT_FALSE(PresentationCompatible("timeseries", *plain));
}

class DashboardStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::OpenStore(dir_.path()); }

  // Leaves id, key and size unset, so the store has to fill them in; the key is derived from the
  // title.
  static DashboardPanel Local(const std::string& title, const std::string& text = "logs") {
    DashboardPanel w;
    w.title = title;
    w.visualization = "table";
    w.query_kind = "local";
    w.query = text;
    return w;
  }
  // With no id set, saving this creates a dashboard. The optional list has three meanings: nullopt
  // leaves the widgets alone, an empty vector removes them, and a filled one replaces them.
  DashboardInput Input(const std::string& slug,
                       std::optional<std::vector<DashboardPanel>> panels = std::nullopt) {
    DashboardInput in;
    in.organization_id = "org-1";
    in.slug = slug;
    in.name = "Board " + slug;
    in.panels = std::move(panels);
    in.actor_user_id = "user-1";
    return in;
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one. On failure the test goes on with an empty dashboard.
  storage::Dashboard Save(const DashboardInput& in) {
    auto d = store_->SaveDashboard(Context(), in, TestNow());
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or(storage::Dashboard{});
  }
  // Builds a valid new widget; setting id and expected_revision on the result turns it into an
  // edit. The key doubles as the title, which keeps expected values short.
  DashboardWidgetInput WidgetInput(const storage::Dashboard& d, const std::string& key) {
    DashboardWidgetInput in;
    in.organization_id = "org-1";
    in.dashboard_id = d.id;
    in.key = key;
    in.title = key;
    in.visualization = "table";
    in.size = "medium";
    in.query_kind = "local";
    in.query = "logs | limit 5";
    in.actor_user_id = "user-1";
    in.max_rows = 1000;
    return in;
  }
  // Reads the dashboard back from the store instead of trusting the value a save returned. An
  // entry looks like "1:errors-2", so a single comparison checks both order and numbering.
  std::vector<std::string> Keys(const std::string& slug) {
    auto d = store_->Dashboard(Context(), "org-1", slug);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    std::vector<std::string> out;
    for (const auto& w : d.value_or(storage::Dashboard{}).panels) {
      out.push_back(std::to_string(w.position) + ":" + w.key);
    }
    return out;
  }

  // Declared before store_ so that it is destroyed after it: the store must close before its
  // directory is deleted.
  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(DashboardStoreTest, SlugSuggestion) {
  Save(Input("ops"));
  Save(Input("ops-2"));
  // This slug is exactly 63 characters, so a suffix fits only if the base is shortened. Making
  // room for "-2" leaves 61 characters ending in a hyphen; that hyphen is dropped and the result
  // is 60 a's plus "-2".
  std::string long_slug = std::string(60, 'a') + "-bc";
  Save(Input(long_slug));
  Save(Input("new-2"));
  EXPECT_EQ(*store_->SuggestDashboardSlug(Context(), "org-1", "ops"), "ops-3");
  // Slugs are unique per organization, so the same text is still free in org-2.
  EXPECT_EQ(*store_->SuggestDashboardSlug(Context(), "org-2", "ops"), "ops");
  EXPECT_EQ(*store_->SuggestDashboardSlug(Context(), "org-1", long_slug),
            std::string(60, 'a') + "-2");
  // No dashboard is called "new" or "import", yet neither is offered as it stands: both are
  // reserved. With "new-2" also taken, the count moves on to 3.
  EXPECT_EQ(*store_->SuggestDashboardSlug(Context(), "org-1", "new"), "new-3");
  EXPECT_EQ(*store_->SuggestDashboardSlug(Context(), "org-1", "import"), "import-2");
  // Upper case is refused here, not converted as DashboardSlug does.
  EXPECT_EQ(store_->SuggestDashboardSlug(Context(), "org-1", "Ops").error().message(),
            "dashboard slug request is invalid");
}

TEST_F(DashboardStoreTest, SaveDashboardWidgetLists) {
  auto saved = store_->SaveQuery(
      Context(), testing::QueryInput("org-1", "latency"), TestNow());
  ASSERT_TRUE(saved.has_value());
  SavedQueryInput series = testing::QueryInput("org-1", "series");
  series.query = "metrics | summarize avg(value) by window(5m)";
  auto series_query = store_->SaveQuery(Context(), series, TestNow());
  ASSERT_TRUE(series_query.has_value()) << series_query.error().message();
  // This panel has no query kind and uses the name "timeseries". The store turns these into
  // "shared", because a saved query id is present, and "line", which is why the saved query needs
  // time buckets.
  DashboardPanel legacy;
  legacy.title = "Latency";
  legacy.visualization = "timeseries";
  legacy.saved_query_id = series_query->id;
  storage::Dashboard d =
      Save(Input("ops", std::vector<DashboardPanel>{Local("Errors"), Local("Errors"), legacy,
                                                    Local("Errors")}));
  ASSERT_EQ(d.panels.size(), 4u);
  EXPECT_EQ(Keys("ops"), (std::vector<std::string>{"0:errors", "1:errors-2", "2:latency",
                                                   "3:errors-3"}));
  EXPECT_EQ(d.panels[2].visualization, "line");
  EXPECT_EQ(d.panels[2].size, "full");
  EXPECT_EQ(d.panels[2].query_kind, "shared");
  EXPECT_EQ(d.defaults.window, "1h");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(d.id.rfind("dashboard_", 0), 0u);

  // Update without a list keeps the widgets; with a list replaces them.
  DashboardInput update = Input("ops");
  update.id = d.id;
  // A new dashboard has revision 1. The two updates that follow raise it to 2 and 3, the failed
  // write leaves it at 3, and emptying the list makes it 4.
  update.expected_revision = 1;
  update.name = "Operations";
  EXPECT_EQ(Save(update).panels.size(), 4u);
  update.expected_revision = 2;
  // List order decides the new positions, not the positions 3 and 0 stored in the panels. Ids and
  // keys survive, so "errors-3" is not renumbered to fill the gap.
  std::vector<DashboardPanel> kept = {d.panels[3], d.panels[0]};
  update.panels = kept;
  storage::Dashboard replaced = Save(update);
  ASSERT_EQ(replaced.panels.size(), 2u);
  EXPECT_EQ(replaced.panels[0].id, d.panels[3].id);
  EXPECT_EQ(Keys("ops"), (std::vector<std::string>{"0:errors-3", "1:errors"}));
  // A failed write changes nothing: a repeated given key breaks the insert.
  update.expected_revision = 3;
  update.name = "Broken";
  update.panels = std::vector<DashboardPanel>{d.panels[0], d.panels[0]};
  // Clearing the id leaves the key as the repeated value.
  update.panels->at(1).id.clear();
  auto failed = store_->SaveDashboard(Context(), update, TestNow());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "store dashboard widget");
  // The old name shows that the dashboard row was rolled back together with its widgets.
  EXPECT_EQ(store_->Dashboard(Context(), "org-1", "ops")->name, "Operations");
  EXPECT_EQ(Keys("ops").size(), 2u);
  update.panels = std::vector<DashboardPanel>{};
  EXPECT_TRUE(Save(update).panels.empty());

  update.expected_revision = 1;
  EXPECT_TRUE(base::Is(store_->SaveDashboard(Context(), update, TestNow()).error(),
                       ErrDashboardRevisionConflict));
  Save(Input("other"));
  // The revision must be current here, or the call would report a revision conflict and not the
  // slug conflict under test.
  update.expected_revision = 4;
  update.slug = "other";
  EXPECT_TRUE(base::Is(store_->SaveDashboard(Context(), update, TestNow()).error(),
                       ErrDashboardSlugConflict));
  EXPECT_TRUE(base::Is(store_->SaveDashboard(Context(), Input("other"), TestNow()).error(),
                       ErrDashboardSlugConflict));
  EXPECT_EQ(store_->Dashboard(Context(), "org-1", "Ops").error().message(),
            "dashboard identity is invalid");
}

TEST_F(DashboardStoreTest, WidgetsAddEditRemoveAndLayout) {
  storage::Dashboard d = Save(Input("ops"));
  std::vector<DashboardPanel> widgets;
  // New widgets are appended, so positions run from 0 to 15 and fill the dashboard to its limit of
  // 16.
  for (int i = 0; i < 16; ++i) {
    auto w = store_->SaveDashboardWidget(Context(), WidgetInput(d, "w" + std::to_string(i)),
                                         TestNow());
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(w->position, i);
    widgets.push_back(*w);
  }
  EXPECT_EQ(store_->SaveDashboardWidget(Context(), WidgetInput(d, "w16"), TestNow())
                .error()
                .message(),
            "dashboard widget limit reached");
  // The key "w3" is already in use, but the limit is reported: a full dashboard is detected before
  // a duplicate key.
  EXPECT_EQ(store_->SaveDashboardWidget(Context(), WidgetInput(d, "w3"), TestNow())
                .error()
                .message(),
            "dashboard widget limit reached");

  DashboardWidgetInput edit = WidgetInput(d, "renamed");
  edit.id = widgets[1].id;
  edit.expected_revision = 1;
  auto edited = store_->SaveDashboardWidget(Context(), edit, TestNow().Add(base::kHour));
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  EXPECT_EQ(edited->revision, 2);
  // Neither the 16 additions nor the edit changed the dashboard's own revision; an edit raises
  // just the widget's.
  EXPECT_EQ(store_->Dashboard(Context(), "org-1", "ops")->revision, 1);
  EXPECT_TRUE(base::Is(store_->SaveDashboardWidget(Context(), edit, TestNow()).error(),
                       ErrDashboardWidgetRevisionConflict));
  edit.key = "w5";
  edit.expected_revision = 2;
  EXPECT_EQ(store_->SaveDashboardWidget(Context(), edit, TestNow()).error().message(),
            "dashboard widget key already exists");

  // Remove down to four widgets, then the one at position 1.
  for (int i = 4; i < 16; ++i) {
    ASSERT_TRUE(store_->RemoveDashboardWidget(Context(), "org-1", d.id, widgets[i].id, 1,
                                              "user-1", TestNow()));
  }
  EXPECT_TRUE(base::Is(store_->RemoveDashboardWidget(Context(), "org-1", d.id, widgets[1].id, 1,
                                                     "user-1", TestNow())
                           .error(),
                       ErrDashboardWidgetRevisionConflict));
  ASSERT_TRUE(store_->RemoveDashboardWidget(Context(), "org-1", d.id, widgets[1].id, 2, "user-2",
                                            TestNow()));
  EXPECT_EQ(Keys("ops"), (std::vector<std::string>{"0:w0", "1:w2", "2:w3"}));
  auto after = store_->Dashboard(Context(), "org-1", "ops");
  ASSERT_TRUE(after.has_value());
  // Unlike adding or editing, removing a widget raises the dashboard revision: 1, plus 12 removals
  // in the loop, plus the last one, gives 14. The refused removal does not count.
  EXPECT_EQ(after->revision, 14);
  EXPECT_EQ(after->updated_by, "user-2");

  std::vector<DashboardLayoutItem> layout = {
      {widgets[3].id, 0, "small"}, {widgets[0].id, 1, "wide"}, {widgets[2].id, 2, "full"}};
  EXPECT_TRUE(base::Is(store_->SaveDashboardLayout(Context(), "org-1", d.id, 13, layout,
                                                   "user-1", TestNow())
                           .error(),
                       ErrDashboardRevisionConflict));
  ASSERT_TRUE(
      store_->SaveDashboardLayout(Context(), "org-1", d.id, 14, layout, "user-1", TestNow()));
  EXPECT_EQ(Keys("ops"), (std::vector<std::string>{"0:w3", "1:w0", "2:w2"}));
  EXPECT_EQ(store_->Dashboard(Context(), "org-1", "ops")->panels[0].size, "small");
  // Leaves out w2. A layout has to cover the dashboard's whole set of widgets, and a mismatch is
  // reported with the same error as a stale revision.
  std::vector<DashboardLayoutItem> short_layout(layout.begin(), layout.begin() + 2);
  short_layout[1].position = 1;
  EXPECT_TRUE(base::Is(store_->SaveDashboardLayout(Context(), "org-1", d.id, 15, short_layout,
                                                   "user-1", TestNow())
                           .error(),
                       ErrDashboardRevisionConflict));
  // Three items occupy positions 0 to 2, so 3 is out of range.
  layout[1].position = 3;
  EXPECT_EQ(store_->SaveDashboardLayout(Context(), "org-1", d.id, 15, layout, "user-1", TestNow())
                .error()
                .message(),
            "dashboard layout item is invalid");
}

// Numbering must follow the stored position. Going by row order would give k40, k30, k10, the
// reverse of what is expected once w20 is gone.
TEST_F(DashboardStoreTest, RemovalRenumbersWhateverTheRowOrder) {
  storage::Dashboard d = Save(Input("ops"));
  // Rows written in reverse order of position, with gaps.
  for (int p : {40, 30, 20, 10}) {
    // The INSERT names no columns, so its values must match the table's column order and count.
    // The tree is produced by parsing the same text, since a widget whose text and tree disagree
    // cannot be read back.
    QueryControl(dir_.path(),
                 "INSERT INTO dashboard_widgets VALUES('org-1','" + d.id + "','w" +
                     std::to_string(p) + "','k" + std::to_string(p) + "',1," + std::to_string(p) +
                     ",'t','','table','full','local','logs','" +
                     query::Parse("logs", 100000)->ToJson() +
                     "',NULL,0,'u','u','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
  }
  ASSERT_TRUE(
      store_->RemoveDashboardWidget(Context(), "org-1", d.id, "w20", 1, "user-1", TestNow()));
  EXPECT_EQ(Keys("ops"), (std::vector<std::string>{"0:k10", "1:k30", "2:k40"}));
}

TEST_F(DashboardStoreTest, SharedWidgetsAndEffectiveQueries) {
  storage::Dashboard d = Save(Input("ops"));
  auto q = store_->SaveQuery(Context(), testing::QueryInput("org-1", "taken"), TestNow());
  ASSERT_TRUE(q.has_value());
  DashboardWidgetInput promote = WidgetInput(d, "promoted");
  promote.create_shared_query = true;
  promote.shared_query_name = "taken";
  EXPECT_EQ(store_->SaveDashboardWidget(Context(), promote, TestNow()).error().message(),
            "create shared query for dashboard widget");
  // The shared query and the widget are stored together or not at all: the name clash leaves no
  // widget behind.
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT COUNT(*) FROM dashboard_widgets"),
            std::vector<std::string>{"0"});
  promote.shared_query_name = "promoted query";
  auto shared = store_->SaveDashboardWidget(Context(), promote, TestNow());
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  // Promotion moves the text into the new shared query. The widget keeps no copy, so the text has
  // to be looked up through EffectiveDashboardQuery.
  EXPECT_EQ(shared->query_kind, "shared");
  EXPECT_TRUE(shared->query.empty());
  auto effective = store_->EffectiveDashboardQuery(Context(), "org-1", *shared);
  ASSERT_TRUE(effective.has_value());
  EXPECT_EQ(effective->query, "logs | limit 5");

  DashboardWidgetInput blank = WidgetInput(d, "blank");
  blank.query_kind = "shared";
  blank.saved_query_id = q->id;
  // Text made up of whitespace counts as no text, so it does not conflict with the shared kind and
  // is stored empty.
  blank.query = "  \n";
  auto blank_widget = store_->SaveDashboardWidget(Context(), blank, TestNow());
  ASSERT_TRUE(blank_widget.has_value()) << blank_widget.error().message();
  EXPECT_TRUE(blank_widget->query.empty());

  SavedQueryInput series = testing::QueryInput("org-1", "series");
  series.query = "metrics | summarize avg(value) by window(5m)";
  auto s = store_->SaveQuery(Context(), series, TestNow());
  ASSERT_TRUE(s.has_value());
  DashboardWidgetInput line = WidgetInput(d, "line");
  line.query_kind = "shared";
  line.saved_query_id = s->id;
  line.query.clear();
  line.visualization = "line";
  auto line_widget = store_->SaveDashboardWidget(Context(), line, TestNow());
  ASSERT_TRUE(line_widget.has_value()) << line_widget.error().message();
  // Changing the shared query succeeds even though a line widget depends on its time buckets. The
  // mismatch surfaces later, when the widget's effective query is resolved and checked against its
  // visualization.
  series.id = s->id;
  series.expected_revision = 1;
  series.query = "metrics | summarize avg(value)";
  ASSERT_TRUE(store_->SaveQuery(Context(), series, TestNow()).has_value());
  EXPECT_EQ(store_->EffectiveDashboardQuery(Context(), "org-1", *line_widget).error().message(),
            "dashboard query unavailable");

  DashboardWidgetInput bad = WidgetInput(d, "bad");
  bad.visualization = "line";
  EXPECT_EQ(store_->SaveDashboardWidget(Context(), bad, TestNow()).error().message(),
            "dashboard presentation does not match query");
  // The kind is still "local", which cannot be combined with a saved query id. This is reported
  // ahead of the presentation mismatch, which is also still present.
  bad.saved_query_id = q->id;
  EXPECT_EQ(store_->SaveDashboardWidget(Context(), bad, TestNow()).error().message(),
            "dashboard query kind is invalid");

  // A local widget whose stored tree came from another text is unreadable.
  ASSERT_TRUE(store_->SaveDashboardWidget(Context(), WidgetInput(d, "plain"), TestNow()));
  Save(Input("other"));
  ASSERT_EQ(store_->Dashboards(Context(), "org-1")->size(), 2u);
  // Changes the text from limit 5 to limit 6 but leaves the stored tree as it was. One such widget
  // makes the whole listing fail, including the dashboard "other", which has no widgets.
  QueryControl(dir_.path(), "UPDATE dashboard_widgets SET query_text='logs | limit 6' WHERE "
                            "query_kind='local'");
  auto listed = store_->Dashboards(Context(), "org-1");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "stored dashboard query is invalid");
}

}  // namespace
}  // namespace skelmir::storage
