// The chart geometry of a query result.
//
//   site::ChartView chart = ResultChart(widget.id, widget.title, result);
//
// ResultChart and FormatChartRange are pure and safe from any thread.
#ifndef SKELMIR_HTTPSERVER_WIDGET_EVALUATION_H_
#define SKELMIR_HTTPSERVER_WIDGET_EVALUATION_H_

#include <string>
#include <string_view>

#include "query/result.h"
#include "site/views.h"

namespace skelmir::httpserver {

// The drawing frame the SVG charts share: plot from x 36, 588 wide, the
// baseline at y 184, 164 high; bars at most 42 wide and 0.7 of their slot.
inline constexpr double kChartLeft = 36;
inline constexpr double kChartWidth = 588;
inline constexpr double kChartBaseline = 184;
inline constexpr double kChartHeight = 164;
inline constexpr double kChartWidestBar = 42;
inline constexpr double kChartBarShare = 0.7;
// Rows past this position are never plotted.
inline constexpr size_t kChartMaxRows = 48;
// Largest pretty JSON a card carries, in bytes.
inline constexpr size_t kMaxRawWidgetBytes = 65536;

// The geometry of `result` as a line or bar chart: the first 48 rows whose
// last cell is a finite number, labelled by their other non-null cells
// joined with " · " (or "Point <n>"). The result is charted only with at
// least two columns, at least one row and a last column of type integer,
// float or duration; otherwise, or with no plottable row, the chart has no
// points.
site::ChartView ResultChart(std::string_view widget_id, std::string_view title,
                            const query::Result& result);

// The shortest text that reads back as `value` ("250", "0.5", "1.5e+06",
// "1e-05"), followed by a space and the unit (shortened to 256 code points)
// when `unit` is not empty.
std::string FormatChartRange(std::string_view unit, double value);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_WIDGET_EVALUATION_H_
