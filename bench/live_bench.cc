// Live-update fan-out: 256 event streams (8 in each of 32 organizations)
// held open over loopback HTTP against a real service while native ingest
// posts 100 batches a second, round robin over the organizations. Measures
// the time from each publication (the ingest handler announcing the batch,
// just before its acknowledgement) to the `refresh` event read by every
// stream of the organization, and the publisher's own time in Publish
// (which must never block). The floor is the bare hub: one waiter woken
// by Publish, measured in the same run with the same pacing.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "httpcore/client.h"
#include "httpcore/listener.h"
#include "httpserver/refresh_hub.h"
#include "httpserver/server.h"
#include "identity/services.h"
#include "model/batch.h"
#include "model/canonical.h"
#include "nativeprotocol/headers.h"
#include "storage/store.h"

namespace skelmir::httpserver {
namespace {

using Clock = std::chrono::steady_clock;
// The per-organization figures follow from these four: 32 × 8 = 256 open streams, and 100 × 10 =
// 1,000 batches. Round robin gives organizations 0 to 7 32 batches each and the others 31, with
// about 320 ms between two batches of one organization.
constexpr int kOrganizations = 32;
constexpr int kStreamsPerOrganization = 8;
constexpr int kBatchesPerSecond = 100;
constexpr int kSeconds = 10;
constexpr char kOrigin[] = "https://observe.example.com";
constexpr char kPassword[] = "correct horse battery staple";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Counts the calling thread only, so both readings of an interval must be taken on the same
// thread.
int64_t ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Stamps each organization's latest publication and times the hub's
// Publish as the ingest handler calls it: wall time, and the calling
// thread's CPU time (the difference is time spent descheduled or waiting).
class TimedPublisher final : public RefreshPublisher {
 public:
  // The hub is borrowed and must outlive the publisher.
  explicit TimedPublisher(RefreshHub* hub) : hub_(hub) {}
  // An id's position in `ids` becomes the index that `last` takes, so callers must keep their own
  // organization numbering in the same order. The map has no lock, so this must finish before the
  // first Publish, and `ids` may hold at most kOrganizations entries, the size of `last_`.
  void SetOrganizations(const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) index_[ids[i]] = static_cast<int>(i);
  }
  // Forwards each call to the hub, whether or not the organization is in the index; an unlisted
  // one is timed but leaves no stamp for the readers.
  void Publish(std::string_view organization_id, std::string_view key) override {
    // The CPU reading opens first and closes last, so its interval encloses the wall interval. A
    // call that never waits can therefore show slightly more CPU time than wall time.
    int64_t cpu = ThreadCpuNs();
    int64_t start = NowNs();
    auto it = index_.find(organization_id);
    // Stamped before the hub is called: a stream woken by this publication must not find the
    // previous stamp, which would add a whole round of about 320 ms to its latency. The release
    // store pairs with the acquire load in `last`.
    if (it != index_.end()) last_[it->second].store(start, std::memory_order_release);
    hub_->Publish(organization_id, key);
    int64_t took = NowNs() - start;
    int64_t took_cpu = ThreadCpuNs() - cpu;
    // Taken after both timers are read, so waiting for this lock or growing the vectors is not
    // charged to the hub.
    std::lock_guard lock(mu_);
    wall_us_.push_back(static_cast<double>(took) / 1000.0);
    cpu_us_.push_back(static_cast<double>(took_cpu) / 1000.0);
  }
  // Zero until the organization's first publication.
  int64_t last(int org) const { return last_[org].load(std::memory_order_acquire); }
  std::vector<double> wall_us() {
    std::lock_guard lock(mu_);
    return wall_us_;
  }
  std::vector<double> cpu_us() {
    std::lock_guard lock(mu_);
    return cpu_us_;
  }

 private:
  RefreshHub* hub_;
  // The transparent comparator lets Publish look up a string_view without building a std::string
  // inside the timed section.
  std::map<std::string, int, std::less<>> index_;  // fixed before ingest starts
  std::atomic<int64_t> last_[kOrganizations] = {};
  std::mutex mu_;
  std::vector<double> wall_us_;
  std::vector<double> cpu_us_;
};

// Takes the samples by value because it sorts them. The rank is rounded down: for 1,000 samples
// and p = 0.99, 0.99 × 999 = 989.01 selects index 989, and p = 1.0 selects the maximum. The empty
// check also keeps size() - 1 from wrapping around.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[at];
}

// One event stream on a plain socket.
struct Stream {
  // Closed explicitly by the benchmark; the struct has no destructor that would do it.
  int fd = -1;
  int org = 0;
  // Bytes received after the last complete event, kept until the rest of their event arrives.
  std::string pending;
};

// Blocks until the server has sent its `ready` event, so a true result means the stream is live
// and not just connected. `out` is written only on success, and its `org` is left to the caller.
bool OpenStream(uint16_t port, const std::string& cookie, const std::string& organization_id,
                Stream* out) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::string req = "GET /app/events?organization=" + organization_id +
                    "&view=overview HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[4096];
  // The event may be split across reads, so the search covers everything received so far. The
  // server closing the connection ends the wait with a failure.
  while (got.find("event: ready\ndata: {}\n\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  if (!got.starts_with("HTTP/1.1 200")) return false;
  out->fd = fd;
  return true;
}

// Builds one delivery of four log records, stamped one to four seconds before now. The caller
// supplies the next sequence number of the source's `app` stream.
httpcore::ClientRequest BatchRequest(const std::string& credential, const std::string& source,
                                     uint64_t sequence) {
  base::Time now = base::RealClock().Now().UTC();
  model::Batch b;
  b.version = 1;
  b.source_id = source;
  b.stream_id = "app";
  b.sequence = sequence;
  b.observed_at = now;
  b.signal = "logs";
  for (int i = 0; i < 4; ++i) {
    model::Observation o;
    o.timestamp = now.Add(-(i + 1) * base::kSecond);
    o.name = "app.request";
    o.body = "hello " + std::to_string(i);
    b.records.push_back(std::move(o));
  }
  httpcore::ClientRequest r;
  r.method = "POST";
  r.target = "/api/v2/ingest/native";
  r.body = model::EncodeBatch(b).value_or("");
  // The envelope is computed from the encoded bytes, so the body must be final before this line
  // and must not change after it.
  auto envelope = b.Envelope(r.body);
  r.headers = {{"Authorization", "Bearer " + credential}, {"Content-Type", "application/json"}};
  nativeprotocol::HeaderMap headers;
  if (envelope) nativeprotocol::SetHeaders(headers, *envelope);
  for (const auto& [name, value] : headers.lines()) r.headers.emplace_back(name, value);
  return r;
}

// p99 of the time from Publish to the woken waiter of a bare hub, with the
// same pacing as the fan-out run.
std::vector<double> BareHubWakeups(int samples) {
  RefreshHub hub;
  // Subscribed before the waiter starts and before the first Publish, so the first wakeup is not
  // lost.
  auto sub = hub.Subscribe("org", std::vector<std::string>{"logs"});
  std::atomic<int64_t> published{0};
  std::atomic<bool> done{false};
  std::vector<double> out;
  std::thread waiter([&] {
    while (!done) {
      // The 100 ms limit lets the loop see `done` when nothing more is published; a wait that ends
      // without an update adds no sample.
      if (sub->updates->Wait(base::Context::Background(), 100 * base::kMillisecond)) {
        out.push_back(static_cast<double>(NowNs() - published.load()) / 1000.0);
      }
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < samples; ++i) {
    // Deadlines are counted from `start`, 10 ms apart, so a late wakeup does not push back the
    // ones after it.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 / kBatchesPerSecond) * i);
    published.store(NowNs());
    hub.Publish("org", "logs");
  }
  // Leaves the waiter time to record the last publication. `out` has no lock: only the waiter
  // writes it, and it is read after the join.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  waiter.join();
  return out;
}

void BM_LiveFanOut(benchmark::State& state) {
  for (auto _ : state) {
    char dir_template[] = "/tmp/skelmir-live-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array.
    const std::string dir = ::mkdtemp(dir_template) ? dir_template : "";
    auto store = storage::Store::Open(dir);
    auto identity = identity::Services::Open(dir);
    if (!store || !identity) {
      state.SkipWithError("open store or identity");
      return;
    }
    // The options hold plain pointers to the hub and the publisher. Both are declared before the
    // server and the listener, so they are destroyed after them.
    RefreshHub hub;
    TimedPublisher publisher(&hub);
    Options options;
    options.public_origin = kOrigin;
    options.max_body_bytes = 1 << 20;
    options.max_concurrent_ingest = 8;
    options.max_query_rows = 1000;
    options.query_budget = {base::kSecond, 1000, 1 << 30, 1 << 30};
    options.session_lifetime = 12 * base::kHour;
    // Publications pass through the timing wrapper while the event streams use the hub directly.
    // Both must lead to the same hub, or no stream would be woken.
    options.refresh = &publisher;
    options.live_refresh = &hub;
    auto server = Server::New(store->get(), identity->get(), options);
    // Folds a failed server and a failed handler into one result, so a single check covers both.
    auto handler = server ? (*server)->Handler() : base::Result<httpmsg::Handler>(base::Fail("server"));
    if (!handler) {
      state.SkipWithError("server");
      return;
    }
    auto listener = httpcore::Listener::Listen("127.0.0.1", 0, *handler, httpcore::ListenerOptions{});
    if (!listener) {
      state.SkipWithError("listen");
      return;
    }
    (*listener)->Start();
    uint16_t port = (*listener)->port();

    // Organizations, their sources and signed-in owners.
    std::vector<std::string> orgs, credentials, cookies;
    for (int i = 0; i < kOrganizations; ++i) {
      std::string name = "user" + std::to_string(i);
      auto user = (*identity)->ProvisionUser(base::Context(), name, name + "@example.com", name,
                                             kPassword, false);
      if (!user) {
        state.SkipWithError("provision");
        return;
      }
      orgs.push_back(user->organization.id);
      auto credential = (*store)->CreateSource(
          base::Context(), "src-" + std::to_string(i),
          model::Scope{user->organization.id, "proj-bench", "env-bench", "svc-bench"});
      auto login = httpcore::Fetch(port, {"POST", "/api/v1/session", {{"Origin", kOrigin}},
                                          "{\"identifier\":\"" + name + "\",\"password\":\"" +
                                              kPassword + "\"}"});
      if (!credential || !login || login->status != 200) {
        state.SkipWithError("source or sign-in");
        return;
      }
      std::string cookie = login->headers.Get("Set-Cookie");
      // Keeps the name=value pair and drops the attributes: `sid=abc; Path=/` becomes `sid=abc`.
      // Without a semicolon the whole header is kept.
      cookies.push_back(cookie.substr(0, cookie.find(';')));
      credentials.push_back(*credential);
    }
    // From here one index names an organization in `orgs`, `credentials`, `cookies`, `Stream::org`
    // and the publisher's stamps.
    publisher.SetOrganizations(orgs);

    std::vector<Stream> streams;
    for (int org = 0; org < kOrganizations; ++org) {
      for (int i = 0; i < kStreamsPerOrganization; ++i) {
        Stream s;
        s.org = org;
        if (!OpenStream(port, cookies[org], orgs[org], &s)) {
          state.SkipWithError("open stream");
          return;
        }
        streams.push_back(std::move(s));
      }
    }

    // Reader: every stream's refresh events, timed against its
    // organization's latest publication.
    std::atomic<bool> stop{false};
    std::vector<double> latencies_us;
    std::thread reader([&] {
      std::vector<pollfd> fds;
      // fds[i] and streams[i] are the same connection, so `streams` must not be reordered or
      // resized while the reader runs.
      for (const Stream& s : streams) fds.push_back({s.fd, POLLIN, 0});
      char buf[4096];
      while (!stop) {
        // The 50 ms timeout bounds how long the reader takes to notice `stop`.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        // One time serves all streams found ready by this poll, so parsing the first ones does not
        // lengthen the latency of the later ones.
        int64_t now = NowNs();
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          // One read per round is enough: poll reports the socket again while bytes remain.
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0) continue;
          Stream& s = streams[i];
          s.pending.append(buf, static_cast<size_t>(n));
          size_t at;
          // A blank line ends an event. One read can bring several events or part of one; the loop
          // takes the complete ones and leaves the remainder in `pending`.
          while ((at = s.pending.find("\n\n")) != std::string::npos) {
            if (s.pending.starts_with("event: refresh")) {
              // Only the latest stamp is kept, so the figure belongs to the right batch as long as
              // the event is read before the organization's next publication, about 320 ms later.
              latencies_us.push_back(static_cast<double>(now - publisher.last(s.org)) / 1000.0);
            }
            s.pending.erase(0, at + 2);
          }
        }
      }
    });

    // Ingest at a fixed rate, round robin over the organizations, on one
    // kept-alive connection per organization.
    std::vector<httpcore::Client> senders;
    for (int org = 0; org < kOrganizations; ++org) senders.push_back(std::move(*httpcore::Client::Connect(port)));
    std::vector<uint64_t> sequence(kOrganizations, 0);
    const int batches = kBatchesPerSecond * kSeconds;
    int accepted = 0;
    auto start = Clock::now();
    for (int k = 0; k < batches; ++k) {
      // Each request waits for its reply, so one batch is in flight at a time. After a slow reply
      // the deadlines already passed are not slept for, and the loop catches up with the schedule.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kBatchesPerSecond) * k);
      // Batch 33, for example, goes to organization 1 as sequence 2, since batch 1 was its first.
      int org = k % kOrganizations;
      auto res = senders[org].Do(BatchRequest(credentials[org], "src-" + std::to_string(org), ++sequence[org]));
      if (res && res->status == 202) ++accepted;
    }
    // Gives the refreshes of the last batches time to be read before the reader stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    reader.join();
    // The descriptors are closed only after the join, because the reader polls them until then.
    for (Stream& s : streams) ::close(s.fd);
    (void)(*listener)->Shutdown(5 * base::kSecond);

    // Runs after the listener has shut down, so the fan-out load does not disturb the floor. It
    // takes as many samples as there were batches, and so about another ten seconds.
    std::vector<double> bare = BareHubWakeups(batches);
    double p99 = Percentile(latencies_us, 0.99);
    double bare_p99 = Percentile(bare, 0.99);
    state.counters["accepted"] = accepted;
    state.counters["refreshes"] = static_cast<double>(latencies_us.size());
    // Each accepted batch should reach the eight streams of its organization: 1,000 accepted
    // batches give 8,000, to be compared with `refreshes`.
    state.counters["expected_refreshes"] = static_cast<double>(accepted) * kStreamsPerOrganization;
    state.counters["p50_us"] = Percentile(latencies_us, 0.5);
    state.counters["p99_us"] = p99;
    state.counters["max_us"] = Percentile(latencies_us, 1.0);
    state.counters["bare_hub_p99_us"] = bare_p99;
    // Zero here means that the bare hub gave no usable figure, not that the ratio is small.
    state.counters["p99_ratio_to_bare_hub"] = bare_p99 > 0 ? p99 / bare_p99 : 0;
    std::vector<double> publish_wall = publisher.wall_us();
    std::vector<double> publish_cpu = publisher.cpu_us();
    state.counters["publish_p50_us"] = Percentile(publish_wall, 0.5);
    state.counters["publish_p99_us"] = Percentile(publish_wall, 0.99);
    state.counters["publish_worst_us"] = Percentile(publish_wall, 1.0);
    state.counters["publish_cpu_p50_us"] = Percentile(publish_cpu, 0.5);
    state.counters["publish_cpu_worst_us"] = Percentile(publish_cpu, 1.0);
    state.counters["publish_worst_ratio_to_refresh_p99"] =
        p99 > 0 ? Percentile(publish_wall, 1.0) / p99 : 0;
    (void)identity->get()->Close();
    (void)store->get()->Close();
    // The error_code overload keeps a failed cleanup from throwing after the figures are recorded.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}
// One iteration already holds the fixed ten-second load, and a second would overwrite the
// counters. Real time is used because the main thread mostly sleeps or waits for replies, so its
// CPU time would say little.
BENCHMARK(BM_LiveFanOut)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace skelmir::httpserver
