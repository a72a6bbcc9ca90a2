/*
 * Opens an organization's SQLite projection and keeps the open handles for the store. Opening
 * prepares private directories, makes new ones durable, checks the files, and then brings the
 * schema up in a fixed order: observations table, its indexes, metadata, metric rollups, base
 * indexes, log rollups. The store caches one handle per organization together with the device and
 * inode of its file, and compares them before handing the handle out again. A mutex guards the map
 * of handles.
 */
#include "storage/projection_db.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "storage/log_rollup.h"
#include "storage/metric_rollup.h"
#include "storage/projection_versions.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

using base::Fail;
using base::Ok;

// Index names and expressions are part of the file format: query execution
// names several of them with INDEXED BY and repeats their expressions.
constexpr const char* kCreateObservations =
    "CREATE TABLE IF NOT EXISTS observations ("
    "organization_id TEXT NOT NULL,"
    "project_id TEXT NOT NULL,"
    "environment_id TEXT NOT NULL,"
    "service_id TEXT NOT NULL,"
    "source_id TEXT NOT NULL,"
    "stream_id TEXT NOT NULL,"
    "sequence INTEGER NOT NULL,"
    "record_index INTEGER NOT NULL,"
    "signal TEXT NOT NULL,"
    "timestamp TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "severity TEXT,"
    "body TEXT,"
    "value REAL,"
    "trace_id TEXT,"
    "span_id TEXT,"
    "correlation_id TEXT,"
    "attributes_json TEXT NOT NULL,"
    "segment_digest TEXT NOT NULL,"
    "PRIMARY KEY(source_id,stream_id,sequence,record_index))";

// These run on every open and do nothing where the index exists. The trace, span and correlation
// indexes hold only rows that have the value; an equality test on the column implies IS NOT NULL,
// so SQLite can still use them for such lookups.
constexpr const char* kObservationIndexes[] = {
    "CREATE INDEX IF NOT EXISTS observations_signal_time ON observations(signal,timestamp)",
    "CREATE INDEX IF NOT EXISTS observations_scope ON "
    "observations(project_id,environment_id,service_id,signal,timestamp)",
    "CREATE INDEX IF NOT EXISTS observations_environment ON "
    "observations(environment_id,signal,timestamp)",
    "CREATE INDEX IF NOT EXISTS observations_service ON observations(service_id,signal,timestamp)",
    "CREATE INDEX IF NOT EXISTS observations_name ON observations(signal,name,timestamp)",
    "CREATE INDEX IF NOT EXISTS observations_severity ON observations(signal,severity,timestamp)",
    "CREATE INDEX IF NOT EXISTS observations_trace ON observations(trace_id) WHERE trace_id IS NOT "
    "NULL",
    "CREATE INDEX IF NOT EXISTS observations_span ON observations(span_id) WHERE span_id IS NOT "
    "NULL",
    "CREATE INDEX IF NOT EXISTS observations_correlation ON observations(correlation_id) WHERE "
    "correlation_id IS NOT NULL",
};

// These names are the same as those in kBaseIndexes. An index of an earlier shape must be dropped
// first, because CREATE INDEX IF NOT EXISTS looks only at the name and would keep the old
// definition.
constexpr const char* kSupersededBaseIndexes[] = {
    "DROP INDEX IF EXISTS observations_value",
    "DROP INDEX IF EXISTS observations_http_route",
    "DROP INDEX IF EXISTS observations_http_status",
    "DROP INDEX IF EXISTS observations_duration",
};

// Each index leaves out rows without the value. The quotes in the JSON path make http.route one
// key; without them the dot would step into a nested object. The casts let a status stored as the
// text "500" and one stored as the number 500 index alike.
constexpr const char* kBaseIndexes[] = {
    "CREATE INDEX IF NOT EXISTS observations_value ON observations(signal,value,timestamp) WHERE "
    "value IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS observations_http_route ON "
    "observations(signal,json_extract(attributes_json,'$.\"http.route\"'),timestamp) WHERE "
    "json_extract(attributes_json,'$.\"http.route\"') IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS observations_http_status ON "
    "observations(signal,CAST(json_extract(attributes_json,'$.\"http.status_code\"') AS "
    "INTEGER),timestamp) WHERE CAST(json_extract(attributes_json,'$.\"http.status_code\"') AS "
    "INTEGER) IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS observations_duration ON "
    "observations(signal,CAST(json_extract(attributes_json,'$.\"duration_ns\"') AS "
    "REAL),timestamp) WHERE CAST(json_extract(attributes_json,'$.\"duration_ns\"') AS REAL) IS "
    "NOT NULL",
};

// The default of 0 marks an existing state row as not yet migrated. The CHECK belongs to the
// stored table, so a version 2 could not be written to a file altered with this statement.
constexpr const char* kAddBaseIndexVersion =
    "ALTER TABLE storage_projection_state ADD COLUMN base_index_version INTEGER NOT NULL DEFAULT 0 "
    "CHECK(base_index_version BETWEEN 0 AND 1)";

// Lstat looks at the entry itself, so a symlink to a directory fails. Any group or other
// permission bit fails too: 0700 passes, 0750 does not.
bool PrivateRealDirectory(const std::string& dir) {
  auto st = base::Lstat(dir);
  return st && S_ISDIR(st->st_mode) && (st->st_mode & 077) == 0;
}

// Creates `organizations` and the organization directory below the data
// root one level at a time, so that an existing entry is inspected
// afterwards rather than followed by a recursive create. Returns the
// directories whose entries were created.
base::Result<std::vector<std::string>> CreateOrganizationDirectory(const std::string& dir) {
  std::vector<std::string> created;
  // The parent comes first, since mkdir creates a single level. The data root above both must
  // already exist, or the first mkdir fails.
  for (const std::string& level : {base::Dir(dir), dir}) {
    if (::mkdir(level.c_str(), 0700) == 0) {
      created.push_back(level);
    } else if (errno != EEXIST) {
      return Fail(base::ErrnoError("mkdir", level, errno));
    }
  }
  return created;
}

}  // namespace

// Stops at the first failure and opens no transaction of its own, so earlier statements may remain
// in effect. The statements passed in should therefore be repeatable.
base::Status ExecSchemaStatements(const base::Context& ctx, base::SqliteDb& db,
                                  std::span<const char* const> statements,
                                  std::string_view prefix) {
  for (const char* sql : statements) {
    if (auto s = db.Exec(sql, ctx); !s) return Fail(base::Wrap(prefix, s.error()));
  }
  return Ok();
}

// A failed prepare, a failed step and a missing row all give the same message, without the
// underlying cause. A missing state row is thus an error and is not read as version 0.
base::Result<int64_t> ReadSchemaState(const base::Context& ctx, base::SqliteDb& db,
                                      const char* sql, const char* failure) {
  auto st = db.Prepare(sql);
  if (!st) return Fail(failure);
  auto row = st->Step(ctx);
  if (!row || !*row) return Fail(failure);
  return st->ColumnInt64(0);
}

base::Result<base::SqliteDb> OpenProjection(const base::Context& ctx, const std::string& path) {
  const std::string dir = base::Dir(path);
  auto created = CreateOrganizationDirectory(dir);
  if (!created) return Fail(base::Wrap("create organization store", created.error()));
  // Runs after creation, so directories that were already there meet the same conditions as new
  // ones.
  if (!PrivateRealDirectory(base::Dir(dir)) || !PrivateRealDirectory(dir)) {
    return Fail("organization store path must contain private non-symlink directories");
  }
  // A projection file whose directory entry a crash can lose would take its
  // acknowledged rows along: make new entries durable.
  for (const std::string& level : *created) {
    // A directory's entry is stored in its parent, so the parent is synced. If both levels are
    // new, this syncs the data root and then organizations.
    if (auto s = base::FsyncDir(base::Dir(level)); !s) {
      return Fail(base::Wrap("create organization store", s.error()));
    }
  }
  // Comes before SQLite opens the path, so that a refused file set is not opened or altered.
  if (auto s = ValidateSQLiteFileSet(path); !s) {
    return Fail(base::Wrap("inspect organization projection", s.error()));
  }
  // Open applies busy_timeout=5000, journal_mode=WAL, synchronous=FULL and
  // foreign_keys=ON, and fails when any of them does.
  auto db = base::SqliteDb::Open(path);
  if (!db) return Fail(base::Wrap("open organization projection", db.error()));
  // Every observation touches fourteen indexes, and observations seldom
  // arrive in time order: with SQLite's default 2 MiB page cache the
  // projector spends most of its time re-reading index pages (64 MiB
  // projects about 1.6 times as many records per second). The cache fills
  // only as far as the file needs.
  if (auto s = db->Exec("PRAGMA cache_size=-65536", ctx); !s) {
    return Fail(base::Wrap("open organization projection", s.error()));
  }
  if (auto s = db->Exec(kCreateObservations, ctx); !s) {
    return Fail(base::Wrap("migrate organization projection", s.error()));
  }
  if (auto s = ExecSchemaStatements(ctx, *db, kObservationIndexes, "index organization projection");
      !s) {
    return Fail(s.error());
  }
  // Must come before EnsureBaseIndexes, which adds a column to storage_projection_state and reads
  // its row with id 1 but creates neither the table nor the row.
  if (auto s = EnsureProjectionMetadata(ctx, *db); !s) return Fail(s.error());
  if (auto s = EnsureMetricRollups(ctx, *db); !s) return Fail(s.error());
  if (auto s = EnsureBaseIndexes(ctx, *db); !s) return Fail(s.error());
  if (auto s = EnsureLogRollups(ctx, *db); !s) return Fail(s.error());
  // Applied on every open, so an existing file with wider permissions is narrowed as well. Until
  // this point the private directory keeps other users away from a new file.
  if (auto s = base::SetFileModeNoFollow(path, 0600); !s) {
    return Fail(base::Wrap("set organization database mode", s.error()));
  }
  return std::move(*db);
}

// Device and inode identify the file behind the path. While a cached handle keeps the old file
// open, its inode number cannot be reused, so a replacement at the same path compares as
// different.
base::Result<FileIdentity> ProjectionIdentity(const std::string& path) {
  if (auto s = ValidateSQLiteFileSet(path); !s) {
    return Fail(base::Wrap("inspect organization projection", s.error()));
  }
  auto st = base::Lstat(path);
  if (!st || !S_ISREG(st->st_mode)) {
    return Fail("organization projection must be a regular non-symlink file");
  }
  // Exactly one name is required; a second hard link makes the link count 2 and is refused.
  if (st->st_nlink != 1) return Fail("organization projection identity is unavailable");
  return FileIdentity{static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)};
}

// Brings the base indexes to version 1 and can be repeated on each open. The column, the drops,
// the new indexes and the version are committed together, so other connections do not see a file
// marked as version 1 without its indexes.
base::Status EnsureBaseIndexes(const base::Context& ctx, base::SqliteDb& db) {
  // An immediate transaction takes the write lock before the version is read, so two processes
  // opening the same file cannot both act on version 0.
  auto tx = db.BeginImmediate(ctx);
  if (!tx) return Fail(base::Wrap("begin base index migration", tx.error()));
  auto columns = db.TableColumns("storage_projection_state");
  if (!columns) return Fail(columns.error());
  bool has_version = false;
  for (const std::string& column : *columns) has_version |= column == "base_index_version";
  // ALTER TABLE has no IF NOT EXISTS form for columns, and adding the column twice would fail.
  if (!has_version) {
    if (auto s = db.Exec(kAddBaseIndexVersion, ctx); !s) {
      return Fail("add base index migration state");
    }
  }
  auto state = ReadSchemaState(ctx, db,
                               "SELECT base_index_version FROM storage_projection_state WHERE id=1",
                               "read base index migration state");
  if (!state) return Fail(state.error());
  const int64_t version = *state;
  // Checked before any index is dropped or created, so a file with a higher version keeps its
  // indexes as they are.
  if (version > 1) return Fail("unsupported base index version");
  // Dropping at version 1 would rebuild the four indexes over the whole table on every open.
  if (version == 0) {
    for (const char* sql : kSupersededBaseIndexes) {
      if (auto s = db.Exec(sql, ctx); !s) return Fail("remove superseded base index");
    }
  }
  // Also runs at version 1, where it restores an index that has gone missing and otherwise does
  // nothing.
  for (const char* sql : kBaseIndexes) {
    if (auto s = db.Exec(sql, ctx); !s) return Fail("create presence-only base index");
  }
  if (version == 0) {
    auto s = db.Exec(
        "UPDATE storage_projection_state SET base_index_version=1 WHERE id=1 AND "
        "base_index_version=0",
        ctx);
    if (!s) return Fail("activate base index migration");
  }
  if (auto s = tx->Commit(); !s) return Fail("commit base index migration");
  return Ok();
}

// Returns a borrowed pointer; the store keeps ownership. It must not be used after CloseProjection
// for the same organization or after CloseProjections.
base::Result<base::SqliteDb*> Store::Projection(const base::Context& ctx,
                                                std::string_view organization_id) {
  const std::string path = OrganizationProjectionPath(organization_id);
  base::SqliteDb* cached = nullptr;
  FileIdentity cached_identity;
  {
    std::lock_guard<std::mutex> lock(projection_mu_);
    auto it = projections_.find(organization_id);
    if (it != projections_.end()) {
      cached = it->second.db.get();
      cached_identity = FileIdentity{it->second.device, it->second.inode};
    }
  }
  if (cached != nullptr) {
    auto identity = ProjectionIdentity(path);
    // A replaced, removed or newly linked file is an error, not a reason to reopen. Writes through
    // the cached handle would otherwise go to a file that is no longer at this path. The handle
    // stays in the map, so calls keep failing until it is closed or the identity matches again.
    if (!identity || *identity != cached_identity) {
      return Fail("organization projection identity changed");
    }
    return cached;
  }
  auto db = OpenProjection(ctx, path);
  if (!db) return Fail(db.error());
  // Taken after opening, because on first use the file may not exist until OpenProjection has run.
  auto identity = ProjectionIdentity(path);
  if (!identity) return Fail(identity.error());
  auto handle = std::make_unique<base::SqliteDb>(std::move(*db));
  // Moving the unique_ptr into the map does not move the database object, so this address stays
  // valid there.
  base::SqliteDb* raw = handle.get();
  std::lock_guard<std::mutex> lock(projection_mu_);
  projections_[std::string(organization_id)] =
      ProjectionHandle{std::move(handle), identity->device, identity->inode};
  return raw;
}

// An organization without an open handle is not an error. The entry leaves the map before the
// close, so even if closing fails, the next Projection call opens the file afresh.
base::Status Store::CloseProjection(std::string_view organization_id) {
  // Declared outside the locked block so that the handle outlives it and the close runs without
  // the mutex held.
  ProjectionHandle handle;
  {
    std::lock_guard<std::mutex> lock(projection_mu_);
    auto it = projections_.find(organization_id);
    if (it == projections_.end()) return Ok();
    handle = std::move(it->second);
    projections_.erase(it);
  }
  return handle.db->Close();
}

void Store::CloseProjections() {
  std::map<std::string, ProjectionHandle, std::less<>> handles;
  {
    std::lock_guard<std::mutex> lock(projection_mu_);
    // The swap empties the shared map in one step, and the closes then run outside the lock on the
    // local copy.
    handles.swap(projections_);
  }
  // Closing the store: a projection handle that fails to close has
  // committed everything it wrote, so there is nothing left to report.
  for (auto& [organization, handle] : handles) (void)handle.db->Close();
}

}  // namespace skelmir::storage
