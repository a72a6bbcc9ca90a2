/*
 * Gives the query errors their message texts; the match tests compare the value-type message word
 * for word.
 */
#include "query/errors.h"

namespace skelmir::query {

const base::Error ErrSensitivePermission =
    base::Error::New("query requires sensitive-field permission");
const base::Error ErrBudgetExceeded = base::Error::New("query execution budget exceeded");
const base::Error ErrValueType = base::Error::New("query value does not match its field type");

}  // namespace skelmir::query
