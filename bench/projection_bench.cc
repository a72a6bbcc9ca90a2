// The projector over 1,000-record log segments (the first 1,000 records of
// the shared access-log batch), for one organization and for eight.
//
// Each run admits the segments, then times projector passes until nothing is
// pending, and measures in the same run two floors: the same rows inserted
// into the same schema (same indexes, same pragmas) with the rows prepared
// beforehand and nothing else (four threads over the files at eight
// organizations, as the projector's workers),
//   - in record order, one transaction per 16 segments (floor_records/s,
//     x_floor_share = projector throughput over it): how rows were inserted
//     before groups were sorted and grown under a backlog;
//   - sorted by timestamp, one transaction per 64 segments, as a backlog is
//     projected now (sorted_floor_records/s, x_sorted_floor = projector time
//     over this floor's time: 1 is the best the format allows).
// For the costs it also prints reading back and decoding the raw segments,
// and the record-order floor without the 14 secondary indexes of
// `observations`. Last, it runs the projector
// beside a steady ingest at half its measured throughput and prints the lag
// (age of the oldest pending segment) seen by the status reader.
//
// SKELMIR_PROJECTION_BENCH_SEGMENTS sets the number of segments (default
// 400: at about 0.2 s per segment on a shared machine, 2,000 take minutes
// per run). The template's records are out of time order, as the shared
// batch is; SKELMIR_PROJECTION_BENCH_ORDERED=1 gives each source's records
// one millisecond apart in delivery order instead, as a steady stream
// sends them (the time-keyed indexes then grow at their ends).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/sqlite.h"
#include "base/sqlite_args.h"
#include "batches.h"
#include "segment/store.h"
#include "storage/projection_db.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000;
constexpr int kGroup = 16;
constexpr int kBacklogGroup = 64;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename T>
void Must(const T& result) {
  if (!result) std::abort();
}

bool Ordered() {
  const char* text = ::getenv("SKELMIR_PROJECTION_BENCH_ORDERED");
  return text != nullptr && std::string(text) == "1";
}

// Record j of a source's segment with the given 1-based sequence, in the
// ordered mode: a millisecond after the one before, the last segment's
// last record near the batches' time.
base::Time OrderedTime(uint64_t sequence, int j) {
  const int64_t index = static_cast<int64_t>(sequence - 1) * kRecords + j;
  return bench::BenchNow().Add(-3600 * base::kSecond + index * base::kMillisecond);
}

int SegmentCount() {
  const char* text = ::getenv("SKELMIR_PROJECTION_BENCH_SEGMENTS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 400;
}

std::string MakeTempDir() {
  std::string pattern = "/tmp/projection-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

const std::vector<model::Observation>& TemplateRecords() {
  static const std::vector<model::Observation> records = [] {
    model::Batch b = bench::AccessLogBatch("src-0", 1);
    b.records.resize(kRecords);
    return b.records;
  }();
  return records;
}

// A segment observed at `at`: the template's records moved by the distance
// from the template's time to `at`.
model::Batch Segment(int organization, uint64_t sequence, base::Time at = bench::BenchNow()) {
  model::Batch b;
  b.version = 1;
  b.source_id = base::Sprintf("src-%d", organization);
  b.stream_id = "caddy.access";
  b.sequence = sequence;
  b.observed_at = at;
  b.signal = "logs";
  b.records = TemplateRecords();
  if (Ordered()) {
    for (int j = 0; j < kRecords; ++j) b.records[j].timestamp = OrderedTime(sequence, j);
  }
  const base::Duration shift = at.Sub(bench::BenchNow());
  if (shift != 0) {
    for (model::Observation& o : b.records) o.timestamp = o.timestamp.Add(shift);
  }
  return b;
}

model::Scope ScopeOf(int organization) {
  return model::Scope{base::Sprintf("org-%d", organization), "shop", "production", "web"};
}

// An admitted data directory: `segments` segments spread round-robin over
// `organizations` sources of as many organizations.
struct Admitted {
  std::string root;
  std::unique_ptr<Store> store;
  std::vector<std::string> credentials;
};

Admitted Admit(int organizations, int segments) {
  Admitted a;
  a.root = MakeTempDir();
  a.store = std::move(Store::Open(a.root).value());
  for (int o = 0; o < organizations; ++o) {
    a.credentials.push_back(
        a.store->CreateSource(base::Context(), base::Sprintf("src-%d", o), ScopeOf(o)).value());
  }
  for (int i = 0; i < segments; ++i) {
    const int o = i % organizations;
    Must(a.store->Ingest(base::Context(), a.credentials[o], Segment(o, i / organizations + 1),
                         bench::BenchNow()));
  }
  return a;
}

// One prepared observation row.
struct Row {
  std::string timestamp;
  std::string attributes;
};

std::vector<Row> PreparedRows() {
  std::vector<Row> rows;
  for (const model::Observation& o : TemplateRecords()) {
    Row row{o.timestamp.UTC().FormatStorage(), ""};
    base::JsonWriter w(row.attributes);
    w.SortedStringMap(o.attributes);
    rows.push_back(std::move(row));
  }
  return rows;
}

// How the floor inserts its rows.
struct FloorMode {
  bool indexes = true;
  bool sorted = false;  // by timestamp within each transaction
  int group = kGroup;   // segments per transaction
};

// Inserts one organization's segments' rows into a fresh projection file,
// one transaction per group of segments.
void InsertFloor(const std::string& path, int organization, int segments, FloorMode mode) {
  static const std::vector<Row> rows = PreparedRows();
  base::SqliteDb db = std::move(OpenProjection(base::Context(), path).value());
  if (!mode.indexes) {
    Must(
        db.Exec("DROP INDEX observations_signal_time; DROP INDEX observations_scope;"
                "DROP INDEX observations_environment; DROP INDEX observations_service;"
                "DROP INDEX observations_name; DROP INDEX observations_severity;"
                "DROP INDEX observations_trace; DROP INDEX observations_span;"
                "DROP INDEX observations_correlation; DROP INDEX observations_value;"
                "DROP INDEX observations_http_route; DROP INDEX observations_http_status;"
                "DROP INDEX observations_duration; DROP INDEX observations_unheld_status"));
  }
  auto insert =
      db.Prepare(
            "INSERT OR IGNORE INTO observations(organization_id, project_id, environment_id, "
            "service_id, source_id, stream_id, sequence, record_index, signal, timestamp, name, "
            "severity, body, value, trace_id, span_id, correlation_id, attributes_json, "
            "segment_digest) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
          .value();
  const model::Scope scope = ScopeOf(organization);
  const std::string source = base::Sprintf("src-%d", organization);
  const std::string digest(64, 'a');
  const auto& records = TemplateRecords();
  const bool ordered = Ordered();
  // One row of a transaction: segment (0-based) and record index, with its
  // stored timestamp.
  struct Slot {
    int segment;
    int record;
    std::string timestamp;
  };
  std::vector<Slot> slots;
  for (int first = 0; first < segments; first += mode.group) {
    slots.clear();
    for (int s = first; s < std::min(segments, first + mode.group); ++s) {
      for (int j = 0; j < kRecords; ++j) {
        slots.push_back({s, j,
                         ordered ? OrderedTime(static_cast<uint64_t>(s + 1), j).FormatStorage()
                                 : rows[j].timestamp});
      }
    }
    if (mode.sorted) {
      std::stable_sort(slots.begin(), slots.end(),
                       [](const Slot& a, const Slot& b) { return a.timestamp < b.timestamp; });
    }
    auto tx = db.BeginImmediate().value();
    for (const Slot& slot : slots) {
      const model::Observation& o = records[slot.record];
      Must(base::BindArgs(
          insert, {scope.organization_id, scope.project_id, scope.environment_id, scope.service_id,
                   source, "caddy.access", int64_t{slot.segment + 1}, int64_t{slot.record}, "logs",
                   slot.timestamp, o.name, o.severity, o.body, o.value, o.trace_id, o.span_id,
                   o.correlation_id, rows[slot.record].attributes, digest}));
      Must(insert.Run());
    }
    Must(tx.Commit());
  }
}

// Seconds to insert every organization's rows, four files at a time.
double MeasureFloor(int organizations, int segments, FloorMode mode) {
  const std::string root = MakeTempDir();
  const auto start = Clock::now();
  std::atomic<int> next{0};
  auto work = [&] {
    for (int o = next++; o < organizations; o = next++) {
      const int mine = segments / organizations + (o < segments % organizations ? 1 : 0);
      InsertFloor(base::Sprintf("%s/organizations/org-%d/projection.sqlite", root.c_str(), o), o,
                  mine, mode);
    }
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < std::min(organizations, 4); ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  const double seconds = SecondsSince(start);
  std::filesystem::remove_all(root);
  return seconds;
}

// Seconds to read back and decode every admitted segment.
double MeasureReadBack(const std::string& root) {
  auto control = base::SqliteDb::OpenReadOnly(root + "/control.sqlite").value();
  auto st = control.Prepare("SELECT path,digest FROM segments").value();
  const segment::Store segments = segment::Store::New(root).value();
  const auto start = Clock::now();
  while (st.Step().value()) {
    benchmark::DoNotOptimize(segments.Read(st.ColumnText(0), st.ColumnText(1)).value());
  }
  return SecondsSince(start);
}

// Runs the projector beside an ingest of `rate` segments per second for
// `seconds`; returns the largest and the mean lag seen, in milliseconds.
std::pair<double, double> MeasureLag(int organizations, double rate, double seconds) {
  Admitted a = Admit(organizations, 0);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread projector([&, ctx = ctx] { a.store->RunProjector(ctx, base::kSecond, {}); });
  std::atomic<bool> done{false};
  std::vector<double> lags;
  std::thread sampler([&] {
    while (!done) {
      // The status compares with the commit time the ingest recorded.
      auto status = a.store->ProjectionStatus(base::Context(), base::RealClock().Now());
      if (status) lags.push_back(static_cast<double>(status->oldest_pending_lag) / 1e6);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  for (int i = 0; SecondsSince(start) < seconds; ++i) {
    const int o = i % organizations;
    const auto due = start + std::chrono::duration<double>(i / rate);
    std::this_thread::sleep_until(
        std::chrono::time_point_cast<Clock::duration>(due));
    const base::Time now = base::RealClock().Now();
    Must(a.store->Ingest(base::Context(), a.credentials[o], Segment(o, i / organizations + 1, now),
                         now));
  }
  done = true;
  sampler.join();
  cancel();
  projector.join();
  Must(a.store->Close());
  std::filesystem::remove_all(a.root);
  double max = 0;
  double sum = 0;
  for (double lag : lags) {
    max = std::max(max, lag);
    sum += lag;
  }
  return {max, lags.empty() ? 0 : sum / static_cast<double>(lags.size())};
}

void BM_Project(benchmark::State& state) {
  const int organizations = static_cast<int>(state.range(0));
  const int segments = SegmentCount();
  double seconds = 0;
  double read_back = 0;
  for (auto _ : state) {
    Admitted a = Admit(organizations, segments);
    const auto start = Clock::now();
    int64_t projected = 0;
    while (true) {
      auto pass = a.store->ProjectPending(base::Context());
      if (pass.error) std::abort();
      if (pass.report.projected_segments == 0) break;
      projected += pass.report.projected_segments;
    }
    seconds = SecondsSince(start);
    if (projected != segments) std::abort();
    read_back = MeasureReadBack(a.root);
    Must(a.store->Close());
    std::filesystem::remove_all(a.root);
  }
  const double records = static_cast<double>(segments) * kRecords;
  const double floor = MeasureFloor(organizations, segments, FloorMode{});
  const double floor_bare = MeasureFloor(organizations, segments, FloorMode{.indexes = false});
  const double sorted_floor =
      MeasureFloor(organizations, segments, FloorMode{.sorted = true, .group = kBacklogGroup});
  state.counters["segments"] = segments;
  state.counters["records/s"] = records / seconds;
  state.counters["floor_records/s"] = records / floor;
  state.counters["x_floor_share"] = floor / seconds;
  state.counters["sorted_floor_records/s"] = records / sorted_floor;
  state.counters["x_sorted_floor"] = seconds / sorted_floor;
  state.counters["read_decode_ms/seg"] = read_back * 1e3 / segments;
  state.counters["floor_ms/seg"] = floor * 1e3 / segments;
  state.counters["floor_no_index_ms/seg"] = floor_bare * 1e3 / segments;
  state.counters["projector_ms/seg"] = seconds * 1e3 / segments;
  const double rate = 0.5 * segments / seconds;
  const auto [lag_max, lag_mean] = MeasureLag(organizations, rate, 3.0);
  state.counters["lag_rate_seg/s"] = rate;
  state.counters["lag_max_ms"] = lag_max;
  state.counters["lag_mean_ms"] = lag_mean;
}
BENCHMARK(BM_Project)
    ->ArgName("organizations")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace skelmir::storage
