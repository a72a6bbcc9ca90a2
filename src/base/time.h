// Time: an instant with nanosecond resolution, plus the UTC offset (whole
// minutes) it is presented in.
//
// The zero value is 0001-01-01T00:00:00Z and is representable; it is the
// "unset" time (IsZero). The Unix epoch is an ordinary, set time. Instants
// are stored as seconds since 0001-01-01T00:00:00Z (int64) and nanoseconds,
// so every civil year from far before year 1 to far after 9999 fits.
//
// Comparisons (Before/After/Equal/Compare) look at the instant only; the
// offset only changes how the time is presented (civil fields, Format*).
// operator== compares instant AND offset, like copying a value would; use
// Equal() to ask "same instant?".
//
// Time is a small immutable value type; safe to share between threads.
#ifndef SKELMIR_BASE_TIME_H_
#define SKELMIR_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace skelmir::base {

// 0 = Sunday … 6 = Saturday.
enum class Weekday { kSunday = 0, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

// The wall-clock fields of a Time in its own offset.
struct CivilTime {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int nanosecond = 0;
  Weekday weekday = Weekday::kMonday;
  int year_day = 1;  // 1..366
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The instant `sec` seconds plus `nsec` nanoseconds after the Unix epoch,
  // in UTC. `nsec` outside [0, 1e9) is normalised into `sec`. Saturates at
  // the representable range.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t msec);
  static Time UnixNano(int64_t nsec);

  // The time with the given civil fields in the given offset. Fields out of
  // range are normalised the usual way (month 13 is January of the next
  // year, day 0 is the last day of the previous month, and so on).
  static Time Date(int64_t year, int month, int day, int hour, int minute, int second,
                   int64_t nanosecond, int offset_minutes = 0);

  static Time FromChrono(std::chrono::system_clock::time_point tp);
  // Saturates at the range of system_clock.
  std::chrono::system_clock::time_point ToChrono() const;

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Arithmetic; saturates instead of overflowing.
  Time Add(Duration d) const;
  // t - u; saturates at kMinDuration/kMaxDuration.
  Duration Sub(Time u) const;

  bool Before(Time u) const { return Compare(u) < 0; }
  bool After(Time u) const { return Compare(u) > 0; }
  bool Equal(Time u) const { return Compare(u) == 0; }
  // -1, 0 or +1 by instant.
  int Compare(Time u) const;
  friend bool operator==(const Time&, const Time&) = default;

  // The same instant presented in UTC / in the given offset. The offset
  // must lie strictly within ±24h; it is clamped otherwise.
  Time UTC() const { return WithOffset(0); }
  Time WithOffset(int offset_minutes) const;
  int offset_minutes() const { return offset_min_; }

  // Rounds down to a multiple of d counted from 0001-01-01T00:00:00Z (so
  // 7*24h buckets start on Mondays); the offset is kept. d <= 0 returns
  // the time unchanged.
  Time Truncate(Duration d) const;
  // Same, counted from the Unix epoch (1970-01-01T00:00:00Z).
  Time TruncateFromEpoch(Duration d) const;

  // Unix seconds (floor) and the nanoseconds within that second [0, 1e9).
  int64_t Unix() const;
  int Nanosecond() const { return nsec_; }
  // Nanoseconds / milliseconds since the Unix epoch; fails when the value
  // does not fit in int64 (nanoseconds cover 1678..2262).
  Result<int64_t> UnixNano() const;
  Result<int64_t> UnixMilli() const;

  // Civil fields in this time's offset.
  CivilTime Civil() const;
  int64_t Year() const { return Civil().year; }
  int Month() const { return Civil().month; }
  int Day() const { return Civil().day; }
  Weekday GetWeekday() const { return Civil().weekday; }
  int Hour() const { return Civil().hour; }
  int Minute() const { return Civil().minute; }
  int Second() const { return Civil().second; }

  // RFC 3339 with a fraction of up to nine digits, trailing zeros removed
  // (none when zero), "Z" for offset 0, otherwise "+hh:mm"/"-hh:mm":
  //   2024-05-01T10:00:00.5Z, 2024-05-01T12:00:00+02:00
  // Fails for years outside 0..9999.
  Result<std::string> FormatRFC3339Nano() const;
  // Same without the fraction (seconds truncated).
  Result<std::string> FormatRFC3339() const;

  // The storage form, always UTC with exactly nine fraction digits:
  // "2024-05-01T10:00:00.500000000Z". Texts of this form order like their
  // instants for years 0..9999 (outside that range the year is written with
  // its sign or extra digits).
  std::string FormatStorage() const;
  // Pages: "2006-01-02 15:04:05 UTC" (converted to UTC first).
  std::string FormatPage() const;
  // HTTP dates (IMF-fixdate): "Thu, 01 Jan 1970 00:00:01 GMT" (UTC).
  std::string FormatHTTPDate() const;

 private:
  constexpr Time(int64_t sec, int32_t nsec, int32_t offset_min)
      : sec_(sec), nsec_(nsec), offset_min_(offset_min) {}
  static Time FromAbsNanos(__int128 ns, int32_t offset_min);
  __int128 AbsNanos() const;

  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_min_ = 0;
};

// Reads RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional "." followed by one or
// more digits (digits past the ninth are dropped), then "Z" or "+hh:mm" /
// "-hh:mm". Upper-case T and Z only; fields are range-checked (days per
// month, leap years, hour 0..23, minute and second 0..59). The result keeps
// the offset it was written with. Errors read like
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2023-02-29T00:00:00Z": day out of range
Result<Time> ParseRFC3339(std::string_view text);

// Days in `month` (1..12) of `year`, honouring leap years.
int DaysIn(int64_t year, int month);
bool IsLeapYear(int64_t year);

// "Mon", "Tue", …  /  "Jan", "Feb", … (month 1..12).
std::string_view WeekdayShortName(Weekday d);
std::string_view MonthShortName(int month);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_TIME_H_
