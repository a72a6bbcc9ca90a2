// Native v2 ingest over loopback HTTP against IngestNative called in
// process, on the same deliveries in the same run: 1, 8 and 64 concurrent
// senders (one source and stream each) with 100-, 1,000- and 5,000-record
// access-log batches. Each configuration prints acknowledged records/s over
// HTTP and in process, their ratio (http/in-process), the same against
// in-process admission of batches decoded from their bodies (the part of
// the endpoint's work that is not HTTP), the p50 and p99 of
// one delivery over HTTP, and the process's peak RSS so far. The server is
// warmed up with deliveries on other streams before it is measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "batches.h"
#include "httpcore/client.h"
#include "httpcore/listener.h"
#include "httpserver/server.h"
#include "identity/services.h"
#include "model/canonical.h"
#include "model/decode.h"
#include "nativeprotocol/headers.h"
#include "storage/store.h"

namespace skelmir::httpserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kRecordsPerRun = 100000;

struct Delivery {
  model::Batch batch;
  std::string body;
  model::BatchEnvelope envelope;
};

std::string MakeTempDir() {
  std::string pattern = "/tmp/httpserver-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// deliveries[sender][i]: the batches of one sender's stream, in order.
std::vector<std::vector<Delivery>> MakeDeliveries(int senders, int records, int per_sender,
                                                  const std::string& stream) {
  std::vector<std::vector<Delivery>> out(senders);
  model::Batch base = bench::AccessLogBatch("web-00", 1);
  base.records.resize(records);
  base.stream_id = stream;
  for (int s = 0; s < senders; ++s) {
    for (int i = 0; i < per_sender; ++i) {
      Delivery d;
      d.batch = base;
      d.batch.source_id = base::Sprintf("web-%02d", s);
      d.batch.sequence = static_cast<uint64_t>(i + 1);
      d.body = model::EncodeBatch(d.batch).value();
      d.envelope = d.batch.Envelope(d.body).value();
      out[s].push_back(std::move(d));
    }
  }
  return out;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<storage::Store> store;
  std::vector<std::string> credentials;

  Fixture(int senders) : dir(MakeTempDir()) {
    store = storage::Store::Open(dir).value();
    for (int s = 0; s < senders; ++s) {
      model::Scope scope{"org-bench-1", "proj-bench-1", "env-bench-1", "svc-bench-1"};
      credentials.push_back(
          store->CreateSource(base::Context(), base::Sprintf("web-%02d", s), scope).value());
    }
  }
  ~Fixture() {
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }
};

// IngestNative on already decoded batches, or (`decode`) on batches decoded
// from their bodies first, as the HTTP endpoint must.
double RunInProcess(const std::vector<std::vector<Delivery>>& deliveries, base::Time now,
                    bool decode) {
  Fixture f(static_cast<int>(deliveries.size()));
  std::atomic<int64_t> records{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t s = 0; s < deliveries.size(); ++s) {
    threads.emplace_back([&, s] {
      for (const Delivery& d : deliveries[s]) {
        model::Batch decoded;
        if (decode) {
          auto read = model::DecodeBatch(d.body, model::UnknownMembers::kRefuse);
          if (!read) std::abort();
          decoded = std::move(*read);
        }
        auto ack = f.store->IngestNative(base::Context(), f.credentials[s],
                                         decode ? decoded : d.batch, d.envelope, d.body, now);
        if (!ack) std::abort();
        records += static_cast<int64_t>(d.batch.records.size());
      }
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(records) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Deliveries on a stream of their own that warm the server up before it is
// measured: every worker thread's parsing buffers and allocator arena are in
// use, as in a server that has been running for a while.
constexpr int kWarmupDeliveries = 96;

struct HttpFigures {
  double records_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// Sends each sender's deliveries in order; returns each one's latency.
void Send(uint16_t port, const std::vector<std::vector<Delivery>>& deliveries,
          const std::vector<std::string>& credentials, std::atomic<int64_t>* records,
          std::vector<std::vector<double>>* latencies) {
  std::vector<std::thread> threads;
  for (size_t s = 0; s < deliveries.size(); ++s) {
    threads.emplace_back([&, s] {
      auto client = httpcore::Client::Connect(port).value();
      for (const Delivery& d : deliveries[s]) {
        httpcore::ClientRequest r;
        r.method = "POST";
        r.target = "/api/v2/ingest/native";
        r.headers = {{"Authorization", "Bearer " + credentials[s]},
                     {"Content-Type", "application/json"}};
        nativeprotocol::HeaderMap headers;
        nativeprotocol::SetHeaders(headers, d.envelope);
        for (const auto& [name, value] : headers.lines()) r.headers.emplace_back(name, value);
        r.body = d.body;
        auto sent = Clock::now();
        auto res = client.Do(r);
        if (!res || res->status != 202) std::abort();
        (*latencies)[s].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        *records += static_cast<int64_t>(d.batch.records.size());
      }
    });
  }
  for (auto& t : threads) t.join();
}

HttpFigures RunOverHttp(const std::vector<std::vector<Delivery>>& warmup,
                        const std::vector<std::vector<Delivery>>& deliveries,
                        const base::FakeClock& clock) {
  Fixture f(static_cast<int>(deliveries.size()));
  auto identity = identity::Services::Open(f.dir).value();
  Options o;
  o.public_origin = "https://observe.example.com";
  o.max_body_bytes = 8 << 20;
  o.max_concurrent_ingest = 64;
  o.max_query_rows = 1000;
  o.query_budget = {base::kSecond, 1000, 1 << 30, 1 << 30};
  o.session_lifetime = base::kHour;
  o.clock = &clock;
  auto server = Server::New(f.store.get(), identity.get(), o).value();
  auto listener = httpcore::Listener::Listen("127.0.0.1", 0, server->Handler().value(),
                                             httpcore::ListenerOptions{})
                      .value();
  listener->Start();

  std::atomic<int64_t> warm_records{0};
  std::vector<std::vector<double>> warm_latencies(warmup.size());
  Send(listener->port(), warmup, f.credentials, &warm_records, &warm_latencies);

  std::vector<std::vector<double>> latencies(deliveries.size());
  std::atomic<int64_t> records{0};
  auto start = Clock::now();
  Send(listener->port(), deliveries, f.credentials, &records, &latencies);
  HttpFigures out;
  out.records_per_second =
      static_cast<double>(records) / std::chrono::duration<double>(Clock::now() - start).count();
  (void)listener->Shutdown(5 * base::kSecond);
  (void)identity->Close();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  out.p50_ms = all[all.size() / 2];
  out.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return out;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_NativeIngestOverHttp(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  const int records = static_cast<int>(state.range(1));
  int per_sender = static_cast<int>(std::max<int64_t>(1, kRecordsPerRun / records / senders));
  auto deliveries = MakeDeliveries(senders, records, per_sender, "caddy.access");
  auto warmup = MakeDeliveries(senders, records, std::max(1, kWarmupDeliveries / senders),
                               "warmup.access");
  base::FakeClock clock(bench::BenchNow().Add(base::kMinute));
  for (auto _ : state) {
    double in_process = RunInProcess(deliveries, clock.Now(), false);
    double decode_in_process = RunInProcess(deliveries, clock.Now(), true);
    HttpFigures http = RunOverHttp(warmup, deliveries, clock);
    double ratio = http.records_per_second / in_process;
    double decode_ratio = http.records_per_second / decode_in_process;
    state.counters["http_records_per_s"] = http.records_per_second;
    state.counters["inproc_records_per_s"] = in_process;
    state.counters["http_over_inproc"] = ratio;
    state.counters["http_over_decode_inproc"] = decode_ratio;
    state.counters["p50_ms"] = http.p50_ms;
    state.counters["p99_ms"] = http.p99_ms;
    state.counters["peak_rss_mib"] = PeakRssMiB();
    std::printf("senders=%d records=%d http=%.0f rec/s in-process=%.0f rec/s ratio=%.2f "
                "decode+in-process=%.0f rec/s ratio=%.2f p50=%.1f ms p99=%.1f ms "
                "peak_rss=%.0f MiB\n",
                senders, records, http.records_per_second, in_process, ratio, decode_in_process,
                decode_ratio, http.p50_ms, http.p99_ms, PeakRssMiB());
  }
}
BENCHMARK(BM_NativeIngestOverHttp)
    ->ArgsProduct({{1, 8, 64}, {100, 1000, 5000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace skelmir::httpserver
