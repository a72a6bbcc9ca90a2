/*
 * Pins how dashboard filters are merged from a URL and stored defaults, written back as a query
 * string and applied to a parsed query. Values turns raw query text into the map that both filter
 * functions take, and Defaults fills the stored side. The merged view is also handed to
 * DashboardFilterQuery once, which joins the two halves. The tests share no state, so their order
 * does not matter.
 */
#include "httpserver/dashboard_filters.h"

#include <gtest/gtest.h>

#include "query/parse.h"

namespace skelmir::httpserver {
namespace {

base::UrlValues Values(std::string_view raw) {
  auto values = base::ParseUrlQuery(raw);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one to
  // return. Unreadable text is recorded as a failure and the test goes on with an empty map.
  EXPECT_TRUE(values.has_value());
  return values ? *values : base::UrlValues{};
}

storage::DashboardDefaults Defaults(std::string window, std::string project = "",
                                    std::string host = "") {
  storage::DashboardDefaults d;
  d.window = std::move(window);
  d.project_id = std::move(project);
  d.host_name = std::move(host);
  return d;
}

TEST(DashboardRequestFiltersTest, MergesTheUrlOverTheDefaultsWithinBounds) {
  const std::string h128(128, 'h');
  struct Case {
    std::string query;
    storage::DashboardDefaults defaults;
    std::string error;  // "" when accepted
    std::string window;
    std::string project;
    std::string host;
  };
  // An absent key keeps the default, but a present, empty one clears it: "project=" turns p1 into
  // "". The window cannot be cleared that way, so "window=" is an error, while no window on either
  // side gives 1h. Accepted windows run from 1s to 87600h and names up to 128 bytes. Rows with an
  // error leave the last three fields empty.
  const Case cases[] = {
      {"", Defaults(""), "", "1h", "", ""},
      {"", Defaults("24h", "p1", "h1"), "", "24h", "p1", "h1"},
      {"project=", Defaults("24h", "p1"), "", "24h", "", ""},
      {"project=p2&host=+h2+", Defaults("24h", "p1"), "", "24h", "p2", "h2"},
      {"window=90m", Defaults("24h"), "", "90m", "", ""},
      {"window=+6h+", Defaults("24h"), "", "6h", "", ""},
      {"window=1s", Defaults(""), "", "1s", "", ""},
      {"window=87600h", Defaults(""), "", "87600h", "", ""},
      {"host=" + h128, Defaults(""), "", "1h", "", h128},
      {"window=", Defaults("24h"), "dashboard filter is invalid"},
      {"window=500ms", Defaults(""), "dashboard filter is invalid"},
      {"window=87601h", Defaults(""), "dashboard filter is invalid"},
      {"window=0s", Defaults(""), "dashboard filter is invalid"},
      {"window=soon", Defaults(""), "dashboard filter is invalid"},
      {"host=" + h128 + "h", Defaults(""), "dashboard filter is invalid"},
      {"project=" + h128 + "p", Defaults(""), "dashboard filter is invalid"},
      {"service=a&service=b", Defaults(""), "dashboard filter is repeated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = DashboardRequestFilters(Values(c.query), c.defaults);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      // A refused result holds no view, so the comparisons below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Window, c.window);
    EXPECT_EQ(got->ProjectID, c.project);
    EXPECT_EQ(got->HostName, c.host);
  }
}

TEST(DashboardFilterQueryTest, SortsKeysAndLeavesOutEmptyFilters) {
  site::DashboardFilterView view;
  view.Window = "1h";
  EXPECT_EQ(DashboardFilterQuery("O", view), "?organization=O&window=1h");
  view.HostName = "h1";
  EXPECT_EQ(DashboardFilterQuery("O", view), "?host=h1&organization=O&window=1h");
  // The values are positional: window, project, environment, service, source, host. The expected
  // text is sorted by key instead, so a field moved within the view would show up here as a
  // swapped value.
  view = {"6h", "p 1", "e&1", "s", "src", "h"};
  EXPECT_EQ(DashboardFilterQuery("org/1", view),
            "?environment=e%261&host=h&organization=org%2F1&project=p+1&service=s&source=src&"
            "window=6h");

  // The spaces around 6h are trimmed during the merge; otherwise they would come back encoded in
  // the link.
  auto merged = DashboardRequestFilters(Values("window=%206h%20"), Defaults("24h"));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(DashboardFilterQuery("O", *merged), "?organization=O&window=6h");
}

TEST(ApplyDashboardFiltersTest, RewritesTheWindowAndAppendsResourceFilters) {
  auto ast = query::Parse("logs | where service == \"api\" | window 24h | limit 10", 1000);
  ASSERT_TRUE(ast.has_value()) << ast.error().message();

  // Empty values change nothing here, unlike in the merge, where "window=" is refused.
  auto same = ApplyDashboardFilters(Values("window=&host="), 1000, *ast);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(*same, *ast);

  auto got = ApplyDashboardFilters(
      Values("window=90m&service=+web+&host=h1&project=p1&environment=e1&source=s1"), 1000, *ast);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->window, 90 * base::kMinute);
  EXPECT_EQ(got->window_text, "90m");
  // URL filters follow the query's own in a fixed order, not in URL order. The service from the
  // URL is added beside the existing one and does not replace it.
  const std::vector<query::Filter> want = {
      {"service", "==", "api"},      {"project", "==", "p1"},   {"environment", "==", "e1"},
      {"service", "==", "web"},      {"source.id", "==", "s1"}, {"host.name", "==", "h1"},
  };
  EXPECT_EQ(got->filters, want);
  EXPECT_EQ(got->limit, ast->limit);
  EXPECT_EQ(got->signal, ast->signal);

  // A zero window is the query's own business: its validation allows it.
  auto zero = ApplyDashboardFilters(Values("window=0s"), 1000, *ast);
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_EQ(zero->window, 0);

  EXPECT_FALSE(ApplyDashboardFilters(Values("window=soon"), 1000, *ast).has_value());
  // Limit 10 over a cap of 5.
  EXPECT_FALSE(ApplyDashboardFilters(Values(""), 5, *ast).has_value());
}

TEST(ApplyDashboardFiltersTest, RefusesMoreThanSixteenFilters) {
  std::string text = "logs";
  // Fourteen filters of its own plus host and project make 16, which is accepted; service makes
  // 17.
  for (int i = 0; i < 14; ++i) text += " | where f" + std::to_string(i) + " == \"x\"";
  auto ast = query::Parse(text, 1000);
  ASSERT_TRUE(ast.has_value()) << ast.error().message();
  EXPECT_TRUE(ApplyDashboardFilters(Values("host=a&project=b"), 1000, *ast).has_value());
  auto over = ApplyDashboardFilters(Values("host=a&project=b&service=c"), 1000, *ast);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "too many query filters");
}

TEST(DashboardWidgetIDsTest, JoinsInListOrder) {
  EXPECT_EQ(DashboardWidgetIDs({}), "");
  std::vector<storage::DashboardPanel> panels(3);
  // The ids are out of alphabetical order, so sorting them would fail the test.
  panels[0].id = "w2";
  panels[1].id = "w1";
  panels[2].id = "w3";
  EXPECT_EQ(DashboardWidgetIDs(panels), "w2,w1,w3");
}

}  // namespace
}  // namespace skelmir::httpserver
