// Live refresh and observed-query sharing: the cost of one publication with
// 256 subscribers in the hub (8 in the publishing organization) against an
// uncontended lock plus eight wake-up flags, the floor of any publication;
// and 100 concurrent viewers of one key, counting builds (one is the goal)
// and comparing the wall time with that of the single build.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "httpserver/observed_materializer.h"
#include "httpserver/refresh_hub.h"

namespace skelmir::httpserver {
namespace {

void BM_PublishWith256Subscribers(benchmark::State& state) {
  RefreshHub hub;
  std::vector<RefreshSubscription> subs;
  for (int org = 0; org < 32; ++org) {
    for (int i = 0; i < 8; ++i) {
      subs.push_back(std::move(*hub.Subscribe("org_" + std::to_string(org),
                                              std::vector<std::string>{"logs", "incidents"})));
    }
  }
  for (auto _ : state) {
    hub.Publish("org_7", "logs");
    // Readers take the wake-ups now and then, so publications do not all
    // find them pending.
    if ((state.iterations() & 7) == 0) {
      for (int i = 56; i < 64; ++i) subs[i].updates->TryTake();
    }
  }
  constexpr int kOps = 1000000;
  auto timed = [](auto&& op) {
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kOps; ++n) op();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kOps;
  };
  double publish_ns = timed([&] { hub.Publish("org_7", "logs"); });
  std::mutex mu;
  std::atomic<bool> flags[8];
  double floor_ns = timed([&] {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& f : flags) f.store(true, std::memory_order_relaxed);
  });
  state.counters["publish_ns"] = publish_ns;
  state.counters["floor_ns"] = floor_ns;
  state.counters["ratio_to_floor"] = publish_ns / floor_ns;
}
BENCHMARK(BM_PublishWith256Subscribers);

void BM_HundredViewersOneKey(benchmark::State& state) {
  constexpr auto kBuildTime = std::chrono::milliseconds(20);
  int64_t builds_total = 0;
  double wall_ns = 0;
  for (auto _ : state) {
    ObservedMaterializer m(30 * base::kSecond);
    std::atomic<int> builds{0};
    auto build = [&](const base::Context&) -> base::Result<query::Result> {
      ++builds;
      std::this_thread::sleep_for(kBuildTime);
      return query::Result{};
    };
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> viewers;
    for (int i = 0; i < 100; ++i) {
      viewers.emplace_back([&] { (void)m.Query(base::Context::Background(), "k", "org_a", "logs", build); });
    }
    for (auto& t : viewers) t.join();
    wall_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    builds_total += builds;
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["builds_per_round"] = static_cast<double>(builds_total) / iterations;
  state.counters["ratio_to_one_build"] =
      wall_ns / iterations / std::chrono::duration<double, std::nano>(kBuildTime).count();
}
BENCHMARK(BM_HundredViewersOneKey)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace skelmir::httpserver
