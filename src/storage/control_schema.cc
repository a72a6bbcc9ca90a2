/*
 * Brings a control database file up to the schema version this build expects, one committed step
 * at a time. MigrateControl runs the fixed statements, reads the stored version and walks a table
 * of steps, reading the version again after each one it runs. The steps share no state in memory:
 * the row in schema_version tells them where the file stands, and it changes in the same
 * transaction as the schema. A run that stops halfway is therefore taken up at the last committed
 * step by the next open. The adaptive projection tables keep a version row of their own and come
 * last.
 */
#include "storage/control_schema.h"

#include <cstdint>

#include "base/format.h"
#include "storage/control_schema_sql.h"

namespace skelmir::storage {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

// Every coded step begins its transaction IMMEDIATE: other processes may
// migrate the same file at the same moment, and a deferred transaction that
// reads first fails at once when it upgrades to write instead of waiting.

// Runs one statement that returns no rows the caller wants.
Status run(base::SqliteDb& db, std::string_view sql) {
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  return st->Run();
}

// The stored schema version: "read control schema: %w" on failure.
base::Result<int64_t> ReadVersion(base::SqliteDb& db) {
  auto st = db.Prepare("SELECT version FROM schema_version");
  if (!st) return Fail(base::Wrap("read control schema", st.error()));
  auto row = st->Step();
  if (!row) return Fail(base::Wrap("read control schema", row.error()));
  // An empty table is an error, not version 0. MigrateControl's fixed list inserts version 1 into
  // an empty table before it reads the version.
  if (!*row) return Fail(base::Wrap("read control schema", base::Error::New("no schema row")));
  return st->ColumnInt64(0);
}

// Whether the step from version `from` is still to be made, read again inside
// the step's own transaction: another process opening the same file (a server
// and an operator command) may have committed the step since this one read
// the version, and repeating it would fail on what it already created.
base::Result<bool> StepDue(base::SqliteDb& db, int64_t from) {
  auto version = ReadVersion(db);
  if (!version) return Fail(version.error());
  return *version == from;
}

// COUNT(*) gives a row even when nothing matches, so a missing table shows as 0 and not as a
// missing row.
base::Result<bool> TableExists(base::SqliteDb& db, std::string_view table) {
  auto st = db.Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
  if (!st) return Fail(st.error());
  if (auto s = st->BindText(1, table); !s) return Fail(s.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return *row && st->ColumnInt64(0) > 0;
}

}  // namespace

base::Result<std::set<std::string>> SqliteColumns(base::SqliteDb& db, std::string_view table) {
  auto st = db.Prepare(std::string("PRAGMA table_info(") + std::string(table) + ")");
  if (!st) return Fail(base::Wrap("inspect SQLite columns", st.error()));
  std::set<std::string> columns;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(base::Wrap("read SQLite columns", row.error()));
    if (!*row) break;
    // Column 0 of table_info is the column's number, column 1 its name.
    columns.insert(st->ColumnText(1));
  }
  return columns;
}

base::Status MigrateControl(base::SqliteDb& db) {
  // Run without a surrounding transaction: SQLite cannot switch to WAL inside one and ignores
  // foreign_keys there. If the list stops partway, running it again from the top is harmless,
  // because its creations use IF NOT EXISTS and its version updates name the version they start
  // from.
  for (const char* sql : control_sql::kFixedList) {
    if (auto s = db.Exec(sql); !s) return Fail(base::Wrap("migrate control database", s.error()));
  }
  auto stored = ReadVersion(db);
  if (!stored) return Fail(stored.error());
  int64_t version = *stored;
  struct Step {
    int64_t from;
    Status (*run)(base::SqliteDb&);
  };
  // Must stay in ascending order, because the loop passes over it once. A file at 9 skips the
  // first three entries, then goes 9 to 10, 10 to 11 and 11 to 12. If another process has taken it
  // to 12 during the first of these, the later entries no longer match and are skipped.
  static constexpr Step kSteps[] = {
      {6, MigrateControlRetention},
      {7, MigrateControlForensicRetention},
      {8, MigrateControlSourceAlertTransitions},
      {9, MigrateControlBatchMetadata},
      {10, MigrateControlBatchEnvelopes},
      {11, MigrateControlDashboardV2},
  };
  for (const Step& step : kSteps) {
    if (version != step.from) continue;
    if (auto s = step.run(db); !s) return s;
    // Read again rather than assume from + 1: another process may have
    // taken the file further meanwhile.
    auto reached = ReadVersion(db);
    if (!reached) return Fail(reached.error());
    version = *reached;
  }
  // A newer file, say at 13, matches no step and arrives here unchanged by the coded steps.
  if (version != kControlSchemaVersion) {
    return Fail(base::Sprintf("unsupported control schema %lld", static_cast<long long>(version)));
  }
  return EnsureAdaptiveProjectionSchema(db);
}

// Step 6 to 7. The version update is the last of kRetentionStatements, so it commits together with
// the columns, indexes and tables.
base::Status MigrateControlRetention(base::SqliteDb& db) {
  auto tx = db.BeginImmediate();
  if (!tx) return Fail(base::Wrap("begin retention migration", tx.error()));
  auto due = StepDue(db, 6);
  if (!due) return Fail(due.error());
  // Nothing has been written yet, so leaving without a commit loses nothing.
  if (!*due) return Ok();
  auto exists = TableExists(db, "segments");
  if (!exists) return Fail(base::Wrap("inspect segment schema", exists.error()));
  // Both branches end with the same columns: the table is created whole, or an existing one is
  // given those it lacks.
  if (!*exists) {
    if (auto s = run(db, control_sql::kCreateRetainedSegments); !s) {
      return Fail(base::Wrap("create retained segment schema", s.error()));
    }
  } else {
    auto columns = SqliteColumns(db, "segments");
    if (!columns) return Fail(base::Wrap("inspect segment schema", columns.error()));
    for (const auto& column : control_sql::kSegmentRetentionColumns) {
      // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error.
      if (columns->contains(column.name)) continue;
      std::string sql =
          std::string("ALTER TABLE segments ADD COLUMN ") + column.name + " " + column.definition;
      if (auto s = run(db, sql); !s) {
        return Fail(base::Wrap("add segment retention column", s.error()));
      }
    }
  }
  // Has to follow the columns, since the indexes in this list are built on them.
  for (const char* sql : control_sql::kRetentionStatements) {
    if (auto s = run(db, sql); !s) return Fail(base::Wrap("migrate retention schema", s.error()));
  }
  if (auto s = tx->Commit(); !s) return Fail(base::Wrap("commit retention migration", s.error()));
  return Ok();
}

base::Status MigrateControlForensicRetention(base::SqliteDb& db) {
  auto tx = db.BeginImmediate();
  if (!tx) return Fail(base::Wrap("begin forensic retention migration", tx.error()));
  auto due = StepDue(db, 7);
  if (!due) return Fail(due.error());
  if (!*due) return Ok();
  auto columns = SqliteColumns(db, "organization_retention_policies");
  if (!columns) return Fail(base::Wrap("add forensic retention policy", columns.error()));
  // The column is already there when step 6 to 7 created the table, because that statement
  // includes it. Only a table made without it needs the ALTER.
  if (!columns->contains("delete_cold_raw")) {
    if (auto s = run(db, control_sql::kAddDeleteColdRaw); !s) {
      return Fail(base::Wrap("add forensic retention policy", s.error()));
    }
  }
  if (auto s = run(db, "UPDATE schema_version SET version=8 WHERE version=7"); !s) {
    return Fail(base::Wrap("advance forensic retention schema", s.error()));
  }
  if (auto s = tx->Commit(); !s) {
    return Fail(base::Wrap("commit forensic retention migration", s.error()));
  }
  return Ok();
}

// Step 8 to 9. Its statements create without IF NOT EXISTS, so the StepDue test is what keeps a
// second process from failing on the existing table.
base::Status MigrateControlSourceAlertTransitions(base::SqliteDb& db) {
  auto tx = db.BeginImmediate();
  if (!tx) return Fail("begin source alert transition migration");
  auto due = StepDue(db, 8);
  if (!due) return Fail(due.error());
  if (!*due) return Ok();
  for (const char* sql : control_sql::kSourceAlertTransitionStatements) {
    if (auto s = run(db, sql); !s) {
      return Fail(base::Wrap("migrate source alert transitions", s.error()));
    }
  }
  if (auto s = tx->Commit(); !s) return Fail("commit source alert transition migration");
  return Ok();
}

base::Status MigrateControlBatchMetadata(base::SqliteDb& db) {
  auto tx = db.BeginImmediate();
  if (!tx) return Fail("begin batch metadata migration");
  auto due = StepDue(db, 9);
  if (!due) return Fail(due.error());
  if (!*due) return Ok();
  for (const char* sql : control_sql::kBatchMetadataStatements) {
    if (auto s = run(db, sql); !s) return Fail(base::Wrap("migrate batch metadata", s.error()));
  }
  if (auto s = tx->Commit(); !s) return Fail("commit batch metadata migration");
  return Ok();
}

// Step 10 to 11 adds seven columns to streams. In one transaction they appear together or not at
// all; a half-made set would stop the next attempt at the first column already present.
base::Status MigrateControlBatchEnvelopes(base::SqliteDb& db) {
  auto tx = db.BeginImmediate();
  if (!tx) return Fail("begin batch envelope migration");
  auto due = StepDue(db, 10);
  if (!due) return Fail(due.error());
  if (!*due) return Ok();
  for (const char* sql : control_sql::kBatchEnvelopeStatements) {
    if (auto s = run(db, sql); !s) {
      return Fail(base::Wrap("migrate batch envelope metadata", s.error()));
    }
  }
  if (auto s = tx->Commit(); !s) return Fail("commit batch envelope migration");
  return Ok();
}

// Runs on every open, not once per version, so everything in it must bear repeating.
base::Status EnsureAdaptiveProjectionSchema(base::SqliteDb& db) {
  {
    // The block ends the transaction before the version is read, so the check below sees what was
    // committed.
    auto tx = db.BeginImmediate();
    if (!tx) return Fail("begin adaptive projection migration");
    auto columns = SqliteColumns(db, "segments");
    if (!columns) return Fail(base::Wrap("migrate adaptive projection", columns.error()));
    if (!columns->contains("projection_mode")) {
      if (auto s = run(db, control_sql::kAddProjectionMode); !s) {
        return Fail(base::Wrap("migrate adaptive projection", s.error()));
      }
    }
    for (const char* sql : control_sql::kAdaptiveProjectionStatements) {
      if (auto s = run(db, sql); !s) {
        return Fail(base::Wrap("migrate adaptive projection", s.error()));
      }
    }
    if (auto s = tx->Commit(); !s) return Fail("commit adaptive projection migration");
  }
  auto st = db.Prepare("SELECT version FROM adaptive_projection_schema WHERE id=1");
  if (!st) return Fail("adaptive projection schema is unsupported");
  auto row = st->Step();
  // The order of the tests matters: the column is read only once a row is known to be there. A
  // version other than 1 is refused.
  if (!row || !*row || st->ColumnInt64(0) != 1) {
    return Fail("adaptive projection schema is unsupported");
  }
  return Ok();
}

base::Status MigrateControlDashboardV2(base::SqliteDb& db) {
  if (auto s = db.Exec("PRAGMA foreign_keys=OFF"); !s) {
    return Fail(base::Wrap("disable dashboard migration foreign keys", s.error()));
  }
  // A lambda, so that each early return inside still passes through the statement that turns
  // foreign keys on again.
  auto body = [&db]() -> Status {
    auto tx = db.BeginImmediate();
    if (!tx) return Fail(base::Wrap("begin dashboard v2 migration", tx.error()));
    auto due = StepDue(db, 11);
    if (!due) return Fail(due.error());
    if (!*due) return Ok();
    for (const char* sql : control_sql::kDashboardV2SchemaStatements) {
      if (auto s = run(db, sql); !s) {
        return Fail(base::Wrap("migrate dashboard v2 schema", s.error()));
      }
    }
    // Reads the old panels and dashboards, so it must run before kDashboardV2Finish drops them.
    if (auto s = run(db, control_sql::kDashboardV2Widgets); !s) {
      return Fail(base::Wrap("migrate dashboard v2 widgets", s.error()));
    }
    for (const char* sql : control_sql::kDashboardV2Finish) {
      if (auto s = run(db, sql); !s) {
        return Fail(base::Wrap("finish dashboard v2 migration", s.error()));
      }
    }
    if (auto s = run(db, "UPDATE schema_version SET version=12 WHERE version=11"); !s) {
      return Fail(base::Wrap("record dashboard v2 migration", s.error()));
    }
    if (auto s = tx->Commit(); !s) {
      return Fail(base::Wrap("commit dashboard v2 migration", s.error()));
    }
    auto st = db.Prepare(
        "SELECT printf('%s:%s:%s:%s',\"table\",rowid,parent,fkid) "
        "FROM pragma_foreign_key_check LIMIT 1");
    if (!st) return Fail(base::Wrap("check dashboard v2 foreign keys", st.error()));
    auto row = st->Step();
    if (!row) return Fail(base::Wrap("check dashboard v2 foreign keys", row.error()));
    if (*row) {
      return Fail(
          base::Sprintf("dashboard v2 foreign key check failed: %s", st->ColumnText(0).c_str()));
    }
    return Ok();
  };
  Status result = body();
  // If the body has failed too, its error is the one returned, since it came first.
  if (auto s = db.Exec("PRAGMA foreign_keys=ON"); !s && result) {
    return Fail(base::Wrap("restore dashboard migration foreign keys", s.error()));
  }
  return result;
}

}  // namespace skelmir::storage
