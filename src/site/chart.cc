/*
 * Writes line and bar charts as a figure holding an SVG and a caption. Both components follow one
 * sequence on a single Markup: OpenFrame leaves the figure and svg elements open, the component
 * adds its shapes with a PointTitle inside each, and CloseFrame ends both elements and returns the
 * final status. The closures own their ChartView, so they can be rendered after the caller's copy
 * is gone.
 */
#include "site/chart.h"

namespace skelmir::site {
namespace {

using tamsel::Markup;

// The figure, svg, title, description and grid that both charts share.
void OpenFrame(Markup& m, std::string_view prefix, const ChartView& chart) {
  // The identifiers in aria-labelledby must equal those on title and desc: prefix "bar-" with ID
  // "w1" gives "bar-w1-title" and "bar-w1-desc". The middle grid line, y 102, is halfway between
  // 20 and 184.
  m.Raw("<figure class=\"timeseries-figure\">\n<svg class=\"timeseries-chart\" "
        "viewBox=\"0 0 660 220\" role=\"img\" aria-labelledby=\"")
      .Raw(prefix).Attr(chart.ID).Raw("-title ")
      .Raw(prefix).Attr(chart.ID).Raw("-desc\" focusable=\"false\">\n<title id=\"")
      .Raw(prefix).Attr(chart.ID).Raw("-title\">")
      .Text(chart.Label)
      .Raw("</title>\n<desc id=\"")
      .Raw(prefix).Attr(chart.ID).Raw("-desc\">")
      .Text(chart.Description)
      .Raw("</desc>\n<path class=\"chart-grid\" d=\"M36 20H624M36 102H624M36 184H624\"></path>\n");
}

// Call it while the point's circle or rect is still open: an SVG title describes its parent
// element, and browsers usually show it as a tooltip.
void PointTitle(Markup& m, const ChartPoint& point) {
  m.Raw("<title>").Text(point.Label).Raw(": ").Text(point.Display).Raw("</title>");
}

base::Status CloseFrame(Markup& m, const std::string& caption) {
  return m.Raw("</svg>\n<figcaption>").Text(caption).Raw("</figcaption>\n</figure>\n").Done();
}

// Begins with the period that ends the caption's range sentence. It promises a table, so whoever
// places a chart must put one after it, as DashboardPanels does.
constexpr std::string_view kTableNote = ". Exact values are listed in the following table.";

}  // namespace

tamsel::ComponentFunc ChartSVG(ChartView chart) {
  return tamsel::ComponentFunc([chart = std::move(chart)](const base::Context& ctx,
                                                          tamsel::Writer& w) {
    Markup m(ctx, w);
    OpenFrame(m, "chart-", chart);
    m.Raw("<polyline class=\"chart-line\" points=\"").Attr(chart.Polyline).Raw("\"></polyline>\n");
    for (const ChartPoint& point : chart.Points) {
      m.Raw("<circle class=\"chart-point\" cx=\"").Attr(point.X)
          .Raw("\" cy=\"").Attr(point.Y).Raw("\" r=\"4\">");
      PointTitle(m, point);
      m.Raw("</circle>\n");
    }
    return CloseFrame(m, chart.Label + ". Range " + chart.Minimum + " to " + chart.Maximum + "; " +
                             chart.FirstLabel + " to " + chart.LastLabel + std::string(kTableNote));
  });
}

tamsel::ComponentFunc BarSVG(ChartView chart) {
  return tamsel::ComponentFunc([chart = std::move(chart)](const base::Context& ctx,
                                                          tamsel::Writer& w) {
    Markup m(ctx, w);
    OpenFrame(m, "bar-", chart);
    for (const ChartPoint& point : chart.Points) {
      // SVG's y axis points down, so BarY is the top edge. A bar with y 20 and height 164 ends at
      // 184, the lowest grid line.
      m.Raw("<rect class=\"chart-bar\" x=\"").Attr(point.BarX)
          .Raw("\" y=\"").Attr(point.BarY)
          .Raw("\" width=\"").Attr(point.BarWidth)
          .Raw("\" height=\"").Attr(point.BarHeight).Raw("\">");
      PointTitle(m, point);
      m.Raw("</rect>\n");
    }
    return CloseFrame(m, chart.Label + ". Range " + chart.Minimum + " to " + chart.Maximum +
                             std::string(kTableNote));
  });
}

}  // namespace skelmir::site
