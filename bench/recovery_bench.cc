// Recovery, projection rebuild and descriptor activation.
//
// BM_RecoverCatalogued: Open, then RecoverRaw, over a raw tree whose files
//   are all catalogued, against the floor of walking the tree's metadata
//   alone (x_walk: recovery time over walk time).
// BM_RecoverUncatalogued: Open plus RecoverRaw re-admitting files whose rows
//   were lost, against admitting the same batches live in the same run
//   (x_live_ingest: recovery time over live ingest time).
// BM_Rebuild: RebuildOrganization over 1,000-record log segments against
//   the projector's own passes over the same segments (x_projector).
//   SKELMIR_REBUILD_BENCH_SEGMENTS sets the number of segments (default 50).
// BM_Activation: ActivateDescriptor over a projection of N observations
//   from a second Store on the same directory (as the admin command runs
//   beside the server) while this one ingests small batches without pause;
//   prints the activation time, the longest ingest stall seen during it,
//   the median ingest time before it and their ratio (x_stall_over_p50),
//   and the stall's share of SQLite's 5,000 ms busy timeout.
//
// The catalogued and activation runs keep their data directory on /dev/shm
// (tmpfs) so that setting up 100,000 segments or 1,000,000 rows takes
// seconds; recovery over catalogued files reads metadata only, which the
// page cache serves the same on a disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/sqlite.h"
#include "batches.h"
#include "segment/store.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename T>
void Must(const T& result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    std::abort();
  }
}

std::string MakeTempDir(const char* parent) {
  std::string pattern = std::string(parent) + "/recovery-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

const model::Scope kScope{"org-1", "shop", "production", "web"};

// A one-record logs batch of stream `stream`.
model::Batch SmallBatch(const std::string& stream, uint64_t sequence,
                        const std::map<std::string, std::string>& attributes = {}) {
  model::Batch b = bench::EmptyBatch("src-1", stream, sequence, "logs");
  model::Observation o;
  o.timestamp = bench::BenchNow().Add(-base::kSecond);
  o.name = "app.request";
  o.body = base::Sprintf("request %llu", static_cast<unsigned long long>(sequence));
  o.attributes = attributes;
  b.records.push_back(std::move(o));
  return b;
}

struct Directory {
  std::string root;
  std::unique_ptr<Store> store;
  std::string credential;
};

Directory NewDirectory(const char* parent) {
  Directory d;
  d.root = MakeTempDir(parent);
  d.store = std::move(Store::Open(d.root).value());
  d.credential = d.store->CreateSource(base::Context(), "src-1", kScope).value();
  return d;
}

// Ingests `count` one-record batches over 100 streams; returns the seconds.
double IngestSmall(Directory& d, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    Must(d.store->Ingest(base::Context(), d.credential,
                         SmallBatch(base::Sprintf("s%02d", i % 100), i / 100 + 1),
                         bench::BenchNow()));
  }
  return SecondsSince(start);
}

void ExecControl(const std::string& root, const std::string& sql) {
  auto db = base::SqliteDb::Open(root + "/control.sqlite");
  Must(db);
  Must(db->Exec(sql));
}

struct OpenAndRecover {
  double open_s = 0;
  double recover_s = 0;
  double total() const { return open_s + recover_s; }
};

OpenAndRecover TimeOpenAndRecover(const std::string& root) {
  OpenAndRecover t;
  auto start = Clock::now();
  auto store = Store::Open(root);
  Must(store);
  t.open_s = SecondsSince(start);
  start = Clock::now();
  Must((*store)->RecoverRaw(base::Context()));
  t.recover_s = SecondsSince(start);
  Must((*store)->Close());
  return t;
}

void BM_RecoverCatalogued(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  Directory d = NewDirectory("/dev/shm");
  IngestSmall(d, segments);
  Must(d.store->Close());
  OpenAndRecover t;
  for (auto _ : state) t = TimeOpenAndRecover(d.root);
  const auto segment_store = segment::Store::New(d.root).value();
  const auto start = Clock::now();
  int64_t walked = 0;
  Must(segment_store.WalkMetadata([&](const segment::Metadata&) -> base::Status {
    ++walked;
    return base::Ok();
  }));
  const double walk = SecondsSince(start);
  if (walked != segments) std::abort();
  state.counters["segments"] = segments;
  state.counters["open_s"] = t.open_s;
  state.counters["recover_s"] = t.recover_s;
  state.counters["walk_s"] = walk;
  state.counters["x_walk"] = t.recover_s / walk;
  std::filesystem::remove_all(d.root);
}
BENCHMARK(BM_RecoverCatalogued)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RecoverUncatalogued(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  Directory d = NewDirectory("/tmp");
  const double live = IngestSmall(d, segments);
  Must(d.store->Close());
  ExecControl(d.root, "DELETE FROM segments; DELETE FROM streams");
  OpenAndRecover t;
  for (auto _ : state) t = TimeOpenAndRecover(d.root);
  state.counters["segments"] = segments;
  state.counters["open_s"] = t.open_s;
  state.counters["recover_s"] = t.recover_s;
  state.counters["live_ingest_s"] = live;
  state.counters["x_live_ingest"] = t.recover_s / live;
  std::filesystem::remove_all(d.root);
}
BENCHMARK(BM_RecoverUncatalogued)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int RebuildSegmentCount() {
  const char* text = ::getenv("SKELMIR_REBUILD_BENCH_SEGMENTS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 50;
}

void BM_Rebuild(benchmark::State& state) {
  const int segments = RebuildSegmentCount();
  Directory d = NewDirectory("/tmp");
  model::Batch b = bench::AccessLogBatch("src-1", 1);
  b.records.resize(1000);
  for (int i = 0; i < segments; ++i) {
    b.sequence = static_cast<uint64_t>(i + 1);
    Must(d.store->Ingest(base::Context(), d.credential, b, bench::BenchNow()));
  }
  const auto projector_start = Clock::now();
  while (true) {
    auto pass = d.store->ProjectPending(base::Context());
    if (pass.error) std::abort();
    if (pass.report.projected_segments == 0) break;
  }
  const double projector = SecondsSince(projector_start);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto report = d.store->RebuildOrganization(base::Context(), "org-1", bench::BenchNow());
    Must(report);
    seconds = SecondsSince(start);
    if (report->segments != segments) std::abort();
  }
  state.counters["segments"] = segments;
  state.counters["rebuild_s"] = seconds;
  state.counters["rebuild_s_per_1000_segments"] = seconds * 1000 / segments;
  state.counters["projector_s"] = projector;
  state.counters["x_projector"] = seconds / projector;
  Must(d.store->Close());
  std::filesystem::remove_all(d.root);
}
BENCHMARK(BM_Rebuild)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Activation(benchmark::State& state) {
  const int64_t observations = state.range(0);
  Directory d = NewDirectory("/dev/shm");
  // One projected segment brings the proposal; the rest of the rows are
  // written straight into the projection.
  Must(d.store->Ingest(base::Context(), d.credential,
                       SmallBatch("seed", 1, {{"customer.tier", "gold"}}), bench::BenchNow()));
  Must(d.store->Recover(base::Context()));
  {
    auto db = base::SqliteDb::Open(d.root + "/organizations/org-1/projection.sqlite");
    Must(db);
    Must(db->Exec(base::Sprintf(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%lld) "
        "INSERT INTO observations(organization_id,project_id,environment_id,service_id,"
        "source_id,stream_id,sequence,record_index,signal,timestamp,name,severity,body,value,"
        "trace_id,span_id,correlation_id,attributes_json,segment_digest) SELECT 'org-1','shop',"
        "'production','web','src-1','bulk',i/1000+1,i%%1000,'logs','2026-03-04T05:06:06Z',"
        "'app.request',NULL,'request',NULL,NULL,NULL,NULL,"
        "json_object('customer.tier',CASE i%%3 WHEN 0 THEN 'gold' WHEN 1 THEN 'silver' ELSE "
        "'bronze' END,'region','eu'),'%s' FROM n",
        static_cast<long long>(observations - 1), std::string(64, 'b').c_str())));
    Must(db->Close());
  }
  schema::Descriptor reviewed;
  reviewed.version = 1;
  reviewed.signal = "logs";
  reviewed.field = "customer.tier";
  reviewed.type = "string";
  reviewed.meaning = "Customer plan.";
  reviewed.sensitivity = "public";
  reviewed.cardinality = "low";
  reviewed.index = "exact";
  reviewed.retention = "raw";
  reviewed.projection_version = 1;

  // Baseline: ingest latency with nothing beside it.
  uint64_t sequence = 1;
  std::vector<double> baseline;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    Must(d.store->Ingest(base::Context(), d.credential, SmallBatch("live", sequence++),
                         bench::BenchNow()));
    baseline.push_back(SecondsSince(start));
  }
  std::sort(baseline.begin(), baseline.end());
  const double p50 = baseline[baseline.size() / 2];

  double seconds = 0;
  int64_t indexed = 0;
  double stall = 0;
  for (auto _ : state) {
    auto admin = Store::Open(d.root);
    Must(admin);
    std::atomic<bool> done{false};
    std::thread ingest([&] {
      while (!done) {
        const auto start = Clock::now();
        Must(d.store->Ingest(base::Context(), d.credential, SmallBatch("live", sequence++),
                             bench::BenchNow()));
        stall = std::max(stall, SecondsSince(start));
      }
    });
    const auto start = Clock::now();
    auto activation =
        (*admin)->ActivateDescriptor(base::Context(), "org-1", reviewed, bench::BenchNow());
    seconds = SecondsSince(start);
    done = true;
    ingest.join();
    Must(activation);
    indexed = activation->indexed_rows;
    Must((*admin)->Close());
  }
  state.counters["observations"] = static_cast<double>(observations);
  state.counters["activation_s"] = seconds;
  state.counters["indexed_rows"] = static_cast<double>(indexed);
  state.counters["indexed_rows/s"] = static_cast<double>(indexed) / seconds;
  state.counters["ingest_p50_ms"] = p50 * 1e3;
  state.counters["ingest_stall_max_ms"] = stall * 1e3;
  state.counters["x_stall_over_p50"] = stall / p50;
  state.counters["stall_share_of_busy_timeout"] = stall / 5.0;
  Must(d.store->Close());
  std::filesystem::remove_all(d.root);
}
BENCHMARK(BM_Activation)
    ->ArgName("observations")
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace skelmir::storage
