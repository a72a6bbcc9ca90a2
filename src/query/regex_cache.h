// A bounded cache of compiled regular expressions (RE2 syntax, default
// flags), so that matching many records against one `=~` filter compiles its
// pattern once. Patterns that do not compile are cached too (as null).
// Thread-safe: lookups take a mutex; compiled patterns are immutable and
// shared.
#ifndef SKELMIR_QUERY_REGEX_CACHE_H_
#define SKELMIR_QUERY_REGEX_CACHE_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace re2 {
class RE2;
}

namespace skelmir::query {

class PatternCache {
 public:
  // Holds at most `capacity` patterns; when full, the cache starts afresh.
  explicit PatternCache(size_t capacity);
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // The compiled pattern, or null when it does not compile.
  std::shared_ptr<const re2::RE2> Get(std::string_view pattern);

  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns_;
};

// Compiles `pattern` (without any cache).
std::shared_ptr<const re2::RE2> CompilePattern(std::string_view pattern);

// The process-wide cache used by validation and matching.
PatternCache& SharedPatternCache();

}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_REGEX_CACHE_H_
