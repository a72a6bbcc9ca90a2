// Metric rollup queries: summaries answered from the five-minute metric
// rollup rows.

#include "storage/rollup_query.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "base/json_reader.h"
#include "base/numbers.h"
#include "base/sqlite.h"
#include "query/errors.h"
#include "query/match.h"
#include "schema/descriptor.h"
#include "storage/metric_rollup.h"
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
// the name index, only the named metric's.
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
    sql += " AND bucket_start>=?";
    args.push_back(MetricRollupBucket(now.UTC().Add(-ast.window)));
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
  return st->ColumnInt64(0);
}

base::Status QueryMetricRollups(const base::Context& ctx, base::SqliteDb& db,
                                const query::Registry* registry, const query::AST& ast,
                                const query::Scope& scope, const query::Budget& budget,
                                base::Time now, query::Result& result) {
  const QueryDeadline query_deadline(ctx, budget.max_duration);
  const base::Context& deadline = query_deadline.context();
  const auto start = std::chrono::steady_clock::now();
  std::string sql =
      "SELECT project_id,environment_id,service_id,bucket_start,name,attributes_json,"
      "sample_count,value_count,value_sum,value_min,value_max,last_value,last_timestamp,"
      "histogram_json";
  std::vector<SqlValue> args;
  AppendRollupSelection(sql, args, scope, ast, now);
  sql += " ORDER BY bucket_start DESC,project_id,environment_id,service_id,name,dimensions_digest";
  auto st = db.Prepare(sql);
  if (!st) return base::Fail(QueryExecutionError(deadline, st.error()));
  if (auto s = BindSqlValues(*st, args); !s) {
    return base::Fail(QueryExecutionError(deadline, s.error()));
  }

  const query::Summary& summary = *ast.summary;
  const size_t aggregates = summary.aggregates.size();
  const query::FilterMatcher matcher(ast, registry);
  // Histograms are decoded only for percentiles.
  const bool percentiles = std::any_of(
      summary.aggregates.begin(), summary.aggregates.end(),
      [](const query::Aggregate& a) { return PercentileFraction(a.function).has_value(); });
  query::Statistics& stats = result.stats;
  std::vector<RollupGroup> groups;
  std::unordered_map<std::string, size_t> index;
  int64_t used = 0;
  while (true) {
    auto row = st->Step(deadline);
    if (!row) return base::Fail(QueryExecutionError(deadline, row.error()));
    if (!*row) break;
    ProjectedRecord record;
    record.project_id = st->ColumnText(0);
    record.environment_id = st->ColumnText(1);
    record.service_id = st->ColumnText(2);
    const std::string bucket_start = st->ColumnText(3);
    record.name = st->ColumnText(4);
    const std::string attributes_json = st->ColumnText(5);
    const int64_t sample_count = st->ColumnInt64(6);
    const int64_t value_count = st->ColumnInt64(7);
    const double value_sum = st->ColumnDouble(8);
    const double value_min = st->ColumnDouble(9);
    const double value_max = st->ColumnDouble(10);
    const double last_value = st->ColumnDouble(11);
    const std::string last_timestamp = st->ColumnText(12);
    const std::string histogram_json = st->ColumnText(13);

    if (stats.scanned_rows == kMaxCount) return base::Fail(query::ErrBudgetExceeded);
    ++stats.scanned_rows;
    const int64_t row_bytes =
        192 + static_cast<int64_t>(record.project_id.size() + record.environment_id.size() +
                                   record.service_id.size() + bucket_start.size() +
                                   record.name.size() + attributes_json.size() +
                                   last_timestamp.size() + histogram_json.size());
    if (row_bytes > budget.max_scanned_bytes - stats.scanned_bytes) {
      return base::Fail(query::ErrBudgetExceeded);
    }
    stats.scanned_bytes += row_bytes;

    auto bucket = base::ParseRFC3339(bucket_start);
    if (!bucket || sample_count <= 0 || value_count <= 0 || value_count > sample_count ||
        !std::isfinite(value_sum) || !std::isfinite(value_min) || !std::isfinite(value_max) ||
        !std::isfinite(last_value)) {
      return base::Fail("metric rollup projection is invalid");
    }
    auto dimensions = ReadDimensions(attributes_json);
    if (!dimensions) return base::Fail(dimensions.error());
    record.timestamp = bucket->UTC();
    record.value = last_value;
    record.attributes = std::move(*dimensions);
    auto matched = matcher.Matches([&](std::string_view field) { return record.Field(field); });
    if (!matched) return base::Fail(matched.error());
    if (!*matched) continue;
    if (stats.matched_rows == kMaxCount) return base::Fail(query::ErrBudgetExceeded);
    ++stats.matched_rows;
    BinList bins;
    if (percentiles) {
      auto read = ReadHistogram(histogram_json);
      if (!read) return base::Fail(read.error());
      bins = std::move(*read);
    }

    std::vector<Cell> values;
    if (ast.bucket > 0) {
      auto text = record.timestamp.Truncate(ast.bucket).FormatRFC3339Nano();
      values.push_back(text ? Cell(*text) : std::nullopt);
    }
    for (const std::string& field : summary.group_by) {
      const query::Column& c = result.columns[values.size()];
      Cell text = record.Field(field);
      values.push_back(text ? CanonicalResultValue(*text, c.type) : std::nullopt);
    }
    std::string key = GroupKey(values);
    auto it = index.find(key);
    size_t g = 0;
    if (it == index.end()) {
      const int64_t charge =
          static_cast<int64_t>(key.size() + 16 * values.size() + 96 * aggregates);
      if (charge > budget.max_memory_bytes - used) return base::Fail(query::ErrBudgetExceeded);
      used += charge;
      g = groups.size();
      index.emplace(key, g);
      groups.push_back(
          {std::move(key), std::move(values), std::vector<RollupAggregate>(aggregates)});
    } else {
      g = it->second;
    }
    RollupGroup& group = groups[g];
    for (size_t i = 0; i < aggregates; ++i) {
      const std::string& function = summary.aggregates[i].function;
      RollupAggregate& a = group.aggregates[i];
      if (function == "count") {
        if (a.count > kMaxCount - sample_count) {
          return base::Fail("metric rollup count exceeds numeric range");
        }
        a.count += sample_count;
        continue;
      }
      if (a.count == 0) {
        a.min = value_min;
        a.max = value_max;
      } else {
        a.min = std::min(a.min, value_min);
        a.max = std::max(a.max, value_max);
      }
      if (a.count > kMaxCount - value_count) {
        return base::Fail("metric rollup count exceeds numeric range");
      }
      a.count += value_count;
      a.sum += value_sum;
      if (!std::isfinite(a.sum)) return base::Fail("metric rollup sum exceeds numeric range");
      if (PercentileFraction(function)) {
        stats.approximate = true;
        const int64_t charge = 24 * static_cast<int64_t>(bins.size());
        if (charge > budget.max_memory_bytes - used) return base::Fail(query::ErrBudgetExceeded);
        used += charge;
        a.bins.insert(a.bins.end(), bins.begin(), bins.end());
      }
    }
  }
  std::sort(groups.begin(), groups.end(),
            [](const RollupGroup& a, const RollupGroup& b) { return a.key < b.key; });
  result.rows.clear();
  for (RollupGroup& group : groups) {
    query::Row row;
    row.values = std::move(group.values);
    for (size_t i = 0; i < aggregates; ++i) {
      auto bins = CombineBins(group.aggregates[i].bins);
      if (!bins) return base::Fail(bins.error());
      row.values.push_back(
          RollupAggregateValue(summary.aggregates[i].function, group.aggregates[i], *bins));
    }
    result.rows.push_back(std::move(row));
  }
  return SortLimitAndTime(result, ast, start);
}

}  // namespace skelmir::storage
