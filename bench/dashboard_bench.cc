// The dashboard page over a seeded store, and shared observed widgets.
//
// Seeds 1,000,000 log records spread over the last 24 hours and 100,000
// metric points of the last few minutes through the ingest road
// (5,000-record batches, projected by the projector), then:
//
//   1. renders a 16-widget dashboard (stat, bar, line, table, event list and
//      raw widgets over logs and metrics) over loopback HTTP with 1 and with
//      8 connections, and prints p50 / p99 against the sum of the page's 16
//      bare Store::Query calls (the same trees, the same budget) measured in
//      the same run, and against the HTTP floor (a fixed asset);
//   2. in a second organization whose log stream is observed, lets 50
//      viewers fetch the panels fragment of one observed widget at once,
//      for several generations, and counts the builds: every build's result
//      carries its own execution time, so the distinct results seen are the
//      builds. The target is one build per generation; the wall time of the
//      50 viewers is printed against one bare observed query.
//
// SKELMIR_DASHBOARD_BENCH_LOG_BATCHES sets the 5,000-record log batches
// (default 200), SKELMIR_DASHBOARD_BENCH_RUNS the runs of the bare queries
// and of the page on one connection (default 5; each of the 8 connections
// renders a quarter of that, at least 1). Log summaries over a million
// records are slow queries, so the defaults keep the run to minutes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/url_query.h"
#include "batches.h"
#include "bench_util.h"
#include "page_bench.h"
#include "httpcore/client.h"
#include "httpcore/listener.h"
#include "httpserver/dashboard_filters.h"
#include "httpserver/observed_materializer.h"
#include "httpserver/server.h"
#include "identity/services.h"
#include "storage/store.h"

namespace skelmir::httpserver {
namespace {

using bench::EnvInt;
using bench::Must;
using bench::Percentiles;
using bench::Summarize;
using bench::Since;
using bench::AtNow;
using bench::kOrigin;
using bench::kPassword;
using bench::Project;
using bench::SignIn;
using bench::Viewer;

using Clock = std::chrono::steady_clock;

constexpr int kMetricBatches = 20;  // 100,000 points
constexpr int kViewers = 50;
constexpr int kGenerations = 5;

struct WidgetSpec {
  const char* visualization;
  const char* query;
};

constexpr WidgetSpec kWidgets[] = {
    {"stat", "logs | window 1h | summarize count()"},
    {"bar", "logs | window 1h | summarize count() by http.route"},
    {"line", "logs | window 1h | summarize count() by window(1m)"},
    {"table", "logs | where http.status_code == \"500\" | window 1h | limit 50"},
    {"event_list", "logs | where severity == \"error\" | window 1h | limit 20"},
    {"raw", "logs | window 1h | summarize count() by http.method"},
    {"bar", "logs | window 1h | summarize count() by severity"},
    {"stat", "logs | where http.method == \"POST\" | window 1h | summarize count()"},
    {"line", "metrics | window 1h | summarize avg(value) by window(5m)"},
    {"bar", "metrics | window 1h | summarize p95(value) by name"},
    {"stat", "metrics | window 1h | summarize max(value)"},
    {"table", "metrics | window 1h | summarize avg(value) by host.name"},
    {"line",
     "metrics | where name == \"system.cpu.utilization\" | window 1h | summarize avg(value) by "
     "window(1m)"},
    {"table", "logs | window 1h | limit 100"},
    {"bar", "logs | window 1h | summarize count() by http.status_code"},
    {"bar", "metrics | window 1h | summarize count() by host.name"},
};

storage::Dashboard MakeDashboard(storage::Store& store, const Viewer& owner,
                                 const std::string& slug, const std::vector<WidgetSpec>& widgets) {
  storage::DashboardInput input;
  input.organization_id = owner.organization_id;
  input.slug = slug;
  input.name = slug;
  input.actor_user_id = owner.user_id;
  input.max_rows = 1000;
  std::vector<storage::DashboardPanel> panels;
  for (const WidgetSpec& w : widgets) {
    storage::DashboardPanel panel;
    panel.title = std::string(w.visualization) + " " + std::to_string(panels.size() + 1);
    panel.visualization = w.visualization;
    panel.size = "medium";
    panel.query_kind = "local";
    panel.query = w.query;
    panel.inherit_filters = true;
    panels.push_back(std::move(panel));
  }
  input.panels = std::move(panels);
  return Must(store.SaveDashboard(base::Context(), input, base::RealClock().Now().UTC()));
}

httpcore::ClientResponse Fetch(httpcore::Client& client, const std::string& target,
                               const Viewer& viewer) {
  auto res = Must(client.Do({"GET", target, {{"Cookie", viewer.cookie}}, ""}));
  if (res.status != 200 || res.body.find("Widget data is unavailable.") != std::string::npos) {
    std::fprintf(stderr, "%s answered %d:\n%s\n", target.c_str(), res.status, res.body.c_str());
    std::abort();
  }
  return res;
}

// `connections` clients each fetching `target` `runs` times at once.
std::vector<double> Render(uint16_t port, const std::string& target, const Viewer& viewer,
                           int connections, int runs) {
  std::vector<double> ms;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      auto client = Must(httpcore::Client::Connect(port));
      std::vector<double> own;
      for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        Fetch(client, target, viewer);
        own.push_back(Since(start));
      }
      std::lock_guard lock(mu);
      ms.insert(ms.end(), own.begin(), own.end());
    });
  }
  for (std::thread& t : threads) t.join();
  return ms;
}

// The `raw-widget` block of a fragment: the result as the widget saw it.
std::string RawBlock(const std::string& body) {
  const size_t start = body.find("<pre class=\"raw-widget\">");
  if (start == std::string::npos) std::abort();
  return body.substr(start, body.find("</pre>", start) - start);
}

void BM_Dashboard(benchmark::State& state) {
  const int log_batches = EnvInt("SKELMIR_DASHBOARD_BENCH_LOG_BATCHES", 200);
  const int runs = EnvInt("SKELMIR_DASHBOARD_BENCH_RUNS", 5);
  std::string dir = "/tmp/dashboard-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  auto store = Must(storage::Store::Open(dir));
  auto identity = Must(identity::Services::Open(dir));
  ObservedMaterializer materializer(30 * base::kSecond);
  Options options;
  options.public_origin = kOrigin;
  options.max_body_bytes = 1 << 20;
  options.max_query_rows = 1000;
  options.query_budget = {60 * base::kSecond, 1000, int64_t{1} << 40, int64_t{256} << 20};
  options.session_lifetime = 12 * base::kHour;
  options.observed = &materializer;
  auto server = Must(Server::New(store.get(), identity.get(), options));
  httpcore::ListenerOptions listen;
  listen.worker_threads = 64;  // every viewer of the observed widget at once
  auto listener =
      Must(httpcore::Listener::Listen("127.0.0.1", 0, Must(server->Handler()), listen));
  listener->Start();
  const uint16_t port = listener->port();

  const Viewer owner = SignIn(*identity, port, "owner");
  const Viewer watcher = SignIn(*identity, port, "watcher");

  // The seeded organization: logs and metrics of one source.
  const base::Time now = base::RealClock().Now().UTC();
  const auto seed_start = Clock::now();
  const std::string credential = Must(store->CreateSource(
      base::Context(), "src-main", {owner.organization_id, "shop", "production", "web"}));
  for (int s = 1; s <= log_batches; ++s) {
    const base::Duration age = (log_batches - s) * 24 * base::kHour / log_batches;
    Must(store->Ingest(
        base::Context(), credential,
        AtNow(bench::AccessLogBatch("src-main", static_cast<uint64_t>(s)), now, age), now));
  }
  for (int s = 1; s <= kMetricBatches; ++s) {
    Must(store->Ingest(base::Context(), credential,
                       AtNow(bench::MetricBatch("src-main", static_cast<uint64_t>(s)), now), now));
  }
  Project(*store);
  const double seed_s = std::chrono::duration<double>(Clock::now() - seed_start).count();

  // The observed organization: one observed access-log stream.
  const std::string observed_credential = Must(store->CreateSource(
      base::Context(), "src-observed", {watcher.organization_id, "shop", "production", "web"}));
  Must(store->ConfigureObservedStreams(base::Context(),
                                       {{"src-observed", "caddy.access", "logs"}}));
  uint64_t observed_sequence = 0;
  auto ingest_observed = [&] {
    const base::Time at = base::RealClock().Now().UTC();
    Must(store->Ingest(base::Context(), observed_credential,
                       AtNow(bench::AccessLogBatch("src-observed", ++observed_sequence), at), at));
    materializer.Invalidate(watcher.organization_id, "logs");
  };
  for (int i = 0; i < 4; ++i) ingest_observed();

  const storage::Dashboard board = MakeDashboard(
      *store, owner, "fleet", std::vector<WidgetSpec>(std::begin(kWidgets), std::end(kWidgets)));
  MakeDashboard(*store, watcher, "observed",
                {{"raw", "logs | window 1h | summarize count() by http.route"}});

  // The trees the page runs: each widget under the page's merged filters.
  const std::string filter_query = DashboardFilterQuery(
      owner.organization_id, site::DashboardFilterView{"1h", "", "", "", "", ""});
  const base::UrlValues filters = Must(base::ParseUrlQuery(filter_query.substr(1)));
  std::vector<query::AST> trees;
  for (const storage::DashboardPanel& panel : board.panels) {
    trees.push_back(Must(ApplyDashboardFilters(filters, options.max_query_rows, panel.ast)));
  }
  query::Scope scope;
  scope.organization_id = owner.organization_id;
  scope.sensitive = true;  // the owner holds every permission

  const std::string page = "/app/dashboards/fleet/?organization=" + owner.organization_id;
  const std::string fragment =
      "/app/dashboards/observed/panels-fragment?organization=" + watcher.organization_id +
      "&window=1h";

  for (auto _ : state) {
    std::printf("seeded %d log records and %d metric points in %.1f s\n",
                log_batches * bench::kBatchRecords, kMetricBatches * bench::kBatchRecords,
                seed_s);
    Render(port, page, owner, 1, 2);  // warm the caches

    std::vector<double> bare_ms, floor_ms;
    std::vector<std::vector<double>> widget_ms(trees.size());
    for (int i = 0; i < runs; ++i) {
      double sum = 0;
      for (size_t w = 0; w < trees.size(); ++w) {
        auto start = Clock::now();
        auto result = Must(store->Query(base::Context(), trees[w], scope, options.query_budget,
                                        base::RealClock().Now().UTC()));
        benchmark::DoNotOptimize(result.rows.size());
        widget_ms[w].push_back(Since(start));
        sum += widget_ms[w].back();
      }
      bare_ms.push_back(sum);
    }
    std::printf("bare store query per widget (p50 ms):\n");
    for (size_t w = 0; w < trees.size(); ++w) {
      std::printf("  %8.2f  %s\n", Summarize(widget_ms[w]).p50, kWidgets[w].query);
    }
    {
      auto client = Must(httpcore::Client::Connect(port));
      for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        Must(client.Do({"GET", "/manifest.webmanifest", {}, ""}));
        floor_ms.push_back(Since(start));
      }
    }
    const Percentiles bare = Summarize(bare_ms), floor = Summarize(floor_ms);
    std::printf("16-widget dashboard page (p50 / p99 ms):\n");
    std::printf("  16 bare store queries   %8.2f / %8.2f\n", bare.p50, bare.p99);
    std::printf("  HTTP floor (asset GET)  %8.3f / %8.3f\n", floor.p50, floor.p99);
    for (int connections : {1, 8}) {
      const int each = connections == 1 ? runs : std::max(1, (runs + 3) / 4);
      const auto start = Clock::now();
      const Percentiles page_ms = Summarize(Render(port, page, owner, connections, each));
      const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf(
          "  page, %d connection(s)   %8.2f / %8.2f  (%.1f pages/s); page / bare queries: "
          "p50 %.2f, p99 %.2f\n",
          connections, page_ms.p50, page_ms.p99, connections * each / wall_s,
          page_ms.p50 / bare.p50, page_ms.p99 / bare.p99);
      state.counters["page_p50_ms_" + std::to_string(connections)] = page_ms.p50;
      state.counters["page_p99_ms_" + std::to_string(connections)] = page_ms.p99;
    }

    // One bare observed query, for the viewers' wall time to compare with.
    auto observed_board =
        Must(store->Dashboard(base::Context(), watcher.organization_id, "observed"));
    query::Scope observed_scope;
    observed_scope.organization_id = watcher.organization_id;
    observed_scope.sensitive = true;
    const query::AST observed_tree =
        Must(ApplyDashboardFilters(Must(base::ParseUrlQuery(fragment.substr(fragment.find('?') + 1))),
                                   options.max_query_rows, observed_board.panels[0].ast));
    std::vector<size_t> builds;
    std::vector<double> wall_ms, single_ms;
    for (int g = 0; g < kGenerations; ++g) {
      ingest_observed();
      auto single_start = Clock::now();
      Must(store->QueryObserved(base::Context(), observed_tree, observed_scope,
                                options.query_budget, base::RealClock().Now().UTC()));
      single_ms.push_back(Since(single_start));
      std::vector<std::string> raw(kViewers);
      std::vector<httpcore::Client> clients;
      for (int v = 0; v < kViewers; ++v) clients.push_back(Must(httpcore::Client::Connect(port)));
      std::vector<std::thread> threads;
      const auto start = Clock::now();
      for (int v = 0; v < kViewers; ++v) {
        threads.emplace_back(
            [&, v] { raw[v] = RawBlock(Fetch(clients[v], fragment, watcher).body); });
      }
      for (std::thread& t : threads) t.join();
      wall_ms.push_back(Since(start));
      builds.push_back(std::set<std::string>(raw.begin(), raw.end()).size());
    }
    std::printf("%d viewers of one observed widget (%d raw records), per generation:\n",
                kViewers, static_cast<int>(observed_sequence) * bench::kBatchRecords);
    size_t total = 0;
    for (int g = 0; g < kGenerations; ++g) {
      std::printf("  generation %d: %zu build(s), all viewers served in %.1f ms (%.2f x one bare "
                  "observed query of %.1f ms)\n",
                  g + 1, builds[g], wall_ms[g], wall_ms[g] / single_ms[g], single_ms[g]);
      total += builds[g];
    }
    std::printf("  builds per generation: %.2f (target 1)\n",
                static_cast<double>(total) / kGenerations);
    state.counters["observed_builds_per_generation"] = static_cast<double>(total) / kGenerations;
  }
  Must(listener->Shutdown(5 * base::kSecond));
  listener.reset();
  server.reset();
  identity.reset();
  store.reset();
  std::filesystem::remove_all(dir);  // about 2 GB after a full run
}
BENCHMARK(BM_Dashboard)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::httpserver
