// Fixtures of the query execution tests.
#ifndef SKELMIR_STORAGE_QUERY_TESTUTIL_H_
#define SKELMIR_STORAGE_QUERY_TESTUTIL_H_

#include <string>

#include "query/ast.h"
#include "query/plan.h"

namespace skelmir::storage::testing {

// Parses a query with a row cap of 1,000, failing the test on error.
query::AST MustParse(const std::string& text);
// Organization "org-1", not narrowed further, without sensitive fields.
query::Scope OrgScope();
// 10 s, 1,000 rows, 4 GiB scanned, 256 MiB of memory.
query::Budget QueryBudget();

}  // namespace skelmir::storage::testing

#endif  // SKELMIR_STORAGE_QUERY_TESTUTIL_H_
