// Errors of the query package that callers recognise by identity, through
// any number of wraps: base::Is(err, query::ErrValueType).
#ifndef SKELMIR_QUERY_ERRORS_H_
#define SKELMIR_QUERY_ERRORS_H_

#include "base/error.h"

namespace skelmir::query {

// The query names a sensitive field and the caller may not read sensitive
// fields.
inline const base::Error ErrSensitivePermission =
    base::Error::New("query requires sensitive-field permission");
// A run-time budget was passed, the deadline expired or the caller
// cancelled.
inline const base::Error ErrBudgetExceeded =
    base::Error::New("query execution budget exceeded");
// A filter value does not read as its field's type.
inline const base::Error ErrValueType =
    base::Error::New("query value does not match its field type");

}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_ERRORS_H_
