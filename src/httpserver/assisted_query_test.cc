/*
 * Checks the assisted query builder from both sides: choices that must give an exact text, and
 * choices that must give an exact error message. The tests start from Plain, a valid input, and
 * change only what they are about, so a failure points to that change. Success also means that the
 * text parsed, because the builder parses before it returns.
 */
#include "httpserver/assisted_query.h"

#include <gtest/gtest.h>

#include <string>

namespace skelmir::httpserver {
namespace {

// The smallest valid input. The operator is set although there is no filter, since the builder
// checks it either way.
AssistedQueryInput Plain() {
  return {.signal = "logs", .window = "1h", .limit = "50", .filter_operator = "==",
          .aggregate = "none"};
}

TEST(BuildAssistedQueryTest, BuildsTextThatParses) {
  struct Case {
    const char* name;
    AssistedQueryInput input;
    const char* want;
  };
  // Sets each optional part except the aggregate field, which count does not accept.
  AssistedQueryInput full = Plain();
  full.filter_field = "status";
  full.filter_operator = ">=";
  full.filter_value = "500";
  full.window = "6h";
  full.aggregate = "count";
  full.group_by = "route";
  full.bucket = "5m";
  full.limit = "250";

  AssistedQueryInput pipe = Plain();
  pipe.filter_field = "route";
  pipe.filter_value = "a|b";

  // Covers a quote, a backslash, a tab, two control bytes and a two-byte letter. The control bytes
  // come out as \x escapes, while the letter stays as it is.
  AssistedQueryInput escapes = Plain();
  escapes.filter_field = "name";
  escapes.filter_value = "say \"hi\"\\\t\x01\x7fé";

  AssistedQueryInput numeric = Plain();
  numeric.filter_field = "value";
  numeric.filter_value = "10";

  AssistedQueryInput avg = Plain();
  avg.signal = "metrics";
  avg.window = "168h";
  avg.aggregate = "p95";
  avg.aggregate_field = "value";
  avg.group_by = "host.name";
  avg.limit = "10";

  // A bucket without a grouping must not leave a stray comma after "by".
  AssistedQueryInput bucket_only = Plain();
  bucket_only.signal = "traces";
  bucket_only.aggregate = "max";
  bucket_only.aggregate_field = "duration";
  bucket_only.bucket = "1m";

  // An operator other than the default has no effect on the text as long as no field is chosen.
  AssistedQueryInput operator_only = Plain();
  operator_only.filter_operator = "<";

  const Case cases[] = {
      {"plain", Plain(), "logs | window 1h | limit 50"},
      {"operator without a filter", operator_only, "logs | window 1h | limit 50"},
      {"full", full,
       "logs | where status >= \"500\" | window 6h | summarize count() by route, window(5m) | "
       "limit 250"},
      {"pipe", pipe, "logs | where route == \"a\\u007cb\" | window 1h | limit 50"},
      {"escapes", escapes,
       "logs | where name == \"say \\\"hi\\\"\\\\\\t\\x01\\x7fé\" | window 1h | limit 50"},
      {"numeric field quoted", numeric, "logs | where value == \"10\" | window 1h | limit 50"},
      {"grouped percentile", avg,
       "metrics | window 168h | summarize p95(value) by host.name | limit 10"},
      {"bucket alone", bucket_only,
       "traces | window 1h | summarize max(duration) by window(1m) | limit 50"},
  };
  for (const Case& c : cases) {
    // The cap of 1000 is above the largest choice, 250, so it does not affect these cases.
    auto text = BuildAssistedQuery(c.input, 1000);
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(BuildAssistedQueryTest, RefusesChoicesOutsideTheLists) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*edit)(AssistedQueryInput&);
    int64_t max_rows;
    const char* want;
  };
  // Each case breaks one rule and leaves the choices checked before it valid, so the expected
  // message can come only from that rule.
  const Case cases[] = {
      {"signal case", [](AssistedQueryInput& in) { in.signal = "Logs"; }, 1000,
       "unsupported signal"},
      {"window", [](AssistedQueryInput& in) { in.window = "2h"; }, 1000, "unsupported window"},
      {"leading zero limit", [](AssistedQueryInput& in) { in.limit = "07"; }, 1000,
       "unsupported limit"},
      {"plus limit", [](AssistedQueryInput& in) { in.limit = "+50"; }, 1000, "unsupported limit"},
      {"limit above the cap", [](AssistedQueryInput& in) { in.limit = "250"; }, 100,
       "unsupported limit"},
      {"regex operator", [](AssistedQueryInput& in) { in.filter_operator = "=~"; }, 1000,
       "invalid filter comparison"},
      {"unknown filter field",
       [](AssistedQueryInput& in) {
         // A field name that is not in the builder's list; the value is valid, so the field alone
         // causes the refusal.
         in.filter_field = "message";
         in.filter_value = "x";
       },
       1000, "invalid filter"},
      {"empty filter value", [](AssistedQueryInput& in) { in.filter_field = "route"; }, 1000,
       "invalid filter"},
      {"257 byte value",
       [](AssistedQueryInput& in) {
         in.filter_field = "route";
         // One byte over the limit of 256.
         in.filter_value = std::string(257, 'a');
       },
       1000, "invalid filter"},
      {"invalid UTF-8",
       [](AssistedQueryInput& in) {
         in.filter_field = "route";
         // The byte 0xff occurs nowhere in valid UTF-8.
         in.filter_value = "a\xff";
       },
       1000, "invalid filter"},
      {"NUL",
       [](AssistedQueryInput& in) {
         in.filter_field = "route";
         // The length is given because a string built from the literal alone would end at the NUL
         // and hold just "a".
         in.filter_value = std::string("a\0b", 3);
       },
       1000, "invalid filter"},
      {"value without field", [](AssistedQueryInput& in) { in.filter_value = "x"; }, 1000,
       "filter value requires a field"},
      {"bucket without aggregate", [](AssistedQueryInput& in) { in.bucket = "5m"; }, 1000,
       "summary options require an aggregate"},
      {"unknown aggregate", [](AssistedQueryInput& in) { in.aggregate = "median"; }, 1000,
       "invalid summary"},
      {"unknown grouping",
       [](AssistedQueryInput& in) {
         in.aggregate = "count";
         // duration can be filtered on and aggregated but not grouped by, so the lists must stay
         // separate.
         in.group_by = "duration";
       },
       1000, "invalid summary"},
      {"unknown bucket",
       [](AssistedQueryInput& in) {
         in.aggregate = "count";
         in.bucket = "2m";
       },
       1000, "invalid summary"},
      {"count with field",
       [](AssistedQueryInput& in) {
         in.aggregate = "count";
         in.aggregate_field = "value";
       },
       1000, "count accepts no field"},
      {"avg without field", [](AssistedQueryInput& in) { in.aggregate = "avg"; }, 1000,
       "numeric aggregate field required"},
  };
  for (const Case& c : cases) {
    AssistedQueryInput in = Plain();
    // Each edit works on a fresh copy, so no case sees the changes of another.
    c.edit(in);
    auto text = BuildAssistedQuery(in, c.max_rows);
    ASSERT_FALSE(text.has_value()) << c.name << ": built " << *text;
    EXPECT_EQ(text.error().message(), c.want) << c.name;
  }
}

// The cap is inclusive: 20 rows are allowed with a cap of 20 and refused with 19.
TEST(BuildAssistedQueryTest, AllowedLimitsFollowTheRowCap) {
  AssistedQueryInput in = Plain();
  in.limit = "20";
  EXPECT_TRUE(BuildAssistedQuery(in, 20).has_value());
  EXPECT_FALSE(BuildAssistedQuery(in, 19).has_value());
}

TEST(BuildAssistedQueryTest, ReadsTheFirstValueOfEachFormField) {
  // The form leaves out aggregate_field, group_by and bucket. They have to read as "", which means
  // not chosen, and not as an error.
  FormValues form = {{"signal", {"metrics"}},       {"window", {"15m"}},
                     {"limit", {"100"}},            {"filter_operator", {"!="}},
                     {"filter_field", {"service"}}, {"filter_value", {"api"}},
                     {"aggregate", {"count"}}};
  auto text = BuildAssistedQuery(form, 1000);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "metrics | where service != \"api\" | window 15m | summarize count() | limit 100");
}

}  // namespace
}  // namespace skelmir::httpserver
