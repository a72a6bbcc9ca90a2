// Organization projection databases: one SQLite file per organization at
// <root>/organizations/<organization>/projection.sqlite holding the
// projected observations, the projection versions and field index tables,
// and the five-minute metric and log rollups.
//
// OpenProjection creates the file (mode 0600) and its private directories
// (0700) on first use and applies the whole fixed schema on every open; each
// step is idempotent, so an interrupted open is completed by the next one.
// The Store keeps one writable handle per organization for the projector
// (Store::Projection); everything else opens handles of its own.
//
// Thread-safety: the functions are safe to call from any thread; a returned
// handle belongs to one thread at a time.
#ifndef SKELMIR_STORAGE_PROJECTION_DB_H_
#define SKELMIR_STORAGE_PROJECTION_DB_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace skelmir::storage {

// Creates or opens the projection database at `path` (WAL, synchronous
// FULL, foreign keys, busy timeout 5000 ms, one connection) and brings its
// fixed schema up to date. Errors: "create organization store: …",
// "organization store path must contain private non-symlink directories",
// "inspect organization projection: …", "open organization projection: …",
// "migrate organization projection: …", "index organization projection: …",
// the errors of the metadata, rollup and base index steps, and
// "set organization database mode: …". The caller owns the handle.
base::Result<base::SqliteDb> OpenProjection(const base::Context& ctx, const std::string& path);

// Marks a failure that projecting the same segment again can never mend
// (a batch whose rollup groups or sums exceed their limits under the
// organization's descriptors, say): the projector sets such a segment aside
// instead of retrying it. Refused(text) keeps the text as it is.
inline const base::Error ErrProjectionRefused = base::Error::New("segment cannot be projected");
inline base::Error Refused(std::string message) {
  return base::Error::WithCause(std::move(message), ErrProjectionRefused);
}

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Device and inode of a regular, non-symlink projection file with exactly
// one link. Errors: "inspect organization projection: …", "organization
// projection must be a regular non-symlink file", "organization projection
// identity is unavailable".
base::Result<FileIdentity> ProjectionIdentity(const std::string& path);

// Schema steps shared by the projection's migrations: runs each statement
// in order, the first failure wrapped as "<prefix>: <cause>"; and reads the
// one integer of a single-row state table, any failure (also a missing row)
// being `failure` without a cause.
base::Status ExecSchemaStatements(const base::Context& ctx, base::SqliteDb& db,
                                  std::span<const char* const> statements,
                                  std::string_view prefix);
base::Result<int64_t> ReadSchemaState(const base::Context& ctx, base::SqliteDb& db,
                                      const char* sql, const char* failure);

// The base index migration: drops superseded indexes once (state 0), creates
// the four presence-only partial indexes and records state 1. One
// transaction.
base::Status EnsureBaseIndexes(const base::Context& ctx, base::SqliteDb& db);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_PROJECTION_DB_H_
