// The batch hot path of ingest: decoding a delivered access-log batch of
// 5000 records (about 1 MB), validating it, and encoding plus digesting it.
#include <benchmark/benchmark.h>

#include <string>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/format.h"
#include "model/batch.h"
#include "model/canonical.h"
#include "model/decode.h"

namespace skelmir::model {
namespace {

base::Time Now() { return base::Time::Date(2026, 3, 4, 5, 6, 7, 0); }

Batch AccessLogBatch() {
  Batch b;
  b.version = 1;
  b.source_id = "web-01";
  b.stream_id = "caddy.access";
  b.sequence = 42;
  b.observed_at = Now();
  b.signal = "logs";
  for (int i = 0; i < 5000; ++i) {
    Observation o;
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

void SetRecords(benchmark::State& state, const Batch& batch, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.records.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_DecodeBatch(benchmark::State& state) {
  const Batch batch = AccessLogBatch();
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
  const Batch batch = AccessLogBatch();
  for (auto _ : state) {
    auto s = batch.Validate(Now());
    if (!s) state.SkipWithError("validation failed");
  }
  SetRecords(state, batch, EncodeBatch(batch)->size());
}
BENCHMARK(BM_ValidateBatch)->Unit(benchmark::kMillisecond);

// Encoding and digesting in one pass into one buffer, hashed once.
void BM_EncodeAndDigestBatch(benchmark::State& state) {
  const Batch batch = AccessLogBatch();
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
