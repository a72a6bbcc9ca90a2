// Set-up the benchmarks of queries over a seeded store share: the budget and
// scope their queries run under, and projecting everything ingested.
#ifndef SKELMIR_BENCH_STORE_BENCH_H_
#define SKELMIR_BENCH_STORE_BENCH_H_

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "batches.h"
#include "bench_util.h"
#include "model/batch.h"
#include "model/scope.h"
#include "query/plan.h"
#include "storage/query_records.h"
#include "storage/store.h"

namespace skelmir::bench {

// A store in a new directory under /tmp, with one source "src-0" of the
// organization "org-0" and its ingest credential.
struct StoreWithSource {
  std::string root;
  std::unique_ptr<storage::Store> store;
  std::string credential;
};

// Opens a StoreWithSource in /tmp/<prefix>-XXXXXX; a failure ends the
// benchmark. The caller removes `root`.
inline StoreWithSource OpenStoreWithSource(const std::string& prefix) {
  StoreWithSource opened;
  opened.root = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(opened.root.data()) == nullptr) std::abort();
  opened.store = Must(storage::Store::Open(opened.root));
  const model::Scope scope{"org-0", "shop", "production", "web"};
  opened.credential = Must(opened.store->CreateSource(base::Context(), "src-0", scope));
  return opened;
}

// A fleet's hour of web-server access logs.
struct AccessLogHour {
  std::string source_id = "src-0";
  int logs = 1000000;           // in the hour before `now`
  bool response_bytes = false;  // each record also carries http.response_bytes
};

// Seeds, through the ingest road in 5,000-record batches of the stream
// "caddy.access" (sequences from 1) observed at `now`, `hour.logs` logs "caddy.http.request"
// spread evenly over the hour before `now`, and as many per minute in the
// five minutes before it: twenty routes, statuses mostly 200 with some 404,
// 500 and 503, and a duration_ns. Returns the last sequence used; a failed
// batch ends the benchmark.
inline uint64_t SeedAccessLogHour(storage::Store& store, const std::string& credential,
                                  base::Time now, const AccessLogHour& hour) {
  constexpr int kBatch = 5000;
  uint64_t sequence = 0;
  const char* statuses[] = {"200", "200", "200", "200", "200", "200", "404", "500", "503", "200"};
  const int logs = hour.logs;
  const int seeded = logs + logs / 12;
  for (int first = 0; first < seeded; first += kBatch) {
    model::Batch b = EmptyBatch(hour.source_id, "caddy.access", ++sequence, "logs");
    b.observed_at = now;
    for (int i = first; i < std::min(seeded, first + kBatch); ++i) {
      model::Observation o;
      o.timestamp = now.Add(-65 * base::kMinute + static_cast<int64_t>(i) * base::kHour / logs);
      o.name = "caddy.http.request";
      o.severity = "info";
      o.attributes = {{"http.route", base::Sprintf("/r%d", (i * 7) % 20)},
                      {"http.status_code", statuses[(i * 13) % 10]},
                      {"duration_ns", std::to_string(1000 + (i * 7919) % 5000000)}};
      if (hour.response_bytes) {
        o.attributes.emplace("http.response_bytes", std::to_string(200 + (i * 613) % 40000));
      }
      b.records.push_back(std::move(o));
    }
    Must(store.Ingest(base::Context(), credential, b, now));
  }
  return sequence;
}

// A budget no benchmark query meets but the memory one: a minute, 1,000
// rows, a TiB scanned and `max_memory_bytes` (256 MiB unless given).
inline query::Budget QueryBudget(int64_t max_memory_bytes = int64_t{256} << 20) {
  query::Budget b;
  b.max_duration = 60 * base::kSecond;
  b.max_rows = 1000;
  b.max_scanned_bytes = int64_t{1} << 40;
  b.max_memory_bytes = max_memory_bytes;
  return b;
}

// The whole of the seeded organization "org-0".
inline query::Scope OrgScope() {
  query::Scope scope;
  scope.organization_id = "org-0";
  return scope;
}

// Projects every pending segment; a failed pass ends the benchmark.
inline void ProjectAll(storage::Store& store) {
  while (true) {
    auto pass = store.ProjectPending(base::Context());
    if (pass.error) Must(base::Status(base::Fail(*pass.error)));
    if (pass.report.projected_segments == 0) break;
  }
}

// A call that runs `ast` over "org-0" through `store` at `now` under
// QueryBudget(); a failed query ends the benchmark.
inline std::function<void()> QueryCall(storage::Store& store, query::AST ast, base::Time now) {
  return [&store, ast = std::move(ast), now] {
    auto result = Must(store.Query(base::Context(), ast, OrgScope(), QueryBudget(), now));
    benchmark::DoNotOptimize(result.rows.size());
  };
}

// Steps every row of `sql` bound to `args` on `db`, decoding nothing;
// returns the rows. The floor the query benchmarks measure against.
inline int64_t StepRows(base::SqliteDb& db, const std::string& sql,
                        const std::vector<storage::SqlValue>& args) {
  auto st = Must(db.Prepare(sql));
  Must(storage::BindSqlValues(st, args));
  int64_t rows = 0;
  while (Must(st.Step())) ++rows;
  return rows;
}

}  // namespace skelmir::bench

#endif  // SKELMIR_BENCH_STORE_BENCH_H_
