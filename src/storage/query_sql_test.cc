/*
 * Checks the SQL text that ProjectionSelection writes and the typed values it binds, without
 * running any statement. Queries are parsed from their text form, so field aliases such as status
 * and route take part. Because `?` marks are filled by position, an expected argument list also
 * pins the order of joins, scope, window, filters and limit. The last test calls TypedFilterValue
 * directly to cover single conversions.
 */
#include <gtest/gtest.h>

#include "query/errors.h"
#include "query/parse.h"
#include "schema/descriptor.h"
#include "storage/query_records.h"
#include "storage/query_testutil.h"

namespace skelmir::storage {
namespace {

using testing::MustParse;
using testing::OrgScope;
using testing::QueryBudget;

// A fixed time with a fraction, 10:07:30.25, so that window bounds are repeatable and show all
// nine digits.
base::Time Now() { return base::Time::Date(2024, 5, 1, 10, 7, 30, 250000000); }

// Spelled out instead of built from kProjectedColumns, so a change of column order there fails
// these tests.
constexpr const char* kSelect =
    "SELECT o.project_id,o.environment_id,o.service_id,o.source_id,o.stream_id,o.sequence,"
    "o.record_index,o.signal,o.timestamp,o.name,o.severity,o.body,o.value,o.trace_id,o.span_id,"
    "o.correlation_id,o.attributes_json FROM observations o";
constexpr const char* kOrder =
    " ORDER BY o.timestamp DESC,o.source_id,o.stream_id,o.sequence DESC,o.record_index DESC";

// Only the field name and the index kind vary. projection_version stays 3 whatever active version
// a test passes, so the choice between join and JSON comes from that argument and from the index
// kind.
schema::Descriptor IntegerField(const std::string& field, const std::string& index) {
  schema::Descriptor d;
  d.version = 1;
  d.signal = "logs";
  d.field = field;
  d.type = std::string(schema::kTypeInteger);
  d.sensitivity = std::string(schema::kSensitivityInternal);
  d.cardinality = std::string(schema::kCardinalityLow);
  d.index = index;
  d.retention = std::string(schema::kRetentionRaw);
  d.projection_version = 3;
  return d;
}

// The alias status becomes http.status_code, whose quoted path is bound ahead of the 500 it is
// compared with. Limit 10 is bound as 11.
TEST(ProjectionSelectionTest, StatusListingReadsNumbersAsTheMatcherAndLimitsPlusOne) {
  auto st = ProjectionSelection(OrgScope(), MustParse("logs | where status >= 500 | limit 10"),
                                nullptr, 1, Now());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->sql, std::string(kSelect) +
                         " WHERE o.organization_id=? AND o.signal=? AND "
                         "skelmir_number(json_extract(o.attributes_json,?))>=?" +
                         kOrder + " LIMIT ?");
  EXPECT_EQ(st->args,
            (std::vector<SqlValue>{std::string("org-1"), std::string("logs"),
                                   std::string("$.\"http.status_code\""), int64_t{500},
                                   int64_t{11}}));
}

TEST(ProjectionSelectionTest, ScopeAndWindowBoundInStoredTimeForm) {
  query::Scope scope = OrgScope();
  scope.environment_id = "prod";
  auto st = ProjectionSelection(scope, MustParse("logs | window 1h | limit 3"), nullptr, 1, Now());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->sql, std::string(kSelect) +
                         " WHERE o.organization_id=? AND o.signal=? AND o.environment_id=? AND "
                         "o.timestamp>=?" +
                         kOrder + " LIMIT ?");
  // Arguments 0 to 2 are the organization, the signal and "prod", so the window start is number 3:
  // 10:07:30.25 less one hour.
  EXPECT_EQ(st->args[3], SqlValue(std::string("2024-05-01T09:07:30.250000000Z")));
}

// Both fields are numeric, so both joins compare value_number. The join arguments come before the
// organization although the filters are conditions like any other, and limit 5 is bound as 6.
TEST(ProjectionSelectionTest, ActiveIndexedFieldsJoinTheVersionTable) {
  query::MapRegistry registry;
  registry.Add(IntegerField("shard", "exact"));
  registry.Add(IntegerField("tenant.size", "exact"));
  auto ast = MustParse("logs | where shard == 4 | where tenant.size > 7 | limit 5");
  auto st = ProjectionSelection(OrgScope(), ast, &registry, 3, Now());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Version 3 appears in the table name padded to six digits.
  auto join = [](const std::string& n, const std::string& op) {
    return " JOIN indexed_fields_v000003 " + n + " ON " + n + ".signal=o.signal AND " + n +
           ".field=? AND " + n + ".source_id=o.source_id AND " + n + ".stream_id=o.stream_id AND " +
           n + ".sequence=o.sequence AND " + n + ".record_index=o.record_index AND " + n +
           ".value_number" + op + "?";
  };
  EXPECT_EQ(st->sql, std::string(kSelect) + join("idx0", "=") + join("idx1", ">") +
                         " WHERE o.organization_id=? AND o.signal=?" + kOrder + " LIMIT ?");
  EXPECT_EQ(st->args, (std::vector<SqlValue>{
                          std::string("shard"), int64_t{4}, std::string("tenant.size"), int64_t{7},
                          std::string("org-1"), std::string("logs"), int64_t{6}}));

  // Without an active version, or without an index, the attribute is read
  // from the JSON and compared as a number.
  for (const auto& [version, index] : {std::pair{int64_t{1}, "exact"}, {int64_t{3}, "none"}}) {
    query::MapRegistry plain;
    plain.Add(IntegerField("shard", index));
    auto where = ProjectionSelection(OrgScope(), MustParse("logs | where shard == 4"), &plain,
                                     version, Now());
    ASSERT_TRUE(where.has_value());
    EXPECT_NE(where->sql.find(" AND skelmir_number(json_extract(o.attributes_json,?))=?"),
              std::string::npos)
        << where->sql;
    // With no join arguments in front, the organization and signal take places 0 and 1, and the
    // path follows.
    EXPECT_EQ(where->args[2], SqlValue(std::string("$.\"shard\"")));
    EXPECT_EQ(where->args[3], SqlValue(int64_t{4}));
  }
}

TEST(ProjectionSelectionTest, PatternsStayInMemoryAndSummariesTakeAHint) {
  auto pattern = ProjectionSelection(OrgScope(), MustParse("logs | where name =~ caddy | limit 5"),
                                     nullptr, 1, Now());
  ASSERT_TRUE(pattern.has_value());
  // The pattern leaves no trace in the WHERE clause, and despite limit 5 there is no LIMIT, since
  // rows still have to be matched in memory.
  EXPECT_EQ(pattern->sql,
            std::string(kSelect) + " WHERE o.organization_id=? AND o.signal=?" + kOrder);

  auto summary = ProjectionSelection(
      OrgScope(),
      MustParse("logs | where name != x | where route == /a | summarize count() by route"), nullptr,
      1, Now());
  ASSERT_TRUE(summary.has_value());
  // The hint passes over `name != x` and takes the route filter. The name filter also brings
  // `o.name<>''`, because an empty name would otherwise satisfy `!=`. A summary has neither ORDER
  // BY nor LIMIT.
  EXPECT_EQ(summary->sql, std::string(kSelect) +
                              " INDEXED BY observations_http_route WHERE o.organization_id=? AND "
                              "o.signal=? AND o.name!=? AND o.name<>'' AND "
                              "json_extract(o.attributes_json,'$.\"http.route\"')=?");
}

// The cases cover a listing, summaries and a query without a limit. In the last one severity comes
// first and has an index of its own, yet the identifier wins.
TEST(ProjectionSelectionTest, IdentifierLookupsNameTheirIndexes) {
  const struct {
    const char* query;
    const char* index;
  } cases[] = {
      {"logs | where trace_id == 4bf92f3577b34da6a3ce929d0e0e4736 | limit 10",
       "observations_trace"},
      {"traces | where span_id == 00f067aa0ba902b7 | summarize count()", "observations_span"},
      {"deployments | where correlation_id == d-1", "observations_correlation"},
      {"logs | where severity == error | where trace_id == 4bf92f3577b34da6a3ce929d0e0e4736 | "
       "summarize count()",
       "observations_trace"},
  };
  for (const auto& c : cases) {
    auto st = ProjectionSelection(OrgScope(), MustParse(c.query), nullptr, 1, Now());
    ASSERT_TRUE(st.has_value()) << c.query;
    // The trailing space makes sure the whole index name matches, not just its beginning.
    EXPECT_NE(st->sql.find(std::string(" INDEXED BY ") + c.index + " "), std::string::npos)
        << st->sql;
  }
  // An identifier under `!=` is no lookup, so no index is named.
  auto range = ProjectionSelection(
      OrgScope(), MustParse("logs | where trace_id != 4bf92f3577b34da6a3ce929d0e0e4736"), nullptr,
      1, Now());
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->sql.find("INDEXED BY"), std::string::npos) << range->sql;
}

TEST(ProjectionSelectionTest, ValuesThatDoNotReadAsTheirTypeAreRefused) {
  auto st =
      ProjectionSelection(OrgScope(), MustParse("metrics | where value == abc"), nullptr, 1, Now());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), query::ErrValueType));

  struct Case {
    std::string value;
    std::string type;
    // nullopt means the text must be refused.
    std::optional<SqlValue> want;
  };
  // The integer rows show the fallback: +007 is an exact 7, 5.0 becomes a double, and
  // 9223372036854775808 is one too large for int64_t and becomes a double as well.
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", "time",
       SqlValue(std::string("2024-05-01T10:00:00.000000000Z"))},
      {"yesterday", "time", std::nullopt},
      {"1.5", "float", SqlValue(1.5)},
      {"NaN", "float", std::nullopt},
      {"T", "boolean", SqlValue(int64_t{1})},
      {"yes", "boolean", std::nullopt},
      {"+007", "integer", SqlValue(int64_t{7})},
      {"9223372036854775808", "integer", SqlValue(9223372036854775808.0)},
      {"5.0", "integer", SqlValue(5.0)},
      {"500abc", "integer", std::nullopt},
      {"anything", "string", SqlValue(std::string("anything"))},
  };
  for (const Case& c : cases) {
    auto v = TypedFilterValue(c.value, c.type);
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << c.value;
      // Variants are equal only when they hold the same alternative, so an int64_t 7 would not
      // pass for the double 7.0.
      EXPECT_EQ(*v, *c.want) << c.value;
    } else {
      EXPECT_FALSE(v.has_value()) << c.value;
    }
  }
}

}  // namespace
}  // namespace skelmir::storage
