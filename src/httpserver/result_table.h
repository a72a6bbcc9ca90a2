// The one conversion of a query result into the table that pages show:
// the overview's signal tables, Explore, the widget preview and table
// widgets.
//
// Pure; safe from any thread.
#ifndef SKELMIR_HTTPSERVER_RESULT_TABLE_H_
#define SKELMIR_HTTPSERVER_RESULT_TABLE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "query/result.h"
#include "site/views.h"

namespace skelmir::httpserver {

// Longest cell or statistic text shown, in code points.
inline constexpr size_t kMaxDisplayRunes = 256;

// `text` whole when it has at most `max_runes` code points (an invalid byte
// counts as one); otherwise its first `max_runes` code points and "…".
std::string ShortenDisplayText(std::string_view text, size_t max_runes = kMaxDisplayRunes);

// Caption as given; Empty "No observations are available in the last
// hour."; one column per result column (field name, unit); one row per
// result row with exactly one cell per column: a missing or null value is
// "—", a longer value is shortened as above. Statistics, explain and column
// types do not enter the table.
site::TableView ResultTable(std::string caption, const query::Result& result);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_RESULT_TABLE_H_
