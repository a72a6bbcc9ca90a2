// Dashboard widgets evaluated for one viewer, and the chart geometry of a
// query result.
//
//   site::PanelView card = DashboardPanel(server, req, user_id, org_id, widget);
//   site::ChartView chart = ResultChart(widget.id, widget.title, result);
//
// DashboardPanel never fails: whatever goes wrong, the card's table says
// "Widget data is unavailable." and nothing of the cause reaches the page.
// ResultChart and FormatChartRange are pure. All are safe from any thread.
#ifndef SKELMIR_HTTPSERVER_WIDGET_EVALUATION_H_
#define SKELMIR_HTTPSERVER_WIDGET_EVALUATION_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/url_query.h"
#include "httpserver/observed_materializer.h"
#include "httpserver/server.h"
#include "query/result.h"
#include "site/views.h"
#include "storage/dashboard_model.h"

namespace skelmir::httpserver {

// The note on a card whose data came from the shared observed result.
inline constexpr char kObservedMaterializationNote[] =
    "Observed raw materialization \u00b7 shared while this dashboard is open";
// The table text of a card whose data could not be obtained.
inline constexpr char kWidgetUnavailable[] = "Widget data is unavailable.";

// The card of `widget` for `user_id` in `organization_id`. The widget's
// query (its own or its saved query's) is rewritten with the dashboard
// filters of `filters` when the widget inherits them, authorized for
// telemetry.query on the query's resource scope (telemetry.sensitive only
// sets the sensitive flag), and run under the server's query budget:
// logs over an observed stream through the server's observed materializer
// (one build per key and generation, shared by every viewer), everything
// else against the store. The card always holds a table; a stat widget its
// first non-null cell, a line or bar widget its chart, and every card the
// result as pretty JSON when that fits 65,536 bytes. Any failure, including
// a cancelled `ctx`, gives the unavailable card for this widget alone.
site::PanelView DashboardPanel(const Server& server, const base::Context& ctx,
                               const base::UrlValues& filters, std::string_view user_id,
                               std::string_view organization_id,
                               const storage::DashboardPanel& widget);

// The materialization key of an observed widget running `ast` (its query
// after the dashboard filters) in `scope`: a shared widget is known by its
// saved query's ID and revision, so widgets sharing a saved query share one
// result; a local widget by its own ID and revision. Fails when the saved
// query cannot be read or the key cannot be written.
base::Result<std::string> WidgetObservedKey(storage::Store& store, const base::Context& ctx,
                                            const ObservedScope& scope,
                                            const storage::DashboardPanel& widget,
                                            const query::AST& ast);

// The result as JSON indented by two spaces (`<`, `>`, `&` escaped), or ""
// when it cannot be written or is longer than 65,536 bytes.
std::string RawWidgetText(const query::Result& result);

// The first non-null cell, row by row in column order, shortened to 256
// code points; "" when every cell is null.
std::string WidgetStatistic(const query::Result& result);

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
