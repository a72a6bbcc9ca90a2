// Saving a 16-widget dashboard layout through the layout form over loopback
// HTTP (session, token and origin checks, the dashboard read, the store
// transaction, the notice and the redirect), against the store's own layout
// update alone, the form's other store work (the dashboard read and the
// notice) and the HTTP round trip of a fixed asset, all in the same run.
// Saves alternate between two orders so that every save moves every widget.
// Prints p50 and p99 of each, the form against the store update, and the
// form against the sum of its parts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/url_query.h"
#include "httpcore/client.h"
#include "httpcore/listener.h"
#include "httpserver/server.h"
#include "identity/services.h"
#include "storage/store.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using bench::Must;
using bench::Percentiles;
using bench::Summarize;
using bench::Since;

using Clock = std::chrono::steady_clock;

constexpr char kOrigin[] = "https://observe.example.com";
constexpr char kPassword[] = "correct horse battery staple";
// Keep this even: reversing an odd number of widgets would leave the middle one in place, and a
// save would no longer move every widget. The benchmark's name repeats the count.
constexpr int kWidgets = 16;
constexpr int kSaves = 1000;

// Aborts when the directory cannot be created, so the caller can open the store in the result
// without checking it.
std::string MakeTempDir() {
  std::string pattern = "/tmp/dashboard-layout-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Gives both dashboards the same widgets, so the form and the direct store update work on equal
// layouts. The returned dashboard supplies the panel IDs and the starting revision that the saves
// depend on.
storage::Dashboard MakeDashboard(storage::Store& store, const std::string& organization_id,
                                 const std::string& user_id, const std::string& slug) {
  storage::DashboardInput input;
  input.organization_id = organization_id;
  input.slug = slug;
  input.name = slug;
  input.actor_user_id = user_id;
  std::vector<storage::DashboardPanel> panels;
  for (int i = 0; i < kWidgets; ++i) {
    storage::DashboardPanel panel;
    panel.title = "Widget " + std::to_string(i);
    panel.visualization = "table";
    panel.size = "medium";
    panel.query_kind = "local";
    panel.query = "logs | window 1h | limit 10";
    panels.push_back(std::move(panel));
  }
  input.panels = std::move(panels);
  return Must(store.SaveDashboard(base::Context(), input, base::RealClock().Now().UTC()));
}

// The widget IDs in stored order and reversed.
std::vector<std::vector<std::string>> TwoOrders(const storage::Dashboard& dashboard) {
  // The reversed order comes first because the dashboard starts in stored order: save 0 then
  // already changes every position. With 16 widgets the one at position p goes to 15 - p, and the
  // next save brings it back.
  std::vector<std::string> ids;
  for (const auto& panel : dashboard.panels) ids.push_back(panel.id);
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  return {reversed, ids};
}

void BM_SaveLayout16(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  auto store = Must(storage::Store::Open(dir));
  auto identity = Must(identity::Services::Open(dir));
  Options options;
  options.public_origin = kOrigin;
  options.max_body_bytes = 1 << 20;
  options.max_query_rows = 1000;
  options.query_budget = {base::kSecond, 1000, 1 << 30, 1 << 30};
  options.session_lifetime = 12 * base::kHour;
  auto server = Must(Server::New(store.get(), identity.get(), options));
  // Port 0 lets the system pick a free port, which is read back from the listener for the client
  // to connect to.
  auto listener = Must(httpcore::Listener::Listen("127.0.0.1", 0, Must(server->Handler()),
                                                  httpcore::ListenerOptions{}));
  listener->Start();
  const uint16_t port = listener->port();

  auto user = Must(identity->ProvisionUser(base::Context(), "bench", "bench@example.com",
                                           "Bench", kPassword, false));
  const std::string org = user.organization.id;
  auto client = Must(httpcore::Client::Connect(port));
  auto login = Must(client.Do({"POST", "/api/v1/session", {{"Origin", kOrigin}},
                               std::string("{\"identifier\":\"bench\",\"password\":\"") +
                                   kPassword + "\"}"}));
  // The part before the first semicolon goes back as the Cookie header, and the text after its
  // equals sign is the session token. That token yields the CSRF token for the form and is also
  // passed to the store when a notice is created directly.
  std::string cookie = login.headers.Get("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  const std::string token = cookie.substr(cookie.find('=') + 1);
  const std::string csrf = Must(websec::CSRFToken(token, websec::kPurposeDashboardsManage));

  // One dashboard for each way of saving. Sharing one would let the direct update advance the
  // revision the form expects and undo the alternation of orders.
  storage::Dashboard via_form = MakeDashboard(*store, org, user.user.id, "via-form");
  storage::Dashboard via_store = MakeDashboard(*store, org, user.user.id, "via-store");
  const auto form_orders = TwoOrders(via_form);
  const auto store_orders = TwoOrders(via_store);

  for (auto _ : state) {
    std::vector<double> form_ms, store_ms, floor_ms, read_ms, notice_ms;
    for (int i = 0; i < kSaves; ++i) {
      // Even saves send the reversed order and odd ones the stored order, for both dashboards.
      const auto& order = form_orders[i % 2];
      std::string joined;
      // Joins the IDs with commas and puts none before the first, so a, b and c become a,b,c. The
      // commas are escaped with the rest when the field is added to the body.
      for (const std::string& id : order) joined += (joined.empty() ? "" : ",") + id;
      // The expected revision is computed, not read back: via_form keeps its starting value and
      // each successful save adds one. From revision 1, the save with i = 5 sends 6. A save that
      // failed or was skipped would put all later ones out of step, which is why any answer but
      // 303 aborts.
      std::string body = "organization_id=" + base::QueryEscape(org) +
                         "&csrf_token=" + base::QueryEscape(csrf) +
                         "&dashboard_id=" + base::QueryEscape(via_form.id) +
                         "&expected_revision=" + std::to_string(via_form.revision + i) +
                         "&order=" + base::QueryEscape(joined);
      // The clock covers only the request and its response; the body is complete before it starts
      // and the status is checked after it stops.
      auto start = Clock::now();
      auto res = Must(client.Do({"POST",
                                 "/app/dashboards/via-form/layout/",
                                 {{"Origin", kOrigin},
                                  {"Sec-Fetch-Site", "same-origin"},
                                  {"Content-Type", "application/x-www-form-urlencoded"},
                                  {"Cookie", cookie}},
                                 body}));
      form_ms.push_back(Since(start));
      if (res.status != 303) {
        std::fprintf(stderr, "layout answered %d: %s\n", res.status, res.body.c_str());
        std::abort();
      }

      // The store takes explicit positions where the form sends an ordered list, so the index in
      // the order becomes the position. The size repeats the one the widgets were created with,
      // which leaves the position as the only change.
      std::vector<storage::DashboardLayoutItem> items;
      for (size_t p = 0; p < store_orders[i % 2].size(); ++p) {
        items.push_back({store_orders[i % 2][p], static_cast<int64_t>(p), "medium"});
      }
      start = Clock::now();
      // Uses the same revision arithmetic as the form, on its own dashboard, so this call also has
      // to succeed on every pass.
      auto saved = store->SaveDashboardLayout(base::Context(), org, via_store.id,
                                              via_store.revision + i, items, user.user.id,
                                              base::RealClock().Now().UTC());
      store_ms.push_back(Since(start));
      if (!saved) std::abort();

      // The other store work of the form: reading the dashboard it checks
      // and storing the notice for the redirect.
      start = Clock::now();
      // Reads the dashboard the direct update has just saved, which has as many widgets as the one
      // behind the form.
      Must(store->Dashboard(base::Context(), org, "via-store"));
      read_ms.push_back(Since(start));
      start = Clock::now();
      Must(store->CreateDashboardNotice(base::Context(), org, user.user.id, token, "layout-saved",
                                        base::RealClock().Now().UTC()));
      notice_ms.push_back(Since(start));

      start = Clock::now();
      // Goes over the same client connection as the form, so the figure is the cost of a round
      // trip on an open connection, with no connect time in it.
      auto floor = Must(client.Do({"GET", "/manifest.webmanifest", {}, ""}));
      floor_ms.push_back(Since(start));
      if (floor.status != 200) std::abort();
    }
    // With 1,000 samples p50 is the sorted element 500 and p99 is element 990, which leaves nine
    // slower saves above it.
    Percentiles form = Summarize(form_ms), bare = Summarize(store_ms), fl = Summarize(floor_ms),
                read = Summarize(read_ms), notice = Summarize(notice_ms);
    // The last two ratios divide by sums of separate percentiles. If the form takes 2.0 ms and the
    // parts 1.0, 0.2, 0.3 and 0.1, the ratio is 2.0 / 1.6 = 1.25. For p99 the sum is not the p99
    // of the combined work, since the slow samples of the parts need not fall in the same pass.
    std::printf(
        "layout of %d widgets, %d saves each (p50 / p99 ms):\n"
        "  form over HTTP          %8.3f / %8.3f\n"
        "  store layout update     %8.3f / %8.3f\n"
        "  store dashboard read    %8.3f / %8.3f\n"
        "  store notice            %8.3f / %8.3f\n"
        "  HTTP floor (asset GET)  %8.3f / %8.3f\n"
        "  form / store layout: p50 %.2f, p99 %.2f; form / sum of the parts: p50 %.2f, p99 %.2f\n",
        kWidgets, kSaves, form.p50, form.p99, bare.p50, bare.p99, read.p50,
        read.p99, notice.p50, notice.p99, fl.p50, fl.p99,
        form.p50 / bare.p50, form.p99 / bare.p99,
        form.p50 / (bare.p50 + read.p50 + notice.p50 + fl.p50),
        form.p99 / (bare.p99 + read.p99 + notice.p99 + fl.p99));
    // Counters carry these values into the benchmark library's own report, whose time for the
    // iteration covers all five kinds of work together.
    state.counters["form_p99_ms"] = form.p99;
    state.counters["store_p99_ms"] = bare.p99;
    state.counters["p99_ratio_form_store"] = form.p99 / bare.p99;
  }

  // The figures are printed; a failing shutdown changes none of them.
  (void)listener->Shutdown(5 * base::kSecond);
  (void)identity->Close();
  (void)store->Close();
  // Comes after the store is closed, because its files live in this directory.
  std::filesystem::remove_all(dir);
}
// All saves run inside a single iteration. Another one would restart i at 0 and send revisions the
// dashboards have already passed.
BENCHMARK(BM_SaveLayout16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::httpserver
