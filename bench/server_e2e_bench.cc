// End to end against a running `skelmir server` process: client threads in
// this process send over loopback HTTP, the server runs as it does in
// production (its own projector, jobs and listener), and the projection is
// watched from outside through the store's projector status, the way an
// operator command reads it.
//
// Per case: records/s acknowledged, records/s queryable (every accepted
// batch projected), p50/p99 acknowledgement latency, the lag from the last
// acknowledgement to the last projection, and the server's peak RSS. The
// ratio printed is queryable over acknowledged: 1.0 means projection keeps
// up with admission.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "batches.h"
#include "bench_util.h"
#include "httpcore/client.h"
#include "model/canonical.h"
#include "nativeprotocol/headers.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "storage/store.h"

extern char** environ;

namespace skelmir {
namespace {

using Clock = std::chrono::steady_clock;
namespace metrics_collector = ::opentelemetry::proto::collector::metrics::v1;

constexpr char kOrganization[] = "org-bench-1";
constexpr int kBatchesPerRun = 96;  // 480,000 records per case

uint16_t FreePort() {
  // Bind a socket to port 0 and read the port the kernel chose.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The running server: a fresh data directory with `senders` sources created
// through the store before the server starts.
class RunningServer {
 public:
  explicit RunningServer(int senders) {
    std::string pattern = "/tmp/skelmir-e2e-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    data_ = dir_ + "/data";
    {
      auto store = storage::Store::Open(data_).value();
      for (int s = 0; s < senders; ++s) {
        model::Scope scope{kOrganization, "proj-bench-1", "env-bench-1", "svc-bench-1"};
        credentials_.push_back(
            store->CreateSource(base::Context(), base::Sprintf("web-%02d", s), scope).value());
      }
      (void)store->Close();
    }
    port_ = FreePort();
    std::string config = dir_ + "/server.json";
    std::ofstream(config)
        << "{\"schema\":1,\"listen\":\"127.0.0.1:" << port_
        << "\",\"public_url\":\"https://observe.example.com\",\"data_dir\":\"" << data_
        << "\",\"max_body_bytes\":8388608,\"session_lifetime\":\"12h\","
           "\"query\":{\"max_duration\":\"10s\",\"max_rows\":10000,\"max_scanned_bytes\":1073741824,"
           "\"max_memory_bytes\":268435456},"
           "\"retention\":{\"raw_logs_days\":7,\"raw_traces_days\":7,\"raw_metrics_days\":7,"
           "\"cold_raw_days\":30,\"delete_cold_raw\":false,\"metric_rollups_days\":30,"
           "\"evidence_days\":30}}\n";
    std::filesystem::permissions(config, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
    std::vector<std::string> args = {SKELMIR_BIN, "server", "-config=" + config,
                                     "-development-allow-nonroot-config"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/server.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, SKELMIR_BIN, &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 300; ++i) {
      if (httpcore::Client::Connect(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "server did not start\n");
    std::abort();
  }
  ~RunningServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
  }

  // The server's peak resident set, from /proc.
  double PeakRssMiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

  // A field of the server's /proc status ("VmRSS", "VmHWM") in MiB.
  double StatusMiB(std::string_view field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field) && line[field.size()] == ':') {
        return std::stod(line.substr(field.size() + 1)) / 1024.0;
      }
    }
    return 0;
  }
  // Starts the server's peak resident size afresh from its current one.
  void ResetPeakRss() const {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
  }

  // Waits until nothing accepted is waiting for projection; the time it
  // happened.
  Clock::time_point AwaitProjected() const {
    auto store = storage::Store::Open(data_).value();
    for (;;) {
      auto status = store->OrganizationProjectionStatus(base::Context(), kOrganization,
                                                        base::RealClock().Now().UTC());
      if (status && status->pending_segments == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto done = Clock::now();
    (void)store->Close();
    return done;
  }

  uint16_t port() const { return port_; }
  const std::vector<std::string>& credentials() const { return credentials_; }

 private:
  std::string dir_;
  std::string data_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> credentials_;
};

struct Request {
  httpcore::ClientRequest http;
  int64_t records = 0;
};

// Native 5,000-record access-log batches, observed now.
std::vector<std::vector<Request>> NativeRequests(const RunningServer& server, int senders,
                                                 int per_sender) {
  const base::Time now = base::RealClock().Now().UTC();
  const base::Duration shift = now.Sub(bench::BenchNow());
  std::vector<std::vector<Request>> out(senders);
  for (int s = 0; s < senders; ++s) {
    for (int i = 0; i < per_sender; ++i) {
      model::Batch batch = bench::AccessLogBatch(base::Sprintf("web-%02d", s), i + 1);
      batch.observed_at = now;
      for (auto& record : batch.records) record.timestamp = record.timestamp.Add(shift);
      std::string body = model::EncodeBatch(batch).value();
      model::BatchEnvelope envelope = batch.Envelope(body).value();
      Request r;
      r.records = static_cast<int64_t>(batch.records.size());
      r.http.method = "POST";
      r.http.target = "/api/v2/ingest/native";
      r.http.headers = {{"Authorization", "Bearer " + server.credentials()[s]},
                        {"Content-Type", "application/json"}};
      nativeprotocol::HeaderMap headers;
      nativeprotocol::SetHeaders(headers, envelope);
      for (const auto& [name, value] : headers.lines()) r.http.headers.emplace_back(name, value);
      r.http.body = std::move(body);
      out[s].push_back(std::move(r));
    }
  }
  return out;
}

// OTLP metric requests of 5,000 gauge points each (twenty series).
std::vector<std::vector<Request>> OtlpMetricRequests(const RunningServer& server, int senders,
                                                     int per_sender) {
  const uint64_t now = *base::RealClock().Now().UnixNano();
  std::vector<std::vector<Request>> out(senders);
  for (int s = 0; s < senders; ++s) {
    for (int i = 0; i < per_sender; ++i) {
      metrics_collector::ExportMetricsServiceRequest request;
      auto* rm = request.add_resource_metrics();
      auto* kv = rm->mutable_resource()->add_attributes();
      kv->set_key("host.name");
      kv->mutable_value()->set_string_value(base::Sprintf("host-%02d", s));
      auto* sm = rm->add_scope_metrics();
      for (int m = 0; m < 20; ++m) {
        auto* metric = sm->add_metrics();
        metric->set_name(base::Sprintf("system.series.%d", m));
        auto* gauge = metric->mutable_gauge();
        for (int p = 0; p < bench::kBatchRecords / 20; ++p) {
          auto* point = gauge->add_data_points();
          point->set_time_unix_nano(now - static_cast<uint64_t>(p) * 1'000'000'000 -
                                    static_cast<uint64_t>(i) * 1'000'000);
          point->set_as_double(static_cast<double>((i * 5000 + m * 250 + p) % 977) / 7.0);
        }
      }
      Request r;
      r.records = bench::kBatchRecords;
      r.http.method = "POST";
      r.http.target = "/v1/metrics";
      r.http.headers = {{"Authorization", "Bearer " + server.credentials()[s]},
                        {"Content-Type", "application/x-protobuf"}};
      r.http.body = request.SerializeAsString();
      out[s].push_back(std::move(r));
    }
  }
  return out;
}

struct Figures {
  double acknowledged_per_s = 0;
  double queryable_per_s = 0;
  double lag_ms = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double server_rss_mib = 0;
};

Figures Run(const RunningServer& server, const std::vector<std::vector<Request>>& requests,
            int expected_status) {
  std::atomic<int64_t> records{0};
  std::vector<std::vector<double>> latencies(requests.size());
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t s = 0; s < requests.size(); ++s) {
    threads.emplace_back([&, s] {
      auto client = httpcore::Client::Connect(server.port()).value();
      for (const Request& r : requests[s]) {
        auto sent = Clock::now();
        auto res = client.Do(r.http);
        if (!res || res->status != expected_status) {
          std::fprintf(stderr, "send failed: %d %s\n", res ? res->status : -1,
                       res ? res->body.c_str() : res.error().message().c_str());
          std::abort();
        }
        latencies[s].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        records += r.records;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto acknowledged = Clock::now();
  auto projected = server.AwaitProjected();
  Figures f;
  const double n = static_cast<double>(records);
  f.acknowledged_per_s = n / std::chrono::duration<double>(acknowledged - start).count();
  f.queryable_per_s = n / std::chrono::duration<double>(projected - start).count();
  f.lag_ms = std::chrono::duration<double, std::milli>(projected - acknowledged).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.server_rss_mib = server.PeakRssMiB();
  return f;
}

void Report(benchmark::State& state, const char* what, int senders, const Figures& f) {
  state.counters["acked_records_per_s"] = f.acknowledged_per_s;
  state.counters["queryable_records_per_s"] = f.queryable_per_s;
  state.counters["queryable_over_acked"] = f.queryable_per_s / f.acknowledged_per_s;
  state.counters["lag_ms"] = f.lag_ms;
  state.counters["p50_ms"] = f.p50_ms;
  state.counters["p99_ms"] = f.p99_ms;
  state.counters["server_peak_rss_mib"] = f.server_rss_mib;
  std::printf("%s senders=%d acked=%.0f rec/s queryable=%.0f rec/s ratio=%.2f lag=%.0f ms "
              "p50=%.1f ms p99=%.1f ms server_peak_rss=%.0f MiB\n",
              what, senders, f.acknowledged_per_s, f.queryable_per_s,
              f.queryable_per_s / f.acknowledged_per_s, f.lag_ms, f.p50_ms, f.p99_ms,
              f.server_rss_mib);
}

void BM_NativeLogsEndToEnd(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    RunningServer server(senders);
    auto requests = NativeRequests(server, senders, kBatchesPerRun / senders);
    state.ResumeTiming();
    Report(state, "native-logs", senders, Run(server, requests, 202));
  }
}
BENCHMARK(BM_NativeLogsEndToEnd)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OtlpMetricsEndToEnd(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    RunningServer server(senders);
    auto requests = OtlpMetricRequests(server, senders, kBatchesPerRun / senders);
    state.ResumeTiming();
    Report(state, "otlp-metrics", senders, Run(server, requests, 200));
  }
}
BENCHMARK(BM_OtlpMetricsEndToEnd)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback connection that announces a body, sends part of it (or
// nothing) and then stays silent; closed when destroyed.
class StalledBody {
 public:
  StalledBody(uint16_t port, const std::string& head) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      std::fprintf(stderr, "stalled connection failed\n");
      std::abort();
    }
  }
  ~StalledBody() { ::close(fd_); }
  StalledBody(const StalledBody&) = delete;
  StalledBody& operator=(const StalledBody&) = delete;

 private:
  int fd_ = -1;
};

// Mean and worst latency of one kind of request.
struct Latency {
  double mean_ms = 0;
  double max_ms = 0;
};

struct Latencies {
  Latency healthz;
  Latency ingest;
};

Latency Summarize(const std::vector<double>& ms) {
  Latency out;
  for (double v : ms) {
    out.mean_ms += v / static_cast<double>(ms.size());
    out.max_ms = std::max(out.max_ms, v);
  }
  return out;
}

// Sets the counters of health checks and ingest measured idle and under a
// load named `under` ("stalled", "flooded"), the loaded means over the idle
// ones among them.
void CountBeside(benchmark::State& state, const Latencies& idle, const Latencies& loaded,
                 const std::string& under) {
  state.counters["healthz_mean_ms_idle"] = idle.healthz.mean_ms;
  state.counters["healthz_mean_ms_" + under] = loaded.healthz.mean_ms;
  state.counters["healthz_max_ms_" + under] = loaded.healthz.max_ms;
  state.counters["healthz_" + under + "_over_idle"] = loaded.healthz.mean_ms / idle.healthz.mean_ms;
  state.counters["ingest_mean_ms_idle"] = idle.ingest.mean_ms;
  state.counters["ingest_mean_ms_" + under] = loaded.ingest.mean_ms;
  state.counters["ingest_max_ms_" + under] = loaded.ingest.max_ms;
  state.counters["ingest_" + under + "_over_idle"] = loaded.ingest.mean_ms / idle.ingest.mean_ms;
}

// Rounds of five /healthz requests and one native ingest batch (`batches`
// taken from `next` on), one after the other, each on a fresh connection as
// a new client would.
Latencies Measure(const RunningServer& server, const std::vector<Request>& batches, size_t& next,
                  int rounds) {
  std::vector<double> health;
  std::vector<double> ingest;
  for (int i = 0; i < rounds; ++i) {
    for (int h = 0; h < 5; ++h) {
      auto sent = Clock::now();
      auto res = httpcore::Fetch(server.port(), {.method = "GET", .target = "/healthz"});
      if (!res || res->status != 200) std::abort();
      health.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    auto sent = Clock::now();
    auto res = httpcore::Fetch(server.port(), batches.at(next++).http);
    if (!res || res->status != 202) {
      std::fprintf(stderr, "ingest failed: %d\n", res ? res->status : -1);
      std::abort();
    }
    ingest.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  return {Summarize(health), Summarize(ingest)};
}

// /healthz and native ingest latency (mean and worst, fresh connection per
// request) on an idle server and again while 256 connections hold
// announced bodies they never send, spread over the endpoints that read a
// body before any sign-in. The ratios (stalled ÷ idle, of the means) show
// what the stalls cost: 1.0 is nothing. (A server whose handlers wait for
// their bodies answers nothing until the stalls time out, 30 s.)
void BM_StalledBodies(benchmark::State& state) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2048 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // SKELMIR_STALL_ROUNDS: requests of each kind per phase.
  const int kRounds = bench::EnvInt("SKELMIR_STALL_ROUNDS", 21);
  const std::vector<std::string> heads = {
      "POST /api/v1/query/parse HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{",
      "POST /api/v1/session HTTP/1.1\r\nHost: x\r\nOrigin: https://observe.example.com\r\n"
      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n",
      "POST /login/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\ncsrf",
      "POST /api/v1/agent/enroll HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer skle1.x\r\n"
      "Content-Length: 10\r\n\r\n",
  };
  for (auto _ : state) {
    state.PauseTiming();
    RunningServer server(1);
    auto batches = NativeRequests(server, 1, 2 * kRounds + 3).front();
    size_t next = 0;
    Measure(server, batches, next, 3);  // warms the server up
    state.ResumeTiming();
    Latencies idle = Measure(server, batches, next, kRounds);
    Latencies stalled;
    {
      std::vector<std::unique_ptr<StalledBody>> stalls;
      for (int i = 0; i < 256; ++i) {
        stalls.push_back(std::make_unique<StalledBody>(server.port(), heads[i % heads.size()]));
      }
      // Lets the server take them all in before measuring.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stalled = Measure(server, batches, next, kRounds);
    }
    const double healthz_ratio = stalled.healthz.mean_ms / idle.healthz.mean_ms;
    const double ingest_ratio = stalled.ingest.mean_ms / idle.ingest.mean_ms;
    CountBeside(state, idle, stalled, "stalled");
    std::printf("stalled-bodies healthz mean %.2f ms idle, %.2f ms with 256 stalls (worst %.2f ms; "
                "ratio %.2f); ingest mean %.1f ms idle, %.1f ms with 256 stalls (worst %.1f ms; "
                "ratio %.2f)\n",
                idle.healthz.mean_ms, stalled.healthz.mean_ms, stalled.healthz.max_ms, healthz_ratio,
                idle.ingest.mean_ms, stalled.ingest.mean_ms, stalled.ingest.max_ms, ingest_ratio);
  }
}
BENCHMARK(BM_StalledBodies)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// /healthz and native ingest latency (mean and worst, fresh connection per
// request) on an idle server and again while `range(0)` clients send
// wrong-password sign-ins without pause, each on a kept-alive connection,
// to the sign-in path spelled with an escaped letter ("/api/v1/%73ession",
// range(1) = 1) or plainly (0). Each sign-in costs a password derivation
// whether or not the account exists. The ratios (flooded ÷ idle, of the
// means) show what the flood costs the other requests: 1.0 is nothing.
// (Were the derivations run on the main pool, the other requests would
// wait behind them: seconds instead of milliseconds.)
void BM_SignInFlood(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  const bool escaped = state.range(1) != 0;
  const std::string target = escaped ? "/api/v1/%73ession" : "/api/v1/session";
  // SKELMIR_FLOOD_ROUNDS: requests of each kind per phase.
  const int kRounds = bench::EnvInt("SKELMIR_FLOOD_ROUNDS", 21);
  const httpcore::ClientRequest sign_in{
      .method = "POST",
      .target = target,
      .headers = {{"Origin", "https://observe.example.com"}, {"Content-Type", "application/json"}},
      .body = R"({"identifier":"nobody","password":"not the password"})"};
  for (auto _ : state) {
    state.PauseTiming();
    RunningServer server(1);
    auto batches = NativeRequests(server, 1, 2 * kRounds + 3).front();
    size_t next = 0;
    Measure(server, batches, next, 3);  // warms the server up
    state.ResumeTiming();
    Latencies idle = Measure(server, batches, next, kRounds);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> refused{0};
    std::atomic<int64_t> other{0};
    std::vector<std::thread> flood;
    const auto flood_started = Clock::now();
    for (int i = 0; i < senders; ++i) {
      flood.emplace_back([&] {
        std::optional<httpcore::Client> client;
        while (!stop.load()) {
          if (!client) {
            auto connected = httpcore::Client::Connect(server.port());
            if (!connected) {
              ++other;
              break;
            }
            client.emplace(std::move(*connected));
          }
          auto res = client->Do(sign_in);
          if (res && res->status == 401) {
            ++refused;
          } else {
            ++other;
            client.reset();
          }
        }
      });
    }
    // Every sender has a sign-in in the server before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Latencies flooded = Measure(server, batches, next, kRounds);
    stop = true;
    for (std::thread& t : flood) t.join();
    // Over the whole flood: a lane hands its answers back in bursts.
    const double sign_ins_per_s =
        static_cast<double>(refused.load()) /
        std::chrono::duration<double>(Clock::now() - flood_started).count();
    if (other.load() != 0 || refused.load() == 0) {
      std::fprintf(stderr, "sign-in flood: %lld answers other than 401, %lld refused\n",
                   static_cast<long long>(other.load()), static_cast<long long>(refused.load()));
      std::abort();
    }
    const double healthz_ratio = flooded.healthz.mean_ms / idle.healthz.mean_ms;
    const double ingest_ratio = flooded.ingest.mean_ms / idle.ingest.mean_ms;
    CountBeside(state, idle, flooded, "flooded");
    state.counters["sign_ins_per_s"] = sign_ins_per_s;
    std::printf(
        "sign-in flood (%d on %s) healthz mean %.2f ms idle, %.2f ms flooded (worst %.2f ms; "
        "ratio %.2f); ingest mean %.1f ms idle, %.1f ms flooded (worst %.1f ms; ratio %.2f); "
        "%.0f sign-ins/s refused\n",
        senders, target.c_str(), idle.healthz.mean_ms, flooded.healthz.mean_ms,
        flooded.healthz.max_ms, healthz_ratio, idle.ingest.mean_ms, flooded.ingest.mean_ms,
        flooded.ingest.max_ms, ingest_ratio, sign_ins_per_s);
  }
}
BENCHMARK(BM_SignInFlood)
    ->Args({40, 1})
    ->Args({160, 1})
    ->Args({160, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A length-delimited protobuf field.
std::string Delimited(int field, const std::string& payload) {
  std::string out(1, static_cast<char>(field << 3 | 2));
  for (uint64_t n = payload.size();; n >>= 7) {
    out += static_cast<char>(n >= 0x80 ? (n & 0x7f) | 0x80 : n);
    if (n < 0x80) break;
  }
  return out + payload;
}

// Hostile bodies of the smallest records each format can carry, as large
// as the body limit of the tests (1 MiB), eight at once: OTLP requests of
// empty log records or spans (two bytes each) and a native batch of empty
// records ("{}"). Each burst is refused; the counters are the server's peak
// resident growth over the bytes it received (the floor: holding each body
// once), and its resident size after the bursts over the one before.
void BM_HostileIngestMemory(benchmark::State& state) {
  constexpr int kConcurrent = 8;
  constexpr size_t kBody = 1 << 20;
  std::string records;
  while (records.size() + 2 + 16 <= kBody) records += std::string("\x12\x00", 2);
  const std::string otlp = Delimited(1, Delimited(2, records));
  std::string native =
      R"({"version":1,"source_id":"web-00","stream_id":"app.log","sequence":1,)"
      R"("observed_at":"2024-05-01T10:00:00Z","signal":"logs","records":[{})";
  while (native.size() + 5 <= kBody) native += ",{}";
  native += "]}";
  struct Burst {
    const char* name;
    const char* target;
    const char* type;
    const std::string* body;
    int status;
  } bursts[] = {{"otlp-logs", "/v1/logs", "application/x-protobuf", &otlp, 400},
                {"otlp-traces", "/v1/traces", "application/x-protobuf", &otlp, 400},
                {"native", "/api/v1/ingest/native", "application/json", &native, 422}};
  for (auto _ : state) {
    RunningServer server(1);
    const double idle = server.StatusMiB("VmRSS");
    for (const Burst& burst : bursts) {
      const double before = server.StatusMiB("VmRSS");
      server.ResetPeakRss();
      std::vector<std::thread> threads;
      for (int i = 0; i < kConcurrent; ++i) {
        threads.emplace_back([&] {
          httpcore::ClientRequest r;
          r.method = "POST";
          r.target = burst.target;
          r.headers = {{"Authorization", "Bearer " + server.credentials()[0]},
                       {"Content-Type", burst.type}};
          r.body = *burst.body;
          auto res = httpcore::Client::Connect(server.port()).value().Do(r);
          if (!res || res->status != burst.status) {
            std::fprintf(stderr, "%s: unexpected answer %d\n", burst.name, res ? res->status : -1);
            std::abort();
          }
        });
      }
      for (auto& t : threads) t.join();
      const double received = kConcurrent * static_cast<double>(burst.body->size()) / 1048576.0;
      const double ratio = (server.StatusMiB("VmHWM") - before) / received;
      state.counters[std::string(burst.name) + "_peak_over_received"] = ratio;
      std::printf("%-12s x%d bodies of %zu bytes: peak growth over received %.2f\n", burst.name,
                  kConcurrent, burst.body->size(), ratio);
    }
    // The last answer may leave before its memory is handed back.
    double after = server.StatusMiB("VmRSS");
    for (int i = 0; i < 50 && after > idle * 1.1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = server.StatusMiB("VmRSS");
    }
    state.counters["rss_after_over_idle"] = after / idle;
    std::printf("resident after the bursts over idle: %.2f (%.0f MiB over %.0f MiB)\n",
                after / idle, after, idle);
  }
}
BENCHMARK(BM_HostileIngestMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace skelmir
