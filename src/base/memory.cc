/*
 * Gives pooled JSON parsers and free heap pages back to the system; Tick does so when the counters
 * show a pause after enough handled bytes.
 */
#include "base/memory.h"

#include <malloc.h>

#include "base/json_reader.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

namespace skelmir::base {

void ReleaseFreeMemory() {
  // Parsers go first, so the memory they free is part of what the next step gives back.
  ReleasePooledJsonParsers();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator holds freed blocks in quarantine instead.
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
}

bool BurstRelease::Tick() {
  const int64_t started = started_.load(std::memory_order_relaxed);
  const bool quiet =
      started == started_at_last_tick_ && running_.load(std::memory_order_relaxed) == 0;
  started_at_last_tick_ = started;
  if (!quiet || handled_.load(std::memory_order_relaxed) < threshold_) return false;
  handled_.store(0, std::memory_order_relaxed);
  ReleaseFreeMemory();
  return true;
}

}  // namespace skelmir::base
