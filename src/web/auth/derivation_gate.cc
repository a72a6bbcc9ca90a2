#include "web/auth/derivation_gate.h"

#include <algorithm>
#include <thread>

namespace skelmir::auth {

DerivationGate::DerivationGate(int slots) : slots_(std::max(slots, 1)) {}

DerivationGate::Slot::Slot(DerivationGate& gate) : gate_(gate) { gate_.Acquire(); }

DerivationGate::Slot::~Slot() { gate_.Release(); }

int DerivationGate::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

uint64_t DerivationGate::acquisitions() const {
  std::lock_guard lock(mu_);
  return acquisitions_;
}

void DerivationGate::Acquire() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [this] { return held_ < slots_; });
  ++held_;
  ++acquisitions_;
  peak_ = std::max(peak_, held_);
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
