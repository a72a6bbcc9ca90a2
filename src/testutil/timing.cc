/*
 * Runs a function repeatedly and returns its shortest time; with tries at zero or below, it
 * returns duration::max() without calling fn.
 */
#include "testutil/timing.h"

#include <algorithm>

namespace skelmir::testutil {

std::chrono::steady_clock::duration Fastest(int tries, const std::function<void()>& fn) {
  auto best = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < tries; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::steady_clock::now() - start);
  }
  return best;
}

}  // namespace skelmir::testutil
