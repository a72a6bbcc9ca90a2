/*
 * Runs dashboard bundles through the strict reader, the writer and a real store opened on a
 * temporary directory. The reader cases need no store. The other tests share a fixture whose
 * helpers save queries, build widgets and import a bundle into a named organization. Data flows
 * from a saved dashboard to an exported bundle, to JSON bytes, back to a bundle and into a second
 * organization. Refusals are compared by their exact message, so a change of wording or of the
 * order of checks shows up here.
 */
#include "storage/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/records_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using testing::QueryControl;
using testing::TestNow;

TEST(BundleReaderTest, StrictReading) {
  const std::string valid =
      R"({"version":2,"dashboard":{"slug":"ops","name":"Ops","defaults":{"window":"1h"},)"
      R"("widgets":[{"key":"a","position":0,"title":"A","visualization":"table","size":"full",)"
      R"("inherit_filters":true,"query":{"kind":"local","text":"logs"}}]}})";
  // The "over 1 MiB" case cuts this padding so that document and spaces total 1,048,577 bytes, one
  // above the limit. Trailing white space is accepted otherwise, so only the size can cause that
  // refusal.
  const std::string one_mib_plus(kMaxBundleBytes + 1, ' ');
  struct Case {
    std::string name;
    std::string bytes;
    const char* message;  // nullptr: read
  };
  // One message covers unknown members, wrong types and broken syntax alike; the reader does not
  // tell the caller which it was.
  const char* json = "dashboard import JSON is invalid";
  const Case cases[] = {
      {"valid", valid, nullptr},
      {"trailing white space", valid + " \n\t", nullptr},
      {"second value", valid + " {}", "dashboard import must contain one JSON value"},
      {"trailing text", valid + "x", "dashboard import must contain one JSON value"},
      {"empty", "", "dashboard import must contain one JSON value no larger than 1 MiB"},
      {"over 1 MiB", valid + one_mib_plus.substr(valid.size()),
       "dashboard import must contain one JSON value no larger than 1 MiB"},
      {"not UTF-8", "\"\xff\"", "dashboard import must contain one JSON value no larger than 1 MiB"},
      {"unknown top member", R"({"version":2,"extra":1})", json},
      {"unknown deep member",
       R"({"dashboard":{"widgets":[{"query":{"kind":"local","extra":true}}]}})", json},
      {"wrong type", R"({"version":"2"})", json},
      {"broken", R"({"version":)", json},
  };
  // A wrong outcome stops the test, because the value or error read next would not exist. A wrong
  // message only fails its own case and the loop goes on.
  for (const Case& c : cases) {
    auto read = StrictDashboardBundle(c.bytes);
    if (c.message == nullptr) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message(), c.message) << c.name;
    }
  }
  auto read = StrictDashboardBundle(valid);
  ASSERT_TRUE(read.has_value());
  // Byte equality holds because the input is compact, lists its members in declaration order and
  // omits the empty description and saved queries. Adding an empty member to the input would break
  // it.
  EXPECT_EQ(read->ToJSON(), valid);
  // The published SHA-256 example for "abc" pins both the algorithm and the lower-case output.
  EXPECT_EQ(BundleDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::OpenStore(dir_.path()); }

  // A failed save is recorded without stopping the test and yields an empty record, so later
  // checks may fail as a consequence. The description is derived from the name, which the export
  // test relies on after importing.
  SavedQuery AddQuery(const std::string& org, const std::string& name, const std::string& text,
                      ResourceScope scope = {}) {
    SavedQueryInput in = testing::QueryInput(org, name);
    in.query = text;
    in.scope = scope;
    in.description = "about " + name;
    auto q = store_->SaveQuery(Context(), in, TestNow());
    EXPECT_TRUE(q.has_value()) << q.error().message();
    return q.value_or(SavedQuery{});
  }
  // The kind follows from the ID: an empty one makes a local widget that uses the text, any other
  // a shared one. Key, position and size are not set here.
  static DashboardPanel Widget(const std::string& title, const std::string& visualization,
                               const std::string& saved_query_id, const std::string& text = "") {
    DashboardPanel w;
    w.title = title;
    w.visualization = visualization;
    w.saved_query_id = saved_query_id;
    w.query_kind = saved_query_id.empty() ? "local" : "shared";
    w.query = text;
    return w;
  }
  // The actor differs from the one that saves the original dashboard, and 1000 rows lies within
  // the permitted 1 to 100,000.
  base::Result<Dashboard> Import(const std::string& org, const DashboardExport& bundle) {
    return store_->ImportDashboard(Context(), {org, "user-2", 1000, bundle}, TestNow());
  }

  // Declared before the store so that it is constructed first and destroyed last; the store is
  // opened on its path.
  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
};

// The three names exercise portable IDs: "Errors" and "errors!" both reduce to "errors", and "5xx"
// begins with a digit. Two widgets share one query, to show that it is exported and copied once.
TEST_F(BundleTest, ExportThenImportElsewhere) {
  SavedQuery errors = AddQuery("org-1", "Errors", "logs | where level == error", {"p", "e", ""});
  SavedQuery bang = AddQuery("org-1", "errors!", "logs | limit 3");
  SavedQuery digits = AddQuery("org-1", "5xx", "metrics | summarize avg(value) by window(5m)");
  DashboardInput in;
  in.organization_id = "org-1";
  in.slug = "ops";
  in.name = "Operations";
  in.description = "The board";
  in.defaults = {"6h", "p", "", "", "src-1", "web-1"};
  in.actor_user_id = "user-1";
  in.panels = std::vector<DashboardPanel>{
      Widget("First", "table", errors.id), Widget("Local", "raw", "", "  logs | limit 7 "),
      Widget("Second", "event_list", bang.id), Widget("Again", "table", errors.id),
      Widget("Series", "line", digits.id)};
  in.panels->at(1).inherit_filters = true;
  in.panels->at(1).description = "own query";
  auto original = store_->SaveDashboard(Context(), in, TestNow());
  ASSERT_TRUE(original.has_value()) << original.error().message();

  auto bundle = store_->ExportDashboard(Context(), "org-1", "ops");
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  std::vector<std::string> ids;
  for (const auto& q : bundle->saved_queries) ids.push_back(q.id);
  // The second "errors" gets the suffix "-2" and "5xx" falls back to "dashboard". The list does
  // not follow first use by the widgets, which would put "errors" first.
  EXPECT_EQ(ids, (std::vector<std::string>{"dashboard", "errors", "errors-2"}));
  // The spaces around the local text are gone by the time it is exported.
  EXPECT_EQ(bundle->dashboard.widgets[1].query,
            (DashboardQueryDefinition{"local", "logs | limit 7", ""}));
  EXPECT_EQ(bundle->dashboard.widgets[2].query.saved_query, "errors-2");
  EXPECT_TRUE(bundle->dashboard.panels.empty());
  // The bytes read back to the same bundle.
  auto reread = StrictDashboardBundle(bundle->ToJSON());
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  EXPECT_EQ(*reread, *bundle);

  auto imported = Import("org-2", *reread);
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_NE(imported->id, original->id);
  EXPECT_EQ(imported->revision, 1);
  EXPECT_EQ(imported->name, "Operations");
  EXPECT_EQ(imported->description, "The board");
  EXPECT_EQ(imported->defaults, in.defaults);
  ASSERT_EQ(imported->panels.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const DashboardPanel& a = original->panels[i];
    const DashboardPanel& b = imported->panels[i];
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.visualization, b.visualization);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.inherit_filters, b.inherit_filters);
    EXPECT_EQ(a.query, b.query);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(b.revision, 1);
  }
  // Sharing survives the import: the first and fourth widgets point at one new query, which is why
  // five widgets bring only three saved queries.
  EXPECT_EQ(imported->panels[0].saved_query_id, imported->panels[3].saved_query_id);
  auto copied = store_->SavedQueries(Context(), "org-2");
  ASSERT_TRUE(copied.has_value());
  ASSERT_EQ(copied->size(), 3u);
  EXPECT_EQ((*copied)[1].name, "Errors");
  EXPECT_EQ((*copied)[1].description, "about Errors");
  EXPECT_EQ((*copied)[1].scope, (ResourceScope{"p", "e", ""}));
  EXPECT_EQ((*copied)[1].query, errors.query);

  // Everything or nothing: the saved query names are taken now.
  DashboardExport again = *bundle;
  // The slug "ops" is already used in org-2, so a fresh one leaves the saved query names as the
  // only conflict. The unchanged count then shows that no dashboard was left behind by the failed
  // import.
  again.dashboard.slug = "ops-2";
  auto before = QueryControl(dir_.path(), "SELECT COUNT(*) FROM dashboards");
  EXPECT_EQ(Import("org-2", again).error().message(), "import saved query");
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT COUNT(*) FROM dashboards"), before);
  // This bundle has no widgets or queries, so the slug alone can conflict in org-1. The error is
  // matched by identity here, not by message.
  EXPECT_TRUE(base::Is(Import("org-1", DashboardExport{2, {"ops", "X", "", {}, {}, {}}, {}})
                           .error(),
                       ErrDashboardSlugConflict));
}

TEST_F(BundleTest, FirstFormatUpgrades) {
  const std::string v1 =
      R"j({"version":1,"dashboard":{"slug":"legacy","name":"Legacy","defaults":{"window":"6h",)j"
      R"j("project_id":"p"},"panels":[)j"
      R"j({"id":"x","position":5,"title":"Requests","visualization":"timeseries","saved_query_id":"req"},)j"
      R"j({"id":"y","position":0,"title":"Errors","visualization":"table","saved_query_id":"req"}]},)j"
      R"j("saved_queries":[{"id":"req","name":"Requests","description":"",)j"
      R"j("query":"logs | summarize count() by window(5m)","scope":{}}]})j";
  auto bundle = StrictDashboardBundle(v1);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  auto imported = Import("org-1", *bundle);
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  // The upgrade does not carry the old defaults over: "6h" and project "p" become a window of "1h"
  // and no project.
  EXPECT_EQ(imported->defaults, (DashboardDefaults{"1h", "", "", "", "", ""}));
  ASSERT_EQ(imported->panels.size(), 2u);
  // Array order decides, not the stored positions 5 and 0, so "Requests" stays first. Keys come
  // from the titles, not from the panel IDs "x" and "y", and "timeseries" becomes "line".
  EXPECT_EQ(imported->panels[0].key, "requests");
  EXPECT_EQ(imported->panels[0].visualization, "line");
  EXPECT_EQ(imported->panels[1].key, "errors");
  for (const auto& w : imported->panels) {
    EXPECT_EQ(w.size, "full");
    EXPECT_EQ(w.query_kind, "shared");
    EXPECT_FALSE(w.inherit_filters);
  }
  // Equal titles give equal keys, and the upgrade adds no suffix to tell them apart, so the whole
  // import is refused.
  DashboardExport twins = *bundle;
  twins.dashboard.slug = "twins";
  twins.dashboard.panels[1].title = "Requests";
  EXPECT_EQ(Import("org-2", twins).error().message(), "dashboard import widget is invalid");
}

// Each case departs from a small valid bundle made of the local widget, the shared widget and the
// query it names. Where a case breaks two rules, its message also fixes which check runs first.
TEST_F(BundleTest, PreparationRefusals) {
  DashboardWidgetDefinition local{"aa", 0, "A", "", "table", "full", false, {"local", "logs", ""}};
  SavedQueryDefinition query{"qq", "Q", "", "logs", {}};
  DashboardWidgetDefinition shared{"bb", 1, "B", "", "table", "full", false, {"shared", "", "qq"}};
  auto bundle = [&](std::vector<DashboardWidgetDefinition> widgets,
                    std::vector<SavedQueryDefinition> queries) {
    return DashboardExport{2, {"ops", "Ops", "", {}, std::move(widgets), {}}, std::move(queries)};
  };
  // Keys w0 to w16 are distinct and each position equals its index, so nothing but the count can
  // be refused.
  std::vector<DashboardWidgetDefinition> seventeen;
  for (int i = 0; i < 17; ++i) {
    DashboardWidgetDefinition w = local;
    w.key = "w" + std::to_string(i);
    w.position = i;
    seventeen.push_back(w);
  }
  // These copies are also duplicated and unreferenced, yet the general message is expected: the
  // count is checked before the single queries.
  std::vector<SavedQueryDefinition> many(17, query);
  // Placed second in its case, this widget has index 1 but claims position 2.
  DashboardWidgetDefinition misplaced = shared;
  misplaced.position = 2;
  // A plain "logs" query does not fit a line, whereas the export test draws one from a summary by
  // time window.
  DashboardWidgetDefinition line = local;
  line.visualization = "line";
  // No query has the ID "other", which also leaves "qq" unreferenced. The expected message shows
  // that widgets are matched to queries before unreferenced ones are looked for.
  DashboardWidgetDefinition dangling = shared;
  dangling.query.saved_query = "other";
  struct Case {
    const char* name;
    DashboardExport bundle;
    const char* message;
  };
  const Case cases[] = {
      {"17 widgets", bundle(seventeen, {}), "dashboard import definition is invalid"},
      {"17 saved queries", bundle({local}, many), "dashboard import is invalid"},
      {"version 3", DashboardExport{3, {"ops", "Ops", "", {}, {local}, {}}, {}},
       "dashboard import is invalid"},
      {"position off its index", bundle({local, misplaced}, {query}),
       "dashboard import widget is invalid"},
      {"unreferenced query", bundle({local}, {query}),
       "dashboard import contains an unreferenced saved query"},
      {"duplicated query ID", bundle({local, shared}, {query, query}),
       "dashboard import query identity is invalid or duplicated"},
      {"incompatible", bundle({line}, {}), "dashboard import presentation does not match query"},
      {"dangling", bundle({local, dangling}, {query}),
       "dashboard import presentation does not match query"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Import("org-1", c.bundle).error().message(), c.message) << c.name;
  }
  // Several refused bundles carried a well-formed query, and none of them was stored.
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT COUNT(*) FROM saved_queries"),
            std::vector<std::string>{"0"});
  // The unaltered parts import, so the refusals above came from the alterations and not from the
  // shared pieces.
  EXPECT_TRUE(Import("org-1", bundle({local, shared}, {query})).has_value());
}

}  // namespace
}  // namespace skelmir::storage
