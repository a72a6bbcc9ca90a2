// Log count summaries: HTTP status counts per route answered from the log
// status and route rollups, with the head of the window before the first
// whole bucket counted from the projected observations.

#include <chrono>
#include <map>
#include <tuple>

#include "base/numbers.h"
#include "base/sqlite.h"
#include "query/errors.h"
#include "schema/descriptor.h"
#include "storage/result_shaping.h"
#include "storage/rollup_query.h"

namespace skelmir::storage {
namespace {

constexpr int64_t kMaxCount = INT64_MAX;
constexpr int64_t kBucketSeconds = 300;
constexpr base::Duration kRollupBucket = 5 * base::kMinute;

constexpr const char* kStatusExpr = "json_extract(o.attributes_json,'$.\"http.status_code\"')";
constexpr const char* kRouteExpr = "json_extract(o.attributes_json,'$.\"http.route\"')";
constexpr const char* kRoutePresentExpr =
    "CASE WHEN json_type(o.attributes_json,'$.\"http.route\"') IS NULL THEN 0 ELSE 1 END";
constexpr const char* kObservationBytes =
    "COALESCE(SUM(64+LENGTH(project_id)+LENGTH(environment_id)+LENGTH(service_id)+"
    "LENGTH(source_id)+LENGTH(stream_id)+LENGTH(signal)+LENGTH(timestamp)+LENGTH(name)+"
    "COALESCE(LENGTH(severity),0)+COALESCE(LENGTH(body),0)+COALESCE(LENGTH(trace_id),0)+"
    "COALESCE(LENGTH(span_id),0)+COALESCE(LENGTH(correlation_id),0)+LENGTH(attributes_json)),0)";

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Bucket, route present, route: absent routes sort before present ones.
using SummaryKey = std::tuple<int64_t, bool, std::string>;
struct SummaryValue {
  int64_t count = 0;
  int64_t bytes = 0;
};
using SummaryMap = std::map<SummaryKey, SummaryValue>;

base::Status ReadLogSummaryRows(const base::Context& ctx, base::Statement& st, bool bucketed,
                                SummaryMap& out) {
  while (true) {
    auto row = st.Step(ctx);
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Ok();
    int c = 0;
    int64_t bucket = 0;
    if (bucketed) {
      if (st.IsNull(c)) return base::Fail("read indexed log summary");
      bucket = st.ColumnInt64(c);
      ++c;
    }
    const bool route_null = st.IsNull(c);
    std::string route = st.ColumnText(c);
    const int64_t flag = st.ColumnInt64(c + 1);
    const int64_t count = st.ColumnInt64(c + 2);
    const int64_t bytes = st.ColumnInt64(c + 3);
    if ((flag != 0 && flag != 1) || (flag == 1 && route_null) || count <= 0 || bytes < 0) {
      return base::Fail("read indexed log summary");
    }
    SummaryValue& v = out[SummaryKey{bucket, flag == 1, std::move(route)}];
    if (v.count > kMaxCount - count || v.bytes > kMaxCount - bytes) {
      return base::Fail(query::ErrBudgetExceeded);
    }
    v.count += count;
    v.bytes += bytes;
  }
}

// The head's bounds and status condition, shared by the estimate and the
// query. Stored timestamps have nine fraction digits, so the bounds are
// written the same way and text order is time order.
void AppendHead(std::string& sql, std::vector<SqlValue>& args, const LogRollupWindow& window,
                int64_t threshold) {
  sql += " AND o.timestamp>=? AND o.timestamp<? AND printf('%d',CAST(";
  sql += kStatusExpr;
  sql += " AS INTEGER))=";
  sql += kStatusExpr;
  sql += " AND CAST(";
  sql += kStatusExpr;
  sql += " AS INTEGER)>=?";
  args.push_back(window.start.FormatStorage());
  args.push_back(base::Time::Unix(window.first_bucket, 0).FormatStorage());
  args.push_back(threshold);
}

bool HasHead(const query::AST& ast, const LogRollupWindow& window) {
  return ast.window > 0 && window.start.Unix() < window.first_bucket;
}

base::Result<int64_t> Threshold(const query::AST& ast) {
  auto typed = TypedFilterValue(ast.filters[0].value, schema::kTypeInteger);
  if (!typed) return base::Fail(typed.error());
  return std::get<int64_t>(*typed);
}

}  // namespace

bool IndexedLogCountSummaryEligible(const query::AST& ast) {
  if (ast.signal != model::kSignalLogs || !ast.summary) return false;
  const query::Summary& s = *ast.summary;
  if (s.aggregates.size() != 1 || s.group_by.size() != 1) return false;
  if (s.aggregates[0].function != "count" || !s.aggregates[0].field.empty()) return false;
  if (query::CanonicalField(s.group_by[0]) != "http.route") return false;
  if (ast.bucket != 0 && (ast.bucket < kRollupBucket || ast.bucket % kRollupBucket != 0)) {
    return false;
  }
  if (ast.filters.size() != 1) return false;
  const query::Filter& f = ast.filters[0];
  if (query::CanonicalField(f.field) != "http.status_code" || f.op != ">=") return false;
  std::string_view digits = f.value;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  auto value = base::ParseInt(f.value, 10, 64);
  return value && *value >= 100 && *value <= 999;
}

LogRollupWindow LogRollupWindowStart(base::Time now, const query::AST& ast) {
  if (ast.window <= 0) return {};
  LogRollupWindow w;
  w.start = now.UTC().Add(-ast.window);
  const int64_t seconds = w.start.Unix();
  int64_t first = FloorDiv(seconds, kBucketSeconds) * kBucketSeconds;
  if (first != seconds || w.start.Nanosecond() != 0) first += kBucketSeconds;
  w.first_bucket = first;
  return w;
}

base::Result<int64_t> EstimateLogRollupBytes(const base::Context& ctx,
                                             const std::string& projection_path, base::Time now,
                                             const query::Scope& scope, const query::AST& ast) {
  auto present = ProjectionFilePresent(projection_path);
  if (!present) return base::Fail(present.error());
  if (!*present) return 0;
  auto db = base::SqliteDb::OpenReadOnly(projection_path);
  if (!db) return base::Fail("open log rollup estimate");
  auto threshold = Threshold(ast);
  if (!threshold) return base::Fail(threshold.error());
  const LogRollupWindow window = LogRollupWindowStart(now, ast);

  std::string sql =
      "SELECT COALESCE(SUM(96+LENGTH(project_id)+LENGTH(environment_id)+LENGTH(service_id)+"
      "LENGTH(route)),0) FROM log_status_route_rollups_5m WHERE organization_id=? AND status>=?";
  std::vector<SqlValue> args = {scope.organization_id, *threshold};
  AppendScopeConditions(sql, args, scope, "");
  if (ast.window > 0) {
    sql += " AND bucket_start>=?";
    args.push_back(window.first_bucket);
  }
  auto st = db->Prepare(sql);
  if (!st || !BindSqlValues(*st, args)) return base::Fail("estimate log rollup scan");
  auto row = st->Step(ctx);
  if (!row || !*row || st->ColumnInt64(0) < 0) return base::Fail("estimate log rollup scan");
  const int64_t rollups = st->ColumnInt64(0);
  if (!HasHead(ast, window)) return rollups;

  std::string head = "SELECT ";
  head += kObservationBytes;
  head +=
      " FROM observations o INDEXED BY observations_http_status WHERE o.organization_id=? "
      "AND o.signal=?";
  std::vector<SqlValue> head_args = {scope.organization_id, ast.signal};
  AppendScopeConditions(head, head_args, scope, "o.");
  AppendHead(head, head_args, window, *threshold);
  auto hs = db->Prepare(head);
  if (!hs || !BindSqlValues(*hs, head_args)) return base::Fail("estimate partial log rollup scan");
  auto hrow = hs->Step(ctx);
  if (!hrow || !*hrow) return base::Fail("estimate partial log rollup scan");
  const int64_t partial = hs->ColumnInt64(0);
  if (partial < 0 || partial > kMaxCount - rollups) {
    return base::Fail("estimate partial log rollup scan");
  }
  return rollups + partial;
}

base::Status QueryIndexedLogCountSummary(const base::Context& ctx,
                                         const std::string& projection_path,
                                         const query::Budget& budget, const query::AST& ast,
                                         const query::Scope& scope, base::Time now,
                                         query::Result& result) {
  const QueryDeadline query_deadline(ctx, budget.max_duration);
  const base::Context& deadline = query_deadline.context();
  const auto start = std::chrono::steady_clock::now();
  auto db = base::SqliteDb::OpenReadOnly(projection_path);
  if (!db) return base::Fail("open indexed log summary");
  auto threshold = Threshold(ast);
  if (!threshold) return base::Fail(threshold.error());
  const LogRollupWindow window = LogRollupWindowStart(now, ast);
  const bool bucketed = ast.bucket > 0;
  const int64_t width = ast.bucket / base::kSecond;

  SummaryMap summary;
  auto run = [&](const std::string& sql, const std::vector<SqlValue>& args) -> base::Status {
    auto st = db->Prepare(sql);
    if (!st) return base::Fail(QueryExecutionError(deadline, st.error()));
    if (auto s = BindSqlValues(*st, args); !s) {
      return base::Fail(QueryExecutionError(deadline, s.error()));
    }
    if (auto s = ReadLogSummaryRows(deadline, *st, bucketed, summary); !s) {
      if (base::Is(s.error(), query::ErrBudgetExceeded)) return s;
      return base::Fail(QueryExecutionError(deadline, s.error()));
    }
    return base::Ok();
  };

  std::string sql = "SELECT ";
  std::vector<SqlValue> args;
  if (bucketed) {
    sql += "CAST(bucket_start/? AS INTEGER)*?,";
    args.push_back(width);
    args.push_back(width);
  }
  sql +=
      "route,route_present,SUM(observation_count),SUM(scanned_bytes) FROM "
      "log_status_route_rollups_5m WHERE organization_id=?";
  args.push_back(scope.organization_id);
  AppendScopeConditions(sql, args, scope, "");
  sql += " AND status>=?";
  args.push_back(*threshold);
  if (ast.window > 0) {
    sql += " AND bucket_start>=?";
    args.push_back(window.first_bucket);
  }
  sql += bucketed ? " GROUP BY 1,route,route_present" : " GROUP BY route,route_present";
  if (auto s = run(sql, args); !s) return s;

  if (HasHead(ast, window)) {
    std::string head = "SELECT ";
    std::vector<SqlValue> head_args;
    // Room for the usual arguments up front: growing the vector here draws
    // a false maybe-uninitialized warning from GCC 12 on the variant's move.
    head_args.reserve(16);
    if (bucketed) {
      // unixepoch() rounds fractions to milliseconds, so the fraction is cut
      // off first: buckets are whole seconds.
      head += "CAST(unixepoch(substr(o.timestamp,1,19))/? AS INTEGER)*?,";
      head_args.emplace_back(std::in_place_type<int64_t>, width);
      head_args.emplace_back(std::in_place_type<int64_t>, width);
    }
    head += std::string(kRouteExpr) + "," + kRoutePresentExpr + ",COUNT(*)," + kObservationBytes;
    head +=
        " FROM observations o INDEXED BY observations_http_status WHERE o.organization_id=? AND "
        "o.signal=?";
    head_args.push_back(scope.organization_id);
    head_args.push_back(ast.signal);
    AppendScopeConditions(head, head_args, scope, "o.");
    AppendHead(head, head_args, window, *threshold);
    head += " GROUP BY ";
    if (bucketed) head += "1,";
    head += std::string(kRouteExpr) + "," + kRoutePresentExpr;
    if (auto s = run(head, head_args); !s) return s;
  }

  query::Statistics& stats = result.stats;
  int64_t used = 0;
  result.rows.clear();
  for (const auto& [key, value] : summary) {
    const auto& [bucket, present, route] = key;
    const int64_t charge = 256 + static_cast<int64_t>(route.size());
    if (value.count <= 0 || value.bytes < 0 || stats.scanned_rows > kMaxCount - value.count ||
        value.bytes > budget.max_scanned_bytes - stats.scanned_bytes ||
        charge > budget.max_memory_bytes - used) {
      return base::Fail(query::ErrBudgetExceeded);
    }
    stats.scanned_rows += value.count;
    stats.matched_rows += value.count;
    stats.scanned_bytes += value.bytes;
    used += charge;
    query::Row row;
    if (bucketed) {
      auto text = base::Time::Unix(bucket, 0).FormatRFC3339Nano();
      row.values.push_back(text ? Cell(*text) : std::nullopt);
    }
    row.values.push_back(present ? Cell(route) : std::nullopt);
    row.values.push_back(std::to_string(value.count));
    result.rows.push_back(std::move(row));
  }
  return SortLimitAndTime(result, ast, start);
}

}  // namespace skelmir::storage
