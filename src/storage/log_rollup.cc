/*
 * Keeps five-minute counts and byte totals of logs by scope, status and route in SQLite, so that a
 * summary need not read each log. Two paths fill the same table: a rebuild in SQL over the stored
 * observations, and a fold in memory of one batch at a time, merged by upsert. A ledger of segment
 * digests ties them together: the rebuild records the segments it read, and the fold skips a
 * digest already there. A third path takes logs out again before they are deleted. The bucket,
 * status and route rules are written once in SQL and once in C++, so a change to one needs the
 * same change in the other.
 */
#include "storage/log_rollup.h"

#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "base/format.h"
#include "base/sqlite_args.h"
#include "base/time.h"
#include "storage/projection_db.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Each statement can run again on an existing database: INSERT OR IGNORE leaves a stored version
// alone, so version 0 is set just once, when the state row is first made. The primary key includes
// route_present because an absent route is stored as empty text, which a log with an empty route
// also has.
constexpr const char* kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS log_rollup_state ("
    "id INTEGER PRIMARY KEY CHECK(id=1),"
    "version INTEGER NOT NULL CHECK(version BETWEEN 0 AND 1))",
    "INSERT OR IGNORE INTO log_rollup_state(id,version) VALUES(1,0)",
    "CREATE TABLE IF NOT EXISTS log_status_route_rollups_5m ("
    "organization_id TEXT NOT NULL,"
    "project_id TEXT NOT NULL,"
    "environment_id TEXT NOT NULL,"
    "service_id TEXT NOT NULL,"
    "bucket_start INTEGER NOT NULL,"
    "status INTEGER NOT NULL CHECK(status BETWEEN 100 AND 999),"
    "route TEXT NOT NULL,"
    "route_present INTEGER NOT NULL CHECK(route_present IN (0,1)),"
    "observation_count INTEGER NOT NULL CHECK(typeof(observation_count)='integer' AND "
    "observation_count > 0),"
    "scanned_bytes INTEGER NOT NULL CHECK(typeof(scanned_bytes)='integer' AND scanned_bytes >= "
    "0),"
    "PRIMARY KEY(organization_id,project_id,environment_id,service_id,bucket_start,status,route,"
    "route_present))",
    "CREATE TABLE IF NOT EXISTS log_rollup_segments (segment_digest TEXT PRIMARY KEY)",
    "CREATE INDEX IF NOT EXISTS log_rollups_status_time ON "
    "log_status_route_rollups_5m(organization_id,status,bucket_start)",
    "CREATE INDEX IF NOT EXISTS log_rollups_scope_time ON "
    "log_status_route_rollups_5m(organization_id,project_id,environment_id,service_id,bucket_"
    "start,status)",
};

// The rollup rows of projected logs, as the rebuild folds them: the select
// list and WHERE clause (signal first, then the canonical status), and the
// grouping. Buckets are computed on whole seconds: SQLite reads fractions
// only to the millisecond and would round 10:04:59.9995 up into the next
// bucket, so the fraction is cut off first.
constexpr const char* kFoldedRows =
    "SELECT "
    "organization_id,project_id,environment_id,service_id,CAST(unixepoch(substr(timestamp,1,19))/"
    "300 AS INTEGER)*300,CAST(json_extract(attributes_json,'$.\"http.status_code\"') AS "
    "INTEGER),COALESCE(CAST(json_extract(attributes_json,'$.\"http.route\"') AS TEXT),''),CASE "
    "WHEN json_type(attributes_json,'$.\"http.route\"') IS NULL THEN 0 ELSE 1 "
    "END,COUNT(*),SUM(64+LENGTH(project_id)+LENGTH(environment_id)+LENGTH(service_id)+LENGTH("
    "source_id)+LENGTH(stream_id)+LENGTH(signal)+LENGTH(timestamp)+LENGTH(name)+COALESCE(LENGTH("
    "severity),0)+COALESCE(LENGTH(body),0)+COALESCE(LENGTH(trace_id),0)+COALESCE(LENGTH(span_id),"
    "0)+COALESCE(LENGTH(correlation_id),0)+LENGTH(attributes_json))"
    " FROM observations WHERE signal=? AND "
    "printf('%d',CAST(json_extract(attributes_json,'$.\"http.status_code\"') AS "
    "INTEGER))=json_extract(attributes_json,'$.\"http.status_code\"') AND "
    "CAST(json_extract(attributes_json,'$.\"http.status_code\"') AS INTEGER) BETWEEN 100 AND "
    "999";
// Kept apart from kFoldedRows so that a caller can add conditions to the WHERE clause before the
// grouping. The expressions repeat those of the select list; one changed alone would group rows by
// something other than the key they are stored under.
constexpr const char* kFoldedGroups =
    " GROUP BY "
    "organization_id,project_id,environment_id,service_id,CAST(unixepoch(substr(timestamp,1,19))/"
    "300 AS INTEGER)*300,CAST(json_extract(attributes_json,'$.\"http.status_code\"') AS "
    "INTEGER),COALESCE(CAST(json_extract(attributes_json,'$.\"http.route\"') AS TEXT),''),CASE "
    "WHEN json_type(attributes_json,'$.\"http.route\"') IS NULL THEN 0 ELSE 1 END";

// The column list follows the order of the select list in kFoldedRows. One parameter stays open,
// the signal, which the caller binds at index 1.
std::string BackfillStatement() {
  return std::string(
             "INSERT INTO "
             "log_status_route_rollups_5m(organization_id,project_id,environment_id,service_id,"
             "bucket_start,status,route,route_present,observation_count,scanned_bytes) ") +
         kFoldedRows + kFoldedGroups;
}

// Holds the part of the table's primary key that varies within a batch; the scope is the same for
// all its records. The defaulted comparison covers all four fields, so an absent and an empty
// route make two groups.
struct LogRollupKey {
  int64_t bucket;
  int64_t status;
  bool route_present;
  std::string route;
  auto operator<=>(const LogRollupKey&) const = default;
};

struct LogRollupTotals {
  int64_t count = 0;
  int64_t bytes = 0;
};

}  // namespace

// Agrees with the SQL condition in kFoldedRows, which turns the cast number back into text and
// compares it with the original. "404" gives 4*100+0*10+4=404, while "0404" fails on its length
// and "044" on its first digit.
std::optional<int64_t> CountedLogStatus(const model::Observation& observation) {
  auto it = observation.attributes.find("http.status_code");
  if (it == observation.attributes.end()) return std::nullopt;
  const std::string& text = it->second;
  if (text.size() != 3 || text[0] < '1' || text[0] > '9') return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

// Sizes are in bytes, so a two-byte character adds 2. The timestamp and the attributes come in as
// stored text and as the length of the stored JSON, because the record itself holds them in
// another form.
int64_t ProjectedObservationBytes(const model::Scope& scope, const model::Batch& batch,
                                  const model::Observation& observation,
                                  std::string_view stored_timestamp, size_t attributes_json_bytes) {
  size_t total = 64 + scope.project_id.size() + scope.environment_id.size() +
                 scope.service_id.size() + batch.source_id.size() + batch.stream_id.size() +
                 batch.signal.size() + stored_timestamp.size() + observation.name.size() +
                 observation.severity.size() + observation.body.size() +
                 observation.trace_id.size() + observation.span_id.size() +
                 observation.correlation_id.size() + attributes_json_bytes;
  return static_cast<int64_t>(total);
}

// Takes the write lock at the start, so no other writer can come between reading the version and
// rebuilding. Commit is reached only when every step has succeeded. At version 1 the rows are left
// as they are.
base::Status EnsureLogRollups(const base::Context& ctx, base::SqliteDb& db) {
  auto tx = db.BeginImmediate(ctx);
  if (!tx) return Fail(base::Wrap("begin log rollup migration", tx.error()));
  if (auto s = ExecSchemaStatements(ctx, db, kSchemaStatements, "migrate log rollups"); !s) {
    return s;
  }
  // The index is on observations, so that table must exist before this runs.
  if (auto s = db.Exec(std::string("CREATE INDEX IF NOT EXISTS ") + kUnheldStatusIndex +
                           " ON observations(signal,timestamp) WHERE " + kUnheldStatusCondition,
                       ctx);
      !s) {
    return Fail(base::Wrap("migrate log rollups", s.error()));
  }
  auto version = ReadSchemaState(ctx, db, "SELECT version FROM log_rollup_state WHERE id=1",
                                 "read log rollup migration state");
  if (!version) return Fail(version.error());
  // The CHECK above allows 0 and 1, but CREATE TABLE IF NOT EXISTS leaves an existing table with
  // its own constraints, so a higher version can still be read here. It is refused before any row
  // is cleared.
  if (*version >= 2) return Fail("unsupported log rollup version");
  if (*version == 0) {
    // The backfill is a plain INSERT, so rows left in the table would either conflict with it or
    // stay behind as stale counts.
    if (!db.Exec("DELETE FROM log_status_route_rollups_5m", ctx)) {
      return Fail("clear incomplete log rollup migration");
    }
    if (!db.Exec("DELETE FROM log_rollup_segments", ctx)) {
      return Fail("clear incomplete log rollup ledger");
    }
    {
      auto st = db.Prepare(BackfillStatement());
      if (!st || !st->BindText(1, model::kSignalLogs) || !st->Run(ctx)) {
        return Fail("backfill log rollups");
      }
    }
    // Without these digests, projecting a backfilled segment again would add its logs a second
    // time. DISTINCT is needed because many observations share a segment. There is no status
    // condition, so segments without a counted log are recorded too.
    if (!db.Exec("INSERT INTO log_rollup_segments(segment_digest) SELECT DISTINCT segment_digest "
                 "FROM observations WHERE signal='logs'",
                 ctx)) {
      return Fail("record backfilled log rollup segments");
    }
    // Comes last, in the same transaction as the rows and the ledger, so version 1 is never
    // committed without them.
    if (!db.Exec("UPDATE log_rollup_state SET version=1 WHERE id=1 AND version=0", ctx)) {
      return Fail("activate log rollup migration");
    }
  }
  if (auto s = tx->Commit(); !s) return Fail("commit log rollup migration");
  return Ok();
}

base::Status ProjectLogRollups(const base::Context& ctx, base::SqliteDb& db,
                               std::string_view digest, const std::vector<int64_t>& bytes,
                               const model::Scope& scope, const model::Batch& batch) {
  if (batch.signal != model::kSignalLogs) return Ok();
  // The loop below reads bytes[i] for record i, so the lengths must match. Checked before the
  // ledger is written.
  if (bytes.size() != batch.records.size()) {
    return Fail(Refused("log projection byte evidence is incomplete"));
  }
  {
    // The insert doubles as the test for a repeat: no changed row means the digest was there and
    // its logs are already counted. The digest is written before the counts, so if a later step
    // fails the caller must roll back, or the segment would be skipped next time with nothing
    // counted.
    auto st = db.Prepare("INSERT OR IGNORE INTO log_rollup_segments(segment_digest) VALUES(?)");
    if (!st || !st->BindText(1, digest) || !st->Run(ctx)) return Fail("record log rollup segment");
    if (db.Changes() == 0) return Ok();
  }
  std::map<LogRollupKey, LogRollupTotals> groups;
  for (size_t i = 0; i < batch.records.size(); ++i) {
    const model::Observation& record = batch.records[i];
    const std::optional<int64_t> status = CountedLogStatus(record);
    if (!status) continue;
    // Must use the same width as the 300 seconds in the SQL. 05:04:59.999999999 goes to the
    // 05:00:00 bucket.
    const int64_t bucket = record.timestamp.TruncateFromEpoch(5 * base::kMinute).Unix();
    auto route = record.attributes.find("http.route");
    const bool present = route != record.attributes.end();
    LogRollupKey key{bucket, *status, present, present ? route->second : std::string()};
    auto it = groups.find(key);
    if (it == groups.end()) {
      // Tested only for a new key: a batch may fill exactly 5000 groups and go on adding to them,
      // and the 5001st distinct key fails the whole batch.
      if (groups.size() >= kMaxLogRollupGroups) {
        return Fail(Refused(base::Sprintf("log batch exceeds %d rollup groups",
                                          static_cast<int>(kMaxLogRollupGroups))));
      }
      it = groups.emplace(std::move(key), LogRollupTotals{}).first;
    }
    // Must come before the range check, where subtracting a negative size from the maximum would
    // itself overflow.
    if (bytes[i] < 0) return Fail(Refused("log projection byte evidence is invalid"));
    // Compares by subtraction so that the check cannot overflow: with a total of max-10, a size of
    // 10 still fits and 11 is refused.
    if (it->second.count == kMaxInt64 || it->second.bytes > kMaxInt64 - bytes[i]) {
      return Fail(Refused("log rollup count exceeds integer range"));
    }
    ++it->second.count;
    it->second.bytes += bytes[i];
  }
  // Adds to a row already stored for the key: 3 logs there and 2 here give 5. A sum past the
  // 64-bit range becomes a real in SQLite, which the typeof checks of the table reject.
  auto st = db.Prepare(
      "INSERT INTO "
      "log_status_route_rollups_5m(organization_id,project_id,environment_id,service_id,bucket_"
      "start,status,route,route_present,observation_count,scanned_bytes) "
      "VALUES(?,?,?,?,?,?,?,?,?,?) ON "
      "CONFLICT(organization_id,project_id,environment_id,service_id,bucket_start,status,route,"
      "route_present) DO UPDATE SET "
      "observation_count=log_status_route_rollups_5m.observation_count+excluded.observation_"
      "count,scanned_bytes=log_status_route_rollups_5m.scanned_bytes+excluded.scanned_bytes");
  if (!st) return Fail("merge log rollup");
  for (const auto& [key, totals] : groups) {
    if (!base::BindArgs(*st, {scope.organization_id, scope.project_id, scope.environment_id,
                              scope.service_id, key.bucket, key.status, key.route,
                              key.route_present ? 1 : 0, totals.count, totals.bytes}) ||
        !st->Run(ctx)) {
      return Fail("merge log rollup");
    }
  }
  return Ok();
}

// Folds the leaving logs with the rebuild's own SQL, so they are found under the keys they were
// counted by; the logs must still be in observations. The ledger is not touched, so projecting
// their segment again does not bring them back.
base::Result<int64_t> SubtractLogsFromRollups(const base::Context& ctx, base::SqliteDb& db,
                                              std::string_view organization_id, base::Time from,
                                              base::Time to) {
  struct Folded {
    std::string project_id, environment_id, service_id, route;
    int64_t bucket = 0, status = 0, route_present = 0, count = 0, bytes = 0;
  };
  std::vector<Folded> folded;
  {
    auto st = db.Prepare(std::string(kFoldedRows) +
                         " AND organization_id=? AND timestamp>=? AND timestamp<?" + kFoldedGroups);
    const std::string from_text = from.UTC().FormatStorage();
    const std::string to_text = to.UTC().FormatStorage();
    if (!st || !base::BindArgs(*st, {model::kSignalLogs, organization_id, from_text, to_text})) {
      return Fail("read logs leaving the log rollups");
    }
    while (true) {
      auto row = st->Step(ctx);
      if (!row) return Fail(base::Wrap("read logs leaving the log rollups", row.error()));
      if (!*row) break;
      // Follows the field order of Folded, not that of the select list, hence column 6 before 4
      // and 5. Column 0 is the organization, already fixed by the condition.
      folded.push_back({st->ColumnText(1), st->ColumnText(2), st->ColumnText(3), st->ColumnText(6),
                        st->ColumnInt64(4), st->ColumnInt64(5), st->ColumnInt64(7),
                        st->ColumnInt64(8), st->ColumnInt64(9)});
    }
  }
  // These are all eight columns of the primary key, so each statement below touches at most one
  // row.
  constexpr const char* kKey =
      " WHERE organization_id=? AND project_id=? AND environment_id=? AND service_id=? AND "
      "bucket_start=? AND status=? AND route=? AND route_present=?";
  int64_t removed = 0;
  const std::string org(organization_id);
  // A row left with no logs goes; the others lose what left them.
  auto gone = db.Prepare(std::string("DELETE FROM log_status_route_rollups_5m") + kKey +
                         " AND observation_count<=?");
  // The byte total stops at 0 because the table refuses a negative one. The count needs no such
  // limit, since this runs only after the DELETE found no row with that few logs.
  auto less = db.Prepare(
      std::string("UPDATE log_status_route_rollups_5m SET observation_count=observation_count-?,"
                  "scanned_bytes=MAX(0,scanned_bytes-?)") +
      kKey);
  if (!gone || !less) return Fail("subtract expired logs from the log rollups");
  for (const Folded& f : folded) {
    // Tried first, because an update down to 0 would break the table's observation_count > 0
    // check. For a row of 5 logs, losing 5 deletes it, while losing 2 passes on to the update and
    // leaves 3.
    if (!base::BindArgs(*gone, {org, f.project_id, f.environment_id, f.service_id, f.bucket,
                                f.status, f.route, f.route_present, f.count}) ||
        !gone->Run(ctx)) {
      return Fail("subtract expired logs from the log rollups");
    }
    if (db.Changes() > 0) {
      ++removed;
      continue;
    }
    if (!base::BindArgs(*less, {f.count, f.bytes, org, f.project_id, f.environment_id, f.service_id,
                                f.bucket, f.status, f.route, f.route_present}) ||
        !less->Run(ctx)) {
      return Fail("subtract expired logs from the log rollups");
    }
  }
  return removed;
}

}  // namespace skelmir::storage
