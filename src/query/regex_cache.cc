#include "query/regex_cache.h"

#include <re2/re2.h>

namespace skelmir::query {
namespace {

// Longer patterns are compiled every time rather than kept: valid trees never
// hold them, and they would let one caller pin much memory.
constexpr size_t kMaxCachedPatternBytes = 4096;

}  // namespace

std::shared_ptr<const re2::RE2> CompilePattern(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

PatternCache::PatternCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<const re2::RE2> PatternCache::Get(std::string_view pattern) {
  if (pattern.size() > kMaxCachedPatternBytes) return CompilePattern(pattern);
  std::string key(pattern);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = patterns_.find(key);
    if (it != patterns_.end()) return it->second;
  }
  // Compile outside the lock; two threads may compile the same pattern once
  // each, which is harmless.
  std::shared_ptr<const re2::RE2> re = CompilePattern(pattern);
  std::lock_guard<std::mutex> lock(mu_);
  if (patterns_.size() >= capacity_) patterns_.clear();
  patterns_.emplace(std::move(key), re);
  return re;
}

size_t PatternCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return patterns_.size();
}

PatternCache& SharedPatternCache() {
  static PatternCache* const cache = new PatternCache(256);
  return *cache;
}

}  // namespace skelmir::query
