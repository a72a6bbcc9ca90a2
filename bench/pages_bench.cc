// The two everyday pages at a fleet's volume: the organization overview and
// a sixteen-widget starter dashboard, against the sum of their queries.
//
// Seeds, through the ingest road and the projector, a million access logs
// "caddy.http.request" in the last hour (and as many per minute in the five
// minutes before it; the seeding of the rollup benchmark, with response
// sizes). Signs a user in through the session API and installs the starters
// "Edge traffic" and "Application traffic" as imports, then adds widgets to
// the edge dashboard until it holds sixteen: the application starter's
// three saved queries and ten widgets of the kind the starters hold (counts
// by status and route, error counts, p95 and average durations, a per-minute
// rate, recent errors).
//
// The server's clock stands still at the seeding time, so the pages and the
// direct queries see the same window. Each page is served in-process by the
// server's own handler (the whole middleware chain, the session cookie, the
// route table; no socket): GET /app/ and GET /app/dashboards/edge-traffic/,
// whose widgets are evaluated inside the page request, as the browser gets
// them. In the same run, right after each page, the page's queries run
// directly through Store::Query with the page's trees, scope and budget: the
// overview's four signal queries, and each widget's query after the
// dashboard's filters. It prints each page's p50 and p99, the p50 of the
// per-run sum of its queries, x_queries (page p50 / sum p50, the target
// being at most 2) and each query's own p50 with its rows and scanned rows.
//
// The server's query budget is a minute, 1,000 rows, a TiB scanned and
// SKELMIR_PAGES_BENCH_MEMORY_MIB of memory (default 256). A query that
// fails shows its card unavailable: the benchmark counts those cards and
// prints each failed query's error in place of its rows.
//
// SKELMIR_PAGES_BENCH_LOGS sets the logs of the last hour (default
// 1,000,000); SKELMIR_PAGES_BENCH_OVERVIEW_RUNS and
// SKELMIR_PAGES_BENCH_DASHBOARD_RUNS the measured runs of each page and its
// queries (defaults 30 and 5).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/url_query.h"
#include "bench_util.h"
#include "httpcore/body.h"
#include "httpserver/dashboard_filters.h"
#include "httpserver/server.h"
#include "identity/services.h"
#include "observationprofile/starters.h"
#include "query/parse.h"
#include "storage/store.h"
#include "store_bench.h"

namespace skelmir::httpserver {
namespace {

using bench::EnvInt;
using bench::Must;
using bench::Percentiles;
using bench::Since;
using bench::Summarize;

using Clock = std::chrono::steady_clock;

constexpr char kOrigin[] = "https://observe.example.com";
constexpr char kPassword[] = "correct horse battery staple";
constexpr int64_t kMaxRows = 1000;
constexpr char kEdgeLogs[] = "logs | where name == \"caddy.http.request\"";

struct LocalWidget {
  const char* visualization;
  const char* title;
  const char* rest;  // the query after kEdgeLogs
};

// The widgets added beside the starters' six.
constexpr LocalWidget kLocalWidgets[] = {
    {"stat", "Requests", " | window 6h | summarize count()"},
    {"stat", "Server errors", " | where status >= 500 | window 6h | summarize count()"},
    {"bar", "Requests by status", " | window 6h | summarize count() by status"},
    {"bar", "Requests by route", " | window 6h | summarize count() by route"},
    {"table", "Routes by status", " | window 6h | summarize count() by route, status"},
    {"bar", "Server errors by route",
     " | where status >= 500 | window 6h | summarize count() by route"},
    {"line", "Requests per minute", " | window 6h | summarize count() by window(1m) | limit 250"},
    {"bar", "Latency by route", " | window 6h | summarize p95(duration) by route"},
    {"line", "Average latency",
     " | window 6h | summarize avg(duration) by window(5m) | limit 250"},
    {"event_list", "Recent server errors", " | where status >= 500 | window 6h | limit 20"},
};

// One request through the server's handler, as the listener hands it over.
httpmsg::Response Call(const httpmsg::Handler& handler, const std::string& method,
                       const std::string& target, const std::string& cookie,
                       const std::string& body = "") {
  httpmsg::Request req;
  req.method = method;
  req.target = target;
  req.host = "observe.example.com";
  req.remote_addr = "127.0.0.1:40000";
  req.headers.Add("Host", req.host);
  if (!cookie.empty()) req.headers.Add("Cookie", cookie);
  if (method == "POST") {
    req.headers.Add("Origin", kOrigin);
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Content-Length", std::to_string(body.size()));
    httpcore::AttachBody(req, httpcore::StringBody(body));
  }
  httpmsg::Response res;
  handler(req, res);
  return res;
}

struct Viewer {
  std::string user_id;
  std::string organization_id;
  std::string cookie;
};

Viewer SignIn(identity::Services& identity, const httpmsg::Handler& handler) {
  auto user = Must(identity.ProvisionUser(base::Context(), "owner", "owner@example.com", "Owner",
                                          kPassword, false));
  auto res = Call(handler, "POST", "/api/v1/session", "",
                  std::string("{\"identifier\":\"owner\",\"password\":\"") + kPassword + "\"}");
  std::string cookie = res.headers.Get("Set-Cookie");
  if (res.status != 200 || cookie.empty()) {
    std::fprintf(stderr, "sign-in answered %d: %s\n", res.status, res.body.c_str());
    std::abort();
  }
  return {user.user.id, user.organization.id, cookie.substr(0, cookie.find(';'))};
}

storage::Dashboard InstallStarter(storage::Store& store, const Viewer& owner,
                                  const std::string& id, base::Time now) {
  for (observationprofile::Starter& starter : observationprofile::Starters()) {
    if (starter.id != id) continue;
    storage::DashboardImportInput input;
    input.organization_id = owner.organization_id;
    input.actor_user_id = owner.user_id;
    input.max_rows = kMaxRows;
    input.bundle = std::move(starter.bundle);
    return Must(store.ImportDashboard(base::Context(), input, now));
  }
  std::fprintf(stderr, "no starter %s\n", id.c_str());
  std::abort();
}

// The edge starter with the application starter's saved queries and the
// local widgets added: sixteen widgets.
storage::Dashboard BuildDashboard(storage::Store& store, const Viewer& owner, base::Time now) {
  const storage::Dashboard edge = InstallStarter(store, owner, "edge-traffic", now);
  const storage::Dashboard application =
      InstallStarter(store, owner, "application-traffic", now);
  storage::DashboardWidgetInput base_input;
  base_input.organization_id = owner.organization_id;
  base_input.dashboard_id = edge.id;
  base_input.actor_user_id = owner.user_id;
  base_input.max_rows = kMaxRows;
  base_input.inherit_filters = true;
  base_input.size = "medium";
  for (const storage::DashboardPanel& panel : application.panels) {
    storage::DashboardWidgetInput input = base_input;
    input.key = "app-" + panel.key;
    input.title = panel.title;
    input.visualization = panel.visualization;
    input.query_kind = "shared";
    input.saved_query_id = panel.saved_query_id;
    Must(store.SaveDashboardWidget(base::Context(), input, now));
  }
  int n = 0;
  for (const LocalWidget& widget : kLocalWidgets) {
    storage::DashboardWidgetInput input = base_input;
    input.key = "local-" + std::to_string(++n);
    input.title = widget.title;
    input.visualization = widget.visualization;
    input.query_kind = "local";
    input.query = std::string(kEdgeLogs) + widget.rest;
    Must(store.SaveDashboardWidget(base::Context(), input, now));
  }
  storage::Dashboard built = Must(store.Dashboard(base::Context(), owner.organization_id, edge.slug));
  if (built.panels.size() != 16) {
    std::fprintf(stderr, "the dashboard holds %zu widgets\n", built.panels.size());
    std::abort();
  }
  return built;
}

// One query a page runs, as the page runs it.
struct PageQuery {
  std::string text;
  query::AST ast;
  query::Scope scope;
  std::vector<double> ms;
  query::Result last;
  std::string error;  // the last run's failure, if any
};

// A page and its queries, measured one after the other in each run.
struct PageMeasure {
  std::vector<double> page_ms;
  std::vector<double> sum_ms;
  std::vector<double> beside_ms;  // the page less its queries, run by run
  size_t page_bytes = 0;
  int unavailable = 0;  // cards or tables the last page showed unavailable
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

PageMeasure MeasurePage(const httpmsg::Handler& handler, const Server& server,
                        const std::string& target, const Viewer& viewer,
                        const std::string& unavailable, std::vector<PageQuery>& queries,
                        int runs) {
  PageMeasure m;
  // One unmeasured round warms the caches.
  for (int i = -1; i < runs; ++i) {
    auto start = Clock::now();
    httpmsg::Response res = Call(handler, "GET", target, viewer.cookie);
    const double page = Since(start);
    if (res.status != 200) {
      std::fprintf(stderr, "%s answered %d:\n%s\n", target.c_str(), res.status, res.body.c_str());
      std::abort();
    }
    m.page_bytes = res.body.size();
    m.unavailable = Count(res.body, unavailable);
    double sum = 0;
    for (PageQuery& q : queries) {
      auto query_start = Clock::now();
      auto result = server.store().Query(base::Context(), q.ast, q.scope,
                                         server.options().query_budget, server.Now());
      const double ms = Since(query_start);
      if (result) {
        q.last = std::move(*result);
        q.error.clear();
      } else {
        q.error = result.error().message();
      }
      if (i < 0) continue;
      q.ms.push_back(ms);
      sum += ms;
    }
    if (i < 0) continue;
    m.page_ms.push_back(page);
    m.sum_ms.push_back(sum);
    m.beside_ms.push_back(page - sum);
  }
  return m;
}

// Prints the page against its queries; returns page p50 / sum p50.
double Report(const char* name, const PageMeasure& m, const std::vector<PageQuery>& queries,
              const std::string& unavailable_text) {
  const Percentiles page = Summarize(m.page_ms), sum = Summarize(m.sum_ms);
  const double ratio = page.p50 / sum.p50;
  std::printf("%s: %zu bytes, %zu runs\n", name, m.page_bytes, m.page_ms.size());
  std::printf("  page                   p50 %9.2f ms  p99 %9.2f ms\n", page.p50, page.p99);
  std::printf("  sum of its %2zu queries  p50 %9.2f ms  p99 %9.2f ms\n", queries.size(), sum.p50,
              sum.p99);
  std::printf("  x_queries %.2f (target <= 2); page less its queries, run by run: p50 %.2f ms; "
              "page under 1 s: %s\n",
              ratio, Summarize(m.beside_ms).p50, page.p50 < 1000 ? "yes" : "no");
  if (m.unavailable > 0) {
    std::printf("  the page showed \"%s\" %d time(s)\n", unavailable_text.c_str(), m.unavailable);
  }
  std::printf("  each query (p50 ms, rows, scanned rows):\n");
  for (const PageQuery& q : queries) {
    if (!q.error.empty()) {
      std::printf("  %9.2f  failed: %s  %s\n", Summarize(q.ms).p50, q.error.c_str(),
                  q.text.c_str());
      continue;
    }
    std::printf("  %9.2f  %5zu  %8lld  %s\n", Summarize(q.ms).p50, q.last.rows.size(),
                static_cast<long long>(q.last.stats.scanned_rows), q.text.c_str());
  }
  return ratio;
}

void BM_Pages(benchmark::State& state) {
  const int logs = EnvInt("SKELMIR_PAGES_BENCH_LOGS", 1000000);
  const int overview_runs = EnvInt("SKELMIR_PAGES_BENCH_OVERVIEW_RUNS", 30);
  const int dashboard_runs = EnvInt("SKELMIR_PAGES_BENCH_DASHBOARD_RUNS", 5);
  const int memory_mib = EnvInt("SKELMIR_PAGES_BENCH_MEMORY_MIB", 256);
  std::string dir = "/tmp/pages-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  auto store = Must(storage::Store::Open(dir));
  auto identity = Must(identity::Services::Open(dir));
  const base::Time now = base::RealClock().Now().UTC();
  base::FakeClock clock(now);
  Options options;
  options.public_origin = kOrigin;
  options.max_body_bytes = 1 << 20;
  options.max_query_rows = kMaxRows;
  options.query_budget = {60 * base::kSecond, kMaxRows, int64_t{1} << 40,
                          int64_t{memory_mib} << 20};
  options.session_lifetime = 12 * base::kHour;
  options.clock = &clock;
  auto server = Must(Server::New(store.get(), identity.get(), options));
  const httpmsg::Handler handler = Must(server->Handler());
  const Viewer owner = SignIn(*identity, handler);

  const auto seed_start = Clock::now();
  const std::string credential = Must(store->CreateSource(
      base::Context(), "src-edge", {owner.organization_id, "shop", "production", "web"}));
  bench::AccessLogHour hour;
  hour.source_id = "src-edge";
  hour.logs = logs;
  hour.response_bytes = true;
  bench::SeedAccessLogHour(*store, credential, now, hour);
  bench::ProjectAll(*store);
  const double seed_s = std::chrono::duration<double>(Clock::now() - seed_start).count();
  const storage::Dashboard board = BuildDashboard(*store, owner, now);

  // The overview's queries: the whole organization, not sensitive.
  std::vector<PageQuery> overview_queries;
  for (const char* signal : {"logs", "metrics", "traces", "deployments"}) {
    PageQuery q;
    q.text = std::string(signal) + " | window 1h | limit 20";
    q.ast = Must(query::Parse(q.text, kMaxRows));
    q.scope.organization_id = owner.organization_id;
    overview_queries.push_back(std::move(q));
  }
  // The dashboard's: each widget's query under the merged filters, for an
  // owner, who may read sensitive fields.
  const site::DashboardFilterView merged =
      Must(DashboardRequestFilters(base::UrlValues{}, board.defaults));
  const std::string filter_query = DashboardFilterQuery(owner.organization_id, merged);
  const base::UrlValues filters = Must(base::ParseUrlQuery(filter_query.substr(1)));
  std::vector<PageQuery> widget_queries;
  for (const storage::DashboardPanel& panel : board.panels) {
    auto effective = Must(store->EffectiveDashboardQuery(base::Context(), owner.organization_id,
                                                         panel));
    PageQuery q;
    q.text = std::string(panel.visualization) + ": " + effective.query;
    q.ast = Must(ApplyDashboardFilters(filters, kMaxRows, effective.ast));
    q.scope.organization_id = owner.organization_id;
    q.scope.sensitive = true;
    widget_queries.push_back(std::move(q));
  }

  const std::string escaped = base::QueryEscape(owner.organization_id);
  for (auto _ : state) {
    std::printf("seeded %d logs in the last hour (%d in all) in %.1f s, projection included\n",
                logs, logs + logs / 12, seed_s);
    std::printf("query budget: 60 s, %lld rows, %d MiB of memory; dashboard window %s (the "
                "starter's default)\n",
                static_cast<long long>(kMaxRows), memory_mib, merged.Window.c_str());
    const PageMeasure overview =
        MeasurePage(handler, *server, "/app/?organization=" + escaped, owner,
                    "This bounded query is temporarily unavailable.", overview_queries,
                    overview_runs);
    const double overview_ratio = Report("overview /app/", overview, overview_queries,
                                         "This bounded query is temporarily unavailable.");
    const PageMeasure dashboard =
        MeasurePage(handler, *server, "/app/dashboards/" + board.slug + "/?organization=" + escaped,
                    owner, "Widget data is unavailable.", widget_queries, dashboard_runs);
    const double dashboard_ratio = Report("16-widget dashboard /app/dashboards/edge-traffic/",
                                          dashboard, widget_queries,
                                          "Widget data is unavailable.");
    state.counters["overview_p50_ms"] = Summarize(overview.page_ms).p50;
    state.counters["overview_x_queries"] = overview_ratio;
    state.counters["dashboard_p50_ms"] = Summarize(dashboard.page_ms).p50;
    state.counters["dashboard_x_queries"] = dashboard_ratio;
  }
  server.reset();
  identity.reset();
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Pages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::httpserver
