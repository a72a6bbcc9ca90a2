// A bounded gate around Argon2id derivations.
//
// Each derivation holds tens of megabytes for its whole run, so the number
// running at once is limited: a caller waits for a free slot before deriving.
// The process-wide gate allows as many derivations as there are cores.
// Thread-safe.
#ifndef SKELMIR_WEB_AUTH_DERIVATION_GATE_H_
#define SKELMIR_WEB_AUTH_DERIVATION_GATE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace skelmir::auth {

class DerivationGate {
 public:
  // `slots` below 1 is treated as 1.
  explicit DerivationGate(int slots);
  DerivationGate(const DerivationGate&) = delete;
  DerivationGate& operator=(const DerivationGate&) = delete;

  // A held slot, released when destroyed.
  class Slot {
   public:
    explicit Slot(DerivationGate& gate);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    DerivationGate& gate_;
  };

  int slots() const { return slots_; }
  // The largest number of slots held at once since construction.
  int peak() const;
  // How many slots have been taken since construction (one per derivation).
  uint64_t acquisitions() const;

  // The gate every password derivation of this process passes through.
  static DerivationGate& Default();

 private:
  void Acquire();
  void Release();

  const int slots_;
  mutable std::mutex mu_;
  std::condition_variable free_;
  int held_ = 0;
  int peak_ = 0;
  uint64_t acquisitions_ = 0;
};

}  // namespace skelmir::auth

#endif  // SKELMIR_WEB_AUTH_DERIVATION_GATE_H_
