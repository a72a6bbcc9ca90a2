// Retention runs: each organization's effective policy applied at one
// point in time, one organization at a time under its lock.

#include "storage/retention.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/sqlite_args.h"
#include "model/identifier.h"
#include "storage/log_rollup.h"
#include "storage/projection_db.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

constexpr int64_t kDayNanos = 24 * base::kHour;

// A day is a fixed 24 hours and the time of day is kept: 30 days before 2024-05-31T12:00Z is
// 2024-05-01T12:00Z, not midnight.
base::Time CutoffTime(base::Time t, int64_t days) { return t.UTC().Add(-days * kDayNanos); }

// Sums the removal and archival counters only. Version, times and the organization count belong to
// the whole run and are set by ApplyRetention. A counter added to RetentionReport must be added
// here too, or run totals will miss it.
void AddReport(RetentionReport& total, const RetentionReport& part) {
  total.raw_segments_removed += part.raw_segments_removed;
  total.raw_bytes_removed += part.raw_bytes_removed;
  total.raw_segments_archived += part.raw_segments_archived;
  total.raw_bytes_archived += part.raw_bytes_archived;
  total.projected_observations_removed += part.projected_observations_removed;
  total.metric_rollups_removed += part.metric_rollups_removed;
  total.log_rollups_removed += part.log_rollups_removed;
  total.resolved_incidents_removed += part.resolved_incidents_removed;
  total.policy_events_removed += part.policy_events_removed;
}

}  // namespace

// The SQL statements compare this text with stored times using `<`, so the storage form has to
// sort in time order. A row exactly at the cutoff stays.
std::string RetentionCutoff(base::Time t, int64_t days) {
  return CutoffTime(t, days).FormatStorage();
}

base::Result<std::string> RetentionReport::ToJSON() const {
  // Both times are formatted before any output is written, so a time that cannot be formatted
  // returns its error straight away.
  auto started = started_at.UTC().FormatRFC3339Nano();
  if (!started) return base::Fail(started.error());
  auto completed = completed_at.UTC().FormatRFC3339Nano();
  if (!completed) return base::Fail(completed.error());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.IntMember("version", version);
  w.StringMember("started_at", *started);
  w.StringMember("completed_at", *completed);
  w.IntMember("organizations", organizations);
  w.IntMember("raw_segments_removed", raw_segments_removed);
  w.IntMember("raw_bytes_removed", raw_bytes_removed);
  w.IntMember("raw_segments_archived", raw_segments_archived);
  w.IntMember("raw_bytes_archived", raw_bytes_archived);
  w.IntMember("projected_observations_removed", projected_observations_removed);
  w.IntMember("metric_rollups_removed", metric_rollups_removed);
  w.IntMember("log_rollups_removed", log_rollups_removed);
  w.IntMember("resolved_incidents_removed", resolved_incidents_removed);
  w.IntMember("policy_events_removed", policy_events_removed);
  w.EndObject();
  // Writer errors are looked at once, after the last member; on failure the partial text is
  // dropped and only the error is returned.
  if (!w.status()) return base::Fail(w.status().error());
  return out;
}

// Takes the union of three tables, so an organization with only segments or only a stored policy
// is still visited, and one found in several is listed once. The ordering makes runs go through
// organizations in the same sequence. The control lock is released on return, before the
// per-organization work takes it again.
base::Result<std::vector<std::string>> Store::RetentionOrganizations(const base::Context& ctx) {
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto st = control_.Prepare(
      "SELECT organization_id FROM sources UNION SELECT organization_id FROM segments UNION "
      "SELECT organization_id FROM organization_retention_policies ORDER BY organization_id");
  if (!st) return base::Fail("list retention organizations");
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step(ctx);
    if (!row) return base::Fail("list retention organizations");
    if (!*row) break;
    std::string id = st->ColumnText(0);
    // These IDs go on to form lock names and projection paths, so one null or malformed ID fails
    // the whole listing instead of being skipped.
    if (st->IsNull(0) || !model::ValidID(id))
      return base::Fail("retention organization is invalid");
    out.push_back(std::move(id));
  }
  return out;
}

// Lists the organizations, then for each one resolves its policy and applies it. An error in one
// organization is collected and the loop moves on, so the returned run can hold both an error and
// the totals of the organizations that succeeded. Only bad input or a failed listing ends the run
// before the loop.
Store::RetentionRun Store::ApplyRetention(const base::Context& ctx, const RetentionPolicy& defaults,
                                          base::Time now) {
  RetentionRun run;
  if (!defaults.Validate() || now.IsZero()) {
    run.error = base::Error::New("retention run input is invalid");
    return run;
  }
  run.report.version = 1;
  run.report.started_at = now.UTC();
  auto organizations = RetentionOrganizations(ctx);
  if (!organizations) {
    run.error = organizations.error();
    return run;
  }
  std::vector<base::Error> errors;
  for (const std::string& organization : *organizations) {
    // Once the context has ended, the loop stops with one error instead of collecting the same
    // failure for each remaining organization.
    if (auto s = ctx.Err(); !s) {
      errors.push_back(s.error());
      break;
    }
    auto policy = EffectiveRetention(ctx, organization, defaults);
    if (!policy) {
      errors.push_back(policy.error());
      continue;
    }
    base::Result<RetentionReport> part;
    {
      // The guard's block ends before the result is looked at, so only one organization's lock is
      // held at a time.
      std::lock_guard<std::mutex> guard(NamedLock("organization:" + organization));
      part = ApplyOrganizationRetention(ctx, organization, now, *policy);
    }
    if (!part) {
      errors.push_back(part.error());
      continue;
    }
    // Only organizations that finished are counted. What a failed one removed before its error
    // does not appear in the totals.
    ++run.report.organizations;
    AddReport(run.report, *part);
  }
  if (!errors.empty()) {
    // A single error is passed on as it is; several are joined into one. Either way completed_at
    // stays zero.
    run.error = errors.size() == 1 ? errors[0] : base::Error::Join(std::move(errors));
    return run;
  }
  // This is the real clock, while started_at is the caller's `now`, so the two differ by more than
  // the running time when `now` is not the current time.
  run.report.completed_at = base::Time::FromChrono(std::chrono::system_clock::now()).UTC();
  return run;
}

// Works in four stages: projection rows, control rows, archival of hot segments, retirement of
// cold ones. Each stage takes effect before the next begins, so a later failure does not undo
// earlier ones; rows are chosen by cutoff, so another run picks up what is left. All cutoffs
// derive from the one `now`. The caller holds the organization's named lock.
base::Result<RetentionReport> Store::ApplyOrganizationRetention(const base::Context& ctx,
                                                                std::string_view organization_id,
                                                                base::Time now,
                                                                const RetentionPolicy& policy) {
  RetentionReport counts;
  const std::string org(organization_id);
  // Deployments have no raw window of their own and follow evidence_days. The table drives both
  // the projection deletes and the archival below, so a signal uses the same cutoff in both.
  const std::pair<std::string_view, int64_t> windows[] = {
      {model::kSignalLogs, policy.raw_logs_days},
      {model::kSignalTraces, policy.raw_traces_days},
      {model::kSignalMetrics, policy.raw_metrics_days},
      {model::kSignalDeployments, policy.evidence_days}};

  // Projection: expired observations and rollups in one transaction, then
  // compaction when anything went.
  const std::string projection_path = OrganizationProjectionPath(organization_id);
  auto inspected = base::Lstat(projection_path);
  // An organization without a projection file has nothing to delete there and continues with the
  // control stage; any other lookup error ends its run.
  if (!inspected && !base::Is(inspected.error(), base::ErrNotExist)) {
    return base::Fail("inspect organization projection for retention");
  }
  if (inspected) {
    // Lstat does not follow symbolic links, so a link at this path is refused along with
    // directories and other special files.
    if (!S_ISREG(inspected->st_mode)) return base::Fail("organization projection is unavailable");
    auto db = OpenProjection(ctx, projection_path);
    if (!db) return base::Fail(db.error());
    {
      auto tx = db->BeginImmediate(ctx);
      if (!tx) return base::Fail("begin organization retention");
      // The log rollup bucket holding the cut keeps its rows, less the logs
      // about to go: the rollups count exactly the logs that stay. The
      // buckets before it go whole, below.
      const base::Time log_cut = CutoffTime(now, policy.raw_logs_days);
      // With a cutoff of 12:03 the bucket starts at 12:00. Logs from 12:00 up to 12:03 are
      // subtracted from that bucket's rollups, and buckets that start before 12:00 are deleted.
      // The subtraction runs while those logs are still in observations.
      const base::Time log_bucket = log_cut.TruncateFromEpoch(5 * base::kMinute);
      auto emptied = SubtractLogsFromRollups(ctx, *db, org, log_bucket, log_cut);
      if (!emptied) return base::Fail("remove expired log rollups");
      for (const auto& [signal, days] : windows) {
        auto st = db->Prepare(
            "DELETE FROM observations WHERE organization_id=? AND signal=? AND timestamp<?");
        if (!st || !base::BindArgs(*st, {org, signal, RetentionCutoff(now, days)}) ||
            !st->Run(ctx)) {
          return base::Fail("remove expired observation projections");
        }
        // Changes() reports on the latest statement, so it is added after each signal's delete,
        // before the next one runs.
        counts.projected_observations_removed += db->Changes();
      }
      auto metric =
          db->Prepare("DELETE FROM metric_rollups_5m WHERE organization_id=? AND bucket_start<?");
      if (!metric ||
          !base::BindArgs(*metric, {org, RetentionCutoff(now, policy.metric_rollups_days)}) ||
          !metric->Run(ctx)) {
        return base::Fail("remove expired metric rollups");
      }
      counts.metric_rollups_removed = db->Changes();
      auto logs = db->Prepare(
          "DELETE FROM log_status_route_rollups_5m WHERE organization_id=? AND bucket_start<?");
      // Log buckets are compared as integer Unix times, unlike the metric rollups above, whose
      // cutoff is text.
      if (!logs || !base::BindArgs(*logs, {org, log_bucket.Unix()}) || !logs->Run(ctx)) {
        return base::Fail("remove expired log rollups");
      }
      counts.log_rollups_removed = *emptied + db->Changes();
      if (!tx->Commit()) return base::Fail("commit organization retention");
    }
    // SQLite refuses VACUUM inside a transaction, so this sits after the commit and outside the
    // transaction's block. The rewrite covers the whole file, hence the check that something was
    // removed.
    if (counts.projected_observations_removed + counts.metric_rollups_removed +
            counts.log_rollups_removed >
        0) {
      // VACUUM writes the compacted file through the WAL; the checkpoint
      // then copies it back and truncates the WAL, so both files shrink.
      if (!db->Exec("VACUUM", ctx)) return base::Fail("compact retained organization projection");
      if (!db->Exec("PRAGMA wal_checkpoint(TRUNCATE)", ctx)) {
        return base::Fail("checkpoint retained organization projection");
      }
    }
    if (!db->Close()) return base::Fail("close retained organization projection");
  }

  // Control: resolved incidents (their events cascade) and policy events.
  {
    const std::string evidence_cutoff = RetentionCutoff(now, policy.evidence_days);
    auto lock = LockControl();
    if (!lock) return base::Fail(lock.error());
    // Age counts from the last update, so an old incident changed recently stays, and an
    // unresolved one stays however old it is.
    auto incidents = control_.Prepare(
        "DELETE FROM incidents WHERE organization_id=? AND state='resolved' AND updated_at<?");
    if (!incidents || !base::BindArgs(*incidents, {org, evidence_cutoff}) || !incidents->Run(ctx)) {
      return base::Fail("remove expired resolved incidents");
    }
    counts.resolved_incidents_removed = control_.Changes();
    auto events = control_.Prepare(
        "DELETE FROM retention_policy_events WHERE organization_id=? AND created_at<?");
    if (!events || !base::BindArgs(*events, {org, evidence_cutoff}) || !events->Run(ctx)) {
      return base::Fail("remove expired retention policy events");
    }
    counts.policy_events_removed = control_.Changes();
  }

  // Archival of expired hot segments, signal by signal.
  for (const auto& [signal, days] : windows) {
    // Starts from zero for each signal, because the totals are added up after each call.
    SegmentCounts archived;
    auto s =
        ArchiveHotSegments(ctx, organization_id, signal, RetentionCutoff(now, days), now, archived);
    if (!s) return base::Fail(s.error());
    counts.raw_segments_archived += archived.segments;
    counts.raw_bytes_archived += archived.bytes;
  }

  // Retirement of expired cold segments.
  if (policy.delete_cold_raw) {
    auto lock = LockControl();
    if (!lock) return base::Fail(lock.error());
    // Cold segments qualify only once projected, or if their mode is 'observed', so raw data still
    // awaiting projection is kept. The `retiring_at IS NULL` test leaves the time of an earlier
    // mark alone. This only marks; FinalizeRetiring comes after the lock is released.
    auto mark = control_.Prepare(
        "UPDATE segments SET retiring_at=? WHERE organization_id=? AND tier='cold' AND "
        "(projected_at IS NOT NULL OR projection_mode='observed') AND retiring_at IS NULL AND "
        "last_observed_at<?");
    if (!mark ||
        !base::BindArgs(
            *mark, {now.UTC().FormatStorage(), org, RetentionCutoff(now, policy.cold_raw_days)}) ||
        !mark->Run(ctx)) {
      return base::Fail("mark expired cold segments");
    }
  }
  SegmentCounts removed;
  // Called even when delete_cold_raw is off, so segments marked by an earlier run that stopped
  // before this point are still taken up.
  if (auto s = FinalizeRetiring(ctx, organization_id, removed); !s) return base::Fail(s.error());
  counts.raw_segments_removed = removed.segments;
  counts.raw_bytes_removed = removed.bytes;
  return counts;
}

}  // namespace skelmir::storage
