#include "base/memory.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace skelmir::base {
namespace {

TEST(BurstReleaseTest, ReleasesOnceQuietAfterEnoughWork) {
  BurstRelease release(100);
  release.Started();
  release.Handled(150);
  EXPECT_FALSE(release.Tick());  // still running
  release.Ended();
  EXPECT_TRUE(release.Tick());  // quiet since the last tick
  EXPECT_FALSE(release.Tick());  // nothing handled since

  // Work that starts and ends between two ticks keeps the stream busy.
  release.Started();
  release.Handled(150);
  release.Ended();
  EXPECT_FALSE(release.Tick());
  EXPECT_TRUE(release.Tick());

  // Too little work is not worth a release.
  release.Started();
  release.Handled(10);
  release.Ended();
  EXPECT_FALSE(release.Tick());
  EXPECT_FALSE(release.Tick());
}

// Requests on many threads, a ticker and the release of the shared JSON
// parsers all at once: every document still reads right, and the stream
// releases once it has gone quiet.
TEST(BurstReleaseTest, ConcurrentWorkTicksAndReleases) {
  BurstRelease release(1);
  std::string big = "[";
  for (int i = 0; i < 40000; ++i) big += (i == 0 ? "" : ",") + std::to_string(i);
  big += "]";
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread ticker([&] {
    while (!done.load()) {
      release.Tick();
      ReleaseFreeMemory();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        release.Started();
        auto doc = JsonDocument::Parse(big);
        if (!doc || doc->root().ArraySize().value_or(0) != 40000) ++wrong;
        release.Handled(static_cast<int64_t>(big.size()));
        release.Ended();
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  ticker.join();
  EXPECT_EQ(wrong.load(), 0);
  release.Started();
  release.Handled(1);
  release.Ended();
  release.Tick();
  EXPECT_TRUE(release.Tick());
}

}  // namespace
}  // namespace skelmir::base
