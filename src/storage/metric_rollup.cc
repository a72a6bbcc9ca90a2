/*
 * Folds single metric observations into five-minute rows holding counts, sum, extremes, the latest
 * value and a logarithmic histogram, so percentiles can be estimated without the raw values. New
 * batches and replays of stored observations take the same path: group in memory, add values one
 * by one, then read, combine and upsert the stored row. Because that last step adds to what is
 * stored, a ledger of segment digests and the clearing of old rows before a replay keep values
 * from being counted twice. A version row marks the first replay as done, and a per-field record
 * tells from which bucket a dimension is present.
 */
#include "storage/metric_rollup.h"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sqlite_args.h"
#include "storage/projection_db.h"
#include "storage/projection_versions.h"
#include "storage/rollup_limits.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

// Counts are tested as stored > kMaxInt64 - added before the addition, because signed overflow is
// undefined and could not be detected afterwards.
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Run by both EnsureMetricRollups and RefoldMetricRollups, possibly on a database that already has
// the tables, so each statement must stay harmless when repeated. The state table is held to the
// single row id=1, which starts at version 0, meaning the backfill is still to be done. The
// primary key of metric_rollups_5m is also the conflict target of the upsert in RollupMerger, so
// the two column lists must change together.
constexpr const char* kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS storage_projection_state ("
    "id INTEGER PRIMARY KEY CHECK(id=1),"
    "metric_rollup_version INTEGER NOT NULL CHECK(metric_rollup_version BETWEEN 0 AND 1),"
    "base_index_version INTEGER NOT NULL DEFAULT 0 CHECK(base_index_version BETWEEN 0 AND 1))",
    "INSERT OR IGNORE INTO storage_projection_state(id,metric_rollup_version) VALUES(1,0)",
    "CREATE TABLE IF NOT EXISTS metric_rollups_5m ("
    "organization_id TEXT NOT NULL,"
    "project_id TEXT NOT NULL,"
    "environment_id TEXT NOT NULL,"
    "service_id TEXT NOT NULL,"
    "bucket_start TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "dimensions_digest TEXT NOT NULL,"
    "attributes_json TEXT NOT NULL,"
    "sample_count INTEGER NOT NULL CHECK(sample_count > 0),"
    "value_count INTEGER NOT NULL CHECK(value_count > 0),"
    "value_sum REAL NOT NULL,"
    "value_min REAL NOT NULL,"
    "value_max REAL NOT NULL,"
    "last_value REAL NOT NULL,"
    "last_timestamp TEXT NOT NULL,"
    "histogram_json TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,project_id,environment_id,service_id,bucket_start,name,"
    "dimensions_digest))",
    "CREATE TABLE IF NOT EXISTS metric_rollup_segments (segment_digest TEXT PRIMARY KEY)",
    "CREATE INDEX IF NOT EXISTS metric_rollups_time ON metric_rollups_5m(organization_id,"
    "bucket_start)",
    "CREATE INDEX IF NOT EXISTS metric_rollups_scope ON metric_rollups_5m(organization_id,"
    "project_id,environment_id,service_id,bucket_start)",
    "CREATE INDEX IF NOT EXISTS metric_rollups_name ON metric_rollups_5m(organization_id,name,"
    "bucket_start)",
    // Per dimension field, the first bucket whose rollups carry it when the
    // rollups before that bucket were folded without it.
    "CREATE TABLE IF NOT EXISTS metric_rollup_dimensions (field TEXT PRIMARY KEY,"
    "carried_from TEXT NOT NULL)",
};

// The text becomes part of the group key and is compared byte for byte with the stored
// attributes_json, so equal dimensions must give equal text. Sorting the keys ensures that, and
// both the backfill and the live path encode through here.
base::Result<std::string> EncodeDimensions(const std::map<std::string, std::string>& dimensions,
                                           const char* failure) {
  std::string json;
  base::JsonWriter writer(json);
  writer.SortedStringMap(dimensions);
  if (!writer.status()) return Fail(Refused(failure));
  return json;
}

// Merges groups into metric_rollups_5m through statements prepared once.
class RollupMerger {
 public:
  // The column order of the SELECT is fixed by the numeric indexes in Merge: 0 is attributes_json,
  // 1 and 2 the counts, 3 to 5 sum, min and max, 6 and 7 the last value and its time, 8 the
  // histogram.
  static base::Result<RollupMerger> Prepare(base::SqliteDb& db) {
    auto read = db.Prepare(
        "SELECT attributes_json,sample_count,value_count,value_sum,value_min,value_max,last_"
        "value,last_timestamp,histogram_json FROM metric_rollups_5m WHERE organization_id=? AND "
        "project_id=? AND environment_id=? AND service_id=? AND bucket_start=? AND name=? AND "
        "dimensions_digest=?");
    if (!read) return Fail("read metric rollup");
    // The update replaces totals with the excluded values instead of adding to them, since Merge
    // has already combined both sides. The closing WHERE leaves a row untouched if its dimensions
    // differ from the incoming ones, the same case Merge reports as a digest collision.
    auto write = db.Prepare(
        "INSERT INTO "
        "metric_rollups_5m(organization_id,project_id,environment_id,service_id,bucket_start,name,"
        "dimensions_digest,attributes_json,sample_count,value_count,value_sum,value_min,value_max,"
        "last_value,last_timestamp,histogram_json) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON "
        "CONFLICT(organization_id,project_id,environment_id,service_id,bucket_start,name,"
        "dimensions_digest) DO UPDATE SET "
        "sample_count=excluded.sample_count,value_count=excluded.value_count,value_sum=excluded."
        "value_sum,value_min=excluded.value_min,value_max=excluded.value_max,last_value=excluded."
        "last_value,last_timestamp=excluded.last_timestamp,histogram_json=excluded.histogram_json "
        "WHERE metric_rollups_5m.attributes_json=excluded.attributes_json");
    if (!write) return Fail("store metric rollup");
    return RollupMerger(std::move(*read), std::move(*write));
  }

  // Reads the stored row for the group's key, combines it with the group and writes the result
  // back. Merging is additive and not repeatable: passing the same group twice doubles its counts
  // and sum, so callers must clear rows or consult the segment ledger first. Problems with the
  // data or its limits are wrapped in Refused, while SQL failures are returned plainly.
  base::Status Merge(const base::Context& ctx, std::string_view organization_id,
                     const MetricRollup& group) {
    // Starting from a copy of the group means that a key with no stored row is simply written as
    // it came.
    MetricRollup merged = group;
    read_.Reset();
    if (!base::BindArgs(read_, {organization_id, group.project_id, group.environment_id,
                                group.service_id, group.bucket, group.name,
                                group.dimensions_digest})) {
      return Fail("read metric rollup");
    }
    auto row = read_.Step(ctx);
    if (!row) return Fail("read metric rollup");
    if (*row) {
      // Rows are found by digest, not by the dimensions themselves, so equal digests with
      // different dimensions would otherwise blend two separate series.
      if (read_.ColumnText(0) != group.dimensions_json) {
        return Fail(Refused("metric rollup dimension digest collision"));
      }
      auto bins = DecodeHistogram(read_.ColumnText(8));
      if (!bins) return Fail(Refused(bins.error().message()));
      const int64_t samples = read_.ColumnInt64(1);
      const int64_t values = read_.ColumnInt64(2);
      // For example, a stored count of kMaxInt64 - 2 accepts a group of 2 but refuses one of 3.
      if (samples > kMaxInt64 - group.sample_count || values > kMaxInt64 - group.value_count) {
        return Fail(Refused("metric rollup count exceeds numeric range"));
      }
      merged.sample_count = samples + group.sample_count;
      merged.value_count = values + group.value_count;
      merged.sum = read_.ColumnDouble(3) + group.sum;
      if (!std::isfinite(merged.sum)) {
        return Fail(Refused("metric rollup sum exceeds numeric range"));
      }
      merged.min = std::min(read_.ColumnDouble(4), group.min);
      merged.max = std::max(read_.ColumnDouble(5), group.max);
      // Only a strictly later stored time keeps the stored value. On a tie the incoming group
      // wins, matching AddMetricValue, where the value added later replaces one with the same
      // timestamp. A replay split over several flushes therefore ends with the same last value as
      // an unsplit one.
      if (group.last_timestamp < read_.ColumnText(7)) {
        merged.last_value = read_.ColumnDouble(6);
        merged.last_timestamp = read_.ColumnText(7);
      }
      // Indexing creates a missing bin with count 0, so new and existing bins take the same path.
      // Stored {45:2} merged with {45:1, 50:3} gives {45:3, 50:3}.
      for (const auto& [index, count] : group.bins) {
        int64_t& slot = (*bins)[index];
        if (slot > kMaxInt64 - count) {
          return Fail(Refused("metric histogram count exceeds numeric range"));
        }
        slot += count;
      }
      merged.bins = std::move(*bins);
    }
    // All columns have been copied out by now; the read is reset before the write so that no open
    // cursor remains on the row about to be changed.
    read_.Reset();
    auto histogram = EncodeHistogram(merged.bins);
    if (!histogram) return Fail(Refused(histogram.error().message()));
    if (!base::BindArgs(write_, {organization_id, merged.project_id, merged.environment_id,
                                 merged.service_id, merged.bucket, merged.name,
                                 merged.dimensions_digest, merged.dimensions_json,
                                 merged.sample_count, merged.value_count, merged.sum, merged.min,
                                 merged.max, merged.last_value, merged.last_timestamp,
                                 *histogram}) ||
        !write_.Run(ctx)) {
      return Fail("store metric rollup");
    }
    return Ok();
  }

 private:
  RollupMerger(base::Statement read, base::Statement write)
      : read_(std::move(read)), write_(std::move(write)) {}
  base::Statement read_;
  base::Statement write_;
};

// Flushes a backfill collection keyed "<organization>\0<group key>", in
// ascending key order.
base::Status FlushMetricRollups(const base::Context& ctx, RollupMerger& merger,
                                std::map<std::string, MetricRollup>& groups) {
  for (const auto& [key, group] : groups) {
    const size_t cut = key.find('\0');
    if (cut == std::string::npos || cut == 0) return Fail("metric rollup migration key is invalid");
    if (auto s = merger.Merge(ctx, std::string_view(key).substr(0, cut), group); !s) return s;
  }
  groups.clear();
  return Ok();
}

// Replays all stored metric observations into the rollups in time order. It adds to whatever rows
// exist, so the caller must already have removed every rollup in the buckets that the observations
// cover. Any unreadable row aborts the whole replay instead of being skipped.
base::Status BackfillMetricRollups(const base::Context& ctx, base::SqliteDb& db,
                                   const query::Registry* registry) {
  auto merger = RollupMerger::Prepare(db);
  if (!merger) return Fail(merger.error());
  // Timestamp comes first so that the rows of a bucket arrive together and can be flushed when the
  // bucket changes. The remaining columns give rows with equal timestamps a settled order, which
  // matters because the last of them supplies last_value.
  auto st = db.Prepare(
      "SELECT organization_id,project_id,environment_id,service_id,timestamp,name,value,"
      "attributes_json FROM observations WHERE signal=? ORDER BY timestamp,organization_id,"
      "project_id,environment_id,service_id,name,attributes_json");
  if (!st) return Fail("read metrics for rollup migration");
  if (!st->BindText(1, model::kSignalMetrics)) return Fail("read metrics for rollup migration");
  std::map<std::string, MetricRollup> groups;
  std::string previous_bucket;
  while (true) {
    auto row = st->Step(ctx);
    if (!row) return Fail("read metric rollup migration rows");
    if (!*row) break;
    auto timestamp = base::ParseRFC3339(st->ColumnText(4));
    const double value = st->ColumnDouble(6);
    // The NULL test is needed besides the range test because SQLite reads a NULL column as 0.0,
    // which would pass as a real sample.
    if (!timestamp || st->IsNull(6) || !std::isfinite(value) ||
        std::fabs(value) > kMaxMetricRollupMagnitude) {
      return Fail("metric rollup migration row is invalid");
    }
    std::map<std::string, std::string> attributes;
    {
      auto doc = base::JsonDocument::Parse(st->ColumnText(7));
      if (!doc) return Fail("metric rollup migration dimensions are invalid");
      // A JSON null counts as no attributes. Otherwise the root must be an object, and a single
      // member that is not a string fails the replay.
      if (!doc->root().IsNull()) {
        auto s = doc->root().ForEachMember(
            [&](std::string_view key, const base::JsonValue& v) -> base::Status {
              auto text = v.GetString();
              if (!text) return Fail(text.error());
              attributes[std::string(key)] = std::string(*text);
              return Ok();
            });
        if (!s) return Fail("metric rollup migration dimensions are invalid");
      }
    }
    auto dimensions = RetainedMetricDimensions(attributes, registry);
    if (!dimensions) return Fail(dimensions.error());
    auto json = EncodeDimensions(*dimensions, "encode metric rollup migration dimensions");
    if (!json) return Fail(json.error());
    const std::string bucket = MetricRollupBucket(*timestamp);
    // Flushing at each change of bucket limits the map to one bucket's groups. The first row has
    // no previous bucket and so triggers nothing.
    if (!previous_bucket.empty() && bucket != previous_bucket) {
      if (auto s = FlushMetricRollups(ctx, *merger, groups); !s) return s;
    }
    previous_bucket = bucket;
    const std::string organization = st->ColumnText(0);
    const std::string project = st->ColumnText(1);
    const std::string environment = st->ColumnText(2);
    const std::string service = st->ColumnText(3);
    const std::string name = st->ColumnText(5);
    auto [group_key, digest] = MetricRollupKey(project, environment, service, bucket, name, *json);
    // The organization is put in front because MetricRollupKey does not receive it; without it,
    // groups of two organizations with otherwise equal keys would fall together.
    auto [it, created] = groups.try_emplace(organization + '\0' + group_key);
    if (created) {
      it->second = MetricRollup{bucket, project, environment, service, name, digest, *json};
    }
    AddMetricValue(it->second, *timestamp, value);
    // Reaching the cap in the middle of a bucket loses nothing: later rows of that bucket start
    // new groups, which Merge adds to the rows just stored.
    if (groups.size() >= kMaxMetricRollupGroups) {
      if (auto s = FlushMetricRollups(ctx, *merger, groups); !s) return s;
    }
  }
  // The last bucket has no successor to trigger its flush, so it is written here.
  return FlushMetricRollups(ctx, *merger, groups);
}

}  // namespace

// Maps a value to a signed bin on a logarithmic scale with 64 steps per unit of log1p. For 1,
// log1p gives 0.693, times 64 is 44.4, rounded 44, plus one is bin 45; -1 goes to bin -45. The
// added one reserves bin 0 for exact zero, so a tiny value such as 0.001 lands in bin 1 and keeps
// its sign.
int64_t MetricHistogramBucket(double value) {
  if (value == 0) return 0;
  const int64_t rank = static_cast<int64_t>(std::round(std::log1p(std::fabs(value)) * 64)) + 1;
  return value < 0 ? -rank : rank;
}

// Inverse of MetricHistogramBucket up to rounding: bin 45 gives expm1(44/64), about 0.989, for an
// original 1. Bins 1 and -1 both come back as zero magnitude. Stored histograms hold only bin
// numbers, so changing the scale in either function would alter the meaning of existing rows.
double MetricHistogramValue(int64_t bucket) {
  if (bucket == 0) return 0;
  const double magnitude = std::expm1(static_cast<double>(std::llabs(bucket) - 1) / 64);
  return bucket < 0 ? -magnitude : magnitude;
}

// Applies the same bin, count and size limits as DecodeHistogram, so that a histogram is refused
// when written and not first when read back. Two bins are stored as
// [{"bucket":45,"count":2},{"bucket":50,"count":1}].
base::Result<std::string> EncodeHistogram(const HistogramBins& bins) {
  if (bins.empty() || bins.size() > kMaxHistogramBins) {
    return Fail("metric histogram bin count is invalid");
  }
  std::string out;
  base::JsonWriter writer(out);
  writer.BeginArray();
  for (const auto& [index, count] : bins) {
    if (count < 1) return Fail("metric histogram count is invalid");
    writer.BeginObject();
    writer.IntMember("bucket", index);
    writer.IntMember("count", count);
    writer.EndObject();
  }
  writer.EndArray();
  if (!writer.status() || out.size() > kMaxHistogramBytes) {
    return Fail("metric histogram encoding exceeds limit");
  }
  return out;
}

base::Result<HistogramBins> DecodeHistogram(std::string_view text) {
  const auto invalid = [] { return Fail("metric histogram encoding is invalid"); };
  if (text.size() < 2 || text.size() > kMaxHistogramBytes) return invalid();
  auto doc = base::JsonDocument::Parse(text);
  if (!doc) return invalid();
  auto entries = doc->root().GetArray();
  if (!entries || entries->empty() || entries->size() > kMaxHistogramBins) return invalid();
  HistogramBins bins;
  std::optional<int64_t> previous;
  for (const base::JsonValue& entry : *entries) {
    std::optional<int64_t> index;
    std::optional<int64_t> count;
    auto s = base::ReadJsonObject(entry, {{"bucket", base::JsonInto(&index)},
                                          {"count", base::JsonInto(&count)}});
    // Bins must be strictly ascending, which also rules out duplicates: 45 followed by 45 is
    // rejected, not summed. It is also what makes the insertion hint at the end correct.
    if (!s || !index || !count || *count < 1 || (previous && *index <= *previous)) {
      return invalid();
    }
    previous = index;
    bins.emplace_hint(bins.end(), *index, *count);
  }
  return bins;
}

// Returns the representative value of the bin that holds the requested rank, so the answer is an
// estimate, not an observed sample. No result is given for empty bins, a count below one, a total
// beyond int64, or a q above 1 whose rank exceeds the total.
std::optional<double> HistogramPercentile(const HistogramBins& bins, double q) {
  if (bins.empty()) return std::nullopt;
  int64_t total = 0;
  for (const auto& [index, count] : bins) {
    if (count < 1 || total > kMaxInt64 - count) return std::nullopt;
    total += count;
  }
  // With bins {45:1, 50:3} and q 0.5 the rank is ceil(4 * 0.5) = 2; the running count is 1 after
  // bin 45 and 4 after bin 50, so bin 50 answers. A q of 0 gives rank 0 and selects the first bin.
  const double rank = std::ceil(static_cast<double>(total) * q);
  int64_t running = 0;
  for (const auto& [index, count] : bins) {
    running += count;
    if (static_cast<double>(running) >= rank) return MetricHistogramValue(index);
  }
  return std::nullopt;
}

void AddMetricValue(MetricRollup& group, base::Time timestamp, double value) {
  // Min and max hold nothing meaningful before the first value; without this flag a group of only
  // positive values could keep a minimum of 0.
  const bool first = group.value_count == 0;
  ++group.sample_count;
  ++group.value_count;
  group.sum += value;
  if (first || value < group.min) group.min = value;
  if (first || value > group.max) group.max = value;
  // The stored form (nine fraction digits) orders like the instants it
  // names, so the greatest text is the latest value.
  std::string text = timestamp.UTC().FormatStorage();
  if (group.last_timestamp.empty() || text >= group.last_timestamp) {
    group.last_timestamp = std::move(text);
    group.last_value = value;
  }
  ++group.bins[MetricHistogramBucket(value)];
}

// Creates the tables and, at version 0, builds the rollups from the stored observations.
// Everything, including the step to version 1, happens in one transaction whose commit is reached
// only if each step succeeded. At version 1 only the schema statements run.
base::Status EnsureMetricRollups(const base::Context& ctx, base::SqliteDb& db) {
  // An immediate transaction takes SQLite's write lock before the version is read, so two
  // connections cannot both see 0 and both run the backfill.
  auto tx = db.BeginImmediate(ctx);
  if (!tx) return Fail(base::Wrap("begin metric rollup migration", tx.error()));
  if (auto s = ExecSchemaStatements(ctx, db, kSchemaStatements, "migrate metric rollups"); !s) {
    return s;
  }
  auto version = ReadSchemaState(
      ctx, db, "SELECT metric_rollup_version FROM storage_projection_state WHERE id=1",
      "read metric rollup migration state");
  if (!version) return Fail(version.error());
  if (*version == 0) {
    if (!db.Exec("DELETE FROM metric_rollups_5m", ctx)) {
      return Fail("clear incomplete metric rollup migration");
    }
    if (!db.Exec("DELETE FROM metric_rollup_segments", ctx)) {
      return Fail("clear incomplete metric rollup segment ledger");
    }
    auto active = ReadActiveProjection(ctx, db);
    if (!active) return Fail(active.error());
    if (auto s = BackfillMetricRollups(ctx, db, &active->registry); !s) return s;
    // Enters the replayed segments in the ledger, so that ProjectMetricRollups skips them if they
    // are handed in again. A plain INSERT suffices because the ledger was emptied above.
    if (!db.Exec("INSERT INTO metric_rollup_segments(segment_digest) SELECT DISTINCT "
                 "segment_digest FROM observations WHERE signal='metrics'",
                 ctx)) {
      return Fail("record backfilled metric rollup segments");
    }
    if (!db.Exec("UPDATE storage_projection_state SET metric_rollup_version=1 WHERE id=1", ctx)) {
      return Fail("complete metric rollup migration");
    }
  } else if (*version != 1) {
    return Fail("unsupported metric rollup projection version");
  }
  if (auto s = tx->Commit(); !s) return Fail(base::Wrap("commit metric rollup migration", s.error()));
  return Ok();
}

// Rebuilds the rollups that observations can still supply, using the registry of the active
// projection, and records from where `field` is carried. That registry must already retain the
// field, or the record would claim a dimension the rows lack. No transaction is opened here; the
// caller needs one around the call, since rows are deleted before they are rebuilt.
base::Status RefoldMetricRollups(const base::Context& ctx, base::SqliteDb& db,
                                 std::string_view field) {
  if (auto s = ExecSchemaStatements(ctx, db, kSchemaStatements, "migrate metric rollups"); !s) {
    return s;
  }
  // Rollups older than every projected metric cannot be folded again: they
  // stay as they are, and the field is carried only by the buckets after
  // the last of them.
  std::string from;
  {
    // MIN yields one row even when nothing matches, with NULL in it, so a missing row is an error
    // and NULL is the empty case. The same holds for the MAX queries below.
    auto st = db.Prepare("SELECT MIN(timestamp) FROM observations WHERE signal=?");
    if (!st || !st->BindText(1, model::kSignalMetrics)) return Fail("read first projected metric");
    auto row = st->Step(ctx);
    if (!row || !*row) return Fail("read first projected metric");
    if (!st->IsNull(0)) {
      auto first = base::ParseRFC3339(st->ColumnText(0));
      if (!first) return Fail("read first projected metric");
      from = MetricRollupBucket(*first);
    } else {
      // With no observations left, the start is set just past the last rollup: a last bucket of
      // 10:00 gives 10:05, so the delete below removes nothing.
      auto last = db.Prepare("SELECT MAX(bucket_start) FROM metric_rollups_5m");
      if (!last) return Fail("read last metric rollup");
      auto lrow = last->Step(ctx);
      if (!lrow || !*lrow) return Fail("read last metric rollup");
      if (!last->IsNull(0)) {
        auto bucket = base::ParseRFC3339(last->ColumnText(0));
        if (!bucket) return Fail("read last metric rollup");
        from = MetricRollupBucket(bucket->Add(5 * base::kMinute));
      }
    }
  }
  // The field is carried from just after the last bucket kept.
  std::string carried_from;
  // An empty start means there are neither observations nor rollups. Nothing needs clearing then,
  // and carried_from stays empty, which MetricRollupsCarry reads as carried everywhere.
  if (!from.empty()) {
    auto st = db.Prepare("SELECT MAX(bucket_start) FROM metric_rollups_5m WHERE bucket_start<?");
    if (!st || !st->BindText(1, from)) return Fail("read kept metric rollups");
    auto row = st->Step(ctx);
    if (!row || !*row) return Fail("read kept metric rollups");
    // If the first observation is at 10:12 and the last older rollup at 10:00, the rows from 10:10
    // on are rebuilt, the one at 10:00 stays, and carried_from becomes 10:05.
    if (!st->IsNull(0)) {
      auto kept = base::ParseRFC3339(st->ColumnText(0));
      if (!kept) return Fail("read kept metric rollups");
      carried_from = MetricRollupBucket(kept->Add(5 * base::kMinute));
    }
    auto clear = db.Prepare("DELETE FROM metric_rollups_5m WHERE bucket_start>=?");
    if (!clear || !clear->BindText(1, from) || !clear->Run(ctx)) {
      return Fail("clear metric rollups to fold again");
    }
  }
  auto active = ReadActiveProjection(ctx, db);
  if (!active) return Fail(active.error());
  if (auto s = BackfillMetricRollups(ctx, db, &active->registry); !s) return s;
  // Unlike in EnsureMetricRollups the ledger was not cleared, so digests already present have to
  // be ignored. Keeping them also preserves the entries of segments whose observations are gone.
  if (!db.Exec("INSERT OR IGNORE INTO metric_rollup_segments(segment_digest) SELECT DISTINCT "
               "segment_digest FROM observations WHERE signal='metrics'",
               ctx)) {
    return Fail("record refolded metric rollup segments");
  }
  auto st = db.Prepare(
      "INSERT INTO metric_rollup_dimensions(field,carried_from) VALUES(?,?) ON CONFLICT(field) "
      "DO UPDATE SET carried_from=excluded.carried_from");
  if (!st || !base::BindArgs(*st, {field, carried_from}) || !st->Run(ctx)) {
    return Fail("record metric rollup dimension");
  }
  return Ok();
}

// Tells whether rollups from window_start on can be relied on to include the field. A missing
// table, no record for the field, or an empty carried_from all mean that no rollups were kept
// without it, hence true.
base::Result<bool> MetricRollupsCarry(const base::Context& ctx, base::SqliteDb& db,
                                      std::string_view field, base::Time window_start) {
  auto table = db.Prepare(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
      "name='metric_rollup_dimensions')");
  if (!table) return Fail("read metric rollup dimensions");
  auto present = table->Step(ctx);
  if (!present || !*present) return Fail("read metric rollup dimensions");
  if (table->ColumnInt64(0) == 0) return true;
  auto st = db.Prepare("SELECT carried_from FROM metric_rollup_dimensions WHERE field=?");
  if (!st || !st->BindText(1, field)) return Fail("read metric rollup dimensions");
  auto row = st->Step(ctx);
  if (!row) return Fail("read metric rollup dimensions");
  if (!*row) return true;
  const std::string from = st->ColumnText(0);
  if (from.empty()) return true;
  // A zero start stands for a window without lower bound, which would reach the kept buckets that
  // lack the field.
  if (window_start.IsZero()) return false;
  // Bucket texts are compared as strings, which relies on their sorting in time order. With
  // carried_from 10:05, a window starting at 10:03 falls in bucket 10:00 and is refused, while one
  // starting at 10:07 is accepted.
  return MetricRollupBucket(window_start) >= from;
}

// Folds one batch into the rollups, at most once per segment digest. The digest is recorded before
// the rows are merged, so the caller must roll both back together on failure; a digest left behind
// would make a retry skip the segment.
base::Status ProjectMetricRollups(const base::Context& ctx, base::SqliteDb& db,
                                  std::string_view digest, const query::Registry* registry,
                                  const model::Scope& scope, const model::Batch& batch) {
  if (batch.signal != model::kSignalMetrics) return Ok();
  {
    auto st = db.Prepare("INSERT OR IGNORE INTO metric_rollup_segments(segment_digest) VALUES(?)");
    if (!st || !st->BindText(1, digest) || !st->Run(ctx)) {
      return Fail("record metric rollup segment");
    }
    // No change means the digest was already in the ledger and its values are already counted.
    // This must be asked directly after the insert, before another statement replaces the count.
    if (db.Changes() == 0) return Ok();
  }
  std::unordered_map<std::string, MetricRollup> groups;
  for (const model::Observation& record : batch.records) {
    auto dimensions = RetainedMetricDimensions(record.attributes, registry);
    if (!dimensions) return Fail(Refused(dimensions.error().message()));
    auto json = EncodeDimensions(*dimensions, "encode metric rollup dimensions");
    if (!json) return Fail(json.error());
    const std::string bucket = MetricRollupBucket(record.timestamp);
    auto [key, dimensions_digest] = MetricRollupKey(scope.project_id, scope.environment_id,
                                                    scope.service_id, bucket, record.name, *json);
    auto it = groups.find(key);
    if (it == groups.end()) {
      // The test runs only for a new key, so a batch may fill exactly kMaxMetricRollupGroups
      // groups. The backfill flushes at this limit, whereas a batch beyond it is refused before
      // any rollup row is written.
      if (groups.size() >= kMaxMetricRollupGroups) {
        return Fail(Refused(base::Sprintf("metric batch exceeds %d projected rollup groups",
                                          static_cast<int>(kMaxMetricRollupGroups))));
      }
      it = groups
               .emplace(std::move(key),
                        MetricRollup{bucket, scope.project_id, scope.environment_id,
                                     scope.service_id, record.name, std::move(dimensions_digest),
                                     std::move(*json)})
               .first;
    }
    // Every record has a value: the batch passed the rollup admission test.
    AddMetricValue(it->second, record.timestamp, record.value.value_or(0));
  }
  auto merger = RollupMerger::Prepare(db);
  if (!merger) return Fail(merger.error());
  // The map's arbitrary order does no harm, since each group has its own key and touches a
  // different row.
  for (const auto& [key, group] : groups) {
    if (auto s = merger->Merge(ctx, scope.organization_id, group); !s) return s;
  }
  return Ok();
}

}  // namespace skelmir::storage
