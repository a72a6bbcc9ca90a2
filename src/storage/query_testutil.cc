/*
 * Builds the parsed query, scope and budget that storage query tests pass to the store.
 */
#include "storage/query_testutil.h"

#include <gtest/gtest.h>

#include "query/parse.h"

namespace skelmir::storage::testing {

query::AST MustParse(const std::string& text) {
  auto ast = query::Parse(text, 1000);
  EXPECT_TRUE(ast.has_value()) << text << ": " << ast.error().message();
  // After a parse error the test is already marked as failed and goes on with an empty AST.
  return ast.value_or(query::AST{});
}

query::Scope OrgScope() {
  query::Scope scope;
  scope.organization_id = "org-1";
  return scope;
}

query::Budget QueryBudget() {
  query::Budget b;
  b.max_duration = 10 * base::kSecond;
  b.max_rows = 1000;
  b.max_scanned_bytes = int64_t{1} << 32;
  b.max_memory_bytes = int64_t{1} << 28;
  return b;
}

}  // namespace skelmir::storage::testing
