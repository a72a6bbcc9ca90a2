/*
 * Turns a query result into the table a page shows, passing each present cell through
 * ShortenDisplayText.
 */
#include "httpserver/result_table.h"

#include "base/text.h"

namespace skelmir::httpserver {

std::string ShortenDisplayText(std::string_view text, size_t max_runes) {
  size_t offset = 0;
  for (size_t runes = 0; runes < max_runes; ++runes) {
    base::DecodedRune r = base::DecodeRune(text.substr(offset));
    // A size of 0 means the text ended before the limit was reached, so nothing is cut.
    if (r.size == 0) return std::string(text);
    offset += r.size;
  }
  // Exactly max_runes code points end here with nothing left over: 256 letters stay whole, and 257
  // lose one and gain the ellipsis.
  if (offset == text.size()) return std::string(text);
  return std::string(text.substr(0, offset)) + "\u2026";
}

site::TableView ResultTable(std::string caption, const query::Result& result) {
  site::TableView table;
  table.Caption = std::move(caption);
  table.Empty = "No observations are available in the last hour.";
  for (const query::Column& column : result.columns) {
    table.Columns.push_back(site::TableColumn{column.field, column.unit});
  }
  for (const query::Row& row : result.rows) {
    site::TableRow out;
    out.Values.reserve(result.columns.size());
    // The loop runs over columns and not over the row's values, so a short row is padded and
    // surplus values are dropped.
    for (size_t i = 0; i < result.columns.size(); ++i) {
      if (i < row.values.size() && row.values[i].has_value()) {
        out.Values.push_back(ShortenDisplayText(*row.values[i]));
      } else {
        out.Values.push_back("\u2014");
      }
    }
    table.Rows.push_back(std::move(out));
  }
  return table;
}

}  // namespace skelmir::httpserver
