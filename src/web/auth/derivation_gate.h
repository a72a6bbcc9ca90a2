// A bounded gate around Argon2id derivations.
//
// Each derivation holds tens of megabytes for its whole run, so the number
// running at once is limited: a caller waits for a free slot before deriving,
// but no longer than its context lives, so a flood of sign-ins whose clients
// gave up does not pile up waiting threads. The process-wide gate allows as
// many derivations as there are cores. Thread-safe.
#ifndef SKELMIR_WEB_AUTH_DERIVATION_GATE_H_
#define SKELMIR_WEB_AUTH_DERIVATION_GATE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace skelmir::auth {

class DerivationGate {
 public:
  // `slots` below 1 is treated as 1.
  explicit DerivationGate(int slots);
  DerivationGate(const DerivationGate&) = delete;
  DerivationGate& operator=(const DerivationGate&) = delete;

  // A held slot, released when destroyed. Move-only.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class DerivationGate;
    explicit Slot(DerivationGate* gate) : gate_(gate) {}
    DerivationGate* gate_;
  };

  // Waits for a free slot. Fails with the context's error (Is
  // base::ErrCanceled or base::ErrDeadlineExceeded) when the context is done
  // before a slot frees, or already done on entry; no slot is taken then.
  base::Result<Slot> Acquire(const base::Context& ctx);

  int slots() const { return slots_; }
  // The largest number of slots held at once since construction.
  int peak() const;
  // How many slots have been taken since construction (one per derivation).
  uint64_t acquisitions() const;

  // The gate every password derivation of this process passes through.
  static DerivationGate& Default();

 private:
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
