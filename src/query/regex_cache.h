// Compiling regular expressions (RE2 syntax, default flags) under a memory
// bound, and a cache bounded by bytes, so that matching many records against
// one `=~` filter compiles its pattern once.
//
// Bounds: one pattern may use at most kPatternMemoryBytes inside RE2, for its
// compiled program and for the automaton states it builds while matching; a
// pattern whose program does not fit does not compile (a short text such as
// `\pL{400}` expands to a program of megabytes). A cache holds patterns up to
// a budget of estimated bytes, each entry charged for the most it may grow
// to; when an entry does not fit, the cache starts afresh.
//
// Thread-safe: lookups take a mutex (compiling happens outside it); compiled
// patterns are immutable and shared.
#ifndef SKELMIR_QUERY_REGEX_CACHE_H_
#define SKELMIR_QUERY_REGEX_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace re2 {
class RE2;
}

namespace skelmir::query {

// The RE2 memory budget of one compiled pattern.
inline constexpr int64_t kPatternMemoryBytes = int64_t{1} << 20;

// Compiles `pattern` (without any cache); null when it does not compile or
// its program exceeds the memory budget.
std::shared_ptr<const re2::RE2> CompilePattern(std::string_view pattern);

// The most memory one cache entry for `pattern` may come to: its text, the
// compiled program with its parsed form and the matching states RE2 may add
// later. `re` is null for a pattern that does not compile.
size_t EstimatePatternBytes(std::string_view pattern, const re2::RE2* re);

class PatternCache {
 public:
  // Holds patterns whose estimated bytes sum to at most `max_bytes`.
  explicit PatternCache(size_t max_bytes);
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // The compiled pattern, or null when it does not compile. Compiles and
  // keeps it on first use.
  std::shared_ptr<const re2::RE2> Get(std::string_view pattern);

  // Whether `pattern` compiles, when the cache already knows; nullopt when it
  // does not hold the pattern. Never compiles nor adds anything.
  std::optional<bool> Known(std::string_view pattern) const;

  size_t size() const;
  // The estimated bytes of the patterns held.
  size_t bytes() const;

 private:
  struct Entry {
    std::shared_ptr<const re2::RE2> re;
    size_t bytes;
  };
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> patterns_;  // guarded by mu_
  size_t bytes_ = 0;                                  // guarded by mu_
};

// The process-wide cache used for matching.
PatternCache& SharedPatternCache();

// Whether `pattern` compiles, for validating a filter: answered from the
// shared cache when it holds the pattern, otherwise by compiling it and
// throwing the result away (a pattern that is only validated is not kept).
bool PatternCompiles(std::string_view pattern);

}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_REGEX_CACHE_H_
