// Cold archival and retirement of raw segments. Both moves are two-phase:
// a guarded statement marks the catalogue row, the file is moved or
// deleted, and a second guarded statement completes the row, so a crash
// between the phases leaves a marked row that the next run (or recovery at
// start-up) completes. The caller holds the organization's lock.

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/sqlite_args.h"
#include "model/identifier.h"
#include "storage/projection_db.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

constexpr int64_t kMaxCount = INT64_MAX;

// Removes `path` when it is an empty directory and not a symbolic link;
// anything else, an error included, leaves it as it is.
void RemoveEmptyPrivateDirectory(const std::string& path) {
  // Lstat looks at the link itself, so a symbolic link to a directory fails the S_ISDIR test and
  // is kept.
  auto st = base::Lstat(path);
  if (!st || !S_ISDIR(st->st_mode)) return;
  // A directory that is not empty refuses rmdir; nothing else to do then.
  (void)::rmdir(path.c_str());
}

// For a file "src/st/f" this tries "src/st" and then "src". The order matters: the outer directory
// can be empty only once the inner one is gone.
void RemoveEmptyStreamAndSource(const std::string& file) {
  const std::string stream_dir = base::Dir(file);
  RemoveEmptyPrivateDirectory(stream_dir);
  RemoveEmptyPrivateDirectory(base::Dir(stream_dir));
}

// Compares by subtraction so that the check itself cannot overflow: with counts.bytes at INT64_MAX
// - 10, 10 more bytes are accepted and 11 are refused. This relies on counts.bytes not being
// negative. On refusal neither field changes.
base::Status AddCount(SegmentCounts& counts, int64_t bytes, const char* overflow) {
  if (bytes > kMaxCount - counts.bytes) return base::Fail(overflow);
  ++counts.segments;
  counts.bytes += bytes;
  return base::Ok();
}

}  // namespace

// Marks every eligible hot segment with its cold path, then lets FinalizeArchiving move the files.
// Because that step picks up all marked rows of the organization, `counts` can also include
// segments that an earlier, interrupted run had marked, whatever their signal.
base::Status Store::ArchiveHotSegments(const base::Context& ctx, std::string_view organization_id,
                                       std::string_view signal, std::string_view cutoff,
                                       base::Time now, SegmentCounts& counts) {
  struct Selected {
    std::string digest;
    std::string cold_path;
  };
  // The rows are collected before the first one is marked, so a path that cannot be built returns
  // with no row changed.
  std::vector<Selected> selected;
  {
    // Held for the catalogue work only; the block ends before FinalizeArchiving, which takes this
    // lock itself.
    auto lock = LockControl();
    if (!lock) return base::Fail(lock.error());
    // A segment qualifies once it is projected, or if its mode is 'observed', and while neither
    // move has marked it. The time test compares stored values with `cutoff` directly, so `cutoff`
    // must be in the stored time format; a segment last observed exactly at the cutoff stays hot.
    auto st = control_.Prepare(
        "SELECT digest,path,source_id,stream_id,compressed_bytes FROM segments WHERE "
        "organization_id=? AND signal=? AND tier='hot' AND (projected_at IS NOT NULL OR "
        "projection_mode='observed') AND retiring_at IS NULL AND archiving_at IS NULL AND "
        "last_observed_at<? ORDER BY last_observed_at,digest");
    if (!st || !base::BindArgs(*st, {organization_id, signal, cutoff})) {
      return base::Fail("list hot segments for archival");
    }
    while (true) {
      auto row = st->Step(ctx);
      if (!row) return base::Fail("read hot segment for archival");
      if (!*row) break;
      std::string digest = st->ColumnText(0);
      auto cold = ColdArchivePath(organization_id, digest, st->ColumnText(1), st->ColumnText(2),
                                  st->ColumnText(3), signal);
      if (!cold) return base::Fail(cold.error());
      selected.push_back({std::move(digest), std::move(*cold)});
    }
    // One time serves the whole batch. It later orders the moves and becomes each segment's
    // cold_at.
    const std::string marked_at = now.UTC().FormatStorage();
    for (const Selected& s : selected) {
      // The marks are separate statements with no transaction opened around them. If one fails,
      // the rows marked before it stay marked, and a later FinalizeArchiving completes them.
      auto mark = control_.PrepareCached(
          "UPDATE segments SET archiving_at=?,archive_path=? WHERE digest=? AND "
          "organization_id=? AND tier='hot' AND archiving_at IS NULL AND retiring_at IS NULL");
      if (!mark || !base::BindArgs(**mark, {marked_at, s.cold_path, s.digest, organization_id}) ||
          !(*mark)->Run(ctx)) {
        return base::Fail("mark hot segment for archival");
      }
      // The UPDATE repeats the state conditions of the SELECT, so zero changes means the row is no
      // longer an unmarked hot segment.
      if (control_.Changes() != 1) return base::Fail("hot segment archival state changed");
    }
  }
  return FinalizeArchiving(ctx, organization_id, counts);
}

// Completes each marked row in turn: move the file, switch the row to cold, add to `counts`. It
// does not matter which run set the mark, so both a normal archival and the start-up recovery end
// here. The first error returns at once and leaves the remaining rows marked for another call.
base::Status Store::FinalizeArchiving(const base::Context& ctx, std::string_view organization_id,
                                      SegmentCounts& counts) {
  struct Archiving {
    std::string digest;
    std::string path;
    std::string archive_path;
    std::string source_id;
    std::string stream_id;
    std::string signal;
    int64_t compressed_bytes = 0;
  };
  std::vector<Archiving> rows;
  {
    // The rows are copied out so that the control lock is not held while files are moved.
    auto lock = LockControl();
    if (!lock) return base::Fail(lock.error());
    auto st = control_.Prepare(
        "SELECT digest,path,archive_path,source_id,stream_id,signal,compressed_bytes FROM "
        "segments WHERE organization_id=? AND archiving_at IS NOT NULL ORDER BY "
        "archiving_at,digest");
    if (!st || !base::BindArgs(*st, {organization_id})) {
      return base::Fail("list interrupted cold archives");
    }
    while (true) {
      auto row = st->Step(ctx);
      if (!row) return base::Fail("read interrupted cold archive");
      if (!*row) break;
      rows.push_back({st->ColumnText(0), st->ColumnText(1), st->ColumnText(2), st->ColumnText(3),
                      st->ColumnText(4), st->ColumnText(5), st->ColumnInt64(6)});
    }
  }
  std::vector<std::string> moved;
  for (const Archiving& row : rows) {
    // Builds the target again from the row's own fields and refuses a stored archive_path that
    // differs, so a changed catalogue value cannot direct the move elsewhere.
    auto cold = ColdArchivePath(organization_id, row.digest, row.path, row.source_id, row.stream_id,
                                row.signal);
    if (!cold || *cold != row.archive_path) return base::Fail("cold archive target is invalid");
    // The file moves before the row changes. If the run stops in between, the row is still marked
    // and the next call comes back to it; in the other order the catalogue could name a cold file
    // that is not there.
    if (auto s = segments_.MoveToCold(row.path, row.archive_path, row.digest); !s) return s;
    {
      auto lock = LockControl();
      if (!lock) return base::Fail(lock.error());
      // SQL reads the old column values for every assignment, so path receives archive_path
      // although the same statement clears it. cold_at takes the time of marking, not the time of
      // completion.
      auto st = control_.PrepareCached(
          "UPDATE segments SET path=archive_path,tier='cold',cold_at=archiving_at,"
          "archiving_at=NULL,archive_path=NULL WHERE digest=? AND organization_id=? AND "
          "tier='hot' AND archiving_at IS NOT NULL AND archive_path=?");
      if (!st || !base::BindArgs(**st, {row.digest, organization_id, row.archive_path}) ||
          !(*st)->Run(ctx)) {
        return base::Fail("complete cold segment archival");
      }
      if (control_.Changes() != 1) return base::Fail("cold segment archival state changed");
    }
    // Counted only after the row is complete, so an overflow is reported for a segment that has
    // already been archived.
    if (auto s = AddCount(counts, row.compressed_bytes, "cold archive byte count overflow"); !s) {
      return s;
    }
    // Keeps the former hot path, which the catalogue row no longer holds.
    moved.push_back(row.path);
  }
  // Emptied hot directories go once every listed row is complete: a row
  // whose file an interrupted run already moved still needs its hot
  // directory for the move to be confirmed.
  for (const std::string& path : moved) RemoveEmptyStreamAndSource(path);
  return base::Ok();
}

// Removes each marked segment in a fixed order: its projection rows, its raw file, then its
// catalogue row. The catalogue row goes last because its retiring_at mark is what brings an
// interrupted removal back into this list.
base::Status Store::FinalizeRetiring(const base::Context& ctx, std::string_view organization_id,
                                     SegmentCounts& counts) {
  struct Retiring {
    std::string digest;
    std::string path;
    int64_t compressed_bytes = 0;
    std::string source_id;
    std::string stream_id;
    int64_t sequence = 0;
  };
  std::vector<Retiring> rows;
  {
    auto lock = LockControl();
    if (!lock) return base::Fail(lock.error());
    auto st = control_.Prepare(
        "SELECT digest,path,compressed_bytes,source_id,stream_id,sequence FROM segments WHERE "
        "organization_id=? AND retiring_at IS NOT NULL ORDER BY retiring_at,digest");
    if (!st || !base::BindArgs(*st, {organization_id})) {
      return base::Fail("list retiring raw segments");
    }
    while (true) {
      auto row = st->Step(ctx);
      if (!row) return base::Fail("read retiring raw segment");
      if (!*row) break;
      rows.push_back({st->ColumnText(0), st->ColumnText(1), st->ColumnInt64(2),
                      st->ColumnText(3), st->ColumnText(4), st->ColumnInt64(5)});
    }
  }
  // Returns before the projection database is opened when there is nothing to retire.
  if (rows.empty()) return base::Ok();

  // Stays empty when the organization has no projection file; the raw file and the catalogue row
  // are then removed without the projection step.
  std::optional<base::SqliteDb> projection;
  const std::string projection_path = OrganizationProjectionPath(organization_id);
  // Only "does not exist" counts as having no projection. Any other error stops here, since going
  // on would delete segments whose projected rows might remain.
  if (auto st = base::Lstat(projection_path); st) {
    auto db = OpenProjection(ctx, projection_path);
    if (!db) return base::Fail(db.error());
    projection.emplace(std::move(*db));
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return base::Fail("inspect retiring segment projection");
  }

  for (const Retiring& row : rows) {
    if (projection) {
      // The three deletes for one segment commit together, so its observations and its rollup
      // ledger entries disappear at the same moment.
      auto tx = projection->BeginImmediate(ctx);
      if (!tx) return base::Fail("begin retiring segment projection");
      struct Step {
        const char* sql;
        const char* failure;
        // Chooses the bound values: the SQL of a by_key step has five placeholders, the others
        // have just the digest.
        bool by_key;
      };
      // A segment's rows are found by the primary key's leading columns
      // (source, stream, sequence), not by a scan for the digest.
      static constexpr Step kSteps[] = {
          {"DELETE FROM observations WHERE source_id=? AND stream_id=? AND sequence=? AND "
           "organization_id=? AND segment_digest=?",
           "remove retiring segment projection", true},
          {"DELETE FROM metric_rollup_segments WHERE segment_digest=?",
           "remove retiring segment rollup ledger", false},
          {"DELETE FROM log_rollup_segments WHERE segment_digest=?",
           "remove retiring segment log rollup ledger", false},
      };
      // The number of deleted rows is not checked, so a repeated run whose projection rows are
      // already gone passes through.
      for (const Step& step : kSteps) {
        auto st = projection->Prepare(step.sql);
        if (!st) return base::Fail(step.failure);
        base::Status bound = step.by_key
                                 ? base::BindArgs(*st, {row.source_id, row.stream_id, row.sequence,
                                                        organization_id, row.digest})
                                 : base::BindArgs(*st, {row.digest});
        if (!bound || !st->Run(ctx)) return base::Fail(step.failure);
      }
      if (!tx->Commit()) return base::Fail("commit retiring segment projection");
    }
    if (auto s = segments_.Delete(row.path, row.digest); !s) return s;
    {
      auto lock = LockControl();
      if (!lock) return base::Fail(lock.error());
      // Everything in the catalogue that refers to the segment goes in the same transaction as its
      // row, so no reader finds the row without its evidence.
      auto tx = control_.BeginImmediate(ctx);
      if (!tx) return base::Fail("begin retiring segment acknowledgement");
      auto evidence =
          control_.Prepare("DELETE FROM descriptor_proposal_segments WHERE segment_digest=?");
      if (!evidence || !base::BindArgs(*evidence, {row.digest}) || !evidence->Run(ctx)) {
        return base::Fail("remove retired segment proposal evidence");
      }
      // Agent alert transitions refer to the segment they were raised on;
      // they go with it, or the catalogue row could never be removed.
      auto transitions =
          control_.Prepare("DELETE FROM source_alert_transitions WHERE segment_digest=?");
      if (!transitions || !base::BindArgs(*transitions, {row.digest}) || !transitions->Run(ctx)) {
        return base::Fail("remove retired segment alert transitions");
      }
      auto remove = control_.Prepare(
          "DELETE FROM segments WHERE digest=? AND organization_id=? AND retiring_at IS NOT NULL");
      if (!remove || !base::BindArgs(*remove, {row.digest, organization_id}) || !remove->Run(ctx)) {
        return base::Fail("acknowledge retired segment");
      }
      // Must follow the segments DELETE directly, because Changes() describes the latest
      // statement. The check comes before the commit, so an unexpected row state does not complete
      // the transaction.
      if (control_.Changes() != 1) return base::Fail("retired segment state changed");
      if (!tx->Commit()) return base::Fail("commit retired segment acknowledgement");
    }
    // Directories that still hold other segments are not empty and stay.
    RemoveEmptyStreamAndSource(row.path);
    if (auto s = AddCount(counts, row.compressed_bytes, "retired raw byte count overflow"); !s) {
      return s;
    }
  }
  return base::Ok();
}

namespace {

// The organizations with rows matching `condition`, each a valid
// identifier.
base::Result<std::vector<std::string>> MarkedOrganizations(base::SqliteDb& control,
                                                           const base::Context& ctx,
                                                           const char* sql,
                                                           const char* list_failure,
                                                           const char* read_failure) {
  // The caller must hold the control lock, and `sql` must return the organization ID as its first
  // column.
  auto st = control.Prepare(sql);
  if (!st) return base::Fail(list_failure);
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step(ctx);
    if (!row) return base::Fail(list_failure);
    if (!*row) break;
    std::string id = st->ColumnText(0);
    // A null or malformed ID fails the whole list instead of being skipped, because the callers
    // build a lock name from it and pass it on to the finalizing step.
    if (st->IsNull(0) || !model::ValidID(id)) return base::Fail(read_failure);
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

// Resumes archival for every organization that still has marked rows. The control lock is released
// before an organization's lock is taken, because FinalizeArchiving takes them in the order
// organization, then control; waiting for the organization lock while holding control could
// deadlock.
base::Status Store::FinishInterruptedArchival(const base::Context& ctx) {
  base::Result<std::vector<std::string>> organizations;
  {
    auto lock = LockControl();
    if (!lock) return base::Fail(lock.error());
    organizations = MarkedOrganizations(
        control_, ctx,
        "SELECT DISTINCT organization_id FROM segments WHERE archiving_at IS NOT NULL ORDER BY "
        "organization_id",
        "list interrupted archive organizations", "read interrupted archive organization");
  }
  if (!organizations) return base::Fail(organizations.error());
  for (const std::string& organization : *organizations) {
    // Taken here, unlike in ArchiveHotSegments, where the caller already holds it. The mutex is
    // not recursive, so this method must not be called with an organization's lock held.
    std::lock_guard<std::mutex> guard(NamedLock("organization:" + organization));
    // The totals are not reported; a new object for each organization keeps byte sums from adding
    // up across them.
    SegmentCounts counts;
    if (auto s = FinalizeArchiving(ctx, organization, counts); !s) return s;
  }
  return base::Ok();
}

// The counterpart for rows marked with retiring_at, under the same lock order. An error ends the
// loop, and the organizations not yet reached keep their marks for the next call.
base::Status Store::FinishInterruptedRetention(const base::Context& ctx) {
  base::Result<std::vector<std::string>> organizations;
  {
    auto lock = LockControl();
    if (!lock) return base::Fail(lock.error());
    organizations = MarkedOrganizations(
        control_, ctx,
        "SELECT DISTINCT organization_id FROM segments WHERE retiring_at IS NOT NULL ORDER BY "
        "organization_id",
        "list interrupted retention organizations", "read interrupted retention organization");
  }
  if (!organizations) return base::Fail(organizations.error());
  for (const std::string& organization : *organizations) {
    std::lock_guard<std::mutex> guard(NamedLock("organization:" + organization));
    SegmentCounts counts;
    if (auto s = FinalizeRetiring(ctx, organization, counts); !s) return s;
  }
  return base::Ok();
}

}  // namespace skelmir::storage
