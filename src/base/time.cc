/*
 * Stores an instant as seconds since 0001-01-01 UTC plus nanoseconds, with an offset in minutes
 * that changes only how it is displayed. Constructors and arithmetic work in 128-bit nanoseconds
 * and end in FromAbsNanos, which normalises the pair and clamps it to the 64-bit range. The
 * formatters go the other way, through Civil, which adds the offset and splits the sum into
 * calendar fields. ParseRFC3339 reads text from left to right and hands the checked fields to
 * Time::Date.
 */
#include "base/time.h"

#include <limits>

namespace skelmir::base {
namespace {

using time_internal::QuoteTimeText;
using i128 = __int128;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = 62'135'596'800;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 719'162;
// 23:59, the largest offset that the hh:mm form can show and that the parser accepts.
constexpr int kMaxOffsetMinutes = 24 * 60 - 1;

// Rounds toward minus infinity, where C++ division rounds toward zero. Instants before the origin
// rely on this: FloorDiv(-1, 12) is -1, not 0.
i128 FloorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// For a positive b the result lies in 0..b-1 even when a is negative: FloorMod(-1, 12) is 11.
i128 FloorMod(i128 a, i128 b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
i128 DaysFromCivil(i128 y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last, where it cannot shift any other month.
  y -= m <= 2;
  const i128 era = FloorDiv(y, 400);
  const i128 yoe = y - era * 400;
  // Days before the month in a March-based year: March gives 2 / 5 = 0, April 155 / 5 = 31, May
  // 308 / 5 = 61.
  const i128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years always have 146097 days. 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct YMD {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil: it takes days since 1970-01-01, which may be negative, and works
// in the same March-based years.
YMD CivilFromDays(int64_t z) {
  z += 719468;
  // Subtracting 146096 first makes the truncating division round down for negative days: z = -1
  // gives era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, doe = 146096, this
  // is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

int ClampOffset(int offset_minutes) {
  if (offset_minutes > kMaxOffsetMinutes) return kMaxOffsetMinutes;
  if (offset_minutes < -kMaxOffsetMinutes) return -kMaxOffsetMinutes;
  return offset_minutes;
}

// Needs v in 0..99; a larger value would produce a character that is not a digit.
void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Years are written with at least four digits, and a leading "-" when
// negative ("-0001").
void AppendYear(std::string& out, int64_t year) {
  if (year >= 0 && year <= 9999) {
    int y = static_cast<int>(year);
    AppendTwo(out, y / 100);
    AppendTwo(out, y % 100);
    return;
  }
  // The magnitude is formed in unsigned arithmetic because negating the smallest int64_t would
  // overflow.
  uint64_t mag = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  if (year < 0) out.push_back('-');
  std::string digits = std::to_string(mag);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

// Nine digits, zero-padded.
void AppendNanos(std::string& out, int nanos) {
  char digits[9];
  // Fills from the right, so unused high places become zeros: 5000 gives "000005000".
  for (int i = 8; i >= 0; i--) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  out.append(digits, 9);
}

// "2006-01-02" + sep + "15:04:05"
void AppendDateTime(std::string& out, const CivilTime& c, char sep) {
  AppendYear(out, c.year);
  out.push_back('-');
  AppendTwo(out, c.month);
  out.push_back('-');
  AppendTwo(out, c.day);
  out.push_back(sep);
  AppendTwo(out, c.hour);
  out.push_back(':');
  AppendTwo(out, c.minute);
  out.push_back(':');
  AppendTwo(out, c.second);
}

void AppendOffset(std::string& out, int offset_minutes) {
  if (offset_minutes == 0) {
    out.push_back('Z');
    return;
  }
  // The sign comes from the whole offset, not from the hour, since -30 minutes has hour 0 and must
  // still print as "-00:30".
  out.push_back(offset_minutes < 0 ? '-' : '+');
  int mag = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  AppendTwo(out, mag / 60);
  out.push_back(':');
  AppendTwo(out, mag % 60);
}

}  // namespace

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A bad month has 0 days, so no day number can pass a check against it.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

std::string_view WeekdayShortName(Weekday d) {
  static constexpr std::string_view kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  int i = static_cast<int>(d);
  return i >= 0 && i < 7 ? kNames[i] : std::string_view("???");
}

std::string_view MonthShortName(int month) {
  static constexpr std::string_view kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 1 && month <= 12 ? kNames[month - 1] : std::string_view("???");
}

Time Time::FromAbsNanos(i128 ns, int32_t offset_min) {
  // Floor division keeps the nanoseconds in 0..999999999 before the origin too: ns = -1 becomes
  // second -1 with 999999999 nanoseconds. Compare depends on this.
  i128 sec = FloorDiv(ns, kNanosPerSecond);
  i128 nsec = ns - sec * kNanosPerSecond;
  // Saturates instead of wrapping: too late gives the last representable nanosecond, too early the
  // first.
  if (sec > std::numeric_limits<int64_t>::max()) {
    return Time(std::numeric_limits<int64_t>::max(), kNanosPerSecond - 1, offset_min);
  }
  if (sec < std::numeric_limits<int64_t>::min()) {
    return Time(std::numeric_limits<int64_t>::min(), 0, offset_min);
  }
  return Time(static_cast<int64_t>(sec), static_cast<int32_t>(nsec), offset_min);
}

i128 Time::AbsNanos() const { return static_cast<i128>(sec_) * kNanosPerSecond + nsec_; }

Time Time::Unix(int64_t sec, int64_t nsec) {
  // nsec may be negative or exceed a second, as the sum carries it over: Unix(0, -1) is one
  // nanosecond before 1970.
  i128 ns = (static_cast<i128>(sec) + kUnixToInternal) * kNanosPerSecond + nsec;
  return FromAbsNanos(ns, 0);
}

Time Time::UnixMilli(int64_t msec) {
  // The product is widened first, since msec * 1'000'000 can overflow 64 bits.
  return FromAbsNanos(
      static_cast<i128>(kUnixToInternal) * kNanosPerSecond + static_cast<i128>(msec) * 1'000'000,
      0);
}

Time Time::UnixNano(int64_t nsec) {
  return FromAbsNanos(static_cast<i128>(kUnixToInternal) * kNanosPerSecond + nsec, 0);
}

// Fields outside their usual range roll over instead of failing: day 0 is the last day of the
// previous month, and hour 25 is 01:00 on the next day. Callers that must refuse such input have
// to check it first, as the parser does.
Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second,
                int64_t nanosecond, int offset_minutes) {
  offset_minutes = ClampOffset(offset_minutes);
  // Month first (it decides the year), then everything else is a plain sum.
  i128 m0 = static_cast<i128>(month) - 1;
  // Month 14 of 2023 has m0 = 13, which gives year 2024 and month 2. Month 0 has m0 = -1, which
  // gives December of the year before.
  i128 y = static_cast<i128>(year) + FloorDiv(m0, 12);
  int m = static_cast<int>(FloorMod(m0, 12)) + 1;
  i128 days = DaysFromCivil(y, m, 1) + kUnixEpochDays + (static_cast<i128>(day) - 1);
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +60 minutes is
  // 11:00 UTC.
  i128 secs = days * kSecondsPerDay + static_cast<i128>(hour) * 3600 +
              static_cast<i128>(minute) * 60 + second - static_cast<i128>(offset_minutes) * 60;
  return FromAbsNanos(secs * kNanosPerSecond + nanosecond, offset_minutes);
}

Time Time::FromChrono(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return UnixNano(ns.count());
}

std::chrono::system_clock::time_point Time::ToChrono() const {
  using Tp = std::chrono::system_clock::time_point;
  using Dur = Tp::duration;
  i128 ns = AbsNanos() - static_cast<i128>(kUnixToInternal) * kNanosPerSecond;
  // Convert to the clock's own tick, saturating.
  constexpr i128 kTickNs = static_cast<i128>(std::chrono::nanoseconds(Dur(1)).count());
  // Floors to the clock's tick, so a time before 1970 moves to the earlier tick, not toward the
  // epoch.
  i128 ticks = FloorDiv(ns, kTickNs);
  if (ticks > std::numeric_limits<Dur::rep>::max()) return Tp::max();
  if (ticks < std::numeric_limits<Dur::rep>::min()) return Tp::min();
  return Tp(Dur(static_cast<Dur::rep>(ticks)));
}

Time Time::Add(Duration d) const { return FromAbsNanos(AbsNanos() + d, offset_min_); }

Duration Time::Sub(Time u) const {
  // The difference is taken in 128 bits and then clamped, so distant times give the largest or
  // smallest Duration instead of wrapping.
  i128 diff = AbsNanos() - u.AbsNanos();
  if (diff > kMaxDuration) return kMaxDuration;
  if (diff < kMinDuration) return kMinDuration;
  return static_cast<Duration>(diff);
}

// Compares instants only: two times with different offsets are equal when they name the same
// moment.
int Time::Compare(Time u) const {
  if (sec_ != u.sec_) return sec_ < u.sec_ ? -1 : 1;
  if (nsec_ != u.nsec_) return nsec_ < u.nsec_ ? -1 : 1;
  return 0;
}

// Keeps the instant and changes only its display; an offset beyond 23:59 either way is clamped.
Time Time::WithOffset(int offset_minutes) const {
  return Time(sec_, nsec_, ClampOffset(offset_minutes));
}

// Multiples of d are counted from 0001-01-01 UTC, so the offset does not move the boundaries: a
// step of 7 days lands on Mondays at 00:00 UTC. A d of zero or less returns the time unchanged.
Time Time::Truncate(Duration d) const {
  if (d <= 0) return *this;
  i128 ns = AbsNanos();
  return FromAbsNanos(ns - FloorMod(ns, d), offset_min_);
}

// Like Truncate, but counted from 1970-01-01, a Thursday. The two agree only when d divides the
// distance between the origins: one day does, while 7 days leaves a remainder of 3 days.
Time Time::TruncateFromEpoch(Duration d) const {
  if (d <= 0) return *this;
  const i128 epoch = static_cast<i128>(kUnixToInternal) * kNanosPerSecond;
  i128 ns = AbsNanos() - epoch;
  return FromAbsNanos(ns - FloorMod(ns, d) + epoch, offset_min_);
}

int64_t Time::Unix() const {
  i128 s = static_cast<i128>(sec_) - kUnixToInternal;
  // Subtracting a positive constant can only underflow, so one bound is enough.
  if (s < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(s);
}

// 64-bit nanoseconds reach only about 292 years either side of 1970, so times that are valid here
// can still fail.
Result<int64_t> Time::UnixNano() const {
  i128 ns = AbsNanos() - static_cast<i128>(kUnixToInternal) * kNanosPerSecond;
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min()) {
    return Fail("time: Unix nanoseconds out of range");
  }
  return static_cast<int64_t>(ns);
}

Result<int64_t> Time::UnixMilli() const {
  i128 ns = AbsNanos() - static_cast<i128>(kUnixToInternal) * kNanosPerSecond;
  // Floors, so one nanosecond before 1970 is millisecond -1, not 0.
  i128 ms = FloorDiv(ns, 1'000'000);
  if (ms > std::numeric_limits<int64_t>::max() || ms < std::numeric_limits<int64_t>::min()) {
    return Fail("time: Unix milliseconds out of range");
  }
  return static_cast<int64_t>(ms);
}

CivilTime Time::Civil() const {
  // Widened so that adding the offset cannot overflow when sec_ is near its limits.
  i128 local = static_cast<i128>(sec_) + static_cast<i128>(offset_min_) * 60;
  // Floors to the day so that sod, the second of the day, stays in 0..86399 for times before year
  // 1.
  int64_t days = static_cast<int64_t>(FloorDiv(local, kSecondsPerDay));
  int64_t sod = static_cast<int64_t>(local - static_cast<i128>(days) * kSecondsPerDay);
  YMD ymd = CivilFromDays(days - kUnixEpochDays);
  CivilTime c;
  c.year = ymd.year;
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nsec_;
  // 0001-01-01 was a Monday.
  c.weekday = static_cast<Weekday>(static_cast<int>(FloorMod(static_cast<i128>(days) + 1, 7)));
  // Counts from 1: January 1 gives 1 and December 31 gives 365 or 366.
  c.year_day = static_cast<int>(static_cast<i128>(days) - kUnixEpochDays -
                                DaysFromCivil(ymd.year, 1, 1) + 1);
  return c;
}

Result<std::string> Time::FormatRFC3339Nano() const {
  CivilTime c = Civil();
  if (c.year < 0 || c.year > 9999) return Fail("year outside of range [0,9999]");
  std::string out;
  // The longest form is 19 characters of date and time, 10 of fraction and 6 of offset.
  out.reserve(35);
  AppendDateTime(out, c, 'T');
  // Trailing zeros are cut, so 120000000 prints as ".12". The test for zero matters: it guarantees
  // a non-zero digit where the cutting stops, and a whole second gets no point at all.
  if (c.nanosecond != 0) {
    out.push_back('.');
    AppendNanos(out, c.nanosecond);
    while (out.back() == '0') out.pop_back();
  }
  AppendOffset(out, offset_min_);
  return out;
}

Result<std::string> Time::FormatRFC3339() const {
  CivilTime c = Civil();
  if (c.year < 0 || c.year > 9999) return Fail("year outside of range [0,9999]");
  std::string out;
  out.reserve(25);
  AppendDateTime(out, c, 'T');
  AppendOffset(out, offset_min_);
  return out;
}

// The fraction keeps all nine digits and the zone is always Z. For years 0 to 9999 the width is
// thus constant, and comparing the strings as bytes gives time order.
std::string Time::FormatStorage() const {
  CivilTime c = UTC().Civil();
  std::string out;
  out.reserve(30);
  AppendDateTime(out, c, 'T');
  out.push_back('.');
  AppendNanos(out, c.nanosecond);
  out.push_back('Z');
  return out;
}

std::string Time::FormatPage() const {
  CivilTime c = UTC().Civil();
  std::string out;
  AppendDateTime(out, c, ' ');
  out += " UTC";
  return out;
}

// The names are fixed English ones, independent of locale. The Unix epoch prints as "Thu, 01 Jan
// 1970 00:00:00 GMT".
std::string Time::FormatHTTPDate() const {
  CivilTime c = UTC().Civil();
  std::string out;
  out += WeekdayShortName(c.weekday);
  out += ", ";
  AppendTwo(out, c.day);
  out.push_back(' ');
  out += MonthShortName(c.month);
  out.push_back(' ');
  AppendYear(out, c.year);
  out.push_back(' ');
  AppendTwo(out, c.hour);
  out.push_back(':');
  AppendTwo(out, c.minute);
  out.push_back(':');
  AppendTwo(out, c.second);
  out += " GMT";
  return out;
}

namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// A cursor over the text: each successful step removes what it read from rest_, so an error can
// quote exactly the part that did not parse. Both views borrow the caller's text, which must
// outlive the parser.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : orig_(text), rest_(text) {}

  Result<Time> Parse() {
    int64_t year;
    int month, day, hour, minute, second;
    int64_t nanos = 0;
    int offset = 0;
    if (!Digits(4, &year)) return Fail(CannotParse("2006"));
    if (!Literal('-')) return Fail(CannotParse("-"));
    if (!Two(&month)) return Fail(CannotParse("01"));
    if (month < 1 || month > 12) return Fail(OutOfRange("month"));
    if (!Literal('-')) return Fail(CannotParse("-"));
    if (!Two(&day)) return Fail(CannotParse("02"));
    if (!Literal('T')) return Fail(CannotParse("T"));
    if (!Two(&hour)) return Fail(CannotParse("15"));
    if (hour > 23) return Fail(OutOfRange("hour"));
    if (!Literal(':')) return Fail(CannotParse(":"));
    if (!Two(&minute)) return Fail(CannotParse("04"));
    if (minute > 59) return Fail(OutOfRange("minute"));
    if (!Literal(':')) return Fail(CannotParse(":"));
    if (!Two(&second)) return Fail(CannotParse("05"));
    if (second > 59) return Fail(OutOfRange("second"));
    // A point without a digit after it is left in place and then fails as a bad zone.
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
      // Any number of digits; only the first nine count.
      size_t n = 1;
      int kept = 0;
      for (; n < rest_.size() && IsDigit(rest_[n]); n++) {
        if (kept < 9) {
          nanos = nanos * 10 + (rest_[n] - '0');
          kept++;
        }
      }
      // Scales a short fraction to nanoseconds: ".5" gives 5 with one digit kept, then eight
      // factors of ten make 500000000. Digits past the ninth are dropped, not rounded.
      for (; kept < 9; kept++) nanos *= 10;
      rest_.remove_prefix(n);
    }
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' ||
          !IsDigit(rest_[1]) || !IsDigit(rest_[2]) || !IsDigit(rest_[4]) || !IsDigit(rest_[5])) {
        return Fail(CannotParse("Z07:00"));
      }
      int hh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      int mm = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      if (hh > 23) return Fail(OutOfRange("time zone offset hour"));
      if (mm > 59) return Fail(OutOfRange("time zone offset minute"));
      offset = hh * 60 + mm;
      // The sign applies to hours and minutes together: "-05:30" is -330. It must be read before
      // the prefix is removed.
      if (rest_[0] == '-') offset = -offset;
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) {
      return Fail("parsing time " + QuoteTimeText(orig_) + ": extra text: " + QuoteTimeText(rest_));
    }
    // The day is checked last, so errors in the time, the zone or trailing text are reported
    // before a bad day. Without this check Time::Date would turn February 30 into a day in March.
    if (day < 1 || day > DaysIn(year, month)) return Fail(OutOfRange("day"));
    return Time::Date(year, month, day, hour, minute, second, nanos, offset);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Consumes exactly n digits or nothing: on failure rest_ and the output are untouched, so the
  // error quotes the whole field.
  bool Digits(size_t n, int64_t* out) {
    if (rest_.size() < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
      if (!IsDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    *out = v;
    return true;
  }

  bool Two(int* out) {
    int64_t v;
    if (!Digits(2, &v)) return false;
    *out = static_cast<int>(v);
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  Error CannotParse(std::string_view element) const {
    return Error::New("parsing time " + QuoteTimeText(orig_) + " as " +
                      QuoteTimeText(kRFC3339Layout) + ": cannot parse " + QuoteTimeText(rest_) +
                      " as " + QuoteTimeText(element));
  }

  Error OutOfRange(std::string_view what) const {
    return Error::New("parsing time " + QuoteTimeText(orig_) + ": " + std::string(what) +
                      " out of range");
  }

  std::string_view orig_;
  std::string_view rest_;
};

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) { return RFC3339Parser(text).Parse(); }

}  // namespace skelmir::base
