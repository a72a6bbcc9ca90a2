/*
 * Renders both chart kinds from one hand-written view and compares the complete markup, so a
 * changed space, attribute order or escape fails a test. The expected strings also pin the
 * difference between the kinds: identifier prefix, shapes and caption.
 */
#include "site/chart.h"

#include <gtest/gtest.h>

#include "site/site_testutil.h"

namespace skelmir::site {
namespace {

// The label holds angle brackets, and the second point an ampersand and double quotes, so that the
// expected output shows how text is escaped.
ChartView Fixture() {
  ChartView v;
  v.ID = "w1";
  v.Label = "Errors <5xx>";
  v.Description = "Errors per minute";
  v.Polyline = "36.00,184.00 624.00,20.00";
  v.Minimum = "0";
  v.Maximum = "12";
  v.FirstLabel = "10:00";
  v.LastLabel = "10:05";
  // Fields are given in declaration order: label, display text, marker x and y, then bar x, y,
  // width and height. The value 0 lies on the bottom line, y 184, and 12 on the top one, y 20,
  // hence the bar height 164 = 184 - 20.
  v.Points = {{"10:00", "0", "36.00", "184.00", "40.00", "184.00", "280.00", "0.00"},
              {"10:05 & after", "\"12\"", "624.00", "20.00", "334.00", "20.00", "280.00", "164.00"}};
  return v;
}

TEST(ChartTest, LineChartFrameByteForByte) {
  EXPECT_EQ(RenderToString(ChartSVG(Fixture())),
            "<figure class=\"timeseries-figure\">\n"
            "<svg class=\"timeseries-chart\" viewBox=\"0 0 660 220\" role=\"img\" "
            "aria-labelledby=\"chart-w1-title chart-w1-desc\" focusable=\"false\">\n"
            "<title id=\"chart-w1-title\">Errors &lt;5xx&gt;</title>\n"
            "<desc id=\"chart-w1-desc\">Errors per minute</desc>\n"
            "<path class=\"chart-grid\" d=\"M36 20H624M36 102H624M36 184H624\"></path>\n"
            "<polyline class=\"chart-line\" points=\"36.00,184.00 624.00,20.00\"></polyline>\n"
            "<circle class=\"chart-point\" cx=\"36.00\" cy=\"184.00\" r=\"4\">"
            "<title>10:00: 0</title></circle>\n"
            "<circle class=\"chart-point\" cx=\"624.00\" cy=\"20.00\" r=\"4\">"
            "<title>10:05 &amp; after: &#34;12&#34;</title></circle>\n"
            "</svg>\n"
            "<figcaption>Errors &lt;5xx&gt;. Range 0 to 12; 10:00 to 10:05. Exact values are "
            "listed in the following table.</figcaption>\n"
            "</figure>\n");
}

TEST(ChartTest, BarChartFrameByteForByte) {
  ChartView v = Fixture();
  // Leaves just the zero point: its bar has height 0.00 but is still written with its title. The
  // caption keeps "0 to 12" because the range comes from the view's own fields, not from the
  // points.
  v.Points.resize(1);
  EXPECT_EQ(RenderToString(BarSVG(v)),
            "<figure class=\"timeseries-figure\">\n"
            "<svg class=\"timeseries-chart\" viewBox=\"0 0 660 220\" role=\"img\" "
            "aria-labelledby=\"bar-w1-title bar-w1-desc\" focusable=\"false\">\n"
            "<title id=\"bar-w1-title\">Errors &lt;5xx&gt;</title>\n"
            "<desc id=\"bar-w1-desc\">Errors per minute</desc>\n"
            "<path class=\"chart-grid\" d=\"M36 20H624M36 102H624M36 184H624\"></path>\n"
            "<rect class=\"chart-bar\" x=\"40.00\" y=\"184.00\" width=\"280.00\" height=\"0.00\">"
            "<title>10:00: 0</title></rect>\n"
            "</svg>\n"
            "<figcaption>Errors &lt;5xx&gt;. Range 0 to 12. Exact values are listed in the "
            "following table.</figcaption>\n"
            "</figure>\n");
}

}  // namespace
}  // namespace skelmir::site
