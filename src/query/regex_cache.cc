#include "query/regex_cache.h"

#include <re2/re2.h>

namespace skelmir::query {
namespace {

// RE2 stores a program instruction in 8 bytes; the parsed form it keeps
// beside the program takes about as much again (measured).
constexpr size_t kInstructionBytes = 8;
// The RE2 object itself, the map node and the first automaton pages.
constexpr size_t kEntryOverheadBytes = 8 << 10;

constexpr size_t kSharedCacheBytes = 32 << 20;

}  // namespace

std::shared_ptr<const re2::RE2> CompilePattern(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kPatternMemoryBytes);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

size_t EstimatePatternBytes(std::string_view pattern, const re2::RE2* re) {
  // The text twice: the cache key and RE2's own copy.
  size_t bytes = kEntryOverheadBytes + 2 * pattern.size();
  if (re == nullptr) return bytes;
  const size_t program = static_cast<size_t>(re->ProgramSize()) * kInstructionBytes;
  // RE2 gives the program two thirds of the budget and lets the automaton
  // that an unanchored match uses grow to half of what the program leaves of
  // it (the reverse program is never built for a match without submatches).
  const size_t forward = static_cast<size_t>(kPatternMemoryBytes) * 2 / 3;
  const size_t states = program < forward ? (forward - program) / 2 : 0;
  return bytes + 2 * program + states;
}

PatternCache::PatternCache(size_t max_bytes) : max_bytes_(max_bytes) {}

std::shared_ptr<const re2::RE2> PatternCache::Get(std::string_view pattern) {
  std::string key(pattern);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = patterns_.find(key);
    if (it != patterns_.end()) return it->second.re;
  }
  // Compile outside the lock; two threads may compile the same pattern once
  // each, which is harmless.
  std::shared_ptr<const re2::RE2> re = CompilePattern(pattern);
  const size_t bytes = EstimatePatternBytes(pattern, re.get());
  if (bytes > max_bytes_) return re;
  std::lock_guard<std::mutex> lock(mu_);
  if (patterns_.contains(key)) return re;
  if (bytes_ + bytes > max_bytes_) {
    patterns_.clear();
    bytes_ = 0;
  }
  patterns_.emplace(std::move(key), Entry{re, bytes});
  bytes_ += bytes;
  return re;
}

std::optional<bool> PatternCache::Known(std::string_view pattern) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = patterns_.find(std::string(pattern));
  if (it == patterns_.end()) return std::nullopt;
  return it->second.re != nullptr;
}

size_t PatternCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return patterns_.size();
}

size_t PatternCache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

PatternCache& SharedPatternCache() {
  static PatternCache* const cache = new PatternCache(kSharedCacheBytes);
  return *cache;
}

bool PatternCompiles(std::string_view pattern) {
  if (std::optional<bool> known = SharedPatternCache().Known(pattern)) return *known;
  return CompilePattern(pattern) != nullptr;
}

}  // namespace skelmir::query
