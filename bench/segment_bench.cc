// Committing a 5000-record access-log batch (about 1 MB of canonical JSON)
// as a raw segment, with its file and directory syncs, and reading it back
// with every check.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/duration.h"
#include "base/format.h"
#include "model/batch.h"
#include "model/canonical.h"
#include "segment/store.h"

namespace skelmir::segment {
namespace {

base::Time Now() { return base::Time::Date(2026, 3, 4, 5, 6, 7, 0); }

model::Batch AccessLogBatch(uint64_t sequence) {
  model::Batch b;
  b.version = 1;
  b.source_id = "web-01";
  b.stream_id = "caddy.access";
  b.sequence = sequence;
  b.observed_at = Now();
  b.signal = "logs";
  for (int i = 0; i < 5000; ++i) {
    model::Observation o;
    o.timestamp = Now().Add(-i * 7 * base::kMillisecond);
    o.name = "caddy.http.request";
    o.severity = i % 50 == 0 ? "error" : "info";
    o.attributes = {
        {"http.method", i % 3 == 0 ? "POST" : "GET"},
        {"http.route", base::Sprintf("/api/v1/items/%d", i % 40)},
        {"http.status_code", i % 50 == 0 ? "500" : "200"},
        {"duration_ns", std::to_string(1000000 + i * 37)},
        {"client.address", base::Sprintf("10.0.%d.%d", i % 200, i % 250)},
        {"user_agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/126.0"},
    };
    b.records.push_back(std::move(o));
  }
  return b;
}

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = "/tmp/segment-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const model::Scope kScope{"org-1", "proj-1", "env-1", "svc-1"};

// A new segment per iteration: encode, compress, digest, write, fsync,
// rename, directory fsync.
void BM_Commit(benchmark::State& state) {
  TempRoot temp;
  auto store = Store::New(temp.path() + "/data");
  if (!store) return state.SkipWithError("store");
  model::Batch batch = AccessLogBatch(1);
  const int64_t bytes = static_cast<int64_t>(model::EncodeBatch(batch)->size());
  uint64_t sequence = 0;
  for (auto _ : state) {
    batch.sequence = ++sequence;
    auto committed = store->Commit(kScope, batch);
    if (!committed) return state.SkipWithError(committed.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Verified read: bounded read, digest check, decompression, strict decode.
void BM_Read(benchmark::State& state) {
  TempRoot temp;
  auto store = Store::New(temp.path() + "/data");
  if (!store) return state.SkipWithError("store");
  const model::Batch batch = AccessLogBatch(1);
  auto committed = store->Commit(kScope, batch);
  if (!committed) return state.SkipWithError(committed.error().message().c_str());
  for (auto _ : state) {
    auto read = store->Read(committed->path, committed->digest);
    if (!read) return state.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * committed->uncompressed);
  state.SetItemsProcessed(state.iterations() * 5000);
  state.counters["compressed_bytes"] = static_cast<double>(committed->compressed);
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace skelmir::segment
