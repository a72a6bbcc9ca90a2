// Identity hot paths over a real control database:
//   - session resolution (principal by session token) among 100k sessions;
//   - Authorize with 1, 10 and 100 bindings of the user;
//   - sign-in latency with 1 and 8 concurrent attempts through the Argon2id
//     derivation gate, with the process's peak resident memory.
// Each reports operations per second (items_per_second) and the p99 latency
// of one operation.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/random.h"
#include "base/sqlite.h"
#include "web/access/service.h"
#include "web/auth/derivation_gate.h"
#include "web/auth/password.h"
#include "web/auth/service.h"
#include "web/authsqlite/store.h"

namespace skelmir {
namespace {

constexpr int kSessions = 100000;
// The fake clock is set to this second and nothing here moves it. Sessions expire a day after it,
// so none runs out however long the benchmark takes.
constexpr int64_t kNow = 1700000000;
constexpr char kOrg[] = "org-bench01";

// Fill stores the digest of this text and BM_SessionResolution presents the text itself, so both
// must build it here. Zero padding makes every token 44 characters long, whatever the index.
std::string SessionToken(int i) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "bench-session-token-%024d", i);
  return buffer;
}

// Fill creates these users for 1, 10 and 100 only; an Arg of BM_Authorize outside that set would
// name a user who does not exist.
std::string BindingUser(int bindings) { return "user-bind-" + std::to_string(bindings); }

// One database for the whole run, built on first use and removed at exit.
struct World {
  // The order matters: the store is opened before Fill connects to the same file and inserts into
  // its tables, the clock exists before the services take its pointer, and the user is created
  // before the sessions that name it. Any failure aborts, since no figure would mean anything on a
  // partial database.
  World() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/authsqlite-bench-XXXXXX";
    dir = mkdtemp(pattern);
    auto opened = authsqlite::Store::Open(dir + "/control.sqlite");
    if (!opened) abort();
    store = std::move(*opened);
    clock = std::make_unique<base::FakeClock>(base::Time::Unix(kNow, 0));
    auth = std::make_unique<auth::Service>(store.get(), &random, clock.get());

    access::Policy policy;
    policy.roles = {{"organization.viewer", ""}};
    policy.permissions = {{"incidents.read", ""}, {"incidents.manage", ""}};
    // The viewer role is granted just the permission BM_Authorize asks for; without this grant
    // every decision would be a denial.
    policy.grants = {{"organization.viewer", {"incidents.read"}}};
    auto service = access::Service::New(store.get(), policy, &random, clock.get());
    if (!service) abort();
    access_service = std::make_unique<access::Service>(std::move(*service));
    if (!access_service->Seed(ctx)) abort();

    // BM_SignIn sends this same password; if the two literals differ, every sign-in fails.
    auto hash = auth::HashPasswordWithRandom("bench password 12", &random);
    if (!hash) abort();
    // Fill writes this ID into each session row, and BM_SignIn signs in with this username.
    auth::User user{"user-bench01",
                    "bench",
                    "bench@example.com",
                    "Bench",
                    "active",
                    base::Time::Unix(kNow, 0),
                    base::Time::Unix(kNow, 0),
                    false};
    if (!store->CreateUser(ctx, user, *hash)) abort();
    Fill();
  }

  ~World() {
    // Both services were given raw pointers to the store and the clock, so they go first. The
    // store goes before its directory is removed.
    access_service.reset();
    auth.reset();
    store.reset();
    // With an error code remove_all reports failure without throwing, which in a destructor would
    // end the process.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void Exec(base::SqliteDb& db, const std::string& sql) {
    if (!db.Exec(sql)) abort();
  }

  // Bulk rows go in through one transaction on a separate connection.
  void Fill() {
    auto db = base::SqliteDb::Open(dir + "/control.sqlite");
    if (!db) abort();
    // Outside a transaction SQLite would commit each of the 100000 inserts on its own, which would
    // make setup very slow.
    auto tx = db->BeginImmediate();
    if (!tx) abort();
    auto insert = db->Prepare(
        "INSERT INTO hkt_auth_sessions(token_hash,user_id,created_at,expires_at,last_seen_at) "
        "VALUES(?,'user-bench01',?,?,?)");
    if (!insert) abort();
    for (int i = 0; i < kSessions; ++i) {
      base::Sha256Digest digest = base::Sha256(SessionToken(i));
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert->Reset();
      if (!insert->BindBlob(1, std::span<const uint8_t>(digest)) || !insert->BindInt64(2, kNow) ||
          !insert->BindInt64(3, kNow + 86400) || !insert->BindInt64(4, kNow) || !insert->Run()) {
        abort();
      }
    }
    Exec(*db, "INSERT INTO hkt_organizations(id,slug,name,personal,created_at) VALUES('" +
                  std::string(kOrg) + "','bench','Bench',0,1)");
    // These counts must include each Arg registered for BM_Authorize.
    for (int n : {1, 10, 100}) {
      const std::string user = BindingUser(n);
      Exec(*db,
           "INSERT INTO hkt_users(id,username,username_normalized,email,email_normalized,"
           "display_name,status,created_at,updated_at) VALUES('" +
               user + "','" + user + "','" + user + "','" + user + "@x','" + user +
               "@x','B','active',1,1)");
      // There is no column list here, so the values must follow the order of the table's columns.
      Exec(*db, "INSERT INTO hkt_organization_memberships VALUES('" + std::string(kOrg) + "','" +
                    user + "','active',1)");
      // n bindings on n projects; only the last (largest ID) covers the
      // project asked for, so every binding is examined.
      for (int i = 0; i < n; ++i) {
        char id[64], project[64];
        // Padding makes text order equal to number order: binding-10-0009 sorts after
        // binding-10-0008, while an unpadded 10 would sort before 9. That is what makes the last
        // row the largest ID.
        snprintf(id, sizeof id, "binding-%d-%04d", n, i);
        snprintf(project, sizeof project, "project-%04d", i);
        Exec(*db, std::string("INSERT INTO hkt_access_bindings(id,organization_id,subject_kind,"
                              "subject_id,role_name,project_id,granted_by_user_id,granted_at) "
                              "VALUES('") +
                      id + "','" + kOrg + "','user','" + user + "','organization.viewer','" +
                      project + "','" + user + "',1)");
      }
    }
    if (!tx->Commit()) abort();
  }

  base::Context ctx;
  std::string dir;
  base::SystemRandom random;
  std::unique_ptr<authsqlite::Store> store;
  std::unique_ptr<base::FakeClock> clock;
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<access::Service> access_service;
};

// A function-local object, not a leaked pointer: its destructor runs at exit
// and removes the temporary directory.
World& TheWorld() {
  // Initialization of a local static is thread-safe: when several benchmark threads arrive at
  // once, one builds the database and the others wait.
  static World world;
  return world;
}

// Collects per-operation latencies of one benchmark thread.
class Latencies {
 public:
  void Add(std::chrono::steady_clock::duration d) {
    samples_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  // Sorts the samples in place and takes the one at 99 percent of the count: index 198 of 200.
  // With the four samples of a sign-in thread it is index 3, the slowest.
  void Report(benchmark::State& state) {
    // An empty set has no percentile, and the index below would underflow.
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    double p99 = samples_[std::min(samples_.size() - 1, samples_.size() * 99 / 100)];
    // The library adds up the counters of all threads; kAvgThreads divides by their number. The
    // figure is thus the mean of the threads' own p99 values, not the p99 of all samples together.
    state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
  }

 private:
  std::vector<double> samples_;
};

void BM_SessionResolution(benchmark::State& state) {
  World& w = TheWorld();
  Latencies latencies;
  // The fixed start makes the sequence repeatable; each thread walks the same one.
  uint64_t i = 12345;
  for (auto _ : state) {
    // The multiplication is meant to wrap modulo 2^64, which is defined for unsigned integers.
    i = i * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat with short periods, so the upper 31 are used; they
    // also fit an int. The remainder always names a stored session.
    std::string token = SessionToken(static_cast<int>((i >> 33) % kSessions));
    // The token is formatted before the clock starts, so the latency covers only the lookup,
    // though the items per second include both.
    auto start = std::chrono::steady_clock::now();
    auto principal = w.auth->Session(w.ctx, token);
    latencies.Add(std::chrono::steady_clock::now() - start);
    if (!principal) state.SkipWithError(principal.error().message().c_str());
    benchmark::DoNotOptimize(principal);
  }
  latencies.Report(state);
}
BENCHMARK(BM_SessionResolution)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_Authorize(benchmark::State& state) {
  World& w = TheWorld();
  const int n = static_cast<int>(state.range(0));
  const std::string user = BindingUser(n);
  char project[64];
  // Fill numbers projects from zero, so this is the one covered by the user's last binding:
  // project-0009 for n = 10.
  snprintf(project, sizeof project, "project-%04d", n - 1);
  const access::Scope scope{kOrg, project};
  Latencies latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto decision = w.access_service->Authorize(w.ctx, user, scope, "incidents.read");
    latencies.Add(std::chrono::steady_clock::now() - start);
    // A denial also counts as an error, since it would time a different outcome from the one
    // intended.
    if (!decision || !decision->allowed) state.SkipWithError("not allowed");
  }
  latencies.Report(state);
}
BENCHMARK(BM_Authorize)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

void BM_SignIn(benchmark::State& state) {
  World& w = TheWorld();
  Latencies latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto signed_in = w.auth->Authenticate(w.ctx, "bench", "bench password 12", base::kHour);
    latencies.Add(std::chrono::steady_clock::now() - start);
    if (!signed_in) state.SkipWithError(signed_in.error().message().c_str());
  }
  latencies.Report(state);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Every thread reports the same process-wide value; averaging gives it back once, where a sum
  // over 8 threads would show 8 times as much. The gate counters below rely on the same.
  state.counters["peak_rss_mib"] =
      benchmark::Counter(usage.ru_maxrss / 1024.0, benchmark::Counter::kAvgThreads);
  state.counters["gate_slots"] =
      benchmark::Counter(auth::DerivationGate::Default().slots(), benchmark::Counter::kAvgThreads);
  state.counters["gate_peak"] =
      benchmark::Counter(auth::DerivationGate::Default().peak(), benchmark::Counter::kAvgThreads);
}
// The count applies to each thread, so 8 threads make 32 sign-ins; password derivation is slow by
// design.
BENCHMARK(BM_SignIn)->Threads(1)->Threads(8)->Iterations(4)->UseRealTime();

}  // namespace
}  // namespace skelmir
