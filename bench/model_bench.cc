// The batch hot path of ingest: decoding a delivered access-log batch of
// 5000 records (about 1 MB), validating it, and encoding plus digesting it.
#include <benchmark/benchmark.h>

#include <string>

#include "access_log_batch.h"
#include "model/batch.h"
#include "model/canonical.h"
#include "model/decode.h"

namespace skelmir::model {
namespace {

using bench::AccessLogBatch;

// The sequence number of the measured batch.
constexpr uint64_t kSequence = 42;

void SetRecords(benchmark::State& state, const Batch& batch, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.records.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_DecodeBatch(benchmark::State& state) {
  const Batch batch = AccessLogBatch(kSequence);
  const std::string json = *EncodeBatch(batch);
  for (auto _ : state) {
    auto decoded = DecodeBatch(json, UnknownMembers::kRefuse);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  SetRecords(state, batch, json.size());
}
BENCHMARK(BM_DecodeBatch)->Unit(benchmark::kMillisecond);

void BM_ValidateBatch(benchmark::State& state) {
  const Batch batch = AccessLogBatch(kSequence);
  for (auto _ : state) {
    auto s = batch.Validate(bench::BenchNow());
    if (!s) state.SkipWithError("validation failed");
  }
  SetRecords(state, batch, EncodeBatch(batch)->size());
}
BENCHMARK(BM_ValidateBatch)->Unit(benchmark::kMillisecond);

// Encoding and digesting in one pass into one buffer, hashed once.
void BM_EncodeAndDigestBatch(benchmark::State& state) {
  const Batch batch = AccessLogBatch(kSequence);
  for (auto _ : state) {
    auto digest = batch.Digest();
    if (!digest) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  SetRecords(state, batch, EncodeBatch(batch)->size());
}
BENCHMARK(BM_EncodeAndDigestBatch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::model
