// Agent runtime:
//   - SpoolPut: one put of a 5,000-record log batch (canonical JSON, zstd,
//     file write, fsync, rename, directory fsync), p50 and p99 over the
//     run, beside the parts alone measured in the same run: encoding plus
//     compression in memory, and writing plus fsyncing the same number of
//     bytes to a fresh file (the physical floor of durability). Ratios are
//     put / parts.
//   - Cycle: one RunOnce over a spool of 1,000 or 10,000 pending files of
//     one stream whose delivery keeps failing (recovery reads every file;
//     the delivery pass stops at the stream's first failure), beside the
//     time to read every pending file alone.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/runner.h"
#include "agent_config.h"
#include "base/files.h"
#include "batches.h"
#include "model/canonical.h"
#include "spool/spool.h"

#include <zstd.h>

namespace skelmir {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Linux reports ru_maxrss in KiB, hence the division by 1024. It is the high-water mark of the
// whole process and never falls, so a benchmark's figure also covers its setup and whatever ran
// before it in the same process.
double PeakRssMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A fixed instant handed to puts and cycles in place of the wall clock, so batch contents and
// timestamps are the same on every run.
const base::Time kNow = base::Time::Date(2026, 3, 4, 10, 0, 0, 0);

// Timestamps climb one second per record and end a second before kNow: with 5000 records the first
// is at kNow - 5000 s and the last at kNow - 1 s. The sequence goes into every request_id, so
// batches of different sequences differ in content as well as in number.
model::Batch LogBatch(uint64_t sequence, int records) {
  model::Batch b = bench::EmptyBatch("web-01", "caddy.access", sequence, "logs");
  b.observed_at = kNow;
  for (int i = 0; i < records; ++i) {
    model::Observation o;
    o.timestamp = kNow.Add(-base::kSecond * (records - i));
    o.name = "caddy.http.request";
    o.severity = i % 50 == 0 ? "error" : "info";
    o.attributes["http.route"] = "/api/items/" + std::to_string(i % 97);
    o.attributes["http.status_code"] = i % 50 == 0 ? "500" : "200";
    o.attributes["http.method"] = "GET";
    o.attributes["duration_ms"] = std::to_string(i % 300);
    o.attributes["request_id"] = "req-" + std::to_string(sequence) + "-" + std::to_string(i);
    b.records.push_back(o);
  }
  return b;
}

// The process id keeps concurrent runs apart. Removing the directory first clears what an earlier
// process with the same id may have left, since the early error returns below skip the cleanup.
std::string TempRoot(const char* name) {
  std::string root = std::filesystem::temp_directory_path() / (std::string("skelmir-agent-bench-") + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::filesystem::permissions(root, std::filesystem::perms::owner_all);
  return root;
}

// Takes a copy because it sorts. The index is p * size rounded down and capped at the last
// element: 60 samples give index 30 for p50 and 59, the maximum, for p99. `v` must not be empty,
// as size() - 1 is unsigned and would wrap.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void BM_SpoolPut(benchmark::State& state) {
  std::string root = TempRoot("put");
  auto spool = spool::Spool::Open(root + "/spool", spool::kMaxQuotaBytes, 72 * base::kHour);
  if (!spool) {
    state.SkipWithError(spool.error().message().c_str());
    return;
  }
  std::vector<double> put, parts, floor;
  uint64_t seq = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // Built before t0, so the put counters leave it out, while the benchmark's own time column
    // includes it.
    model::Batch batch = LogBatch(++seq, 5000);
    auto t0 = Clock::now();
    auto entry = spool->PutWithCheckpoint(batch, "{\"sequence\":" + std::to_string(seq) + "}", kNow);
    auto t1 = Clock::now();
    if (!entry) {
      state.SkipWithError(entry.error().message().c_str());
      return;
    }
    put.push_back(Ms(t1 - t0));
    // Sizes the plain write below; the last round's value becomes the file_bytes counter.
    bytes = entry->size;
    state.PauseTiming();
    // The parts alone: encoding and compression in memory ...
    auto p0 = Clock::now();
    std::string json = *model::EncodeBatch(batch);
    // compressBound is the worst-case output size, so compression cannot run out of room.
    std::string out(ZSTD_compressBound(json.size()), '\0');
    benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), json.data(), json.size(), 3));
    auto p1 = Clock::now();
    parts.push_back(Ms(p1 - p0));
    // ... and the durable write of the same number of bytes.
    std::string path = root + "/floor-" + std::to_string(seq);
    auto f0 = Clock::now();
    // O_EXCL with the sequence in the name makes each round create a new file, never overwrite
    // one.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    std::string data(static_cast<size_t>(bytes), 'x');
    benchmark::DoNotOptimize(write(fd, data.data(), data.size()));
    fsync(fd);
    close(fd);
    (void)base::FsyncDir(root);
    auto f1 = Clock::now();
    floor.push_back(Ms(f1 - f0));
    (void)spool->Acknowledge(*entry, entry->digest);
    // Removed every round so that floor files do not pile up in the directory being fsynced.
    unlink(path.c_str());
    state.ResumeTiming();
  }
  double p50 = Percentile(put, 0.5), p99 = Percentile(put, 0.99);
  double parts50 = Percentile(parts, 0.5), floor50 = Percentile(floor, 0.5);
  state.counters["put_p50_ms"] = p50;
  state.counters["put_p99_ms"] = p99;
  state.counters["encode_zstd_p50_ms"] = parts50;
  state.counters["write_fsync_p50_ms"] = floor50;
  // A ratio of medians, not a median of per-round ratios: a 12 ms put beside parts of 7 and 3 ms
  // gives 1.2.
  state.counters["put_over_parts"] = p50 / (parts50 + floor50);
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  std::filesystem::remove_all(root);
}
// The fixed count sets the number of samples behind the percentiles. Real time is used because
// waiting for fsync costs little CPU.
BENCHMARK(BM_SpoolPut)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// Refuses everything, so no batch is ever acknowledged and each cycle meets the same backlog.
class FailingSender : public agent::Sender {
 public:
  base::Result<storage::Ack> Send(const base::Context&, const model::Batch&) override {
    return base::Fail("server unreachable");
  }
  base::Result<storage::SourceAlertTransitionAck> SendAlertTransition(
      const base::Context&, const model::AlertTransition&) override {
    return base::Fail("server unreachable");
  }
};

// Fills a spool with small batches of one stream, then alternates a timed cycle with a plain read
// of the same files. The configuration has no sources, so cycles add no records of their own.
void BM_Cycle(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  std::string root = TempRoot("cycle");
  config::Agent cfg = bench::SpoolingAgentConfig(root, 500);
  {
    auto spool = spool::Spool::Open(cfg.spool_dir, cfg.max_spool_bytes, cfg.max_spool_age);
    for (int i = 1; i <= files; ++i) {
      auto put = spool->PutWithCheckpoint(LogBatch(i, 5), "{\"sequence\":" + std::to_string(i) + "}", kNow);
      if (!put) {
        state.SkipWithError(put.error().message().c_str());
        return;
      }
    }
  }
  auto runner = agent::Runner::OpenWithSender("skl1.web-01." + std::string(64, 'a'),
                                              std::make_unique<FailingSender>(), cfg);
  if (!runner) {
    state.SkipWithError(runner.error().message().c_str());
    return;
  }
  // A second handle on the runner's directory, used only to list and read the files for
  // comparison.
  auto spool = spool::Spool::Open(cfg.spool_dir, cfg.max_spool_bytes, cfg.max_spool_age);
  std::vector<double> cycle, reads;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Delivery is meant to fail here, so the result is consumed without being checked.
    benchmark::DoNotOptimize(runner->RunOnce(base::Context::Background(), kNow));
    auto t1 = Clock::now();
    cycle.push_back(Ms(t1 - t0));
    state.PauseTiming();
    auto r0 = Clock::now();
    // Listing falls inside the timed span, so the baseline is list plus reads.
    auto entries = spool->List();
    for (const auto& e : *entries) benchmark::DoNotOptimize(spool->ReadWithCheckpoint(e));
    auto r1 = Clock::now();
    reads.push_back(Ms(r1 - r0));
    state.ResumeTiming();
  }
  // Five iterations put the median at index 2, the middle sample.
  double c50 = Percentile(cycle, 0.5), r50 = Percentile(reads, 0.5);
  state.counters["cycle_p50_ms"] = c50;
  state.counters["list_and_read_all_p50_ms"] = r50;
  state.counters["cycle_over_reads"] = c50 / r50;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Cycle)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace skelmir
