// Inline SVG charts of a widget's precomputed geometry. Both components only
// place the view's coordinate texts into markup, on a fixed 660 by 220 frame
// with the plot area from x 36 to 624 and y 20 to 184. Element identifiers
// are "chart-<ID>-…" for lines and "bar-<ID>-…" for bars, so the two kinds
// never collide on a page. Safe from any thread.
#ifndef SKELMIR_SITE_CHART_H_
#define SKELMIR_SITE_CHART_H_

#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

// A line with one marker per point, captioned with the range and the first
// and last labels.
tamsel::ComponentFunc ChartSVG(ChartView chart);

// One bar per point, captioned with the range.
tamsel::ComponentFunc BarSVG(ChartView chart);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_CHART_H_
