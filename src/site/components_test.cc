/*
 * Renders the shared page components to strings and checks their markup. Comparisons of a whole
 * string pin every byte, newlines and attribute order included, while Count and find pin only the
 * fragments a test cares about. Each test builds its own input and shares no state with the
 * others. Several inputs hold characters that HTML reserves, so the expected strings show where
 * escaping takes place.
 */
#include "site/components.h"

#include <gtest/gtest.h>

#include "site/site_testutil.h"

namespace skelmir::site {
namespace {

// Steps on by one character after each hit, so overlapping matches count too: "aa" in "aaa" gives
// 2. An empty needle would match at each position and give text.size() + 1.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The last argument is the icon path. Because the whole output is compared, a link to it would
// fail the test, as would a change in the order of the tags.
TEST(ComponentsTest, HeadEscapesAndLeavesOutTheIcon) {
  std::string head = RenderToString(Head("A & B — Dovrane Skelmir", "say \"hi\"",
                                         "https://o.example/p/", "/assets/site-1.css",
                                         "/assets/site-2.js", "/assets/skelmir-3.svg"));
  EXPECT_EQ(head,
            "<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"description\" content=\"say &#34;hi&#34;\">\n"
            "<link rel=\"canonical\" href=\"https://o.example/p/\">\n"
            "<link rel=\"manifest\" href=\"/manifest.webmanifest\">\n"
            "<link rel=\"stylesheet\" href=\"/assets/site-1.css\">\n"
            "<script src=\"/assets/site-2.js\" defer></script>\n"
            "<title>A &amp; B — Dovrane Skelmir</title>\n");
}

TEST(ComponentsTest, SiteHeaderMarksOneCurrentSection) {
  struct Case {
    std::string section;
    // How many links should be marked current: one for a section the header knows, none for an
    // unknown or empty one.
    size_t current;
  } cases[] = {{"explore", 1}, {"incidents", 1}, {"unknown", 0}, {"", 0}};
  for (const Case& c : cases) {
    std::string header = RenderToString(SiteHeader(true, c.section, "org_a&b"));
    EXPECT_EQ(Count(header, "aria-current=\"page\""), c.current) << c.section;
    // The closing quote in the needle requires the identifier to end the link, with its ampersand
    // escaped. The count is 5 in each case, so marking a section current must not drop a link.
    EXPECT_EQ(Count(header, "?organization=org_a&amp;b\""), 5u) << c.section;
  }
  EXPECT_NE(RenderToString(SiteHeader(true, "explore", "o1"))
                .find("<a href=\"/app/explore/?organization=o1\" aria-current=\"page\">Explore</a>"),
            std::string::npos);
  std::string out = RenderToString(SiteHeader(false, "", ""));
  EXPECT_NE(out.find("<a class=\"wordmark\" href=\"/\">Dovrane Skelmir</a>"), std::string::npos);
  EXPECT_NE(out.find("<nav aria-label=\"Primary\"><a href=\"/login/\">Sign in</a></nav>"),
            std::string::npos);

  // An organization identifier that reads as a scheme fails the render.
  base::Context ctx;
  tamsel::StringWriter w;
  auto bad = SiteHeader(true, "overview", "javascript:x");
  EXPECT_TRUE(tamsel::Render(&ctx, &w, &bad).error().Is(tamsel::ErrUnsafeURL));
}

TEST(ComponentsTest, Choices) {
  // The empty value is matched like any other: it equals the empty current value, so the option is
  // selected.
  EXPECT_EQ(RenderToString(SelectChoice("", "No filter", "")),
            "<option value=\"\" selected>No filter</option>");
  EXPECT_EQ(RenderToString(SelectChoice("a\"", "A<", "b")),
            "<option value=\"a&#34;\">A&lt;</option>");
  EXPECT_EQ(RenderToString(RadioChoice("size", "wide", "Wide", "Nine columns", "wide")),
            "<label><input type=\"radio\" name=\"size\" value=\"wide\" checked> "
            "<strong>Wide</strong> <span>Nine columns</span></label>");
  EXPECT_EQ(RenderToString(FilterCheckbox(false)),
            "<label class=\"check-row\"><input type=\"checkbox\" name=\"inherit_filters\" "
            "value=\"true\"> Inherit the dashboard time and resource filters</label>");
  EXPECT_NE(RenderToString(FilterCheckbox(true)).find("value=\"true\" checked>"),
            std::string::npos);
}

TEST(ComponentsTest, ResultTable) {
  std::string table = RenderToString(
      ResultTable("Hosts", {{"Host", ""}, {"Load", "1m"}}, {{{"a<b", "0.5"}}, {{"c", "1"}}}, "none"));
  EXPECT_EQ(table,
            "<div class=\"table-scroll\" tabindex=\"0\" role=\"region\" aria-label=\"Hosts\">\n"
            "<table>\n<caption>Hosts</caption>\n"
            "<thead><tr><th scope=\"col\">Host</th>"
            "<th scope=\"col\">Load <span class=\"unit\">(1m)</span></th></tr></thead>\n"
            "<tbody>\n<tr><td>a&lt;b</td><td>0.5</td></tr>\n<tr><td>c</td><td>1</td></tr>\n"
            "</tbody>\n</table>\n</div>\n");
  // With no rows, the message fills one cell that spans the header, so two columns give colspan 2.
  EXPECT_NE(RenderToString(ResultTable("T", {{"A", ""}, {"B", ""}}, {}, "No rows."))
                .find("<tbody>\n<tr><td colspan=\"2\">No rows.</td></tr>\n</tbody>"),
            std::string::npos);
  EXPECT_NE(RenderToString(ResultTable("T", {}, {}, "Empty"))
                .find("<tr><td colspan=\"0\">Empty</td></tr>"),
            std::string::npos);
}

TEST(ComponentsTest, DashboardPanels) {
  std::string empty = RenderToString(DashboardPanels({}, "/app/dashboards/ops/panels?a=1&b=2"));
  EXPECT_TRUE(empty.starts_with(
      "<section id=\"dashboard-panels\" class=\"dashboard-panels\" aria-label=\"Dashboard widgets\" "
      "data-live-region data-refresh-url=\"/app/dashboards/ops/panels?a=1&amp;b=2\">\n"
      "<div class=\"empty-state\"><h2>This dashboard is ready for its first widget</h2>"));

  // The copies take the fields set so far: with_points adds its own ID and chart, while raw swaps
  // the visualization, clears the statistic and sets its text. A field set on line after the
  // copies would not reach them.
  PanelView line;
  line.ID = "w1";
  line.Title = "Latency";
  line.Visualization = "line";
  line.Size = "wide";
  line.Query = "logs | count";
  line.Stat = "42";
  line.Table = {"Latency", {{"Value", ""}}, {}, "No data."};
  PanelView with_points = line;
  with_points.ID = "w2";
  with_points.Chart.ID = "w2";
  with_points.Chart.Points = {{"a", "1", "1.00", "2.00", "", "", "", ""}};
  PanelView raw = line;
  raw.ID = "w3";
  raw.Visualization = "raw";
  raw.Stat = "";
  raw.Raw = "{\"a\": 1}";
  std::string out = RenderToString(DashboardPanels({line, with_points, raw}, "/r"));
  EXPECT_EQ(Count(out, "<article class=\"signal-card dashboard-widget widget-size-wide\""), 3u);
  EXPECT_EQ(Count(out, "<figure"), 1u);  // the pointless line chart draws nothing
  EXPECT_NE(out.find("id=\"chart-w2-title\""), std::string::npos);
  EXPECT_EQ(Count(out, "<details><summary>Query and exact evidence</summary>"), 3u);
  EXPECT_NE(out.find("<p class=\"eyebrow\">line \xC2\xB7 wide</p><h2>Latency</h2>"),
            std::string::npos);
  EXPECT_NE(out.find("<pre class=\"raw-widget\"><code>{&#34;a&#34;: 1}</code></pre>"),
            std::string::npos);
  // The blocks of one card come in a fixed order.
  size_t stat = out.find("<p class=\"stat\" aria-label=\"Current statistic\">42</p>", out.find("w2"));
  // Each search starts at the previous hit, and the first starts at w2, because w1 has an equal
  // statistic. A missing figure gives npos, which makes the details search give npos too and fails
  // the check on it.
  size_t figure = out.find("<figure", stat);
  size_t details = out.find("<details>", figure);
  EXPECT_LT(stat, figure);
  EXPECT_NE(details, std::string::npos);
  EXPECT_EQ(out.find("empty-state"), std::string::npos);
}

TEST(ComponentsTest, PageSkeleton) {
  HeadView head{"Explore — Dovrane Skelmir", "d", "https://o.example/app/explore/",
                {"/s.css", "/s.js", "/i.svg"}};
  // Writes a fixed body so that the search below can show that the content sits directly inside
  // main.
  tamsel::ComponentFunc content([](const base::Context&, tamsel::Writer& w) {
    return tamsel::WriteString(&w, "<p>body</p>\n");
  });
  std::string page = RenderToString(Page(head, true, "explore", "o1", content));
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset"));
  size_t skip = page.find("<a class=\"skip-link\" href=\"#main\">Skip to content</a>");
  size_t header = page.find("<header class=\"site-header\">");
  size_t main = page.find("<main id=\"main\">\n<p>body</p>\n</main>");
  size_t footer = page.find("<footer class=\"site-footer\">");
  EXPECT_LT(skip, header);
  EXPECT_LT(header, main);
  EXPECT_LT(main, footer);
  // A missing skip link, header or main gives npos and fails the comparison that has it on the
  // left. The footer stands only on the right, where npos would pass, so it needs this check.
  EXPECT_NE(footer, std::string::npos);
  EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
}

}  // namespace
}  // namespace skelmir::site
