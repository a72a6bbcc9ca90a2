/*
 * Checks chart geometry, chart texts, the raw JSON limit and the choice of a statistic on query
 * results built in memory, with no store or server involved. Most chart cases go through Series,
 * which turns a list of cells into a two-column result that is handed to ResultChart. Coordinates
 * are compared as strings, so the two-decimal rounding is tested together with the arithmetic.
 * Results with several label columns, short rows or a single column are written out by hand.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "httpserver/widget_evaluation.h"

namespace skelmir::httpserver {
namespace {

using Cell = std::optional<std::string>;

// A result with a label column and a numeric value column, one row per
// value (nullopt: a null value).
query::Result Series(const std::vector<Cell>& values, std::string type = "integer",
                     std::string unit = "") {
  query::Result result;
  result.columns = {{"service", "string", ""}, {"count", std::move(type), std::move(unit)}};
  for (size_t i = 0; i < values.size(); ++i) {
    // Labels carry the one-based row number, so a test can tell from "s6" which row a point came
    // from after others were dropped.
    result.rows.push_back({{std::string("s") + std::to_string(i + 1), values[i]}});
  }
  return result;
}

// Values are produced as text because result cells hold text, which ResultChart parses:
// Counting(3) gives "1", "2", "3".
std::vector<Cell> Counting(int n, int start = 1) {
  std::vector<Cell> values;
  for (int i = 0; i < n; ++i) values.push_back(std::to_string(start + i));
  return values;
}

TEST(ResultChartTest, GeometryOnTheSharedFrame) {
  struct Case {
    const char* name;
    std::vector<Cell> values;
    size_t point;  // which point to check
    const char* x;
    const char* y;
    const char* bar_x;
    const char* bar_width;
    const char* bar_height;
  };
  // With ten points a bar is 588 / 10 * 0.7 = 41.16 wide, and the first starts at 36 - 20.58 =
  // 15.42. With 48 points the width is 8.575, held as a double just below that and so printed as
  // 8.57. With one to three points the cap of 42 applies.
  const std::vector<Case> cases = {
      // One value: padded range 0.9 to 1.1 puts it mid-height.
      {"one point", {"1"}, 0, "36.00", "102.00", "15.00", "42.00", "82.00"},
      {"ten points first", Counting(10), 0, "36.00", "184.00", "15.42", "41.16", "0.00"},
      {"ten points last", Counting(10), 9, "624.00", "20.00", "603.42", "41.16", "164.00"},
      {"48 points last", Counting(48), 47, "624.00", "20.00", "619.71", "8.57", "164.00"},
      {"all zeros", {"0", "0", "0"}, 1, "330.00", "102.00", "309.00", "42.00", "82.00"},
      {"all fifties", {"50", "50"}, 1, "624.00", "102.00", "603.00", "42.00", "82.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site::ChartView chart = ResultChart("w1", "Requests", Series(c.values));
    // Stops the test on a wrong count, since the indexing below would otherwise run past the end.
    ASSERT_EQ(chart.Points.size(), c.values.size());
    const site::ChartPoint& p = chart.Points[c.point];
    EXPECT_EQ(p.X, c.x);
    EXPECT_EQ(p.Y, c.y);
    EXPECT_EQ(p.BarX, c.bar_x);
    EXPECT_EQ(p.BarY, c.y);
    EXPECT_EQ(p.BarWidth, c.bar_width);
    EXPECT_EQ(p.BarHeight, c.bar_height);
  }
}

TEST(ResultChartTest, TextsRangeAndPolyline) {
  // The angle brackets must come through unchanged, as ResultChart only appends to the title.
  site::ChartView chart = ResultChart("w1", "Errors <5xx>", Series({"2", "4"}, "float", "ms"));
  EXPECT_EQ(chart.ID, "w1");
  EXPECT_EQ(chart.Label, "Errors <5xx> visual summary");
  EXPECT_EQ(chart.Description, "2 plotted values. The complete values follow in a table.");
  EXPECT_EQ(chart.Minimum, "2 ms");
  EXPECT_EQ(chart.Maximum, "4 ms");
  EXPECT_EQ(chart.FirstLabel, "s1");
  EXPECT_EQ(chart.LastLabel, "s2");
  EXPECT_EQ(chart.Polyline, "36.00,184.00 624.00,20.00");
  EXPECT_EQ(chart.Points[1].Label, "s2");
  EXPECT_EQ(chart.Points[1].Display, "4 ms");

  // A range wider than the largest double still spans the frame.
  chart = ResultChart("w", "T", Series({"-1e308", "0", "1e308"}, "float"));
  // The spread of 2e308 overflows a double, so Share works on halves: 0 gives 0.5e308 / 1e308 =
  // 0.5, which is y 102.
  EXPECT_EQ(chart.Polyline, "36.00,184.00 330.00,102.00 624.00,20.00");
  EXPECT_EQ(chart.Minimum, "-1e+308");

  // All values 50: the range texts stay the unpadded extremes.
  chart = ResultChart("w", "T", Series({"50", "50"}));
  // The geometry uses 45 to 55 here, but those bounds must not show up in the texts.
  EXPECT_EQ(chart.Minimum, "50");
  EXPECT_EQ(chart.Maximum, "50");
}

TEST(ResultChartTest, FormatChartRange) {
  // All seven digits must survive; a plain six-digit %g would print 1.23457e+06.
  EXPECT_EQ(FormatChartRange("", 1234567), "1.234567e+06");
  EXPECT_EQ(FormatChartRange("bytes", 1234567), "1.234567e+06 bytes");
  EXPECT_EQ(FormatChartRange("", 250), "250");
  EXPECT_EQ(FormatChartRange("", 0.5), "0.5");
  EXPECT_EQ(FormatChartRange("", 0.00001), "1e-05");
  EXPECT_EQ(FormatChartRange("", 100000), "100000");
  // Only the unit counts towards the 256 limit; the number and the space come on top.
  EXPECT_EQ(FormatChartRange(std::string(300, 'u'), 1), "1 " + std::string(256, 'u') + "\u2026");
}

TEST(ResultChartTest, RowsThatCannotBePlotted) {
  // Sixty rows: rows past 48 are never considered; a null value in row 5,
  // a text value and an infinity drop their points.
  std::vector<Cell> values = Counting(60);
  // Index 4 is the row labelled s5, which is why the point at index 4 below is s6.
  values[4] = std::nullopt;
  values[10] = "many";
  values[11] = "Inf";
  values[12] = "NaN";
  site::ChartView chart = ResultChart("w", "T", Series(values));
  // The 48 considered rows less four unusable ones leave 44; rows 49 to 60 do not fill the gaps.
  ASSERT_EQ(chart.Points.size(), 44u);
  EXPECT_EQ(chart.Points[3].Label, "s4");
  EXPECT_EQ(chart.Points[4].Label, "s6");
  EXPECT_EQ(chart.LastLabel, "s48");
  EXPECT_EQ(chart.Maximum, "48");

  // A row whose other cells are all null is labelled by its position; a
  // short row is skipped.
  query::Result result;
  result.columns = {{"a", "string", ""}, {"b", "string", ""}, {"n", "duration", "ns"}};
  result.rows = {{{std::string("x"), std::nullopt, std::string("5")}},
                 {{std::string("short")}},
                 {{std::nullopt, std::nullopt, std::string("7")}},
                 {{std::string("p"), std::string("q"), std::string("9")}}};
  chart = ResultChart("w", "T", result);
  ASSERT_EQ(chart.Points.size(), 3u);
  EXPECT_EQ(chart.Points[0].Label, "x");
  // The short second row yields no point but still counts, so the third row keeps the number 3.
  EXPECT_EQ(chart.Points[1].Label, "Point 3");
  EXPECT_EQ(chart.Points[2].Label, "p \u00b7 q");
  EXPECT_EQ(chart.Points[2].Display, "9 ns");

  // Long labels are cut per cell and again when joined.
  result.rows = {{{std::string(300, 'a'), std::string(10, 'b'), std::string("1")}}};
  chart = ResultChart("w", "T", result);
  ASSERT_EQ(chart.Points.size(), 1u);
  // The first cell is already cut to 256 letters and an ellipsis; joining the second cell makes
  // the text too long again, and the second cut removes all of what was added.
  EXPECT_EQ(chart.Points[0].Label, std::string(256, 'a') + "\u2026");
}

TEST(ResultChartTest, ResultsWithoutAChart) {
  query::Result one_column;
  one_column.columns = {{"count", "integer", ""}};
  one_column.rows = {{{std::string("1")}}};
  query::Result no_rows = Series({});
  // The first three cases stop at the checks on columns and rows. The nulls pass those checks and
  // end at the test for an empty point list.
  const std::vector<std::pair<const char*, query::Result>> cases = {
      {"text last column", Series({"a", "b"}, "string")},
      {"one column", one_column},
      {"no rows", no_rows},
      {"only nulls", Series({std::nullopt, std::nullopt})},
  };
  for (const auto& [name, result] : cases) {
    SCOPED_TRACE(name);
    site::ChartView chart = ResultChart("w", "T", result);
    EXPECT_TRUE(chart.Points.empty());
    EXPECT_EQ(chart.Polyline, "");
    // An empty label shows that the chart was returned before its texts were filled in.
    EXPECT_EQ(chart.Label, "");
  }
}

TEST(WidgetCardTest, RawTextUpToItsLimit) {
  query::Result result;
  result.columns = {{"body", "string", ""}};
  result.rows = {{{std::string("<b>&")}}};
  const std::string small = RawWidgetText(result);
  EXPECT_TRUE(small.starts_with("{\n  \"version\": 1,\n")) << small;
  EXPECT_NE(small.find("\"\\u003cb\\u003e\\u0026\""), std::string::npos) << small;

  // Grow the one cell until the text is exactly at the limit, then one past.
  const size_t base_size = small.size() - std::string("\\u003cb\\u003e\\u0026").size();
  result.rows[0].values[0] = std::string(kMaxRawWidgetBytes - base_size, 'x');
  // The limit is inclusive; one byte more gives an empty text, not a shortened one.
  EXPECT_EQ(RawWidgetText(result).size(), kMaxRawWidgetBytes);
  result.rows[0].values[0]->push_back('x');
  EXPECT_TRUE(RawWidgetText(result).empty());
}

TEST(WidgetCardTest, StatisticIsTheFirstNonNullCell) {
  query::Result result;
  result.columns = {{"service", "string", ""}, {"count", "integer", ""}};
  result.rows = {{{std::nullopt, std::nullopt}}, {{std::nullopt, std::string("42")}},
                 {{std::string("api"), std::string("7")}}};
  EXPECT_EQ(WidgetStatistic(result), "42");
  // Row 2 is now all null, so the scan moves on to row 3 and meets its service cell before its
  // count.
  result.rows[1].values[1] = std::nullopt;
  EXPECT_EQ(WidgetStatistic(result), "api");  // a grouping value counts too
  result.rows.resize(2);
  EXPECT_EQ(WidgetStatistic(result), "");
  result.rows = {{{std::string(300, 's'), std::nullopt}}};
  EXPECT_EQ(WidgetStatistic(result), std::string(256, 's') + "\u2026");
}

}  // namespace
}  // namespace skelmir::httpserver
