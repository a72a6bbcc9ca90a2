// Log count summaries answered from the log status and route rollups: counts
// of logs by status, route or both, per window or not, with the head of the
// window before the first whole bucket counted from the projected
// observations. Without a status comparison the answer needs every log of
// the window held, which the time and name indexes confirm; with one, no
// log of the window whose status the rollups do not hold may meet it, which
// the index of those logs confirms.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <tuple>

#include "base/numbers.h"
#include "base/sqlite.h"
#include "query/errors.h"
#include "query/match.h"
#include "schema/descriptor.h"
#include "storage/log_rollup.h"
#include "storage/result_shaping.h"
#include "storage/rollup_query.h"

namespace skelmir::storage {
namespace {

constexpr int64_t kMaxCount = INT64_MAX;
constexpr int64_t kBucketSeconds = 300;
constexpr base::Duration kRollupBucket = 5 * base::kMinute;

constexpr const char* kStatusExpr = "json_extract(o.attributes_json,'$.\"http.status_code\"')";
constexpr const char* kRouteExpr = "json_extract(o.attributes_json,'$.\"http.route\"')";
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

// What the rollups hold of one set of logs: a five-minute bucket, a
// three-digit status and the route (absent or present).
struct HeldKey {
  int64_t bucket = 0;
  int64_t status = 0;
  bool route_present = false;
  std::string route;
  auto operator<=>(const HeldKey&) const = default;
};
struct HeldValue {
  int64_t count = 0;
  int64_t bytes = 0;
};
using HeldMap = std::map<HeldKey, HeldValue>;

// The query's conditions on the fields the rollups hold. Statuses are kept
// to an inclusive range within the three-digit codes the rollups hold, plus
// the excluded values of `!=`.
struct HeldConditions {
  int64_t status_min = 100;
  int64_t status_max = 999;
  std::vector<int64_t> status_not;
  bool status_filtered = false;
  std::vector<std::pair<std::string, std::string>> routes;  // operator ("=" or "<>"), value
  std::optional<std::string> name;                          // of a `name ==` condition
};

// Whether the rollups answer only if they hold every log of the window:
// without a status comparison the logs they do not hold (no status, or one
// that is no plain code) would count too, and they hold no names.
bool NeedsEveryLogHeld(const HeldConditions& c) { return !c.status_filtered || c.name; }

std::optional<HeldConditions> ReadConditions(const query::AST& ast) {
  HeldConditions c;
  for (const query::Filter& f : ast.filters) {
    const std::string_view field = query::CanonicalField(f.field);
    if (field == "name") {
      if (f.op != "==" || (c.name && *c.name != f.value)) return std::nullopt;
      c.name = f.value;
      continue;
    }
    if (field == "http.route") {
      if (f.op == "==") {
        c.routes.emplace_back("=", f.value);
      } else if (f.op == "!=") {
        c.routes.emplace_back("<>", f.value);
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (field != "http.status_code") return std::nullopt;
    auto value = base::ParseInt(f.value, 10, 64);
    if (!value) return std::nullopt;
    const int64_t v = *value;
    c.status_filtered = true;
    if (f.op == "==") {
      c.status_min = std::max(c.status_min, v);
      c.status_max = std::min(c.status_max, v);
    } else if (f.op == ">=") {
      c.status_min = std::max(c.status_min, v);
    } else if (f.op == ">") {
      if (v == INT64_MAX) return std::nullopt;
      c.status_min = std::max(c.status_min, v + 1);
    } else if (f.op == "<=") {
      c.status_max = std::min(c.status_max, v);
    } else if (f.op == "<") {
      if (v == INT64_MIN) return std::nullopt;
      c.status_max = std::min(c.status_max, v - 1);
    } else if (f.op == "!=") {
      c.status_not.push_back(v);
    } else {
      return std::nullopt;
    }
  }
  // A range outside the three-digit codes asks for logs they never hold.
  if (c.status_filtered && c.status_min > c.status_max) return std::nullopt;
  return c;
}

// " AND <status and route conditions>" over the rollup columns or, with the
// head's expressions, over the projected observations.
void AppendHeldConditions(std::string& sql, std::vector<SqlValue>& args, const HeldConditions& c,
                          std::string_view status, std::string_view route,
                          std::string_view route_present) {
  sql += " AND " + std::string(status) + " BETWEEN ? AND ?";
  args.push_back(c.status_min);
  args.push_back(c.status_max);
  for (int64_t v : c.status_not) {
    sql += " AND " + std::string(status) + "<>?";
    args.push_back(v);
  }
  for (const auto& [op, value] : c.routes) {
    sql += " AND " + std::string(route_present) + "=1 AND " + std::string(route) + op + "?";
    args.push_back(value);
  }
}

// Whether logs of `key` meet the conditions, as the rollup statement's
// WHERE clause judges them.
bool Meets(const HeldConditions& c, const HeldKey& key) {
  if (key.status < c.status_min || key.status > c.status_max) return false;
  for (int64_t v : c.status_not) {
    if (key.status == v) return false;
  }
  for (const auto& [op, value] : c.routes) {
    if (!key.route_present || (op == "=") != (key.route == value)) return false;
  }
  return true;
}

base::Status ReadHeldRows(const base::Context& ctx, base::Statement& st, HeldMap& out) {
  while (true) {
    auto row = st.Step(ctx);
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Ok();
    int c = 0;
    HeldKey key;
    if (st.IsNull(c)) return base::Fail("read indexed log summary");
    key.bucket = st.ColumnInt64(c++);
    key.status = st.ColumnInt64(c);
    const bool route_null = st.IsNull(c + 1);
    key.route = st.ColumnText(c + 1);
    const int64_t flag = st.ColumnInt64(c + 2);
    const int64_t count = st.ColumnInt64(c + 3);
    const int64_t bytes = st.ColumnInt64(c + 4);
    if ((flag != 0 && flag != 1) || (flag == 1 && route_null) || count <= 0 || bytes < 0) {
      return base::Fail("read indexed log summary");
    }
    key.route_present = flag == 1;
    HeldValue& v = out[std::move(key)];
    if (v.count > kMaxCount - count || v.bytes > kMaxCount - bytes) {
      return base::Fail(query::ErrBudgetExceeded);
    }
    v.count += count;
    v.bytes += bytes;
  }
}

bool HasHead(const query::AST& ast, const LogRollupWindow& window) {
  return ast.window > 0 && window.start.Unix() < window.first_bucket;
}

// The three-digit status of a canonical status text (what the rollups
// hold), or nullopt.
std::optional<int64_t> HeldStatus(std::string_view text) {
  if (text.size() != 3 || text[0] < '1' || text[0] > '9') return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The logs of [from, to), a part of the bucket `bucket`, that the rollups
// would hold, from their raw status and route texts, with their counts and
// bytes. A narrow status range is read through the status index, a wide one
// through the time index (the part holds at most five minutes).
base::Status ReadBucketPart(const base::Context& ctx, base::SqliteDb& db, const query::Scope& scope,
                            const query::AST& ast, int64_t bucket, base::Time from, base::Time to,
                            const HeldConditions& c, HeldMap& out) {
  const bool by_status = c.status_max - c.status_min < 100;
  std::string sql = std::string("SELECT ") + kStatusExpr + "," + kRouteExpr + ",COUNT(*)," +
                    kObservationBytes + " FROM observations o INDEXED BY " +
                    (by_status ? "observations_http_status" : "observations_signal_time") +
                    " WHERE o.organization_id=? AND o.signal=?";
  std::vector<SqlValue> args;
  // Room for the usual arguments up front: growing the vector here draws a
  // false maybe-uninitialized warning from GCC 12 on the variant's move.
  args.reserve(16);
  args.emplace_back(std::in_place_type<std::string>, scope.organization_id);
  args.emplace_back(std::in_place_type<std::string>, ast.signal);
  AppendScopeConditions(sql, args, scope, "o.");
  sql += " AND o.timestamp>=? AND o.timestamp<?";
  args.emplace_back(std::in_place_type<std::string>, from.FormatStorage());
  args.emplace_back(std::in_place_type<std::string>, to.FormatStorage());
  if (by_status) {
    const std::string cast = std::string("CAST(") + kStatusExpr + " AS INTEGER)";
    sql += " AND " + cast + " IS NOT NULL AND " + cast + " BETWEEN ? AND ?";
    args.emplace_back(std::in_place_type<int64_t>, c.status_min);
    args.emplace_back(std::in_place_type<int64_t>, c.status_max);
  }
  sql += " GROUP BY 1,2";
  auto st = db.Prepare(sql);
  if (!st) return base::Fail(st.error());
  if (auto s = BindSqlValues(*st, args); !s) return base::Fail(s.error());
  while (true) {
    auto row = st->Step(ctx);
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Ok();
    const int64_t count = st->ColumnInt64(2);
    const int64_t bytes = st->ColumnInt64(3);
    if (count <= 0 || bytes < 0) return base::Fail("read indexed log summary");
    // Only what the rollups would hold: the logs of the window are then
    // those of its whole buckets and of the head alike.
    const std::optional<int64_t> status =
        st->IsNull(0) ? std::nullopt : HeldStatus(st->ColumnText(0));
    if (!status) continue;
    HeldKey key{bucket, *status, !st->IsNull(1), st->IsNull(1) ? std::string() : st->ColumnText(1)};
    if (!Meets(c, key)) continue;
    HeldValue& v = out[std::move(key)];
    if (v.count > kMaxCount - count || v.bytes > kMaxCount - bytes) {
      return base::Fail(query::ErrBudgetExceeded);
    }
    v.count += count;
    v.bytes += bytes;
  }
}

// The head of the window: the logs from the window's start up to its first
// whole bucket. It lies in one bucket, whose rollup rows `bucket_rows`
// holds; when the head is the larger part of that bucket, the head is those
// rows less the part before the window's start, which is then the shorter
// read.
base::Status ReadHead(const base::Context& ctx, base::SqliteDb& db, const query::Scope& scope,
                      const query::AST& ast, const LogRollupWindow& window, const HeldConditions& c,
                      const HeldMap& bucket_rows, HeldMap& out) {
  const int64_t bucket = window.first_bucket - kBucketSeconds;
  const base::Time bucket_start = base::Time::Unix(bucket, 0);
  const base::Time first = base::Time::Unix(window.first_bucket, 0);
  if (window.start.Sub(bucket_start) < first.Sub(window.start)) {
    HeldMap before;
    if (auto s = ReadBucketPart(ctx, db, scope, ast, bucket, bucket_start, window.start, c, before);
        !s) {
      return s;
    }
    HeldMap head = bucket_rows;
    bool consistent = true;
    for (const auto& [key, value] : before) {
      auto it = head.find(key);
      if (it == head.end() || it->second.count < value.count) {
        consistent = false;  // rollup rows gone before the logs they held
        break;
      }
      it->second.count -= value.count;
      it->second.bytes = std::max<int64_t>(0, it->second.bytes - value.bytes);
    }
    if (consistent) {
      for (auto& [key, value] : head) {
        if (value.count > 0) out[key] = value;
      }
      return base::Ok();
    }
  }
  return ReadBucketPart(ctx, db, scope, ast, bucket, window.start, first, c, out);
}

// The number of logs of the scope from the window's start on (all of them
// without a window), with the name `name` if given, read from an index
// alone. The projection holds one organization, so the count needs no
// organization condition; a row of another would only make the count
// larger, and the caller then takes the projection route.
base::Result<int64_t> CountLogs(const base::Context& ctx, base::SqliteDb& db,
                                const query::Scope& scope, const query::AST& ast,
                                const LogRollupWindow& window,
                                const std::optional<std::string>& name) {
  const char* index = "observations_signal_time";
  if (name) {
    index = "observations_name";
  } else if (!scope.project_id.empty()) {
    index = "observations_scope";
  } else if (!scope.environment_id.empty()) {
    index = "observations_environment";
  } else if (!scope.service_id.empty()) {
    index = "observations_service";
  }
  std::string sql =
      std::string("SELECT COUNT(*) FROM observations INDEXED BY ") + index + " WHERE signal=?";
  std::vector<SqlValue> args;
  args.reserve(8);
  args.emplace_back(std::in_place_type<std::string>, ast.signal);
  if (name) {
    sql += " AND name=?";
    args.emplace_back(std::in_place_type<std::string>, *name);
  }
  AppendScopeConditions(sql, args, scope, "");
  if (ast.window > 0) {
    sql += " AND timestamp>=?";
    args.emplace_back(std::in_place_type<std::string>, window.start.FormatStorage());
  }
  auto st = db.Prepare(sql);
  if (!st) return base::Fail(st.error());
  if (auto s = BindSqlValues(*st, args); !s) return base::Fail(s.error());
  auto row = st->Step(ctx);
  if (!row) return base::Fail(row.error());
  if (!*row || st->ColumnInt64(0) < 0) return base::Fail("count logs of the window");
  return st->ColumnInt64(0);
}

// Whether the held sets `held` stand for every log of the window (and each
// has the name of the query's name condition): their counts then add up to
// the number of logs the indexes count.
base::Result<bool> EveryLogHeld(const base::Context& ctx, base::SqliteDb& db,
                                const query::Scope& scope, const query::AST& ast,
                                const LogRollupWindow& window, const HeldConditions& c,
                                const HeldMap& held) {
  // The name index carries no scope: a narrowed scope could not be checked
  // against it.
  if (c.name &&
      (!scope.project_id.empty() || !scope.environment_id.empty() || !scope.service_id.empty())) {
    return false;
  }
  int64_t total = 0;
  for (const auto& [key, value] : held) {
    if (total > kMaxCount - value.count) return base::Fail(query::ErrBudgetExceeded);
    total += value.count;
  }
  auto all = CountLogs(ctx, db, scope, ast, window, std::nullopt);
  if (!all) return base::Fail(all.error());
  if (*all != total) return false;
  if (!c.name) return true;
  auto named = CountLogs(ctx, db, scope, ast, window, c.name);
  if (!named) return base::Fail(named.error());
  return *named == total;
}

// Whether a log of the scope from the window's start on (all of them
// without a window) has a status the rollups do not hold and meets the
// query's status and route conditions: the matcher reads many such statuses
// as numbers ("0500", "5e2", "1000"), which the rollups would then miss.
// Only those logs are read, through their own index; a projection made
// before that index existed cannot tell, and answers true.
base::Result<bool> UnheldStatusMatches(const base::Context& ctx, base::SqliteDb& db,
                                       const query::Scope& scope, const query::AST& ast,
                                       const LogRollupWindow& window) {
  auto exists =
      db.Prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' AND name=?)");
  if (!exists || !exists->BindText(1, kUnheldStatusIndex)) {
    return base::Fail("find unheld statuses");
  }
  auto present = exists->Step(ctx);
  if (!present) return base::Fail(present.error());
  if (!*present) return base::Fail("find unheld statuses");
  if (exists->ColumnInt64(0) == 0) return true;

  std::string sql = std::string("SELECT json_extract(attributes_json,'$.\"http.status_code\"'),") +
                    "json_extract(attributes_json,'$.\"http.route\"'),json_type(attributes_json,'$."
                    "\"http.route\"') IS NOT NULL FROM observations INDEXED BY " +
                    kUnheldStatusIndex + " WHERE signal=? AND " + kUnheldStatusCondition +
                    " AND organization_id=?";
  std::vector<SqlValue> args;
  args.reserve(8);
  args.emplace_back(std::in_place_type<std::string>, ast.signal);
  args.emplace_back(std::in_place_type<std::string>, scope.organization_id);
  AppendScopeConditions(sql, args, scope, "");
  if (ast.window > 0) {
    sql += " AND timestamp>=?";
    args.emplace_back(std::in_place_type<std::string>, window.start.FormatStorage());
  }
  auto st = db.Prepare(sql);
  if (!st) return base::Fail(st.error());
  if (auto s = BindSqlValues(*st, args); !s) return base::Fail(s.error());
  const query::FilterMatcher matcher(ast, nullptr);
  while (true) {
    auto row = st->Step(ctx);
    if (!row) return base::Fail(row.error());
    if (!*row) return false;
    const std::string status = st->ColumnText(0);
    const bool route_present = st->ColumnInt64(2) == 1;
    const std::string route = st->ColumnText(1);
    auto matched = matcher.Matches([&](std::string_view name) -> Cell {
      const std::string_view canonical = query::CanonicalField(name);
      if (canonical == "http.status_code") return status;
      if (canonical == "http.route" && route_present) return route;
      return std::nullopt;
    });
    if (!matched) return base::Fail(matched.error());
    if (*matched) return true;
  }
}

}  // namespace

bool IndexedLogCountSummaryEligible(const query::AST& ast) {
  if (ast.signal != model::kSignalLogs || !ast.summary) return false;
  const query::Summary& s = *ast.summary;
  if (s.aggregates.empty()) return false;
  // Every count counts each log, whatever field it names.
  for (const query::Aggregate& a : s.aggregates) {
    if (a.function != "count") return false;
  }
  for (const std::string& g : s.group_by) {
    const std::string_view field = query::CanonicalField(g);
    if (field != "http.route" && field != "http.status_code") return false;
  }
  if (ast.bucket != 0 && (ast.bucket < kRollupBucket || ast.bucket % kRollupBucket != 0)) {
    return false;
  }
  return ReadConditions(ast).has_value();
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

base::Result<int64_t> EstimateLogRollupBytes(const base::Context& ctx, base::SqliteDb* db,
                                             base::Time now, const query::Scope& scope,
                                             const query::AST& ast) {
  if (db == nullptr) return 0;
  auto conditions = ReadConditions(ast);
  if (!conditions) return base::Fail(query::ErrValueType);
  if (NeedsEveryLogHeld(*conditions)) conditions = HeldConditions{};
  const LogRollupWindow window = LogRollupWindowStart(now, ast);
  std::string sql =
      "SELECT COALESCE(SUM(scanned_bytes),0) FROM log_status_route_rollups_5m WHERE "
      "organization_id=?";
  std::vector<SqlValue> args = {scope.organization_id};
  AppendScopeConditions(sql, args, scope, "");
  AppendHeldConditions(sql, args, *conditions, "status", "route", "route_present");
  if (ast.window > 0) {
    // The head's logs are among those of the bucket that holds it.
    sql += " AND bucket_start>=?";
    args.push_back(HasHead(ast, window) ? window.first_bucket - kBucketSeconds
                                        : window.first_bucket);
  }
  auto st = db->Prepare(sql);
  if (!st || !BindSqlValues(*st, args)) return base::Fail("estimate log rollup scan");
  auto row = st->Step(ctx);
  if (!row || !*row || st->ColumnInt64(0) < 0) return base::Fail("estimate log rollup scan");
  return st->ColumnInt64(0);
}

base::Status QueryIndexedLogCountSummary(const base::Context& ctx, base::SqliteDb& db,
                                         const query::Budget& budget, const query::AST& ast,
                                         const query::Scope& scope, base::Time now,
                                         query::Result& result) {
  const QueryDeadline query_deadline(ctx, budget.max_duration);
  const base::Context& deadline = query_deadline.context();
  const auto start = std::chrono::steady_clock::now();
  const auto conditions = ReadConditions(ast);
  if (!conditions) return base::Fail(query::ErrValueType);
  // Counting every log of the window takes every held set; the matcher
  // judges them below as always.
  const bool every_log = NeedsEveryLogHeld(*conditions);
  const HeldConditions read = every_log ? HeldConditions{} : *conditions;
  const LogRollupWindow window = LogRollupWindowStart(now, ast);
  HeldMap held;
  auto failed = [&](const base::Error& e) -> base::Status {
    if (base::Is(e, query::ErrBudgetExceeded)) return base::Fail(e);
    return base::Fail(QueryExecutionError(deadline, e));
  };

  std::string sql =
      "SELECT bucket_start,status,route,route_present,SUM(observation_count),SUM(scanned_bytes) "
      "FROM log_status_route_rollups_5m WHERE organization_id=?";
  std::vector<SqlValue> args = {scope.organization_id};
  AppendScopeConditions(sql, args, scope, "");
  AppendHeldConditions(sql, args, read, "status", "route", "route_present");
  const bool head = HasHead(ast, window);
  if (ast.window > 0) {
    // With a head, the rows of the bucket that holds it come too.
    sql += " AND bucket_start>=?";
    args.push_back(head ? window.first_bucket - kBucketSeconds : window.first_bucket);
  }
  sql += " GROUP BY bucket_start,status,route,route_present";
  // One snapshot for the rollup rows and the head's logs: the head may be a
  // bucket's rows less the logs before the window's start, which a
  // projection committed between the two reads would skew.
  auto snapshot = db.Begin(deadline);
  if (!snapshot) return failed(snapshot.error());
  if (!every_log) {
    // A status comparison keeps out the logs without a status or with one
    // that is no number, but not those the matcher reads as numbers. Asked
    // first: when one is in the window, nothing else needs reading.
    auto unheld = UnheldStatusMatches(deadline, db, scope, ast, window);
    if (!unheld) return failed(unheld.error());
    if (*unheld) return base::Fail(ErrLogsNotAllHeld);
  }
  auto st = db.Prepare(sql);
  if (!st) return failed(st.error());
  if (auto s = BindSqlValues(*st, args); !s) return failed(s.error());
  if (auto s = ReadHeldRows(deadline, *st, held); !s) return failed(s.error());
  if (head) {
    HeldMap bucket_rows;
    const int64_t bucket = window.first_bucket - kBucketSeconds;
    for (auto it = held.begin(); it != held.end() && it->first.bucket == bucket;) {
      bucket_rows.insert(held.extract(it++));
    }
    if (auto s = ReadHead(deadline, db, scope, ast, window, read, bucket_rows, held); !s) {
      return failed(s.error());
    }
  }
  if (every_log) {
    auto all_held = EveryLogHeld(deadline, db, scope, ast, window, *conditions, held);
    if (!all_held) return failed(all_held.error());
    if (!*all_held) return base::Fail(ErrLogsNotAllHeld);
  }

  // Each held set of logs is judged and grouped as the records it stands
  // for would be: through the matcher and the summary's own group values.
  const query::Summary& summary = *ast.summary;
  const query::FilterMatcher matcher(ast, nullptr);
  query::Statistics& stats = result.stats;
  struct Group {
    std::vector<Cell> values;
    int64_t count = 0;
  };
  std::map<std::string, Group> groups;
  int64_t used = 0;
  for (const auto& [key, value] : held) {
    const std::string status = std::to_string(key.status);
    auto field = [&](std::string_view name) -> Cell {
      const std::string_view canonical = query::CanonicalField(name);
      if (canonical == "http.status_code") return status;
      if (canonical == "http.route" && key.route_present) return key.route;
      // Every log of the window has the name of the condition (checked).
      if (canonical == "name" && conditions->name) return *conditions->name;
      return std::nullopt;
    };
    auto matched = matcher.Matches(field);
    if (!matched) return base::Fail(matched.error());
    if (!*matched) continue;
    if (value.count <= 0 || value.bytes < 0 || stats.scanned_rows > kMaxCount - value.count ||
        value.bytes > budget.max_scanned_bytes - stats.scanned_bytes) {
      return base::Fail(query::ErrBudgetExceeded);
    }
    stats.scanned_rows += value.count;
    stats.matched_rows += value.count;
    stats.scanned_bytes += value.bytes;
    std::vector<Cell> values;
    if (ast.bucket > 0) {
      auto text = base::Time::Unix(key.bucket, 0).UTC().Truncate(ast.bucket).FormatRFC3339Nano();
      values.push_back(text ? *text : std::string());
    }
    for (const std::string& g : summary.group_by) {
      const query::Column& c = result.columns[values.size()];
      Cell text = field(g);
      values.push_back(text ? CanonicalResultValue(*text, c.type) : std::nullopt);
    }
    std::string group_key = GroupKey(values);
    auto it = groups.find(group_key);
    if (it == groups.end()) {
      const int64_t charge = 256 + static_cast<int64_t>(group_key.size());
      if (charge > budget.max_memory_bytes - used) return base::Fail(query::ErrBudgetExceeded);
      used += charge;
      it = groups.emplace(std::move(group_key), Group{std::move(values), 0}).first;
    }
    if (it->second.count > kMaxCount - value.count) return base::Fail(query::ErrBudgetExceeded);
    it->second.count += value.count;
  }
  result.rows.clear();
  for (auto& [group_key, group] : groups) {
    query::Row row;
    row.values = std::move(group.values);
    for (size_t i = 0; i < summary.aggregates.size(); ++i) {
      row.values.push_back(std::to_string(group.count));
    }
    result.rows.push_back(std::move(row));
  }
  return SortLimitAndTime(result, ast, start);
}

}  // namespace skelmir::storage
