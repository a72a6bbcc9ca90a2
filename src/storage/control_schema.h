// The control database's schema and its version chain (versions 1 to 12).
// Internal to the storage engine; called by Store::Open on the freshly opened
// connection before the store is shared.
#ifndef SKELMIR_STORAGE_CONTROL_SCHEMA_H_
#define SKELMIR_STORAGE_CONTROL_SCHEMA_H_

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace skelmir::storage {

// The schema version this build writes; a newer file is refused.
inline constexpr int64_t kControlSchemaVersion = 12;

// Brings the control database to the current version. Runs the fixed list of
// idempotent statements, then the coded steps from the stored version.
base::Status MigrateControl(base::SqliteDb& db);

// The coded steps, each in one transaction ending with its version update.
// Each reads the version again inside its transaction and does nothing when
// the file is no longer at its starting version: another process opening the
// same file may have made the step meanwhile.
base::Status MigrateControlRetention(base::SqliteDb& db);
base::Status MigrateControlForensicRetention(base::SqliteDb& db);
base::Status MigrateControlSourceAlertTransitions(base::SqliteDb& db);
base::Status MigrateControlBatchMetadata(base::SqliteDb& db);
base::Status MigrateControlBatchEnvelopes(base::SqliteDb& db);
base::Status MigrateControlDashboardV2(base::SqliteDb& db);
base::Status EnsureAdaptiveProjectionSchema(base::SqliteDb& db);

// The column names of a table (empty when the table does not exist). The
// table name must be a constant of the program.
base::Result<std::set<std::string>> SqliteColumns(base::SqliteDb& db, std::string_view table);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_CONTROL_SCHEMA_H_
