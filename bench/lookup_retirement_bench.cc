// Identifier lookups and segment retirement over a projection of 1 M logs
// (1,000 segments of 1,000 records spread over six hours), seeded through
// the ingest road and the projector. Printed, with ratios measured in the
// same run:
//
//   one trace by Store::Query         against the same SQL, which names the
//                                     trace index, stepped bare on a
//                                     read-only handle
//   (for reference) that SQL without the index name
//   retirement of all 1,000 segments  against deleting the same rows by
//   through the store                 their key, one transaction per
//                                     segment, on a copy of the projection
//   (for reference) one segment's rows deleted by digest, the scan that
//                                     retirement did before
//
// SKELMIR_LOOKUP_BENCH_SEGMENTS sets the number of segments (default 1000),
// SKELMIR_LOOKUP_BENCH_RUNS the runs per lookup (default 30).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite.h"
#include "batches.h"
#include "bench_util.h"
#include "query/parse.h"
#include "storage/query_records.h"
#include "storage/store.h"
#include "store_bench.h"

namespace skelmir::storage {
namespace {

using bench::Measure;
using bench::Must;
using bench::OrgScope;
using Clock = std::chrono::steady_clock;

constexpr int kRecordsPerSegment = 1000;

// Steps every row of `sql` on a new read-only handle; returns the rows.
int64_t StepBare(const std::string& path, const std::string& sql,
                 const std::vector<SqlValue>& args) {
  auto db = Must(base::SqliteDb::OpenReadOnly(path));
  return bench::StepRows(db, sql, args);
}

void BM_LookupAndRetirement(benchmark::State& state) {
  const int segments = bench::EnvInt("SKELMIR_LOOKUP_BENCH_SEGMENTS", 1000);
  const int runs = bench::EnvInt("SKELMIR_LOOKUP_BENCH_RUNS", 30);
  bench::StoreWithSource opened = bench::OpenStoreWithSource("lookup-bench");
  const std::string& root = opened.root;
  std::unique_ptr<Store>& store = opened.store;
  const std::string& credential = opened.credential;
  const base::Time now = bench::BenchNow();

  const auto seed_start = Clock::now();
  for (int s = 0; s < segments; ++s) {
    model::Batch b = bench::AccessLogBatch("src-0", static_cast<uint64_t>(s + 1));
    b.records.resize(kRecordsPerSegment);
    const base::Duration shift = -(static_cast<int64_t>(s) * 6 * base::kHour / segments);
    for (model::Observation& o : b.records) o.timestamp = o.timestamp.Add(shift);
    Must(store->Ingest(base::Context(), credential, b, now));
  }
  bench::ProjectAll(*store);
  const double seed_s = bench::Since(seed_start) / 1000;
  const std::string projection = root + "/organizations/org-0/projection.sqlite";
  Must(store->CloseProjection("org-0"));

  for (auto _ : state) {
    std::printf("seeded %d log records in %d segments in %.1f s\n", segments * kRecordsPerSegment,
                segments, seed_s);

    // One trace: the AccessLogBatch identifier of a record in the middle.
    const uint64_t sequence = static_cast<uint64_t>(segments / 2);
    const std::string trace =
        base::Sha256Hex(std::to_string(sequence * bench::kBatchRecords + 7)).substr(0, 32);
    const std::string text = "logs | window 24h | where trace_id == " + trace + " | limit 100";
    const query::AST ast = Must(query::Parse(text, 1000));
    const ProjectionStatement statement =
        Must(ProjectionSelection(OrgScope(), ast, nullptr, 1, now));
    std::string unnamed = statement.sql;
    const std::string hint = " INDEXED BY observations_trace";
    if (const size_t at = unnamed.find(hint); at != std::string::npos)
      unnamed.erase(at, hint.size());

    int64_t found = 0;
    const bench::Percentiles lookup = Measure(runs, [&] {
      auto result = Must(store->Query(base::Context(), ast, OrgScope(), bench::QueryBudget(), now));
      found = static_cast<int64_t>(result.rows.size());
    });
    const bench::Percentiles named = Measure(runs, [&] {
      benchmark::DoNotOptimize(StepBare(projection, statement.sql, statement.args));
    });
    const bench::Percentiles without = Measure(
        3, [&] { benchmark::DoNotOptimize(StepBare(projection, unnamed, statement.args)); });
    if (found != 1) {
      std::fprintf(stderr, "trace lookup found %lld rows\n", static_cast<long long>(found));
      std::abort();
    }
    std::printf("%-52s p50 %9.3f ms  p99 %9.3f ms  x_sql_naming_index %.2f\n",
                "trace lookup through the store", lookup.p50, lookup.p99, lookup.p50 / named.p50);
    std::printf("%-52s p50 %9.3f ms\n", "same SQL naming observations_trace, bare", named.p50);
    std::printf("%-52s p50 %9.3f ms\n", "same SQL without the index name, bare", without.p50);

    // The floor and the former scan run on copies of the projection.
    const std::string by_key = root + "/by-key.sqlite";
    const std::string by_digest = root + "/by-digest.sqlite";
    {
      auto source = Must(base::SqliteDb::OpenReadOnly(projection));
      Must(source.Exec("VACUUM INTO '" + by_key + "'"));
      Must(source.Exec("VACUUM INTO '" + by_digest + "'"));
      Must(source.Close());
    }
    struct Segment {
      std::string digest;
      int64_t sequence;
    };
    std::vector<Segment> listed;
    {
      auto control = Must(base::SqliteDb::Open(root + "/control.sqlite"));
      {
        auto st = Must(control.Prepare(
            "SELECT digest,sequence FROM segments WHERE organization_id='org-0' ORDER BY "
            "sequence"));
        while (Must(st.Step())) listed.push_back({st.ColumnText(0), st.ColumnInt64(1)});
      }
      Must(control.Exec("UPDATE segments SET retiring_at='" + now.FormatStorage() +
                        "' WHERE organization_id='org-0'"));
      Must(control.Close());
    }

    auto delete_each = [&](const std::string& path, const std::string& sql, size_t count,
                           bool key) {
      auto db = Must(base::SqliteDb::Open(path));
      const auto start = Clock::now();
      for (size_t i = 0; i < count; ++i) {
        auto tx = Must(db.BeginImmediate(base::Context()));
        auto st = Must(db.Prepare(sql));
        if (key) {
          Must(BindSqlValues(
              st, {std::string("src-0"), std::string("caddy.access"), listed[i].sequence}));
        } else {
          Must(BindSqlValues(st, {std::string("org-0"), listed[i].digest}));
        }
        Must(st.Run(base::Context()));
        Must(tx.Commit());
      }
      const double ms = bench::Since(start);
      Must(db.Close());
      return ms;
    };
    const double floor_ms = delete_each(
        by_key, "DELETE FROM observations WHERE source_id=? AND stream_id=? AND sequence=?",
        listed.size(), true);
    const size_t sampled = std::min<size_t>(10, listed.size());
    const double digest_ms = delete_each(
        by_digest, "DELETE FROM observations WHERE organization_id=? AND segment_digest=?", sampled,
        false);

    const auto retire_start = Clock::now();
    Must(store->FinishInterruptedRetention(base::Context()));
    const double retire_ms = bench::Since(retire_start);
    const int64_t left = StepBare(projection, "SELECT 1 FROM observations", {});
    if (left != 0) {
      std::fprintf(stderr, "retirement left %lld rows\n", static_cast<long long>(left));
      std::abort();
    }
    std::printf("%-52s %9.1f ms  x_delete_by_key %.2f\n", "retirement of every segment", retire_ms,
                retire_ms / floor_ms);
    std::printf("%-52s %9.1f ms  (%zu segments)\n", "same rows deleted by key, per segment",
                floor_ms, listed.size());
    std::printf("%-52s %9.1f ms per segment\n", "rows deleted by digest (former retirement)",
                digest_ms / static_cast<double>(sampled));
  }
  Must(store->Close());
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_LookupAndRetirement)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::storage
