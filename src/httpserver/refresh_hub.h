// RefreshHub: tells open pages that something they show may have changed.
// A page's live-update stream subscribes for one organization and a list of
// keys ("logs", "metrics", "traces", "deployments", "incidents"); publishers
// wake the matching subscribers, who fetch fresh content themselves.
// Publications coalesce: a subscriber holds at most one pending wake-up.
//
//   auto sub = hub.Subscribe("org_1", std::vector<std::string>{"incidents"});
//   if (!sub) ... 503 "live refresh capacity reached"
//   while (sub->updates->Wait(ctx, 15 * base::kSecond)) ...  // woken
//   sub->Cancel();  // also done by the destructor
//
// Slots are bounded in all and per organization. When a new subscription
// finds no slot, the oldest subscription of the same session in that
// organization gives its slot up: it is closed (its stream ends) and the new
// one takes the slot. A page left behind a reverse proxy stays subscribed
// until a write to it fails, and a person's newest page is the one they look
// at. Only a session holding no subscription there is refused.
//
// Thread-safe. Publish never blocks: it takes the hub lock only to set
// flags. Signal keys first invalidate the observed-query cache (through the
// optional invalidator, outside the hub lock), then wake subscribers.
#ifndef SKELMIR_HTTPSERVER_REFRESH_HUB_H_
#define SKELMIR_HTTPSERVER_REFRESH_HUB_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "httpserver/options.h"

namespace skelmir::httpserver {

inline const base::Error ErrRefreshCapacity = base::Error::New("live refresh capacity reached");

inline constexpr int kMaxRefreshSubscribers = 256;
inline constexpr int kMaxRefreshSubscribersPerOrganization = 8;

// A wake-up queue with room for one wake-up that carries no data.
class RefreshUpdates {
 public:
  // Consumes a pending wake-up; false when there is none.
  bool TryTake();
  // Waits up to `timeout` for a wake-up and consumes it. False on timeout
  // or when `ctx` is done.
  bool Wait(const base::Context& ctx, base::Duration timeout);
  // Adds a wake-up unless one is pending. Never blocks on a reader.
  void Put();
  // Marks the queue closed (its subscription lost its slot) and ends every
  // wait; closing is final.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  // Written under mu_; read without it by Put's fast path, which only skips
  // a wake-up that is already pending.
  std::atomic<bool> pending_{false};
};

class RefreshHub;

// One subscriber. Cancel (or destruction) unregisters it; the second and
// later calls do nothing. Move-only; the hub must outlive it.
class RefreshSubscription {
 public:
  RefreshSubscription(RefreshSubscription&& other) noexcept;
  RefreshSubscription& operator=(RefreshSubscription&& other) noexcept;
  RefreshSubscription(const RefreshSubscription&) = delete;
  RefreshSubscription& operator=(const RefreshSubscription&) = delete;
  ~RefreshSubscription();

  void Cancel();

  std::shared_ptr<RefreshUpdates> updates;

 private:
  friend class RefreshHub;
  RefreshSubscription(RefreshHub* hub, std::string organization_id, uint64_t number,
                      std::shared_ptr<RefreshUpdates> queue);
  RefreshHub* hub_ = nullptr;
  std::string organization_id_;
  uint64_t number_ = 0;
};

class RefreshHub final : public RefreshPublisher {
 public:
  // Called with (organization, signal) before subscribers are woken for a
  // signal key; the observed-query materializer's invalidation.
  using Invalidator = std::function<void(std::string_view organization_id, std::string_view signal)>;

  explicit RefreshHub(Invalidator invalidate = nullptr) : invalidate_(std::move(invalidate)) {}

  // `keys` absent: every key. `session` names the signed-in session the
  // stream belongs to (empty: none). At 256 subscribers in all or 8 in the
  // organization, the oldest subscriber of `session` in the organization is
  // closed and removed to make room; without one, fails with
  // ErrRefreshCapacity and the hub is unchanged.
  base::Result<RefreshSubscription> Subscribe(std::string_view organization_id,
                                              std::optional<std::vector<std::string>> keys,
                                              std::string_view session = {});

  // Invalidates (signal keys only), then wakes the organization's
  // subscribers that listen to `key` (an empty key wakes them all).
  void Publish(std::string_view organization_id, std::string_view key) override;

  // The number of subscribers in all.
  int total() const;

 private:
  friend class RefreshSubscription;
  struct Subscriber {
    std::string session;
    std::set<std::string, std::less<>> keys;
    bool all = false;
    std::shared_ptr<RefreshUpdates> updates;
  };
  void Remove(const std::string& organization_id, uint64_t number);
  void Wake(std::string_view organization_id, std::string_view key);

  Invalidator invalidate_;
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  int total_ = 0;
  std::map<std::string, std::map<uint64_t, Subscriber>, std::less<>> subscribers_;
};

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_REFRESH_HUB_H_
