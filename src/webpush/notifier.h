// Notifier: turns "an incident of this organization is now firing" into one
// delivery pass over the organization's push subscriptions, run on a single
// background task so that alert evaluation never waits for a push service.
//
// Requests for an organization that is already queued or being delivered
// coalesce into that pass. Each subscriber is authorized again for
// "incidents.read"; one who lost it loses the subscription silently. Every
// outcome is recorded on the subscription. Nothing is logged; it counts.
//
//   auto notifier = webpush::Notifier::New(&subs, &authorizer, &sender, 64);
//   std::thread t([&] { (*notifier)->Run(ctx); });
//   (*notifier)->Enqueue("org_1");   // from any thread, never blocks
//
// Enqueue and Stats are safe from any thread; Run has one caller.
#ifndef SKELMIR_WEBPUSH_NOTIFIER_H_
#define SKELMIR_WEBPUSH_NOTIFIER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "storage/records.h"
#include "web/access/policy.h"
#include "web/access/records.h"
#include "webpush/sender.h"

namespace skelmir::storage {
class Store;
}
namespace skelmir::access {
class Service;
}

namespace skelmir::webpush {

// What the notifier needs of the subscription records.
class SubscriptionStore {
 public:
  virtual ~SubscriptionStore() = default;
  virtual base::Result<bool> DeletePushSubscription(const base::Context& ctx, std::string_view organization_id,
                                                    std::string_view user_id, std::string_view endpoint) = 0;
  virtual base::Result<std::vector<storage::PushSubscription>> PushSubscriptions(
      const base::Context& ctx, std::string_view organization_id) = 0;
  virtual base::Status RecordPushResult(const base::Context& ctx, std::string_view organization_id,
                                        std::string_view id, std::string_view outcome, base::Time now) = 0;
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual base::Result<access::Decision> Authorize(const base::Context& ctx, std::string_view user_id,
                                                   const access::Scope& scope,
                                                   std::string_view permission) = 0;
};

class NotificationSender {
 public:
  virtual ~NotificationSender() = default;
  virtual base::Status Send(const base::Context& ctx, const Subscription& subscription) = 0;
};

// Adapters over the storage engine, the access service and the sender; each
// borrows its target, which must outlive it.
std::unique_ptr<SubscriptionStore> StoreSubscriptions(storage::Store& store);
std::unique_ptr<Authorizer> AccessAuthorizer(const access::Service& service);
std::unique_ptr<NotificationSender> SenderNotifications(const Sender& sender);

struct NotifierStats {
  uint64_t enqueued = 0;
  uint64_t delivered = 0;
  uint64_t failed = 0;
  uint64_t dropped = 0;
};

class Notifier {
 public:
  // The three collaborators are borrowed. `capacity` 1 to 1024, else "web
  // push notifier options are invalid" (also for a null collaborator).
  // A null clock is the system clock.
  static base::Result<std::unique_ptr<Notifier>> New(SubscriptionStore* store, Authorizer* authorizer,
                                                     NotificationSender* sender, int capacity,
                                                     const base::Clock* clock = nullptr);

  // Queues a pass for the organization without waiting. True when a pass
  // is queued or already queued or running; false when the queue is full
  // (the request is dropped and counted).
  bool Enqueue(std::string_view organization_id);

  // Runs passes one at a time in queue order until `ctx` is done; what is
  // still queued then is left undelivered.
  void Run(const base::Context& ctx);

  NotifierStats Stats() const;

 private:
  Notifier() = default;
  void Deliver(const base::Context& ctx, const std::string& organization_id);

  SubscriptionStore* store_ = nullptr;
  Authorizer* authorizer_ = nullptr;
  NotificationSender* sender_ = nullptr;
  size_t capacity_ = 0;
  const base::Clock* now_ = nullptr;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::string> queue_;

  std::mutex pending_mu_;
  std::set<std::string, std::less<>> pending_;

  std::atomic<uint64_t> enqueued_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace skelmir::webpush

#endif  // SKELMIR_WEBPUSH_NOTIFIER_H_
