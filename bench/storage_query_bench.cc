// Query execution over a seeded store: log records and metric series are
// admitted through the ingest road and projected by the projector, then
// each query below runs repeatedly through Store::Query and its p50 and p99
// are printed together with ratios measured in the same run:
//
//   logs | limit 100                       against its own SQL stepped bare
//   logs | where name =~ caddy | limit 100 against its own SQL stepped bare
//   log count summary (rollup route)       against the same counts forced
//                                          onto the projection route
//   metrics p95 by name, window(5m) | 24h  against its rollup rows stepped
//                                          bare
//
// "Stepped bare" is the floor: the route's statement run on a read-only
// handle, every row stepped, nothing decoded. Every query runs under a
// memory budget of 256 MiB; a query that passed it would fail.
//
// SKELMIR_QUERY_BENCH_SEGMENTS sets the number of 1,000-record log segments
// (default 100), SKELMIR_QUERY_BENCH_SERIES the metric series (default 100,
// each sampled every 10 s for SKELMIR_QUERY_BENCH_HOURS hours, default 6),
// SKELMIR_QUERY_BENCH_RUNS the runs per query (default 30).
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
#include "storage/store.h"
#include "store_bench.h"

namespace skelmir::storage {
namespace {

using Clock = std::chrono::steady_clock;
using bench::EnvInt;
using bench::Measure;
using bench::Must;
using bench::OrgScope;
using bench::Percentiles;

void BM_Queries(benchmark::State& state) {
  const int segments = EnvInt("SKELMIR_QUERY_BENCH_SEGMENTS", 100);
  const int series = EnvInt("SKELMIR_QUERY_BENCH_SERIES", 100);
  const int hours = EnvInt("SKELMIR_QUERY_BENCH_HOURS", 6);
  const int runs = EnvInt("SKELMIR_QUERY_BENCH_RUNS", 30);
  bench::StoreWithSource opened = bench::OpenStoreWithSource("query-bench");
  const std::string& root = opened.root;
  Store& store = *opened.store;
  const std::string& credential = opened.credential;
  const base::Time now = bench::BenchNow();

  // Logs spread over the last six hours.
  const auto seed_start = Clock::now();
  for (int s = 0; s < segments; ++s) {
    model::Batch b = bench::AccessLogBatch("src-0", static_cast<uint64_t>(s + 1));
    const base::Duration shift = -(static_cast<int64_t>(s) * 6 * base::kHour / segments);
    for (model::Observation& o : b.records) o.timestamp = o.timestamp.Add(shift);
    Must(store.Ingest(base::Context(), credential, b, now));
  }
  // Metric series every 10 s, time first, 1,000 points a batch.
  const int64_t points = static_cast<int64_t>(series) * hours * 360;
  uint64_t sequence = 0;
  for (int64_t first = 0; first < points; first += 1000) {
    model::Batch b = bench::EmptyBatch("src-0", "host.metrics", ++sequence, "metrics");
    for (int64_t p = first; p < std::min(points, first + 1000); ++p) {
      model::Observation o;
      const int64_t tick = p / series;
      o.timestamp = now.Add(-hours * base::kHour + tick * 10 * base::kSecond);
      o.name = base::Sprintf("metric.%d", static_cast<int>(p % series));
      o.value = static_cast<double>((p * 7919) % 10007) / 7.0;
      b.records.push_back(std::move(o));
    }
    Must(store.Ingest(base::Context(), credential, b, now));
  }
  bench::ProjectAll(store);
  const double seed_s = std::chrono::duration<double>(Clock::now() - seed_start).count();

  const std::string projection = root + "/organizations/org-0/projection.sqlite";
  auto run = [&](const std::string& text) {
    return bench::QueryCall(store, Must(query::Parse(text, 1000)), now);
  };
  auto bare = [&](const std::string& sql, std::vector<SqlValue> args) {
    return [&projection, sql, args] {
      auto db = Must(base::SqliteDb::OpenReadOnly(projection));
      benchmark::DoNotOptimize(bench::StepRows(db, sql, args));
    };
  };
  auto bare_projection = [&](const std::string& text) {
    auto ast = query::Parse(text, 1000);
    Must(ast);
    auto st = ProjectionSelection(OrgScope(), *ast, nullptr, 1, now);
    Must(st);
    return bare(st->sql, st->args);
  };

  for (auto _ : state) {
    std::printf("seeded %d log records and %lld metric points (%d series, %d h) in %.1f s\n",
                segments * 1000, static_cast<long long>(points), series, hours, seed_s);
    const char* kListing = "logs | limit 100";
    const char* kPattern = "logs | where name =~ caddy | limit 100";
    const char* kSummary =
        "logs | where status >= 500 | window 6h | summarize count() by route, window(5m)";
    const char* kForced =
        "logs | where status >= 500 | where name =~ caddy | window 6h | summarize count() by "
        "route, window(5m)";
    const char* kMetrics = "metrics | window 24h | summarize p95(value) by name, window(5m)";

    const Percentiles listing = Measure(runs, run(kListing));
    const Percentiles listing_floor = Measure(runs, bare_projection(kListing));
    const Percentiles pattern = Measure(runs, run(kPattern));
    // The pattern query stops at its 101st match, as the listing's SQL does.
    const Percentiles pattern_floor = Measure(runs, bare_projection(kListing));
    const Percentiles summary = Measure(runs, run(kSummary));
    const Percentiles forced = Measure(std::max(3, runs / 10), run(kForced));
    const Percentiles metrics = Measure(runs, run(kMetrics));
    const Percentiles metrics_floor = Measure(
        runs, bare("SELECT project_id,environment_id,service_id,bucket_start,name,attributes_json,"
                   "sample_count,value_count,value_sum,value_min,value_max,last_value,"
                   "last_timestamp,histogram_json FROM metric_rollups_5m WHERE organization_id=? "
                   "AND bucket_start>=?",
                   {std::string("org-0"), now.Add(-24 * base::kHour).FormatStorage()}));

    auto line = [](const char* name, Percentiles p, const char* against, Percentiles floor) {
      std::printf("%-58s p50 %8.3f ms  p99 %8.3f ms  x_%s %.2f\n", name, p.p50, p.p99, against,
                  p.p50 / floor.p50);
    };
    line(kListing, listing, "bare_sql", listing_floor);
    line(kPattern, pattern, "bare_sql", pattern_floor);
    line("status count summary (log rollups + head)", summary, "projection_route", forced);
    std::printf("%-58s p50 %8.3f ms  p99 %8.3f ms\n", "same counts on the projection route",
                forced.p50, forced.p99);
    line(kMetrics, metrics, "bare_rollup_rows", metrics_floor);
  }
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_Queries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::storage
