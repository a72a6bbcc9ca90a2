// Errors of the query package that callers recognise by identity, through
// any number of wraps: base::Is(err, query::ErrValueType).
#ifndef SKELMIR_QUERY_ERRORS_H_
#define SKELMIR_QUERY_ERRORS_H_

#include "base/error.h"

namespace skelmir::query {

// "query requires sensitive-field permission": the query names a sensitive
// field and the caller may not read sensitive fields.
extern const base::Error ErrSensitivePermission;
// "query execution budget exceeded": a run-time budget was passed, the
// deadline expired or the caller cancelled.
extern const base::Error ErrBudgetExceeded;
// "query value does not match its field type".
extern const base::Error ErrValueType;

}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_ERRORS_H_
