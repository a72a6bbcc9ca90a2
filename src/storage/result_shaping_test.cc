/*
 * Checks the shaping of query results: canonical cell text, aggregate values, group keys, row
 * sorting, summaries and the order of raw records. Most tests feed literal input to one function.
 * The summary test takes the longer path: it parses a query, derives the result columns with
 * ResultColumns, and hands the query and columns to SummarizeRecords along with a usage counter
 * and a limit. Expected values are exact strings, because cells hold text or null whatever their
 * column type.
 */
#include "storage/result_shaping.h"

#include <gtest/gtest.h>

#include "query/errors.h"
#include "query/parse.h"
#include "storage/query_testutil.h"

namespace skelmir::storage {
namespace {

using testing::MustParse;
using testing::OrgScope;
using testing::QueryBudget;

// Source ID and sequence stay at their defaults here; a test that depends on them sets them on the
// returned record.
ProjectedRecord Record(base::Time at, Attributes attributes = {}) {
  ProjectedRecord r;
  r.signal = "logs";
  r.name = "caddy.http.request";
  r.timestamp = at;
  r.attributes = std::make_shared<const Attributes>(std::move(attributes));
  return r;
}

TEST(ResultShapingTest, CellsAreCanonicalForTheirType) {
  struct Case {
    std::string text;
    std::string type;
    Cell want;
  };
  // The float cases pin where exponent form starts: 123456 and 0.0001 stay plain, while 1500000
  // and 0.000015 become 1.5e+06 and 1.5e-05. Text that does not parse becomes null, and so does
  // infinity. Strings pass through with their spaces, and times move to UTC with trailing fraction
  // zeros dropped.
  const Case cases[] = {
      {"+007", "integer", "7"},
      {"abc", "integer", std::nullopt},
      {"1e3", "float", "1000"},
      {"1500000", "duration", "1.5e+06"},
      {"0.000015", "float", "1.5e-05"},
      {"123456", "float", "123456"},
      {"0.0001", "float", "0.0001"},
      {"inf", "float", std::nullopt},
      {"T", "boolean", "true"},
      {"2024-05-01T12:00:00.500+02:00", "time", "2024-05-01T10:00:00.5Z"},
      {"soon", "time", std::nullopt},
      {" as is ", "string", " as is "},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalResultValue(c.text, c.type), c.want) << c.text;
}

TEST(ResultShapingTest, PercentilesUseTheNearestRank) {
  std::vector<double> twenty;
  // Values go in from 20 down to 1, so the p95 below also shows that input need not be sorted: the
  // rank is ceil(0.95 * 20) = 19, and the 19th smallest value is 19.
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ(AggregateValue("p95", 20, twenty, 0, 0, 0), "19");
  EXPECT_EQ(AggregateValue("p50", 1, {4.5}, 0, 0, 0), "4.5");
  EXPECT_EQ(AggregateValue("p99", 2, {1, 2}, 0, 0, 0), "2");
  // The rank's value whatever the order the values came in.
  std::vector<double> thousand;
  // 617 shares no factor with 1000, so i * 617 % 1000 hits each remainder once. The list is a
  // shuffled 1..1000 in which the value at rank r is r itself.
  for (int i = 0; i < 1000; ++i) thousand.push_back((i * 617) % 1000 + 1);
  EXPECT_EQ(AggregateValue("p50", 1000, thousand, 0, 0, 0), "500");
  EXPECT_EQ(AggregateValue("p95", 1000, thousand, 0, 0, 0), "950");
  EXPECT_EQ(AggregateValue("p99", 1000, thousand, 0, 0, 0), "990");
  // With no values an average is null but a count is "0". An aggregate name that is not supported
  // gives null even when values are present.
  EXPECT_EQ(AggregateValue("avg", 0, {}, 0, 0, 0), std::nullopt);
  EXPECT_EQ(AggregateValue("count", 0, {}, 0, 0, 0), "0");
  EXPECT_EQ(AggregateValue("median", 3, {1, 2, 3}, 6, 1, 3), std::nullopt);
}

TEST(ResultShapingTest, GroupKeysCarryLengths) {
  // Each cell is written as its length, a colon and its text. Null takes length -1, which keeps it
  // apart from an empty string, written "0:".
  EXPECT_EQ(GroupKey({Cell("a"), std::nullopt}), "1:a-1:");
  // Joined without lengths, both pairs would read "1:a" and fall into one group. With lengths they
  // are "3:1:a0:" and "1:12::a".
  EXPECT_NE(GroupKey({Cell("1:a"), Cell("")}), GroupKey({Cell("1"), Cell(":a")}));
}

TEST(ResultShapingTest, SortPutsParsableThenUnparsableThenNull) {
  const std::vector<query::Column> columns = {{"x", "float", ""}, {"tag", "string", ""}};
  auto rows_of = [](std::vector<Cell> xs) {
    std::vector<query::Row> rows;
    // The second cell holds the row's input position, so the joined tags spell out the order that
    // sorting produced.
    for (size_t i = 0; i < xs.size(); ++i) rows.push_back({{xs[i], Cell(std::to_string(i))}});
    return rows;
  };
  auto tags = [](const std::vector<query::Row>& rows) {
    std::string out;
    for (const query::Row& r : rows) out += *r.values[1];
    return out;
  };
  // 3, null, 10, "x" (unparsable), "y" (unparsable), 3.
  const std::vector<Cell> cells = {"3", std::nullopt, "10", "x", "y", "3"};
  auto ascending = rows_of(cells);
  ASSERT_TRUE(SortRows(ascending, columns, "x", false).has_value());
  // Both 3s (rows 0 and 5) keep their input order, then come 10, the unparsable "x" and "y", and
  // null last.
  EXPECT_EQ(tags(ascending), "052341");
  auto descending = rows_of(cells);
  ASSERT_TRUE(SortRows(descending, columns, "x", true).has_value());
  // Only the parsable numbers turn round: 10 moves ahead of the two 3s, which still keep their
  // input order, while "x", "y" and null stay at the end.
  EXPECT_EQ(tags(descending), "205341");

  auto missing = rows_of(cells);
  auto s = SortRows(missing, columns, "y", false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "query sort field is unavailable");
}

TEST(ResultShapingTest, SummariesGroupBucketAndAggregate) {
  const base::Time monday_noon = base::Time::Date(2024, 4, 29, 12, 0, 0, 0);  // a Monday
  // The third record falls on Saturday 27 April, in the week before the others, and has no
  // duration. The fourth has a duration that is not a number.
  std::vector<ProjectedRecord> records = {
      Record(monday_noon, {{"http.route", "/b"}, {"duration_ns", "10"}}),
      Record(monday_noon.Add(3 * base::kHour), {{"http.route", "aa"}, {"duration_ns", "30"}}),
      Record(monday_noon.Add(-2 * 24 * base::kHour), {{"http.route", "/b"}}),
      Record(monday_noon, {{"http.route", "/b"}, {"duration_ns", "soon"}}),
  };
  auto ast = MustParse(
      "logs | summarize count(), avg(duration_ns), p95(duration_ns) by route, window(168h)");
  auto columns = ResultColumns(nullptr, ast);
  ASSERT_TRUE(columns.has_value());
  ASSERT_EQ(columns->size(), 5u);
  // The window column comes first although the query names it last, and the short name route
  // resolves to http.route.
  EXPECT_EQ((*columns)[0].field, "window_start");
  EXPECT_EQ((*columns)[1].field, "http.route");
  int64_t used = 0;
  auto rows = SummarizeRecords(records, *columns, nullptr, used, ast, 1 << 20);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Weeks counted from year 1 start on Mondays; within a week, the key of
  // "/b" (2:/b) sorts before that of "aa" (2:aa).
  ASSERT_EQ(rows->size(), 3u);
  // The earlier week has one record without a duration, so its count is 1 while the average and
  // percentile are null.
  EXPECT_EQ((*rows)[0].values,
            (std::vector<Cell>{"2024-04-22T00:00:00Z", "/b", "1", std::nullopt, std::nullopt}));
  // The record with duration "soon" is counted but left out of the numbers: count 2, average 10.
  EXPECT_EQ((*rows)[1].values, (std::vector<Cell>{"2024-04-29T00:00:00Z", "/b", "2", "10", "10"}));
  EXPECT_EQ((*rows)[2].values, (std::vector<Cell>{"2024-04-29T00:00:00Z", "aa", "1", "30", "30"}));
  EXPECT_GT(used, 0);

  // A fresh counter is used so that the usage of the first run does not add to this one; the limit
  // of 100 is exceeded by these records alone.
  int64_t none_used = 0;
  auto tight = SummarizeRecords(records, *columns, nullptr, none_used, ast, 100);
  ASSERT_FALSE(tight.has_value());
  EXPECT_TRUE(base::Is(tight.error(), query::ErrBudgetExceeded));

  auto over_text = MustParse("logs | summarize sum(http.route)");
  auto text_columns = ResultColumns(nullptr, over_text);
  int64_t text_used = 0;
  auto refused = SummarizeRecords(records, *text_columns, nullptr, text_used, over_text, 1 << 20);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), query::ErrValueType));
}

TEST(ResultShapingTest, ListingColumnsAndRecordOrder) {
  auto columns = ResultColumns(nullptr, MustParse("logs | where status >= 500 | sort route"));
  ASSERT_TRUE(columns.has_value());
  std::vector<std::string> fields;
  for (const query::Column& c : *columns) fields.push_back(c.field);
  // Fields used by the query follow the four fixed columns, with http.route ahead of
  // http.status_code although the query mentions status first.
  EXPECT_EQ(fields, (std::vector<std::string>{"timestamp", "service.id", "name", "severity",
                                              "http.route", "http.status_code"}));
  EXPECT_EQ((*columns)[5].type, "integer");

  const base::Time t = base::Time::Date(2024, 5, 1, 10, 0, 0, 0);
  std::vector<ProjectedRecord> records(4, Record(t));
  records[0].source_id = "b";
  records[1].source_id = "a";
  records[1].sequence = 1;
  records[2].source_id = "a";
  records[2].sequence = 2;
  records[3].timestamp = t.Add(1);
  SortRawQueryRecords(records);
  // The latest timestamp comes first. Records with equal times go by source ID ascending, then by
  // sequence descending, which gives a/2, a/1, b.
  EXPECT_EQ(records[0].timestamp, t.Add(1));
  EXPECT_EQ(records[1].sequence, 2u);
  EXPECT_EQ(records[2].sequence, 1u);
  EXPECT_EQ(records[3].source_id, "b");
}

}  // namespace
}  // namespace skelmir::storage
