// The query memory budget against what a query really holds: log records
// are admitted and projected, then each query below runs
//
//   - under budgets narrowed down to the smallest one it passes, which is
//     the memory the query counted, and
//   - once under a large budget while this process's peak resident size
//     is watched (the allocator's free memory handed back first), which
//     is the memory it really took.
//
// The ratio printed, measured over counted, must stay at or below 1.3: a
// query is refused before its real use passes its budget.
//
// SKELMIR_QUERY_MEMORY_BENCH_SEGMENTS sets the number of 5,000-record log
// segments (default 10).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "batches.h"
#include "bench_util.h"
#include "query/errors.h"
#include "query/parse.h"
#include "storage/store.h"
#include "store_bench.h"

namespace skelmir::storage {
namespace {

using bench::Must;

int64_t StatusBytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1) * 1024;
    }
  }
  return -1;
}

void BM_QueryMemoryOverBudget(benchmark::State& state) {
  const int segments = bench::EnvInt("SKELMIR_QUERY_MEMORY_BENCH_SEGMENTS", 10);
  std::string root;
  {
    bench::StoreWithSource opened = bench::OpenStoreWithSource("query-memory-bench");
    root = opened.root;
    Store& store = *opened.store;
    const std::string& credential = opened.credential;
    const base::Time now = bench::BenchNow();
    for (int s = 0; s < segments; ++s) {
      Must(store.Ingest(base::Context(), credential,
                        bench::AccessLogBatch("src-0", static_cast<uint64_t>(s + 1)), now));
    }
    bench::ProjectAll(store);
    const query::Scope org = bench::OrgScope();
    auto passes = [&](const query::AST& ast, int64_t memory) {
      auto result = store.Query(base::Context(), ast, org, bench::QueryBudget(memory), now);
      if (!result && !result.error().Is(query::ErrBudgetExceeded)) Must(result);
      return result.has_value();
    };

    for (auto _ : state) {
      for (const char* text : {"logs | window 24h | sort name | limit 10",
                               "logs | window 24h | summarize p95(duration), count() by route, name"}) {
        auto ast = query::Parse(text, 1000);
        Must(ast);
        // The smallest budget the query passes, to within half a percent.
        int64_t lo = 1, hi = int64_t{16} << 30;
        while (hi - lo > hi / 200) {
          const int64_t mid = lo + (hi - lo) / 2;
          (passes(*ast, mid) ? hi : lo) = mid;
        }
        const int64_t counted = hi;
        malloc_trim(0);
        const int64_t before = StatusBytes("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";
        passes(*ast, hi * 2);
        const int64_t measured = StatusBytes("VmHWM") - before;
        const double ratio = static_cast<double>(measured) / static_cast<double>(counted);
        std::printf("%-70s counted %7.1f MiB  measured peak %7.1f MiB  measured_over_counted %.2f\n",
                    text, counted / 1048576.0, measured / 1048576.0, ratio);
        state.counters[std::string(text).substr(0, 24) + " measured_over_counted"] = ratio;
      }
    }
    Must(store.Close());
  }
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_QueryMemoryOverBudget)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::storage
