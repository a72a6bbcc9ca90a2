/*
 * Tests the checks on query trees and the trip through JSON and back. The validation cases each
 * take a fresh, valid tree from the parser, alter it and compare the resulting message. The JSON
 * cases first show that parsed queries survive encoding and decoding unchanged, then which
 * documents decoding refuses. The last test joins both halves: documents that decode without error
 * but still fail validation.
 */
#include "query/ast.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "query/parse.h"

namespace skelmir::query {
namespace {

// The cases below reach into this tree by position: filters[0] is the status comparison,
// filters[1] the regular expression, aggregates[0] count and aggregates[1] the p95 with alias
// p95_duration. Reordering the query text would make them alter the wrong part.
AST ValidTree() {
  auto ast = Parse(
      "logs | where status >= 500 | where name =~ caddy | sort count desc | "
      "summarize count(), p95(duration) by route, window(5m) | window 6h | limit 50",
      1000);
  EXPECT_TRUE(ast) << ast.error().message();
  return *ast;
}

// Success becomes the empty string, so a case that wants "" expects the tree to be accepted.
std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().message(); }

// Apart from the first case, each change starts from a tree known to pass, so the message can be
// traced to that change.
TEST(ValidateTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(AST&)> change;
    std::string want;
  };
  // Limits are tested right at the edge: a window of 87,600 h passes and one unit more fails, and
  // a 4097-byte value or a 513-byte pattern is one byte too long. Dropping the summary leaves the
  // five-minute bucket set, which is what makes that case fail.
  const Case cases[] = {
      {"valid", [](AST&) {}, ""},
      {"version", [](AST& a) { a.version = 2; }, "query AST identity is invalid"},
      {"signal", [](AST& a) { a.signal = "events"; }, "query AST identity is invalid"},
      {"limit over cap before window",
       [](AST& a) {
         // Limit and window are both wrong here; getting the limit message shows that the limit is
         // checked first.
         a.limit = 1001;
         a.window = -1;
       },
       "limit must be between 1 and 1000"},
      {"limit zero", [](AST& a) { a.limit = 0; }, "limit must be between 1 and 1000"},
      {"window below 1s", [](AST& a) { a.window = base::kSecond - 1; }, "query window is invalid"},
      {"window negative", [](AST& a) { a.window = -base::kHour; }, "query window is invalid"},
      {"window max", [](AST& a) { a.window = 87600 * base::kHour; }, ""},
      {"window past max", [](AST& a) { a.window = 87600 * base::kHour + 1; },
       "query window is invalid"},
      {"bucket without summary", [](AST& a) { a.summary.reset(), a.sort.reset(); },
       "query summary bucket is invalid"},
      {"bucket below 1s", [](AST& a) { a.bucket = 999 * base::kMillisecond; },
       "query summary bucket is invalid"},
      {"17 filters",
       [](AST& a) {
         // One more than kMaxFilters, with filters that are valid in themselves, so only their
         // number can be refused.
         a.filters.assign(17, Filter{"a", "==", "b"});
       },
       "too many query filters"},
      {"16 filters",
       [](AST& a) {
         // Exactly kMaxFilters is accepted, and the empty values show that a filter may compare
         // with an empty string.
         a.filters.assign(16, Filter{"a", "==", ""});
       },
       ""},
      {"filter field", [](AST& a) { a.filters[0].field = "a b"; }, "query filter is invalid"},
      {"filter value", [](AST& a) { a.filters[0].value = std::string(4097, 'v'); },
       "query filter is invalid"},
      {"operator", [](AST& a) { a.filters[0].op = "=>"; }, "query filter operator is invalid"},
      {"long pattern", [](AST& a) { a.filters[1].value = std::string(513, 'x'); },
       "regular expression exceeds 512 bytes"},
      {"bad pattern", [](AST& a) { a.filters[1].value = "[z-a]"; }, "invalid regular expression"},
      {"sort", [](AST& a) { a.sort->field = ""; }, "query sort is invalid"},
      {"no aggregates", [](AST& a) { a.summary->aggregates.clear(); }, "query summary is invalid"},
      {"17 group-by", [](AST& a) { a.summary->group_by.assign(17, "g"); },
       "query summary is invalid"},
      {"aggregate field", [](AST& a) { a.summary->aggregates[1].field = ""; },
       "aggregate field is invalid"},
      {"count field", [](AST& a) { a.summary->aggregates[0].field = "x"; },
       "count accepts no field"},
      {"function", [](AST& a) { a.summary->aggregates[0].function = "total"; },
       "aggregate function is unsupported"},
      {"alias with dash", [](AST& a) { a.summary->aggregates[1].alias = "p95-duration"; },
       "aggregate alias is invalid or duplicated"},
      {"alias duplicated", [](AST& a) { a.summary->aggregates[1].alias = "count"; },
       "aggregate alias is invalid or duplicated"},
      {"group field", [](AST& a) { a.summary->group_by[0] = "ro ute"; },
       "grouping field is invalid"},
      {"group equals alias", [](AST& a) { a.summary->group_by[0] = "p95_duration"; },
       "grouping field conflicts with aggregate alias"},
  };
  for (const Case& c : cases) {
    // Built anew for every case, so no change leaks into the next one.
    AST ast = ValidTree();
    c.change(ast);
    // The cap equals the one ValidTree parses with and is the number quoted in the expected limit
    // messages.
    EXPECT_EQ(ErrorOf(Validate(ast, 1000)), c.want) << c.name;
  }
}

TEST(ASTJsonTest, RoundTripGivesSameTree) {
  // The bare "logs" covers a tree without optional parts, the long query one with all of them. The
  // others add characters that need care in JSON and a fractional duration, 1.5h.
  const char* texts[] = {
      "logs",
      "logs | where status >= 500 | where name =~ \"^caddy\\\\.\" | sort count desc | "
      "summarize count(), p95(duration) by route, window(5m) | window 6h | limit 50",
      "metrics | where value < 1e6 | where a == \"<&>\\u2028\" | sort b asc",
      "deployments | summarize max(deployment.duration_ms) by service.name | window 1.5h",
  };
  for (const char* text : texts) {
    auto parsed = Parse(text, 1000);
    // Has to be fatal, because the tree is dereferenced on the next line.
    ASSERT_TRUE(parsed) << text;
    std::string json = parsed->ToJson();
    // The writer emits declared members only, so strict and lenient reading must agree on its
    // output.
    for (ASTJsonMode mode : {ASTJsonMode::kStrict, ASTJsonMode::kLenient}) {
      auto decoded = DecodeAST(json, mode);
      ASSERT_TRUE(decoded) << json << ": " << decoded.error().message();
      // The comparison includes the window and bucket durations, which the JSON lacks, so it also
      // proves that they were derived again from their texts.
      EXPECT_EQ(*decoded, *parsed) << json;
      EXPECT_TRUE(Validate(*decoded, 1000));
      // Encoding the decoded tree must reproduce the same bytes, not merely an equivalent
      // document.
      EXPECT_EQ(decoded->ToJson(), json);
    }
  }
}

TEST(ASTJsonTest, DecodeRefusals) {
  struct Case {
    std::string json;
    ASTJsonMode mode;
    std::string want;  // "" when decoding succeeds
  };
  // Lenient mode forgives unknown members and nothing else: trailing text, a root that is an array
  // and a bad duration still fail in it. 5.0 is refused as a limit although its value is whole,
  // and null is accepted for sort, summary and filters.
  const Case cases[] = {
      {R"({"version":1,"signal":"logs","limit":5,"extra":1})", ASTJsonMode::kStrict,
       "query AST JSON is invalid"},
      {R"({"version":1,"signal":"logs","limit":5,"extra":1})", ASTJsonMode::kLenient, ""},
      {R"({"version":1,"signal":"logs","sort":{"field":"a","x":true},"limit":5})",
       ASTJsonMode::kStrict, "query AST JSON is invalid"},
      {R"({"version":1,"signal":"logs","limit":5.0})", ASTJsonMode::kStrict,
       "query AST JSON is invalid"},
      {R"({"version":1,"signal":"logs","limit":5} x)", ASTJsonMode::kLenient,
       "query AST JSON is invalid"},
      {R"([1])", ASTJsonMode::kLenient, "query AST JSON is invalid"},
      {R"({"version":1,"signal":"logs","limit":5,"window":"6 hours"})", ASTJsonMode::kLenient,
       "query AST duration is invalid"},
      {R"({"version":1,"signal":"logs","limit":5,"bucket":"x"})", ASTJsonMode::kStrict,
       "query AST duration is invalid"},
      {R"({"version":1,"signal":"logs","limit":5,"sort":null,"summary":null,"filters":null})",
       ASTJsonMode::kStrict, ""},
  };
  for (const Case& c : cases) {
    auto ast = DecodeAST(c.json, c.mode);
    EXPECT_EQ(ast ? "" : ast.error().message(), c.want) << c.json;
  }
}

// Decoding checks shape and durations, not the rules of a query, so code that accepts a tree as
// JSON has to call Validate as well.
TEST(ASTJsonTest, DecodedTreesAreValidatedAgain) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The last document has no version, which therefore stays 0 and fails the identity check. In the
  // one before it, "500ms" is a proper duration but lies below the one-second minimum.
  const Case cases[] = {
      {R"({"version":1,"signal":"logs","limit":5,"bucket":"5m"})",
       "query summary bucket is invalid"},
      {R"({"version":1,"signal":"logs","summary":{"aggregates":[{"function":"count","alias":"count"}],"group_by":["count"]},"limit":5})",
       "grouping field conflicts with aggregate alias"},
      {R"({"version":1,"signal":"logs","summary":{"aggregates":[{"function":"count","alias":"a-b"}]},"limit":5})",
       "aggregate alias is invalid or duplicated"},
      {R"({"version":1,"signal":"logs","filters":[{"field":"a","op":"~=","value":"b"}],"limit":5})",
       "query filter operator is invalid"},
      {R"({"version":1,"signal":"logs","limit":5,"window":"500ms"})", "query window is invalid"},
      {R"({"signal":"logs","limit":5})", "query AST identity is invalid"},
  };
  for (const Case& c : cases) {
    auto ast = DecodeAST(c.json);
    // Decoding must succeed first; otherwise the message compared below would not come from
    // Validate.
    ASSERT_TRUE(ast) << c.json;
    // Every document has a limit of 5, well under this cap, so the limit check cannot hide the
    // expected error.
    EXPECT_EQ(ErrorOf(Validate(*ast, 100)), c.want) << c.json;
  }
}

}  // namespace
}  // namespace skelmir::query
