// OTLP ingest, per core: one sender posting 5,000-record export requests
// (logs with ten attributes per record, spans, histogram points) one after
// another. For each signal it prints records/s for Decode alone, for
// in-process admission of the decoded observations (IngestAuto, the native
// path the endpoint hands them to), and for the whole endpoint over
// loopback HTTP with identity and gzip bodies, each from the median of 15
// requests measured in turns; then the share of the endpoint's time per
// record spent decoding (decode_share, expected below 1/3) and the
// endpoint's rate over the in-process rate. The floor of Decode is the
// protobuf library parsing the same body whole into its message, without
// any mapping; decode/floor is Decode's time over that floor's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "batches.h"
#include "httpcore/client.h"
#include "httpcore/listener.h"
#include "httpserver/server.h"
#include "identity/services.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otlp/otlp.h"
#include "storage/store.h"

namespace skelmir::otlp {
namespace {

using Clock = std::chrono::steady_clock;
namespace common_pb = ::opentelemetry::proto::common::v1;
namespace logs_collector = ::opentelemetry::proto::collector::logs::v1;
namespace metrics_collector = ::opentelemetry::proto::collector::metrics::v1;
namespace trace_collector = ::opentelemetry::proto::collector::trace::v1;

constexpr int kRounds = 15;  // requests per measurement

// The result of UnixNano is dereferenced unchecked, so this is only for times it can express, such
// as those around BenchNow().
uint64_t Nanos(base::Time t) { return static_cast<uint64_t>(*t.UnixNano()); }
// Record i's time: within the five minutes before BenchNow().
uint64_t RecordTime(int i) { return Nanos(bench::BenchNow().Add(-base::kSecond * (i % 300) - i)); }

// Appends one string attribute without looking for an existing key, so calling it twice with one
// key yields two entries. Attributes of other types are built by hand at the call site.
void Put(google::protobuf::RepeatedPtrField<common_pb::KeyValue>* kvs, const std::string& key,
         const std::string& value) {
  auto* kv = kvs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// Nests all the records under one resource and one scope, so the two resource attributes are
// written once and not per record. Everything derives from the index i, which makes the body the
// same on each run.
std::string LogsBody() {
  logs_collector::ExportLogsServiceRequest request;
  auto* rl = request.add_resource_logs();
  Put(rl->mutable_resource()->mutable_attributes(), "service.name", "checkout");
  Put(rl->mutable_resource()->mutable_attributes(), "host.name", "web-01");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("io.opentelemetry.logback");
  for (int i = 0; i < bench::kBatchRecords; ++i) {
    auto* r = sl->add_log_records();
    r->set_time_unix_nano(RecordTime(i));
    // Every 50th record is an error, 100 of 5,000. The status code attribute below tests the same
    // i % 50, so severity and status agree.
    r->set_severity_number(i % 50 == 0 ? ::opentelemetry::proto::logs::v1::SEVERITY_NUMBER_ERROR
                                       : ::opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    r->mutable_body()->set_string_value(
        base::Sprintf("GET /api/v1/items/%d served in %d us", i % 40, 100 + i % 900));
    // OTLP trace ids are 16 bytes and span ids 8. Each id repeats a single byte: i = 258 gives
    // sixteen bytes of 2, so trace ids recur every 256 records, while i >> 3 gives eight
    // neighbouring records one span id.
    r->set_trace_id(std::string(16, static_cast<char>(i)));
    r->set_span_id(std::string(8, static_cast<char>(i >> 3)));
    Put(r->mutable_attributes(), "http.method", i % 3 == 0 ? "POST" : "GET");
    Put(r->mutable_attributes(), "http.route", base::Sprintf("/api/v1/items/%d", i % 40));
    Put(r->mutable_attributes(), "http.status_code", i % 50 == 0 ? "500" : "200");
    // The pair repeats after 1,000 records, the least common multiple of 200 and 250, so the batch
    // holds 1,000 distinct addresses.
    Put(r->mutable_attributes(), "client.address", base::Sprintf("10.0.%d.%d", i % 200, i % 250));
    Put(r->mutable_attributes(), "request.host", "shop.example.com");
    Put(r->mutable_attributes(), "user_agent.original",
        "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0");
    Put(r->mutable_attributes(), "thread.name", base::Sprintf("worker-%d", i % 16));
    Put(r->mutable_attributes(), "code.function", "handleRequest");
    // The last two of the ten attributes carry an integer and a boolean, so that decoding also
    // meets values that are not strings.
    auto* bytes = r->add_attributes();
    bytes->set_key("http.response.body.size");
    bytes->mutable_value()->set_int_value(512 + i % 4096);
    auto* ok = r->add_attributes();
    ok->set_key("cache.hit");
    ok->mutable_value()->set_bool_value(i % 4 == 0);
  }
  return request.SerializeAsString();
}

std::string TracesBody() {
  trace_collector::ExportTraceServiceRequest request;
  auto* rs = request.add_resource_spans();
  Put(rs->mutable_resource()->mutable_attributes(), "service.name", "checkout");
  auto* ss = rs->add_scope_spans();
  for (int i = 0; i < bench::kBatchRecords; ++i) {
    auto* s = ss->add_spans();
    s->set_trace_id(std::string(16, static_cast<char>(i)));
    s->set_span_id(std::string(8, static_cast<char>(i >> 2)));
    // Spans come in groups of four: the first has no parent and is a server span, the other three
    // are client spans with a parent. Name and kind below test the same i % 4 and have to change
    // together with this line.
    if (i % 4 != 0) s->set_parent_span_id(std::string(8, static_cast<char>(i >> 3)));
    s->set_name(i % 4 == 0 ? "GET /cart" : "SELECT cart_items");
    s->set_kind(i % 4 == 0 ? ::opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER
                           : ::opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
    uint64_t start = RecordTime(i);
    s->set_start_time_unix_nano(start);
    // Durations grow with the index, from 1,000 ns at i = 0 to 185,963 ns at i = 4,999, so no span
    // ends before it starts.
    s->set_end_time_unix_nano(start + 1000 + static_cast<uint64_t>(i) * 37);
    Put(s->mutable_attributes(), "http.route", base::Sprintf("/api/v1/items/%d", i % 40));
    Put(s->mutable_attributes(), "db.system", "postgresql");
    Put(s->mutable_attributes(), "net.peer.name", "db-01");
    s->mutable_status()->set_code(::opentelemetry::proto::trace::v1::Status::STATUS_CODE_OK);
  }
  return request.SerializeAsString();
}

// 50 histograms of 100 points each, over ten bounds.
std::string MetricsBody() {
  metrics_collector::ExportMetricsServiceRequest request;
  auto* rm = request.add_resource_metrics();
  Put(rm->mutable_resource()->mutable_attributes(), "service.name", "checkout");
  auto* sm = rm->add_scope_metrics();
  // 50 metrics times 100 points must equal bench::kBatchRecords, because BM_OtlpIngest aborts when
  // Decode returns another number of records. The names use m % 5, so ten metric entries share
  // each of the five names.
  for (int m = 0; m < 50; ++m) {
    auto* metric = sm->add_metrics();
    metric->set_name(base::Sprintf("http.server.request.duration.%d", m % 5));
    metric->set_unit("ms");
    auto* h = metric->mutable_histogram();
    h->set_aggregation_temporality(
        ::opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
    for (int p = 0; p < 100; ++p) {
      // Numbers the points 0 to 4,999 across all metrics, as the other bodies number their
      // records: m = 3, p = 7 gives 307, which RecordTime places a little over 7 seconds before
      // BenchNow().
      int i = m * 100 + p;
      auto* point = h->add_data_points();
      point->set_time_unix_nano(RecordTime(i));
      // Cumulative points need a start before their own time; one hour back lies well before the
      // five minutes that RecordTime covers.
      point->set_start_time_unix_nano(Nanos(bench::BenchNow().Add(-base::kHour)));
      uint64_t count = 0;
      for (double bound : {5.0, 10.0, 25.0, 50.0, 75.0, 100.0, 250.0, 500.0, 750.0, 1000.0}) {
        point->add_explicit_bounds(bound);
      }
      // Ten bounds make eleven buckets, the last one for values above 1000; OTLP requires exactly
      // one more count than bounds.
      for (int b = 0; b < 11; ++b) {
        uint64_t c = static_cast<uint64_t>((i * 7 + b * 13) % 100);
        point->add_bucket_counts(c);
        count += c;
      }
      // The count has to equal the total of the buckets, so it is summed in the loop and not
      // chosen freely. For i = 0 the buckets add up to 415, and the sum becomes 415 * 42.5 =
      // 17637.5.
      point->set_count(count);
      point->set_sum(static_cast<double>(count) * 42.5);
      Put(point->mutable_attributes(), "http.route", base::Sprintf("/api/v1/items/%d", p % 40));
      Put(point->mutable_attributes(), "http.request.method", p % 3 == 0 ? "POST" : "GET");
    }
  }
  return request.SerializeAsString();
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format, which is what "Content-Encoding: gzip" promises.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::abort();
  }
  // deflateBound gives the largest possible output for this stream, so a single deflate call with
  // Z_FINISH can complete; any result but Z_STREAM_END aborts. The buffer is cut to total_out
  // afterwards, so that no padding follows the compressed data.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A data directory with one source in one organization, and the server
// over it on a loopback listener.
struct Fixture {
  std::string dir;
  // The server is given raw pointers to store and identity, so both are declared before it:
  // members are destroyed in reverse order, listener first and store last. Keep this order when
  // adding members.
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<identity::Services> identity;
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<httpcore::Listener> listener;
  std::string credential;

  // The server options keep only a pointer to the clock, so the clock must outlive the fixture.
  // Each step uses the results of earlier ones: the directory, then store and identity, then the
  // server, then the listener.
  explicit Fixture(const base::Clock& clock) {
    std::string pattern = "/tmp/otlp-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable string
    // and is copied to dir only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    store = storage::Store::Open(dir).value();
    model::Scope scope{"org-bench-1", "proj-bench-1", "env-bench-1", "svc-bench-1"};
    credential = store->CreateSource(base::Context(), "otel-01", scope).value();
    identity = identity::Services::Open(dir).value();
    httpserver::Options o;
    o.public_origin = "https://observe.example.com";
    o.max_body_bytes = 16 << 20;
    o.max_concurrent_ingest = 8;
    o.max_query_rows = 1000;
    o.query_budget = {base::kSecond, 1000, 1 << 30, 1 << 30};
    o.session_lifetime = base::kHour;
    o.clock = &clock;
    server = httpserver::Server::New(store.get(), identity.get(), o).value();
    // Port 0 lets the system pick a free port; the benchmark reads the chosen one back through
    // listener->port().
    listener = httpcore::Listener::Listen("127.0.0.1", 0, server->Handler().value(),
                                          httpcore::ListenerOptions{})
                   .value();
    listener->Start();
  }
  // The listener is shut down before the services its handler relies on are closed, and the
  // directory is removed only after both have been closed. The members themselves are destroyed
  // after this body has run.
  ~Fixture() {
    (void)listener->Shutdown(5 * base::kSecond);
    (void)identity->Close();
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }
};

// An empty export request message of `signal`.
std::unique_ptr<google::protobuf::Message> NewRequest(const std::string& signal) {
  if (signal == "logs") return std::make_unique<logs_collector::ExportLogsServiceRequest>();
  if (signal == "traces") return std::make_unique<trace_collector::ExportTraceServiceRequest>();
  return std::make_unique<metrics_collector::ExportMetricsServiceRequest>();
}

double Seconds(const std::function<void()>& run) {
  auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Records per second from the median time of one 5,000-record request.
double MedianRate(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  // With 15 rounds the index is 15 / 2 = 7, the true middle with seven times on either side. The
  // list must not be empty, and an even count would take the upper of the two middle times.
  return bench::kBatchRecords / seconds[seconds.size() / 2];
}

// The argument indexes kSignals. The body is built once, outside the timed parts, and the results
// are reported through counters and the printed line, since the iteration's own time also covers
// setting up the fixture.
void BM_OtlpIngest(benchmark::State& state) {
  static const char* const kSignals[] = {"logs", "traces", "metrics"};
  const std::string signal = kSignals[state.range(0)];
  const std::string body = signal == "logs"     ? LogsBody()
                           : signal == "traces" ? TracesBody()
                                                : MetricsBody();
  // One minute after BenchNow(), so that all record times and span ends lie in the past. The clock
  // is not advanced, so Decode, IngestAuto and the server see the same time in each round.
  base::FakeClock clock(bench::BenchNow().Add(base::kMinute));
  for (auto _ : state) {
    Fixture f(clock);
    // One connection is opened ahead of the rounds and reused for all posts, so connecting is not
    // part of the HTTP times.
    auto client = httpcore::Client::Connect(f.listener->port()).value();
    httpcore::ClientRequest identity{
        "POST",
        "/v1/" + signal,
        {{"Authorization", "Bearer " + f.credential}, {"Content-Type", "application/x-protobuf"}},
        body};
    // Compression happens here, once, so the gzip figures contain the server's decompression but
    // not the sender's work.
    httpcore::ClientRequest gzip = identity;
    gzip.body = Gzip(body);
    gzip.headers.emplace_back("Content-Encoding", "gzip");
    auto post = [&](const httpcore::ClientRequest& r) {
      auto res = client.Do(r);
      if (!res || res->status != 200) {
        std::fprintf(stderr, "http %s: %d %s\n", signal.c_str(), res ? res->status : 0,
                     res ? res->body.c_str() : res.error().message().c_str());
        std::abort();
      }
    };
    // The four measurements take turns, request by request, so that the
    // load of a shared machine weighs on all of them alike.
    std::vector<double> floor, decode, in_process, http, http_gzip;
    for (int round = 0; round < kRounds; ++round) {
      floor.push_back(Seconds([&] {
        // The message is created, filled and freed within the timed call, so the floor includes
        // its allocations.
        if (!NewRequest(signal)->ParseFromString(body)) std::abort();
      }));
      // Carries the decoded records from the decode measurement to the admission below, which
      // moves them away; each round therefore has to decode again.
      std::vector<model::Observation> records;
      decode.push_back(Seconds([&] {
        auto out = Decode(signal, body, clock.Now());
        if (!out || out->size() != bench::kBatchRecords) std::abort();
        records = std::move(*out);
      }));
      in_process.push_back(Seconds([&] {
        auto ack = f.store->IngestAuto(base::Context(), f.credential, StreamID(signal),
                                       ModelSignal(signal), std::move(records), clock.Now());
        if (!ack) std::abort();
      }));
      http.push_back(Seconds([&] { post(identity); }));
      http_gzip.push_back(Seconds([&] { post(gzip); }));
    }
    double floor_rate = MedianRate(floor);
    double decode_rate = MedianRate(decode), in_process_rate = MedianRate(in_process);
    double http_rate = MedianRate(http), gzip_rate = MedianRate(http_gzip);
    // Time per record is the inverse of the rate.
    double share = http_rate / decode_rate, share_gzip = gzip_rate / decode_rate;
    state.counters["floor_records_per_s"] = floor_rate;
    state.counters["decode_records_per_s"] = decode_rate;
    state.counters["inproc_records_per_s"] = in_process_rate;
    state.counters["http_records_per_s"] = http_rate;
    state.counters["http_gzip_records_per_s"] = gzip_rate;
    // Decode's time over the endpoint's time with the identity body: at 100,000 records/s over
    // HTTP and 400,000 in Decode, 10 us and 2.5 us per record, the share is 0.25.
    state.counters["decode_share"] = share;
    std::printf(
        "%-7s body=%zu B (gzip %zu B) floor=%.0f rec/s decode=%.0f rec/s decode/floor=%.2f "
        "in-process=%.0f rec/s http=%.0f rec/s http+gzip=%.0f rec/s decode_share=%.3f "
        "(gzip %.3f) http/in-process=%.2f (gzip %.2f)\n",
        signal.c_str(), body.size(), gzip.body.size(), floor_rate, decode_rate,
        floor_rate / decode_rate, in_process_rate, http_rate, gzip_rate, share, share_gzip,
        http_rate / in_process_rate, gzip_rate / in_process_rate);
  }
}
// The range must match the three entries of kSignals. One iteration is enough because it runs
// kRounds rounds itself, and real time is used because the endpoint's work does not happen on the
// benchmark's own thread.
BENCHMARK(BM_OtlpIngest)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace skelmir::otlp
