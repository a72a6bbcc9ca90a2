/*
 * Checks the starter dashboards first as plain values and then by importing every one into a real
 * store in a temporary directory. The second test reads the saved queries back in parsed form,
 * which shows that the query texts are accepted and mean what the dashboards promise.
 */
#include "observationprofile/starters.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/context.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::observationprofile {
namespace {

const base::Time kNow = base::Time::Date(2026, 3, 4, 5, 6, 7, 0);

TEST(StartersTest, FourFreshCopiesWithDistinctTitles) {
  std::vector<Starter> starters = Starters();
  std::vector<std::string> ids;
  std::set<std::string> titles;
  size_t widgets = 0;
  for (const Starter& s : starters) {
    ids.push_back(s.id);
    EXPECT_EQ(s.bundle.dashboard.slug, s.id);
    for (const auto& w : s.bundle.dashboard.widgets) {
      titles.insert(w.title);
      ++widgets;
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"application-traffic", "edge-traffic",
                                           "host-overview", "vorn-deployments"}));
  // The set drops duplicates, so the sizes match only if no widget title repeats across all the
  // dashboards.
  EXPECT_EQ(titles.size(), widgets);
  // Changing one returned copy and asking again shows that callers don't share state.
  starters[0].bundle.dashboard.widgets[0].title = "changed";
  EXPECT_EQ(Starters()[0].bundle.dashboard.widgets[0].title, "Request rate");
}

TEST(StartersTest, AllInstallIntoOneOrganization) {
  // Declared before the store, so it is destroyed after it.
  testutil::ScopedTempDir dir;
  auto store = storage::Store::Open(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  for (const Starter& s : Starters()) {
    // With 249, one below the queries' limit of 250, the import must fail. The same bundle then
    // goes in with 250, so the failed attempt must leave nothing behind that blocks it.
    EXPECT_FALSE(
        (*store)->ImportDashboard(base::Context(), {"org-1", "user-1", 249, s.bundle}, kNow));
    auto d = (*store)->ImportDashboard(base::Context(), {"org-1", "user-1", 250, s.bundle}, kNow);
    ASSERT_TRUE(d.has_value()) << s.id << ": " << d.error().message();
    EXPECT_EQ(d->slug, s.id);
    EXPECT_EQ(d->defaults.window, "6h");
    ASSERT_EQ(d->panels.size(), s.bundle.dashboard.widgets.size());
    for (size_t i = 0; i < d->panels.size(); ++i) {
      EXPECT_EQ(d->panels[i].position, static_cast<int64_t>(i));
      EXPECT_EQ(d->panels[i].visualization, "line");
      EXPECT_EQ(d->panels[i].size, "full");
      EXPECT_TRUE(d->panels[i].inherit_filters);
    }
  }
  auto queries = (*store)->SavedQueries(base::Context(), "org-1");
  ASSERT_TRUE(queries.has_value()) << queries.error().message();
  // Three starters with three queries each and one with two: 3 + 3 + 3 + 2 = 11.
  EXPECT_EQ(queries->size(), 11u);
  for (const auto& q : *queries) {
    const bool deployments = q.ast.signal == "deployments";
    EXPECT_EQ(q.ast.window_text, deployments ? "168h" : "6h") << q.name;
    EXPECT_EQ(q.ast.bucket_text, deployments ? "1h" : "5m") << q.name;
    EXPECT_EQ(q.ast.limit, 250) << q.name;
  }
  EXPECT_TRUE((*store)->Close().has_value());
}

}  // namespace
}  // namespace skelmir::observationprofile
