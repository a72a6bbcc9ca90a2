/*
 * Runs delivery passes, with at most one waiting or running per organization, and adapts the
 * store, access service and sender to the interfaces it needs. Enqueue marks the organization in
 * pending_ and puts it in queue_; Run pops it, has Deliver authorize and send for each
 * subscription, then clears the mark. queue_mu_ guards the queue and pending_mu_ the marks; no
 * method holds both at once, so they need no lock order. The counters are atomic.
 */
#include "webpush/notifier.h"

#include "storage/store.h"
#include "web/access/service.h"

namespace skelmir::webpush {
namespace {

constexpr int kMaxCapacity = 1024;

class StoreAdapter final : public SubscriptionStore {
 public:
  explicit StoreAdapter(storage::Store& store) : store_(store) {}
  base::Result<bool> DeletePushSubscription(const base::Context& ctx, std::string_view organization_id,
                                            std::string_view user_id, std::string_view endpoint) override {
    return store_.DeletePushSubscription(ctx, organization_id, user_id, endpoint);
  }
  base::Result<std::vector<storage::PushSubscription>> PushSubscriptions(
      const base::Context& ctx, std::string_view organization_id) override {
    return store_.PushSubscriptions(ctx, organization_id);
  }
  base::Status RecordPushResult(const base::Context& ctx, std::string_view organization_id,
                                std::string_view id, std::string_view outcome, base::Time now) override {
    return store_.RecordPushResult(ctx, organization_id, id, outcome, now);
  }

 private:
  storage::Store& store_;
};

class AccessAdapter final : public Authorizer {
 public:
  explicit AccessAdapter(const access::Service& service) : service_(service) {}
  base::Result<access::Decision> Authorize(const base::Context& ctx, std::string_view user_id,
                                           const access::Scope& scope,
                                           std::string_view permission) override {
    return service_.Authorize(ctx, user_id, scope, permission);
  }

 private:
  const access::Service& service_;
};

class SenderAdapter final : public NotificationSender {
 public:
  explicit SenderAdapter(const Sender& sender) : sender_(sender) {}
  base::Status Send(const base::Context& ctx, const Subscription& subscription) override {
    return sender_.Send(ctx, subscription);
  }

 private:
  const Sender& sender_;
};

}  // namespace

std::unique_ptr<SubscriptionStore> StoreSubscriptions(storage::Store& store) {
  return std::make_unique<StoreAdapter>(store);
}
std::unique_ptr<Authorizer> AccessAuthorizer(const access::Service& service) {
  return std::make_unique<AccessAdapter>(service);
}
std::unique_ptr<NotificationSender> SenderNotifications(const Sender& sender) {
  return std::make_unique<SenderAdapter>(sender);
}

base::Result<std::unique_ptr<Notifier>> Notifier::New(SubscriptionStore* store, Authorizer* authorizer,
                                                      NotificationSender* sender, int capacity,
                                                      const base::Clock* clock) {
  if (store == nullptr || authorizer == nullptr || sender == nullptr || capacity < 1 ||
      capacity > kMaxCapacity) {
    return base::Fail("web push notifier options are invalid");
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Notifier> n(new Notifier());
  n->store_ = store;
  n->authorizer_ = authorizer;
  n->sender_ = sender;
  n->capacity_ = static_cast<size_t>(capacity);
  n->now_ = clock ? clock : &base::RealClock();
  return n;
}

bool Notifier::Enqueue(std::string_view organization_id) {
  {
    // The mark is set before the queue is tried, so of two threads asking for the same
    // organization only one queues it.
    std::lock_guard<std::mutex> lock(pending_mu_);
    if (!pending_.emplace(organization_id).second) return true;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // Only waiting organizations count: with a capacity of 1, one can be in delivery while another
    // waits.
    if (queue_.size() < capacity_) {
      queue_.emplace_back(organization_id);
      enqueued_.fetch_add(1);
      queue_cv_.notify_one();
      return true;
    }
  }
  {
    // A refused request takes back its own mark; left in place, it would make later requests
    // return true with nothing queued. The lookup finds it because Run clears marks only for
    // organizations it popped.
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_.erase(pending_.find(organization_id));
  }
  dropped_.fetch_add(1);
  return false;
}

void Notifier::Run(const base::Context& ctx) {
  // Taking queue_mu_ closes the gap between the wait's test of `ctx` and its sleep. Without it, a
  // cancellation in that gap could be missed and Run would stay asleep.
  base::DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queue_cv_.notify_all();
  });
  for (;;) {
    std::string organization_id;
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return ctx.Done() || !queue_.empty(); });
      if (ctx.Done()) return;
      organization_id = std::move(queue_.front());
      queue_.pop_front();
    }
    Deliver(ctx, organization_id);
    // Cleared only after Deliver returns, so requests made during the pass are absorbed by it.
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_.erase(organization_id);
  }
}

// Works in list order, and a failure on one subscription does not stop the rest. Each adds one to
// failed_ or delivered_, except a denied one, which adds to neither. A failed listing counts once
// for the whole pass.
void Notifier::Deliver(const base::Context& ctx, const std::string& organization_id) {
  auto subscriptions = store_->PushSubscriptions(ctx, organization_id);
  if (!subscriptions) {
    failed_.fetch_add(1);
    return;
  }
  access::Scope scope;
  scope.organization_id = organization_id;
  for (const storage::PushSubscription& s : *subscriptions) {
    auto decision = authorizer_->Authorize(ctx, s.user_id, scope, "incidents.read");
    if (!decision) {
      failed_.fetch_add(1);
      continue;
    }
    if (!decision->allowed) {
      // The subscriber may no longer read incidents here: the subscription
      // goes, whatever the store answers.
      (void)store_->DeletePushSubscription(ctx, organization_id, s.user_id, s.endpoint);
      continue;
    }
    base::Status sent = sender_->Send(ctx, Subscription{s.endpoint, s.p256dh, s.auth});
    std::string_view outcome = "sent";
    if (!sent) outcome = base::Is(sent.error(), ErrSubscriptionGone) ? "gone" : "failed";
    // Failed sends are recorded too. A message that went out but whose result could not be stored
    // counts as failed.
    base::Status recorded = store_->RecordPushResult(ctx, organization_id, s.id, outcome, now_->Now());
    if (!sent || !recorded) {
      failed_.fetch_add(1);
    } else {
      delivered_.fetch_add(1);
    }
  }
}

NotifierStats Notifier::Stats() const {
  // Four separate loads, so numbers read during a pass may not belong to one moment.
  return {enqueued_.load(), delivered_.load(), failed_.load(), dropped_.load()};
}

}  // namespace skelmir::webpush
