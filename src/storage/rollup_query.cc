// Metric rollup queries: summaries answered from the five-minute metric
// rollup rows, with the head of a window (from its start up to its first
// whole bucket) read from the projected values.

#include "storage/rollup_query.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "base/json_reader.h"
#include "base/numbers.h"
#include "base/sqlite.h"
#include "query/errors.h"
#include "query/match.h"
#include "schema/descriptor.h"
#include "storage/metric_rollup.h"
#include "storage/query_records.h"
#include "storage/result_shaping.h"
#include "storage/rollup_limits.h"

namespace skelmir::storage {
namespace {

constexpr int64_t kMaxCount = INT64_MAX;
constexpr base::Duration kRollupBucket = 5 * base::kMinute;

using BinList = std::vector<std::pair<int64_t, int64_t>>;

struct RollupAggregate {
  int64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  // Bins of every merged row, appended in row order and combined once at
  // the end: far cheaper than a tree insert per bin per row.
  BinList bins;
};

// Reads the canonical histogram text, `[{"bucket":B,"count":C},...]` as the
// rollups write it, without a general JSON parse; any other text goes
// through the strict decoder, so both accept exactly the same histograms.
base::Result<BinList> ReadHistogram(std::string_view text) {
  BinList out;
  auto fallback = [&]() -> base::Result<BinList> {
    auto bins = DecodeHistogram(text);
    if (!bins) return base::Fail(bins.error());
    return BinList(bins->begin(), bins->end());
  };
  auto number = [](std::string_view& in, int64_t& value) {
    bool negative = false;
    if (!in.empty() && in[0] == '-') {
      negative = true;
      in.remove_prefix(1);
    }
    if (in.empty() || in[0] < '0' || in[0] > '9' ||
        (in[0] == '0' && in.size() > 1 && in[1] >= '0' && in[1] <= '9')) {
      return false;
    }
    uint64_t v = 0;
    size_t digits = 0;
    while (!in.empty() && in[0] >= '0' && in[0] <= '9') {
      if (++digits > 18) return false;  // the strict decoder judges long numbers
      v = v * 10 + static_cast<uint64_t>(in[0] - '0');
      in.remove_prefix(1);
    }
    value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
  };
  auto literal = [](std::string_view& in, std::string_view word) {
    if (!in.starts_with(word)) return false;
    in.remove_prefix(word.size());
    return true;
  };
  if (text.size() < 2 || text.size() > kMaxHistogramBytes) return fallback();
  std::string_view in = text;
  if (!literal(in, "[")) return fallback();
  while (true) {
    int64_t bucket = 0;
    int64_t count = 0;
    if (!literal(in, "{\"bucket\":") || !number(in, bucket) || !literal(in, ",\"count\":") ||
        !number(in, count) || !literal(in, "}")) {
      return fallback();
    }
    if (count < 1 || (!out.empty() && bucket <= out.back().first) ||
        out.size() >= kMaxHistogramBins) {
      return fallback();
    }
    out.emplace_back(bucket, count);
    if (literal(in, ",")) continue;
    if (literal(in, "]") && in.empty()) return out;
    return fallback();
  }
}

// Combines the appended bins of an aggregate by index.
base::Result<HistogramBins> CombineBins(const BinList& bins) {
  HistogramBins out;
  for (const auto& [b, n] : bins) {
    int64_t& slot = out[b];
    if (slot > INT64_MAX - n) return base::Fail("metric histogram count exceeds numeric range");
    slot += n;
  }
  return out;
}

struct RollupGroup {
  std::string key;
  std::vector<Cell> values;
  std::vector<RollupAggregate> aggregates;
};

// The names the query's filters require (`name == …`): rows of any other
// name cannot match, so they are not read at all.
std::vector<std::string> RequiredNames(const query::AST& ast) {
  std::vector<std::string> names;
  for (const query::Filter& f : ast.filters) {
    if (f.op == "==" && !f.value.empty() && query::CanonicalField(f.field) == "name") {
      names.push_back(f.value);
    }
  }
  return names;
}

// The FROM clause, the scope, name and window conditions shared by the
// estimate and the query. With a required name the rows are read through
// the name index, only the named metric's. A window takes its whole buckets
// only: the bucket that holds its start holds values from before it too,
// and the head of the window in it is read from the projected values
// (HeadSelection).
void AppendRollupSelection(std::string& sql, std::vector<SqlValue>& args, const query::Scope& scope,
                           const query::AST& ast, base::Time now) {
  const std::vector<std::string> names = RequiredNames(ast);
  sql += names.empty() ? " FROM metric_rollups_5m"
                       : " FROM metric_rollups_5m INDEXED BY metric_rollups_name";
  sql += " WHERE organization_id=?";
  args.push_back(scope.organization_id);
  for (const std::string& name : names) {
    sql += " AND name=?";
    args.push_back(name);
  }
  AppendScopeConditions(sql, args, scope, "");
  if (ast.window > 0) {
    // The log rollups' window bounds serve the metric rollups alike.
    const LogRollupWindow window = LogRollupWindowStart(now, ast);
    sql += " AND bucket_start>=?";
    args.push_back(MetricRollupBucket(base::Time::Unix(window.first_bucket, 0)));
  }
}

// The projected values of the window's head, from its start up to its
// first whole bucket (at most five minutes), in the projection's columns;
// nullopt without a window or when it starts on a bucket.
std::optional<ProjectionStatement> HeadSelection(const query::Scope& scope, const query::AST& ast,
                                                 base::Time now) {
  if (ast.window <= 0) return std::nullopt;
  const LogRollupWindow window = LogRollupWindowStart(now, ast);
  if (window.start.Unix() >= window.first_bucket) return std::nullopt;
  const std::vector<std::string> names = RequiredNames(ast);
  ProjectionStatement out;
  out.sql = std::string("SELECT ") + kProjectedColumns + " FROM observations o INDEXED BY " +
            (names.empty() ? "observations_signal_time" : "observations_name") +
            " WHERE o.organization_id=? AND o.signal=?";
  out.args.push_back(scope.organization_id);
  out.args.push_back(std::string(model::kSignalMetrics));
  for (const std::string& name : names) {
    out.sql += " AND o.name=?";
    out.args.push_back(name);
  }
  AppendScopeConditions(out.sql, out.args, scope, "o.");
  out.sql += " AND o.timestamp>=? AND o.timestamp<?";
  out.args.push_back(window.start.FormatStorage());
  out.args.push_back(base::Time::Unix(window.first_bucket, 0).FormatStorage());
  return out;
}

// Steps the head's rows, each decoded with the fields `fields` names and
// handed to `each`. Errors: the statement's through QueryExecutionError,
// "read organization projection" for a row that does not decode (the budget
// error once the deadline has passed), and those of `each`.
base::Status ForEachHeadRow(const base::Context& deadline, base::SqliteDb& db,
                            const ProjectionStatement& head, const RecordFields& fields,
                            const std::function<base::Status(ScannedRecord&)>& each) {
  auto st = db.Prepare(head.sql);
  if (!st) return base::Fail(QueryExecutionError(deadline, st.error()));
  if (auto s = BindSqlValues(*st, head.args); !s) {
    return base::Fail(QueryExecutionError(deadline, s.error()));
  }
  while (true) {
    auto row = st->Step(deadline);
    if (!row) return base::Fail(QueryExecutionError(deadline, row.error()));
    if (!*row) return base::Ok();
    auto scanned = ScanProjectedFields(*st, fields);
    if (!scanned) {
      if (deadline.Done()) return base::Fail(query::ErrBudgetExceeded);
      return base::Fail("read organization projection");
    }
    if (auto s = each(*scanned); !s) return s;
  }
}

Cell RollupAggregateValue(std::string_view function, const RollupAggregate& a,
                          const HistogramBins& bins) {
  if (function == "count") return std::to_string(a.count);
  if (a.count == 0) return std::nullopt;
  if (function == "avg") return base::FormatG(a.sum / static_cast<double>(a.count));
  if (function == "sum") return base::FormatG(a.sum);
  if (function == "min") return base::FormatG(a.min);
  if (function == "max") return base::FormatG(a.max);
  const std::optional<double> q = PercentileFraction(function);
  if (!q) return std::nullopt;
  auto v = HistogramPercentile(bins, *q);
  if (!v) return std::nullopt;
  return base::FormatG(*v);
}

base::Result<std::shared_ptr<const Attributes>> ReadDimensions(std::string_view text) {
  static const std::shared_ptr<const Attributes> kNone = std::make_shared<const Attributes>();
  if (text == "{}") return kNone;
  auto doc = base::JsonDocument::Parse(text);
  if (!doc || doc->root().type() != base::JsonType::kObject) {
    return base::Fail("metric rollup dimensions are invalid");
  }
  auto out = std::make_shared<Attributes>();
  size_t members = 0;
  auto s = doc->root().ForEachMember(
      [&](std::string_view key, const base::JsonValue& v) -> base::Status {
        auto value = v.GetString();
        if (!value || ++members > kMaxMetricRollupDimensions) return base::Fail("invalid");
        (*out)[std::string(key)] = std::string(*value);
        return base::Ok();
      });
  if (!s) return base::Fail("metric rollup dimensions are invalid");
  return std::shared_ptr<const Attributes>(std::move(out));
}

}  // namespace

bool MetricRollupDimensionAvailable(std::string_view field, const query::Registry* registry) {
  const std::string_view canonical = query::CanonicalField(field);
  if (canonical == "name" || canonical == "project.id" || canonical == "service.id" ||
      canonical == "environment.id") {
    return true;
  }
  const query::ResolvedDescriptor r =
      query::ResolveDescriptor(model::kSignalMetrics, canonical, registry);
  return !r.unknown && r.descriptor.retention == schema::kRetentionMetric &&
         r.descriptor.sensitivity != schema::kSensitivitySensitive &&
         r.descriptor.cardinality != schema::kCardinalityHigh;
}

bool MetricRollupQueryEligible(const query::Registry* registry, const query::AST& ast) {
  if (ast.signal != model::kSignalMetrics || !ast.summary) return false;
  if (ast.bucket != 0 && (ast.bucket < kRollupBucket || ast.bucket % kRollupBucket != 0)) {
    return false;
  }
  for (const query::Aggregate& a : ast.summary->aggregates) {
    if (a.function != "count" && query::CanonicalField(a.field) != "value") return false;
  }
  auto dimension = [&](std::string_view field) {
    static constexpr std::string_view kExcluded[] = {"body",      "value",     "span_id",
                                                     "severity",  "trace_id",  "source.id",
                                                     "stream.id", "timestamp", "correlation_id"};
    const std::string_view canonical = query::CanonicalField(field);
    for (std::string_view excluded : kExcluded) {
      if (canonical == excluded) return false;
    }
    return MetricRollupDimensionAvailable(canonical, registry);
  };
  for (const query::Filter& f : ast.filters) {
    if (!dimension(f.field)) return false;
  }
  for (const std::string& g : ast.summary->group_by) {
    if (!dimension(g)) return false;
  }
  return true;
}

base::Result<int64_t> EstimateMetricRollupBytes(const base::Context& ctx, base::SqliteDb* db,
                                                base::Time now, const query::Scope& scope,
                                                const query::AST& ast) {
  if (db == nullptr) return 0;
  std::string sql =
      "SELECT COALESCE(SUM(192+LENGTH(name)+LENGTH(attributes_json)+LENGTH(histogram_json)),0)";
  std::vector<SqlValue> args;
  AppendRollupSelection(sql, args, scope, ast, now);
  auto st = db->Prepare(sql);
  if (!st || !BindSqlValues(*st, args)) return base::Fail("estimate metric rollup scan");
  auto row = st->Step(ctx);
  if (!row || !*row || st->ColumnInt64(0) < 0) return base::Fail("estimate metric rollup scan");
  int64_t estimate = st->ColumnInt64(0);
  // The head's projected values, by the scan size each adds.
  const std::optional<ProjectionStatement> head = HeadSelection(scope, ast, now);
  if (!head) return estimate;
  auto s = ForEachHeadRow(ctx, *db, *head, RecordFields{}, [&](ScannedRecord& r) -> base::Status {
    if (estimate > kMaxCount - r.scan_bytes) return base::Fail("overflow");
    estimate += r.scan_bytes;
    return base::Ok();
  });
  if (!s) return base::Fail("estimate metric rollup scan");
  return estimate;
}

namespace {

// The bytes a text adds to an estimate summed with SQLite's LENGTH(): its
// characters before the first NUL, a UTF-8 lead byte (0xC0 and up) counting
// together with the continuation bytes after it. Plain ASCII, the usual
// case, is its size.
int64_t SqlTextLength(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // A high bit anywhere, or a zero byte (the classic test: a byte whose
  // value minus one borrows into its high bit while that bit was clear).
  uint64_t flagged = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    flagged |= word | ((word - kOnes) & ~word);
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    flagged |= c == 0 ? 0x80 : c;
  }
  if ((flagged & kHighs) == 0) return static_cast<int64_t>(text.size());
  int64_t n = 0;
  i = 0;
  while (i < text.size() && text[i] != '\0') {
    ++n;
    if (static_cast<unsigned char>(text[i++]) >= 0xc0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return n;
}

// What one read of the rollup rows found: the planner's estimate summed
// over every selected row (as the estimate statement sums it), and how the
// answer ended.
struct RollupRead {
  int64_t estimate = 0;
  // The sum passed the numeric range.
  bool estimate_overflow = false;
  // Not every selected row was read, so the estimate is incomplete.
  bool estimate_incomplete = false;
  // A bucket held more rows than the read orders itself.
  bool bucket_too_large = false;
  base::Status status;
};

// Dimension texts decoded once per query: a series' text repeats in every
// bucket it has. Holds a small, fixed amount of text at most.
class DimensionCache {
 public:
  base::Result<std::shared_ptr<const Attributes>> Read(std::string_view text) {
    auto it = decoded_.find(text);
    if (it != decoded_.end()) return it->second;
    auto read = ReadDimensions(text);
    if (!read) return base::Fail(read.error());
    if (text.size() <= kMaxBytes - held_bytes_) {
      held_bytes_ += text.size();
      decoded_.emplace(std::string(text), *read);
    }
    return *read;
  }

 private:
  static constexpr size_t kMaxBytes = 64 * 1024;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const Attributes>, Hash, std::equal_to<>>
      decoded_;
  size_t held_bytes_ = 0;
};

// One rollup row as read, held until the rest of its bucket has been read.
struct PendingRow {
  std::string project_id;
  std::string environment_id;
  std::string service_id;
  std::string name;
  std::string dimensions_digest;
  std::string attributes_json;
  std::string histogram_json;  // only when percentiles read it
  int64_t sample_count = 0;
  int64_t value_count = 0;
  double value_sum = 0;
  double value_min = 0;
  double value_max = 0;
  double last_value = 0;
  int64_t scan_bytes = 0;
};

// The order of the rows within one bucket: the rollups' key after the
// bucket, as SQLite orders texts.
bool PendingBefore(const PendingRow& a, const PendingRow& b) {
  return std::tie(a.project_id, a.environment_id, a.service_id, a.name, a.dimensions_digest) <
         std::tie(b.project_id, b.environment_id, b.service_id, b.name, b.dimensions_digest);
}

// Folds rollup rows, in the rollups' order, into the summary groups of a
// query.
class RollupFolder {
 public:
  RollupFolder(const query::Registry* registry, const query::AST& ast,
               const query::Budget& budget, query::Result& result)
      : ast_(ast),
        summary_(*ast.summary),
        budget_(budget),
        result_(result),
        matcher_(ast, registry),
        percentiles_(std::any_of(summary_.aggregates.begin(), summary_.aggregates.end(),
                                 [](const query::Aggregate& a) {
                                   return PercentileFraction(a.function).has_value();
                                 })) {}

  // Histograms are decoded only for percentiles.
  bool percentiles() const { return percentiles_; }

  base::Status Fold(std::string_view bucket_start, PendingRow& row) {
    query::Statistics& stats = result_.stats;
    if (stats.scanned_rows == kMaxCount) return base::Fail(query::ErrBudgetExceeded);
    ++stats.scanned_rows;
    if (row.scan_bytes > budget_.max_scanned_bytes - stats.scanned_bytes) {
      return base::Fail(query::ErrBudgetExceeded);
    }
    stats.scanned_bytes += row.scan_bytes;
    // The rows come bucket by bucket: the bucket's time and window text are
    // worked out once per bucket.
    if (bucket_text_.empty() || bucket_start != bucket_text_) {
      auto bucket = base::ParseRFC3339(bucket_start);
      if (!bucket) return base::Fail("metric rollup projection is invalid");
      bucket_text_ = bucket_start;
      bucket_time_ = bucket->UTC();
      if (ast_.bucket > 0) {
        auto text = bucket_time_.Truncate(ast_.bucket).FormatRFC3339Nano();
        window_text_ = text ? Cell(*text) : std::nullopt;
      }
    }
    if (row.sample_count <= 0 || row.value_count <= 0 || row.value_count > row.sample_count ||
        !std::isfinite(row.value_sum) || !std::isfinite(row.value_min) ||
        !std::isfinite(row.value_max) || !std::isfinite(row.last_value)) {
      return base::Fail("metric rollup projection is invalid");
    }
    auto dimensions = dimensions_.Read(row.attributes_json);
    if (!dimensions) return base::Fail(dimensions.error());
    ProjectedRecord record;
    record.project_id = std::move(row.project_id);
    record.environment_id = std::move(row.environment_id);
    record.service_id = std::move(row.service_id);
    record.name = std::move(row.name);
    record.timestamp = bucket_time_;
    record.value = row.last_value;
    record.attributes = std::move(*dimensions);
    auto matched = matcher_.Matches([&](std::string_view field) { return record.Field(field); });
    if (!matched) return base::Fail(matched.error());
    if (!*matched) return base::Ok();
    if (stats.matched_rows == kMaxCount) return base::Fail(query::ErrBudgetExceeded);
    ++stats.matched_rows;
    BinList bins;
    if (percentiles_) {
      auto histogram = ReadHistogram(row.histogram_json);
      if (!histogram) return base::Fail(histogram.error());
      bins = std::move(*histogram);
    }

    std::vector<Cell> values;
    if (ast_.bucket > 0) values.push_back(window_text_);
    for (const std::string& field : summary_.group_by) {
      const query::Column& c = result_.columns[values.size()];
      Cell text = record.Field(field);
      values.push_back(text ? CanonicalResultValue(*text, c.type) : std::nullopt);
    }
    return Merge(std::move(values), row.sample_count, row.value_count, row.value_sum, row.value_min,
                 row.value_max, bins);
  }

  // Folds one projected value of the window's head, judged and grouped as
  // the projection route judges and groups its records.
  base::Status FoldValue(const ScannedRecord& scanned) {
    query::Statistics& stats = result_.stats;
    if (stats.scanned_rows == kMaxCount ||
        scanned.scan_bytes > budget_.max_scanned_bytes - stats.scanned_bytes) {
      return base::Fail(query::ErrBudgetExceeded);
    }
    ++stats.scanned_rows;
    stats.scanned_bytes += scanned.scan_bytes;
    const ProjectedRecord& record = scanned.record;
    auto matched = matcher_.Matches([&](std::string_view field) { return record.Field(field); });
    if (!matched) return base::Fail(matched.error());
    if (!*matched) return base::Ok();
    if (stats.matched_rows == kMaxCount) return base::Fail(query::ErrBudgetExceeded);
    ++stats.matched_rows;
    std::vector<Cell> values;
    if (ast_.bucket > 0) {
      auto text = record.timestamp.UTC().Truncate(ast_.bucket).FormatRFC3339Nano();
      values.push_back(text ? Cell(*text) : std::nullopt);
    }
    for (const std::string& field : summary_.group_by) {
      const query::Column& c = result_.columns[values.size()];
      Cell text = record.Field(field);
      values.push_back(text ? CanonicalResultValue(*text, c.type) : std::nullopt);
    }
    // A value that is missing or not finite counts for count() alone, as
    // the projection route skips it in every other aggregate.
    if (!record.value || !std::isfinite(*record.value)) {
      return Merge(std::move(values), 1, 0, 0, 0, 0, {});
    }
    const double v = *record.value;
    BinList bins;
    if (percentiles_) bins.emplace_back(MetricHistogramBucket(v), 1);
    return Merge(std::move(values), 1, 1, v, v, v, bins);
  }

  // The groups as result rows, in ascending order of their keys.
  base::Status Finish() {
    std::sort(groups_.begin(), groups_.end(),
              [](const RollupGroup& a, const RollupGroup& b) { return a.key < b.key; });
    result_.rows.clear();
    for (RollupGroup& group : groups_) {
      query::Row row;
      row.values = std::move(group.values);
      for (size_t i = 0; i < summary_.aggregates.size(); ++i) {
        auto bins = CombineBins(group.aggregates[i].bins);
        if (!bins) return base::Fail(bins.error());
        row.values.push_back(
            RollupAggregateValue(summary_.aggregates[i].function, group.aggregates[i], *bins));
      }
      result_.rows.push_back(std::move(row));
    }
    return base::Ok();
  }

 private:
  // Adds values folded together (a rollup row's, or one value's) to the
  // group of `values`: `sample_count` to counts, the other figures to every
  // other aggregate when `value_count` is positive.
  base::Status Merge(std::vector<Cell> values, int64_t sample_count, int64_t value_count,
                     double sum, double min, double max, const BinList& bins) {
    query::Statistics& stats = result_.stats;
    const size_t aggregates = summary_.aggregates.size();
    std::string key = GroupKey(values);
    auto it = index_.find(key);
    size_t g = 0;
    if (it == index_.end()) {
      const int64_t charge =
          static_cast<int64_t>(key.size() + 16 * values.size() + 96 * aggregates);
      if (charge > budget_.max_memory_bytes - used_) return base::Fail(query::ErrBudgetExceeded);
      used_ += charge;
      g = groups_.size();
      index_.emplace(key, g);
      groups_.push_back(
          {std::move(key), std::move(values), std::vector<RollupAggregate>(aggregates)});
    } else {
      g = it->second;
    }
    RollupGroup& group = groups_[g];
    for (size_t i = 0; i < aggregates; ++i) {
      const std::string& function = summary_.aggregates[i].function;
      RollupAggregate& a = group.aggregates[i];
      if (function == "count") {
        if (a.count > kMaxCount - sample_count) {
          return base::Fail("metric rollup count exceeds numeric range");
        }
        a.count += sample_count;
        continue;
      }
      if (value_count == 0) continue;
      if (a.count == 0) {
        a.min = min;
        a.max = max;
      } else {
        a.min = std::min(a.min, min);
        a.max = std::max(a.max, max);
      }
      if (a.count > kMaxCount - value_count) {
        return base::Fail("metric rollup count exceeds numeric range");
      }
      a.count += value_count;
      a.sum += sum;
      if (!std::isfinite(a.sum)) return base::Fail("metric rollup sum exceeds numeric range");
      if (PercentileFraction(function)) {
        stats.approximate = true;
        const int64_t charge = 24 * static_cast<int64_t>(bins.size());
        if (charge > budget_.max_memory_bytes - used_) {
          return base::Fail(query::ErrBudgetExceeded);
        }
        used_ += charge;
        a.bins.insert(a.bins.end(), bins.begin(), bins.end());
      }
    }
    return base::Ok();
  }

  const query::AST& ast_;
  const query::Summary& summary_;
  const query::Budget& budget_;
  query::Result& result_;
  const query::FilterMatcher matcher_;
  const bool percentiles_;
  std::vector<RollupGroup> groups_;
  std::unordered_map<std::string, size_t> index_;
  int64_t used_ = 0;
  DimensionCache dimensions_;
  std::string bucket_text_;
  base::Time bucket_time_;
  Cell window_text_;
};

// The rows of one bucket held for ordering at most (their scan bytes); a
// larger bucket has SQLite order every row instead.
constexpr int64_t kMaxPendingBytes = 256 * 1024;

// Reads the rollup rows in the rollups' order (newest bucket first, then
// the key) and folds them, then the projected values of the window's head.
// SQLite hands the rows out newest bucket first, and each bucket is put in
// key order here; with `sql_order` SQLite orders every row itself. Without
// `sql_order`, a bucket too large to hold ends the read with
// `bucket_too_large`. Once folding fails, the remaining rows are still
// read for the estimate.
RollupRead ReadMetricRollups(const base::Context& deadline, base::SqliteDb& db,
                             const query::Registry* registry, const query::AST& ast,
                             const query::Scope& scope, const query::Budget& budget,
                             base::Time now, bool sql_order, query::Result& result) {
  RollupRead read;
  auto fail = [&read](base::Error e) {
    read.estimate_incomplete = true;
    read.status = base::Fail(std::move(e));
    return std::move(read);
  };
  std::string sql =
      "SELECT project_id,environment_id,service_id,bucket_start,name,attributes_json,"
      "sample_count,value_count,value_sum,value_min,value_max,last_value,last_timestamp,"
      "histogram_json,dimensions_digest";
  std::vector<SqlValue> args;
  AppendRollupSelection(sql, args, scope, ast, now);
  sql += sql_order ? " ORDER BY bucket_start DESC,project_id,environment_id,service_id,name,"
                     "dimensions_digest"
                   : " ORDER BY bucket_start DESC";
  const std::optional<ProjectionStatement> head = HeadSelection(scope, ast, now);
  // One snapshot for the rollup rows and the head's values, which the
  // projector writes in one transaction.
  std::optional<base::Transaction> snapshot;
  if (head) {
    auto begun = db.Begin(deadline);
    if (!begun) return fail(QueryExecutionError(deadline, begun.error()));
    snapshot.emplace(std::move(*begun));
  }
  auto st = db.Prepare(sql);
  if (!st) return fail(QueryExecutionError(deadline, st.error()));
  if (auto s = BindSqlValues(*st, args); !s) return fail(QueryExecutionError(deadline, s.error()));

  // Every selected row counts in the estimate, also those read after the
  // answer has failed: the planner's refusal comes before any other error.
  auto add_estimate = [&read](int64_t bytes) {
    if (read.estimate > kMaxCount - bytes) {
      read.estimate_overflow = true;
    } else {
      read.estimate += bytes;
    }
  };

  RollupFolder folder(registry, ast, budget, result);
  base::Status folded = base::Ok();
  std::vector<PendingRow> pending;
  std::string pending_bucket;
  int64_t pending_bytes = 0;
  std::vector<PendingRow*> order;
  auto fold_pending = [&]() -> base::Status {
    order.clear();
    for (PendingRow& row : pending) order.push_back(&row);
    if (!sql_order) {
      std::sort(order.begin(), order.end(),
                [](const PendingRow* a, const PendingRow* b) { return PendingBefore(*a, *b); });
    }
    for (PendingRow* row : order) {
      if (auto s = folder.Fold(pending_bucket, *row); !s) return s;
    }
    pending.clear();
    pending_bytes = 0;
    return base::Ok();
  };
  while (true) {
    auto row = st->Step(deadline);
    if (!row) return fail(folded ? QueryExecutionError(deadline, row.error()) : folded.error());
    if (!*row) break;
    const std::string_view bucket_start = st->ColumnTextView(3);
    const std::string_view name = st->ColumnTextView(4);
    const std::string_view attributes_json = st->ColumnTextView(5);
    const std::string_view histogram_json = st->ColumnTextView(13);
    add_estimate(192 + SqlTextLength(name) + SqlTextLength(attributes_json) +
                 SqlTextLength(histogram_json));
    if (!folded) continue;
    if (!pending.empty() && bucket_start != pending_bucket) {
      if (folded = fold_pending(); !folded) continue;
    }
    if (pending.empty()) pending_bucket = bucket_start;
    PendingRow& held = pending.emplace_back();
    held.project_id = st->ColumnTextView(0);
    held.environment_id = st->ColumnTextView(1);
    held.service_id = st->ColumnTextView(2);
    held.name = name;
    held.attributes_json = attributes_json;
    if (folder.percentiles()) held.histogram_json = histogram_json;
    held.sample_count = st->ColumnInt64(6);
    held.value_count = st->ColumnInt64(7);
    held.value_sum = st->ColumnDouble(8);
    held.value_min = st->ColumnDouble(9);
    held.value_max = st->ColumnDouble(10);
    held.last_value = st->ColumnDouble(11);
    held.scan_bytes =
        192 + static_cast<int64_t>(held.project_id.size() + held.environment_id.size() +
                                   held.service_id.size() + bucket_start.size() + name.size() +
                                   attributes_json.size() + st->ColumnTextView(12).size() +
                                   histogram_json.size());
    if (sql_order) {
      folded = fold_pending();
      continue;
    }
    held.dimensions_digest = st->ColumnTextView(14);
    pending_bytes += held.scan_bytes;
    if (pending_bytes > kMaxPendingBytes) {
      read.bucket_too_large = true;
      return read;
    }
  }
  if (folded) folded = fold_pending();
  if (head) {
    auto s = ForEachHeadRow(deadline, db, *head, SummaryRecordFields(ast),
                            [&](ScannedRecord& value) -> base::Status {
                              add_estimate(value.scan_bytes);
                              if (folded) folded = folder.FoldValue(value);
                              return base::Ok();
                            });
    if (!s) return fail(folded ? s.error() : folded.error());
  }
  read.status = folded ? folder.Finish() : folded;
  return read;
}

}  // namespace

base::Result<query::Result> QueryMetricRollupRoute(const base::Context& ctx, base::SqliteDb& db,
                                                   const query::Registry* registry,
                                                   const query::AST& ast,
                                                   const query::Scope& scope,
                                                   const query::Budget& budget, base::Time now) {
  // Everything planning decides but the estimate is settled first; a query
  // refused here is planned again with its estimate, which may refuse it
  // first.
  auto plan = query::Plan(scope, ast, registry, 0, budget);
  auto started = plan ? StartQueryResult(registry, ast, std::move(*plan))
                      : base::Result<query::Result>(base::Fail(plan.error()));
  if (!started) {
    auto estimate = EstimateMetricRollupBytes(ctx, &db, now, scope, ast);
    if (!estimate) return base::Fail(estimate.error());
    if (auto replanned = query::Plan(scope, ast, registry, *estimate, budget); !replanned) {
      return base::Fail(replanned.error());
    }
    return base::Fail(started.error());
  }
  query::Result result = std::move(*started);
  for (std::string& source : result.explain.projected_sources) source += "/rollup:5m";
  const QueryDeadline query_deadline(ctx, budget.max_duration);
  const auto start = std::chrono::steady_clock::now();
  const query::Result prepared = result;
  RollupRead read = ReadMetricRollups(query_deadline.context(), db, registry, ast, scope, budget,
                                      now, /*sql_order=*/false, result);
  if (read.bucket_too_large) {
    result = prepared;
    read = ReadMetricRollups(query_deadline.context(), db, registry, ast, scope, budget, now,
                             /*sql_order=*/true, result);
  }
  if (read.estimate_overflow) return base::Fail("estimate metric rollup scan");
  if (read.estimate_incomplete) return base::Fail(read.status.error());
  if (read.estimate > budget.max_scanned_bytes) {
    auto refused = query::Plan(scope, ast, registry, read.estimate, budget);
    if (!refused) return base::Fail(refused.error());
  }
  if (!read.status) return base::Fail(read.status.error());
  result.explain.estimated_scan_bytes = read.estimate;
  if (auto s = SortLimitAndTime(result, ast, start); !s) return base::Fail(s.error());
  return result;
}

}  // namespace skelmir::storage
