// Handing freed memory back to the system. The allocator and the JSON
// parsers keep what a burst of large requests used, so that a steady
// stream of them stays fast; once the stream stops, ReleaseFreeMemory
// returns it. Thread-safe.
#ifndef SKELMIR_BASE_MEMORY_H_
#define SKELMIR_BASE_MEMORY_H_

#include <atomic>
#include <cstdint>

namespace skelmir::base {

// Frees what is kept warm for large work (the JSON parsers of large texts)
// and returns free heap pages to the system. Costs time in proportion to
// the heap; call it after bursts, not after every allocation.
void ReleaseFreeMemory();

// Decides when a stream of work pieces (requests) has gone quiet after
// enough work to be worth a release: pieces report when they start and
// end and the bytes they handled, and Tick, called periodically, releases
// once no piece ran since the previous tick and at least `threshold` bytes
// were handled since the previous release.
class BurstRelease {
 public:
  explicit BurstRelease(int64_t threshold) : threshold_(threshold) {}

  void Started() {
    started_.fetch_add(1, std::memory_order_relaxed);
    running_.fetch_add(1, std::memory_order_relaxed);
  }
  void Handled(int64_t bytes) { handled_.fetch_add(bytes, std::memory_order_relaxed); }
  void Ended() { running_.fetch_sub(1, std::memory_order_relaxed); }

  // Releases when the stream is quiet; true when it did. Calls must not
  // overlap (one periodic caller).
  bool Tick();

 private:
  const int64_t threshold_;
  std::atomic<int64_t> started_{0};
  std::atomic<int64_t> running_{0};
  std::atomic<int64_t> handled_{0};
  int64_t started_at_last_tick_ = 0;
};

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_MEMORY_H_
