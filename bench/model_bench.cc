// The batch hot path of ingest: decoding a delivered batch of 5000 records
// (the shared access-log and metric batches), validating it, and encoding
// plus digesting it.
#include <benchmark/benchmark.h>

#include <string>

#include "batches.h"
#include "model/batch.h"
#include "model/canonical.h"
#include "model/decode.h"

namespace skelmir::model {
namespace {

// The measured batch: the access-log batch, or the metric batch when the
// benchmark's argument is 1.
Batch MeasuredBatch(const benchmark::State& state) {
  constexpr uint64_t kSequence = 42;
  if (state.range(0) == 1) {
    return bench::MetricBatch("web-01", kSequence);
  }
  return bench::AccessLogBatch("web-01", kSequence);
}

void SetRecords(benchmark::State& state, const Batch& batch, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.records.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_DecodeBatch(benchmark::State& state) {
  const Batch batch = MeasuredBatch(state);
  const std::string json = *EncodeBatch(batch);
  for (auto _ : state) {
    auto decoded = DecodeBatch(json, UnknownMembers::kRefuse);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  SetRecords(state, batch, json.size());
}
BENCHMARK(BM_DecodeBatch)->ArgName("metrics")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ValidateBatch(benchmark::State& state) {
  const Batch batch = MeasuredBatch(state);
  for (auto _ : state) {
    auto s = batch.Validate(bench::BenchNow());
    if (!s) state.SkipWithError("validation failed");
  }
  SetRecords(state, batch, EncodeBatch(batch)->size());
}
BENCHMARK(BM_ValidateBatch)->ArgName("metrics")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Encoding and digesting in one pass into one buffer, hashed once.
void BM_EncodeAndDigestBatch(benchmark::State& state) {
  const Batch batch = MeasuredBatch(state);
  for (auto _ : state) {
    auto digest = batch.Digest();
    if (!digest) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  SetRecords(state, batch, EncodeBatch(batch)->size());
}
BENCHMARK(BM_EncodeAndDigestBatch)
    ->ArgName("metrics")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::model
