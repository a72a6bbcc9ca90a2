// Committing a 5000-record access-log batch (about 1 MB of canonical JSON)
// as a raw segment, with its file and directory syncs, and reading it back
// with every check.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "access_log_batch.h"
#include "model/batch.h"
#include "model/canonical.h"
#include "segment/store.h"

namespace skelmir::segment {
namespace {

using bench::AccessLogBatch;
using bench::kAccessLogRecords;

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
  state.SetItemsProcessed(state.iterations() * kAccessLogRecords);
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
  state.SetItemsProcessed(state.iterations() * kAccessLogRecords);
  state.counters["compressed_bytes"] = static_cast<double>(committed->compressed);
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace skelmir::segment
