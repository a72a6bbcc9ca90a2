// The identity schema: every hkt_ table and index, and the version chain in
// dovrane_web_migrations (versions 1 to 4).
#ifndef SKELMIR_WEB_AUTHSQLITE_SCHEMA_H_
#define SKELMIR_WEB_AUTHSQLITE_SCHEMA_H_

#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace skelmir::authsqlite {

// The schema statements in the order they run; each creates what is absent.
std::span<const std::string_view> SchemaStatements();

// Creates the complete schema in one transaction on `db`: the schema
// statements, the password_change_required column of older user tables, and
// the version rows 1 to 4 (a row already present keeps its applied_at).
// Any failure is returned unchanged and leaves the schema as it was.
base::Status MigrateSchema(const base::Context& ctx, base::SqliteDb& db);

// Whether `table` has a column named exactly `column` (table_info).
base::Result<bool> SqliteColumnExists(const base::Context& ctx, base::SqliteDb& db,
                                      std::string_view table, std::string_view column);

}  // namespace skelmir::authsqlite

#endif  // SKELMIR_WEB_AUTHSQLITE_SCHEMA_H_
