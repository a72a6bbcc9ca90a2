// Summaries answered from the rollups at a small fleet's volume.
//
// Seeds, through the ingest road and the projector, a million access logs in
// the last hour and as many per minute in the five minutes before it
// (twenty routes, statuses mostly 200 with some 404, 500 and 503) and a hundred thousand points of
// the metric system.cpu (twelve processes over six hours) beside nine other metrics. Each query
// below runs repeatedly through Store::Query, and in the same run its floor: the same rows read
// with the sqlite3 library directly, on a read-only handle, every row stepped and nothing decoded
// (for the log counts: the rollup rows from the bucket that holds the window's start, and the
// shorter part of that bucket's logs, grouped as the route groups them; for the metric: the named
// metric's rollup rows through the name index). It prints p50, p99 and x_floor, the ratio of the
// two p50s. Counts without a status condition (or under a name condition) also count the window's
// logs through the time (and name) index, to know the rollups hold every one: their lines add
// x_floor_counted, against the same floor plus those index counts. Counts under a status
// condition read instead the window's logs whose status the rollups do not hold (none among the
// access logs), through the index of those logs: their x_floor_counted is against the floor plus
// that read. Each status-conditioned line names the route that answered; after the access logs
// alone, they run again beside logs without a status and logs whose status is "-" (which stay
// on the rollups), and one once a single log of the window has the status 0500 (which takes the
// projection route, against stepping the window's rows).
//
// SKELMIR_ROLLUP_BENCH_LOGS sets the number of logs (default 1,000,000),
// SKELMIR_ROLLUP_BENCH_RUNS the runs per query (default 30).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/sqlite.h"
#include "batches.h"
#include "bench_util.h"
#include "query/parse.h"
#include "storage/query_records.h"
#include "storage/rollup_limits.h"
#include "storage/store.h"
#include "store_bench.h"

namespace skelmir::storage {
namespace {

using Clock = std::chrono::steady_clock;
using bench::EnvInt;
using bench::Measure;
using bench::Must;
using bench::Percentiles;

constexpr const char* kStatus = "json_extract(o.attributes_json,'$.\"http.status_code\"')";

// The log rollup route's statements for a status range, bare: the rollup
// rows from the bucket that holds the window's start, then the shorter part
// of that bucket (before the start, or the head after it) grouped by status
// and route texts, as the route reads them.
std::vector<std::pair<std::string, std::vector<SqlValue>>> LogFloor(int64_t min, int64_t max,
                                                                    base::Time now) {
  const base::Time start = now.Add(-base::kHour);
  const int64_t first = (start.Unix() / 300 + 1) * 300;
  const base::Time bucket = base::Time::Unix(first - 300, 0);
  const base::Time first_time = base::Time::Unix(first, 0);
  const bool before = start.Sub(bucket) < first_time.Sub(start);
  const std::string cast = std::string("CAST(") + kStatus + " AS INTEGER)";
  const bool by_status = max - min < 100;
  std::string part = std::string("SELECT ") + kStatus +
                     ",json_extract(o.attributes_json,'$.\"http.route\"'),COUNT(*),"
                     "COALESCE(SUM(64+LENGTH(project_id)+LENGTH(environment_id)+LENGTH(service_"
                     "id)+LENGTH(source_id)+LENGTH(stream_id)+LENGTH(signal)+LENGTH(timestamp)+"
                     "LENGTH(name)+COALESCE(LENGTH(severity),0)+COALESCE(LENGTH(body),0)+"
                     "COALESCE(LENGTH(trace_id),0)+COALESCE(LENGTH(span_id),0)+COALESCE(LENGTH("
                     "correlation_id),0)+LENGTH(attributes_json)),0) FROM observations o INDEXED "
                     "BY " +
                     (by_status ? "observations_http_status" : "observations_signal_time") +
                     " WHERE o.organization_id=? AND o.signal='logs' AND o.timestamp>=? AND "
                     "o.timestamp<?";
  std::vector<SqlValue> part_args = {std::string("org-0"),
                                     (before ? bucket : start).FormatStorage(),
                                     (before ? start : first_time).FormatStorage()};
  if (by_status) {
    part += " AND " + cast + " IS NOT NULL AND " + cast + " BETWEEN ? AND ?";
    part_args.push_back(min);
    part_args.push_back(max);
  }
  part += " GROUP BY 1,2";
  return {
      {"SELECT bucket_start,status,route,route_present,SUM(observation_count),SUM(scanned_bytes) "
       "FROM log_status_route_rollups_5m WHERE organization_id=? AND status BETWEEN ? AND ? AND "
       "bucket_start>=? GROUP BY bucket_start,status,route,route_present",
       {std::string("org-0"), min, max, first - 300}},
      {part, part_args},
  };
}

void BM_RollupQueries(benchmark::State& state) {
  const int logs = EnvInt("SKELMIR_ROLLUP_BENCH_LOGS", 1000000);
  const int runs = EnvInt("SKELMIR_ROLLUP_BENCH_RUNS", 30);
  bench::StoreWithSource opened = bench::OpenStoreWithSource("rollup-bench");
  const std::string& root = opened.root;
  Store& store = *opened.store;
  const std::string& credential = opened.credential;
  const base::Time now = bench::BenchNow();

  const auto seed_start = Clock::now();
  bench::AccessLogHour hour;
  hour.logs = logs;
  bench::SeedAccessLogHour(store, credential, now, hour);
  // system.cpu of twelve processes every 2.6 s over six hours (about 100,000
  // points), and nine other metrics every minute.
  int64_t points = 0;
  model::Batch b = bench::EmptyBatch("src-0", "host.metrics", 1, "metrics");
  auto flush = [&](bool last) {
    // A thousand points a batch stay within a batch's rollup groups.
    if (b.records.empty() || (!last && b.records.size() < 1000)) return;
    Must(store.Ingest(base::Context(), credential, b, now));
    b = bench::EmptyBatch("src-0", "host.metrics", b.sequence + 1, "metrics");
  };
  for (int64_t t = 0; t < 6 * 3600 * 10; t += 26) {
    for (int p = 0; p < 12; ++p) {
      model::Observation o;
      o.timestamp = now.Add(-6 * base::kHour + t * base::kSecond / 10);
      o.name = "system.cpu";
      o.value = static_cast<double>((t * 31 + p * 7) % 1000) / 10.0;
      o.attributes = {{"process", base::Sprintf("p%d", p)}};
      b.records.push_back(std::move(o));
      ++points;
      flush(false);
    }
  }
  for (int64_t minute = 0; minute < 6 * 60; ++minute) {
    for (int m = 0; m < 9; ++m) {
      for (int p = 0; p < 12; ++p) {
        model::Observation o;
        o.timestamp = now.Add(-6 * base::kHour + minute * base::kMinute);
        o.name = base::Sprintf("system.other.%d", m);
        o.value = static_cast<double>(minute % 97);
        o.attributes = {{"process", base::Sprintf("p%d", p)}};
        b.records.push_back(std::move(o));
        flush(false);
      }
    }
  }
  flush(true);
  bench::ProjectAll(store);
  const double seed_s = std::chrono::duration<double>(Clock::now() - seed_start).count();

  const std::string projection = root + "/organizations/org-0/projection.sqlite";
  auto run = [&](const std::string& text) {
    return bench::QueryCall(store, Must(query::Parse(text, 1000)), now);
  };
  auto bare = [&](std::vector<std::pair<std::string, std::vector<SqlValue>>> statements) {
    return [&projection, statements] {
      auto db = Must(base::SqliteDb::OpenReadOnly(projection));
      int64_t rows = 0;
      for (const auto& [sql, args] : statements) rows += bench::StepRows(db, sql, args);
      benchmark::DoNotOptimize(rows);
    };
  };
  auto line = [](const std::string& name, Percentiles p, Percentiles floor) {
    std::printf("%-82s p50 %8.3f ms  p99 %8.3f ms  floor %8.3f ms  x_floor %.2f\n", name.c_str(),
                p.p50, p.p99, floor.p50, p.p50 / floor.p50);
  };
  auto counted_line = [](const std::string& name, Percentiles p, Percentiles floor,
                         Percentiles counted) {
    std::printf(
        "%-82s p50 %8.3f ms  p99 %8.3f ms  floor %8.3f ms  x_floor %.2f  floor+counts %8.3f ms  "
        "x_floor_counted %.2f\n",
        name.c_str(), p.p50, p.p99, floor.p50, p.p50 / floor.p50, counted.p50, p.p50 / counted.p50);
  };
  // The route that answered, from the projected sources.
  auto route = [&](const std::string& text) {
    auto result = Must(store.Query(base::Context(), Must(query::Parse(text, 1000)),
                                   bench::OrgScope(), bench::QueryBudget(), now));
    for (const std::string& source : result.explain.projected_sources) {
      if (!source.ends_with("/rollup:http-status-route:5m")) return "projection";
    }
    return "rollups";
  };
  // The read that tells whether a log of the hour whose status the rollups
  // do not hold meets a status condition: those logs, through their index.
  const std::vector<std::pair<std::string, std::vector<SqlValue>>> unheld = {
      {"SELECT json_extract(attributes_json,'$.\"http.status_code\"'),json_extract(attributes_"
       "json,'$.\"http.route\"'),json_type(attributes_json,'$.\"http.route\"') IS NOT NULL FROM "
       "observations INDEXED BY observations_unheld_status WHERE signal=? AND "
       "json_extract(attributes_json,'$.\"http.status_code\"') NOT GLOB '[1-9][0-9][0-9]' AND "
       "organization_id=? AND timestamp>=?",
       {std::string("logs"), std::string("org-0"), now.Add(-base::kHour).FormatStorage()}}};
  // The index counts that tell whether the rollups hold every log of the
  // hour (and whether every one has the name).
  auto counts = [&](bool named) {
    std::vector<std::pair<std::string, std::vector<SqlValue>>> out = {
        {"SELECT COUNT(*) FROM observations INDEXED BY observations_signal_time WHERE signal=? "
         "AND timestamp>=?",
         {std::string("logs"), now.Add(-base::kHour).FormatStorage()}}};
    if (named) {
      out.push_back(
          {"SELECT COUNT(*) FROM observations INDEXED BY observations_name WHERE "
           "signal=? AND name=? AND timestamp>=?",
           {std::string("logs"), std::string("caddy.http.request"),
            now.Add(-base::kHour).FormatStorage()}});
    }
    return out;
  };

  for (auto _ : state) {
    std::printf("seeded %d logs in the last hour and %lld points of system.cpu in %.1f s\n", logs,
                static_cast<long long>(points), seed_s);
    const struct {
      const char* text;
      int64_t min;
      int64_t max;
    } log_queries[] = {
        {"logs | where status >= 100 | window 1h | summarize count() by status", 100, 999},
        {"logs | where status >= 500 | window 1h | summarize count() by route", 500, 999},
        {"logs | where status >= 100 | window 1h | summarize count() by route, status", 100, 999},
        {"logs | where status >= 100 | window 1h | summarize count() by status, window(5m)", 100,
         999},
        {"logs | where status >= 500 | window 1h | summarize count()", 500, 999},
        {"logs | where status == 404 | where route == /r3 | window 1h | summarize count()", 404,
         404},
    };
    auto status_lines = [&](const std::string& beside) {
      for (const auto& q : log_queries) {
        auto floor = LogFloor(q.min, q.max, now);
        auto with_read = floor;
        for (const auto& r : unheld) with_read.push_back(r);
        counted_line(std::string(q.text) + " [" + route(q.text) + beside + "]",
                     Measure(runs, run(q.text)), Measure(runs, bare(floor)),
                     Measure(runs, bare(with_read)));
      }
    };
    status_lines("");
    const struct {
      const char* text;
      bool named;
    } unconditioned[] = {
        {"logs | summarize count() by status | window 1h", false},
        {"logs | window 1h | summarize count() by route, status", false},
        {"logs | where name == \"caddy.http.request\" | window 1h | summarize count() by status, "
         "window(5m)",
         true},
    };
    for (const auto& q : unconditioned) {
      auto floor = LogFloor(100, 999, now);
      auto with_counts = floor;
      for (auto& c : counts(q.named)) with_counts.push_back(std::move(c));
      counted_line(q.text, Measure(runs, run(q.text)), Measure(runs, bare(floor)),
                   Measure(runs, bare(with_counts)));
    }
    // Percentiles of the duration take the projection route: the covering
    // index holds a cast that reads "500abc" as 500, where the summary
    // skips it. Its floor is that index read alone.
    const char* kDuration = "logs | window 1h | summarize p95(duration)";
    const std::string duration = "CAST(json_extract(attributes_json,'$.\"duration_ns\"') AS REAL)";
    const Percentiles duration_p = Measure(std::min(runs, 3), run(kDuration));
    const Percentiles index_floor = Measure(
        std::min(runs, 3),
        bare({{"SELECT " + duration +
                   " FROM observations INDEXED BY observations_duration WHERE signal=? AND " +
                   duration + " IS NOT NULL AND timestamp>=?",
               {std::string("logs"), now.Add(-base::kHour).FormatStorage()}}}));
    line(kDuration, duration_p, index_floor);
    // And against stepping the rows the projection route reads, bare.
    const auto hour_rows = bare(
        {{"SELECT o.project_id,o.environment_id,o.service_id,o.source_id,o.stream_id,"
          "o.sequence,o.record_index,o.signal,o.timestamp,o.name,o.severity,o.body,o.value,"
          "o.trace_id,o.span_id,o.correlation_id,o.attributes_json FROM observations o WHERE "
          "o.organization_id=? AND o.signal=? AND o.timestamp>=?",
          {std::string("org-0"), std::string("logs"), now.Add(-base::kHour).FormatStorage()}}});
    const Percentiles rows_floor = Measure(std::min(runs, 3), hour_rows);
    line(std::string(kDuration) + " (against its rows stepped)", duration_p, rows_floor);
    const char* kMetric =
        "metrics | where name == system.cpu | window 6h | summarize avg(value) by process";
    line(kMetric, Measure(runs, run(kMetric)),
         Measure(runs,
                 bare({{"SELECT project_id,environment_id,service_id,bucket_start,name,"
                        "attributes_json,sample_count,value_count,value_sum,value_min,value_max,"
                        "last_value,last_timestamp,histogram_json FROM metric_rollups_5m INDEXED "
                        "BY metric_rollups_name WHERE organization_id=? AND name=? AND "
                        "bucket_start>=?",
                        {std::string("org-0"), std::string("system.cpu"),
                         MetricRollupBucket(now.Add(-6 * base::kHour))}}})));

    // Windowed metric summaries: the window of an hour starts 67 s into its
    // bucket, whose head (the 233 s from the start on, about 1,500 values)
    // is read from the projected values. Floor: the rollup rows of the
    // whole buckets and the head's projected rows, stepped bare.
    const base::Time start = now.Add(-base::kHour);
    const base::Time first = base::Time::Unix((start.Unix() / 300 + 1) * 300, 0);
    auto metric_floor = [&](const std::string& name) {
      const std::string rollup_index = name.empty() ? "" : " INDEXED BY metric_rollups_name";
      const std::string named = name.empty() ? "" : " AND name=?";
      std::vector<SqlValue> rollup_args = {std::string("org-0")};
      std::vector<SqlValue> head_args = {std::string("org-0")};
      if (!name.empty()) {
        rollup_args.push_back(name);
        head_args.push_back(name);
      }
      rollup_args.push_back(MetricRollupBucket(first));
      head_args.push_back(start.FormatStorage());
      head_args.push_back(first.FormatStorage());
      return bare(
          {{"SELECT project_id,environment_id,service_id,bucket_start,name,attributes_json,"
            "sample_count,value_count,value_sum,value_min,value_max,last_value,last_timestamp,"
            "histogram_json,dimensions_digest FROM metric_rollups_5m" +
                rollup_index + " WHERE organization_id=?" + named + " AND bucket_start>=?",
            rollup_args},
           {std::string("SELECT ") + kProjectedColumns + " FROM observations o INDEXED BY " +
                (name.empty() ? "observations_signal_time" : "observations_name") +
                " WHERE o.organization_id=? AND o.signal='metrics'" +
                (name.empty() ? "" : " AND o.name=?") + " AND o.timestamp>=? AND o.timestamp<?",
            head_args}});
    };
    const struct {
      const char* text;
      const char* name;
    } windowed[] = {
        {"metrics | window 1h | summarize count(), sum(value), avg(value) by name", ""},
        {"metrics | window 1h | summarize count(), avg(value), p95(value) by window(5m)", ""},
        {"metrics | where name == system.cpu | window 1h | summarize avg(value), max(value) by "
         "process, window(5m)",
         "system.cpu"},
    };
    for (const auto& q : windowed) {
      line(q.text, Measure(runs, run(q.text)), Measure(runs, metric_floor(q.name)));
    }

    // Logs without a status (a twentieth of the hour's) and logs whose
    // status is "-" (a two-hundredth) beside the access logs: the rollups do
    // not hold them, and no status condition meets them.
    uint64_t sequence = 0;
    auto ingest_logs = [&](int n, const char* status) {
      for (int first = 0; first < n; first += 5000) {
        model::Batch batch = bench::EmptyBatch("src-0", "app", ++sequence, "logs");
        batch.observed_at = now;
        for (int i = first; i < std::min(n, first + 5000); ++i) {
          model::Observation o;
          o.timestamp = now.Add(-base::kHour + static_cast<int64_t>(i) * base::kHour / n);
          o.name = "app.event";
          o.severity = "info";
          if (status != nullptr) o.attributes = {{"http.status_code", status}};
          batch.records.push_back(std::move(o));
        }
        Must(store.Ingest(base::Context(), credential, batch, now));
      }
      bench::ProjectAll(store);
    };
    ingest_logs(logs / 20, nullptr);
    ingest_logs(logs / 200, "-");
    status_lines(", beside logs without a status or with \"-\"");
    // One log of the hour whose status is 0500: the projection route counts
    // it, against stepping the rows of the hour.
    ingest_logs(1, "0500");
    const char* kUnheld = "logs | where status >= 500 | window 1h | summarize count() by route";
    line(std::string(kUnheld) + " [" + route(kUnheld) + ", one status 0500 in the hour]",
         Measure(std::min(runs, 3), run(kUnheld)), Measure(std::min(runs, 3), hour_rows));
  }
  Must(store.Close());
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_RollupQueries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::storage
