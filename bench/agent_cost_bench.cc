// What the agent costs its host, measured on real-shaped web-server access
// logs (about 600 bytes a line) with 5,000-record batches:
//   - Pipeline: tailing, spooling and delivering every line of a file (the
//     runner's cycles until the file is read and the spool is empty, with a
//     sender that encodes each batch as the HTTPS client does and answers
//     like the server), run in a child process: CPU seconds per million
//     lines and the child's peak RSS, beside the CPU of reading and parsing
//     the same lines alone (the tailer and the collectors, also in a child)
//     in the same run, and the ratio of the two.
//   - OutageCycle: the CPU of one cycle during an outage (the HTTPS client
//     against a closed port) that tails and spools 5,000 new lines, with 100 pending
//     5,000-record batches against one with none pending; the ratio is the
//     extra cost of a long outage per cycle.
//   - LowRateCycle: the CPU of one cycle that tails 40 new lines and delivers
//     them as one batch through the real HTTPS client to a TLS server on
//     loopback (threads of this process answering like the server), with
//     the connection kept between cycles against a new connection every
//     cycle (a new client per request, as the agent did before it kept its
//     connection), the two taking turns in the same run; the ratio kept
//     over new is what keeping the connection saves. Beside them the CPU of
//     an idle cycle (nothing new to read) with the kept connection. Run
//     twice: trusting the server's certificate alone, and trusting it
//     beside the system's roots, which the default transport loads for
//     every new connection. Only the calling thread's CPU is counted: curl
//     works on it (the server is named by its address, so no resolver
//     thread), the server does not.
//   - StateSave: the state file the runner saves after every spooled batch
//     and whenever a read moves a cursor, for 1 and for 16 streams, with two
//     cursors per stream: the largest the bound allows (30 file records, 8 of
//     them followed and the rest files left, 8 line starts, all four times)
//     and one as most streams carry it (the seven position members, a
//     fingerprint, the watermark and one file left), all with values of a
//     real host (device 64768, inodes of 7 and 8 digits, 64-bit hashes,
//     offsets of a few MB, times of today). For each: the file's size, and
//     the wall and CPU time of one Store::Save beside its floor, the same
//     bytes written by plain system calls with the same steps (a new file
//     beside the state file, fsync, rename over it, fsync of the directory),
//     the two taking turns in the same run; the ratios are save over floor
//     and the largest cursor's save over the common one's. Medians; the time
//     column is that of a round of all eight writes.
// The log (default 200,000 lines; SKELMIR_BENCH_AGENT_LINES sets another
// count) and the state files are written into a temporary directory
// removed at exit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "access_log.h"
#include "agent_config.h"
#include "agent/runner.h"
#include "agentclient/client.h"
#include "agentclient/tls_server_testutil.h"
#include "agentstate/state.h"
#include "base/files.h"
#include "base/format.h"
#include "batches.h"
#include "bench_util.h"
#include "model/canonical.h"
#include "model/envelope.h"
#include "spool/spool.h"
#include "tailer/tailer.h"

namespace skelmir {
namespace {

constexpr int kBatchRecords = 5000;
const std::string kCredential = "skl1.web-01." + std::string(64, 'a');

const std::string& WorkDir() {
  static const std::string dir = bench::RunDir("agent-cost-bench");
  return dir;
}

int64_t LineCount() {
  const char* text = getenv("SKELMIR_BENCH_AGENT_LINES");
  return text != nullptr ? std::max<int64_t>(10000, atoll(text)) : 200000;
}

struct LogFile {
  std::string path;
  int64_t lines = 0;
  int64_t bytes = 0;
};

const LogFile& AccessLog() {
  static const LogFile file = [] {
    LogFile f{WorkDir() + "/access.log", LineCount(), 0};
    std::ofstream out(f.path, std::ios::binary);
    const double start = static_cast<double>(time(nullptr)) - 1800;
    std::string chunk;
    for (int64_t i = 0; i < f.lines; ++i) {
      chunk += bench::AccessLogLine(base::Sprintf("%.6f", start + static_cast<double>(i) * 1e-3), i);
      if (chunk.size() > (1 << 20)) {
        out << chunk;
        f.bytes += static_cast<int64_t>(chunk.size());
        chunk.clear();
      }
    }
    out << chunk;
    f.bytes += static_cast<int64_t>(chunk.size());
    return f;
  }();
  return file;
}

double ThreadCpuSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct ChildCost {
  bool ok = false;
  double cpu_seconds = 0;  // of the work alone (the child's own count)
  double peak_rss_mib = 0;
};

// Runs `work` in a child process; it returns the CPU seconds of its work
// (excluding the child's start) or a negative number on failure.
template <typename Work>
ChildCost InChild(Work work) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(pipefd[0]);
    double cpu = work();
    (void)!write(pipefd[1], &cpu, sizeof cpu);
    _exit(cpu < 0 ? 1 : 0);
  }
  close(pipefd[1]);
  double cpu = -1;
  if (read(pipefd[0], &cpu, sizeof cpu) != sizeof cpu) cpu = -1;
  close(pipefd[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  return ChildCost{cpu >= 0, cpu, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Encodes each batch as the HTTPS client does before sending (Send, or
// SendEncoded when the runner has encoded it) and answers like the server.
class AcceptingSender : public agent::Sender {
 public:
  base::Result<storage::Ack> Send(const base::Context&, const model::Batch& batch) override {
    base::Result<std::string> body = model::EncodeBatch(batch);
    if (!body) return base::Fail(body.error());
    base::Result<model::BatchEnvelope> envelope = batch.Envelope(*body);
    if (!envelope) return base::Fail(envelope.error());
    benchmark::DoNotOptimize(body->data());
    return storage::Ack{batch.source_id, batch.stream_id, batch.sequence, std::string(64, 'd'),
                        envelope->batch_digest, false};
  }
  base::Result<storage::Ack> SendEncoded(const base::Context&, const model::Batch& batch,
                                         std::string canonical, std::string digest) override {
    model::BatchEnvelope envelope = model::CanonicalEnvelope(batch, canonical, std::move(digest));
    benchmark::DoNotOptimize(canonical.data());
    return storage::Ack{batch.source_id, batch.stream_id, batch.sequence, std::string(64, 'd'),
                        envelope.batch_digest, false};
  }
  base::Result<storage::SourceAlertTransitionAck> SendAlertTransition(
      const base::Context&, const model::AlertTransition&) override {
    return base::Fail("no rules");
  }
};

config::Agent AgentConfig(const std::string& root, const std::string& log) {
  config::Agent cfg = bench::SpoolingAgentConfig(root, kBatchRecords);
  cfg.sources = {config::AgentSource{.kind = "caddy_json", .path = log, .stream_id = "caddy.access"}};
  return cfg;
}

std::string FreshDir(const std::string& name) {
  std::string dir = WorkDir() + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

base::Time Now() { return base::Time::Unix(time(nullptr), 0); }

void BM_Pipeline(benchmark::State& state) {
  const LogFile& log = AccessLog();
  ChildCost floor, pipeline;
  for (auto _ : state) {
    floor = InChild([&] {
      tailer::Tailer tail;
      tailer::Source source{"caddy_json", log.path, {}};
      agentstate::Cursor cursor;
      double cpu0 = ThreadCpuSeconds();
      int64_t read = 0;
      while (true) {
        auto r = tail.Read(source, cursor, kBatchRecords, Now());
        if (!r) return -1.0;
        if (r->records.empty()) break;
        read += static_cast<int64_t>(r->records.size());
        cursor = r->cursor;
      }
      double cpu = ThreadCpuSeconds() - cpu0;
      return read == log.lines ? cpu : -1.0;
    });
    std::string root = FreshDir("pipeline");
    pipeline = InChild([&] {
      auto runner = agent::Runner::OpenWithSender(kCredential, std::make_unique<AcceptingSender>(),
                                                  AgentConfig(root, log.path));
      if (!runner) return -1.0;
      double cpu0 = ThreadCpuSeconds();
      for (int cycle = 0; cycle < 10000; ++cycle) {
        if (!runner->RunOnce(base::Context::Background(), Now())) return -1.0;
        auto at = runner->state().streams.find("caddy.access");
        if (at != runner->state().streams.end() && at->second.offset == log.bytes) break;
      }
      double cpu = ThreadCpuSeconds() - cpu0;
      auto spool = spool::Spool::Open(root + "/spool", spool::kMaxQuotaBytes, 72 * base::kHour);
      if (!spool) return -1.0;
      auto pending = spool->List();
      if (!pending || !pending->empty()) return -1.0;
      return cpu;
    });
    if (!floor.ok || !pipeline.ok) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  const double per_million = 1e6 / static_cast<double>(log.lines);
  state.counters["lines"] = static_cast<double>(log.lines);
  state.counters["cpu_s_per_M_lines"] = pipeline.cpu_seconds * per_million;
  state.counters["read_parse_cpu_s_per_M_lines"] = floor.cpu_seconds * per_million;
  state.counters["pipeline_over_read_parse"] = pipeline.cpu_seconds / floor.cpu_seconds;
  state.counters["peak_rss_MiB"] = pipeline.peak_rss_mib;
  state.counters["read_parse_peak_rss_MiB"] = floor.peak_rss_mib;
}
BENCHMARK(BM_Pipeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A 5,000-record batch of the access-log stream, as spooled during an outage.
model::Batch PendingBatch(const std::string& stream, uint64_t sequence, base::Time now) {
  model::Batch b = bench::EmptyBatch("web-01", stream, sequence, "logs");
  b.observed_at = now;
  for (int i = 0; i < kBatchRecords; ++i) {
    model::Observation o;
    o.timestamp = now.Add(-base::kSecond * (kBatchRecords - i));
    o.name = "caddy.http.request";
    o.severity = i % 50 == 0 ? "error" : "info";
    o.correlation_id = "req-" + std::to_string(sequence) + "-" + std::to_string(i);
    o.attributes["http.route"] = "/api/items/" + std::to_string(i % 97);
    o.attributes["http.status_code"] = i % 50 == 0 ? "500" : "200";
    o.attributes["http.request.method"] = "GET";
    o.attributes["duration_ns"] = std::to_string(1000 * (i % 3000));
    o.attributes["server.address"] = "shop.example.com";
    b.records.push_back(std::move(o));
  }
  return b;
}

void BM_OutageCycle(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  const LogFile& log = AccessLog();
  std::string root = FreshDir("outage-" + std::to_string(pending));
  config::Agent cfg = AgentConfig(root, log.path);
  const base::Time now = Now();
  {
    auto spool = spool::Spool::Open(cfg.spool_dir, cfg.max_spool_bytes, cfg.max_spool_age);
    for (int i = 1; i <= pending; ++i) {
      auto put = spool->PutWithCheckpoint(PendingBatch("backlog", i, now),
                                          "{\"sequence\":" + std::to_string(i) + "}", now);
      if (!put) {
        state.SkipWithError(put.error().message().c_str());
        return;
      }
    }
    agentstate::State s;
    if (pending > 0) s.streams["backlog"] = agentstate::Cursor{.sequence = static_cast<uint64_t>(pending)};
    if (!agentstate::Store(cfg.state_file).Save(s)) {
      state.SkipWithError("state");
      return;
    }
  }
  // The real HTTPS client against a closed port: it encodes each batch and
  // fails to connect.
  cfg.server_url = "https://127.0.0.1:1";
  auto runner = agent::Runner::Open(kCredential, std::nullopt, cfg);
  if (!runner) {
    state.SkipWithError(runner.error().message().c_str());
    return;
  }
  auto spool = spool::Spool::Open(cfg.spool_dir, cfg.max_spool_bytes, cfg.max_spool_age);
  // Keeps exactly `pending` files: the batch a cycle spools is removed
  // before the next.
  auto drop_new = [&] {
    auto entries = spool->List();
    if (!entries) return;
    for (const spool::Entry& e : *entries) {
      if (e.stream_id == "caddy.access") (void)spool->Acknowledge(e, e.digest);
    }
  };
  // The first cycle reads every pending file once (recovery after start).
  double first0 = ThreadCpuSeconds();
  (void)runner->RunOnce(base::Context::Background(), Now());
  double first = ThreadCpuSeconds() - first0;
  drop_new();
  std::vector<double> cpu;
  for (auto _ : state) {
    double c0 = ThreadCpuSeconds();
    benchmark::DoNotOptimize(runner->RunOnce(base::Context::Background(), Now()));
    cpu.push_back(ThreadCpuSeconds() - c0);
    state.PauseTiming();
    drop_new();
    state.ResumeTiming();
  }
  std::sort(cpu.begin(), cpu.end());
  double median = cpu[cpu.size() / 2];
  static double none_median = 0;
  if (pending == 0) none_median = median;
  state.counters["pending_batches"] = pending;
  state.counters["cycle_cpu_ms"] = median * 1e3;
  state.counters["first_cycle_cpu_ms"] = first * 1e3;
  if (pending > 0 && none_median > 0) state.counters["cycle_cpu_over_none_pending"] = median / none_median;
}
BENCHMARK(BM_OutageCycle)->Arg(0)->Arg(100)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kLowRateLines = 40;

// The server's acknowledgement of the batch whose envelope headers came
// with `request`, on a connection left open.
std::string AckFromEnvelope(const agentclient::testing::CapturedRequest& request) {
  auto header = [&](const std::string& name) {
    auto at = request.headers.find(name);
    return at == request.headers.end() ? std::string() : at->second;
  };
  return agentclient::testing::KeptAnswer(
      202, "{\"source_id\":\"web-01\",\"stream_id\":\"" + header("skelmir-stream-id") +
               "\",\"sequence\":" + header("skelmir-sequence") + ",\"digest\":\"" +
               header("skelmir-wire-sha256") + "\",\"batch_digest\":\"" +
               header("skelmir-batch-sha256") + "\",\"duplicate\":false}");
}

// The HTTPS client made anew for every request, so every cycle opens a new
// connection with a full TLS handshake.
class NewConnectionSender : public agent::Sender {
 public:
  NewConnectionSender(std::string origin, agentclient::Transport transport)
      : origin_(std::move(origin)), transport_(std::move(transport)) {}

  base::Result<storage::Ack> Send(const base::Context& ctx, const model::Batch& batch) override {
    base::Result<agentclient::Client> client = NewClient();
    if (!client) return base::Fail(client.error());
    return client->Send(ctx, batch);
  }
  base::Result<storage::Ack> SendEncoded(const base::Context& ctx, const model::Batch& batch,
                                         std::string canonical, std::string digest) override {
    base::Result<agentclient::Client> client = NewClient();
    if (!client) return base::Fail(client.error());
    return client->SendEncoded(ctx, batch, std::move(canonical), std::move(digest));
  }
  base::Result<storage::SourceAlertTransitionAck> SendAlertTransition(
      const base::Context&, const model::AlertTransition&) override {
    return base::Fail("no rules");
  }

 private:
  base::Result<agentclient::Client> NewClient() const {
    return agentclient::Client::New(origin_, kCredential, transport_);
  }
  std::string origin_;
  agentclient::Transport transport_;
};

// An agent tailing a log of its own that grows by a few lines per cycle.
class LowRateAgent {
 public:
  LowRateAgent(const std::string& name, const std::string& origin,
               const agentclient::Transport& transport, bool keep_connection) {
    std::string root = FreshDir(name);
    log_ = root + "/access.log";
    std::ofstream(log_, std::ios::binary).flush();
    config::Agent cfg = AgentConfig(root, log_);
    cfg.server_url = origin;
    base::Result<agent::Runner> runner =
        keep_connection ? agent::Runner::Open(kCredential, transport, cfg)
                        : agent::Runner::OpenWithSender(
                              kCredential, std::make_unique<NewConnectionSender>(origin, transport), cfg);
    if (runner) runner_.emplace(std::move(*runner));
  }

  bool ok() const { return runner_.has_value(); }

  // Appends `lines` lines to the log, then runs one cycle: its CPU seconds,
  // or a negative number when the cycle failed.
  double Cycle(int lines) {
    {
      std::ofstream out(log_, std::ios::binary | std::ios::app);
      const std::string ts = base::Sprintf("%.6f", static_cast<double>(time(nullptr)));
      for (int i = 0; i < lines; ++i) out << bench::AccessLogLine(ts, written_++);
    }
    double cpu0 = ThreadCpuSeconds();
    base::Status status = runner_->RunOnce(base::Context::Background(), Now());
    double cpu = ThreadCpuSeconds() - cpu0;
    return status ? cpu : -1.0;
  }

 private:
  std::string log_;
  int64_t written_ = 0;
  std::optional<agent::Runner> runner_;
};

// The trust of a client of `server`: its certificate alone, or appended to
// the system's roots in a bundle of their own; empty when the system has
// no bundle.
std::string TrustFile(const agentclient::testing::TlsServer& server, const std::string& name,
                      bool with_system_roots) {
  if (!with_system_roots) return server.ca_file();
  std::ifstream roots("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::ifstream own(server.ca_file(), std::ios::binary);
  if (!roots || !own) return "";
  std::string path = WorkDir() + "/" + name + "-trust.pem";
  std::ofstream out(path, std::ios::binary);
  out << roots.rdbuf() << "\n" << own.rdbuf();
  return out ? path : "";
}

void BM_LowRateCycle(benchmark::State& state) {
  agentclient::testing::TlsServer kept_server(AckFromEnvelope);
  agentclient::testing::TlsServer new_server(AckFromEnvelope);
  const bool system_roots = state.range(0) != 0;
  const std::string kept_trust = TrustFile(kept_server, "kept", system_roots);
  const std::string new_trust = TrustFile(new_server, "new", system_roots);
  if (kept_trust.empty() || new_trust.empty()) {
    state.SkipWithError("no system trust bundle");
    return;
  }
  LowRateAgent kept("low-rate-kept", kept_server.origin(),
                    agentclient::Transport{.ca_file = kept_trust}, true);
  LowRateAgent renewed("low-rate-new", new_server.origin(),
                       agentclient::Transport{.ca_file = new_trust}, false);
  if (!kept.ok() || !renewed.ok()) {
    state.SkipWithError("opening the agents failed");
    return;
  }
  // The first cycle of each opens the kept connection and starts the log.
  if (kept.Cycle(kLowRateLines) < 0 || renewed.Cycle(kLowRateLines) < 0) {
    state.SkipWithError("a first cycle failed");
    return;
  }
  std::vector<double> kept_cpu, new_cpu, idle_cpu;
  for (auto _ : state) {
    double k = kept.Cycle(kLowRateLines);
    double n = renewed.Cycle(kLowRateLines);
    double idle = kept.Cycle(0);
    if (k < 0 || n < 0 || idle < 0) {
      state.SkipWithError("a cycle failed to deliver");
      return;
    }
    kept_cpu.push_back(k);
    new_cpu.push_back(n);
    idle_cpu.push_back(idle);
  }
  const double kept_median = bench::Summarize(kept_cpu).p50;
  const double new_median = bench::Summarize(new_cpu).p50;
  state.counters["system_roots"] = system_roots;
  state.counters["lines_per_cycle"] = kLowRateLines;
  state.counters["kept_cycle_cpu_ms"] = kept_median * 1e3;
  state.counters["new_connection_cycle_cpu_ms"] = new_median * 1e3;
  state.counters["kept_over_new_connection"] = kept_median / new_median;
  state.counters["idle_cycle_cpu_ms"] = bench::Summarize(idle_cpu).p50 * 1e3;
  // One connection for every cycle of the kept agent; one per cycle for
  // the other.
  state.counters["kept_agent_connections"] = kept_server.connections();
  state.counters["new_agent_connections"] = new_server.connections();
}
BENCHMARK(BM_LowRateCycle)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fixed sequence of well-spread 64-bit values (splitmix64): every run
// saves the same values (bar the times, which follow the clock) and files
// of the same size.
class Values {
 public:
  explicit Values(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [low, low + span).
  int64_t In(int64_t low, int64_t span) {
    return low + static_cast<int64_t>(Next() % static_cast<uint64_t>(span));
  }

 private:
  uint64_t state_;
};

constexpr uint64_t kDevice = 64768;  // 253:0, a root file system on LVM
constexpr int64_t kSecondNs = 1'000'000'000;

// An inode number of 7 or 8 digits.
uint64_t Inode(Values& v) { return static_cast<uint64_t>(v.In(1'000'000, 99'000'000)); }

// What every cursor of a stream holds: its file, a few MB in, a fingerprint
// of its whole first KiB, and the watermark of rotated files.
agentstate::Cursor BaseCursor(Values& v, int64_t now_ns) {
  agentstate::Cursor c;
  c.device = kDevice;
  c.inode = Inode(v);
  c.offset = v.In(2'000'000, 6'000'000);
  c.sequence = static_cast<uint64_t>(v.In(10'000, 990'000));
  c.fingerprint = v.Next();
  c.fingerprint_bytes = agentstate::kMaxFingerprintBytes;
  c.modified_ns = now_ns - v.In(3600 * kSecondNs, 3600 * kSecondNs);
  return c;
}

// The largest cursor the bound allows: every line start, every time, and
// all 30 records, 8 of them files followed and the rest files left.
agentstate::Cursor LargestCursor(int stream, int64_t now_ns) {
  Values v(0x5eed0000 + static_cast<uint64_t>(stream));
  agentstate::Cursor c = BaseCursor(v, now_ns);
  c.dropped_records = static_cast<uint64_t>(v.In(1, 500));
  c.discontinuities = static_cast<uint64_t>(v.In(1, 9));
  for (size_t i = 0; i < agentstate::kMaxLineStarts; ++i) {
    c.starts.push_back(agentstate::LineStart{
        .bytes = 100 + static_cast<int64_t>(i) * 115 + v.In(0, 50), .hash = v.Next()});
  }
  c.judged_ns = now_ns - v.In(86400 * kSecondNs, 3600 * kSecondNs);
  c.rotated_ns = now_ns - v.In(60 * kSecondNs, 60 * kSecondNs);
  c.holding_ns = now_ns - v.In(10 * kSecondNs, 20 * kSecondNs);
  for (size_t i = 0; i < agentstate::kMaxFileRecords; ++i) {
    const bool followed = i < agentstate::kMaxFilesFollowed;
    c.files.push_back(agentstate::FileRecord{
        .device = kDevice,
        .inode = Inode(v),
        .fingerprint = v.Next(),
        .fingerprint_bytes = agentstate::kMaxFingerprintBytes,
        .offset = v.In(1'000'000, 8'000'000),
        .role = followed ? agentstate::FileRole::kFollowed : agentstate::FileRole::kLeft,
        .left_ns =
            followed ? 0 : now_ns - v.In(static_cast<int64_t>(i) * 60 * kSecondNs, 60 * kSecondNs),
    });
  }
  return c;
}

// A cursor as most streams carry it: the position, a fingerprint, the
// watermark and the file left at the last rotation.
agentstate::Cursor CommonCursor(int stream, int64_t now_ns) {
  Values v(0xc0de0000 + static_cast<uint64_t>(stream));
  agentstate::Cursor c = BaseCursor(v, now_ns);
  c.files.push_back(agentstate::FileRecord{
      .device = kDevice,
      .inode = Inode(v),
      .fingerprint = v.Next(),
      .fingerprint_bytes = agentstate::kMaxFingerprintBytes,
      .offset = v.In(1'000'000, 8'000'000),
      .role = agentstate::FileRole::kLeft,
      .left_ns = now_ns - v.In(60 * kSecondNs, 1800 * kSecondNs),
  });
  return c;
}

agentstate::State StateOf(int streams, bool largest, int64_t now_ns) {
  agentstate::State s;
  for (int i = 0; i < streams; ++i) {
    s.streams[base::Sprintf("web-%02d.access", i)] =
        largest ? LargestCursor(i, now_ns) : CommonCursor(i, now_ns);
  }
  return s;
}

// The least a crash-safe replacement of `path` by `bytes` does: the bytes
// written to a new file beside it, fsynced, renamed over it, and the
// directory fsynced.
bool FloorSave(const std::string& dir, const std::string& path, const std::string& bytes) {
  const std::string temp = dir + "/.floor";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  ok = fsync(dir_fd) == 0;
  return close(dir_fd) == 0 && ok;
}

// Wall and CPU milliseconds of each timed call.
struct Timings {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;

  template <typename Fn>
  bool Time(Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = ThreadCpuSeconds();
    const bool ok = fn();
    cpu_ms.push_back((ThreadCpuSeconds() - cpu0) * 1e3);
    wall_ms.push_back(bench::Since(start));
    return ok;
  }
  double Wall() const { return bench::Summarize(wall_ms).p50; }
  double Cpu() const { return bench::Summarize(cpu_ms).p50; }
};

// One shape of state saved into a directory of its own, by the store and by
// the floor.
struct SavedState {
  std::string dir;
  agentstate::Store store{""};
  agentstate::State state;
  std::string bytes;  // the file as the store wrote it
  Timings save, floor;

  bool Save() { return static_cast<bool>(store.Save(state)); }
  bool Floor() { return FloorSave(dir, store.path(), bytes); }
};

void BM_StateSave(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int64_t now_ns = static_cast<int64_t>(time(nullptr)) * kSecondNs + 123'456'789;
  SavedState shapes[2];  // the largest cursors, then the common ones
  for (int i = 0; i < 2; ++i) {
    SavedState& s = shapes[i];
    s.dir = FreshDir("state-" + std::to_string(streams) + (i == 0 ? "-largest" : "-common"));
    s.store = agentstate::Store(s.dir + "/state.json");
    s.state = StateOf(streams, i == 0, now_ns);
    if (base::Status saved = s.store.Save(s.state); !saved) {
      state.SkipWithError(saved.error().message().c_str());
      return;
    }
    std::ifstream in(s.store.path(), std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Turns are swapped every round, so that neither side always follows the
  // other's fsync.
  int64_t round = 0;
  for (auto _ : state) {
    const bool save_first = round++ % 2 == 0;
    for (SavedState& s : shapes) {
      bool ok =
          save_first
              ? s.save.Time([&] { return s.Save(); }) && s.floor.Time([&] { return s.Floor(); })
              : s.floor.Time([&] { return s.Floor(); }) && s.save.Time([&] { return s.Save(); });
      if (!ok) {
        state.SkipWithError("a save failed");
        return;
      }
    }
  }
  const SavedState& largest = shapes[0];
  const SavedState& common = shapes[1];
  state.counters["streams"] = streams;
  state.counters["largest_cursor_bytes"] =
      static_cast<double>(agentstate::EncodeCursor(largest.state.streams.begin()->second).size());
  const std::pair<const char*, const SavedState*> named[] = {{"largest", &largest},
                                                             {"common", &common}};
  for (const auto& [name, s] : named) {
    const std::string prefix = name;
    state.counters[prefix + "_file_bytes"] = static_cast<double>(s->bytes.size());
    state.counters[prefix + "_save_us"] = s->save.Wall() * 1e3;
    state.counters[prefix + "_save_cpu_us"] = s->save.Cpu() * 1e3;
    state.counters[prefix + "_floor_us"] = s->floor.Wall() * 1e3;
    state.counters[prefix + "_floor_cpu_us"] = s->floor.Cpu() * 1e3;
    state.counters[prefix + "_save_over_floor"] = s->save.Wall() / s->floor.Wall();
    state.counters[prefix + "_save_cpu_over_floor_cpu"] = s->save.Cpu() / s->floor.Cpu();
  }
  state.counters["largest_over_common_save"] = largest.save.Wall() / common.save.Wall();
  state.counters["largest_over_common_save_cpu"] = largest.save.Cpu() / common.save.Cpu();
}
BENCHMARK(BM_StateSave)->Arg(1)->Arg(16)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace skelmir
