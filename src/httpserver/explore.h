// Explore: one bounded ad-hoc query per request, typed into a POST form and
// run under the server's query budget. The handlers are Server methods
// (explore_page.cc); this header holds the display texts of a run's cost.
//
// Pure functions; safe from any thread.
#ifndef SKELMIR_HTTPSERVER_EXPLORE_H_
#define SKELMIR_HTTPSERVER_EXPLORE_H_

#include <cstdint>
#include <string>

#include "base/duration.h"

namespace skelmir::httpserver {

// Largest Explore form body.
inline constexpr int64_t kExploreFormLimit = 20480;

// "<n> B" below 1,024; otherwise the count in the first of KiB, MiB, GiB
// and TiB where it is below 1,024 (or TiB), with one decimal:
// 1536 -> "1.5 KiB", 1048575 -> "1024.0 KiB", 1048576 -> "1.0 MiB".
std::string FormatQueryBytes(int64_t bytes);

// The duration as a duration text, exact below 1µs, rounded to the
// microsecond below 1ms and to the millisecond from 1ms up (halves away
// from zero): 999 -> "999ns", 1500 -> "2µs", 2500000 -> "3ms",
// 12345600000 -> "12.346s", one hour -> "1h0m0s".
std::string FormatQueryDuration(base::Duration nanoseconds);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_EXPLORE_H_
