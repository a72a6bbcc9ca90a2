// Durations: a signed count of nanoseconds (about ±292 years), written and
// read in the familiar "1h30m0s" form.
//
//   Duration d = 90 * kMinute;
//   FormatDuration(d) == "1h30m0s"
//   ParseDuration("1.5h") == 90 * kMinute
//
// Everything here is a pure function of its arguments and thread-safe.
#ifndef SKELMIR_BASE_DURATION_H_
#define SKELMIR_BASE_DURATION_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skelmir::base {

using Duration = std::int64_t;

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;
inline constexpr Duration kMaxDuration = INT64_MAX;
inline constexpr Duration kMinDuration = INT64_MIN;

// Parses an optional sign followed by one or more decimal-number/unit pairs,
// e.g. "300ms", "-1.5h", "2h45m", ".5h", "1.h". Units: "ns", "us", "µs"
// (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h". A bare "0" is valid; no
// spaces. Values beyond the int64 range fail. Errors read like
//   time: invalid duration "x"
//   time: unknown unit "d" in duration "1d"
//   time: missing unit in duration "1"
Result<Duration> ParseDuration(std::string_view text);

// "72h3m0.5s" form: the leading unit is the largest, the zero duration is
// "0s", durations under a second use a smaller unit ("999ns", "1.5µs",
// "12ms"), trailing fraction zeros are dropped ("1m0s", "1h0m0s").
std::string FormatDuration(Duration d);

// Conversions.
double DurationSeconds(Duration d);
inline std::chrono::nanoseconds ToChrono(Duration d) { return std::chrono::nanoseconds(d); }
inline Duration FromChrono(std::chrono::nanoseconds d) { return d.count(); }

namespace time_internal {
// Quotes text for time and duration error messages: double quotes, with
// `"` and `\` escaped and control or non-ASCII bytes written as \xNN.
std::string QuoteTimeText(std::string_view text);
}  // namespace time_internal

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_DURATION_H_
