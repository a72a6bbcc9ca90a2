// Timing for the few tests that only time can show: a bound set against a
// reference timed in the same run, each side the fastest of a few tries, so
// that a pause of a loaded machine during one try decides nothing.
#ifndef SKELMIR_TESTUTIL_TIMING_H_
#define SKELMIR_TESTUTIL_TIMING_H_

#include <chrono>
#include <functional>

namespace skelmir::testutil {

// The shortest of `tries` timings of `fn`.
std::chrono::steady_clock::duration Fastest(int tries, const std::function<void()>& fn);

}  // namespace skelmir::testutil

#endif  // SKELMIR_TESTUTIL_TIMING_H_
