// Checks shared by the parser and Validate (internal to the query module).
#ifndef SKELMIR_QUERY_CHECKS_H_
#define SKELMIR_QUERY_CHECKS_H_

#include <string_view>

#include "base/error.h"
#include "query/ast.h"

namespace skelmir::query::internal {

// One aggregate's function and field: "aggregate field is invalid",
// "count accepts no field" or "aggregate function is unsupported".
base::Status CheckAggregate(std::string_view function, std::string_view field);

// A regular-expression filter value: "regular expression exceeds 512 bytes"
// or "invalid regular expression".
base::Status CheckPattern(std::string_view pattern);

enum class PatternChecks {
  kCompile,  // every `=~` value must compile
  kSkip,     // the caller has checked them already (the parser, filter by filter)
};

// Validate, with the choice of compiling `=~` values again.
base::Status ValidateTree(const AST& ast, int64_t max_limit, PatternChecks patterns);

}  // namespace skelmir::query::internal

#endif  // SKELMIR_QUERY_CHECKS_H_
