// Projection rebuild: a projection database holds only what the raw segments
// say, so an organization's file can be thrown away and built again from its
// hot segments and its activated descriptors. The new file is written under a
// temporary name beside the live one, finished as one self-contained file and
// only then renamed over the live file.
#include "storage/rebuild.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include "base/durable_mkdir.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/sqlite_args.h"
#include "model/identifier.h"
#include "query/catalogue.h"
#include "storage/metric_rollup.h"
#include "storage/projection_db.h"
#include "storage/projection_versions.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

// With the suffix this gives names such as ".projection-rebuild-a1B2c3.sqlite", which cannot
// collide with the live file or its companions.
constexpr std::string_view kTemporaryPrefix = ".projection-rebuild-";
constexpr std::string_view kTemporarySuffix = ".sqlite";

// A projection path must be missing or a regular file (never a link).
base::Status RequireProjectionTarget(const std::string& path) {
  // Lstat reports on the link itself, so a link to a regular file is refused too. Following it
  // would let the rebuild work on a file outside the organization's directory.
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return Ok();
    return Fail("inspect organization projection");
  }
  if (!S_ISREG(st->st_mode))
    return Fail("organization projection must be a regular non-symlink file");
  return Ok();
}

// Removes the "-wal" and "-shm" files of a projection that is closed.
base::Status RemoveProjectionSidecars(const std::string& path) {
  // Call this only after the WAL has been folded into the main file, since a WAL can hold
  // committed pages that exist nowhere else. A missing companion is fine, also when it vanishes
  // between the check and the unlink. Anything but a regular file stops the removal with an error.
  for (const std::string& sidecar : {path + "-wal", path + "-shm"}) {
    auto st = base::Lstat(sidecar);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return Fail("projection sidecar is not a regular non-symlink file");
    }
    if (!S_ISREG(st->st_mode)) return Fail("projection sidecar is not a regular non-symlink file");
    if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) {
      return Fail("remove inactive projection sidecar");
    }
  }
  return Ok();
}

// Best-effort clean-up of a temporary projection and its companions.
void RemoveProjectionFiles(const std::string& path) {
  // Results are ignored because after a successful rename, or an early failure, some or all of
  // these names do not exist.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) ::unlink(file.c_str());
}

// Reserves a new unique temporary name in `dir`: the file is created, closed
// and removed again, so that the projection opened there starts empty.
base::Result<std::string> ReserveTemporaryName(const std::string& dir) {
  std::string pattern =
      base::JoinPath(dir, std::string(kTemporaryPrefix) + "XXXXXX" + std::string(kTemporarySuffix));
  // mkstemps replaces the six X characters in place, so `pattern` holds the real name afterwards.
  // It needs the suffix length, here 7, to find them before ".sqlite".
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(kTemporarySuffix.size()));
  if (fd < 0) return Fail("create projection rebuild target");
  if (::close(fd) != 0) {
    ::unlink(pattern.c_str());
    return Fail("close projection rebuild target");
  }
  if (::unlink(pattern.c_str()) != 0) return Fail("prepare projection rebuild target");
  return pattern;
}

// Checkpoints the new file into itself and leaves it in rollback-journal
// mode with no companion files, mode 0600.
base::Status FinalizeProjection(const std::string& path) {
  {
    auto db = base::SqliteDb::Open(path);
    if (!db) return Fail("open rebuilt projection for finalization");
    bool ok = static_cast<bool>(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (ok) ok = static_cast<bool>(db->Exec("PRAGMA journal_mode=DELETE"));
    const bool closed = static_cast<bool>(db->Close());
    if (!ok || !closed) return Fail("finalize rebuilt projection");
  }
  {
    // The mode is set through an open descriptor, so it applies to the very file that was opened
    // and a link in its place is not followed.
    auto fd = base::OpenNoFollow(path, O_RDONLY);
    if (!fd || ::fchmod(fd->get(), 0600) != 0) return Fail("set rebuilt projection mode");
  }
  // Only the main file is renamed later, so data left in a companion would be lost. An Lstat error
  // other than "not found" is also a failure, because absence is then not established.
  for (const std::string& sidecar : {path + "-wal", path + "-shm"}) {
    auto st = base::Lstat(sidecar);
    if (st || !base::Is(st.error(), base::ErrNotExist)) {
      return Fail("rebuilt projection retained a sidecar");
    }
  }
  return Ok();
}

// Folds the live file's WAL into it and closes it again, so that removing
// its companions afterwards loses nothing even if the replacement then
// fails. A missing live file has nothing to fold.
base::Status CheckpointLiveProjection(const std::string& path) {
  // Only a clear "not found" ends here. Other Lstat errors go on to the file set validation.
  auto st = base::Lstat(path);
  if (!st && base::Is(st.error(), base::ErrNotExist)) return Ok();
  if (auto s = ValidateSQLiteFileSet(path); !s) {
    return Fail(base::Wrap("checkpoint live projection before replacement", s.error()));
  }
  auto db = base::SqliteDb::Open(path);
  if (!db) return Fail(base::Wrap("checkpoint live projection before replacement", db.error()));
  {
    auto checkpoint = db->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint) {
      return Fail(base::Wrap("checkpoint live projection before replacement", checkpoint.error()));
    }
    auto row = checkpoint->Step();
    if (!row) {
      return Fail(base::Wrap("checkpoint live projection before replacement", row.error()));
    }
    // The first column is 1 when another connection kept the checkpoint
    // from completing.
    if (!*row || checkpoint->ColumnInt64(0) != 0) {
      return Fail("checkpoint live projection before replacement: checkpoint incomplete");
    }
  }
  if (auto s = db->Close(); !s) {
    return Fail(base::Wrap("checkpoint live projection before replacement", s.error()));
  }
  return Ok();
}

// Activates the descriptors as version 2 of the new file and builds its
// field index; returns the index rows written.
base::Result<int64_t> ActivateRebuiltDescriptors(const base::Context& ctx, const std::string& path,
                                                 const std::vector<schema::Descriptor>& descriptors,
                                                 base::Time now) {
  auto db = OpenProjection(ctx, path);
  if (!db) return Fail(db.error());
  // The work sits in a lambda so that its statements and transaction are gone before the
  // connection is closed. An early return leaves the transaction uncommitted, so the version row,
  // descriptors, index and refolded rollups appear together or not at all.
  auto rows = [&]() -> base::Result<int64_t> {
    auto tx = db->BeginImmediate(ctx);
    if (!tx) return Fail("begin rebuilt descriptor activation");
    const std::string at = now.UTC().FormatRFC3339Nano().value_or("");
    {
      auto st = db->Prepare(
          "INSERT INTO projection_versions(version,created_at,activated_at) VALUES(2,?,?)");
      if (!st || !base::BindArgs(*st, {at, at}) || !st->Run(ctx)) {
        return Fail("create rebuilt projection version");
      }
    }
    // One prepared statement is bound and run again for each descriptor.
    auto store = db->Prepare(
        "INSERT INTO projection_descriptors(version,signal,field,descriptor_json) "
        "VALUES(2,?,?,?)");
    if (!store) return Fail("store rebuilt active descriptor");
    for (const schema::Descriptor& d : descriptors) {
      const std::string json = d.ToJson();
      // An empty string is how a failed encoding shows here; storing it would leave a descriptor
      // that cannot be read back.
      if (json.empty()) return Fail("encode rebuilt active descriptor");
      if (!base::BindArgs(*store, {d.signal, d.field, json}) || !store->Run(ctx)) {
        return Fail("store rebuilt active descriptor");
      }
    }
    // The index is filled while version 1 is still active, and the switch below follows only when
    // it is complete.
    auto indexed = BuildProjectionIndex(ctx, *db, 2, descriptors);
    if (!indexed) return Fail(indexed.error());
    // The condition limits the switch to a state row that is still at version 1, the version the
    // segments were projected under.
    if (!db->Exec("UPDATE projection_state SET active_version=2 WHERE id=1 AND active_version=1",
                  ctx)) {
      return Fail("activate rebuilt projection version");
    }
    // The rollups were folded under version 1: those with a dimension
    // field are folded again with it.
    for (const schema::Descriptor& d : descriptors) {
      // Only metric descriptors with metric retention take part in the rollups; the others need no
      // second fold.
      if (d.signal != model::kSignalMetrics || d.retention != schema::kRetentionMetric) continue;
      if (auto s = RefoldMetricRollups(ctx, *db, d.field); !s) return Fail(s.error());
    }
    if (!tx->Commit()) return Fail("commit rebuilt descriptor activation");
    return *indexed;
  }();
  // Committed or rolled back by now; the close has nothing more to report.
  (void)db->Close();
  return rows;
}

}  // namespace

// The members are written in a fixed order, and active_version appears under the longer name
// active_projection_version.
std::string RebuildReport::ToJSON() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.StringMember("organization_id", organization_id);
  w.IntMember("segments", segments);
  w.IntMember("observations", observations);
  w.IntMember("active_projection_version", active_version);
  w.IntMember("indexed_rows", indexed_rows);
  w.EndObject();
  return out;
}

// The query has no condition on a source's state, so an organization whose sources are all revoked
// can still be rebuilt.
base::Result<bool> Store::OrganizationHasSource(const base::Context& ctx,
                                                std::string_view organization_id) {
  auto lock = LockControl();
  if (!lock) return Fail("verify projection rebuild organization");
  auto st =
      control_.Prepare("SELECT EXISTS(SELECT 1 FROM sources WHERE organization_id=? LIMIT 1)");
  if (!st || !st->BindText(1, organization_id))
    return Fail("verify projection rebuild organization");
  auto row = st->Step(ctx);
  // SELECT EXISTS yields one row holding 0 or 1, so a missing row is an error and not a "no".
  if (!row || !*row) return Fail("verify projection rebuild organization");
  return st->ColumnInt64(0) == 1;
}

// Reads the catalogue under the control lock and returns a copy, so that the slow projection work
// can run without that lock. Segments that await projection are included, since projected_at is
// not looked at; cold and retiring ones are left out. The order puts each stream's batches in
// sequence.
base::Result<std::vector<RebuildSegment>> Store::RebuildSegments(const base::Context& ctx,
                                                                 std::string_view organization_id) {
  auto lock = LockControl();
  if (!lock) return Fail("list projection rebuild segments");
  auto st = control_.Prepare(
      "SELECT digest,path FROM segments WHERE organization_id=? AND tier='hot' AND retiring_at IS "
      "NULL ORDER BY source_id,stream_id,sequence");
  if (!st || !st->BindText(1, organization_id)) return Fail("list projection rebuild segments");
  std::vector<RebuildSegment> segments;
  while (true) {
    auto row = st->Step(ctx);
    if (!row) return Fail("list projection rebuild segments");
    if (!*row) break;
    // Tested before the row is added: exactly 1000000 segments pass, and the next row fails the
    // whole listing instead of cutting it short.
    if (static_cast<int64_t>(segments.size()) >= kMaxRebuildSegments) {
      return Fail("projection rebuild segment limit exceeded");
    }
    // SQLite columns can hold values of other types, and a NULL or number converted to text would
    // give a false path or digest.
    if (st->ColumnType(0) != base::SqliteType::kText ||
        st->ColumnType(1) != base::SqliteType::kText) {
      return Fail("read projection rebuild segment");
    }
    segments.push_back(RebuildSegment{st->ColumnText(0), st->ColumnText(1)});
  }
  return segments;
}

// Loads what the control database records as activated, not what the live projection contains, so
// a damaged projection cannot pass its descriptors on. One bad row fails the whole list.
base::Result<std::vector<schema::Descriptor>> Store::ActivatedDescriptors(
    const base::Context& ctx, std::string_view organization_id) {
  std::map<std::string, schema::Descriptor> by_key;
  std::vector<schema::Descriptor> descriptors;
  {
    auto lock = LockControl();
    if (!lock) return Fail("list activated descriptors for rebuild");
    auto st = control_.Prepare(
        "SELECT descriptor_json FROM descriptor_proposals WHERE organization_id=? AND "
        "status='activated' ORDER BY signal,field");
    if (!st || !st->BindText(1, organization_id)) {
      return Fail("list activated descriptors for rebuild");
    }
    while (true) {
      auto row = st->Step(ctx);
      if (!row) return Fail("list activated descriptors for rebuild");
      if (!*row) break;
      if (descriptors.size() >= kMaxRebuildDescriptors) {
        return Fail("activated descriptor rebuild limit exceeded");
      }
      if (st->ColumnType(0) != base::SqliteType::kText) {
        return Fail("activated descriptor rebuild data is invalid");
      }
      auto d = schema::DecodeDescriptor(st->ColumnText(0), schema::JsonMode::kLenient);
      if (!d || !d->Validate()) return Fail("activated descriptor rebuild data is invalid");
      // The map exists to find duplicates. Keys use the canonical field name, so two spellings of
      // one field collide even though their rows have different names: "route" and "http.route"
      // do, for example.
      const std::string key = query::MapRegistry::Key(d->signal, query::CanonicalField(d->field));
      if (!by_key.emplace(key, *d).second) {
        return Fail("activated descriptor rebuild data is duplicated");
      }
      // The stored proposal may carry another version number. All descriptors become version 2,
      // the single version that ActivateRebuiltDescriptors creates.
      d->projection_version = 2;
      descriptors.push_back(std::move(*d));
    }
  }
  // The query sorted by the table's columns; this sorts by the decoded signal and field, which are
  // the values written to the new file.
  std::sort(descriptors.begin(), descriptors.end(),
            [](const schema::Descriptor& a, const schema::Descriptor& b) {
              return std::tie(a.signal, a.field) < std::tie(b.signal, b.field);
            });
  return descriptors;
}

// Checks the input and the target, projects each hot segment into a temporary file, activates the
// descriptors there, finalizes it, and only then touches the live projection. Until that last
// stage an error leaves the live file as it was.
base::Result<RebuildReport> Store::RebuildOrganization(const base::Context& ctx,
                                                       std::string_view organization_id,
                                                       base::Time now) {
  // "." and ".." would name the organizations directory or the data root.
  if (!model::ValidID(organization_id) || organization_id == "." || organization_id == ".." ||
      now.IsZero()) {
    return Fail("projection rebuild input is invalid");
  }
  const std::string organization(organization_id);
  // Held to the end, so that work under the same organization lock, such as a raw query, cannot
  // overlap the replacement.
  std::lock_guard<std::mutex> organization_lock(NamedLock("organization:" + organization));
  const std::string live = OrganizationProjectionPath(organization);
  const std::string dir = base::Dir(live);
  if (!base::MkdirAllSyncParents(dir, 0700)) return Fail("create projection rebuild directory");
  // Checked here so that a bad target fails before the long work, and again just before the swap
  // because the path may have changed meanwhile.
  if (auto s = RequireProjectionTarget(live); !s) return Fail(s.error());
  auto has_source = OrganizationHasSource(ctx, organization);
  if (!has_source) return Fail(has_source.error());
  if (!*has_source) return Fail("projection rebuild organization has no enrolled sources");
  auto segments = RebuildSegments(ctx, organization);
  if (!segments) return Fail(segments.error());

  auto temporary = ReserveTemporaryName(dir);
  if (!temporary) return Fail(temporary.error());
  // Every way out removes what is left of the temporary file; after the
  // final rename there is nothing left.
  struct RemoveOnExit {
    // The path is held by reference. `temporary` is declared earlier and so destroyed later, which
    // keeps the reference valid in the destructor.
    const std::string& path;
    ~RemoveOnExit() { RemoveProjectionFiles(path); }
  } remove_temporary{*temporary};

  {
    // Opening once creates the projection's tables even when there are no segments, so an empty
    // organization still gets a usable file.
    auto empty = OpenProjection(ctx, *temporary);
    if (!empty) return Fail(empty.error());
    if (!empty->Close()) return Fail("close empty projection rebuild target");
  }

  RebuildReport report;
  report.organization_id = organization;
  report.active_version = 1;
  for (const RebuildSegment& segment : *segments) {
    // Cancellation is noticed between segments; the guard above then removes the partly built
    // file.
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    auto batch = segments_.Read(segment.path, segment.digest);
    if (!batch) return Fail(base::Wrap("read projection rebuild segment", batch.error()));
    // The batch is validated against its own observation time and not `now`, so that its age plays
    // no part in the check.
    if (!batch->Validate(batch->observed_at)) return Fail("projection rebuild segment is invalid");
    // The scope comes from the enrolled source, not from the segment. The comparison below keeps
    // records out of a projection that belongs to another organization.
    auto source = SourceByID(ctx, batch->source_id);
    if (!source) return Fail(source.error());
    if (source->scope.organization_id != organization) {
      return Fail("projection rebuild segment organization mismatch");
    }
    // Counted before the batch is moved into the projection item, after which its records may be
    // gone.
    const int64_t records = static_cast<int64_t>(batch->records.size());
    if (auto s = ProjectAt(ctx, *temporary,
                           ProjectionItem{source->scope, std::move(*batch), segment.digest});
        !s) {
      return Fail(s.error());
    }
    if (__builtin_add_overflow(report.observations, records, &report.observations)) {
      return Fail("projection rebuild observation count overflow");
    }
    ++report.segments;
  }

  auto descriptors = ActivatedDescriptors(ctx, organization);
  if (!descriptors) return Fail(descriptors.error());
  // Without descriptors the file stays at version 1 and indexed_rows stays 0.
  if (!descriptors->empty()) {
    auto indexed = ActivateRebuiltDescriptors(ctx, *temporary, *descriptors, now);
    if (!indexed) return Fail(indexed.error());
    report.active_version = 2;
    report.indexed_rows = *indexed;
  }
  // This has to follow the last write to the temporary file, since a later open could bring a WAL
  // back.
  if (auto s = FinalizeProjection(*temporary); !s) return Fail(s.error());

  // The store's own connection is closed first: it could block the checkpoint, and it would go on
  // using the old file after the rename.
  if (!CloseProjection(organization)) return Fail("close live projection before replacement");
  if (auto s = CheckpointLiveProjection(live); !s) return Fail(s.error());
  if (auto s = RequireProjectionTarget(live); !s) return Fail(s.error());
  // Must happen after the checkpoint and before the rename. An old WAL left under the live name
  // would sit beside a database it does not belong to.
  if (auto s = RemoveProjectionSidecars(live); !s) return Fail(s.error());
  // Both names are in the same directory, so the rename replaces the live file in one step: a
  // reader opening the path finds the old file or the new one.
  if (::rename(temporary->c_str(), live.c_str()) != 0) return Fail("activate rebuilt projection");
  // The directory sync makes the new name survive a crash. If it fails the caller gets an error
  // although the new file is already in place.
  if (!base::FsyncDir(dir)) return Fail("sync rebuilt projection directory");
  return report;
}

}  // namespace skelmir::storage
