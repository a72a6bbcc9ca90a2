/*
 * Checks the real clock against system_clock and the fake one by moving it by hand.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace skelmir::base {
namespace {

TEST(ClockTest, SystemClockReadsRealTimeInUtc) {
  // Two readings around the call bound it, so no tolerance is needed.
  Time before = Time::FromChrono(std::chrono::system_clock::now());
  Time now = RealClock().Now();
  Time after = Time::FromChrono(std::chrono::system_clock::now());
  EXPECT_FALSE(now.Before(before));
  EXPECT_FALSE(now.After(after));
  EXPECT_EQ(now.offset_minutes(), 0);
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(Time::Unix(100, 0));
  const Clock& c = clock;
  EXPECT_EQ(c.Now(), Time::Unix(100, 0));
  // 1500 ms carries into the seconds: 100 s becomes 101 s and 500,000,000 ns.
  clock.Advance(1500 * kMillisecond);
  EXPECT_EQ(c.Now(), Time::Unix(101, 500'000'000));
  clock.Set(Time::Unix(5, 0).WithOffset(60));
  EXPECT_EQ(c.Now(), Time::Unix(5, 0).WithOffset(60));
  EXPECT_TRUE(FakeClock().Now().IsZero());
}

}  // namespace
}  // namespace skelmir::base
