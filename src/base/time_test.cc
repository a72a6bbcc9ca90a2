/*
 * Checks Time against fixed texts and numbers, so the expected values do not depend on the current
 * time or the local zone. The tests build an instant with Time::Unix or Time::Date, often from
 * kMay1, and read it back through the formatters, the civil fields or arithmetic. The parser tests
 * go the other way, from text to fields or to an exact error message. The tests share no mutable
 * state and can run in any order.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace skelmir::base {
namespace {

// 2024-05-01T10:00:00Z, a Wednesday.
constexpr int64_t kMay1 = 1714557600;

// Folds a Result into one string: the text on success, "error: " plus the message on failure. Rows
// that must fail, such as year 10000, can then share a table with rows that succeed.
std::string Rfc(Time t) {
  Result<std::string> s = t.FormatRFC3339Nano();
  return s.has_value() ? *s : "error: " + s.error().message();
}

TEST(TimeTest, ZeroTimeIsYearOneAndEpochIsSet) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(Rfc(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.GetWeekday(), Weekday::kMonday);
  // The zero time is 6.2e10 seconds before the epoch, or 6.2e19 nanoseconds, past the int64 limit
  // of about 9.2e18, so this fails. In milliseconds it is 6.2e13 and fits.
  EXPECT_FALSE(zero.UnixNano().has_value());
  EXPECT_EQ(zero.UnixMilli().value(), -62135596800000);

  Time epoch = Time::Unix(0, 0);
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_EQ(Rfc(epoch), "1970-01-01T00:00:00Z");
  EXPECT_EQ(epoch.UnixNano().value(), 0);
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // The zero instant seen through an offset is still the zero time.
  EXPECT_TRUE(zero.WithOffset(60).IsZero());
}

TEST(TimeTest, UnixConstructorsNormalise) {
  EXPECT_EQ(Rfc(Time::Unix(0, -1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Rfc(Time::Unix(1, 1'500'000'000)), "1970-01-01T00:00:02.5Z");
  EXPECT_EQ(Rfc(Time::UnixMilli(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Rfc(Time::UnixNano(kMay1 * 1'000'000'000 + 7)), "2024-05-01T10:00:00.000000007Z");
  EXPECT_EQ(Time::Unix(-1, 0).Unix(), -1);
  EXPECT_EQ(Time::Unix(-1, 5).Nanosecond(), 5);
  EXPECT_EQ(Time::Unix(kMay1, 250'000'000).UnixMilli().value(), kMay1 * 1000 + 250);
  // Extremes saturate rather than wrap.
  EXPECT_TRUE(Time::Unix(INT64_MAX, 0).After(Time::Unix(kMay1, 0)));
  EXPECT_TRUE(Time::Unix(INT64_MIN, 0).Before(Time()));
}

TEST(TimeTest, FormatRFC3339Nano) {
  struct Case {
    Time t;
    const char* want;
  };
  // The offset shifts the printed clock and can carry the date: 10:00Z at +14:00 is 24:00, printed
  // as 00:00 on May 2. The last row carries the year the same way, from 9999-12-31T23:00Z to
  // 10000-01-01T01:00+02:00, so a representable instant still fails to format.
  const Case kCases[] = {
      {Time::Unix(kMay1, 0), "2024-05-01T10:00:00Z"},
      {Time::Unix(kMay1, 500'000'000), "2024-05-01T10:00:00.5Z"},
      {Time::Unix(kMay1, 1), "2024-05-01T10:00:00.000000001Z"},
      {Time::Unix(kMay1, 123'456'780), "2024-05-01T10:00:00.12345678Z"},
      {Time::Unix(kMay1, 0).WithOffset(120), "2024-05-01T12:00:00+02:00"},
      {Time::Unix(kMay1, 0).WithOffset(-330), "2024-05-01T04:30:00-05:30"},
      {Time::Unix(kMay1, 0).WithOffset(-600), "2024-05-01T00:00:00-10:00"},
      {Time::Unix(kMay1, 0).WithOffset(14 * 60), "2024-05-02T00:00:00+14:00"},
      {Time::Date(0, 1, 1, 0, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {Time::Date(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time::Date(10000, 1, 1, 0, 0, 0, 0), "error: year outside of range [0,9999]"},
      {Time::Date(-1, 12, 31, 0, 0, 0, 0), "error: year outside of range [0,9999]"},
      // The year is checked where the time is presented.
      {Time::Date(9999, 12, 31, 23, 0, 0, 0).WithOffset(120),
       "error: year outside of range [0,9999]"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Rfc(c.t), c.want);
  // One nanosecond short of the next second still prints second 00: the fraction is cut, never
  // rounded up.
  EXPECT_EQ(Time::Unix(kMay1, 999'999'999).FormatRFC3339().value(), "2024-05-01T10:00:00Z");
}

TEST(TimeTest, FixedFormats) {
  Time t = Time::Unix(kMay1, 500'000'000).WithOffset(120);
  EXPECT_EQ(t.FormatStorage(), "2024-05-01T10:00:00.500000000Z");
  EXPECT_EQ(Time().FormatStorage(), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(Time::Date(2006, 1, 2, 15, 4, 5, 0).FormatPage(), "2006-01-02 15:04:05 UTC");
  EXPECT_EQ(t.FormatPage(), "2024-05-01 10:00:00 UTC");
  EXPECT_EQ(Time::Unix(1, 0).FormatHTTPDate(), "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_EQ(Time::Unix(784111777, 0).WithOffset(-300).FormatHTTPDate(),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(Time::Date(-1, 1, 1, 0, 0, 0, 0).FormatStorage(), "-0001-01-01T00:00:00.000000000Z");

  // Storage texts order like their instants.
  std::vector<Time> times = {Time::Unix(kMay1, 1),
                             Time::Unix(kMay1, 0),
                             Time::Unix(kMay1 - 1, 999'999'999),
                             Time::Unix(kMay1, 0).WithOffset(-720),
                             Time::Unix(0, 0),
                             Time(),
                             Time::Date(9999, 12, 31, 23, 59, 59, 999'999'999)};
  // Sorts the instants and the texts separately and expects the same sequence. Fixed nine-digit
  // fractions make this work: with trimmed ones "10:00:00.5Z" would sort before "10:00:00Z", as
  // '.' is below 'Z' in ASCII. The two entries for the same instant give the same text, so it does
  // not matter which of them std::sort puts first.
  std::vector<std::string> texts;
  for (Time x : times) texts.push_back(x.FormatStorage());
  std::sort(times.begin(), times.end(), [](Time a, Time b) { return a.Before(b); });
  std::sort(texts.begin(), texts.end());
  for (size_t i = 0; i < times.size(); i++) EXPECT_EQ(times[i].FormatStorage(), texts[i]);
}

TEST(ParseRFC3339Test, Accepts) {
  struct Case {
    const char* text;
    int64_t unix;
    int nanos;
    int offset;
  };
  // Digits past the ninth are dropped, not rounded, so .9999999999 stays at 999999999 ns and does
  // not move to the next second. In the +23:59 row, 00:30 on May 1 minus 23:59 is 00:31 on April
  // 30 in UTC. Year 0 is a leap year, hence it starts 366 days, or 31622400 s, before year 1.
  const Case kCases[] = {
      {"2024-05-01T10:00:00Z", kMay1, 0, 0},
      {"2024-05-01T10:00:00.5Z", kMay1, 500'000'000, 0},
      {"2024-05-01T10:00:00.000000001Z", kMay1, 1, 0},
      {"2024-05-01T10:00:00.1234567891234Z", kMay1, 123'456'789, 0},
      {"2024-05-01T10:00:00.9999999999Z", kMay1, 999'999'999, 0},
      {"2024-05-01T12:00:00+02:00", kMay1, 0, 120},
      {"2024-05-01T04:30:00.25-05:30", kMay1, 250'000'000, -330},
      {"2024-05-01T10:00:00+00:00", kMay1, 0, 0},
      {"2024-05-01T00:30:00+23:59", kMay1 - 10 * 3600 + 1800 - (23 * 3600 + 59 * 60), 0, 1439},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
  };
  for (const Case& c : kCases) {
    Result<Time> got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->Unix(), c.unix) << c.text;
    EXPECT_EQ(got->Nanosecond(), c.nanos) << c.text;
    EXPECT_EQ(got->offset_minutes(), c.offset) << c.text;
  }
  // Writing then reading gives back the same value, offset included.
  for (Time t : {Time::Unix(kMay1, 123'000'000).WithOffset(-330), Time(),
                 Time::Date(9999, 12, 31, 23, 59, 59, 1, 90)}) {
    // operator== also compares the offset, which the RFC 3339 text carries. The storage text is in
    // UTC and loses it, so the check below can ask only for the same instant: -05:30 comes back as
    // offset 0.
    EXPECT_EQ(ParseRFC3339(*t.FormatRFC3339Nano()).value(), t) << Rfc(t);
    EXPECT_TRUE(ParseRFC3339(t.FormatStorage()).value().Equal(t)) << Rfc(t);
  }
}

TEST(ParseRFC3339Test, RefusesWithMessage) {
  // The shared middle of the syntax errors. Before it stands the whole input, after it the unread
  // rest and the layout piece expected there: for "2024/05/01T10:00:00Z" the year has been
  // consumed, so the rest starts at the first slash and the piece is "-".
  const std::string as = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  struct Case {
    std::string text;
    std::string message;
  };
  // Three kinds of failure: a layout mismatch, extra text after a complete time, and a well-formed
  // field outside its range. A "." without digits or a "," does not start a fraction, so it is
  // reported as a bad zone. A line feed shows up as \x0a in the message, which keeps it on one
  // line.
  const Case kCases[] = {
      {"", "parsing time \"\"" + as + "\"\" as \"2006\""},
      {"24-05-01T10:00:00Z",
       "parsing time \"24-05-01T10:00:00Z\"" + as + "\"24-05-01T10:00:00Z\" as \"2006\""},
      {"2024/05/01T10:00:00Z",
       "parsing time \"2024/05/01T10:00:00Z\"" + as + "\"/05/01T10:00:00Z\" as \"-\""},
      {"2024-5-01T10:00:00Z",
       "parsing time \"2024-5-01T10:00:00Z\"" + as + "\"5-01T10:00:00Z\" as \"01\""},
      {"2024-05-01t10:00:00Z",
       "parsing time \"2024-05-01t10:00:00Z\"" + as + "\"t10:00:00Z\" as \"T\""},
      {"2024-05-01 10:00:00Z",
       "parsing time \"2024-05-01 10:00:00Z\"" + as + "\" 10:00:00Z\" as \"T\""},
      {"2024-05-01T1:00:00Z",
       "parsing time \"2024-05-01T1:00:00Z\"" + as + "\"1:00:00Z\" as \"15\""},
      {"2024-05-01T10:00:00z",
       "parsing time \"2024-05-01T10:00:00z\"" + as + "\"z\" as \"Z07:00\""},
      {"2024-05-01T10:00:00", "parsing time \"2024-05-01T10:00:00\"" + as + "\"\" as \"Z07:00\""},
      {"2024-05-01T10:00:00.Z",
       "parsing time \"2024-05-01T10:00:00.Z\"" + as + "\".Z\" as \"Z07:00\""},
      {"2024-05-01T10:00:00,5Z",
       "parsing time \"2024-05-01T10:00:00,5Z\"" + as + "\",5Z\" as \"Z07:00\""},
      {"2024-05-01T10:00:00+0200",
       "parsing time \"2024-05-01T10:00:00+0200\"" + as + "\"+0200\" as \"Z07:00\""},
      {"2024-05-01T10:00:00Zjunk",
       "parsing time \"2024-05-01T10:00:00Zjunk\": extra text: \"junk\""},
      {"2024-05-01T10:00:00+02:00\n",
       "parsing time \"2024-05-01T10:00:00+02:00\\x0a\": extra text: \"\\x0a\""},
      {"2024-13-01T00:00:00Z", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2024-00-01T00:00:00Z", "parsing time \"2024-00-01T00:00:00Z\": month out of range"},
      {"2024-01-00T00:00:00Z", "parsing time \"2024-01-00T00:00:00Z\": day out of range"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"1900-02-29T00:00:00Z", "parsing time \"1900-02-29T00:00:00Z\": day out of range"},
      {"2024-04-31T00:00:00Z", "parsing time \"2024-04-31T00:00:00Z\": day out of range"},
      {"2024-01-01T24:00:00Z", "parsing time \"2024-01-01T24:00:00Z\": hour out of range"},
      {"2024-01-01T10:60:00Z", "parsing time \"2024-01-01T10:60:00Z\": minute out of range"},
      {"2024-01-01T10:00:60Z", "parsing time \"2024-01-01T10:00:60Z\": second out of range"},
      {"2024-01-01T10:00:00+24:00",
       "parsing time \"2024-01-01T10:00:00+24:00\": time zone offset hour out of range"},
      {"2024-01-01T10:00:00-01:60",
       "parsing time \"2024-01-01T10:00:00-01:60\": time zone offset minute out of range"},
  };
  for (const Case& c : kCases) {
    Result<Time> got = ParseRFC3339(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(TimeTest, CivilFields) {
  struct Case {
    Time t;
    int64_t year;
    int month, day, hour, minute, second;
    Weekday weekday;
    int year_day;
  };
  // Days of the year count from 1: May 1 of a leap year is 31+29+31+30+1 = 122, and 11 hours off
  // 10:00Z land on the evening before, day 121. One second before the zero time is the last day of
  // leap year 0, day 366. The calendar repeats every 400 years, a whole number of weeks, so
  // -400-03-01 is a Wednesday like 2000-03-01.
  const Case kCases[] = {
      {Time::Unix(kMay1, 0), 2024, 5, 1, 10, 0, 0, Weekday::kWednesday, 122},
      {Time::Unix(kMay1, 0).WithOffset(-660), 2024, 4, 30, 23, 0, 0, Weekday::kTuesday, 121},
      {Time::Date(2024, 12, 31, 23, 59, 59, 0), 2024, 12, 31, 23, 59, 59, Weekday::kTuesday, 366},
      {Time::Date(2023, 12, 31, 0, 0, 0, 0), 2023, 12, 31, 0, 0, 0, Weekday::kSunday, 365},
      {Time::Unix(-1, 0), 1969, 12, 31, 23, 59, 59, Weekday::kWednesday, 365},
      {Time(), 1, 1, 1, 0, 0, 0, Weekday::kMonday, 1},
      {Time::Unix(-62135596801, 0), 0, 12, 31, 23, 59, 59, Weekday::kSunday, 366},
      {Time::Date(-400, 3, 1, 0, 0, 0, 0), -400, 3, 1, 0, 0, 0, Weekday::kWednesday, 61},
      {Time::Date(2000, 2, 29, 12, 0, 0, 0), 2000, 2, 29, 12, 0, 0, Weekday::kTuesday, 60},
  };
  for (const Case& c : kCases) {
    CivilTime civil = c.t.Civil();
    SCOPED_TRACE(c.t.FormatStorage());
    EXPECT_EQ(civil.year, c.year);
    EXPECT_EQ(civil.month, c.month);
    EXPECT_EQ(civil.day, c.day);
    EXPECT_EQ(civil.hour, c.hour);
    EXPECT_EQ(civil.minute, c.minute);
    EXPECT_EQ(civil.second, c.second);
    EXPECT_EQ(civil.weekday, c.weekday);
    EXPECT_EQ(civil.year_day, c.year_day);
  }
  EXPECT_EQ(DaysIn(2024, 2), 29);
  EXPECT_EQ(DaysIn(1900, 2), 28);
  EXPECT_EQ(DaysIn(2000, 2), 29);
  EXPECT_EQ(DaysIn(2023, 4), 30);
  EXPECT_EQ(WeekdayShortName(Weekday::kSaturday), "Sat");
  EXPECT_EQ(MonthShortName(12), "Dec");
}

TEST(TimeTest, DateNormalisesFields) {
  EXPECT_EQ(Time::Date(2024, 13, 1, 0, 0, 0, 0), Time::Date(2025, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2024, 0, 1, 0, 0, 0, 0), Time::Date(2023, 12, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, 0, 0, 0), Time::Date(2024, 2, 29, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2024, 1, 1, 25, 0, 0, 0), Time::Date(2024, 1, 2, 1, 0, 0, 0));
  EXPECT_EQ(Time::Date(2024, 1, 1, 0, 0, 0, -1), Time::Date(2023, 12, 31, 23, 59, 59, 999'999'999));
  EXPECT_EQ(Rfc(Time::Date(2024, 5, 1, 12, 0, 0, 0, 120)), "2024-05-01T12:00:00+02:00");
  EXPECT_TRUE(Time::Date(2024, 5, 1, 12, 0, 0, 0, 120).Equal(Time::Unix(kMay1, 0)));
}

TEST(TimeTest, ArithmeticAndComparison) {
  Time a = Time::Unix(kMay1, 0);
  Time b = a.Add(1500 * kMillisecond);
  EXPECT_EQ(b.Sub(a), 1500 * kMillisecond);
  EXPECT_EQ(a.Sub(b), -1500 * kMillisecond);
  EXPECT_EQ(Rfc(a.Add(-kHour - 1)), "2024-05-01T08:59:59.999999999Z");
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(a.Compare(a), 0);
  // Same instant in two offsets: Equal, but not the same value.
  Time shifted = a.WithOffset(120);
  EXPECT_TRUE(shifted.Equal(a));
  EXPECT_NE(shifted, a);
  EXPECT_EQ(shifted.UTC(), a);
  EXPECT_EQ(a.Add(kHour).offset_minutes(), 0);
  EXPECT_EQ(shifted.Add(kHour).offset_minutes(), 120);
  // Sub saturates instead of wrapping.
  Time far = Time::Date(9999, 1, 1, 0, 0, 0, 0);
  // The gap of 9998 years is about 3.2e20 ns, more than a Duration can hold, so the result is
  // pinned to the end that matches its sign.
  EXPECT_EQ(Time().Sub(far), kMinDuration);
  EXPECT_EQ(far.Sub(Time()), kMaxDuration);
  EXPECT_EQ(Time::Unix(INT64_MAX, 0).Add(kMaxDuration).Compare(Time::Unix(INT64_MAX, 0)), 0);
  // Offsets beyond a day are clamped.
  EXPECT_EQ(a.WithOffset(5000).offset_minutes(), 24 * 60 - 1);
}

// Covers both bucket origins. They lie 62135596800 s apart, which leaves 60 s when divided by 420,
// so the two 7-minute grids share no boundary and the last check would hold for other instants
// too.
TEST(TimeTest, Truncate) {
  struct Case {
    Time t;
    Duration d;
    const char* want;
  };
  const Time wed = Time::Date(2024, 5, 1, 15, 4, 5, 123);
  // Truncation floors the distance from year 1. 10:45 at +05:30 is 05:15Z, which floors to 05:00Z
  // and shows as 10:30, so hour buckets need not start on a local hour. Half a second before year
  // 1 floors to one whole second before it; rounding toward zero would give 0001-01-01T00:00:00Z
  // instead.
  const Case kCases[] = {
      {wed, kSecond, "2024-05-01T15:04:05Z"},
      {wed, 15 * kMinute, "2024-05-01T15:00:00Z"},
      {wed, kHour, "2024-05-01T15:00:00Z"},
      {wed, 24 * kHour, "2024-05-01T00:00:00Z"},
      // Counted from year 1, a Monday: weeks start on Mondays.
      {wed, 7 * 24 * kHour, "2024-04-29T00:00:00Z"},
      {wed, 0, "2024-05-01T15:04:05.000000123Z"},
      {wed, -kSecond, "2024-05-01T15:04:05.000000123Z"},
      // Buckets are counted on the instant; the offset is kept for display.
      {Time::Date(2024, 5, 1, 10, 45, 0, 0, 330), kHour, "2024-05-01T10:30:00+05:30"},
      // Before year 1 the result still rounds down.
      {Time::Date(0, 12, 31, 23, 59, 59, 500'000'000), kSecond, "0000-12-31T23:59:59Z"},
      {Time::Date(0, 12, 31, 23, 59, 59, 0), kMinute, "0000-12-31T23:59:00Z"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Rfc(c.t.Truncate(c.d)), c.want) << Rfc(c.t);

  // From the epoch (a Thursday), week buckets start on Thursdays.
  EXPECT_EQ(Rfc(wed.TruncateFromEpoch(7 * 24 * kHour)), "2024-04-25T00:00:00Z");
  EXPECT_EQ(Rfc(wed.TruncateFromEpoch(kHour)), "2024-05-01T15:00:00Z");
  EXPECT_EQ(Rfc(Time::Unix(-1, 5).TruncateFromEpoch(kSecond)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Rfc(Time::Unix(-1, 5).TruncateFromEpoch(10 * kSecond)), "1969-12-31T23:59:50Z");
  // A bucket that does not divide a day differs between the two origins.
  EXPECT_NE(wed.Truncate(7 * kMinute), wed.TruncateFromEpoch(7 * kMinute));
}

TEST(TimeTest, ChronoRoundTrip) {
  Time t = Time::Unix(kMay1, 123'456'789);
  // Exact equality needs a system_clock that ticks in nanoseconds, as in libstdc++; with
  // microsecond ticks the last 789 ns would be lost.
  EXPECT_EQ(Time::FromChrono(t.ToChrono()), t);
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(kMay1));
  EXPECT_EQ(Time::FromChrono(tp), Time::Unix(kMay1, 0));
  // Year 1 lies outside the roughly 292 years either side of 1970 that a 64-bit nanosecond clock
  // covers, so it saturates at the lower end.
  EXPECT_EQ(Time().ToChrono(), std::chrono::system_clock::time_point::min());
}

}  // namespace
}  // namespace skelmir::base
