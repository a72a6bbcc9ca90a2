/*
 * Pins down the two promises pages rely on: text is cut by code points and not by bytes, and each
 * row has as many cells as there are columns.
 */
#include "httpserver/result_table.h"

#include <gtest/gtest.h>

#include <string>

namespace skelmir::httpserver {
namespace {

// A count of 0 or less gives an empty string.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The limit is the default of 256, tested at the limit and one past it.
TEST(ResultTableTest, ShortensByCodePoints) {
  EXPECT_EQ(ShortenDisplayText(Repeat("a", 256)), Repeat("a", 256));
  EXPECT_EQ(ShortenDisplayText(Repeat("a", 257)), Repeat("a", 256) + "\u2026");
  // 256 two-byte code points are more than 256 bytes and stay whole.
  EXPECT_EQ(ShortenDisplayText(Repeat("\u00e9", 256)), Repeat("\u00e9", 256));
  // An invalid byte counts as one code point and is kept as it is.
  EXPECT_EQ(ShortenDisplayText(Repeat("\xff", 257)), Repeat("\xff", 256) + "\u2026");
}

// The three rows are one value short, null in the first column, and one value too long. They come
// out as "a" and a dash, a dash and "5", and "b" and "6" with "extra" dropped.
TEST(ResultTableTest, OneCellPerColumnWithDashesForMissingValues) {
  query::Result result;
  result.columns = {{"name", "string", ""}, {"duration_ns", "duration", "ns"}};
  result.rows = {{{std::string("a")}}, {{std::nullopt, std::string("5")}},
                 {{std::string("b"), std::string("6"), std::string("extra")}}};
  site::TableView table = ResultTable("Recent logs", result);
  EXPECT_EQ(table.Caption, "Recent logs");
  EXPECT_EQ(table.Empty, "No observations are available in the last hour.");
  ASSERT_EQ(table.Columns.size(), 2u);
  EXPECT_EQ(table.Columns[1].Label, "duration_ns");
  EXPECT_EQ(table.Columns[1].Unit, "ns");
  ASSERT_EQ(table.Rows.size(), 3u);
  EXPECT_EQ(table.Rows[0].Values, (std::vector<std::string>{"a", "\u2014"}));
  EXPECT_EQ(table.Rows[1].Values, (std::vector<std::string>{"\u2014", "5"}));
  EXPECT_EQ(table.Rows[2].Values, (std::vector<std::string>{"b", "6"}));
}

}  // namespace
}  // namespace skelmir::httpserver
