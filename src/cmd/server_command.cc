// The `server` command: opens the data directory in a fixed order, serves
// the HTTP service beside the background jobs (projector, the Web Push
// notifier when configured, retention with evidence pruning, alert
// evaluation) and, on SIGINT or SIGTERM, drains the listener, joins the jobs
// and closes everything in reverse order.
#include "cmd/server_command.h"

#include <malloc.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "cmd/listen_address.h"
#include "cmd/operator.h"
#include "cmd/periodic.h"
#include "cmd/server_flags.h"
#include "cmd/stop_signals.h"
#include "httpcore/listener.h"
#include "httpserver/alert_job.h"
#include "httpserver/observed_materializer.h"
#include "httpserver/refresh_hub.h"
#include "httpserver/server.h"
#include "storage/alert_engine.h"
#include "storage/process_lock.h"
#include "webpush/notifier.h"
#include "webpush/sender.h"

namespace skelmir::cmd {
namespace {

constexpr base::Duration kDrainTimeout = 20 * base::kSecond;
constexpr base::Duration kProjectorIdle = 1 * base::kSecond;
constexpr base::Duration kRetentionPeriod = 1 * base::kHour;
constexpr base::Duration kAlertPeriod = 5 * base::kSecond;
constexpr base::Duration kMemoryReleasePeriod = 1 * base::kSecond;
constexpr base::Duration kDefaultLeaseGrace = 30 * base::kSecond;

bool Cancelled(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// Fixed thresholds instead of the allocator's sliding ones, which end up
// keeping blocks of any size in the handlers' per-thread arenas, where
// trimming after a burst cannot reach them: blocks of a mebibyte and more
// (bodies, record lists, the buffers of the JSON parsers kept warm for
// large bodies) are mapped and go back to the system when freed; smaller
// ones stay in the arenas, whose free tops are trimmed only past a few
// mebibytes. What a burst leaves behind goes back once ingest is quiet
// (the memory release job).
void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

query::Budget QueryBudgetOf(const config::Server& cfg) {
  return query::Budget{.max_duration = cfg.query.max_duration,
                       .max_rows = cfg.query.max_rows,
                       .max_scanned_bytes = cfg.query.max_scanned_bytes,
                       .max_memory_bytes = cfg.query.max_memory_bytes};
}

httpserver::Options HttpOptionsOf(const config::Server& cfg) {
  httpserver::Options options;
  options.public_origin = cfg.public_url;
  options.max_body_bytes = cfg.max_body_bytes;
  options.max_concurrent_ingest =
      cfg.max_concurrent_ingest > 0 ? static_cast<int>(cfg.max_concurrent_ingest) : 8;
  options.max_query_rows = cfg.query.max_rows;
  options.query_budget = QueryBudgetOf(cfg);
  options.session_lifetime = cfg.session_lifetime;
  options.observed_lease_grace =
      cfg.adaptive_projection ? cfg.adaptive_projection->lease_grace : kDefaultLeaseGrace;
  return options;
}

std::vector<storage::ObservedStream> ObservedStreamsOf(const config::Server& cfg) {
  std::vector<storage::ObservedStream> streams;
  if (!cfg.adaptive_projection) return streams;
  for (const config::ObservedStream& s : cfg.adaptive_projection->observed_streams) {
    streams.push_back({.source_id = s.source_id, .stream_id = s.stream_id, .signal = s.signal});
  }
  return streams;
}

// Alert evaluation's push requests go to the notifier's queue.
class NotifierDispatcher final : public httpserver::PushDispatcher {
 public:
  explicit NotifierDispatcher(webpush::Notifier& notifier) : notifier_(notifier) {}
  bool Enqueue(std::string_view organization_id) override { return notifier_.Enqueue(organization_id); }

 private:
  webpush::Notifier& notifier_;
};

// The Web Push sender, the notifier and what they borrow; present only when
// the configuration has a web_push section. Members close in reverse order.
struct PushParts {
  std::unique_ptr<webpush::Sender> sender;
  std::unique_ptr<webpush::SubscriptionStore> subscriptions;
  std::unique_ptr<webpush::Authorizer> authorizer;
  std::unique_ptr<webpush::NotificationSender> sends;
  std::unique_ptr<webpush::Notifier> notifier;
  std::unique_ptr<NotifierDispatcher> dispatcher;
};

// Everything the command opened, closed in reverse order on every way out:
// the listener, the HTTP service, the push parts, the refresh hub and the
// materializer, identity, the store, the locks. Closing errors are not
// reported.
struct OpenServer {
  storage::ProcessLock server_lock;
  DataDirectory dir;  // process lock, store, identity
  std::unique_ptr<httpserver::ObservedMaterializer> materializer;
  std::unique_ptr<httpserver::RefreshHub> refresh;  // invalidates `materializer`
  std::optional<PushParts> push;
  std::unique_ptr<httpserver::Server> http;
  std::unique_ptr<httpcore::Listener> listener;

  httpserver::PushDispatcher* push_dispatcher() const {
    return push ? push->dispatcher.get() : nullptr;
  }

  ~OpenServer() {
    if (listener) (void)listener->Shutdown(0);
    listener.reset();
    http.reset();
    push.reset();
    refresh.reset();
    materializer.reset();
    // `dir` then closes identity, the store and the process lock, and the
    // server lock goes last.
  }
};

// Builds the sender and the notifier over the open store and identity.
base::Status OpenPush(const config::WebPush& cfg, OpenServer& s) {
  PushParts parts;
  auto sender = webpush::Sender::New(cfg.private_key, cfg.subject, cfg.timeout);
  if (!sender) return base::Fail(sender.error());
  parts.sender = std::move(*sender);
  parts.subscriptions = webpush::StoreSubscriptions(s.dir.store());
  parts.authorizer = webpush::AccessAuthorizer(s.dir.identity().access());
  parts.sends = webpush::SenderNotifications(*parts.sender);
  auto notifier = webpush::Notifier::New(parts.subscriptions.get(), parts.authorizer.get(),
                                         parts.sends.get(), static_cast<int>(cfg.queue_capacity));
  if (!notifier) return base::Fail(notifier.error());
  parts.notifier = std::move(*notifier);
  parts.dispatcher = std::make_unique<NotifierDispatcher>(*parts.notifier);
  s.push = std::move(parts);
  return base::Ok();
}

// Steps up to the listener, in the order the data directory requires.
base::Status Open(const config::Server& cfg, OpenServer& s) {
  const base::Context never_cancelled;
  if (auto ok = s.dir.Lock(cfg, LockMode::kShared); !ok) return ok;
  auto server_lock = storage::AcquireServerLock(cfg.data_dir);
  if (!server_lock) return base::Fail(server_lock.error());
  s.server_lock = std::move(*server_lock);
  if (auto ok = s.dir.OpenStore(); !ok) return ok;
  // What recovery re-admits is projected by the projector job.
  if (auto ok = s.dir.store().RecoverRaw(never_cancelled); !ok) return ok;
  // Always called: the stored policy is replaced at every start.
  if (auto ok = s.dir.store().ConfigureObservedStreams(never_cancelled, ObservedStreamsOf(cfg));
      !ok) {
    return ok;
  }
  if (auto ok = s.dir.OpenIdentity(); !ok) return ok;
  httpserver::Options http_options = HttpOptionsOf(cfg);
  s.materializer = std::make_unique<httpserver::ObservedMaterializer>(http_options.observed_lease_grace);
  s.refresh = std::make_unique<httpserver::RefreshHub>(
      [materializer = s.materializer.get()](std::string_view organization_id, std::string_view signal) {
        materializer->Invalidate(organization_id, signal);
      });
  http_options.refresh = s.refresh.get();
  http_options.live_refresh = s.refresh.get();
  http_options.observed = s.materializer.get();
  if (cfg.web_push) {
    if (auto ok = OpenPush(*cfg.web_push, s); !ok) return ok;
    http_options.push_dispatcher = s.push->dispatcher.get();
    http_options.push_public_key = s.push->sender->PublicKey();
  }
  auto http = httpserver::Server::New(&s.dir.store(), &s.dir.identity(), http_options);
  if (!http) return base::Fail(http.error());
  s.http = std::move(*http);
  auto handler = s.http->Handler();
  if (!handler) return base::Fail(handler.error());
  auto address = ParseListenAddress(cfg.listen);
  if (!address) return base::Fail(base::Wrap("listen", address.error()));
  httpcore::ListenerOptions options;  // the server's timeouts and header limit
  options.read_header_timeout = 5 * base::kSecond;
  options.read_timeout = 30 * base::kSecond;
  options.write_timeout = 30 * base::kSecond;
  options.idle_timeout = 90 * base::kSecond;
  options.max_header_bytes = 32768;
  if (auto lanes = s.http->ConfigureLanes(options); !lanes) return lanes;
  auto listener = httpcore::Listener::Listen(address->host, address->port, *handler, options);
  if (!listener) return base::Fail(base::Wrap("listen", listener.error()));
  s.listener = std::move(*listener);
  return base::Ok();
}

using Job = std::function<void(const base::Context&)>;

std::vector<Job> BackgroundJobs(const config::Server& cfg, OpenServer& s) {
  storage::Store& store = s.dir.store();
  identity::Services& identity = s.dir.identity();
  std::vector<Job> jobs;
  jobs.push_back([&store](const base::Context& ctx) {
    store.RunProjector(ctx, kProjectorIdle, [](const base::Error&) {
      base::Log("skelmir projection temporarily unavailable");
    });
  });
  if (s.push) {
    webpush::Notifier& notifier = *s.push->notifier;
    jobs.push_back([&notifier](const base::Context& ctx) { notifier.Run(ctx); });
  }
  const storage::RetentionPolicy defaults = cfg.retention;
  jobs.push_back([&store, &identity, defaults](const base::Context& ctx) {
    RunEvery(ctx, kRetentionPeriod, [&] {
      const base::Time now = NowUTC();
      storage::Store::RetentionRun run = store.ApplyRetention(ctx, defaults, now);
      if (run.error && !Cancelled(*run.error) && !ctx.Done()) {
        base::Log("skelmir retention unavailable");
      }
      // Pruning runs whatever retention returned.
      auto pruned = identity.PruneEvidence(ctx, static_cast<int>(defaults.evidence_days), now);
      if (!pruned && !Cancelled(pruned.error())) base::Log("skelmir identity retention unavailable");
    });
  });
  httpserver::Server& http = *s.http;
  jobs.push_back([&http](const base::Context& ctx) {
    RunEvery(ctx, kMemoryReleasePeriod, [&] { http.ReleaseIdleIngestMemory(); });
  });
  const query::Budget budget = QueryBudgetOf(cfg);
  httpserver::PushDispatcher* push = s.push_dispatcher();
  httpserver::RefreshPublisher* refresh = s.refresh.get();
  jobs.push_back([&store, budget, push, refresh](const base::Context& ctx) {
    storage::StoreQueryEngine engine(store);
    RunEvery(ctx, kAlertPeriod, [&] {
      httpserver::AlertJobPass pass =
          httpserver::EvaluateAlerts(ctx, store, engine, budget, base::RealClock(), push, refresh);
      if (pass.error && !Cancelled(*pass.error) && !ctx.Done()) {
        base::Log("skelmir alert evaluation unavailable");
      }
    });
  });
  return jobs;
}

// Serves until the first stop signal, with every job on a thread of its
// own; then drains the listener while the jobs wind down, and joins them.
base::Status ServeWithBackground(StopSignals& signals, httpcore::Listener& listener,
                                 const std::vector<Job>& jobs) {
  auto [jobs_ctx, cancel_jobs] = base::WithCancel(base::Context::Background());
  listener.Start();
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (const Job& job : jobs) threads.emplace_back([&job, ctx = jobs_ctx] { job(ctx); });
  signals.Wait();
  cancel_jobs();
  base::Status drained = listener.Shutdown(kDrainTimeout);
  for (std::thread& t : threads) t.join();
  // Logged once the jobs are joined, so that it is the command's last line.
  if (drained) base::Log("skelmir server stopped");
  if (!drained) return base::Fail(base::Wrap("shutdown", drained.error()));
  return base::Ok();
}

}  // namespace

base::Status ServerCommand(const Args& args) {
  TuneAllocator();
  auto cfg = CommandConfig("server", args);
  if (!cfg) return base::Fail(cfg.error());
  OpenServer server;
  if (auto ok = Open(*cfg, server); !ok) return ok;
  StopSignals signals;
  if (auto ok = signals.Install(); !ok) return ok;
  const std::vector<Job> jobs = BackgroundJobs(*cfg, server);
  base::Status served = ServeWithBackground(signals, *server.listener, jobs);
  signals.Restore();
  return served;
}

}  // namespace skelmir::cmd
