#include "web/auth/derivation_gate.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace skelmir::auth {

DerivationGate::DerivationGate(int slots) : slots_(std::max(slots, 1)) {}

DerivationGate::Slot::Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

DerivationGate::Slot::~Slot() {
  if (gate_ != nullptr) gate_->Release();
}

int DerivationGate::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

uint64_t DerivationGate::acquisitions() const {
  std::lock_guard lock(mu_);
  return acquisitions_;
}

base::Result<DerivationGate::Slot> DerivationGate::Acquire(const base::Context& ctx) {
  if (auto done = ctx.Err(); !done) return base::Fail(done.error());
  bool ended = false;  // guarded by mu_
  // Declared before the lock below, so it is stopped after the lock is
  // released (the callback takes the lock).
  base::DoneRegistration wake = ctx.OnDone([this, &ended] {
    std::lock_guard lock(mu_);
    ended = true;
    free_.notify_all();
  });
  std::unique_lock lock(mu_);
  free_.wait(lock, [&] { return held_ < slots_ || ended; });
  if (ended) {
    // A caller that is gone derives nothing; a release meant for it goes on
    // to the next waiter.
    if (held_ < slots_) free_.notify_one();
    lock.unlock();
    auto done = ctx.Err();
    return base::Fail(done ? base::Error::New("auth: derivation wait ended") : done.error());
  }
  ++held_;
  ++acquisitions_;
  peak_ = std::max(peak_, held_);
  return Slot(this);
}

void DerivationGate::Release() {
  {
    std::lock_guard lock(mu_);
    --held_;
  }
  free_.notify_one();
}

DerivationGate& DerivationGate::Default() {
  static DerivationGate* gate =
      new DerivationGate(static_cast<int>(std::thread::hardware_concurrency()));
  return *gate;
}

}  // namespace skelmir::auth
