// Clock: where code reads "now". Production code takes a `const Clock&` so
// tests can substitute a FakeClock.
//
// All clocks here are safe to use from several threads at once.
#ifndef SKELMIR_BASE_CLOCK_H_
#define SKELMIR_BASE_CLOCK_H_

#include <mutex>

#include "base/duration.h"
#include "base/time.h"

namespace skelmir::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant, in UTC (offset 0).
  virtual Time Now() const = 0;
};

// The real wall clock (CLOCK_REALTIME) in UTC.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

// A process-wide SystemClock instance.
const Clock& RealClock();

// A clock that only moves when told to. Now() returns the set time
// unchanged (the offset is kept as given).
class FakeClock final : public Clock {
 public:
  // Starts at `start` (the zero time by default).
  explicit FakeClock(Time start = Time());

  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_CLOCK_H_
