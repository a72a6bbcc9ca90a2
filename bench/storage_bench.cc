// Admission of the shared 5000-record access-log batches through
// IngestNative, on one source and on eight sources at once. The one-source
// run also measures, over the same deliveries, the physical floor of
// admitting them: a raw simdjson parse of the body, its SHA-256, the segment
// compression, the file commit with its syncs and the catalogue transaction.
// It prints the floor's records/s, each part's milliseconds per batch, and
// admission's time over the floor's: in total (x_floor) and per batch at
// the median (x_floor_p50, steadier when other work shares the disk).
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/sqlite.h"
#include "batches.h"
#include "model/canonical.h"
#include "model/decode.h"
#include "model/envelope.h"
#include "segment/zstd_codec.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

using bench::AccessLogBatch;
using bench::BenchNow;
using bench::kBatchRecords;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

// The floor's catalogue transaction: the segment row and the stream
// watermark, committed, on a control database of the current schema.
class FloorCatalogue {
 public:
  explicit FloorCatalogue(const std::string& root) {
    { auto store = Store::Open(root).value(); }
    db_.emplace(base::SqliteDb::Open(root + "/control.sqlite").value());
    Must(db_->Exec(
        "INSERT INTO sources VALUES('web-00','org-1','p','prod','web',X'00',1,'x',NULL)"));
  }
  ~FloorCatalogue() { Must(db_->Close()); }

  void Commit(int64_t sequence, const std::string& digest, const std::string& path) {
    auto tx = db_->BeginImmediate().value();
    auto insert = db_->Prepare(
                         "INSERT INTO segments(digest, organization_id, source_id, stream_id, "
                         "sequence, path, compressed_bytes, uncompressed_bytes, committed_at, "
                         "signal, first_observed_at, last_observed_at, record_count, "
                         "projection_mode) VALUES(?,'org-1','web-00','s',?,?,1,1,"
                         "'2026-03-04T05:06:07.000000000Z','logs','a','b',5000,'eager')")
                      .value();
    Must(insert.BindText(1, digest));
    Must(insert.BindInt64(2, sequence));
    Must(insert.BindText(3, path));
    Must(insert.Run());
    auto upsert = db_->Prepare(
                         "INSERT INTO streams(source_id,stream_id,last_sequence,last_digest) "
                         "VALUES('web-00','s',?,?) ON CONFLICT(source_id,stream_id) DO UPDATE "
                         "SET last_sequence=excluded.last_sequence,"
                         "last_digest=excluded.last_digest")
                      .value();
    Must(upsert.BindInt64(1, sequence));
    Must(upsert.BindText(2, digest));
    Must(upsert.Run());
    Must(tx.Commit());
  }

 private:
  template <typename T>
  static void Must(const T& result) {
    if (!result) std::abort();
  }
  std::optional<base::SqliteDb> db_;
};

// The floor of admitting one delivery, part by part, over its own data
// directory.
class Floor {
 public:
  // Seconds of each part, summed over the deliveries measured.
  struct Parts {
    double parse = 0;
    double sha256 = 0;
    double compress = 0;
    double file_commit = 0;
    double catalogue = 0;
    double Total() const { return parse + sha256 + compress + file_commit + catalogue; }
  };

  Floor() : root_(MakeTempDir()), catalogue_(root_), segments_(root_ + "/segments") {
    if (!base::MkdirAll(segments_, 0700)) std::abort();
  }
  ~Floor() { std::filesystem::remove_all(root_); }

  // Measures one delivery; returns its seconds.
  double Measure(const Delivery& d) {
    const Parts before = parts_;
    auto t = Clock::now();
    simdjson::dom::element root_element;
    if (parser_.parse(d.body.data(), d.body.size(), true).get(root_element)) std::abort();
    parts_.parse += SecondsSince(t);

    t = Clock::now();
    const std::string body_digest = base::Sha256Hex(d.body);
    parts_.sha256 += SecondsSince(t);

    t = Clock::now();
    const std::string compressed = segment::internal::Compress(d.body).value();
    parts_.compress += SecondsSince(t);

    t = Clock::now();
    const std::string path = segments_ + "/" + body_digest + ".zst";
    if (!base::WriteFileAtomic(path, compressed)) std::abort();
    parts_.file_commit += SecondsSince(t);

    t = Clock::now();
    catalogue_.Commit(++sequence_, body_digest, path);
    parts_.catalogue += SecondsSince(t);
    return parts_.Total() - before.Total();
  }

  const Parts& parts() const { return parts_; }

 private:
  std::string root_;
  FloorCatalogue catalogue_;
  std::string segments_;
  simdjson::dom::parser parser_;
  Parts parts_;
  int64_t sequence_ = 0;
};

// Each source's thread decodes its delivered body (as the HTTP service does)
// and admits it through IngestNative. With one source, each admission is
// followed by the floor's work on the same delivery, so that both see the
// same machine (the disk above all); the wall-clock figures then count
// admissions only.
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
  std::optional<Floor> floor;
  if (sources == 1) floor.emplace();
  std::vector<double> latencies_ms;
  std::vector<double> floor_ms;
  std::mutex latencies_mu;
  double ingest_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < sources; ++s) {
      threads.emplace_back([&, s] {
        std::vector<double> mine;
        for (const Delivery& d : deliveries[s]) {
          const auto t0 = Clock::now();
          auto batch = model::DecodeBatch(d.body, model::UnknownMembers::kRefuse).value();
          auto ack = store->IngestNative(base::Context(), credentials[s], batch, d.envelope, d.body,
                                         BenchNow());
          if (!ack) std::abort();
          mine.push_back(SecondsSince(t0) * 1e3);
          if (floor) floor_ms.push_back(floor->Measure(d) * 1e3);
        }
        std::lock_guard<std::mutex> lock(latencies_mu);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    ingest_seconds = SecondsSince(start);
  }
  if (floor) {
    // The run's wall time, less the floor's work between admissions.
    ingest_seconds = 0;
    for (double ms : latencies_ms) ingest_seconds += ms / 1e3;
  }
  const double records = static_cast<double>(sources) * batches_per_source * kBatchRecords;
  state.counters["records/s"] = records / ingest_seconds;
  state.counters["p50_ms"] = Percentile(latencies_ms, 0.50);
  state.counters["p99_ms"] = Percentile(latencies_ms, 0.99);
  if (!store->Close()) std::abort();
  std::filesystem::remove_all(root);

  if (floor) {
    const Floor::Parts& parts = floor->parts();
    const double per_batch_ms = 1e3 / batches_per_source;
    state.counters["floor_records/s"] = records / parts.Total();
    state.counters["x_floor"] = ingest_seconds / parts.Total();
    state.counters["x_floor_p50"] = Percentile(latencies_ms, 0.5) / Percentile(floor_ms, 0.5);
    state.counters["floor_parse_ms"] = parts.parse * per_batch_ms;
    state.counters["floor_sha256_ms"] = parts.sha256 * per_batch_ms;
    state.counters["floor_zstd_ms"] = parts.compress * per_batch_ms;
    state.counters["floor_file_ms"] = parts.file_commit * per_batch_ms;
    state.counters["floor_sql_ms"] = parts.catalogue * per_batch_ms;
  }
}
BENCHMARK(BM_IngestNative)
    ->ArgName("sources")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Diagnostics: the steps of admission that are not part of the floor.
void BM_StepDecode(benchmark::State& state) {
  const Delivery d = Deliver(AccessLogBatch("web-00", 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(model::DecodeBatch(d.body, model::UnknownMembers::kRefuse));
  }
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
}
BENCHMARK(BM_StepDecode)->Unit(benchmark::kMillisecond);

void BM_StepEnvelopeMatch(benchmark::State& state) {
  const model::Batch batch = AccessLogBatch("web-00", 1);
  const Delivery d = Deliver(batch);
  for (auto _ : state) {
    if (!d.envelope.Match(batch, d.body)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
}
BENCHMARK(BM_StepEnvelopeMatch)->Unit(benchmark::kMillisecond);

void BM_StepValidate(benchmark::State& state) {
  const model::Batch batch = AccessLogBatch("web-00", 1);
  for (auto _ : state) {
    if (!batch.Validate(BenchNow())) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
}
BENCHMARK(BM_StepValidate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::storage
