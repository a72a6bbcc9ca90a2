// Saved work and alerting in the control database.
//
// BM_AlertPass: one EvaluateDueAlertRules pass over 64 due rules with an
//   engine that answers at once; prints p50 and p99 per pass, fsyncs per
//   rule, and the pass over the floor of 128 bare single-row commits (two
//   per rule: the claim and the recording) measured in the same run
//   (x_commit_floor).
// BM_Dashboard16: Dashboard with 16 local widgets against parsing the 16
//   query texts alone (x_parse).
// BM_Dashboards500: Dashboards over 500 dashboards of 4 local widgets
//   against selecting the same rows with one statement (x_select).
// BM_Bundle1MiB: StrictDashboardBundle of a 1 MiB bundle against the JSON
//   parse of the same bytes (x_json), and ImportDashboard of it against the
//   strict parse (x_import_over_parse).
// BM_Incidents: Incidents (resolved included, limit 100) with 100,000
//   resolved rows and 10 open ones, against the open-only listing
//   (x_over_open). The inbox order sorts by a CASE over the state, so the
//   listing with resolved rows reads every row of the organization.
//
// Data directories live on /dev/shm unless SKELMIR_BENCH_DIR names another
// parent; fsync costs there are those of tmpfs, so the commit floor is
// printed beside the pass and the ratio holds on a disk as well.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/sqlite.h"
#include "query/parse.h"
#include "storage/bundle.h"
#include "storage/store.h"

// Counts fsync and fdatasync calls of the process; each still reaches the
// system.
namespace {
std::atomic<int64_t> g_syncs{0};
}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace skelmir::storage {
namespace {

using Clock = std::chrono::steady_clock;
const base::Context kCtx;
const base::Time kNow = base::Time::Date(2026, 3, 4, 5, 6, 7, 0);

template <typename T>
void Must(const T& result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    std::abort();
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A fresh store in a temporary directory, removed at the end.
struct BenchStore {
  BenchStore() {
    const char* parent = std::getenv("SKELMIR_BENCH_DIR");
    std::string pattern = std::string(parent ? parent : "/dev/shm") + "/records-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    auto opened = Store::Open(root + "/data");
    Must(opened);
    store = std::move(*opened);
  }
  ~BenchStore() {
    (void)store->Close();
    std::filesystem::remove_all(root);
  }
  std::string root;
  std::unique_ptr<Store> store;
};

class InstantEngine : public AlertQueryEngine {
 public:
  base::Result<query::Result> Query(const base::Context&, const query::AST&, const query::Scope&,
                                    const query::Budget&, base::Time) override {
    query::Result r;
    r.rows.resize(1);
    return r;
  }
};

SavedQueryInput QueryInput(const std::string& name, const std::string& text) {
  return {"", 0, "org-1", name, "", text, {}, "user-1", 1000};
}

void BM_AlertPass(benchmark::State& state) {
  BenchStore b;
  for (int i = 0; i < 64; ++i) {
    auto q = b.store->SaveQuery(kCtx, QueryInput(base::Sprintf("q%02d", i), "logs"), kNow);
    Must(q);
    AlertRuleInput in{"", 0, "org-1", base::Sprintf("rule %02d", i), "", q->id, "warning", 1,
                      2, 15 * base::kSecond, true, "user-1"};
    Must(b.store->SaveAlertRule(kCtx, in, kNow));
  }
  // The floor: bare single-row commits on the same connection settings.
  auto db = base::SqliteDb::Open(b.root + "/floor.sqlite");
  Must(db);
  Must(db->Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER)"));
  Must(db->Exec("INSERT INTO t VALUES(1,0)"));
  auto floor_start = Clock::now();
  for (int i = 0; i < 128; ++i) Must(db->Exec("UPDATE t SET v=v+1 WHERE k=1"));
  double floor = Seconds(Clock::now() - floor_start);

  InstantEngine engine;
  std::vector<double> passes;
  int64_t syncs = 0;
  int64_t rules = 0;
  base::Time now = kNow;
  for (auto _ : state) {
    now = now.Add(15 * base::kSecond);
    int64_t before = g_syncs.load();
    auto start = Clock::now();
    AlertPassResult pass = b.store->EvaluateDueAlertRules(kCtx, engine, {}, now);
    passes.push_back(Seconds(Clock::now() - start));
    syncs += g_syncs.load() - before;
    if (pass.error || pass.evaluations.size() != 64) std::abort();
    rules += 64;
  }
  std::sort(passes.begin(), passes.end());
  double p50 = passes[passes.size() / 2];
  double p99 = passes[std::min(passes.size() - 1, passes.size() * 99 / 100)];
  state.counters["p50_ms"] = p50 * 1e3;
  state.counters["p99_ms"] = p99 * 1e3;
  state.counters["floor_128_commits_ms"] = floor * 1e3;
  state.counters["x_commit_floor"] = p50 / floor;
  state.counters["fsyncs_per_rule"] = static_cast<double>(syncs) / static_cast<double>(rules);
}
BENCHMARK(BM_AlertPass)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

DashboardPanel LocalWidget(int i) {
  DashboardPanel w;
  w.title = base::Sprintf("Widget %d", i);
  w.visualization = "line";
  w.query_kind = "local";
  w.query = base::Sprintf(
      "logs | where name == \"app.%d\" | window 6h | summarize count() by status, window(5m) | "
      "limit 250",
      i);
  return w;
}

DashboardInput Board(const std::string& slug, int widgets) {
  DashboardInput in;
  in.organization_id = "org-1";
  in.slug = slug;
  in.name = slug;
  in.actor_user_id = "user-1";
  in.panels = std::vector<DashboardPanel>{};
  for (int i = 0; i < widgets; ++i) in.panels->push_back(LocalWidget(i));
  return in;
}

void BM_Dashboard16(benchmark::State& state) {
  BenchStore b;
  Must(b.store->SaveDashboard(kCtx, Board("ops", 16), kNow));
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) texts.push_back(LocalWidget(i).query);
  Clock::duration read{}, parse{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto d = b.store->Dashboard(kCtx, "org-1", "ops");
    read += Clock::now() - start;
    if (!d || d->panels.size() != 16) std::abort();
    start = Clock::now();
    for (const std::string& t : texts) benchmark::DoNotOptimize(query::Parse(t, 100000));
    parse += Clock::now() - start;
  }
  state.counters["x_parse"] = Seconds(read) / Seconds(parse);
}
BENCHMARK(BM_Dashboard16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Dashboards500(benchmark::State& state) {
  BenchStore b;
  for (int i = 0; i < 500; ++i) {
    Must(b.store->SaveDashboard(kCtx, Board(base::Sprintf("board-%03d", i), 4), kNow));
  }
  auto db = base::SqliteDb::Open(b.root + "/data/control.sqlite");
  Must(db);
  Clock::duration list{}, select{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto all = b.store->Dashboards(kCtx, "org-1");
    list += Clock::now() - start;
    if (!all || all->size() != 500) std::abort();
    start = Clock::now();
    auto st = db->Prepare(
        "SELECT d.*,w.* FROM dashboards d JOIN dashboard_widgets w ON "
        "w.organization_id=d.organization_id AND w.dashboard_id=d.id WHERE "
        "d.organization_id='org-1' ORDER BY d.name,d.slug,w.position");
    Must(st);
    int64_t rows = 0;
    while (*st->Step()) ++rows;
    select += Clock::now() - start;
    if (rows != 2000) std::abort();
  }
  state.counters["x_select"] = Seconds(list) / Seconds(select);
}
BENCHMARK(BM_Dashboards500)->Unit(benchmark::kMillisecond)->UseRealTime();

// A valid bundle of about 1 MiB: 16 local widgets and 16 shared ones' saved
// queries, each text padded with blanks (which the import trims).
std::string MegabyteBundle(const std::string& slug) {
  DashboardExport e;
  e.dashboard.slug = slug;
  e.dashboard.name = slug;
  e.dashboard.defaults.window = "6h";
  const std::string pad(32000, ' ');
  for (int i = 0; i < 16; ++i) {
    std::string key = base::Sprintf("shared-%02d", i);
    e.dashboard.widgets.push_back({key, i, key, "", "line", "full", true, {"shared", "", key}});
    e.saved_queries.push_back({key, slug + " " + key, "", LocalWidget(i).query + pad, {}});
  }
  std::string json = e.ToJSON();
  if (json.size() > kMaxBundleBytes) std::abort();
  json.append(kMaxBundleBytes - json.size(), ' ');
  return json;
}

void BM_Bundle1MiB(benchmark::State& state) {
  BenchStore b;
  std::string bytes = MegabyteBundle("imported");
  Clock::duration strict{}, json{}, import{};
  int n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto bundle = StrictDashboardBundle(bytes);
    strict += Clock::now() - start;
    Must(bundle);
    start = Clock::now();
    benchmark::DoNotOptimize(base::JsonDocument::Parse(bytes));
    json += Clock::now() - start;
    bundle->dashboard.slug = base::Sprintf("imported-%d", n);
    for (auto& q : bundle->saved_queries) q.name += base::Sprintf(" %d", n);
    ++n;
    start = Clock::now();
    Must(b.store->ImportDashboard(kCtx, {"org-1", "user-1", 1000, *bundle}, kNow));
    import += Clock::now() - start;
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["strict_ms"] = Seconds(strict) * 1e3 / n;
  state.counters["import_ms"] = Seconds(import) * 1e3 / n;
  state.counters["x_json"] = Seconds(strict) / Seconds(json);
  state.counters["x_import_over_parse"] = Seconds(import) / Seconds(strict);
}
BENCHMARK(BM_Bundle1MiB)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Incidents(benchmark::State& state) {
  BenchStore b;
  std::vector<std::string> rule_ids;
  for (int i = 0; i < 10; ++i) {
    auto q = b.store->SaveQuery(kCtx, QueryInput(base::Sprintf("q%d", i), "logs"), kNow);
    Must(q);
    AlertRuleInput in{"", 0, "org-1", base::Sprintf("rule %d", i), "", q->id, "critical", 1,
                      1, 15 * base::kSecond, true, "user-1"};
    auto rule = b.store->SaveAlertRule(kCtx, in, kNow);
    Must(rule);
    rule_ids.push_back(rule->id);
  }
  InstantEngine engine;
  Must(b.store->EvaluateDueAlertRules(kCtx, engine, {}, kNow).evaluations.size() == 10
           ? base::Status()
           : base::Status(base::Fail("open incidents")));
  {
    auto db = base::SqliteDb::Open(b.root + "/data/control.sqlite");
    Must(db);
    auto tx = db->BeginImmediate();
    Must(tx);
    auto st = db->Prepare(
        "INSERT INTO incidents(organization_id,id,version,rule_id,state,severity,title,"
        "consecutive_matches,started_at,last_observed_at,resolved_at,updated_at) "
        "VALUES('org-1',?1,1,?2,'resolved','critical','old',1,?3,?3,?3,?3)");
    Must(st);
    for (int i = 0; i < 100000; ++i) {
      std::string t = kNow.Add(-(i + 1) * base::kSecond).FormatStorage();
      Must(st->BindText(1, base::Sprintf("incident_old%06d", i)));
      Must(st->BindText(2, rule_ids[i % 10]));
      Must(st->BindText(3, t));
      Must(st->Run());
    }
    Must(tx->Commit());
  }
  Clock::duration all{}, open{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto listed = b.store->Incidents(kCtx, "org-1", true, 100);
    all += Clock::now() - start;
    if (!listed || listed->size() != 100) std::abort();
    start = Clock::now();
    auto opened = b.store->Incidents(kCtx, "org-1", false, 100);
    open += Clock::now() - start;
    if (!opened || opened->size() != 10) std::abort();
  }
  state.counters["open_only_us"] = Seconds(open) * 1e6 / static_cast<double>(state.iterations());
  state.counters["x_over_open"] = Seconds(all) / Seconds(open);
}
BENCHMARK(BM_Incidents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace skelmir::storage
