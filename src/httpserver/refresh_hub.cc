/*
 * Keeps subscribers in a map by organization and number, each with a wake-up queue shared between
 * the hub and the stream that waits on it. Subscribe stores the queue and hands it out, Publish
 * ends in Wake, which puts a wake-up into the matching queues, and Cancel gives the slot back
 * through Remove. Where both locks are held, the hub's is taken before the queue's; queue code
 * never calls the hub, which keeps that order.
 */
#include "httpserver/refresh_hub.h"

#include <algorithm>
#include <chrono>

namespace skelmir::httpserver {

bool RefreshUpdates::TryTake() {
  if (!pending_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // The exchange decides: of two readers that both saw the flag set, only one gets true.
  return pending_.exchange(false);
}

bool RefreshUpdates::Wait(const base::Context& ctx, base::Duration timeout) {
  // Registered before mu_ is taken because the callback locks it too. Being declared first, the
  // registration is also destroyed after the lock is released.
  base::DoneRegistration wake = ctx.OnDone([this] {
    // Without the lock, the notification could fall between the waiter's check of ctx and its
    // sleep, and be lost.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, base::ToChrono(timeout), [&] { return pending_ || closed_ || ctx.Done(); });
  // A close or a done context wins over a pending wake-up, which then stays unconsumed.
  if (!pending_ || closed_ || ctx.Done()) return false;
  pending_.store(false);
  return true;
}

void RefreshUpdates::Put() {
  if (pending_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_) return;
  pending_.store(true);
  cv_.notify_all();
}

void RefreshUpdates::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_.store(true, std::memory_order_release);
  cv_.notify_all();
}

RefreshSubscription::RefreshSubscription(RefreshHub* hub, std::string organization_id, uint64_t number,
                                         std::shared_ptr<RefreshUpdates> queue)
    : updates(std::move(queue)), hub_(hub), organization_id_(std::move(organization_id)), number_(number) {}

RefreshSubscription::RefreshSubscription(RefreshSubscription&& other) noexcept
    : updates(std::move(other.updates)),
      hub_(std::exchange(other.hub_, nullptr)),
      organization_id_(std::move(other.organization_id_)),
      number_(other.number_) {}

RefreshSubscription& RefreshSubscription::operator=(RefreshSubscription&& other) noexcept {
  if (this != &other) {
    // Must come first: Remove needs the old organization and number, which the next lines
    // overwrite.
    Cancel();
    updates = std::move(other.updates);
    hub_ = std::exchange(other.hub_, nullptr);
    organization_id_ = std::move(other.organization_id_);
    number_ = other.number_;
  }
  return *this;
}

RefreshSubscription::~RefreshSubscription() { Cancel(); }

void RefreshSubscription::Cancel() {
  RefreshHub* hub = std::exchange(hub_, nullptr);
  if (hub != nullptr) hub->Remove(organization_id_, number_);
}

base::Result<RefreshSubscription> RefreshHub::Subscribe(std::string_view organization_id,
                                                        std::optional<std::vector<std::string>> keys,
                                                        std::string_view session) {
  std::lock_guard<std::mutex> lock(mu_);
  auto org = subscribers_.find(organization_id);
  auto full = [&] {
    return total_ >= kMaxRefreshSubscribers ||
           (org != subscribers_.end() &&
            org->second.size() >= static_cast<size_t>(kMaxRefreshSubscribersPerOrganization));
  };
  if (full()) {
    // The empty check matters: subscribers without a session store an empty string, so a newcomer
    // without one would otherwise match and displace them.
    if (org == subscribers_.end() || session.empty()) return base::Fail(ErrRefreshCapacity);
    // Numbers grow with time, so the first match is the session's oldest.
    auto& members = org->second;
    auto oldest = std::find_if(members.begin(), members.end(),
                               [&](const auto& entry) { return entry.second.session == session; });
    if (oldest == members.end()) return base::Fail(ErrRefreshCapacity);
    // Closed before the erase, which drops the hub's reference; the stream still holds its own and
    // sees the flag.
    oldest->second.updates->Close();
    members.erase(oldest);
    --total_;
  }
  if (org == subscribers_.end()) org = subscribers_.try_emplace(std::string(organization_id)).first;
  // Numbers are not reused, so a late Remove for a displaced subscription cannot hit its
  // successor.
  uint64_t number = ++next_;
  Subscriber sub;
  sub.session = std::string(session);
  // An absent list means every key, while an empty list matches none and is woken only by an empty
  // key.
  sub.all = !keys.has_value();
  if (keys) sub.keys.insert(keys->begin(), keys->end());
  sub.updates = std::make_shared<RefreshUpdates>();
  auto queue = sub.updates;
  org->second.emplace(number, std::move(sub));
  ++total_;
  return RefreshSubscription(this, std::string(organization_id), number, std::move(queue));
}

void RefreshHub::Remove(const std::string& organization_id, uint64_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  auto org = subscribers_.find(organization_id);
  if (org == subscribers_.end()) return;
  // Erases nothing for a subscription that has already lost its slot, so it is not counted down
  // twice.
  if (org->second.erase(number) == 1) --total_;
  if (org->second.empty()) subscribers_.erase(org);
}

void RefreshHub::Publish(std::string_view organization_id, std::string_view key) {
  bool signal = key == "logs" || key == "metrics" || key == "traces" || key == "deployments";
  // Goes first so that a page fetching on its wake-up does not find the result cached before the
  // change.
  if (signal && invalidate_) invalidate_(organization_id, key);
  Wake(organization_id, key);
}

void RefreshHub::Wake(std::string_view organization_id, std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto org = subscribers_.find(organization_id);
  if (org == subscribers_.end()) return;
  for (auto& [number, sub] : org->second) {
    if (key.empty() || sub.all || sub.keys.contains(key)) sub.updates->Put();
  }
}

int RefreshHub::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

}  // namespace skelmir::httpserver
