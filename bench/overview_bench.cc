// The organization overview (/app/) over a seeded store.
//
// Seeds 1,000,000 log records spread over the last 24 hours (so the last
// hour holds about a twenty-fourth of them) through the ingest road in
// 5,000-record batches, projected by the projector, plus a few saved queries
// and dashboards; signs a user in through /api/v1/session; then serves
// `GET /app/?organization=…` with the session cookie from 1, 8 and 32
// concurrent connections for a fixed time each and prints req/s, p50 and
// p99. In the same run it measures the parts alone:
//
//   - the page's four bare signal queries ("<signal> | window 1h | limit 20")
//     through Store::Query with the page's scope and budget, one after the
//     other as the page runs them;
//   - the rest of the page without its queries: the organization list, the
//     three authorizations, the projection status, incidents, saved queries
//     and dashboards, and rendering the page from the bare queries' results;
//   - the HTTP floor: a fixed asset over the same loopback connection.
//
// and prints page time / sum of the four bare queries.
//
// SKELMIR_OVERVIEW_BENCH_LOG_BATCHES sets the 5,000-record log batches
// (default 200, a million records); SKELMIR_OVERVIEW_BENCH_SECONDS the time
// each connection count is served (default 5); SKELMIR_OVERVIEW_BENCH_RUNS
// the runs of each part alone (default 50).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/url_query.h"
#include "batches.h"
#include "bench_util.h"
#include "page_bench.h"
#include "httpcore/client.h"
#include "httpcore/listener.h"
#include "httpserver/result_table.h"
#include "httpserver/server.h"
#include "identity/services.h"
#include "query/parse.h"
#include "site/overview_page.h"
#include "storage/store.h"
#include "tamsel/component.h"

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

constexpr int64_t kMaxRows = 1000;
constexpr std::array<const char*, 4> kSignals = {"logs", "metrics", "traces", "deployments"};
constexpr int kSavedQueries = 8;
constexpr int kDashboards = 4;

// The saved work the page lists: saved queries and dashboards.
void SeedSavedWork(storage::Store& store, const Viewer& owner, base::Time now) {
  for (int i = 0; i < kSavedQueries; ++i) {
    storage::SavedQueryInput input;
    input.organization_id = owner.organization_id;
    input.name = "Server errors " + std::to_string(i);
    input.description = "Failed requests of one route over the last hour.";
    input.query = "logs | where http.route == \"/api/v1/items/" + std::to_string(i) +
                  "\" | where http.status_code == \"500\" | window 1h | limit 50";
    input.actor_user_id = owner.user_id;
    input.max_rows = kMaxRows;
    Must(store.SaveQuery(base::Context(), input, now));
  }
  for (int i = 0; i < kDashboards; ++i) {
    storage::DashboardInput input;
    input.organization_id = owner.organization_id;
    input.slug = "board-" + std::to_string(i);
    input.name = "Board " + std::to_string(i);
    input.actor_user_id = owner.user_id;
    input.max_rows = kMaxRows;
    storage::DashboardPanel panel;
    panel.title = "Requests";
    panel.visualization = "stat";
    panel.size = "medium";
    panel.query_kind = "local";
    panel.query = "logs | window 1h | summarize count()";
    input.panels = {panel};
    Must(store.SaveDashboard(base::Context(), input, now));
  }
}

struct Served {
  std::vector<double> ms;
  double wall_s = 0;
};

// `connections` clients each fetching `target` again and again for
// `seconds`; every answer must be the whole page.
Served Serve(uint16_t port, const std::string& target, const Viewer& viewer, int connections,
             double seconds) {
  Served served;
  std::mutex mu;
  std::vector<httpcore::Client> clients;
  for (int c = 0; c < connections; ++c) clients.push_back(Must(httpcore::Client::Connect(port)));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> own;
      while (Clock::now() < deadline) {
        auto begin = Clock::now();
        auto res = Must(clients[c].Do({"GET", target, {{"Cookie", viewer.cookie}}, ""}));
        own.push_back(Since(begin));
        if (res.status != 200 || res.body.find("id=\"logs\"") == std::string::npos ||
            res.body.find("temporarily unavailable") != std::string::npos) {
          std::fprintf(stderr, "%s answered %d:\n%s\n", target.c_str(), res.status,
                       res.body.c_str());
          std::abort();
        }
      }
      std::lock_guard lock(mu);
      served.ms.insert(served.ms.end(), own.begin(), own.end());
    });
  }
  for (std::thread& t : threads) t.join();
  served.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  return served;
}

void BM_Overview(benchmark::State& state) {
  const int log_batches = EnvInt("SKELMIR_OVERVIEW_BENCH_LOG_BATCHES", 200);
  const int seconds = EnvInt("SKELMIR_OVERVIEW_BENCH_SECONDS", 5);
  const int runs = EnvInt("SKELMIR_OVERVIEW_BENCH_RUNS", 50);
  std::string dir = "/tmp/overview-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  auto store = Must(storage::Store::Open(dir));
  auto identity = Must(identity::Services::Open(dir));
  Options options;
  options.public_origin = kOrigin;
  options.max_body_bytes = 1 << 20;
  options.max_query_rows = kMaxRows;
  options.query_budget = {10 * base::kSecond, kMaxRows, int64_t{1} << 40, int64_t{256} << 20};
  options.session_lifetime = 12 * base::kHour;
  auto server = Must(Server::New(store.get(), identity.get(), options));
  httpcore::ListenerOptions listen;
  listen.worker_threads = 32;  // every connection of the widest run at once
  auto listener =
      Must(httpcore::Listener::Listen("127.0.0.1", 0, Must(server->Handler()), listen));
  listener->Start();
  const uint16_t port = listener->port();

  const Viewer owner = SignIn(*identity, port, "owner");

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
  Project(*store);
  const double seed_s = std::chrono::duration<double>(Clock::now() - seed_start).count();
  SeedSavedWork(*store, owner, now);

  query::Scope scope;
  scope.organization_id = owner.organization_id;  // the whole organization, not sensitive
  std::vector<query::AST> trees;
  for (const char* signal : kSignals) {
    trees.push_back(
        Must(query::Parse(std::string(signal) + " | window 1h | limit 20", kMaxRows)));
  }
  const std::string page = "/app/?organization=" + base::QueryEscape(owner.organization_id);

  for (auto _ : state) {
    std::printf("seeded %d log records in %.1f s (%.0f records/s, projection included)\n",
                log_batches * bench::kBatchRecords, seed_s,
                log_batches * bench::kBatchRecords / seed_s);
    Serve(port, page, owner, 1, 0.5);  // warm the caches

    // The four bare queries, one after the other, as the page runs them.
    std::vector<double> bare_ms;
    std::vector<std::vector<double>> signal_ms(trees.size());
    std::vector<query::Result> results(trees.size());
    for (int i = 0; i < runs; ++i) {
      double sum = 0;
      for (size_t q = 0; q < trees.size(); ++q) {
        auto start = Clock::now();
        results[q] = Must(store->Query(base::Context(), trees[q], scope, options.query_budget,
                                       base::RealClock().Now().UTC()));
        signal_ms[q].push_back(Since(start));
        sum += signal_ms[q].back();
      }
      bare_ms.push_back(sum);
    }
    std::printf("bare store query per signal (p50 ms, rows):\n");
    for (size_t q = 0; q < trees.size(); ++q) {
      std::printf("  %8.3f  %3zu  %s | window 1h | limit 20\n", Summarize(signal_ms[q]).p50,
                  results[q].rows.size(), kSignals[q]);
    }

    // The rest of the page's work without the queries: the same calls the
    // handler makes, then rendering from the bare queries' results.
    std::vector<double> rest_ms, render_ms;
    size_t page_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      const base::Context ctx;
      auto start = Clock::now();
      auto organizations = Must(identity->OrganizationsForUser(ctx, owner.user_id));
      access::Scope access_scope{owner.organization_id, "", "", ""};
      for (const char* permission : {"dashboards.read", "incidents.read", "dashboards.manage"}) {
        Must(identity->access().Authorize(ctx, owner.user_id, access_scope, permission));
      }
      const base::Time at = base::RealClock().Now().UTC();
      Must(store->OrganizationProjectionStatus(ctx, owner.organization_id, at));
      auto incidents = Must(store->Incidents(ctx, owner.organization_id, false, 100));
      auto saved = Must(store->SavedQueries(ctx, owner.organization_id));
      auto dashboards = Must(store->Dashboards(ctx, owner.organization_id));
      const auto render_start = Clock::now();
      site::AppView view;
      view.DisplayName = "owner";
      view.Organization = {owner.organization_id, organizations.front().name, true};
      for (const auto& organization : organizations) {
        view.Organizations.push_back({organization.id, organization.name, true});
      }
      view.RefreshedAt = at.FormatPage();
      view.OpenIncidents = static_cast<int64_t>(incidents.size());
      view.CanManage = true;
      for (size_t q = 0; q < trees.size(); ++q) {
        site::SignalView signal;
        signal.ID = signal.Name = kSignals[q];
        signal.Query = signal.Name + " | window 1h | limit 20";
        signal.Table = ResultTable("Recent " + signal.Name, results[q]);
        view.Signals.push_back(std::move(signal));
      }
      for (const storage::SavedQuery& query : saved) {
        view.SavedQueries.push_back({query.id, query.name, query.description, query.query});
      }
      for (const storage::Dashboard& dashboard : dashboards) {
        view.Dashboards.push_back({dashboard.slug, dashboard.name, dashboard.description,
                                   static_cast<int64_t>(dashboard.panels.size())});
      }
      tamsel::StringWriter out;
      const tamsel::ComponentFunc app = site::App(view);
      Must(tamsel::Render(&ctx, &out, &app));
      page_bytes = out.str().size();
      render_ms.push_back(Since(render_start));
      rest_ms.push_back(Since(start));
    }

    std::vector<double> floor_ms;
    {
      auto client = Must(httpcore::Client::Connect(port));
      for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        Must(client.Do({"GET", "/manifest.webmanifest", {}, ""}));
        floor_ms.push_back(Since(start));
      }
    }

    const Percentiles bare = Summarize(bare_ms), rest = Summarize(rest_ms),
                      render = Summarize(render_ms), floor = Summarize(floor_ms);
    std::printf("overview page, %zu bytes (p50 / p99 ms):\n", page_bytes);
    std::printf("  4 bare store queries         %8.3f / %8.3f\n", bare.p50, bare.p99);
    std::printf("  page work without queries    %8.3f / %8.3f  (rendering alone %.3f / %.3f)\n",
                rest.p50, rest.p99, render.p50, render.p99);
    std::printf("  HTTP floor (asset GET)       %8.3f / %8.3f\n", floor.p50, floor.p99);
    for (int connections : {1, 8, 32}) {
      const Served served = Serve(port, page, owner, connections, seconds);
      const Percentiles page_ms = Summarize(served.ms);
      const double rate = static_cast<double>(served.ms.size()) / served.wall_s;
      std::printf(
          "  /app/, %2d connection(s)    %8.3f / %8.3f  %8.1f req/s (%zu requests); "
          "page / bare queries: p50 %.2f, p99 %.2f\n",
          connections, page_ms.p50, page_ms.p99, rate, served.ms.size(), page_ms.p50 / bare.p50,
          page_ms.p99 / bare.p99);
      const std::string suffix = "_" + std::to_string(connections);
      state.counters["req_per_s" + suffix] = rate;
      state.counters["p50_ms" + suffix] = page_ms.p50;
      state.counters["p99_ms" + suffix] = page_ms.p99;
    }
  }
  Must(listener->Shutdown(5 * base::kSecond));
  listener.reset();
  server.reset();
  identity.reset();
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Overview)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::httpserver
