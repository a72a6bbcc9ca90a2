// SQL functions that read an attribute text as the in-memory matcher reads
// it, so that a typed filter pushed into SQL keeps exactly the records the
// matcher keeps:
//
//   skelmir_number(text)  the finite number the text spells, else NULL
//   skelmir_flag(text)    1 or 0 for a boolean spelling, else NULL
//   skelmir_instant(text) the stored (UTC, nine-digit) form of an RFC 3339
//                         instant, else NULL
//
// NULL in gives NULL out. The functions are deterministic and touch no
// state; registering them on a connection is thread-compatible with the
// connection itself.
#ifndef SKELMIR_STORAGE_FILTER_FUNCTIONS_H_
#define SKELMIR_STORAGE_FILTER_FUNCTIONS_H_

#include "base/error.h"
#include "base/sqlite.h"

namespace skelmir::storage {

// Registers the three functions on `db`. Error: "register filter functions".
base::Status RegisterFilterFunctions(base::SqliteDb& db);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_FILTER_FUNCTIONS_H_
