// Committing a 5000-record access-log batch as a raw segment, with its file
// and directory syncs, and reading it back with every check; and the
// compression levels measured against each other on log and metric batches,
// the table from which the segment level was chosen.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "batches.h"
#include "model/batch.h"
#include "model/canonical.h"
#include "segment/store.h"
#include "segment/zstd_codec.h"

namespace skelmir::segment {
namespace {

using bench::AccessLogBatch;
using bench::kBatchRecords;
using bench::MetricBatch;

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
  model::Batch batch = AccessLogBatch("web-01", 1);
  const int64_t bytes = static_cast<int64_t>(model::EncodeBatch(batch)->size());
  uint64_t sequence = 0;
  for (auto _ : state) {
    batch.sequence = ++sequence;
    auto committed = store->Commit(kScope, batch);
    if (!committed) return state.SkipWithError(committed.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Verified read: bounded read, digest check, decompression, strict decode.
void BM_Read(benchmark::State& state) {
  TempRoot temp;
  auto store = Store::New(temp.path() + "/data");
  if (!store) return state.SkipWithError("store");
  const model::Batch batch = AccessLogBatch("web-01", 1);
  auto committed = store->Commit(kScope, batch);
  if (!committed) return state.SkipWithError(committed.error().message().c_str());
  for (auto _ : state) {
    auto read = store->Read(committed->path, committed->digest);
    if (!read) return state.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * committed->uncompressed);
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
  state.counters["compressed_bytes"] = static_cast<double>(committed->compressed);
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseRealTime();

// One row per level and signal: compressed size, the size as a share of the
// input, compression speed, and size and time against the segment level
// measured in the same run (so that rows compare on a busy machine too).
// SHA-256 of the input sets the speed scale: a level much slower than
// hashing the same bytes dominates admission.
void BM_CompressionLevel(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const bool metrics = state.range(1) == 1;
  const model::Batch batch = metrics ? MetricBatch("web-01", 1) : AccessLogBatch("web-01", 1);
  const std::string encoded = model::EncodeBatch(batch).value();
  auto seconds_per_call = [&](auto&& fn) {
    // Best of a few rounds, each long enough to be timed well.
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      int calls = 0;
      double elapsed = 0;
      do {
        fn();
        ++calls;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      } while (elapsed < 0.1);
      best = std::min(best, elapsed / calls);
    }
    return best;
  };
  size_t size = 0;
  size_t reference_size = 0;
  for (auto _ : state) {
    size = internal::CompressAtLevel(encoded, level).value().size();
    reference_size = internal::Compress(encoded).value().size();
  }
  const double level_seconds = seconds_per_call(
      [&] { benchmark::DoNotOptimize(internal::CompressAtLevel(encoded, level)); });
  const double reference_seconds =
      seconds_per_call([&] { benchmark::DoNotOptimize(internal::Compress(encoded)); });
  const double sha_seconds =
      seconds_per_call([&] { benchmark::DoNotOptimize(base::Sha256Hex(encoded)); });
  state.SetLabel(metrics ? "metrics" : "logs");
  state.counters["input_bytes"] = static_cast<double>(encoded.size());
  state.counters["compressed_bytes"] = static_cast<double>(size);
  state.counters["size_pct"] =
      100.0 * static_cast<double>(size) / static_cast<double>(encoded.size());
  state.counters["MB/s"] = static_cast<double>(encoded.size()) / level_seconds / 1e6;
  state.counters["size_vs_segment_level"] =
      static_cast<double>(size) / static_cast<double>(reference_size);
  state.counters["time_vs_segment_level"] = level_seconds / reference_seconds;
  state.counters["time_vs_sha256"] = level_seconds / sha_seconds;
}
BENCHMARK(BM_CompressionLevel)
    ->ArgsProduct({benchmark::CreateDenseRange(1, 9, 1), {0, 1}})
    ->ArgNames({"level", "metrics"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::segment
