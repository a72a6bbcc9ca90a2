/*
 * Runs query texts through Parse and compares the outcome with exact JSON, exact error messages or
 * single tree fields. The tables pair a text with its expected result, and the text is printed
 * when a case fails. Sizes and counts are tested on both sides of their limits, with the accepted
 * side gathered in the last test and the refused side in the error table.
 */
#include "query/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace skelmir::query {
namespace {

constexpr char kExample[] =
    R"(logs | where name == "caddy.http.request" | window 6h | summarize count() by status, window(5m) | limit 250)";

// Returns an empty string when the text parses, so the same helper can state success as well as a
// message.
std::string ParseError(std::string_view text, int64_t max_limit = 250) {
  auto ast = Parse(text, max_limit);
  return ast ? "" : ast.error().message();
}

TEST(ParseTest, StarterQueryEncodesExactly) {
  auto ast = Parse(kExample, 1000);
  ASSERT_TRUE(ast) << ast.error().message();
  EXPECT_EQ(ast->ToJson(),
            R"({"version":1,"signal":"logs","filters":[{"field":"name","op":"==",)"
            R"("value":"caddy.http.request"}],"summary":{"aggregates":[{"function":"count",)"
            R"("alias":"count"}],"group_by":["status"]},"limit":250,"window":"6h","bucket":"5m"})");
  // The JSON holds only the spelling "6h" and "5m", so the parsed durations are compared
  // separately.
  EXPECT_EQ(ast->window, 6 * base::kHour);
  EXPECT_EQ(ast->bucket, 5 * base::kMinute);
  // Surrounding blanks of the whole text do not change the tree.
  auto padded = Parse(std::string(" \t") + kExample + "\n ", 1000);
  // The leading blanks fall in the signal part and the trailing ones in the limit stage; each part
  // is trimmed after the split.
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, *ast);
}

TEST(ParseTest, DefaultLimitAndSignal) {
  struct Case {
    const char* text;
    int64_t max_limit;
    int64_t limit;
  };
  // Without a limit stage the result is the smaller of the cap and 100, hence 100 under a cap of
  // 250 but 10 under a cap of 10. Limits are read in base 10, so 007 is 7, a plus sign is allowed,
  // and a limit equal to the cap passes.
  const Case cases[] = {{"logs", 250, 100},
                        {"logs", 10, 10},
                        {"  metrics  ", 250, 100},
                        {"traces | limit +5", 250, 5},
                        {"deployments | limit 007", 250, 7},
                        {"logs | limit 250", 250, 250}};
  for (const Case& c : cases) {
    auto ast = Parse(c.text, c.max_limit);
    ASSERT_TRUE(ast) << c.text << ": " << ast.error().message();
    EXPECT_EQ(ast->limit, c.limit) << c.text;
    EXPECT_TRUE(ast->filters.empty());
    EXPECT_FALSE(ast->summary);
  }
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The alias puts "max_" in front, 4 + 125 = 129 bytes, one more than allowed.
  const std::string long_alias_field = "a" + std::string(124, 'b');  // 125 bytes
  // Several cases fix which check speaks first. 4 + 16381 bytes is one over the length cap.
  // Fifteen bars make 16 parts, so the count passes and the first empty stage fails; sixteen make
  // 17, and the count is refused before any stage is read. A '|' inside quotes still splits, which
  // leaves y" as a stage of its own. The aggregate list holds one count and sixteen max calls, 17
  // in all, and the sixteen grouping letters reach 17 with the window.
  const Case cases[] = {
      {"", "query length outside accepted bounds"},
      {"logs" + std::string(16381, ' '), "query length outside accepted bounds"},
      {"logs" + std::string(15, '|'), "unsupported query stage \"\""},
      {"logs" + std::string(16, '|'), "too many query stages"},
      {"logs | limit 5" + std::string(15, '|'), "too many query stages"},
      {"Logs", "query must begin with logs, metrics, traces, or deployments"},
      {"log", "query must begin with logs, metrics, traces, or deployments"},
      {" | limit 5", "query must begin with logs, metrics, traces, or deployments"},
      {"logs |", "unsupported query stage \"\""},
      {"logs | WHERE a == b", "unsupported query stage \"WHERE a == b\""},
      {"logs | where\ta == b", "unsupported query stage \"where\\ta == b\""},
      {"logs | summarize", "unsupported query stage \"summarize\""},
      {"logs | where == b", "where stage requires a comparison"},
      {"logs | where a b", "where stage requires a comparison"},
      {"logs | where a > \"x==y\"", "invalid where stage"},
      {"logs | where a == \"x|y\"", "unsupported query stage \"y\\\"\""},
      {"logs | where a-b == 1", "invalid where stage"},
      {"logs | where a == ", "invalid where stage"},
      {"logs | where a == " + std::string(4097, 'v'), "invalid where stage"},
      {"logs | where a == \"x\"y\"", "invalid quoted filter value"},
      {"logs | where a == \"\\q\"", "invalid quoted filter value"},
      {"logs | where a == \"\\'\"", "invalid quoted filter value"},
      {"logs | where a == \"\\400\"", "invalid quoted filter value"},
      {"logs | where a == \"\\ud800\"", "invalid quoted filter value"},
      {"logs | where a == \"a\nb\"", "invalid quoted filter value"},
      {"logs | where a =~ " + std::string(513, 'r'), "regular expression exceeds 512 bytes"},
      {"logs | where a =~ (", "invalid regular expression"},
      {"logs | sort a sideways", "sort direction must be asc or desc"},
      {"logs | sort a desc now", "invalid sort stage"},
      {"logs | sort a-b", "invalid sort stage"},
      {"logs | limit 0", "limit must be between 1 and 250"},
      {"logs | limit 251", "limit must be between 1 and 250"},
      {"logs | limit many", "limit must be between 1 and 250"},
      {"logs | window 500ms", "window must be between 1s and 87600h"},
      {"logs | window 0", "window must be between 1s and 87600h"},
      {"logs | window 87601h", "window must be between 1s and 87600h"},
      {"logs | window 1 h", "window must be between 1s and 87600h"},
      {"logs | summarize count(), count()", "aggregate alias is duplicated"},
      {"logs | summarize count(name)", "count accepts no field"},
      {"logs | summarize Count()", "aggregate function is unsupported"},
      {"logs | summarize count ()", "aggregate function is unsupported"},
      {"logs | summarize median(value)", "aggregate function is unsupported"},
      {"logs | summarize sum()", "aggregate field is invalid"},
      {"logs | summarize count", "invalid aggregate"},
      {"logs | summarize (x)", "invalid aggregate"},
      {"logs | summarize count() by x | summarize count()",
       "query may contain only one summarize stage"},
      {"logs | summarize count(),max(a),max(b),max(c),max(d),"
       "max(e),max(f),max(g),max(h),max(i),max(j),max(k),max(l),max(m),max(n),max(o),max(p)",
       "summarize requires between 1 and 16 aggregates"},
      {"logs | summarize count() by window(1m), window(2m)", "summary window is duplicated"},
      {"logs | summarize count() by window(500ms)", "summary window must be between 1s and 87600h"},
      {"logs | summarize count() by a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,window(1m)",
       "too many grouping fields"},
      {"logs | summarize count() by a-b", "grouping field is invalid"},
      {"logs | summarize max(" + long_alias_field + ")",
       "aggregate alias is invalid or duplicated"},
      {"logs | summarize count() by count", "grouping field conflicts with aggregate alias"},
      {"logs | where a == b", "limit must be between 1 and 0"},
  };
  for (const Case& c : cases) {
    // The cap is picked from the expected message. Only the last case runs with 0: it has no limit
    // stage, so the default becomes min(0, 100) = 0 and the check of the finished tree refuses it.
    int64_t max_limit = c.want == "limit must be between 1 and 0" ? 0 : 250;
    EXPECT_EQ(ParseError(c.text, max_limit), c.want) << c.text;
  }
}

TEST(ParseTest, Stages) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"logs | where status >= 500",
       R"({"version":1,"signal":"logs","filters":[{"field":"status","op":"\u003e=","value":"500"}],"limit":100})"},
      {"logs | where a<=b",
       R"({"version":1,"signal":"logs","filters":[{"field":"a","op":"\u003c=","value":"b"}],"limit":100})"},
      {"logs | where a == \"\"",
       R"({"version":1,"signal":"logs","filters":[{"field":"a","op":"==","value":""}],"limit":100})"},
      {"logs | where a == \"",
       R"({"version":1,"signal":"logs","filters":[{"field":"a","op":"==","value":"\""}],"limit":100})"},
      {"logs | where a == \"t\\u00e9\\x41\\101\\n\"",
       R"({"version":1,"signal":"logs","filters":[{"field":"a","op":"==","value":"téAA\n"}],"limit":100})"},
      {"logs | where status =~ 5..",
       R"({"version":1,"signal":"logs","filters":[{"field":"status","op":"=~","value":"5.."}],"limit":100})"},
      {"logs | sort duration desc",
       R"({"version":1,"signal":"logs","sort":{"field":"duration","descending":true},"limit":100})"},
      {"logs | sort a desc | sort b",
       R"({"version":1,"signal":"logs","sort":{"field":"b","descending":false},"limit":100})"},
      {"logs | sort a asc | limit 3 | limit 4 | window 1s | window 87600h",
       R"({"version":1,"signal":"logs","sort":{"field":"a","descending":false},"limit":4,"window":"87600h"})"},
      {"metrics | summarize p95(duration), avg(http.response_bytes) by service, service",
       R"({"version":1,"signal":"metrics","summary":{"aggregates":[{"function":"p95","field":"duration","alias":"p95_duration"},)"
       R"({"function":"avg","field":"http.response_bytes","alias":"avg_http_response_bytes"}],"group_by":["service","service"]},"limit":100})"},
      {"logs | summarize count() by window( 1h30m )",
       R"({"version":1,"signal":"logs","summary":{"aggregates":[{"function":"count","alias":"count"}]},"limit":100,"bucket":"1h30m"})"},
      {"logs | summarize count() | sort count desc",
       R"({"version":1,"signal":"logs","sort":{"field":"count","descending":true},"summary":{"aggregates":[{"function":"count","alias":"count"}]},"limit":100})"},
  };
  // The cap of 250 lies above the default, so a limit of 100 in the JSON shows that no limit stage
  // applied.
  for (const Case& c : cases) {
    auto ast = Parse(c.text, 250);
    ASSERT_TRUE(ast) << c.text << ": " << ast.error().message();
    EXPECT_EQ(ast->ToJson(), c.json) << c.text;
  }
}

TEST(ParseTest, LengthAndPartBoundaries) {
  std::string text = "logs | where a == " + std::string(4096, 'v');
  // One byte more in the value is an error, as the 4097-byte case in the table above shows.
  EXPECT_EQ(ParseError(text), "");
  std::string padded = "logs" + std::string(16380, ' ');  // 16,384 bytes
  EXPECT_EQ(ParseError(padded), "");
  // The signal counts as a part, so fifteen stages reach the maximum of 16.
  std::string sixteen = "logs";
  for (int i = 0; i < 15; ++i) sixteen += " | limit 5";
  EXPECT_EQ(ParseError(sixteen), "");
  // An aggregate field of 124 bytes gives an alias of exactly 128 bytes.
  EXPECT_EQ(ParseError("logs | summarize max(a" + std::string(123, 'b') + ")"), "");
  // 512 bytes is the longest pattern accepted; the error table holds the 513-byte counterpart.
  EXPECT_EQ(ParseError("logs | where a =~ " + std::string(512, 'r')), "");
}

}  // namespace
}  // namespace skelmir::query
