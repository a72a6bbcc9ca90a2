// Chart geometry of a query result: points placed on the shared frame, each
// coordinate written with two digits after the point.
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "base/numbers.h"
#include "httpserver/result_table.h"
#include "httpserver/widget_evaluation.h"
#include "schema/descriptor.h"

namespace skelmir::httpserver {
namespace {

// Holds an accepted row until all considered rows are read, because its height can only be
// computed once the full range is known.
struct PlotPoint {
  std::string label;
  std::string display;
  double value = 0;
};

bool NumericType(std::string_view type) {
  return type == schema::kTypeInteger || type == schema::kTypeFloat ||
         type == schema::kTypeDuration;
}

// Correctly rounded fixed notation with two decimals.
std::string Coordinate(double v) { return base::Sprintf("%.2f", v); }

// Reads the first `label_columns` cells without a bounds check, so the caller must first make sure
// the row has them. `position` is the zero-based row index in the result, not among the plotted
// points: index 2 gives "Point 3" even when an earlier row was skipped.
std::string PointLabel(const query::Row& row, size_t label_columns, size_t position) {
  std::string label;
  for (size_t c = 0; c < label_columns; ++c) {
    if (!row.values[c].has_value()) continue;
    if (!label.empty()) label += " \u00b7 ";
    label += ShortenDisplayText(*row.values[c]);
  }
  label = ShortenDisplayText(label);
  if (label.empty()) label = base::Sprintf("Point %zu", position + 1);
  return label;
}

// Where `v` lies between `low` and `high`, from 0 to 1. Values spread over
// more than the largest double are halved first (exact for such values), so
// the extremes of a huge range still land on the frame instead of NaN.
double Share(double v, double low, double high) {
  // Needs `high` above `low`; equal bounds would give zero over zero, so ResultChart pads them
  // apart first.
  if (std::isfinite(high - low)) return (v - low) / (high - low);
  return (v / 2 - low / 2) / (high / 2 - low / 2);
}

}  // namespace

std::string FormatChartRange(std::string_view unit, double value) {
  std::string text = base::FormatG(value);
  if (!unit.empty()) {
    text += ' ';
    text += ShortenDisplayText(unit);
  }
  return text;
}

site::ChartView ResultChart(std::string_view widget_id, std::string_view title,
                            const query::Result& result) {
  site::ChartView chart;
  const size_t columns = result.columns.size();
  if (columns < 2 || result.rows.empty() || !NumericType(result.columns.back().type)) return chart;
  const std::string& unit = result.columns.back().unit;

  std::vector<PlotPoint> points;
  double minimum = 0;
  double maximum = 0;
  // The cap counts rows read, not points drawn, so a skipped row is not replaced by one from
  // beyond the cap.
  const size_t considered = std::min(result.rows.size(), kChartMaxRows);
  for (size_t r = 0; r < considered; ++r) {
    const query::Row& row = result.rows[r];
    if (row.values.size() < columns || !row.values[columns - 1].has_value()) continue;
    const std::string& cell = *row.values[columns - 1];
    auto value = base::ParseFloat64(cell);
    if (!value || !std::isfinite(*value)) continue;
    PlotPoint point;
    point.label = PointLabel(row, columns - 1, r);
    point.display = ShortenDisplayText(cell);
    if (!unit.empty()) point.display += " " + ShortenDisplayText(unit);
    point.value = *value;
    // The first point sets both extremes; keeping the starting zeros would stretch a series of 50
    // to 60 down to 0.
    if (points.empty()) {
      minimum = maximum = *value;
    } else {
      minimum = std::min(minimum, *value);
      maximum = std::max(maximum, *value);
    }
    points.push_back(std::move(point));
  }
  if (points.empty()) return chart;

  double low = minimum;
  double high = maximum;
  // Equal bounds are spread by a tenth of the value, or by 1 for zero: two values of 50 give 45 to
  // 55, a share of 0.5 and y = 184 - 0.5 * 164 = 102.
  if (low == high) {
    double pad = 0.1 * std::fabs(minimum);
    if (pad == 0) pad = 1;
    low = minimum - pad;
    high = maximum + pad;
  }
  const size_t m = points.size();
  chart.ID = std::string(widget_id);
  chart.Label = std::string(title) + " visual summary";
  chart.Description =
      base::Sprintf("%zu plotted values. The complete values follow in a table.", m);
  chart.Minimum = FormatChartRange(unit, minimum);
  chart.Maximum = FormatChartRange(unit, maximum);
  // Copied here because the drawing loop below moves the labels out of `points`.
  chart.FirstLabel = points.front().label;
  chart.LastLabel = points.back().label;

  const double bar_width =
      std::min(kChartWidestBar, kChartWidth / static_cast<double>(m) * kChartBarShare);
  for (size_t i = 0; i < m; ++i) {
    double x = kChartLeft;
    // A single point stays at the left edge, as m - 1 would be a zero divisor. Multiplying before
    // dividing puts the last point exactly at 36 + 588 = 624.
    if (m > 1) x = kChartLeft + static_cast<double>(i) * kChartWidth / static_cast<double>(m - 1);
    const double y = kChartBaseline - Share(points[i].value, low, high) * kChartHeight;
    site::ChartPoint point;
    point.Label = std::move(points[i].label);
    point.Display = std::move(points[i].display);
    point.X = Coordinate(x);
    point.Y = Coordinate(y);
    // Centres the bar on its point, so the first and last bars reach half a width beyond the plot.
    point.BarX = Coordinate(x - 0.5 * bar_width);
    point.BarY = point.Y;
    point.BarWidth = Coordinate(bar_width);
    point.BarHeight = Coordinate(kChartBaseline - y);
    if (!chart.Polyline.empty()) chart.Polyline += ' ';
    chart.Polyline += point.X + "," + point.Y;
    chart.Points.push_back(std::move(point));
  }
  return chart;
}

}  // namespace skelmir::httpserver
