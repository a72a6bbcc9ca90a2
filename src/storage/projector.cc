// The projector: turns catalogued eager segments into rows of their
// organization's projection database, then acknowledges them in the control
// database. Projection first, acknowledgement second; every projection step
// is idempotent, so a group whose acknowledgement failed is projected again
// on a later pass without effect.
#include "storage/projector.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/json_writer.h"
#include "base/sqlite_args.h"
#include "model/identifier.h"
#include "storage/descriptors.h"
#include "storage/log_rollup.h"
#include "storage/metric_rollup.h"
#include "storage/projection_db.h"
#include "storage/projection_versions.h"
#include "storage/rollup_limits.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

// OR IGNORE skips a row that collides with an existing key, which lets a group be projected again
// without duplicates. The 19 columns must stay in the order of the arguments bound in
// ProjectGroupWithDB.
constexpr const char* kInsertObservation =
    "INSERT OR IGNORE INTO observations(organization_id, project_id, environment_id, service_id, "
    "source_id, stream_id, sequence, record_index, signal, timestamp, name, severity, body, "
    "value, trace_id, span_id, correlation_id, attributes_json, segment_digest) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The attributes as one canonical JSON object of strings, or `null`.
base::Status EncodeAttributes(const model::Observation& observation, std::string& out) {
  out.clear();
  // An observation without attributes is stored as the text "null", not as "{}" and not as an SQL
  // NULL.
  if (observation.attributes.empty()) {
    out = "null";
    return Ok();
  }
  base::JsonWriter writer(out);
  writer.SortedStringMap(observation.attributes);
  return writer.status();
}

// Runs inside the caller's transaction on the control database. The projected_at IS NULL condition
// keeps an earlier acknowledgement time from being overwritten.
base::Status MarkProjectedTx(const base::Context& ctx, base::SqliteDb& control,
                             std::string_view digest, base::Time now) {
  auto st = control.Prepare("UPDATE segments SET projected_at=? WHERE digest=? AND projected_at IS NULL");
  if (!st) return Fail(base::Wrap("mark segment projected", st.error()));
  if (auto s = base::BindArgs(*st, {now.UTC().FormatStorage(), digest}); !s) {
    return Fail(base::Wrap("mark segment projected", s.error()));
  }
  if (auto s = st->Run(ctx); !s) return Fail(base::Wrap("mark segment projected", s.error()));
  // No changed row means that the digest is gone or was already acknowledged. The error makes the
  // caller abandon its transaction.
  if (control.Changes() != 1) return Fail("committed segment state changed before acknowledgement");
  return Ok();
}

// One observation of a group, encoded for its insert.
struct PendingRow {
  size_t item = 0;   // index into the group's items
  size_t index = 0;  // record index within the item's batch
  std::string timestamp;
  std::string attributes;
};

// Joins the errors of a group or a pass; nullopt when there are none.
std::optional<base::Error> JoinErrors(std::vector<base::Error> errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  return base::Error::Join(std::move(errors));
}

}  // namespace

// Splits the queue into at most one group per organization, in order of first appearance, with
// each group limited in segments and bytes. What does not fit is left out and stays pending for a
// later pass.
std::vector<ProjectionGroup> BoundedProjectionGroups(const std::vector<PendingProjection>& queue) {
  std::vector<ProjectionGroup> groups;
  std::map<std::string, size_t, std::less<>> positions;
  for (const PendingProjection& segment : queue) {
    // The map holds positions, not pointers, because push_back may move the groups. The size
    // passed here is the index the new group is about to get.
    auto [it, created] = positions.try_emplace(segment.scope.organization_id, groups.size());
    if (created) groups.push_back(ProjectionGroup{segment.scope.organization_id, {}, 0});
    ProjectionGroup& group = groups[it->second];
    // The loop goes on past a full group because later segments may belong to other organizations.
    if (group.segments.size() >= kProjectionGroupSegments) continue;
    // A group's first segment is taken whatever its size; otherwise one larger than the limit
    // would never be projected. A smaller segment may still fit after a skipped one: with a limit
    // of 100 and sizes 60, 50 and 30, the group takes 60 and 30.
    if (!group.segments.empty() && group.bytes + segment.uncompressed_bytes > kProjectionGroupBytes) {
      continue;
    }
    group.bytes += segment.uncompressed_bytes;
    group.segments.push_back(segment);
  }
  return groups;
}

// Projects all items in one transaction, so any error leaves none of them written. On failure
// failed_item holds the index of the item being worked on, or items.size() when the error belongs
// to no single item; ProjectPendingGroup uses it to drop a refused item and retry.
base::Status ProjectGroupWithDB(const base::Context& ctx, base::SqliteDb& db,
                                const std::vector<ProjectionItem>& items, size_t* failed_item) {
  *failed_item = items.size();
  if (items.empty()) return Fail("projection group is empty");
  auto tx = db.BeginImmediate(ctx);
  if (!tx) return Fail(base::Wrap("begin projection", tx.error()));
  // Read after the immediate transaction has taken the write lock, so no other connection can
  // switch the active version between this read and the commit.
  auto active = ReadActiveProjection(ctx, db);
  if (!active) return Fail(active.error());
  // The indexer refers to descriptors inside active, so active has to stay in place until the last
  // Index call.
  auto indexer = ObservationIndexer::Prepare(db, *active);
  if (!indexer) return Fail(indexer.error());
  auto insert = db.Prepare(kInsertObservation);
  if (!insert) return Fail(base::Wrap("prepare observation projection", insert.error()));
  // Every row of the group is encoded first and inserted in timestamp order:
  // the time-keyed indexes then take their entries at few places instead of
  // all over, which is what makes a large group cheap to insert.
  std::vector<PendingRow> rows;
  // Holds one byte size per record, for log batches only; the entries of other signals stay empty.
  // Sizes are added before the rows are sorted, so sizes[i][j] belongs to record j of item i.
  std::vector<std::vector<int64_t>> sizes(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    *failed_item = i;
    const model::Batch& batch = items[i].batch;
    const bool logs = batch.signal == model::kSignalLogs;
    for (size_t j = 0; j < batch.records.size(); ++j) {
      const model::Observation& o = batch.records[j];
      PendingRow row{i, j, o.timestamp.UTC().FormatStorage(), {}};
      if (auto s = EncodeAttributes(o, row.attributes); !s) {
        return Fail(base::Wrap("encode observation attributes", s.error()));
      }
      if (logs) {
        sizes[i].push_back(ProjectedObservationBytes(items[i].scope, batch, o, row.timestamp,
                                                     row.attributes.size()));
      }
      rows.push_back(std::move(row));
    }
  }
  // Stored timestamps all have nine fraction digits: text order is time order.
  std::stable_sort(rows.begin(), rows.end(), [](const PendingRow& a, const PendingRow& b) {
    // The sort is stable, so rows with equal timestamps keep item order and then record order.
    return a.timestamp < b.timestamp;
  });
  // Sorting mixes the rows of different items, so the failing item has to be updated for each row
  // and cannot be taken from an outer loop.
  for (const PendingRow& row : rows) {
    *failed_item = row.item;
    const ProjectionItem& item = items[row.item];
    const model::Batch& batch = item.batch;
    const model::Observation& o = batch.records[row.index];
    auto bound = base::BindArgs(
        *insert, {item.scope.organization_id, item.scope.project_id, item.scope.environment_id,
                  item.scope.service_id, batch.source_id, batch.stream_id,
                  static_cast<int64_t>(batch.sequence), static_cast<int64_t>(row.index),
                  batch.signal, row.timestamp, o.name, o.severity, o.body, o.value, o.trace_id,
                  o.span_id, o.correlation_id, row.attributes, item.digest});
    if (!bound) return Fail(base::Wrap("project observation", bound.error()));
    if (auto s = insert->Run(ctx); !s) return Fail(base::Wrap("project observation", s.error()));
    // The indexer gets the same stored timestamp text as the observation row, so both tables hold
    // an identical time.
    if (auto s = indexer->Index(ctx, batch, static_cast<int64_t>(row.index), row.timestamp, o);
        !s) {
      return s;
    }
  }
  // Rollups run per item after all rows are in, still in the same transaction, so observations,
  // index rows and rollups commit together.
  for (size_t i = 0; i < items.size(); ++i) {
    *failed_item = i;
    const ProjectionItem& item = items[i];
    if (auto s =
            ProjectMetricRollups(ctx, db, item.digest, &active->registry, item.scope, item.batch);
        !s) {
      return s;
    }
    if (auto s = ProjectLogRollups(ctx, db, item.digest, sizes[i], item.scope, item.batch); !s) {
      return s;
    }
  }
  *failed_item = items.size();
  // By now failed_item is items.size(), so a failed commit is not blamed on an item and the caller
  // does not set a segment aside for it.
  if (auto s = tx->Commit(); !s) return Fail(base::Wrap("commit projection", s.error()));
  return Ok();
}

// Projects a single item into the database at path on a handle of its own. It does not touch the
// control database, so acknowledging the segment is left to the caller.
base::Status ProjectAt(const base::Context& ctx, const std::string& path,
                       const ProjectionItem& item) {
  auto db = OpenProjection(ctx, path);
  if (!db) return Fail(db.error());
  size_t failed = 0;
  auto status = ProjectGroupWithDB(ctx, *db, {item}, &failed);
  // The projection is committed (or rolled back) by now; closing reports
  // nothing more about it.
  (void)db->Close();
  return status;
}

void Store::SetAside(const PendingProjection& segment, const base::Error& error) {
  // Projector workers can set segments aside at the same time, so the map is changed under its
  // mutex. A digest that is already present gets the newer error.
  std::lock_guard<std::mutex> lock(set_aside_mu_);
  set_aside_.insert_or_assign(segment.digest,
                              SetAsideSegment{segment.scope.organization_id, error});
}

// Lists the unacknowledged eager segments that are not set aside, oldest first, with a cap per
// organization and one for the whole pass.
base::Result<std::vector<PendingProjection>> Store::PendingProjections(const base::Context& ctx) {
  // The set-aside digests travel as one JSON array in a single parameter, which json_each expands
  // in the query, so the SQL stays the same for any number of them. The mutex is released before
  // the control lock is taken, so the two are not held together here.
  std::string skipped;
  {
    std::lock_guard<std::mutex> lock(set_aside_mu_);
    base::JsonWriter writer(skipped);
    writer.BeginArray();
    for (const auto& [digest, segment] : set_aside_) writer.String(digest);
    writer.EndArray();
  }
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  // Ranking within each organization keeps a large backlog from crowding out the others: with a
  // cap of 2, a queue of a1, a2, a3, b1 gives a1, a2, b1. The digest breaks ties between equal
  // commit times. Both the segment's and its source's organization are returned so that
  // ProjectPendingGroup can compare them.
  auto st = control_.Prepare(
      "WITH ranked AS (SELECT g.digest,g.path,g.uncompressed_bytes,g.source_id,g.stream_id,"
      "g.sequence,g.committed_at,g.organization_id,s.organization_id AS source_organization_id,"
      "s.project_id,s.environment_id,s.service_id,ROW_NUMBER() OVER (PARTITION BY "
      "g.organization_id ORDER BY g.committed_at,g.digest) AS organization_rank FROM segments AS "
      "g JOIN sources AS s ON s.id=g.source_id WHERE g.projected_at IS NULL AND "
      "g.projection_mode='eager' AND g.digest NOT IN (SELECT value FROM json_each(?))) "
      "SELECT digest,path,uncompressed_bytes,source_id,stream_id,sequence,committed_at,"
      "organization_id,source_organization_id,project_id,environment_id,service_id FROM ranked "
      "WHERE organization_rank<=? ORDER BY committed_at,digest LIMIT ?");
  if (!st) return Fail(base::Wrap("list unprojected segments", st.error()));
  if (auto s = base::BindArgs(*st, {skipped, kProjectionQueuePerOrganization,
                                    kProjectionQueuePerPass});
      !s) {
    return Fail(base::Wrap("list unprojected segments", s.error()));
  }
  std::vector<PendingProjection> queue;
  while (true) {
    auto row = st->Step(ctx);
    if (!row) {
      // An error before the first row is reported as a failed listing, a later one as a failed
      // iteration.
      return Fail(base::Wrap(queue.empty() ? "list unprojected segments" : "iterate unprojected segments",
                             row.error()));
    }
    if (!*row) break;
    PendingProjection p;
    p.digest = st->ColumnText(0);
    p.path = st->ColumnText(1);
    p.uncompressed_bytes = st->ColumnInt64(2);
    p.source_id = st->ColumnText(3);
    p.stream_id = st->ColumnText(4);
    p.sequence = static_cast<uint64_t>(st->ColumnInt64(5));
    auto committed = base::ParseRFC3339(st->ColumnText(6));
    // One unreadable commit time fails the whole listing, so the pass projects nothing.
    if (!committed) return Fail("unprojected segment has an invalid committed time");
    p.committed_at = *committed;
    p.catalog_organization_id = st->ColumnText(7);
    // The scope comes from the source's row, while catalog_organization_id above comes from the
    // segment's own row.
    p.scope = model::Scope{st->ColumnText(8), st->ColumnText(9), st->ColumnText(10),
                           st->ColumnText(11)};
    queue.push_back(std::move(p));
  }
  return queue;
}

// Reads and checks the group's segments, projects those that pass, then acknowledges them in the
// control database. The result can carry errors and a nonzero report together, since one bad
// segment does not stop the others.
Store::ProjectPassResult Store::ProjectPendingGroup(const base::Context& ctx,
                                                    const ProjectionGroup& group) {
  // Held through projection and acknowledgement, so holders of the same organization's lock cannot
  // interleave with this work.
  std::lock_guard<std::mutex> organization_lock(NamedLock("organization:" + group.organization_id));
  std::vector<base::Error> errors;
  std::vector<ProjectionItem> items;
  // Runs parallel to items: sources[i] is the catalogue entry of items[i]. The pointers refer to
  // group.segments, which stays unchanged for the whole call.
  std::vector<const PendingProjection*> sources;
  // A segment that cannot be read back or fails its checks will fail the
  // same way on every pass: it is set aside so that the organization's
  // later segments go on, and its error is reported once.
  const auto set_aside = [&](const PendingProjection& segment, base::Error error) {
    SetAside(segment, error);
    errors.push_back(std::move(error));
  };
  for (const PendingProjection& segment : group.segments) {
    auto batch = segments_.Read(segment.path, segment.digest);
    if (!batch) {
      set_aside(segment, base::Wrap("read pending projection segment", batch.error()));
      continue;
    }
    // The batch read from the file must name the source, stream and sequence the catalogue holds,
    // and both catalogue organizations must be the group's. This keeps one organization's data out
    // of another's projection.
    if (batch->source_id != segment.source_id || batch->stream_id != segment.stream_id ||
        batch->sequence != segment.sequence ||
        segment.catalog_organization_id != group.organization_id ||
        segment.scope.organization_id != group.organization_id) {
      set_aside(segment, base::Error::New("pending projection identity does not match durable catalog"));
      continue;
    }
    // The batch is validated against its own observed time, not the clock, so a long wait in the
    // queue does not alter the reference time.
    if (auto s = batch->Validate(batch->observed_at); !s) {
      set_aside(segment, base::Wrap("validate pending projection batch", s.error()));
      continue;
    }
    // Checked before the transaction begins, so such a batch is dropped without rolling back the
    // rest of the group.
    if (auto s = ValidateMetricRollupCardinality(*batch); !s) {
      set_aside(segment, base::Wrap("validate pending projection cardinality", s.error()));
      continue;
    }
    items.push_back(ProjectionItem{segment.scope, std::move(*batch), segment.digest});
    sources.push_back(&segment);
  }
  ProjectPassResult result;
  // With every segment set aside there is nothing to write, so the projection is not opened.
  if (items.empty()) {
    result.error = JoinErrors(std::move(errors));
    return result;
  }
  auto db = Projection(ctx, group.organization_id);
  // A projection that cannot be opened says nothing about the segments, so none is set aside and
  // all remain pending.
  if (!db) {
    errors.push_back(db.error());
    result.error = JoinErrors(std::move(errors));
    return result;
  }
  // Each retry drops exactly one refused item, so the loop ends. If item 1 of three is refused,
  // the next attempt projects items 0 and 2 in a new transaction.
  while (!items.empty()) {
    size_t failed = items.size();
    auto s = ProjectGroupWithDB(ctx, **db, items, &failed);
    if (s) break;
    // Only a refusal tied to a particular item sets a segment aside. Any other error ends the
    // group's work, and its remaining segments stay pending for a later pass.
    if (!base::Is(s.error(), ErrProjectionRefused) || failed >= items.size()) {
      errors.push_back(s.error());
      result.error = JoinErrors(std::move(errors));
      return result;
    }
    // The transaction rolled back; project the others without this one.
    set_aside(*sources[failed], s.error());
    // Both vectors lose the same position, which keeps sources[i] matched to items[i] for the next
    // attempt and the acknowledgement.
    items.erase(items.begin() + static_cast<ptrdiff_t>(failed));
    sources.erase(sources.begin() + static_cast<ptrdiff_t>(failed));
  }
  // Refusals may have emptied the list, in which case there is nothing to acknowledge.
  if (!items.empty()) {
    const base::Time now = base::RealClock().Now().UTC();
    // The lambda is called at once, so each early return leaves its scope and releases the
    // transaction and the control lock before the outcome is handled.
    auto acknowledged = [&]() -> base::Status {
      auto lock = LockControl();
      if (!lock) return Fail(lock.error());
      auto tx = control_.BeginImmediate(ctx);
      if (!tx) return Fail(base::Wrap("begin projection acknowledgement", tx.error()));
      for (size_t i = 0; i < items.size(); ++i) {
        // Descriptor proposals and the acknowledgement share one transaction, so a segment is not
        // marked projected without its proposals. They carry the segment's commit time rather than
        // the time of this pass.
        if (auto s = RecordDescriptorProposalsTx(ctx, control_, group.organization_id,
                                                 items[i].digest, items[i].batch,
                                                 sources[i]->committed_at);
            !s) {
          return s;
        }
        // A single segment that cannot be marked fails the acknowledgement of the whole group.
        if (auto s = MarkProjectedTx(ctx, control_, items[i].digest, now); !s) return s;
      }
      if (auto s = tx->Commit(); !s) {
        return Fail(base::Wrap("commit projection acknowledgement", s.error()));
      }
      return Ok();
    }();
    // The projected rows are already committed at this point, but a failed acknowledgement leaves
    // the report at zero and the segments pending.
    if (!acknowledged) {
      errors.push_back(acknowledged.error());
    } else {
      for (size_t i = 0; i < items.size(); ++i) {
        result.report.projected_segments += 1;
        result.report.projected_records += static_cast<int64_t>(items[i].batch.records.size());
        result.report.projected_bytes += sources[i]->uncompressed_bytes;
      }
    }
  }
  result.error = JoinErrors(std::move(errors));
  return result;
}

// Runs one pass: lists the queue, splits it by organization, projects the groups on several
// threads and adds up their results.
Store::ProjectPassResult Store::ProjectPending(const base::Context& ctx) {
  // One pass runs at a time, so two callers cannot pick up the same queue.
  std::lock_guard<std::mutex> pass_lock(projector_mu_);
  ProjectPassResult pass;
  auto queue = PendingProjections(ctx);
  if (!queue) {
    pass.error = queue.error();
    return pass;
  }
  if (queue->empty()) return pass;
  const std::vector<ProjectionGroup> groups = BoundedProjectionGroups(*queue);
  // One slot per group is allocated up front, so workers write to different elements without a
  // lock and the vector never moves under them.
  std::vector<ProjectPassResult> results(groups.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // The atomic counter gives each index to one worker. A worker that finishes early takes the
    // next group, so a slow organization occupies just one thread.
    for (size_t i = next++; i < groups.size(); i = next++) {
      results[i] = ProjectPendingGroup(ctx, groups[i]);
    }
  };
  const size_t workers = std::min(groups.size(), kProjectionWorkers);
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread works too: three workers mean two new threads.
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // The threads use local variables by reference, so they must all end before the results are read
  // or the function returns.
  for (std::thread& t : threads) t.join();
  std::vector<base::Error> errors;
  for (ProjectPassResult& result : results) {
    pass.report.projected_segments += result.report.projected_segments;
    pass.report.projected_records += result.report.projected_records;
    pass.report.projected_bytes += result.report.projected_bytes;
    if (result.error) errors.push_back(std::move(*result.error));
  }
  pass.error = JoinErrors(std::move(errors));
  return pass;
}

// Runs passes until the context is done. Errors go to on_error, when one is set, and do not end
// the loop.
void Store::RunProjector(const base::Context& ctx, base::Duration interval,
                         const std::function<void(const base::Error&)>& on_error) {
  const base::Duration wait = interval > 0 ? interval : base::kSecond;
  // Zero makes the first pass start at once, without waiting for a wake-up.
  base::Duration delay = 0;
  while (true) {
    if (delay > 0) WaitProjectorWake(ctx, delay);
    // Checked after the wait, so a context cancelled while waiting does not start another pass.
    if (ctx.Done()) return;
    ProjectPassResult pass = ProjectPending(ctx);
    // Errors that surface once the context is done are dropped, as cancellation itself can cause
    // them.
    if (pass.error && !ctx.Done() && on_error) on_error(*pass.error);
    // A pass that made progress without errors is followed at once by another, which drains a
    // backlog larger than one pass. An idle or failed pass waits, so a lasting error does not
    // become a busy loop.
    delay = !pass.error && pass.report.projected_segments > 0 ? 0 : wait;
  }
}

// Combines counts from the control database with the in-memory set-aside list. An empty
// organization_id means all organizations.
base::Result<storage::ProjectionStatus> Store::ReadProjectionStatus(
    const base::Context& ctx, std::string_view organization_id, base::Time now) {
  if (now.IsZero()) return Fail("projection status time is required");
  storage::ProjectionStatus status;
  {
    auto lock = LockControl();
    if (!lock) return Fail(lock.error());
    // Over no rows SUM gives NULL, which COALESCE turns into 0. MIN is NULL too and is tested
    // below, leaving oldest_committed unset when nothing is pending.
    std::string sql =
        "SELECT COUNT(*),COALESCE(SUM(uncompressed_bytes),0),MIN(committed_at) FROM segments "
        "WHERE projected_at IS NULL AND projection_mode='eager'";
    if (!organization_id.empty()) sql += " AND organization_id=?";
    auto cached = control_.PrepareCached(sql);
    if (!cached) return Fail(base::Wrap("read projection status", cached.error()));
    base::Statement& st = **cached;
    if (!organization_id.empty()) {
      if (auto s = st.BindText(1, organization_id); !s) {
        return Fail(base::Wrap("read projection status", s.error()));
      }
    }
    auto row = st.Step(ctx);
    if (!row) return Fail(base::Wrap("read projection status", row.error()));
    if (!*row) return Fail("read projection status: no row");
    status.pending_segments = st.ColumnInt64(0);
    status.pending_bytes = st.ColumnInt64(1);
    if (!st.IsNull(2)) {
      auto oldest = base::ParseRFC3339(st.ColumnText(2));
      if (!oldest) return Fail("projection status contains an invalid timestamp");
      status.oldest_committed = *oldest;
      // The lag is set only when now is later than the commit time, so a clock that runs behind
      // cannot produce a negative lag.
      if (now.After(*oldest)) status.oldest_pending_lag = now.Sub(*oldest);
    }
  }
  // Taken after the control lock is released, so the two sets of figures may differ slightly in
  // time. Setting a segment aside does not fill projected_at, so it also counts as pending above.
  std::lock_guard<std::mutex> lock(set_aside_mu_);
  for (const auto& [digest, segment] : set_aside_) {
    if (organization_id.empty() || segment.organization_id == organization_id) {
      ++status.set_aside_segments;
    }
  }
  return status;
}

base::Result<storage::ProjectionStatus> Store::OrganizationProjectionStatus(
    const base::Context& ctx, std::string_view organization_id, base::Time now) {
  // Checked here because ReadProjectionStatus does not check the identifier itself and reads an
  // empty one as a request for all organizations.
  if (!model::ValidID(organization_id)) return Fail("invalid organization identifier");
  return ReadProjectionStatus(ctx, organization_id, now);
}

base::Result<storage::ProjectionStatus> Store::ProjectionStatus(const base::Context& ctx,
                                                                base::Time now) {
  return ReadProjectionStatus(ctx, "", now);
}

}  // namespace skelmir::storage
