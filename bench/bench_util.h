// Small helpers the benchmarks share: stopping on a failed setup step,
// integer settings from the environment, and latency percentiles.
#ifndef SKELMIR_BENCH_BENCH_UTIL_H_
#define SKELMIR_BENCH_BENCH_UTIL_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace skelmir::bench {

// The value of a setup step; a failure is printed and ends the benchmark.
template <typename T>
T Must(base::Result<T>&& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
  return *std::move(r);
}

// Checks a step whose result the caller keeps; returns its value.
template <typename T>
const T& Must(const base::Result<T>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
  return *r;
}

inline void Must(const base::Status& s) {
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
}

// A positive integer from the environment, or `fallback` when unset.
inline int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::max(1, std::atoi(text)) : fallback;
}

// A new directory /tmp/<prefix>-XXXXXX for the whole run, removed with
// everything in it when the process exits.
inline std::string RunDir(const std::string& prefix) {
  static std::vector<std::string> made;
  static const bool removal_registered = [] {
    std::atexit([] {
      for (const std::string& dir : made) std::filesystem::remove_all(dir);
    });
    return true;
  }();
  (void)removal_registered;
  std::string path = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) std::abort();
  made.push_back(path);
  return path;
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// The 50th and 99th percentiles of a non-empty sample.
inline Percentiles Summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Milliseconds since `start`.
inline double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The percentiles of `runs` (at least one) timed calls of `fn`.
inline Percentiles Measure(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    ms.push_back(Since(start));
  }
  return Summarize(std::move(ms));
}

}  // namespace skelmir::bench

#endif  // SKELMIR_BENCH_BENCH_UTIL_H_
