/*
 * Runs tables of text and values through the parser and the formatter. One table lists accepted
 * spellings, another pairs refused ones with their exact messages, and the formatting table is
 * also parsed back to show that no value is lost in print. The tables include the ends of the
 * int64 range, where the negative side reaches one nanosecond further than the positive.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace skelmir::base {
namespace {

// Units may come in any order, as in "10.5s4m", and a leading sign covers the whole text, so
// "-2m3.4s" is minus 123.4 seconds.
TEST(ParseDurationTest, Accepts) {
  struct Case {
    const char* text;
    Duration want;
  };
  // The fraction of nineteen threes would truncate to one nanosecond under 20 minutes in exact
  // arithmetic, and rounding in double brings it to the full value. The 21-digit fraction has more
  // digits than the parser can accumulate, so its last two are read but ignored.
  const Case kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"0s", 0},
      {"5.0s", 5 * kSecond},
      {"5.6s", 5 * kSecond + 600 * kMillisecond},
      {"5.s", 5 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1.004s", 1 * kSecond + 4 * kMillisecond},
      {"100.00100s", 100 * kSecond + 1 * kMillisecond},
      {"10ns", 10},
      {"11us", 11 * kMicrosecond},
      {"12\u00b5s", 12 * kMicrosecond},
      {"12\u03bcs", 12 * kMicrosecond},
      {"13ms", 13 * kMillisecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {".5h", 30 * kMinute},
      {"1.h", kHour},
      {"1h30m", 90 * kMinute},
      {"10.5s4m", 4 * kMinute + 10 * kSecond + 500 * kMillisecond},
      {"-2m3.4s", -(2 * kMinute + 3 * kSecond + 400 * kMillisecond)},
      {"1h2m3s4ms5us6ns",
       kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      {"0.3333333333333333333h", 20 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372539827},
      {"9223372036854775807ns", kMaxDuration},
      {"9223372036854775.807us", kMaxDuration},
      {"9223372036s854ms775us807ns", kMaxDuration},
      {"-9223372036854775808ns", kMinDuration},
      {"-2562047h47m16.854775808s", kMinDuration},
  };
  for (const Case& c : kCases) {
    Result<Duration> got = ParseDuration(c.text);
    // Stops before *got is read from a failed result. The streamed message is evaluated only on
    // failure, so error() is not called on a success.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDurationTest, RefusesWithMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // 9223372036854775808 ns fits as a magnitude and fails only for want of a minus sign, while one
  // more fails with either sign. In "1h30" the first pair is valid, yet the message quotes the
  // whole text. A space counts as part of the unit, hence "h ".
  const Case kCases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {"1\u00b5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"1s\"", "time: unknown unit \"s\\\"\" in duration \"1s\\\"\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const Case& c : kCases) {
    Result<Duration> got = ParseDuration(c.text);
    // Here *got is evaluated only when the parse wrongly succeeded, so a value is there to print.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(FormatDurationTest, Table) {
  struct Case {
    Duration d;
    const char* want;
  };
  // One nanosecond past eight minutes needs all nine decimals, including the leading zeros,
  // whereas 1500 ns drops its two trailing ones. An exact hour still prints its zero minutes and
  // seconds.
  const Case kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200 * kMicrosecond, "2.2ms"},
      {12 * kMillisecond, "12ms"},
      {3300 * kMillisecond, "3.3s"},
      {kMinute, "1m0s"},
      {4 * kMinute + 5 * kSecond, "4m5s"},
      {4 * kMinute + 5001 * kMillisecond, "4m5.001s"},
      {kHour, "1h0m0s"},
      {90 * kMinute, "1h30m0s"},
      {5 * kHour + 6 * kMinute + 7001 * kMillisecond, "5h6m7.001s"},
      {8 * kMinute + 1, "8m0.000000001s"},
      {-kSecond, "-1s"},
      {-1500, "-1.5\u00b5s"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d;
    // Every printed form reads back to the same value.
    Result<Duration> back = ParseDuration(c.want);
    // Asserted so that the comparison below does not read a value from a failed parse.
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

TEST(DurationTest, Conversions) {
  EXPECT_DOUBLE_EQ(DurationSeconds(1500 * kMillisecond), 1.5);
  EXPECT_DOUBLE_EQ(DurationSeconds(-kMinute), -60.0);
  // Chrono converts both sides to a common unit before comparing, so nanoseconds and seconds can
  // be compared exactly.
  EXPECT_EQ(ToChrono(3 * kSecond), std::chrono::seconds(3));
  // The milliseconds convert implicitly to the nanoseconds that FromChrono takes, which loses
  // nothing because the target unit is finer.
  EXPECT_EQ(FromChrono(std::chrono::milliseconds(7)), 7 * kMillisecond);
}

}  // namespace
}  // namespace skelmir::base
