#include "cmd/periodic.h"

#include <chrono>

namespace skelmir::cmd {

void RunEvery(const base::Context& ctx, base::Duration period, const std::function<void()>& run) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::nanoseconds(period > 0 ? period : 1);
  auto next = Clock::now() + step;
  while (!ctx.Done()) {
    run();
    const auto now = Clock::now();
    if (now >= next) {
      // Missed ticks collapse into one that is due now; the rate stays.
      next += step * ((now - next) / step + 1);
      continue;
    }
    if (ctx.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count())) {
      return;
    }
    next += step;
  }
}

}  // namespace skelmir::cmd
