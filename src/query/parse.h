// Parsing query texts into validated syntax trees.
//
//   Result<AST> ast = Parse("logs | where status >= 500 | limit 20", 1000);
//
// The text is a signal and up to fifteen stages separated by '|' (there is
// no escape for '|', not even inside quotes): `where <field> <op> <value>`,
// `sort <field> [asc|desc]`, `summarize <aggregates> [by <fields>]`,
// `limit <n>` and `window <duration>`. The same text and row cap always give
// the same tree. Pure and thread-safe.
#ifndef SKELMIR_QUERY_PARSE_H_
#define SKELMIR_QUERY_PARSE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "query/ast.h"

namespace skelmir::query {

inline constexpr size_t kMaxQueryBytes = 16384;
inline constexpr size_t kMaxQueryParts = 16;
inline constexpr int64_t kDefaultLimit = 100;

// Parses `text` with `max_limit` as the row cap: the default limit is the
// smaller of the cap and 100, and a `limit` stage may not exceed the cap.
// The finished tree passes Validate(ast, max_limit).
base::Result<AST> Parse(std::string_view text, int64_t max_limit);

namespace internal {

// The body of a `where` stage.
base::Result<Filter> ParseFilter(std::string_view body);

struct ParsedSummary {
  std::vector<Aggregate> aggregates;
  std::vector<std::string> group_by;
  base::Duration bucket = 0;
  std::string bucket_text;
};
// The body of a `summarize` stage.
base::Result<ParsedSummary> ParseSummary(std::string_view body);

}  // namespace internal
}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_PARSE_H_
