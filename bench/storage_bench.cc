// Admission of 5000-record log batches through IngestNative, on one source
// and on eight sources at once, beside the throughput of each part of the
// same work measured alone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/sqlite.h"
#include "model/canonical.h"
#include "model/decode.h"
#include "model/envelope.h"
#include "segment/store.h"
#include "segment/zstd_codec.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

constexpr int kRecords = 5000;

// The allocator settings the server runs with: without them glibc hands the
// megabytes of each batch back to the kernel after every delivery and pays
// for fresh zeroed pages on the next one.
const bool kAllocatorTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

base::Time Now() { return base::Time::Date(2026, 3, 4, 5, 6, 7, 0); }

model::Batch AccessLogBatch(const std::string& source, uint64_t sequence) {
  model::Batch b;
  b.version = 1;
  b.source_id = source;
  b.stream_id = "caddy.access";
  b.sequence = sequence;
  b.observed_at = Now();
  b.signal = "logs";
  b.records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    model::Observation o;
    o.timestamp = Now().Add(-base::kSecond * (i % 300) - i);
    o.name = "caddy.http.request";
    o.severity = i % 50 == 0 ? "error" : "info";
    o.trace_id = base::Sha256Hex(std::to_string(sequence * kRecords + i)).substr(0, 32);
    o.attributes = {{"http.route", "/api/v1/items/" + std::to_string(i % 40)},
                    {"status", i % 50 == 0 ? "500" : "200"},
                    {"duration_ns", std::to_string(1000000 + i * 37)},
                    {"request.method", i % 3 ? "GET" : "POST"},
                    {"request.host", "shop.example.com"},
                    {"user_agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"},
                    {"bytes_written", std::to_string(512 + i % 4096)}};
    b.records.push_back(std::move(o));
  }
  return b;
}

std::string MakeTempDir() {
  std::string pattern = "/tmp/storage-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct Delivery {
  std::string body;
  model::BatchEnvelope envelope;
};

Delivery Deliver(const model::Batch& batch) {
  Delivery d;
  d.body = model::EncodeBatch(batch).value();
  d.envelope = batch.Envelope(d.body).value();
  return d;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * (values.size() - 1) + 0.5);
  return values[index];
}

// Each source's thread decodes its delivered body (as the HTTP service does)
// and admits it through IngestNative.
void BM_IngestNative(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  // Enough batches per source that each thread's first, cold batch (fresh
  // allocator arenas and compressor memory) does not dominate the figure.
  const int batches_per_source = sources == 1 ? 64 : 48;
  const std::string root = MakeTempDir();
  auto store = std::move(Store::Open(root).value());
  std::vector<std::string> credentials;
  std::vector<std::vector<Delivery>> deliveries(sources);
  for (int s = 0; s < sources; ++s) {
    const std::string id = base::Sprintf("web-%02d", s);
    credentials.push_back(
        store->CreateSource(base::Context(), id, model::Scope{"org-1", "p", "prod", "web"})
            .value());
    for (int i = 1; i <= batches_per_source; ++i) {
      deliveries[s].push_back(Deliver(AccessLogBatch(id, i)));
    }
  }
  std::vector<double> latencies_ms;
  std::mutex latencies_mu;
  double wall_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < sources; ++s) {
      threads.emplace_back([&, s] {
        std::vector<double> mine;
        for (const Delivery& d : deliveries[s]) {
          const auto t0 = std::chrono::steady_clock::now();
          auto batch = model::DecodeBatch(d.body, model::UnknownMembers::kRefuse).value();
          auto ack = store->IngestNative(base::Context(), credentials[s], batch, d.envelope, d.body,
                                         Now());
          if (!ack) std::abort();
          mine.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
        std::lock_guard<std::mutex> lock(latencies_mu);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double records = static_cast<double>(sources) * batches_per_source * kRecords;
  state.counters["records/s"] = records / wall_seconds;
  state.counters["p50_ms"] = Percentile(latencies_ms, 0.50);
  state.counters["p99_ms"] = Percentile(latencies_ms, 0.99);
  (void)store->Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_IngestNative)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The parts alone, per 5000-record batch ----

void BM_PartDecode(benchmark::State& state) {
  const Delivery d = Deliver(AccessLogBatch("web-00", 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(model::DecodeBatch(d.body, model::UnknownMembers::kRefuse));
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PartDecode)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_PartValidateEncodeDigest(benchmark::State& state) {
  const model::Batch batch = AccessLogBatch("web-00", 1);
  for (auto _ : state) {
    if (!batch.Validate(Now())) std::abort();
    benchmark::DoNotOptimize(batch.Digest());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PartValidateEncodeDigest)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_PartCompress(benchmark::State& state) {
  const std::string encoded = model::EncodeBatch(AccessLogBatch("web-00", 1)).value();
  for (auto _ : state) benchmark::DoNotOptimize(segment::internal::Compress(encoded));
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * encoded.size());
}
BENCHMARK(BM_PartCompress)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

// A new file of the segment's size: temporary name, write, fsync, rename and
// directory fsync.
void BM_PartFileCommit(benchmark::State& state) {
  const std::string compressed =
      segment::internal::Compress(model::EncodeBatch(AccessLogBatch("web-00", 1)).value()).value();
  const std::string root = MakeTempDir();
  int i = 0;
  for (auto _ : state) {
    if (!base::WriteFileAtomic(root + "/segment-" + std::to_string(i++), compressed)) {
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PartFileCommit)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

// The catalogue transaction's statements on a control database of the
// current schema: segment row and watermark upsert, committed.
void BM_PartCatalogueTransaction(benchmark::State& state) {
  const std::string root = MakeTempDir();
  { auto store = Store::Open(root).value(); }
  auto db = base::SqliteDb::Open(root + "/control.sqlite").value();
  (void)db.Exec("INSERT INTO sources VALUES('web-00','org-1','p','prod','web',X'00',1,'x',NULL)");
  int64_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    const std::string digest = base::Sha256Hex(std::to_string(sequence));
    auto tx = db.BeginImmediate().value();
    auto insert = db.Prepare(
                        "INSERT INTO segments(digest, organization_id, source_id, stream_id, "
                        "sequence, path, compressed_bytes, uncompressed_bytes, committed_at, "
                        "signal, first_observed_at, last_observed_at, record_count, "
                        "projection_mode) VALUES(?,'org-1','web-00','s',?,?,1,1,"
                        "'2026-03-04T05:06:07.000000000Z','logs','a','b',5000,'eager')")
                      .value();
    (void)insert.BindText(1, digest);
    (void)insert.BindInt64(2, sequence);
    (void)insert.BindText(3, "/x/" + digest);
    if (!insert.Run()) std::abort();
    auto upsert = db.Prepare(
                        "INSERT INTO streams(source_id,stream_id,last_sequence,last_digest) "
                        "VALUES('web-00','s',?,?) ON CONFLICT(source_id,stream_id) DO UPDATE SET "
                        "last_sequence=excluded.last_sequence,last_digest=excluded.last_digest")
                      .value();
    (void)upsert.BindInt64(1, sequence);
    (void)upsert.BindText(2, digest);
    if (!upsert.Run()) std::abort();
    if (!tx.Commit()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  (void)db.Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PartCatalogueTransaction)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::storage

namespace skelmir::storage {
namespace {

// Diagnostics: the envelope match and the whole raw segment commit, which
// repeat the encoding inside admission.
void BM_StepEnvelopeMatch(benchmark::State& state) {
  const model::Batch batch = AccessLogBatch("web-00", 1);
  const Delivery d = Deliver(batch);
  for (auto _ : state) {
    if (!d.envelope.Match(batch, d.body)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StepEnvelopeMatch)->Unit(benchmark::kMillisecond);

void BM_StepSegmentCommit(benchmark::State& state) {
  const std::string root = MakeTempDir();
  auto segments = segment::Store::New(root).value();
  uint64_t sequence = 0;
  std::vector<model::Batch> batches;
  for (int i = 1; i <= 8; ++i) batches.push_back(AccessLogBatch("web-00", i));
  for (auto _ : state) {
    model::Batch& b = batches[sequence % batches.size()];
    b.sequence = ++sequence;
    if (!segments.Commit(model::Scope{"org-1", "p", "prod", "web"}, b)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_StepSegmentCommit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::storage
