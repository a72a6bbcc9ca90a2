// Agent inputs:
//   - Tail: a file of real-shaped web-server access-log lines (about 500
//     bytes each) read through the tailer and the access-log collector, in
//     MB/s and lines/s of one core, beside the speed of reading the same
//     file whole (`cat file > /dev/null`, the physical floor) measured in
//     the same run, with the ratio of the two and the process's peak RSS.
//     The file (default 1024 MiB; SKELMIR_BENCH_TAIL_MB sets another size) is
//     written at start into a temporary directory and removed at exit.
//   - Collect: one host-metrics collection over a fixture proc and cgroup
//     tree with 128 interfaces, 32 process selectors and 32 control groups,
//     beside the floor of opening and reading the same files alone.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "access_log.h"
#include "base/format.h"
#include "base/time.h"
#include "bench_util.h"
#include "hostmetrics/hostmetrics.h"
#include "tailer/tailer.h"

namespace skelmir {
namespace {

// Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB. It is the high-water mark of the whole
// process: it never falls, and it includes whatever ran earlier in the same run.
double PeakRssMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A temporary directory for the whole run, removed at exit.
const std::string& WorkDir() {
  static const std::string dir = bench::RunDir("agent-inputs-bench");
  return dir;
}

// Both counts are kept while the file is written and must match it exactly: BM_TailAccessLog reads
// until its cursor reaches bytes and fails the run unless it got one record per line.
struct TailFile {
  std::string path;
  int64_t bytes = 0;
  int64_t lines = 0;
};

// The file is generated once, on the first call, which BM_TailAccessLog makes before its timed
// loop, so generation never counts as tailing time.
const TailFile& AccessLog() {
  static const TailFile file = [] {
    int64_t mib = 1024;
    // atol returns 0 for text that is not a number, and max lifts 0 and negative values to 1, so
    // the file is never empty.
    if (const char* env = getenv("SKELMIR_BENCH_TAIL_MB")) mib = std::max(1L, atol(env));
    TailFile f;
    f.path = WorkDir() + "/access.log";
    FILE* out = fopen(f.path.c_str(), "w");
    if (out == nullptr) abort();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The size is checked before each whole line, so the file ends on a line boundary and may pass
    // the target by less than one line.
    while (f.bytes < mib * 1024 * 1024) {
      std::string line = bench::AccessLogLine(
          base::Sprintf("%lld.%06d", static_cast<long long>(now - 60),
                        static_cast<int>(f.lines % 1000000)),
          f.lines);
      fwrite(line.data(), 1, line.size(), out);
      f.bytes += static_cast<int64_t>(line.size());
      ++f.lines;
    }
    // Closing flushes what stdio still buffers; a reader that opened the file earlier could miss
    // its last lines.
    fclose(out);
    return f;
  }();
  return file;
}

// Reading the file whole through a plain 128 KiB buffer.
double CatSeconds(const std::string& path) {
  // The clock also covers opening the file, allocating the buffer and closing, all small beside
  // reading a large file.
  auto start = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) abort();
  std::vector<char> buffer(128 * 1024);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
  return Seconds(std::chrono::steady_clock::now() - start);
}

// Measures the plain read first, then tails the same file from a fresh cursor, so both speeds come
// from one process and one file. The counters are set only when the loop ends without an error.
void BM_TailAccessLog(benchmark::State& state) {
  const TailFile& file = AccessLog();
  const double cat = CatSeconds(file.path);
  const tailer::Source source{"caddy_json", file.path, {"client_ip", "user_agent"}};
  const base::Time now = base::Time::FromChrono(std::chrono::system_clock::now());
  double tail_seconds = 0;
  int64_t records = 0;
  for (auto _ : state) {
    // A new tailer and cursor for each iteration make it read the whole file again instead of
    // resuming at the end.
    tailer::Tailer tailer;
    agentstate::Cursor cursor;
    auto start = std::chrono::steady_clock::now();
    records = 0;
    // The cursor is what carries progress from one Read to the next. The loop ends only if each
    // call moves the offset forward until it reaches the byte count taken while writing.
    while (cursor.offset < file.bytes) {
      auto r = tailer.Read(source, cursor, 5000, now);
      if (!r) {
        // SkipWithError only marks the run as failed; the return is what leaves the loop, and it
        // also keeps counters of a partial read from being reported.
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      records += static_cast<int64_t>(r->records.size());
      cursor = r->cursor;
      benchmark::DoNotOptimize(r->records.data());
    }
    // The clock stops before the record check. Each iteration overwrites this value, so it
    // describes the last one, which with Iterations(1) is the whole run.
    tail_seconds = Seconds(std::chrono::steady_clock::now() - start);
    // Lost or split lines would make the speed meaningless, so a wrong count fails the run.
    if (records != file.lines) {
      state.SkipWithError("not every line became a record");
      return;
    }
  }
  // These are decimal megabytes, while the file size is set in MiB: 1024 MiB is reported as about
  // 1073.7 MB.
  const double mb = static_cast<double>(file.bytes) / 1e6;
  state.counters["file_MB"] = mb;
  state.counters["tail_MB_per_s"] = mb / tail_seconds;
  state.counters["tail_lines_per_s"] = static_cast<double>(file.lines) / tail_seconds;
  state.counters["cat_MB_per_s"] = mb / cat;
  // This is tail speed over cat speed, with the file size cancelled out: cat in 0.5 s and tail in
  // 2 s give 0.25, and 1 would mean tailing is as fast as reading.
  state.counters["tail_to_cat_ratio"] = cat / tail_seconds;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.SetBytesProcessed(state.iterations() * file.bytes);
  state.SetItemsProcessed(state.iterations() * file.lines);
}
// One iteration is one pass over the file; without a fixed count the library would choose how
// often to repeat it.
BENCHMARK(BM_TailAccessLog)->Unit(benchmark::kMillisecond)->Iterations(1);

void WriteFile(const std::string& path, const std::string& data) {
  // fopen does not create missing directories, and most fixture files lie in nested ones.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) abort();
  fwrite(data.data(), 1, data.size(), out);
  fclose(out);
}

struct MetricsTree {
  hostmetrics::Config config;
  std::vector<std::string> files;  // every file one collection reads
};

const MetricsTree& Tree() {
  static const MetricsTree tree = [] {
    MetricsTree t;
    const std::string proc = WorkDir() + "/proc";
    const std::string cgroup = WorkDir() + "/cgroup";
    t.config.proc_root = proc;
    t.config.cgroup_root = cgroup;
    // Every fixture file goes through here, so the list read for the floor stays equal to the tree
    // on disk: 5 host files plus 9 for each of 32 indexes, 293 in all.
    auto add = [&](const std::string& path, const std::string& data) {
      WriteFile(path, data);
      t.files.push_back(path);
    };
    add(proc + "/stat", "cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    add(proc + "/uptime", "1234.56 789.00\n");
    add(proc + "/meminfo",
        "MemTotal: 16 kB\nMemFree: 1 kB\nMemAvailable: 8 kB\nSwapTotal: 4 kB\nSwapFree: 2 kB\n");
    add(proc + "/loadavg", "0.50 0.25 0.10 1/100 4242\n");
    std::string dev = "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n";
    for (int i = 0; i < 128; ++i) {
      dev += "  eth" + std::to_string(i) +
             ": 1000 20 0 30 0 0 0 0 2000 40 0 50 0 0 0 0\n";
    }
    add(proc + "/net/dev", dev);
    for (int i = 0; i < 32; ++i) {
      const std::string pid = std::to_string(1000 + i);
      add(WorkDir() + "/run/p" + pid + ".pid", pid + "\n");
      // The command name itself holds a space and parentheses, as real ones may, so it ends only
      // at the last closing parenthesis. Splitting at spaces or at the first one would shift the
      // fields after it, such as the CPU ticks 111 and 222 in fields 14 and 15.
      add(proc + "/" + pid + "/stat",
          pid + " (app (" + pid + ")) S 1 2 3 4 5 6 7 8 9 10 111 222 15 16 17 18 19 20 3333 "
                "4096 5 26 27 28 29 30\n");
      add(proc + "/" + pid + "/io", "rchar: 1\nwchar: 2\nread_bytes: 100\nwrite_bytes: 7\n");
      // The selector names a pid file, not a pid: the number inside, 1000 to 1031, must match a
      // directory under proc.
      t.config.processes.push_back({"p" + pid, WorkDir() + "/run/p" + pid + ".pid"});
      const std::string group = cgroup + "/system.slice/app" + std::to_string(i) + ".service";
      add(group + "/memory.current", "4096\n");
      add(group + "/memory.peak", "8192\n");
      add(group + "/memory.swap.current", "0\n");
      add(group + "/pids.current", "7\n");
      add(group + "/cpu.stat", "usage_usec 300\nuser_usec 200\nsystem_usec 100\n");
      add(group + "/io.stat", "8:0 rbytes=100 wbytes=50 rios=1 wios=2\n");
      // The configured path is relative to cgroup_root, while the files above are written under
      // the absolute one; the two must name the same group.
      t.config.cgroups.push_back(
          {"g" + std::to_string(i), "system.slice/app" + std::to_string(i) + ".service"});
    }
    return t;
  }();
  return tree;
}

void BM_CollectHostMetrics(benchmark::State& state) {
  const MetricsTree& tree = Tree();
  const base::Time now = base::Time::FromChrono(std::chrono::system_clock::now());
  // The floor: opening and reading each file once, nothing else.
  auto floor_start = std::chrono::steady_clock::now();
  constexpr int kFloorRounds = 50;
  char buffer[4096];
  for (int round = 0; round < kFloorRounds; ++round) {
    for (const std::string& path : tree.files) {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) abort();
      // The interface table is larger than the buffer, so one read per file would not reach its
      // end.
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
      close(fd);
    }
  }
  // Dividing by the rounds gives the time of one pass over all files, the same unit as one
  // collection.
  const double floor = Seconds(std::chrono::steady_clock::now() - floor_start) / kFloorRounds;

  size_t observations = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    hostmetrics::CollectResult r = hostmetrics::Collect(now, tree.config);
    if (r.error) {
      state.SkipWithError(r.error->message().c_str());
      return;
    }
    observations = r.observations.size();
    benchmark::DoNotOptimize(r.observations.data());
  }
  // The loop is timed by hand because the ratio needs the time of one collection as a number here;
  // the library works out its own only after the function returns.
  const double per_collect =
      Seconds(std::chrono::steady_clock::now() - start) / static_cast<double>(state.iterations());
  state.counters["observations"] = static_cast<double>(observations);
  state.counters["files"] = static_cast<double>(tree.files.size());
  state.counters["collect_ms"] = per_collect * 1e3;
  state.counters["read_floor_ms"] = floor * 1e3;
  state.counters["collect_to_floor_ratio"] = per_collect / floor;
}
BENCHMARK(BM_CollectHostMetrics)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir
