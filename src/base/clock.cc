/*
 * Answers Now() from the system's wall clock or from a stored time that changes only under a
 * mutex.
 */
#include "base/clock.h"

#include <time.h>

namespace skelmir::base {

Time SystemClock::Now() const {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::Unix(ts.tv_sec, ts.tv_nsec);
}

const Clock& RealClock() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const SystemClock* clock = new SystemClock();
  return *clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace skelmir::base
